#pragma once
// Reads the user's OpenSSH client configuration (~/.ssh/config) to offer its
// hosts as profiles. Only what a profile can hold is taken: HostName, Port,
// User, IdentityFile, IdentityAgent and ProxyJump, with the values OpenSSH
// itself would use for each host name.
//
// What is understood, as ssh_config(5) has it:
// - keywords in any case, "Keyword value" or "Keyword=value", values in
//   double quotes, comments from "#" at the start of a line;
// - "Host" lines with several patterns, "*" and "?" wildcards and negated
//   "!pattern"s (a negated match excludes the block whatever else matches);
// - "Include" with globs, relative paths taken from ~/.ssh, several files
//   per line, nested at most kMaxIncludeDepth deep (a loop of includes stops
//   there); an Include inside a Host block is governed by that block;
// - the first value obtained for an option wins, so "Host *" defaults at the
//   end of the file fill in only what the host's own block left unset;
// - "Match" blocks are skipped whole (their conditions need the network or
//   commands), up to the next Host or Match line.
//
// Pure C++ without GLib or libssh, so that a fuzz target can drive it; file
// access goes through ConfigFiles. The user's file is only ever read.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vt::ssh::sshconfig {

// The depth of nested Includes that OpenSSH allows.
inline constexpr int kMaxIncludeDepth = 16;
// Files read for one configuration at most: a file that includes itself
// several times per line would otherwise multiply at every level.
inline constexpr int kMaxIncludedFiles = 1000;

// What OpenSSH would use to connect to one host name.
struct HostEntry {
  std::string alias;          // the name as written on the Host line
  std::string host;           // HostName (with %h expanded), else the alias
  int64_t port = 22;
  std::string username;       // User, else the local user
  std::string identityFile;   // the first IdentityFile, expanded; "" when none
  std::string identityAgent;  // IdentityAgent, expanded; "" when none or SSH_AUTH_SOCK
  std::string proxyJump;      // ProxyJump as written; "" when none
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// File access: the whole text of a file (nullopt when it cannot be read) and
// the sorted paths a glob pattern names (no match: none).
struct ConfigFiles {
  std::function<std::optional<std::string>(const std::string& path)> read;
  std::function<std::vector<std::string>(const std::string& pattern)> glob;
  // An environment variable for "${NAME}" in IdentityAgent; nullopt when unset.
  EnvLookup env;
};

// The real file system and environment (glob(3), getenv).
ConfigFiles systemFiles();

// One parsed configuration: the main file and everything it includes.
class SSHConfig {
 public:
  // Parses `text` as the user's configuration in `home`/.ssh. `localUser`
  // is the default user name and the value of %u.
  static SSHConfig parse(const std::string& text, const std::string& home, const std::string& localUser,
                         const ConfigFiles& files);
  // Reads home/.ssh/config; a missing file gives an empty configuration.
  static SSHConfig load(const std::string& home, const std::string& localUser, const ConfigFiles& files);

  // The literal host names of Host lines, in the order of first appearance
  // (patterns with wildcards and negated ones are not names).
  const std::vector<std::string>& aliases() const { return aliases_; }
  // The values for one host name (listed or not).
  HostEntry resolve(const std::string& name) const;
  // Texts of lines that were left out (unknown Include files are silent, as
  // in OpenSSH); for diagnostics only.
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  struct Option {
    std::string keyword;  // lower case
    std::string value;    // first argument, quotes removed
  };
  // A run of options under the same conditions: every pattern list in
  // `conditions` must accept the host name.
  struct Block {
    std::vector<std::vector<std::string>> conditions;
    std::vector<Option> options;
  };

  void parseText(const std::string& text, std::vector<std::vector<std::string>> outer, int depth);

  std::string home_, localUser_;
  const ConfigFiles* files_ = nullptr;  // while parsing only
  EnvLookup env_;
  std::vector<Block> blocks_;
  std::vector<std::string> aliases_;
  std::vector<std::string> notes_;
  int filesRead_ = 0;
};

// Whether `name` is accepted by a Host line's patterns: at least one plain
// pattern matches and no negated one does. Case is ignored.
bool hostPatternsMatch(const std::vector<std::string>& patterns, const std::string& name);
// OpenSSH's wildcard match: "*" any run, "?" one character.
bool wildcardMatch(const std::string& pattern, const std::string& text);

// The words of a configuration line after its keyword: split at white space,
// double quotes group (and are removed). nullopt for an unterminated quote.
std::optional<std::vector<std::string>> splitArguments(const std::string& rest);

}  // namespace vt::ssh::sshconfig
