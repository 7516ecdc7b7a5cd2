// The ~/.ssh/config reader: sample configuration folders (written into a
// throwaway home) and what each host name resolves to, as OpenSSH reads
// the same files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "fixtures/process.h"
#include "ssh/ssh_config_import.h"

namespace vt::ssh::sshconfig {
namespace {

// What one name must resolve to: `alias` is the name looked up and `host` the resulting HostName.
// Empty strings mean that the option is not set or, for ProxyJump, was "none".
struct Expect {
  std::string alias, host;
  int64_t port;
  std::string user, identityFile, identityAgent, proxyJump;
};

// One sample configuration. `aliases` and `hosts` are separate because a name can be resolved
// without being listed.
struct ConfigCase {
  const char* name;
  // Files below ~/.ssh, "config" first; "$HOME" in a text stands for the home.
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> aliases;  // listed, in order
  std::vector<Expect> hosts;         // "$HOME" in paths stands for the home
};

std::string withHome(std::string s, const std::string& home) {
  // Replaces until no "$HOME" is left, 5 being its length. The home path must not contain that
  // text itself, or the loop would not end.
  for (size_t at; (at = s.find("$HOME")) != std::string::npos;) s.replace(at, 5, home);
  return s;
}

TEST(SSHConfigImport, SampleConfigurations) {
  // For each option the first matching value wins. In the first sample, "db" takes User alice from
  // the shared block, then Port 2222 from its own, where User bob comes too late; Host * can then
  // add only IdentityFile, whose %h becomes the resolved db.example.com. Of two IdentityFile lines
  // the first is reported. In the Include sample, work.conf is read inside Host work: its first
  // line sets work's user, and its "Host other" block has no effect on "other", which keeps port
  // 22.
  const ConfigCase cases[] = {
      {"several names on a Host line, Host * defaults, the first value wins",
       {{"config",
         "# work machines\n"
         "Host web db\n"
         "  HostName %h.example.com\n"
         "  User alice\n"
         "Host db\n"
         "  Port 2222\n"
         "  User bob\n"
         "Host *\n"
         "  User fallback\n"
         "  Port 22\n"
         "  IdentityFile ~/.ssh/id_%h\n"
         "  IdentityFile ~/.ssh/id_second\n"
         "Host late\n"
         "  User never-seen-before-star\n"}},
       {"web", "db", "late"},
       {{"web", "web.example.com", 22, "alice", "$HOME/.ssh/id_web.example.com", "", ""},
        {"db", "db.example.com", 2222, "alice", "$HOME/.ssh/id_db.example.com", "", ""},
        // Host * came first for this one: its User wins.
        {"late", "late", 22, "fallback", "$HOME/.ssh/id_late", "", ""}}},
      {"Include with a glob from ~/.ssh, Match blocks skipped, key=value and quotes",
       {{"config",
         "Include conf.d/*.conf\n"
         "Match host foo exec \"true\"\n"
         "  User matched\n"
         "  Include never.conf\n"
         "Host foo\n"
         "  HostName foo.local\n"},
        {"conf.d/a.conf", "Host alpha\n  HOSTNAME=10.0.0.1\n  Port = 2201\n"},
        {"conf.d/b.conf", "Host beta\n  User \"b user\"  # a comment\n  IdentityFile \"~/keys/my key\"\n"},
        {"never.conf", "Host hidden\n"},
        {"conf.d/skip.txt", "Host notincluded\n"}},
       {"alpha", "beta", "foo"},
       {{"alpha", "10.0.0.1", 2201, "me", "", "", ""},
        {"beta", "beta", 22, "b user", "$HOME/keys/my key", "", ""},
        {"foo", "foo.local", 22, "me", "", "", ""}}},
      {"wildcards and negations are not listed; a negated name gets no block",
       {{"config",
         "Host *.corp !secret.corp gate\n"
         "  User corp\n"
         "Host secret.corp\n"
         "  HostName 10.1.1.1\n"
         "Host self !self\n"
         "  User nobody\n"
         "Host ?ingle\n"}},
       {"gate", "secret.corp"},
       {{"gate", "gate", 22, "corp", "", "", ""},
        {"secret.corp", "10.1.1.1", 22, "me", "", "", ""},
        {"x.corp", "x.corp", 22, "corp", "", "", ""}}},
      {"ProxyJump to another alias, IdentityAgent with the environment, %d %u %r %p",
       {{"config",
         "Host bastion\n"
         "  HostName b.example\n"
         "  User ops\n"
         "Host inner\n"
         "  HostName 10.0.0.5\n"
         "  Port 2022\n"
         "  User deploy\n"
         "  ProxyJump bastion\n"
         "  IdentityAgent ${AGENT_DIR}/agent.sock\n"
         "  IdentityFile %d/.ssh/%u-%r-%p\n"
         "Host direct\n"
         "  ProxyJump none\n"
         "  IdentityAgent SSH_AUTH_SOCK\n"
         "Host *\n"
         "  ProxyJump bastion\n"}},
       {"bastion", "inner", "direct"},
       // bastion's own ProxyJump would be itself through Host *: OpenSSH
       // takes it too, so it is reported as written.
       {{"bastion", "b.example", 22, "ops", "", "", "bastion"},
        {"inner", "10.0.0.5", 2022, "deploy", "$HOME/.ssh/me-deploy-2022", "/run/agents/agent.sock", "bastion"},
        {"direct", "direct", 22, "me", "", "", ""}}},
      {"an Include inside a Host block applies only to that host; an Include loop ends",
       {{"config",
         "Include loop.conf\n"
         "Host work\n"
         "  Include work.conf\n"
         "Host home\n"
         "  HostName h.example\n"
         "  Include loop.conf\n"},
        {"work.conf", "  User worker\nHost work\n  Port 2200\nHost other\n  Port 9\n"},
        {"loop.conf", "Include loop.conf\nHost looped\n"}},
       {"looped", "work", "home"},
       {{"work", "work", 2200, "worker", "", "", ""},
        {"home", "h.example", 22, "me", "", "", ""},
        {"other", "other", 22, "me", "", "", ""}}},
      {"no configuration file", {}, {}, {{"any", "any", 22, "me", "", "", ""}}},
  };

  // Each sample gets its own home folder, so files of one cannot be picked up by an Include of the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt::testing::TempDir home("vt-sshconfig");
    ::mkdir(home.sub(".ssh").c_str(), 0700);
    ::mkdir(home.sub(".ssh/conf.d").c_str(), 0700);
    // Files are placed relative to ~/.ssh, where a relative Include path is looked up as well. The
    // conf.d folder has to exist before this point.
    for (const auto& [name, text] : c.files) ASSERT_TRUE(vt::testing::writeFile(home.sub(".ssh/" + name), text));

    ConfigFiles files = systemFiles();
    // Replaces only the environment and keeps the real file access. ${AGENT_DIR} then gives
    // /run/agents on any machine, and variables of the user running the tests have no influence.
    files.env = [](const std::string& name) -> std::optional<std::string> {
      if (name == "AGENT_DIR") return "/run/agents";
      return std::nullopt;
    };
    // "me" is the local user: it is the result when no User line applies, and it fills %u, as in
    // me-deploy-2022 from %u-%r-%p.
    SSHConfig cfg = SSHConfig::load(home.path(), "me", files);
    // Compares the order too: names come in reading order, so those from an Include at the top
    // precede the file's own, and a name in several Host lines appears once.
    EXPECT_EQ(cfg.aliases(), c.aliases);
    for (const auto& want : c.hosts) {
      SCOPED_TRACE(want.alias);
      // Works for names that are not listed as well: x.corp matches only the wildcard *.corp and
      // still gets its user.
      HostEntry got = cfg.resolve(want.alias);
      EXPECT_EQ(got.host, want.host);
      EXPECT_EQ(got.port, want.port);
      EXPECT_EQ(got.username, want.user);
      // The expected text gets its home filled in here, because the folder is created anew for
      // each sample.
      EXPECT_EQ(got.identityFile, withHome(want.identityFile, home.path()));
      EXPECT_EQ(got.identityAgent, withHome(want.identityAgent, home.path()));
      EXPECT_EQ(got.proxyJump, want.proxyJump);
    }
  }
}

TEST(SSHConfigImport, LineSplittingAndPatterns) {
  struct Split {
    // The text after the keyword of a configuration line, not the whole line.
    const char* rest;
    // No value means that the line cannot be split, as with an unclosed quote; an empty list means
    // that it simply has no arguments. In "a#b # comment" the first # is inside a word and stays,
    // while the second starts a word and ends the line.
    std::optional<std::vector<std::string>> words;
  } splits[] = {
      {"a b\tc", std::vector<std::string>{"a", "b", "c"}},
      {"\"two words\" x", std::vector<std::string>{"two words", "x"}},
      {"a#b # comment", std::vector<std::string>{"a#b"}},
      {"\"open", std::nullopt},
      {"", std::vector<std::string>{}},
  };
  for (const auto& s : splits) EXPECT_EQ(splitArguments(s.rest), s.words) << s.rest;

  // The patterns of one Host line taken together. At least one plain pattern must match and no
  // negated one may: "db1" is refused by !db* although * accepts it. Letter case is ignored, and
  // "web?" needs exactly one more character, so web10 fails.
  struct Match {
    std::vector<std::string> patterns;
    const char* name;
    bool matches;
  } matches[] = {
      {{"*"}, "anything", true},
      {{"web?"}, "web1", true},
      {{"web?"}, "web10", false},
      {{"*.example.com"}, "a.b.example.com", true},
      {{"*", "!db*"}, "db1", false},
      {{"!db*"}, "web", false},  // a negation alone accepts nothing
      {{"Web"}, "web", true},
      {{"a*b*c"}, "aXbYbZc", true},
      {{"a*b*c"}, "aXbYbZ", false},
  };
  for (const auto& m : matches) EXPECT_EQ(hostPatternsMatch(m.patterns, m.name), m.matches) << m.name;
}

}  // namespace
}  // namespace vt::ssh::sshconfig
