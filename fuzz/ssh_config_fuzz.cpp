// libFuzzer target for the ~/.ssh/config reader. The input is split at NUL
// bytes into files: the first is the user's config, and every Include of any
// name reads one of the others (chosen by the name), so includes nest,
// repeat and loop. Every listed host name is resolved. What the reader
// promises must hold: listed names are literal (no wildcard, no negation,
// not empty, listed once), ports are valid, and nesting ends.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/ssh_config_import.h"

namespace {

void check(bool cond) {
  if (!cond) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt::ssh::sshconfig;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t nul = in.find('\0', start);
    parts.emplace_back(in.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  const std::string home = "/home/u";
  ConfigFiles files;
  files.read = [&](const std::string& path) -> std::optional<std::string> {
    if (path == home + "/.ssh/config") return parts[0];
    if (parts.size() < 2) return std::nullopt;
    return parts[1 + std::hash<std::string>{}(path) % (parts.size() - 1)];
  };
  files.glob = [](const std::string& pattern) { return std::vector<std::string>{pattern, pattern + "2"}; };
  files.env = [](const std::string& name) -> std::optional<std::string> {
    if (name.empty() || name.size() > 8) return std::nullopt;
    return "/env/" + name;
  };
  SSHConfig cfg = SSHConfig::load(home, "me", files);
  std::set<std::string> seen;
  for (const auto& alias : cfg.aliases()) {
    check(!alias.empty() && alias[0] != '!' && alias.find_first_of("*?") == std::string::npos);
    check(seen.insert(alias).second);
    HostEntry e = cfg.resolve(alias);
    check(e.alias == alias);
    check(e.port > 0 && e.port <= 65535);
    check(!e.host.empty());
  }
  HostEntry any = cfg.resolve("some.host");
  check(any.port > 0 && any.port <= 65535);
  return 0;
}
