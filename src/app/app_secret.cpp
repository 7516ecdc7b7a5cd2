// Bridge methods over the secret store and the connection test.
#include <chrono>

#include "app/app.h"
#include "base/context.h"
#include "config/store.h"
#include "secret/secret.h"
#include "ssh/client_config.h"

namespace vt::app {

namespace {
// The connection test as a whole (dial, handshake, login, one channel).
constexpr std::chrono::seconds kTestConnectionLimit{8};
}  // namespace

Result<std::string> App::StoreSecret(std::string id, std::string name, models::SecretPayload payload) {
  if (name.empty()) name = "profile:" + id;
  if (auto st = secrets_->Set(name, payload); !st) return fail(st.error());
  // Point the profile at its secret. The secret is already stored, so a
  // missing profile or a failed save does not fail the call.
  if (!id.empty()) {
    if (auto p = store_->GetProfile(id)) {
      p->SecretRef = name;
      (void)store_->UpdateProfile(std::move(*p));
    }
  }
  return name;
}

Status App::DeleteSecret(std::string name) { return secrets_->Delete(name); }

Result<models::SecretPayload> App::GetProfileSecret(std::string id) {
  if (id.empty()) return fail("profile id is required");
  auto p = store_->GetProfile(id);
  if (!p) return fail(p.error());
  if (p->SecretRef.empty()) return models::SecretPayload{};
  return secrets_->Get(p->SecretRef);
}

Status App::TestConnection(models::Profile p, models::SecretPayload payload) {
  Context ctx = Context::background().withTimeout(kTestConnectionLimit);
  // The user's known_hosts and agent count as for a tab; nobody is asked
  // anything within the test's few seconds (a new host is recorded, as the
  // test always did, and a key needs its passphrase in the form).
  ssh::ConnectSurroundings around = sshSurroundings(p.ID, "");
  around.prompter = nullptr;
  around.rememberPassphrase = nullptr;
  Status st = ssh::TestSSHConnection(ctx, payload.Password, payload.PrivateKey, payload.Passphrase,
                                          ssh::TestConnectionTarget{std::move(p), knownHost_, sshDialer()}, around);
  ctx.cancel();  // releases the timer
  // Nothing else cancels this context: a cancellation is the time limit.
  if (!st && st.error().is(ErrorKind::Canceled))
    return fail("connection test timed out after " + std::to_string(kTestConnectionLimit.count()) + "s",
                ErrorKind::Timeout);
  return st;
}

}  // namespace vt::app
