#pragma once
// SSH client configuration and host trust for every SSH connection the
// program makes (terminal shells, SFTP, the connection test): which user name
// is sent, the single authentication method offered and where its secret
// comes from, and the trust-on-first-use check of the server's host key
// against the program's own known_hosts file.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "models/models.h"
#include "terminal/known_hosts.h"
#include "terminal/ssh_connect.h"

namespace vt::secret { class Store; }

namespace vt::terminal {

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

// Exactly one method, never a fallback. AuthType "key": the pasted key text,
// else the whole file at KeyPath (used as stored, no "~" expansion), else
// "private key is required"; decoded with the passphrase when one is given.
// Any other AuthType: the password, else "password is required".
Result<std::vector<AuthMethod>> sshAuthMethods(const std::string& password, const std::string& privateKey,
                                               const std::string& passphrase, const models::Profile& profile);

// Decodes an OpenSSH or PEM private key. The errors name the reason (no key,
// passphrase missing, passphrase given for an unprotected key, wrong
// passphrase) and never quote the key or the passphrase.
Result<std::shared_ptr<ssh_key_struct>> decodePrivateKey(const std::string& text, const std::string& passphrase);

// Trust on first use against the known_hosts file at `path`, read afresh on
// every call: a recorded key must match, a revoked key or a different key is
// refused ("knownhosts: key is revoked", "knownhosts: key mismatch"), an
// unknown host is recorded with appendKnownHost and accepted. The directory
// is created (mode 0700) when missing; an unreadable or malformed file
// refuses the connection with its error.
HostKeyCallback trustOnFirstUseCallback(const std::string& path);

// Appends "<host field> <key type> <Base64 key>\n" in one write, creating the
// file with mode 0600. Never hashed, no comment.
Status appendKnownHost(const std::string& path, const std::string& hostname, const knownhosts::PublicKey& key);

// A copy of the profile and the known_hosts path, for TestSSHConnection.
struct TestConnectionTarget {
  models::Profile profile;
  std::string knownHostsPath;
};

// Opens one connection to the profile with the given secret (the keyring is
// not consulted), opens one session channel, then closes both. The host-key
// check runs as for any connection, so an unknown host gets recorded.
Status TestSSHConnection(const Context& ctx, const std::string& password, const std::string& privateKey,
                         const std::string& passphrase, const TestConnectionTarget& target);

}  // namespace vt::terminal
