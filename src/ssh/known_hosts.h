#pragma once
// Reader, matcher and line formatter for OpenSSH known_hosts files.
//
// libssh has a known_hosts reader of its own, but it skips every marker line,
// so a key listed under "@revoked" would pass as known. Host trust therefore
// goes through this code: it understands host patterns ("*", "?", "!"),
// hashed names ("|1|salt|hash"), "[host]:port" entries and the "@revoked" and
// "@cert-authority" markers, and refuses a file with a line it cannot read.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vt::ssh::knownhosts {

// A public key as it travels in SSH: its type name and its wire encoding
// (which itself starts with the type name).
struct PublicKey {
  std::string type;  // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::string blob;  // SSH wire encoding

  bool operator==(const PublicKey& o) const { return type == o.type && blob == o.blob; }
};

// Reads the type name out of a wire-encoded key.
Result<PublicKey> publicKeyFromBlob(std::string blob);
// Decodes the Base64 text of a key (the second field of a known_hosts or
// authorized_keys line).
Result<PublicKey> publicKeyFromBase64(std::string_view text);

std::string base64Encode(std::string_view bytes);
// "SHA256:" and the unpadded Base64 of the key blob's SHA-256, as OpenSSH
// prints fingerprints.
std::string fingerprintSHA256(const PublicKey& key);
// Standard alphabet; padding optional, anything else outside the alphabet is
// an error.
Result<std::string> base64Decode(std::string_view text);

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};
// Splits "host:port" or "[host]:port" the way network addresses are split:
// a bare IPv6 literal has too many colons and fails.
Result<HostPort> splitHostPort(std::string_view address);

// The host field of a known_hosts line for an address "host:port":
// "host" for port 22 ("[v6addr]" for a bare IPv6 address), "[host]:port"
// otherwise. Text that cannot be split is taken as a host on port 22.
std::string normalize(std::string_view address);

// One line as written by appendKnownHost: host field, key type, Base64 key.
// No comment, never hashed, no line feed.
std::string formatLine(std::string_view address, const PublicKey& key);

// Wildcard match of one pattern ("*" any run, "?" one character) against a
// whole text, ASCII case-insensitive.
bool matchPattern(std::string_view text, std::string_view pattern);
// OpenSSH's pattern-list rule for a comma-separated list: -1 when a negated
// pattern ("!pat") matches, 1 when a plain one matches, 0 otherwise.
int matchPatternList(std::string_view text, std::string_view list);

// HMAC-SHA1 of `name` keyed with `salt`, as "|1|" entries store it.
std::string hashHostName(std::string_view salt, std::string_view name);

enum class Marker { None, Revoked, CertAuthority };

struct Entry {
  Marker marker = Marker::None;
  int line = 0;
  // Either a hashed name (salt and digest) or a pattern list.
  bool hashed = false;
  std::string salt, digest;
  std::string patterns;
  PublicKey key;

  // Whether this entry's host field names `name` (a normalized host field).
  bool matchesName(std::string_view name) const;
};

enum class Verdict {
  Known,     // a matching entry carries the presented key
  Mismatch,  // the host is known, but not with this key
  Revoked,   // the key is listed under "@revoked"
  Unknown,   // no entry names the host
};

class KnownHosts {
 public:
  // Parses a whole file. Blank lines and "#" comments are skipped; a line
  // that cannot be read fails with "knownhosts: <file>:<line>: <reason>".
  static Result<KnownHosts> parse(std::string_view text, const std::string& filename);

  // Judges `key` presented by `address` ("host:port"). Only the first entry of
  // each key type that names the host counts for that type.
  Verdict check(std::string_view address, const PublicKey& key) const;
  // The same with the entry behind the verdict: the revoking line, the
  // matching line, or for a mismatch the recorded key of the same type (else
  // the first recorded key of the host). Null for Unknown.
  struct Judgement {
    Verdict verdict = Verdict::Unknown;
    const Entry* entry = nullptr;
  };
  Judgement judge(std::string_view address, const PublicKey& key) const;

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace vt::ssh::knownhosts
