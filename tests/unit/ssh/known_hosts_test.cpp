// The known_hosts reader, matcher and line formatter.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixtures/process.h"
#include "ssh/known_hosts.h"

namespace {

using namespace vt::ssh::knownhosts;

// A wire-encoded key of `type` whose body is derived from `seed`.
PublicKey key(const std::string& type, char seed) {
  // Writes one string in SSH wire form: a four-byte big-endian length, then the bytes.
  // "ssh-ed25519" has 11 characters, so it becomes 00 00 00 0b followed by the name.
  auto str = [](const std::string& s) {
    std::string out;
    uint32_t n = static_cast<uint32_t>(s.size());
    out += char(n >> 24);
    out += char(n >> 16);
    out += char(n >> 8);
    out += char(n);
    return out + s;
  };
  // The type is stored inside the blob as well as beside it, because the parser compares the two.
  // An ed25519 blob is 4+11+4+32 = 51 bytes. For ssh-rsa and ecdsa the 32-byte body is not a real
  // key, so these tests hold only while the parser looks no deeper than the leading type.
  std::string blob = str(type) + str(std::string(32, seed));
  return PublicKey{type, blob};
}

// Gives the "type base64" tail of a line. Callers put the host field and one space in front of it.
std::string field(const PublicKey& k) { return k.type + " " + base64Encode(k.blob); }

// K1 and K2 share a type and differ only in their bodies, which lets a test tell a changed key
// from a key of another type (R1, E1).
const PublicKey K1 = key("ssh-ed25519", 'a');
const PublicKey K2 = key("ssh-ed25519", 'b');
const PublicKey R1 = key("ssh-rsa", 'r');
const PublicKey E1 = key("ecdsa-sha2-nistp256", 'e');

// Turns a verdict into a word so that a failed comparison prints "Known" or "Mismatch" and not a
// bare enum value. The "?" is reached only by a value outside the four cases.
const char* name(Verdict v) {
  switch (v) {
    case Verdict::Known: return "Known";
    case Verdict::Mismatch: return "Mismatch";
    case Verdict::Revoked: return "Revoked";
    case Verdict::Unknown: return "Unknown";
  }
  return "?";
}

// One row of the table: `file` is the whole text of a known_hosts file, `address` is the host:port
// being dialled and `presented` is the key the server shows.
struct MatchCase {
  const char* what;
  std::string file;
  std::string address;
  PublicKey presented;
  Verdict want;
};

TEST(KnownHostsMatch, Table) {
  // Twenty bytes, the length of a SHA-1 digest, as OpenSSH uses for the salt of a hashed name.
  const std::string salt = "0123456789abcdefghij";
  // Builds the |1|salt|hash host field. The name must be passed exactly as a plain line would
  // spell it, so port 2222 needs "[host]:2222": brackets and port are part of what is hashed.
  auto hashed = [&](const std::string& n) {
    return "|1|" + base64Encode(salt) + "|" + base64Encode(hashHostName(salt, n));
  };
  const std::vector<MatchCase> cases = {
      {"plain host on port 22", "10.0.0.5 " + field(K1), "10.0.0.5:22", K1, Verdict::Known},
      {"port 22 line does not cover 2222", "10.0.0.5 " + field(K1), "10.0.0.5:2222", K1, Verdict::Unknown},
      {"bracketed port", "[10.0.0.5]:2222 " + field(K1), "10.0.0.5:2222", K1, Verdict::Known},
      {"bracketed port does not cover 22", "[10.0.0.5]:2222 " + field(K1), "10.0.0.5:22", K1, Verdict::Unknown},
      {"star", "*.example.com " + field(K1), "db.example.com:22", K1, Verdict::Known},
      {"star needs its dot", "*.example.com " + field(K1), "example.com:22", K1, Verdict::Unknown},
      {"question mark", "?b.example.com " + field(K1), "db.example.com:22", K1, Verdict::Known},
      {"question mark is one character", "?b.example.com " + field(K1), "xdb.example.com:22", K1, Verdict::Unknown},
      {"list", "alpha,beta,gamma " + field(K1), "beta:22", K1, Verdict::Known},
      {"negation wins", "*.example.com,!bad.example.com " + field(K1), "bad.example.com:22", K1, Verdict::Unknown},
      {"negation spares others", "*.example.com,!bad.example.com " + field(K1), "ok.example.com:22", K1,
       Verdict::Known},
      {"negation alone matches nothing", "!bad " + field(K1), "good:22", K1, Verdict::Unknown},
      {"names ignore case", "DB.Example.COM " + field(K1), "db.example.com:22", K1, Verdict::Known},
      {"wildcard inside brackets", "[10.0.0.*]:2222 " + field(K1), "10.0.0.7:2222", K1, Verdict::Known},
      {"star covers bracketed names", "* " + field(K1), "10.0.0.5:2222", K1, Verdict::Known},
      {"IPv6 on 22 as we write it", "[2001:db8::1] " + field(K1), "[2001:db8::1]:22", K1, Verdict::Known},
      {"IPv6 on 22 as OpenSSH writes it", "2001:db8::1 " + field(K1), "[2001:db8::1]:22", K1, Verdict::Known},
      {"IPv6 with port", "[2001:db8::1]:2222 " + field(K1), "[2001:db8::1]:2222", K1, Verdict::Known},
      {"other key of the same type", "host " + field(K1), "host:22", K2, Verdict::Mismatch},
      {"known only with another type", "host " + field(R1), "host:22", K1, Verdict::Mismatch},
      {"one of several types", "host " + field(R1) + "\nhost " + field(E1) + "\nhost " + field(K1), "host:22", K1,
       Verdict::Known},
      {"first line of a type counts", "host " + field(K1) + "\nhost " + field(K2), "host:22", K2, Verdict::Mismatch},
      {"first line of a type, accepted", "host " + field(K1) + "\nhost " + field(K2), "host:22", K1, Verdict::Known},
      {"other hosts do not shadow", "other " + field(K2) + "\nhost " + field(K1), "host:22", K1, Verdict::Known},
      {"negated line does not shadow", "*,!host " + field(K2) + "\nhost " + field(K1), "host:22", K1,
       Verdict::Known},
      {"revoked", "@revoked host " + field(K1) + "\nhost " + field(K1), "host:22", K1, Verdict::Revoked},
      {"revoked for any host", "@revoked elsewhere " + field(K1), "host:22", K1, Verdict::Revoked},
      {"revoked other key leaves ours", "@revoked * " + field(K2) + "\nhost " + field(K1), "host:22", K1,
       Verdict::Known},
      {"CA key is no host key", "@cert-authority * " + field(K1), "host:22", K1, Verdict::Unknown},
      {"hashed name", hashed("host") + " " + field(K1), "host:22", K1, Verdict::Known},
      {"hashed name, other key", hashed("host") + " " + field(K1), "host:22", K2, Verdict::Mismatch},
      {"hashed bracketed port", hashed("[host]:2222") + " " + field(K1), "host:2222", K1, Verdict::Known},
      {"hashed name of another host", hashed("other") + " " + field(K1), "host:22", K1, Verdict::Unknown},
      {"comments, blanks, indentation and trailing comment",
       "# comment\n\n   \t\n  host " + field(K1) + " user@box  \r\n", "host:22", K1, Verdict::Known},
      {"empty file", "", "host:22", K1, Verdict::Unknown},
  };
  for (const auto& c : cases) {
    // The text is passed in directly; "/kh" is just the path that parse errors would name.
    auto db = KnownHosts::parse(c.file, "/kh");
    // Has to stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(db) << c.what << ": " << db.error().message;
    EXPECT_STREQ(name(db->check(c.address, c.presented)), name(c.want)) << c.what;
  }
}

TEST(KnownHostsMatch, Ports22And2222AreIndependentEntries) {
  // formatLine returns the line without its newline, so a writer has to add one after each entry.
  std::string file = formatLine("10.0.0.5:22", K1) + "\n" + formatLine("10.0.0.5:2222", K2) + "\n";
  EXPECT_EQ(file, "10.0.0.5 " + field(K1) + "\n[10.0.0.5]:2222 " + field(K2) + "\n");
  auto db = KnownHosts::parse(file, "/kh");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->check("10.0.0.5:22", K1), Verdict::Known);
  EXPECT_EQ(db->check("10.0.0.5:2222", K2), Verdict::Known);
  // Swapping the keys must give Mismatch and not Unknown: each port has its own entry, and the key
  // recorded for the other port does not count for it.
  EXPECT_EQ(db->check("10.0.0.5:22", K2), Verdict::Mismatch);
  EXPECT_EQ(db->check("10.0.0.5:2222", K1), Verdict::Mismatch);
}

TEST(KnownHostsParse, BadLinesNameFileAndLine) {
  // A row holds one bad line and a piece of the reason expected in the error.
  struct Case {
    std::string line;
    std::string reason;
  };
  // The ssh-rsa row carries K1's blob, whose inner type is ssh-ed25519, so the two types disagree.
  // "AAAA" is valid base64 but decodes to three zero bytes, too few even for the four-byte length
  // of the type, and so gets the same error as broken base64. A lone comma splits into nothing but
  // empty patterns.
  const std::vector<Case> cases = {
      {"host ssh-ed25519", "missing key"},
      {"host", "missing key type"},
      {"@revoked", "missing host pattern"},
      {"@bogus host " + field(K1), "unknown marker \"@bogus\""},
      {"host ssh-ed25519 !!!notbase64", "cannot decode key"},
      {"host ssh-rsa " + base64Encode(K1.blob), "does not match encoded key type"},
      {"|1|bad|bad " + field(K1), "malformed hashed host"},
      {"|2|abc|def " + field(K1), "unsupported hashed host"},
      {", " + field(K1), "empty host pattern"},
      {"host ssh-ed25519 AAAA", "cannot decode key"},
  };
  for (const auto& c : cases) {
    // The bad line sits third, after a comment and a good entry, so the reported number must count
    // comment lines too. Good lines around it do not rescue the file: one bad line fails the whole
    // parse.
    std::string file = "# first\ngood " + field(K1) + "\n" + c.line + "\nlater " + field(K2) + "\n";
    auto db = KnownHosts::parse(file, "/data/known_hosts");
    ASSERT_FALSE(db) << c.line;
    // rfind with position 0 can match only at the start, so this checks a prefix; the reason may
    // stand anywhere after it.
    EXPECT_EQ(db.error().message.rfind("knownhosts: /data/known_hosts:3: ", 0), 0u) << db.error().message;
    EXPECT_NE(db.error().message.find(c.reason), std::string::npos) << db.error().message;
  }
}

TEST(KnownHostsFormat, HostField) {
  // Port 22 is dropped and any other port is kept with brackets. IPv6 literals keep their brackets
  // even on port 22, and a bare one gains them. Input that cannot be split is not an error here
  // but is taken as a host on port 22.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.5:22", "10.0.0.5"},
      {"10.0.0.5:2222", "[10.0.0.5]:2222"},
      {"example.com:22", "example.com"},
      {"[2001:db8::1]:22", "[2001:db8::1]"},
      {"[2001:db8::1]:2222", "[2001:db8::1]:2222"},
      {"[::1]:22", "[::1]"},
      {"example.com", "example.com"},   // cannot be split: host on 22
      {"2001:db8::1", "[2001:db8::1]"},  // too many colons: host on 22
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(normalize(addr), want) << addr;
  EXPECT_EQ(formatLine("10.0.0.5:2222", K1), "[10.0.0.5]:2222 ssh-ed25519 " + base64Encode(K1.blob));
}

TEST(KnownHostsFormat, SplitHostPort) {
  struct Case {
    // An empty `err` means the split must succeed; otherwise `host` and `port` are not looked at.
    std::string in, host, port, err;
  };
  // Brackets are removed from the host, also around a plain name: "[h]:22" gives "h". Without
  // brackets "2001:db8::1:22" is refused, since nothing shows where the address ends and the port
  // begins.
  const std::vector<Case> cases = {
      {"h:22", "h", "22", ""},
      {"[::1]:2222", "::1", "2222", ""},
      {"[h]:22", "h", "22", ""},
      {"h", "", "", "missing port in address"},
      {"2001:db8::1:22", "", "", "too many colons in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1", "", "", "missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r) << c.in;
      // The error quotes the input unchanged, before any brackets are removed.
      EXPECT_EQ(r.error().message, "address " + c.in + ": " + c.err);
    }
  }
}

TEST(KnownHostsFormat, Base64) {
  // The lengths cover each padding case: one byte over a multiple of three ends in "==", two bytes
  // over in "=", none over has no padding. "\xff\xfe" adds bytes above 0x7f, which would go wrong
  // if char were sign-extended while shifting, and the "/" character.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
  };
  for (const auto& [plain, enc] : vectors) {
    EXPECT_EQ(base64Encode(plain), enc);
    auto d = base64Decode(enc);
    ASSERT_TRUE(d) << enc;
    EXPECT_EQ(*d, plain);
  }
  EXPECT_EQ(*base64Decode("Zm8"), "fo");  // padding may be left out
  // In turn: a character outside the alphabet, a single character (six bits, less than one byte),
  // padding in the middle, one "=" where two belong, and the URL-safe characters "-" and "_".
  for (const char* bad : {"Zm9v!", "Z", "Zm=v", "Zg=", "Zm9v-_"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(KnownHostsMatch, PatternMatcher) {
  struct Case {
    const char* text;
    const char* pattern;
    bool want;
  };
  // "*" may stand for nothing but "?" needs exactly one character, so the empty text matches "*"
  // and not "?". The long row can never match, because the text ends in b and the pattern in c; a
  // matcher that retries every split between the stars would take extremely long to find that out.
  const std::vector<Case> cases = {
      {"abc", "abc", true},   {"abc", "ab", false},    {"abc", "a*", true},      {"abc", "*c", true},
      {"abc", "a?c", true},   {"ac", "a?c", false},    {"abc", "*", true},       {"", "*", true},
      {"", "?", false},       {"abc", "**b**", true},  {"aXbXc", "a*b*c", true}, {"aXbX", "a*b*c", false},
      {"ABC", "abc", true},   {"a.b.c", "*.c", true},  {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchPattern(c.text, c.pattern), c.want) << c.text << " ~ " << c.pattern;
  // Three results: -1 when a negated pattern matches, even though "*" matches as well, 1 for a
  // plain match and 0 for none. The -1 lets a caller tell an excluded name from one that is simply
  // absent.
  EXPECT_EQ(matchPatternList("bad", "*,!bad"), -1);
  EXPECT_EQ(matchPatternList("good", "*,!bad"), 1);
  EXPECT_EQ(matchPatternList("good", "x,y"), 0);
}

// A line hashed by ssh-keygen -H, not by our own code, is found.
TEST(KnownHostsMatch, LineHashedBySshKeygen) {
  if (::access("/usr/bin/ssh-keygen", X_OK) != 0) GTEST_SKIP() << "ssh-keygen not installed";
  std::string dir = vt::testing::makeTempDir("vt-kh");
  std::string path = dir + "/known_hosts";
  // Two ports of one host with different keys, so that the hashed file still has to keep the
  // entries apart.
  vt::testing::writeFile(path, formatLine("db.example.com:22", K1) + "\n" + formatLine("db.example.com:2222", K2) + "\n",
                         0600);
  // -H rewrites the file in place and leaves the unhashed text beside it as known_hosts.old, so
  // the whole folder is removed at the end.
  auto r = vt::testing::runCommand({"ssh-keygen", "-H", "-f", path});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::string text = vt::testing::readFile(path);
  // Without this check the lookups below could pass on plain lines and prove nothing about
  // hashing.
  ASSERT_EQ(text.find("db.example.com"), std::string::npos) << "not hashed: " << text;
  auto db = KnownHosts::parse(text, path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(db->check("db.example.com:22", K1), Verdict::Known);
  // Succeeds only if our lookup hashes the same spelling as OpenSSH does, "[db.example.com]:2222".
  EXPECT_EQ(db->check("db.example.com:2222", K2), Verdict::Known);
  EXPECT_EQ(db->check("db.example.com:22", K2), Verdict::Mismatch);
  EXPECT_EQ(db->check("other.example.com:22", K1), Verdict::Unknown);
  vt::testing::removeTree(dir);
}

}  // namespace
