/*
 * Turns the text of a known_hosts file into entries and judges a server's key against them.
 * Parsing runs line by line, and the first unreadable line fails the whole text, so a caller gets
 * either a complete list or an error. Judging turns the dialled address into the names a line may
 * carry, then tests the entries in file order. Written lines and look-ups build the host field
 * with the same function, so the two forms must change together.
 */
#include "ssh/known_hosts.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace vt::ssh::knownhosts {

namespace {

// A character's index is its 6-bit value; b64Value is the inverse and has to stay in step.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Also gives -1 for '=', so the decoder must strip padding before it looks characters up.
int b64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The cast comes first because std::tolower is undefined for negative values, which a plain char
// above 127 can be.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// Removing '\r' lets files with CRLF line ends parse; otherwise it would stick to the last field,
// often the key.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The views point into `s`, which must outlive them. Runs of blanks give no empty fields.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    if (i >= s.size()) break;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') j++;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The names a line may use for `address`: the normalized field, and for a
// bare IPv6 address on port 22 also the unbracketed form that OpenSSH writes.
std::vector<std::string> candidateNames(std::string_view address) {
  // For "[::1]:22" the list is "[::1]" and "::1"; for "[::1]:2222" it is just "[::1]:2222".
  std::vector<std::string> names{normalize(address)};
  auto hp = splitHostPort(address);
  if (hp && hp->port == "22" && hp->host.find(':') != std::string::npos) names.push_back(hp->host);
  return names;
}

// Expects a trimmed, non-empty line and leaves Entry::line for the caller to set. Fields after the
// key, such as a comment, are ignored.
Result<Entry> parseLine(std::string_view line) {
  Entry e;
  auto f = fields(line);
  size_t i = 0;
  if (!f.empty() && f[0].starts_with("@")) {
    if (f[0] == "@revoked")
      e.marker = Marker::Revoked;
    else if (f[0] == "@cert-authority")
      e.marker = Marker::CertAuthority;
    else
      return fail("unknown marker \"" + std::string(f[0]) + "\"");
    i = 1;
  }
  // Tested in this order so the message names the first missing field, and so that f[i + 2] below
  // is in range.
  if (f.size() <= i) return fail("missing host pattern");
  if (f.size() <= i + 1) return fail("missing key type");
  if (f.size() <= i + 2) return fail("missing key");
  std::string_view hosts = f[i], type = f[i + 1], b64 = f[i + 2];

  if (hosts.starts_with("|")) {
    // "|1|" + Base64(salt) + "|" + Base64(HMAC-SHA1(salt, name))
    if (!hosts.starts_with("|1|")) return fail("unsupported hashed host \"" + std::string(hosts) + "\"");
    std::string_view rest = hosts.substr(3);
    size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return fail("malformed hashed host");
    auto salt = base64Decode(rest.substr(0, bar));
    auto digest = base64Decode(rest.substr(bar + 1));
    // An HMAC-SHA1 is 20 bytes long, so a digest of any other length could never match a name.
    if (!salt || !digest || salt->empty() || digest->size() != 20) return fail("malformed hashed host");
    e.hashed = true;
    e.salt = std::move(*salt);
    e.digest = std::move(*digest);
  } else {
    // A list such as "," or "!,!" holds no pattern text and could never match, since
    // matchPatternList skips empty patterns.
    bool any = false;
    for (char c : hosts) any = any || (c != ',' && c != '!');
    if (!any) return fail("empty host pattern");
    e.patterns = std::string(hosts);
  }

  auto key = publicKeyFromBase64(b64);
  if (!key) return fail("cannot decode key: " + key.error().message);
  // The type stands in the line twice, as plain text and inside the key. Judging goes by the one
  // inside the key, so a line where they differ is refused.
  if (key->type != type)
    return fail("key type \"" + std::string(type) + "\" does not match encoded key type \"" + key->type + "\"");
  e.key = std::move(*key);
  return e;
}

}  // namespace

std::string fingerprintSHA256(const PublicKey& key) {
  guint8 digest[32];
  // Holds the buffer size going in and the number of bytes written coming out.
  gsize len = sizeof digest;
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(key.blob.data()), static_cast<gssize>(key.blob.size()));
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  std::string b64 = base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

Result<PublicKey> publicKeyFromBlob(std::string blob) {
  if (blob.size() < 4) return fail("short key");
  // Big-endian length of the type name: bytes 0, 0, 0, 11 give 11, the length of "ssh-ed25519".
  // Going through uint8_t stops sign extension of bytes above 127.
  uint32_t n = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
               (uint32_t(uint8_t(blob[2])) << 8) | uint32_t(uint8_t(blob[3]));
  // The subtraction cannot wrap, because blobs under 4 bytes have already been refused.
  if (n == 0 || n > blob.size() - 4) return fail("short key");
  PublicKey k;
  k.type = blob.substr(4, n);
  for (char c : k.type)
    if (c <= ' ' || c > '~') return fail("invalid key type name");
  // Moved last, since the type name is copied out of the blob first.
  k.blob = std::move(blob);
  return k;
}

Result<PublicKey> publicKeyFromBase64(std::string_view text) {
  auto raw = base64Decode(text);
  if (!raw) return fail(raw.error());
  return publicKeyFromBlob(std::move(*raw));
}

std::string base64Encode(std::string_view in) {
  std::string out;
  // Four characters for each started group of three bytes: 32 bytes reserve 34 / 3 * 4 = 44.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    // One byte left over: "M" (0x4D) gives the digits 19 and 16, so "TQ==".
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view in) {
  size_t len = in.size();
  size_t pad = 0;
  // Strips two '=' at most; a third stays in the data and is refused as an illegal character or
  // length.
  while (len > 0 && in[len - 1] == '=' && pad < 2) {
    len--;
    pad++;
  }
  if (pad && in.size() % 4 != 0) return fail("illegal base64 data: bad padding");
  // A single leftover character carries 6 bits, too few for a byte.
  if (len % 4 == 1) return fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(len * 3 / 4);
  // Old bits simply shift out at the top. Fewer than 8 unread bits remain after each step, and
  // those left at the end are dropped: "TQ" is 12 bits, giving one byte and 4 spare bits.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; i++) {
    int v = b64Value(static_cast<unsigned char>(in[i]));
    if (v < 0) return fail("illegal base64 data at input byte " + std::to_string(i));
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Checks punctuation only: an empty host or a port that is not a number passes through to the
// caller.
Result<HostPort> splitHostPort(std::string_view a) {
  auto err = [&](const char* why) { return fail("address " + std::string(a) + ": " + why); };
  HostPort hp;
  if (a.starts_with("[")) {
    size_t end = a.find(']');
    if (end == std::string_view::npos) return err("missing ']' in address");
    if (end + 1 == a.size()) return err("missing port in address");
    // Reading end + 1 is in range because the line above has handled a ']' at the very end.
    if (a[end + 1] != ':') return a[end + 1] == ']' ? err("unexpected ']' in address") : err("missing port in address");
    hp.host = std::string(a.substr(1, end - 1));
    hp.port = std::string(a.substr(end + 2));
    if (hp.host.find('[') != std::string::npos) return err("unexpected '[' in address");
  } else {
    size_t colon = a.rfind(':');
    if (colon == std::string_view::npos) return err("missing port in address");
    if (a.substr(0, colon).find(':') != std::string_view::npos) return err("too many colons in address");
    hp.host = std::string(a.substr(0, colon));
    hp.port = std::string(a.substr(colon + 1));
    if (hp.host.find_first_of("[]") != std::string::npos) return err("unexpected '[' or ']' in address");
  }
  if (hp.port.find_first_of("[]") != std::string::npos) return err("unexpected ']' in address");
  return hp;
}

std::string normalize(std::string_view address) {
  std::string host, port;
  if (auto hp = splitHostPort(address)) {
    host = hp->host;
    port = hp->port;
  } else {
    // Reached by a bare "::1" as well, which then gets its brackets below. Text already written as
    // "[::1]" keeps its own.
    host = std::string(address);
    port = "22";
  }
  if (port != "22") return "[" + host + "]:" + port;
  if (host.find(':') != std::string::npos && !host.starts_with("[")) return "[" + host + "]";
  return host;
}

std::string formatLine(std::string_view address, const PublicKey& key) {
  return normalize(address) + " " + key.type + " " + base64Encode(key.blob);
}

bool matchPattern(std::string_view s, std::string_view p) {
  // Iterative glob with back-tracking to the last "*": linear in practice and
  // never recursive, whatever the pattern.
  size_t si = 0, pi = 0;
  // npos means no "*" has been met yet, so the first mismatch is final.
  size_t starP = std::string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      starP = pi++;
      starS = si;
    } else if (pi < p.size() && (p[pi] == '?' || lower(p[pi]) == lower(s[si]))) {
      pi++;
      si++;
    } else if (starP != std::string_view::npos) {
      // Lets the last "*" take one more character and retries. With "abc" against "a*c", 'c' fails
      // on 'b', the star takes 'b', and 'c' then matches.
      pi = starP + 1;
      si = ++starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') pi++;
  return pi == p.size();
}

int matchPatternList(std::string_view text, std::string_view list) {
  bool positive = false;
  size_t i = 0;
  // With i equal to the size, substr still returns an empty view, so an empty list or a trailing
  // comma ends cleanly.
  while (i <= list.size()) {
    size_t comma = list.find(',', i);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view pat = list.substr(i, comma - i);
    i = comma + 1;
    bool negated = false;
    if (pat.starts_with("!")) {
      negated = true;
      pat.remove_prefix(1);
    }
    if (pat.empty()) continue;
    if (matchPattern(text, pat)) {
      // A negated match decides at once, wherever it stands: for "*.lan,!db.lan", "web.lan" gives
      // 1 and "db.lan" gives -1.
      if (negated) return -1;
      positive = true;
    }
  }
  return positive ? 1 : 0;
}

// Returns the 20 raw bytes, not text, to compare directly with the decoded Entry::digest.
std::string hashHostName(std::string_view salt, std::string_view name) {
  GHmac* h = g_hmac_new(G_CHECKSUM_SHA1, reinterpret_cast<const guchar*>(salt.data()), salt.size());
  g_hmac_update(h, reinterpret_cast<const guchar*>(name.data()), static_cast<gssize>(name.size()));
  guint8 digest[20];
  gsize len = sizeof digest;
  g_hmac_get_digest(h, digest, &len);
  g_hmac_unref(h);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

bool Entry::matchesName(std::string_view name) const {
  if (hashed) {
    // Names are hashed as written; ssh writes them in lower case.
    if (hashHostName(salt, name) == digest) return true;
    // Hashes are case-sensitive, unlike patterns, so a name with capitals gets a second try in
    // lower case.
    std::string low = toLower(name);
    return low != name && hashHostName(salt, low) == digest;
  }
  // Both 0 and -1 mean no match, so a list of negated patterns alone never names a host.
  return matchPatternList(name, patterns) > 0;
}

Result<KnownHosts> KnownHosts::parse(std::string_view text, const std::string& filename) {
  KnownHosts db;
  int lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = trim(text.substr(pos, nl - pos));
    // Steps past the line feed; after a last line without one, pos exceeds the size and the loop
    // ends.
    pos = nl + 1;
    // Counted before blank lines and comments are skipped, so numbers agree with the file.
    lineNo++;
    if (line.empty() || line.starts_with("#")) continue;
    auto e = parseLine(line);
    if (!e) return fail("knownhosts: " + filename + ":" + std::to_string(lineNo) + ": " + e.error().message);
    e->line = lineNo;
    db.entries_.push_back(std::move(*e));
  }
  return db;
}

Verdict KnownHosts::check(std::string_view address, const PublicKey& key) const { return judge(address, key).verdict; }

// The returned entry points into entries_ and is valid only while this object lives unchanged.
KnownHosts::Judgement KnownHosts::judge(std::string_view address, const PublicKey& key) const {
  // Comes before any name matching: a revoked key is refused for every address, whatever host its
  // line names.
  for (const auto& e : entries_)
    if (e.marker == Marker::Revoked && e.key.blob == key.blob) return {Verdict::Revoked, &e};

  const auto names = candidateNames(address);
  // First entry per key type wins; later entries of the same type are shadowed.
  std::map<std::string, const Entry*> first;
  const Entry* earliest = nullptr;
  for (const auto& e : entries_) {
    // A certificate authority's key vouches for certificates, not for itself
    // as a plain host key, so such entries do not make a host known.
    if (e.marker != Marker::None) continue;
    // Also spares the name matching, which for hashed entries costs an HMAC or two per name.
    if (first.contains(e.key.type)) continue;
    for (const auto& n : names) {
      if (e.matchesName(n)) {
        first.emplace(e.key.type, &e);
        if (!earliest) earliest = &e;
        break;
      }
    }
  }
  if (first.empty()) return {Verdict::Unknown, nullptr};
  auto it = first.find(key.type);
  if (it != first.end() && it->second->key.blob == key.blob) return {Verdict::Known, it->second};
  // A host recorded only with an ssh-ed25519 key that presents an ssh-rsa key is a Mismatch, not
  // Unknown, and the ed25519 entry is returned as `earliest`.
  return {Verdict::Mismatch, it != first.end() ? it->second : earliest};
}

}  // namespace vt::ssh::knownhosts
