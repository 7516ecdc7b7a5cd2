#pragma once
// Host trust: the server's host key is trusted on first use and must match
// the recorded one ever after, judged against the program's own known_hosts
// file (OpenSSH format, so standard tools can read and pre-fill it).
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "ssh/handshake.h"
#include "ssh/known_hosts.h"
#include "ssh/prompt.h"

namespace vt::ssh {

// Trust on first use against the known_hosts file at `path`, read afresh on
// every call: a recorded key must match, a revoked key or a different key is
// refused ("knownhosts: key is revoked", "knownhosts: key mismatch"), an
// unknown host is recorded with appendKnownHost and accepted. The directory
// is created (mode 0700) when missing; an unreadable or malformed file
// refuses the connection with its error.
HostKeyCallback trustOnFirstUseCallback(const std::string& path);

// Where host keys are judged and whom to ask about a new one.
struct HostTrust {
  // The program's own known_hosts: read, and the only file ever written.
  std::string ownFile;
  // The user's (~/.ssh/known_hosts) and the system's (/etc/ssh/
  // ssh_known_hosts): a key listed there is trusted without asking, a key
  // revoked or recorded differently there is refused. Missing or unreadable
  // files are passed over (they are not ours to judge).
  std::vector<std::string> userFiles;
  // Asked about a host none of the files knows; null: trusted on first use
  // without asking (the connection test of the profile editor, tools).
  std::shared_ptr<Prompter> prompter;
};

// The host-key check over `trust`. A revoked key ("knownhosts: key is
// revoked: ...") and a changed key ("knownhosts: key mismatch: ...", naming
// both fingerprints and the file and line of the recorded key) fail with kind
// HostKey and are shown to the prompter, never asked about. A new key is
// asked about (a "no" fails with kind Canceled) and then recorded in ownFile.
HostKeyCheck hostTrustCheck(HostTrust trust);

// Removes every line of the plain (unhashed) host field for "host:port" from
// the known_hosts file at `path`, so that the next connection asks afresh.
// The file is rewritten whole (a temporary beside it, renamed over it);
// a missing file or no such line is no error. Returns the number removed.
Result<int> forgetKnownHost(const std::string& path, const std::string& host, int64_t port);

// Appends "<host field> <key type> <Base64 key>\n" in one write, creating the
// file with mode 0600. Never hashed, no comment.
Status appendKnownHost(const std::string& path, const std::string& hostname, const knownhosts::PublicKey& key);

}  // namespace vt::ssh
