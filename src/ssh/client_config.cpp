#include "ssh/client_config.h"

#include <cstring>

#include "secret/secret.h"

namespace vt::ssh {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Result<ClientConfig> SSHClientConfigWithPayload(const std::string& password, const std::string& privateKey,
                                                const std::string& passphrase, const std::string& knownHostsPath,
                                                const models::Profile& profile) {
  return SSHClientConfigWithPayload(password, privateKey, passphrase, knownHostsPath, profile, {});
}

Result<ClientConfig> SSHClientConfigWithPayload(const std::string& password, const std::string& privateKey,
                                                const std::string& passphrase, const std::string& knownHostsPath,
                                                const models::Profile& profile, const ConnectSurroundings& around) {
  AuthSurroundings env;
  env.prompter = around.prompter;
  env.rememberPassphrase = around.rememberPassphrase;
  env.home = around.home;
  env.agentSocket = around.agentSocket;
  env.runtimeDir = around.runtimeDir;
  auto auth = sshAuthMethods(password, privateKey, passphrase, profile, env);
  if (!auth) return fail(auth.error());
  ClientConfig cfg;
  cfg.user = profile.Username;
  cfg.auth = std::move(*auth);
  if (profile.AuthType == "agent" && findAgentSocket(profile.IdentityAgent, env).empty())
    cfg.authNote = "no SSH agent found (SSH_AUTH_SOCK is not set)";
  cfg.prompter = around.prompter;
  cfg.hostKeyCallback = trustOnFirstUseCallback(knownHostsPath);
  cfg.hostKeyCheck = hostTrustCheck(HostTrust{knownHostsPath, around.userKnownHosts, around.prompter});
  cfg.timeout = kConnectTimeout;
  cfg.knownHostsPath = knownHostsPath;
  return cfg;
}

Result<ClientConfig> SSHClientConfig(secret::Store* secrets, const std::string& knownHostsPath,
                                     const models::Profile& profile) {
  return SSHClientConfig(secrets, knownHostsPath, profile, {});
}

Result<ClientConfig> SSHClientConfig(secret::Store* secrets, const std::string& knownHostsPath,
                                     const models::Profile& profile, const ConnectSurroundings& around) {
  models::SecretPayload payload;
  if (!profile.SecretRef.empty()) {
    if (!secrets) return fail("secret store is not available");
    auto got = secrets->Get(profile.SecretRef);
    if (!got) return fail(got.error());
    payload = std::move(*got);
  }
  auto cfg = SSHClientConfigWithPayload(payload.Password, payload.PrivateKey, payload.Passphrase, knownHostsPath,
                                        profile, around);
  for (std::string* t : {&payload.Password, &payload.PrivateKey, &payload.Passphrase})
    if (!t->empty()) explicit_bzero(t->data(), t->size());
  return cfg;
}

Status TestSSHConnection(const Context& ctx, const std::string& password, const std::string& privateKey,
                         const std::string& passphrase, const TestConnectionTarget& target,
                         const ConnectSurroundings& around) {
  models::Profile p = target.profile;
  if (p.Host.empty()) return fail("profile host is required");
  if (p.Username.empty()) return fail("username is required");
  if (p.Port == 0) p.Port = 22;

  auto cfg = SSHClientConfigWithPayload(password, privateKey, passphrase, target.knownHostsPath, p, around);
  if (!cfg) return fail(cfg.error());
  auto conn = dialVia(target.dialer, ctx, p, *cfg);
  if (!conn) return fail(conn.error());

  ssh_session s = (*conn)->session();
  ssh_channel ch = ssh_channel_new(s);
  if (!ch) return fail(std::string("ssh: cannot open channel: ") + ssh_get_error(s));
  const auto deadline = Clock::now() + cfg->handshakeTimeout;
  int rc;
  while ((rc = ssh_channel_open_session(ch)) == SSH_AGAIN) {
    if (auto st = waitSession(ctx, s, deadline); !st) {
      ssh_channel_free(ch);
      return fail("ssh: cannot open channel: " + st.error().message, st.error().kind);
    }
  }
  if (rc != SSH_OK) {
    std::string why = ssh_get_error(s);
    ssh_channel_free(ch);
    return fail("ssh: cannot open channel: " + why);
  }
  ssh_channel_close(ch);
  ssh_channel_free(ch);
  (*conn)->close();
  return ok();
}

}  // namespace vt::ssh
