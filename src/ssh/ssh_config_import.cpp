#include "ssh/ssh_config_import.h"

#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace vt::ssh::sshconfig {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool hasWildcard(const std::string& p) { return p.find_first_of("*?") != std::string::npos; }

// "~" or "~/..." at the start stands for the home folder; "~user" is left
// alone (another user's home is not ours to look up).
std::string expandTilde(const std::string& path, const std::string& home) {
  if (path == "~") return home;
  if (path.starts_with("~/")) return home + path.substr(1);
  return path;
}

// "${NAME}" from the environment, as OpenSSH expands it in IdentityFile and
// IdentityAgent. An unset variable or an unterminated "${" leaves the text
// as it was written, so a wrong path shows what the file said.
std::string expandEnv(const std::string& s, const EnvLookup& env) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 2, "${") == 0) {
      size_t end = s.find('}', i + 2);
      if (end != std::string::npos) {
        std::string name = s.substr(i + 2, end - i - 2);
        std::optional<std::string> v = env ? env(name) : std::nullopt;
        if (v) {
          out += *v;
          i = end + 1;
          continue;
        }
      }
    }
    out += s[i++];
  }
  return out;
}

// OpenSSH's "%" tokens that can be known without connecting. Tokens that
// need the connection or the local machine's name (%C, %l, %L, %k, %T) are
// left as written.
std::string expandTokens(const std::string& s, const std::map<char, std::string>& tokens) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char t = s[i + 1];
    if (t == '%') {
      out += '%';
      i++;
      continue;
    }
    auto it = tokens.find(t);
    if (it == tokens.end()) {
      out += s[i];
      continue;
    }
    out += it->second;
    i++;
  }
  return out;
}

// The keyword of a line and the text after it: the keyword ends at white
// space or "=", and one "=" may stand between keyword and value with white
// space around it.
bool splitKeyword(const std::string& line, std::string& keyword, std::string& rest) {
  size_t i = 0;
  while (i < line.size() && isSpace(line[i])) i++;
  size_t start = i;
  while (i < line.size() && !isSpace(line[i]) && line[i] != '=') i++;
  keyword = line.substr(start, i - start);
  while (i < line.size() && isSpace(line[i])) i++;
  if (i < line.size() && line[i] == '=') {
    i++;
    while (i < line.size() && isSpace(line[i])) i++;
  }
  rest = line.substr(i);
  return !keyword.empty();
}

}  // namespace

std::optional<std::vector<std::string>> splitArguments(const std::string& rest) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSpace(rest[i])) i++;
    if (i >= rest.size()) break;
    // A word that starts with "#" begins a comment to the end of the line.
    if (rest[i] == '#') break;
    std::string word;
    bool quoted = false;
    while (i < rest.size()) {
      char c = rest[i];
      if (c == '"') {
        quoted = !quoted;
        i++;
        continue;
      }
      if (!quoted && isSpace(c)) break;
      word += c;
      i++;
    }
    if (quoted) return std::nullopt;
    out.push_back(std::move(word));
  }
  return out;
}

bool wildcardMatch(const std::string& pattern, const std::string& text) {
  // Iterative match with one back-tracking point for the last "*".
  size_t p = 0, t = 0, starP = std::string::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      p++;
      t++;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (starP != std::string::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') p++;
  return p == pattern.size();
}

bool hostPatternsMatch(const std::vector<std::string>& patterns, const std::string& name) {
  const std::string n = lower(name);
  bool matched = false;
  for (const auto& raw : patterns) {
    bool negated = raw.starts_with("!");
    std::string p = lower(negated ? raw.substr(1) : raw);
    if (!wildcardMatch(p, n)) continue;
    if (negated) return false;
    matched = true;
  }
  return matched;
}

void SSHConfig::parseText(const std::string& text, std::vector<std::vector<std::string>> outer, int depth) {
  blocks_.push_back(Block{outer, {}});
  bool skipping = false;  // inside a Match block
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    lineNo++;
    std::string keyword, rest;
    if (!splitKeyword(line, keyword, rest) || keyword.starts_with("#")) continue;
    keyword = lower(keyword);
    auto args = splitArguments(rest);
    if (!args) {
      notes_.push_back("line " + std::to_string(lineNo) + ": unterminated quote");
      continue;
    }
    if (keyword == "match") {
      skipping = true;
      continue;
    }
    if (keyword == "host") {
      skipping = false;
      auto conditions = outer;
      conditions.push_back(*args);
      blocks_.push_back(Block{conditions, {}});
      for (const auto& p : *args) {
        if (p.starts_with("!") || hasWildcard(p) || p.empty()) continue;
        // A name its own block (with the blocks around an Include) refuses
        // can never be reached by that name.
        bool reachable = std::all_of(conditions.begin(), conditions.end(),
                                     [&](const auto& c) { return hostPatternsMatch(c, p); });
        if (reachable && std::find(aliases_.begin(), aliases_.end(), p) == aliases_.end()) aliases_.push_back(p);
      }
      continue;
    }
    if (skipping) continue;
    if (keyword == "include") {
      if (depth + 1 > kMaxIncludeDepth) {
        notes_.push_back("line " + std::to_string(lineNo) + ": Include nested too deeply");
        continue;
      }
      const auto here = blocks_.back().conditions;
      for (const auto& arg : *args) {
        std::string pattern = expandTilde(arg, home_);
        if (!pattern.starts_with("/")) pattern = home_ + "/.ssh/" + pattern;
        std::vector<std::string> paths = files_->glob ? files_->glob(pattern) : std::vector<std::string>{pattern};
        for (const auto& path : paths) {
          if (filesRead_ >= kMaxIncludedFiles) {
            notes_.push_back("line " + std::to_string(lineNo) + ": too many included files");
            break;
          }
          filesRead_++;
          auto content = files_->read ? files_->read(path) : std::nullopt;
          if (!content) continue;
          parseText(*content, here, depth + 1);
        }
      }
      // Options after the Include belong to the block it stood in again.
      blocks_.push_back(Block{here, {}});
      continue;
    }
    if (args->empty()) continue;
    blocks_.back().options.push_back(Option{keyword, args->front()});
  }
}

SSHConfig SSHConfig::parse(const std::string& text, const std::string& home, const std::string& localUser,
                           const ConfigFiles& files) {
  SSHConfig c;
  c.home_ = home;
  c.localUser_ = localUser;
  c.files_ = &files;
  c.env_ = files.env;
  c.parseText(text, {}, 0);
  c.files_ = nullptr;
  return c;
}

SSHConfig SSHConfig::load(const std::string& home, const std::string& localUser, const ConfigFiles& files) {
  auto text = files.read ? files.read(home + "/.ssh/config") : std::nullopt;
  return parse(text.value_or(""), home, localUser, files);
}

HostEntry SSHConfig::resolve(const std::string& name) const {
  std::map<std::string, std::string> first;  // keyword -> first value
  for (const auto& b : blocks_) {
    bool applies = std::all_of(b.conditions.begin(), b.conditions.end(),
                               [&](const auto& c) { return hostPatternsMatch(c, name); });
    if (!applies) continue;
    for (const auto& o : b.options) {
      // ProxyCommand and ProxyJump exclude each other: whichever comes first.
      if (o.keyword == "proxycommand" && !first.contains("proxyjump")) first.emplace("proxyjump", "none");
      first.emplace(o.keyword, o.value);
    }
  }
  auto value = [&](const char* k) -> std::string {
    auto it = first.find(k);
    return it == first.end() ? std::string() : it->second;
  };

  HostEntry e;
  e.alias = name;
  std::string hostName = value("hostname");
  e.host = hostName.empty() ? name : expandTokens(hostName, {{'h', name}});
  if (std::string port = value("port"); !port.empty()) {
    char* end = nullptr;
    long n = std::strtol(port.c_str(), &end, 10);
    if (end && *end == '\0' && n > 0 && n <= 65535) e.port = n;
  }
  e.username = value("user");
  if (e.username.empty()) e.username = localUser_;

  const std::map<char, std::string> tokens = {
      {'d', home_}, {'h', e.host}, {'n', name}, {'p', std::to_string(e.port)}, {'r', e.username},
      {'u', localUser_}, {'i', std::to_string(::getuid())},
  };
  auto path = [&](const std::string& raw) {
    std::string p = expandTokens(expandEnv(expandTilde(raw, home_), env_), tokens);
    if (!p.empty() && !p.starts_with("/")) p = home_ + "/" + p;  // as ssh started in the home folder
    return p;
  };
  if (std::string id = value("identityfile"); !id.empty() && lower(id) != "none") e.identityFile = path(id);
  std::string agent = value("identityagent");
  if (!agent.empty() && agent != "SSH_AUTH_SOCK" && lower(agent) != "none") {
    if (agent.starts_with("$") && !agent.starts_with("${")) {
      auto v = env_ ? env_(agent.substr(1)) : std::nullopt;
      agent = v.value_or("");
      if (!agent.empty()) e.identityAgent = path(agent);
    } else {
      e.identityAgent = path(agent);
    }
  }
  if (std::string jump = value("proxyjump"); lower(jump) != "none") e.proxyJump = jump;
  return e;
}

ConfigFiles systemFiles() {
  ConfigFiles f;
  f.read = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return s.str();
  };
  f.glob = [](const std::string& pattern) {
    std::vector<std::string> out;
    glob_t g{};
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
      for (size_t i = 0; i < g.gl_pathc; i++) out.emplace_back(g.gl_pathv[i]);
    globfree(&g);
    return out;
  };
  f.env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  return f;
}

}  // namespace vt::ssh::sshconfig
