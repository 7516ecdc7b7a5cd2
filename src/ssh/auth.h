#pragma once
// The single authentication method of a connection: a password, or one
// private key (pasted, or read from the profile's key file) decoded with its
// passphrase.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/models.h"
#include "ssh/handshake.h"

namespace vt::ssh {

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
