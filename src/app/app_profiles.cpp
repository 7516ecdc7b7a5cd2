// Bridge methods over the configuration store.
#include "app/app.h"
#include "app/restore_store.h"
#include "config/store.h"
#include "secret/secret.h"

namespace vt::app {

Result<std::vector<models::Profile>> App::ListProfiles() { return store_->ListProfiles(); }
Result<models::Profile> App::CreateProfile(models::Profile p) {
  if (auto st = models::normalizeForwards(p); !st) return fail(st.error());
  return store_->CreateProfile(std::move(p));
}
Result<models::Profile> App::UpdateProfile(models::Profile p) {
  if (auto st = models::normalizeForwards(p); !st) return fail(st.error());
  return store_->UpdateProfile(std::move(p));
}

Status App::DeleteProfile(std::string id) {
  if (id.empty()) return fail("profile id is required");
  // The profile's secret goes with it. A keyring that fails (or holds no
  // such item) must not keep the user from deleting the profile, so the
  // result is ignored; an unknown id deletes nothing and fails below.
  if (auto p = store_->GetProfile(id); p && !p->SecretRef.empty() && secrets_) {
    (void)secrets_->Delete(p->SecretRef);
  }
  return store_->DeleteProfile(id);
}

// "apiKeyConfigured" is decided when settings are read; the stored value is
// always false.
Result<models::AppSettings> App::GetSettings() {
  auto s = store_->GetSettings();
  if (!s) return s;
  s->AI.APIKeyConfigured = aiKeyConfigured();
  return s;
}

Result<models::AppSettings> App::UpdateSettings(models::AppSettings in) {
  auto s = store_->UpdateSettings(std::move(in));
  if (!s) return s;
  // Switched off, nothing of this run is kept for the next; switched off
  // session logs also take the tabs' old text with them.
  if (!s->RestoreSessions) (void)restore_->clear();
  else if (!s->SessionLogsEnabled) (void)restore_->pruneScrollback({});
  s->AI.APIKeyConfigured = aiKeyConfigured();
  return s;
}

}  // namespace vt::app
