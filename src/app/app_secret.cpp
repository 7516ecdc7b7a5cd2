// Bridge methods over the secret store and the connection test.
#include "app/app.h"
#include "secret/secret.h"

namespace vt::app {

Result<std::string> App::StoreSecret(std::string id, std::string name, models::SecretPayload payload) {
  if (name.empty()) name = "profile:" + id;
  auto st = secrets_->Set(name, payload);
  if (!st) return fail(st.error());
  return name;
}

Status App::DeleteSecret(std::string name) { return secrets_->Delete(name); }

Result<models::SecretPayload> App::GetProfileSecret(std::string id) { return secrets_->Get("profile:" + id); }

Status App::TestConnection(models::Profile, models::SecretPayload) { return fail("not implemented"); }

}  // namespace vt::app
