#pragma once
// The SSH client configuration of every SSH connection the program makes
// (terminal shells, SFTP, the connection test): which user name is sent,
// the single authentication method offered and where its secret comes from,
// and the host-key check (host_trust.h) bound to the known_hosts file.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "models/models.h"
#include "ssh/auth.h"
#include "ssh/handshake.h"
#include "ssh/host_trust.h"
#include "ssh/jump.h"

namespace vt::secret { class Store; }

namespace vt::ssh {

// What a connection may use of the user's own SSH set-up, and whom it asks.
// Empty (the default): no questions, host keys trusted on first use and
// judged against the program's own known_hosts only, no agent, no default
// key files.
struct ConnectSurroundings {
  std::shared_ptr<Prompter> prompter;
  // Read-only known_hosts files trusted besides our own (the user's
  // ~/.ssh/known_hosts, /etc/ssh/ssh_known_hosts).
  std::vector<std::string> userKnownHosts;
  std::string home;         // default key files
  std::string agentSocket;  // SSH_AUTH_SOCK
  std::string runtimeDir;   // XDG_RUNTIME_DIR
  // Keeps a passphrase the person asked to remember.
  std::function<Status(const std::string& passphrase)> rememberPassphrase;
};

// With surroundings: host keys go through hostTrustCheck (asking the
// prompter about new ones), and the methods through sshAuthMethods with
// them (agent, passphrase questions).
Result<ClientConfig> SSHClientConfig(secret::Store* secrets, const std::string& knownHostsPath,
                                     const models::Profile& profile, const ConnectSurroundings& around);
Result<ClientConfig> SSHClientConfigWithPayload(const std::string& password, const std::string& privateKey,
                                                const std::string& passphrase, const std::string& knownHostsPath,
                                                const models::Profile& profile, const ConnectSurroundings& around);

// The configuration for one connection attempt to `profile`. The secret is
// read from `secrets` under the profile's SecretRef (an empty SecretRef means
// an empty payload and no keyring call); a store error is returned unchanged.
Result<ClientConfig> SSHClientConfig(secret::Store* secrets, const std::string& knownHostsPath,
                                     const models::Profile& profile);

// The same from a payload in hand: user name as stored, one authentication
// method (sshAuthMethods), trustOnFirstUseCallback(knownHostsPath) as the
// host-key check, the 5-second connect limit.
Result<ClientConfig> SSHClientConfigWithPayload(const std::string& password, const std::string& privateKey,
                                                const std::string& passphrase, const std::string& knownHostsPath,
                                                const models::Profile& profile);

// A copy of the profile and the known_hosts path, for TestSSHConnection.
struct TestConnectionTarget {
  models::Profile profile;
  std::string knownHostsPath;
  // Through the profile's jump hosts (their stored secrets); none: directly.
  Dialer dialer = {};
};

// Opens one connection to the profile with the given secret (the keyring is
// not consulted), opens one session channel, then closes both. The host-key
// check runs as for any connection, so an unknown host gets recorded.
Status TestSSHConnection(const Context& ctx, const std::string& password, const std::string& privateKey,
                         const std::string& passphrase, const TestConnectionTarget& target,
                         const ConnectSurroundings& around = {});

}  // namespace vt::ssh
