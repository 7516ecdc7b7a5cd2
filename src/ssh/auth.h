#pragma once
// The single authentication method of a connection: a password, or one
// private key (pasted, or read from the profile's key file) decoded with its
// passphrase.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/models.h"
#include "ssh/handshake.h"

namespace vt::ssh {

class Prompter;

// What the methods may use beyond the profile and its secret.
struct AuthSurroundings {
  // Asks for a key's passphrase when the stored one is missing or wrong;
  // null: such a key fails as it is.
  std::shared_ptr<Prompter> prompter;
  // Keeps a passphrase that the person asked to remember (null: the
  // question offers no choice to remember).
  std::function<Status(const std::string& passphrase)> rememberPassphrase;
  // The user's home folder (default key files of "agent" profiles).
  std::string home;
  // The agent: the profile's own socket, else SSH_AUTH_SOCK as the program
  // found it, else the desktop agents' sockets under runtimeDir
  // ($XDG_RUNTIME_DIR).
  std::string agentSocket;
  std::string runtimeDir;
};

// The agent socket to use: `configured` when set, else SSH_AUTH_SOCK, else
// the first socket that exists of gcr/ssh, keyring/ssh, ssh-agent.socket and
// openssh_agent under runtimeDir; empty when there is none.
std::string findAgentSocket(const std::string& configured, const AuthSurroundings& env);

// The methods of a profile. "agent": the agent's keys, then the default key
// files (~/.ssh/id_ed25519, id_ecdsa, id_rsa) for when the agent has no key
// the server takes; "no SSH agent found ..." when there is neither. "key":
// as below, but an encrypted key whose passphrase is missing or wrong is
// decoded at login time, asking for the passphrase until it is right or the
// question is cancelled.
Result<std::vector<AuthMethod>> sshAuthMethods(const std::string& password, const std::string& privateKey,
                                               const std::string& passphrase, const models::Profile& profile,
                                               const AuthSurroundings& env);

// Exactly one method, never a fallback. AuthType "key": the pasted key text,
// else the whole file at KeyPath ("~/" standing for $HOME), else
// "private key is required"; decoded with the passphrase when one is given.
// Any other AuthType: the password, else "password is required".
Result<std::vector<AuthMethod>> sshAuthMethods(const std::string& password, const std::string& privateKey,
                                               const std::string& passphrase, const models::Profile& profile);

// "~" or "~/..." with the home folder ($HOME) in place of "~"; any other
// path as it is.
std::string expandHomePath(const std::string& path);

// Decodes an OpenSSH or PEM private key. The errors name the reason (no key,
// passphrase missing, passphrase given for an unprotected key, wrong
// passphrase) and never quote the key or the passphrase.
Result<std::shared_ptr<ssh_key_struct>> decodePrivateKey(const std::string& text, const std::string& passphrase);

}  // namespace vt::ssh
