/*
 * Keeps one live SFTP client per profile ID and hands it out as a shared pointer, connecting on
 * first use or once the cached client has closed. The client map is shared by concurrent callers
 * and touched only under mu, while connecting and closing happen outside the lock so that a slow
 * server does not hold up other profiles. Dropping a client closes it even for callers still
 * holding a pointer to it. The free functions at the end normalise remote paths and render mode
 * bits as text.
 */
#include "sftpclient/service.h"

#include "base/paths.h"
#include "ssh/client_config.h"

namespace vt::sftpclient {

Service::Service(ProfileLookup profiles, secret::Store* secrets, std::string knownHosts, Emitter emit,
                 ServiceOptions options)
    : profiles_(std::move(profiles)),
      secrets_(secrets),
      knownHosts_(std::move(knownHosts)),
      emit_(std::move(emit)),
      options_(options) {}

Service::~Service() { CloseAll(); }

Result<std::shared_ptr<Client>> Service::connect(const Context& ctx, const std::string& profileID) {
  if (!profiles_) return fail("profile lookup not available");
  auto profile = profiles_(profileID);
  if (!profile) return fail(profile.error());
  // A set connector_ replaces the whole dial: secrets, known hosts and surroundings are then not
  // consulted.
  if (connector_) return connector_(ctx, *profile);
  return connectProfile(ctx, *profile, secrets_, knownHosts_, options_.replyStallLimit, dialer_,
                        surroundings_ ? surroundings_(profileID) : ssh::ConnectSurroundings{});
}

Result<std::shared_ptr<Client>> connectProfile(const Context& ctx, const models::Profile& profile,
                                               secret::Store* secrets, const std::string& knownHosts,
                                               std::chrono::milliseconds replyStallLimit,
                                               const ssh::Dialer& dialer,
                                               const ssh::ConnectSurroundings& around) {
  auto cfg = ssh::SSHClientConfig(secrets, knownHosts, profile, around);
  if (!cfg) return fail(cfg.error());
  cfg->handshakeTimeout = kSFTPHandshakeTimeout;
  // A stored port of 0 (only a hand-edited file has one) means the SSH
  // port, as it does for the shell connection of the same profile.
  auto conn = ssh::dialVia(dialer, ctx, profile, *cfg);
  if (!conn) return fail(conn.error());
  return Client::start(ctx, std::move(*conn), kStartTimeout, kKeepaliveInterval, replyStallLimit);
}

Result<std::shared_ptr<Client>> Service::client(const Context& ctx, const std::string& profileID) {
  {
    std::lock_guard lk(mu);
    auto it = clients.find(profileID);
    if (it != clients.end() && !it->second->closed()) return it->second;
  }
  // Two callers can both miss the cache and connect at once, so the slot is checked again below. A
  // failed connect returns before the map is changed.
  auto made = connect(ctx, profileID);
  if (!made) return fail(made.error());

  std::shared_ptr<Client> keep, stale;
  {
    std::lock_guard lk(mu);
    auto& slot = clients[profileID];
    if (slot && !slot->closed()) {
      keep = slot;  // another caller got there first: its client may be busy
    } else {
      stale = std::move(slot);
      slot = *made;
      keep = *made;
    }
  }
  // Closing waits (bounded) for the owner thread; never under the lock.
  if (keep != *made) (*made)->close();
  if (stale) stale->close();
  return keep;
}

void Service::dropClient(const std::string& profileID, const std::shared_ptr<Client>& seen) {
  std::shared_ptr<Client> gone;
  {
    std::lock_guard lk(mu);
    auto it = clients.find(profileID);
    if (it == clients.end()) return;
    // The caller may have seen a client that has since been replaced; the newer one must stay. A
    // null seen drops whatever is cached.
    if (seen && it->second != seen) return;
    gone = std::move(it->second);
    clients.erase(it);
  }
  gone->close();
}

void Service::CloseAll() {
  std::map<std::string, std::shared_ptr<Client>> old;
  {
    std::lock_guard lk(mu);
    // The map is left empty, not disabled: a later client() call connects afresh.
    old.swap(clients);
  }
  for (auto& [id, c] : old) c->close();
}

size_t Service::cachedCount() const {
  std::lock_guard lk(mu);
  // Counts clients that have closed but were not yet replaced or dropped, too.
  return clients.size();
}

// ---- path texts

std::string cleanRemotePath(std::string_view path) { return cleanPath(path); }

std::string joinRemotePath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty()) out = ".";
  if (!out.ends_with('/')) out += '/';
  out += name;
  return cleanRemotePath(out);
}

// Type and special-bit letters come first, then nine permission characters, so the length varies:
// a directory with 01777 gives "dtrwxrwxrwx", a regular file with 0644 "-rw-r--r--".
std::string remoteModeText(uint32_t mode) {
  std::string t;
  const uint32_t type = mode & proto::kModeTypeMask;
  if (type == proto::kModeDirectory) t += 'd';
  if (type == proto::kModeSymlink) t += 'L';
  if (type == proto::kModeBlockDevice || type == proto::kModeCharDevice) t += 'D';
  if (type == proto::kModeFifo) t += 'p';
  if (type == proto::kModeSocket) t += 'S';
  if (mode & 04000) t += 'u';
  if (mode & 02000) t += 'g';
  if (type == proto::kModeCharDevice) t += 'c';
  if (mode & 01000) t += 't';
  if (t.empty()) t = "-";
  const char* rwx = "rwxrwxrwx";
  // 0400 is the owner's read bit; each shift moves one place along rwx, down to 0001 at i = 8.
  for (int i = 0; i < 9; i++) t += (mode & (0400u >> i)) ? rwx[i] : '-';
  return t;
}

}  // namespace vt::sftpclient
