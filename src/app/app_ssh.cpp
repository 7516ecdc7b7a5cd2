// Bridge methods of connection questions (passphrases, keyboard-interactive
// rounds, host keys) and what SSH connections use of the user's own set-up.
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "base/log.h"
#include "config/store.h"
#include "secret/secret.h"
#include "ssh/client_config.h"
#include "ssh/host_trust.h"
#include "ssh/prompt_broker.h"

namespace vt::app {

namespace {

// An unset variable reads as an empty string, so callers test only empty(); building a std::string
// from the null that getenv returns would be undefined.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

void App::registerSSHMethods() {
  methods_.add("AnswerSSHPrompt", this, &App::AnswerSSHPrompt);
  methods_.add("AnswerSSHPromptRemember", this, &App::AnswerSSHPromptRemember);
  methods_.add("CancelSSHPrompt", this, &App::CancelSSHPrompt);
  methods_.add("AnswerHostKey", this, &App::AnswerHostKey);
  methods_.add("ForgetHostKey", this, &App::ForgetHostKey);
}

// Builds what one connection attempt may use of the user's set-up. The result carries a callback
// that holds this App by pointer, so it must not be called once the App is gone; the profile id is
// captured by copy.
ssh::ConnectSurroundings App::sshSurroundings(const std::string& profileID, const std::string& sessionID) {
  ssh::ConnectSurroundings around;
  around.prompter = prompts_->prompter(profileID, sessionID);
  // Read at every attempt: the program may have been started from a
  // desktop launcher that knows no agent, and an agent started later in
  // the session is still found under the runtime folder.
  around.home = envOr("HOME");
  around.agentSocket = envOr("SSH_AUTH_SOCK");
  around.runtimeDir = envOr("XDG_RUNTIME_DIR");
  // With HOME=/home/ann this adds /home/ann/.ssh/known_hosts, ahead of the system file. Without
  // the check, an unset HOME would name a file at the root of the disk.
  if (!around.home.empty()) around.userKnownHosts.push_back(around.home + "/.ssh/known_hosts");
  around.userKnownHosts.push_back("/etc/ssh/ssh_known_hosts");
  around.rememberPassphrase = [this, profileID](const std::string& passphrase) -> Status {
    auto p = store_->GetProfile(profileID);
    if (!p) return fail(p.error());
    // The payload goes to the store whole, so it starts from what is stored already: a password or
    // private key beside the passphrase is carried over. If that secret cannot be read, nothing is
    // written.
    models::SecretPayload payload;
    if (!p->SecretRef.empty()) {
      auto got = secrets_->Get(p->SecretRef);
      if (!got) return fail(got.error());
      payload = std::move(*got);
    }
    payload.Passphrase = passphrase;
    // An empty SecretRef makes StoreSecret choose the name itself, "profile:p1" for the id "p1",
    // and point the profile at it.
    auto stored = StoreSecret(profileID, p->SecretRef, payload);
    // Wiped before the result is looked at, so a failed store wipes this copy too. A plain memset
    // could be dropped by the compiler, since the strings are not read again.
    for (std::string* t : {&payload.Password, &payload.PrivateKey, &payload.Passphrase})
      if (!t->empty()) explicit_bzero(t->data(), t->size());
    if (!stored) return fail(stored.error());
    return ok();
  };
  return around;
}

Status App::AnswerSSHPrompt(std::string promptID, std::vector<std::string> answers) {
  return prompts_->answer(promptID, std::move(answers), false);
}

Status App::AnswerSSHPromptRemember(std::string promptID, std::vector<std::string> answers) {
  return prompts_->answer(promptID, std::move(answers), true);
}

Status App::CancelSSHPrompt(std::string promptID) { return prompts_->cancel(promptID); }

Status App::AnswerHostKey(std::string promptID, bool trust) { return prompts_->answerHostKey(promptID, trust); }

Status App::ForgetHostKey(std::string host, int64_t port) {
  if (host.empty()) return fail("host is required");
  // The port arrives as 64 bits; only 1 to 65535 goes on to the lookup.
  if (port <= 0 || port > 65535) return fail("port out of range");
  auto n = ssh::forgetKnownHost(knownHost_, host, port);
  if (!n) return fail(n.error());
  // Removing no entry counts as a failure, so the caller learns that the host and port matched
  // nothing.
  if (*n == 0) return fail("no key of " + host + ":" + std::to_string(port) + " is recorded in " + knownHost_);
  return ok();
}

}  // namespace vt::app
