#include "ssh/jump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "ssh/owner.h"

namespace vt::ssh {

namespace {

using Clock = std::chrono::steady_clock;

// What the tunnel takes off the channel before the next hop's session has
// read it. It is also the channel's receive window (see Tunnel::fromChannel),
// so a slow reader holds the far side back instead of filling memory.
constexpr size_t kTunnelWindow = 2 * 1024 * 1024;
// Asking for the whole window again costs one small packet; doing it after a
// quarter of it was taken keeps the far side sending without pause.
constexpr uint64_t kTunnelRefill = kTunnelWindow / 4;
// What the tunnel takes from the next hop's session before the channel's
// window lets it go on.
constexpr size_t kTunnelOut = 256 * 1024;
// Channel reads and socket reads per I/O turn before the owner looks at
// its connection again.
constexpr int kTunnelStepsPerTurn = 64;
// Keepalives of a jump connection: one that dies without a word ends the
// connections through it within about a minute.
constexpr std::chrono::milliseconds kJumpKeepalive{15000};
constexpr int kJumpKeepaliveMisses = 3;

std::string quoted(const models::Profile& p) {
  return "\"" + (p.Name.empty() ? p.ID : p.Name) + "\"";
}

std::string sessionError(ssh_session s) {
  const char* e = s ? ssh_get_error(s) : nullptr;
  return e && *e ? e : "unknown error";
}

// One direct-tcpip channel and the local end of the socket pair whose other
// end the next hop's session uses. Owner thread only.
struct Tunnel {
  ssh_channel ch = nullptr;
  int fd = -1;
  std::string via;  // "jump host "name"" for error texts

  // Channel to socket.
  std::unique_ptr<char[]> in{new char[kTunnelWindow]};
  size_t inHead = 0, inTail = 0;
  uint64_t sinceRefill = kTunnelRefill;  // the first read opens the window
  bool channelEof = false, localShutWr = false;
  // Socket to channel.
  std::unique_ptr<char[]> out{new char[kTunnelOut]};
  size_t outHead = 0, outTail = 0;
  bool localEof = false, eofSent = false;

  ~Tunnel() { release(); }

  // Frees the channel and closes the local end: the next hop's session
  // sees its socket end at once.
  void release() {
    if (ch) {
      ssh_channel_free(ch);
      ch = nullptr;
    }
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      fd = -1;
    }
  }

  Error lost(const std::string& why) const { return Error{ErrorKind::Generic, "ssh: " + via + ": " + why}; }

  // Takes what the channel holds, as far as the buffer has room.
  Status fromChannel(ssh_session s) {
    for (int i = 0; i < kTunnelStepsPerTurn && !channelEof; i++) {
      if (inHead == inTail) inHead = inTail = 0;
      const size_t room = kTunnelWindow - inTail;
      if (room == 0) return ok();
      int n;
      if (inTail == 0 && sinceRefill >= kTunnelRefill) {
        // libssh widens the window to what a read asks for (less what it
        // holds already): with the buffer empty, the whole buffer. The read
        // does not wait on a non-blocking session.
        sinceRefill = 0;
        n = ssh_channel_read(ch, in.get(), static_cast<uint32_t>(kTunnelWindow), 0);
      } else {
        int avail = ssh_channel_poll(ch, 0);
        if (avail == SSH_EOF) {
          channelEof = true;
          return ok();
        }
        if (avail < 0) return fail(lost("read: " + sessionError(s)));
        if (avail == 0) return ok();
        n = ssh_channel_read(ch, in.get() + inTail,
                             static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(avail), room)), 0);
      }
      if (n == SSH_AGAIN || n == 0) {
        if (ssh_channel_is_eof(ch)) channelEof = true;
        return ok();
      }
      if (n < 0) return fail(lost("read: " + sessionError(s)));
      inTail += static_cast<size_t>(n);
      sinceRefill += static_cast<uint64_t>(n);
    }
    return ok();
  }

  // Hands the buffered channel data to the next hop's session.
  Status toLocal() {
    while (inHead < inTail) {
      ssize_t w = ::send(fd, in.get() + inHead, inTail - inHead, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ok();
        if (errno == EINTR) continue;
        // The next hop's session closed its end: nothing more to carry.
        localEof = true;
        inHead = inTail = 0;
        return ok();
      }
      inHead += static_cast<size_t>(w);
    }
    if (channelEof && !localShutWr) {
      ::shutdown(fd, SHUT_WR);
      localShutWr = true;
    }
    return ok();
  }

  // Reads the next hop's session's output and sends it as far as the
  // channel's window allows.
  Status toChannel(ssh_session s) {
    for (int i = 0; i < kTunnelStepsPerTurn; i++) {
      if (outHead < outTail) {
        uint32_t window = ssh_channel_window_size(ch);
        if (window == 0) return ok();  // the window adjustment wakes the owner
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(outTail - outHead, window));
        int rc = ssh_channel_write(ch, out.get() + outHead, n);
        if (rc < 0) return fail(lost("write: " + sessionError(s)));
        if (rc == 0) return ok();
        outHead += static_cast<size_t>(rc);
        if (outHead < outTail) return ok();
        outHead = outTail = 0;
      }
      if (localEof) break;
      ssize_t r = ::recv(fd, out.get(), kTunnelOut, MSG_DONTWAIT);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ok();
        localEof = true;
        break;
      }
      if (r == 0) {
        localEof = true;
        break;
      }
      outTail = static_cast<size_t>(r);
    }
    if (localEof && outHead == outTail && !eofSent) {
      ssh_channel_send_eof(ch);
      eofSent = true;
    }
    return ok();
  }

  Result<bool> io(ssh_session s) {
    if (!ch) return false;
    if (Status st = fromChannel(s); !st) return fail(st.error());
    if (Status st = toLocal(); !st) return fail(st.error());
    if (Status st = toChannel(s); !st) return fail(st.error());
    // The session through the tunnel has ended and all it sent is out.
    if (eofSent && inHead == inTail) return fail(Error{ErrorKind::Closed, "ssh: " + via + ": tunnel closed"});
    // The far side went away (the target server dropped the connection, or
    // the jump host could not keep it): once what came before is handed
    // on, the next hop's session sees its socket end.
    if (ssh_channel_is_closed(ch) && inHead == inTail && (channelEof || ssh_channel_poll(ch, 0) <= 0)) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      return fail(lost("the forwarded connection was closed"));
    }
    // Stopped with data left in the channel and room to take it: go on
    // without waiting for the socket.
    return !channelEof && inTail < kTunnelWindow && ssh_channel_poll(ch, 0) > 0;
  }

  void watch(std::vector<std::pair<int, short>>& fds) const {
    if (fd < 0) return;
    short ev = 0;
    if (!localEof && outHead == outTail) ev |= POLLIN;
    if (inHead < inTail) ev |= POLLOUT;
    fds.emplace_back(fd, ev);
  }
};

// Opens a direct-tcpip channel on `conn` to `host:port`.
Result<ssh_channel> openForward(const Context& ctx, SSHConnection& conn, const models::Profile& jump,
                                const std::string& host, int port, std::chrono::milliseconds limit) {
  ssh_session s = conn.session();
  const std::string what = "ssh: jump host " + quoted(jump) + " cannot reach " + sshAddress(host, port) + ": ";
  ssh_channel ch = ssh_channel_new(s);
  if (!ch) return fail(what + sessionError(s));
  const auto deadline = Clock::now() + limit;
  int rc;
  // The originator address is informational; OpenSSH logs it.
  while ((rc = ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0)) == SSH_AGAIN) {
    if (Status st = waitSession(ctx, s, deadline); !st) {
      ssh_channel_free(ch);
      return fail(what + st.error().message, st.error().kind);
    }
  }
  if (rc != SSH_OK) {
    std::string why = sessionError(s);
    ssh_channel_free(ch);
    return fail(what + why);
  }
  return ch;
}

// Turns `conn` (the connection to `jump`) into a tunnel to `host:port`:
// returns the socket the next hop's session is to use. The connection goes
// to an owner thread, which `keep` receives.
Result<Socket> startTunnel(const Context& ctx, std::unique_ptr<SSHConnection> conn, const models::Profile& jump,
                           const std::string& host, int port, std::chrono::milliseconds limit,
                           std::shared_ptr<ConnectionOwner>& keep) {
  auto ch = openForward(ctx, *conn, jump, host, port, limit);
  if (!ch) return fail(ch.error());
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    ssh_channel_free(*ch);
    return fail(sysError("ssh: socketpair", errno));
  }
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  Socket nextEnd(sv[1]);

  auto t = std::make_shared<Tunnel>();
  t->ch = *ch;
  t->fd = sv[0];
  t->via = "jump host " + quoted(jump);
  ConnectionOwner::Hooks hooks;
  hooks.io = [t](ssh_session s) { return t->io(s); };
  hooks.ended = [t](const Error&) { t->release(); };
  hooks.watch = [t](std::vector<std::pair<int, short>>& fds) { t->watch(fds); };
  hooks.keepaliveInterval = kJumpKeepalive;
  hooks.keepaliveMisses = kJumpKeepaliveMisses;
  auto owner = ConnectionOwner::start(std::move(conn), std::move(hooks), "vt-ssh-jump");
  // On failure the hooks, and with them the tunnel, went with the owner.
  if (!owner) return fail(owner.error());
  keep = std::move(*owner);
  return nextEnd;
}

}  // namespace

std::string profileAddress(const models::Profile& p) { return sshAddress(p.Host, p.Port == 0 ? 22 : p.Port); }

Result<std::vector<models::Profile>> jumpChain(const models::Profile& target, const ProfileLookup& lookup) {
  std::vector<models::Profile> chain;  // nearest to the target first
  std::vector<std::string> names{quoted(target)};
  std::set<std::string> seen{target.ID};
  const models::Profile* from = &target;
  std::string ref = target.ProxyRef;
  while (!ref.empty()) {
    if (seen.contains(ref)) {
      std::string path;
      // Name the profile the loop comes back to by the name it had in the chain.
      std::string back = ref == target.ID ? quoted(target) : std::string();
      for (const auto& p : chain)
        if (p.ID == ref) back = quoted(p);
      if (back.empty()) back = "\"" + ref + "\"";
      for (const auto& n : names) path += n + " → ";
      return fail("jump hosts form a loop: " + path + back);
    }
    auto got = lookup ? lookup(ref) : Result<models::Profile>(fail("no profiles"));
    if (!got)
      return fail("jump host of " + quoted(*from) + " not found (profile id \"" + ref + "\" does not exist)",
                  ErrorKind::Generic);
    seen.insert(ref);
    names.push_back(quoted(*got));
    chain.push_back(std::move(*got));
    from = &chain.back();
    ref = chain.back().ProxyRef;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

Result<std::unique_ptr<SSHConnection>> dialThrough(const Context& ctx, const std::vector<Hop>& hops,
                                                   const models::Profile& target, const ClientConfig& cfg,
                                                   ConnectTimings* timings) {
  if (hops.empty()) return dialSSH(ctx, profileAddress(target), cfg, timings);
  const auto t0 = Clock::now();
  // Every jump connection, outermost first; each is handed to the
  // connection made through it, so they live exactly as long as it does.
  std::vector<std::shared_ptr<ConnectionOwner>> owners;
  auto wrap = [&](Error e, const models::Profile& hop) {
    // Errors of a hop name it; the target's own errors stay as they are.
    if (e.message.find("jump host") == std::string::npos) e.message = "jump host " + quoted(hop) + ": " + e.message;
    return e;
  };

  const Hop& first = hops.front();
  if (first.profile.Host.empty()) return fail("jump host " + quoted(first.profile) + ": profile host is required");
  auto conn = dialSSH(ctx, profileAddress(first.profile), first.cfg);
  if (!conn) return fail(wrap(conn.error(), first.profile));
  if (timings) timings->dial = Clock::now() - t0;

  for (size_t i = 0;; i++) {
    const bool last = i + 1 == hops.size();
    const models::Profile& next = last ? target : hops[i + 1].profile;
    const ClientConfig& nextCfg = last ? cfg : hops[i + 1].cfg;
    if (next.Host.empty())
      return fail(last ? std::string("profile host is required")
                       : "jump host " + quoted(next) + ": profile host is required");
    std::shared_ptr<ConnectionOwner> owner;
    auto sock = startTunnel(ctx, std::move(*conn), hops[i].profile, next.Host, next.Port == 0 ? 22 : next.Port,
                            nextCfg.timeout, owner);
    if (!sock) return fail(sock.error());
    owners.push_back(owner);
    auto made = sshHandshake(ctx, std::move(*sock), profileAddress(next), nextCfg);
    if (!made) return fail(last ? made.error() : wrap(made.error(), next));
    (*made)->holdUntilClosed(std::move(owner));
    conn = std::move(made);
    if (last) break;
  }
  if (timings) timings->handshake = Clock::now() - t0 - timings->dial;
  return std::move(*conn);
}

Dialer jumpDialer(ProfileLookup lookup, HopConfig hopConfig) {
  return [lookup = std::move(lookup), hopConfig = std::move(hopConfig)](
             const Context& ctx, const models::Profile& target, const ClientConfig& cfg,
             ConnectTimings* timings) -> Result<std::unique_ptr<SSHConnection>> {
    if (target.ProxyRef.empty()) return dialSSH(ctx, profileAddress(target), cfg, timings);
    auto chain = jumpChain(target, lookup);
    if (!chain) return fail(chain.error());
    std::vector<Hop> hops;
    for (auto& p : *chain) {
      if (!hopConfig) return fail("jump host " + quoted(p) + ": no configuration");
      auto c = hopConfig(p);
      if (!c) {
        Error e = c.error();
        e.message = "jump host " + quoted(p) + ": " + e.message;
        return fail(std::move(e));
      }
      hops.push_back(Hop{std::move(p), std::move(*c)});
    }
    return dialThrough(ctx, hops, target, cfg, timings);
  };
}

Result<std::unique_ptr<SSHConnection>> dialVia(const Dialer& dialer, const Context& ctx,
                                               const models::Profile& target, const ClientConfig& cfg,
                                               ConnectTimings* timings) {
  if (dialer) return dialer(ctx, target, cfg, timings);
  return dialSSH(ctx, profileAddress(target), cfg, timings);
}

}  // namespace vt::ssh
