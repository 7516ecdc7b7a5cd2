#pragma once
// Secret store: one JSON SecretPayload per secret name in the system keyring
// (the Secret Service on the D-Bus session bus). Profiles only name their
// secret; this is the one place that turns such a name into a payload.
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "models/models.h"

namespace vt::secret {

// The keyring layer's not-found text, from Get and Delete of a missing item.
inline constexpr const char* kNotFoundText = "secret not found in keyring";

class Store {
 public:
  virtual ~Store() = default;
  virtual Status Set(const std::string& name, const models::SecretPayload& payload) = 0;
  virtual Result<models::SecretPayload> Get(const std::string& name) = 0;
  virtual Status Delete(const std::string& name) = 0;
  // Whether an item of that name exists. The default reads the item; the
  // keyring answers from an attribute search, which needs no unlock.
  virtual Result<bool> Exists(const std::string& name);
  // The payload when it can be read without asking the user to unlock
  // anything, nullopt when it exists but only behind an unlock. The default
  // reads the item.
  virtual Result<std::optional<models::SecretPayload>> Peek(const std::string& name);
};

// Items carry exactly two attributes, "service" (the service name) and
// "username" (the secret name), so items written by other programs with the
// same two attributes are found. The label is "Password for '<name>' on
// '<service>'"; the value is the payload as a JSON object with "password",
// "privateKey" and "passphrase", content type "text/plain; charset=utf8".
//
// No lock and no shared state: every operation opens its own connection to
// the service with its own (encrypted, where the service offers it) session,
// so calls from several threads are independent. A locked keyring makes the
// call wait for the service's own unlock prompt without a time limit.
class KeyringStore : public Store {
 public:
  explicit KeyringStore(std::string service);
  // The store used at start-up, on service "skarrow".
  static std::unique_ptr<KeyringStore> NewKeyringStore();

  Status Set(const std::string& name, const models::SecretPayload& payload) override;
  Result<models::SecretPayload> Get(const std::string& name) override;
  Status Delete(const std::string& name) override;
  // Searches the whole service, locked collections included, without
  // unlocking anything: no prompt, and the secret is never read.
  Result<bool> Exists(const std::string& name) override;
  // Reads only items that are already unlocked; an item whose value is not
  // a payload reads as an empty payload.
  Result<std::optional<models::SecretPayload>> Peek(const std::string& name) override;

  const std::string& service() const { return service_; }

 private:
  std::string service_;
};

}  // namespace vt::secret
