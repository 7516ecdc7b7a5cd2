#pragma once
// Host trust: the server's host key is trusted on first use and must match
// the recorded one ever after, judged against the program's own known_hosts
// file (OpenSSH format, so standard tools can read and pre-fill it).
#include <string>

#include "base/error.h"
#include "ssh/handshake.h"
#include "ssh/known_hosts.h"

namespace vt::ssh {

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

}  // namespace vt::ssh
