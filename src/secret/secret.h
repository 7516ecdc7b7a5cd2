#pragma once
// Secret store: one JSON SecretPayload per secret name in the system keyring.
#include <string>

#include "base/error.h"
#include "models/models.h"

namespace vt::secret {

class Store {
 public:
  virtual ~Store() = default;
  virtual Status Set(const std::string& name, const models::SecretPayload& payload) = 0;
  virtual Result<models::SecretPayload> Get(const std::string& name) = 0;
  virtual Status Delete(const std::string& name) = 0;
};

class KeyringStore : public Store {
 public:
  explicit KeyringStore(std::string service);
  Status Set(const std::string& name, const models::SecretPayload& payload) override;
  Result<models::SecretPayload> Get(const std::string& name) override;
  Status Delete(const std::string& name) override;

 private:
  std::string service_;
};

}  // namespace vt::secret
