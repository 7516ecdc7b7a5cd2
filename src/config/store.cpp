// Placeholder until the real store lands.
#include "config/store.h"

namespace vt::config {
Result<std::unique_ptr<Store>> Store::NewStore(const std::string& dataDir) {
  auto s = std::unique_ptr<Store>(new Store());
  s->dataDir_ = dataDir.empty() ? "/tmp/skarrow" : dataDir;
  return s;
}
std::string Store::DataDir() const { return dataDir_; }
std::string Store::KnownHostsPath() const { return dataDir_ + "/known_hosts"; }
std::string Store::LogDir() const { return dataDir_ + "/logs"; }
Result<std::vector<models::Profile>> Store::ListProfiles() const { return std::vector<models::Profile>{}; }
Result<models::Profile> Store::GetProfile(const std::string&) const { return notFound(); }
Result<models::Profile> Store::CreateProfile(models::Profile p) { return p; }
Result<models::Profile> Store::UpdateProfile(models::Profile p) { return p; }
Status Store::DeleteProfile(const std::string&) { return notFound(); }
Result<models::AppSettings> Store::GetSettings() const { return models::AppSettings{}; }
Result<models::AppSettings> Store::UpdateSettings(models::AppSettings s) { return s; }
}  // namespace vt::config
