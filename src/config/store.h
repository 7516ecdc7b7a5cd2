#pragma once
// Configuration store: profiles and settings in one JSON document.
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/models.h"

namespace vt::config {

class Store {
 public:
  // `dataDir` empty means the default (user configuration directory + "skarrow").
  static Result<std::unique_ptr<Store>> NewStore(const std::string& dataDir);

  std::string DataDir() const;
  std::string KnownHostsPath() const;
  std::string LogDir() const;

  Result<std::vector<models::Profile>> ListProfiles() const;
  Result<models::Profile> GetProfile(const std::string& id) const;
  Result<models::Profile> CreateProfile(models::Profile p);
  Result<models::Profile> UpdateProfile(models::Profile p);
  Status DeleteProfile(const std::string& id);
  Result<models::AppSettings> GetSettings() const;
  Result<models::AppSettings> UpdateSettings(models::AppSettings s);

 private:
  Store() = default;
  std::string dataDir_;
  mutable std::shared_mutex mu_;
};

}  // namespace vt::config
