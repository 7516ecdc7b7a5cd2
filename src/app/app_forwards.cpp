// Bridge methods of port forwards: each profile's forwards run on a
// connection of their own (ssh/forward.h), made like its tabs' connections.
#include "app/app.h"
#include "config/store.h"
#include "ssh/client_config.h"
#include "ssh/forward.h"

namespace vt::app {

void App::registerForwardMethods() {
  methods_.add("StartForwards", this, &App::StartForwards);
  methods_.add("StopForwards", this, &App::StopForwards);
  methods_.add("ListForwards", this, &App::ListForwards);
}

std::unique_ptr<ssh::Forwarder> App::makeForwarder() {
  ssh::ForwardEnv env;
  env.dialer = sshDialer();
  secret::Store* secrets = secrets_.get();
  std::string knownHosts = knownHost_;
  // Questions of the forwards' connection belong to no tab.
  env.config = [this, secrets, knownHosts](const models::Profile& p) {
    return ssh::SSHClientConfig(secrets, knownHosts, p, sshSurroundings(p.ID, ""));
  };
  env.onStatus = [this](const models::ForwardStatus& s) { emit("forward:status", models::toJSON(s)); };
  return std::make_unique<ssh::Forwarder>(std::move(env));
}

Status App::StartForwards(std::string profileID) {
  auto p = store_->GetProfile(profileID);
  if (!p) return fail(p.error());
  return forwards_->start(*p);
}

Status App::StopForwards(std::string profileID) {
  if (profileID.empty()) return fail("profile id is required");
  return forwards_->stop(profileID);
}

Result<std::vector<models::ForwardStatus>> App::ListForwards() {
  auto profiles = store_->ListProfiles();
  if (!profiles) return fail(profiles.error());
  return forwards_->list(*profiles);
}

void App::autoStartForwards(const std::string& profileID) {
  auto p = store_->GetProfile(profileID);
  if (!p || !p->Forwards) return;
  // A forward that cannot start says so in its own status; the tab opens
  // regardless.
  (void)forwards_->start(*p, true);
}

}  // namespace vt::app
