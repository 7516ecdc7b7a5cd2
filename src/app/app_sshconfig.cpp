// Bridge methods that offer the hosts of the user's ~/.ssh/config as
// profiles. The file is only read; a profile remembers the host name it was
// made from (SSHConfigAlias), so importing the same host again updates it.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "app/app.h"
#include "config/store.h"
#include "ssh/ssh_config_import.h"

namespace vt::app {

namespace {

std::string localUserName() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
  const char* u = std::getenv("USER");
  return u ? u : "";
}

struct JumpHop {
  std::string user, host;
  int64_t port = 0;
};

// One hop of a ProxyJump list: [user@]host[:port], host possibly in
// brackets ("[::1]:2222").
JumpHop parseHop(std::string spec) {
  JumpHop h;
  if (spec.starts_with("ssh://")) spec = spec.substr(6);
  if (auto at = spec.rfind('@'); at != std::string::npos) {
    h.user = spec.substr(0, at);
    spec = spec.substr(at + 1);
  }
  std::string port;
  if (spec.starts_with("[")) {
    auto close = spec.find(']');
    if (close != std::string::npos) {
      if (close + 1 < spec.size() && spec[close + 1] == ':') port = spec.substr(close + 2);
      spec = spec.substr(1, close - 1);
    }
  } else if (auto colon = spec.find(':'); colon != std::string::npos && spec.find(':', colon + 1) == std::string::npos) {
    port = spec.substr(colon + 1);
    spec = spec.substr(0, colon);
  }
  h.host = spec;
  if (!port.empty()) {
    char* end = nullptr;
    long n = std::strtol(port.c_str(), &end, 10);
    if (end && *end == '\0' && n > 0 && n <= 65535) h.port = n;
  }
  return h;
}

std::vector<std::string> splitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Makes or updates the profiles of one import call. Every hop of a
// ProxyJump becomes a profile of its own (its values looked up in the same
// configuration, as `ssh -J` would), and the host's proxyRef names the last
// hop; each later hop of a list goes through the one before it. A hop is
// keyed by its text ("user@host:port" when it says more than a host name),
// a later hop of a list by the list up to it.
class Importer {
 public:
  Importer(config::Store* store, const ssh::sshconfig::SSHConfig& cfg, std::vector<models::Profile> existing)
      : store_(store), cfg_(cfg), existing_(std::move(existing)) {}

  Result<std::string> importAlias(const std::string& alias) {
    ssh::sshconfig::HostEntry e = cfg_.resolve(alias);
    return upsert(alias, alias, e, [&]() { return jumpChain(e.proxyJump); });
  }

  const std::vector<models::Profile>& touched() const { return touched_; }

 private:
  template <class ProxyFn>
  Result<std::string> upsert(const std::string& key, const std::string& name, const ssh::sshconfig::HostEntry& e,
                             ProxyFn proxyOf) {
    if (auto it = done_.find(key); it != done_.end()) return it->second;
    if (std::find(path_.begin(), path_.end(), key) != path_.end()) {
      std::string loop;
      for (const auto& k : path_) loop += k + " → ";
      return fail("the ProxyJump hosts of ~/.ssh/config form a loop: " + loop + key);
    }
    path_.push_back(key);
    auto proxy = proxyOf();
    path_.pop_back();
    if (!proxy) return fail(proxy.error());

    auto it = std::find_if(existing_.begin(), existing_.end(),
                           [&](const models::Profile& p) { return p.SSHConfigAlias == key; });
    models::Profile p;
    if (it != existing_.end()) p = *it;  // the user's name, priority and tags stay
    if (p.Name.empty()) p.Name = toValidUTF8(name);
    p.Host = toValidUTF8(e.host);
    p.Port = e.port;
    p.Username = toValidUTF8(e.username);
    p.AuthType = e.identityFile.empty() ? "agent" : "key";
    p.KeyPath = toValidUTF8(e.identityFile);
    p.IdentityAgent = toValidUTF8(e.identityAgent);
    p.ProxyRef = *proxy;
    p.SSHConfigAlias = toValidUTF8(key);
    auto stored = p.ID.empty() ? store_->CreateProfile(p) : store_->UpdateProfile(p);
    if (!stored) return fail(stored.error());
    if (it == existing_.end()) existing_.push_back(*stored);
    else *it = *stored;
    touched_.push_back(*stored);
    done_[key] = stored->ID;
    return stored->ID;
  }

  Result<std::string> jumpChain(const std::string& spec) {
    std::string previous, prefix;
    bool first = true;
    for (const auto& text : splitCommas(spec)) {
      // A later hop of a list is its own route (through the hops before
      // it), so it never changes the profile of the same host reached
      // directly: its key is the list up to it.
      prefix = first ? text : prefix + "," + text;
      JumpHop hop = parseHop(text);
      if (hop.host.empty()) return fail("ProxyJump names no host: " + spec);
      Result<std::string> id;
      if (first && hop.user.empty() && hop.port == 0) {
        id = importAlias(hop.host);
      } else {
        ssh::sshconfig::HostEntry e = cfg_.resolve(hop.host);
        if (!hop.user.empty()) e.username = hop.user;
        if (hop.port) e.port = hop.port;
        id = upsert(prefix, text, e, [&]() -> Result<std::string> {
          if (first) return jumpChain(e.proxyJump);
          return previous;
        });
      }
      if (!id) return fail(id.error());
      previous = *id;
      first = false;
    }
    return previous;
  }

  config::Store* store_;
  const ssh::sshconfig::SSHConfig& cfg_;
  std::vector<models::Profile> existing_;
  std::vector<models::Profile> touched_;
  std::map<std::string, std::string> done_;  // key -> profile id, this call
  std::vector<std::string> path_;            // keys being imported, outermost first
};

}  // namespace

Result<std::vector<models::SSHConfigHost>> App::ListSSHConfigHosts() {
  if (homeDir_.empty()) return fail("the home folder is not known");
  auto files = ssh::sshconfig::systemFiles();
  auto cfg = ssh::sshconfig::SSHConfig::load(homeDir_, localUserName(), files);
  auto profiles = store_->ListProfiles();
  if (!profiles) return fail(profiles.error());
  std::vector<models::SSHConfigHost> out;
  for (const auto& alias : cfg.aliases()) {
    auto e = cfg.resolve(alias);
    models::SSHConfigHost h{e.alias, e.host, e.port, e.username, e.identityFile, e.identityAgent, e.proxyJump, ""};
    for (const auto& p : *profiles)
      if (!p.SSHConfigAlias.empty() && p.SSHConfigAlias == alias) h.ProfileID = p.ID;
    out.push_back(std::move(h));
  }
  return out;
}

Result<std::vector<models::Profile>> App::ImportSSHConfigHosts(std::vector<std::string> aliases) {
  if (homeDir_.empty()) return fail("the home folder is not known");
  if (aliases.empty()) return fail("no hosts chosen");
  auto files = ssh::sshconfig::systemFiles();
  auto cfg = ssh::sshconfig::SSHConfig::load(homeDir_, localUserName(), files);
  const auto& known = cfg.aliases();
  for (const auto& a : aliases)
    if (std::find(known.begin(), known.end(), a) == known.end()) return fail("no host " + a + " in ~/.ssh/config");

  // Two imports at once would each make the profiles the other is making.
  std::lock_guard lk(importMu_);
  auto existing = store_->ListProfiles();
  if (!existing) return fail(existing.error());
  Importer importer(store_.get(), cfg, std::move(*existing));
  for (const auto& a : aliases)
    if (auto id = importer.importAlias(a); !id) return fail(id.error());
  return importer.touched();
}

}  // namespace vt::app
