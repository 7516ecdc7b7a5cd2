#include "ssh/forward.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <set>
#include <thread>

#include "base/context.h"
#include "ssh/owner.h"

namespace vt::ssh {

namespace {

using Clock = std::chrono::steady_clock;

// What a connection takes off its channel before its socket has taken it.
// It is also the channel's receive window (see Conn::fromChannel), so a
// client that stops reading holds the far side back, not our memory. The
// memory is touched only as far as it fills.
constexpr size_t kFwdWindow = 2 * 1024 * 1024;
// Asking for the whole window again costs one small packet; doing it after
// a quarter of it was taken keeps the far side sending without pause.
constexpr uint64_t kFwdRefill = kFwdWindow / 4;
// What a connection takes from its socket before the channel's window lets
// it go on.
constexpr size_t kFwdOut = 256 * 1024;
// Reads per connection and direction in one turn, so one busy connection
// cannot starve the others of turns.
constexpr int kFwdStepsPerTurn = 16;
// Connections taken off one listener per turn.
constexpr int kAcceptsPerTurn = 64;
// A connection that dies without a word is noticed within about a minute,
// as for tabs.
constexpr std::chrono::milliseconds kFwdKeepalive{15000};
constexpr int kFwdKeepaliveMisses = 3;
// How long the answer to one forwarding request may take.
constexpr std::chrono::milliseconds kRemoteRequestLimit{15000};
// Counts go out at most this often per forward.
constexpr std::chrono::milliseconds kCountsEvery{1000};
// The longest SOCKS greeting or request (a domain name of 255 bytes and a
// SOCKS4 user id): anything longer is no SOCKS client.
constexpr size_t kSocksMax = 1024;

std::string fwdSessionError(ssh_session s) {
  const char* e = s ? ssh_get_error(s) : nullptr;
  return e && *e ? e : "unknown error";
}

std::string bracketed(const std::string& addr) {
  return addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
}

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::string numericHost(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST] = {0};
  if (::getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  return host;
}

// Binds and listens on one address; the error text the page reads.
Result<int> listenOn(const sockaddr* sa, socklen_t len, int port) {
  const std::string addr = numericHost(sa, len);
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(listenError(addr, port, std::strerror(errno)));
  int one = 1;
  // As OpenSSH does: a port whose last connections linger in TIME_WAIT can
  // be listened on again at once; a port someone listens on stays refused.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sa->sa_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, sa, len) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) return fail(addressInUseError(addr, port));
    return fail(listenError(addr, port, std::strerror(err)));
  }
  return fd;
}

// The listening sockets of a local or dynamic forward: loopback (127.0.0.1
// and, when the machine has it, ::1) for an empty address, else every
// address the given one stands for.
Result<std::vector<int>> bindForward(const models::Forward& f) {
  const int port = static_cast<int>(f.BindPort);
  std::vector<int> fds;
  auto closeAll = [&] {
    for (int& fd : fds) closeFd(fd);
  };
  if (f.BindAddress.empty()) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto a = listenOn(reinterpret_cast<sockaddr*>(&v4), sizeof v4, port);
    if (!a) return fail(a.error());
    fds.push_back(*a);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    v6.sin6_addr = in6addr_loopback;
    // Best effort: machines without IPv6 loopback are common.
    if (auto b = listenOn(reinterpret_cast<sockaddr*>(&v6), sizeof v6, port)) fds.push_back(*b);
    return fds;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  std::string host = f.BindAddress == "*" ? std::string() : f.BindAddress;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return fail(listenError(bracketed(f.BindAddress), port, ::gai_strerror(rc)));
  std::set<std::string> seen;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (!seen.insert(numericHost(ai->ai_addr, ai->ai_addrlen)).second) continue;
    auto fd = listenOn(ai->ai_addr, ai->ai_addrlen, port);
    if (!fd) {
      ::freeaddrinfo(res);
      closeAll();
      return fail(fd.error());
    }
    fds.push_back(*fd);
  }
  ::freeaddrinfo(res);
  if (fds.empty()) return fail(listenError(bracketed(f.BindAddress), port, "no address"));
  return fds;
}

// SOCKS reply codes (RFC 1928 section 6).
constexpr uint8_t kSocksGranted = 0x00;
constexpr uint8_t kSocksNotAllowed = 0x02;
constexpr uint8_t kSocksHostUnreachable = 0x04;
constexpr uint8_t kSocksConnRefused = 0x05;
constexpr uint8_t kSocksBadCommand = 0x07;
constexpr uint8_t kSocksBadAddress = 0x08;

// The SOCKS answer to a refused channel, from the reason code libssh puts
// in its error text ("... error (2) ..."): the server could not connect
// (2) is a refused connection, a forbidden forwarding (1) is "not allowed
// by ruleset", anything else an unreachable host.
uint8_t socksCodeFor(const std::string& why) {
  if (why.find("(2)") != std::string::npos) return kSocksConnRefused;
  if (why.find("(1)") != std::string::npos) return kSocksNotAllowed;
  return kSocksHostUnreachable;
}

}  // namespace

std::string addressInUseError(const std::string& addr, int port) {
  return bracketed(addr) + ":" + std::to_string(port) + " is already in use";
}

std::string listenError(const std::string& addr, int port, const std::string& reason) {
  return "cannot listen on " + bracketed(addr) + ":" + std::to_string(port) + ": " + reason;
}

std::string forwardRefusedError(const std::string& host, int port) {
  return "the server refused forwarding to " + host + ":" + std::to_string(port);
}

// One forward of a running group. Its definition and listeners are fixed
// while the group runs; state and error are guarded by the group's mutex,
// the counts are read by any thread.
struct FwdState {
  models::Forward def;
  std::vector<int> listeners;
  int remotePort = 0;   // the server's port of a granted remote forward
  bool granted = false;  // owner thread
  std::string state, error;
  std::atomic<int64_t> conns{0}, bytesIn{0}, bytesOut{0};
  // What the last event said.
  std::atomic<int64_t> sentConns{0}, sentIn{0}, sentOut{0};
};

// What an epoll event points at: a listener or a connection.
struct EpollTag {
  bool listener = false;
};
struct ListenerTag : EpollTag {
  FwdState* fwd = nullptr;
  int fd = -1;
};

// One forwarded connection: a local socket and its channel. Owner thread.
//
// Nothing is asked of the socket or the channel that is known to have
// nothing: the socket's readiness comes from the pump's epoll set (edge
// triggered, so a flag says what the last call found), the channel's from
// its callbacks. Every libssh call that finds its channel empty polls the
// connection, and a turn that asked every connection would cost a poll per
// connection.
struct Conn : EpollTag {
  enum class Phase { Socks, Opening, Connecting, Open, Done };
  FwdState* fwd = nullptr;
  int fd = -1;
  ssh_channel ch = nullptr;
  Phase phase = Phase::Open;
  std::string host;  // where the channel leads (for the refusal text)
  int port = 0;
  bool socks4 = false, socksGreeted = false;
  Clock::time_point socksDeadline{};
  // A refused SOCKS request: its answer goes out, then the connection ends.
  bool closeAfterFlush = false;
  // The socket may have bytes or room; the channel may have data, an end.
  bool sockReadable = true, sockWritable = true, chReady = true;
  ssh_channel_callbacks_struct callbacks{};
  int epfd = -1;  // the pump's set, once the socket is in it

  // Channel to socket.
  std::unique_ptr<char[]> in;
  size_t inHead = 0, inTail = 0;
  uint64_t sinceRefill = kFwdRefill;
  bool channelEof = false, localShutWr = false;
  // Socket to channel.
  std::unique_ptr<char[]> out{new char[kFwdOut]};
  size_t outHead = 0, outTail = 0;
  bool localEof = false, eofSent = false;

  Conn() : in(new char[kFwdWindow]) {}
  ~Conn() { release(); }

  // Marks the channel as worth a look; the data stays in libssh's buffer
  // until the copy loop takes it.
  static int onData(ssh_session, ssh_channel, void*, uint32_t, int, void* self) {
    static_cast<Conn*>(self)->chReady = true;
    return 0;
  }
  static void onEnd(ssh_session, ssh_channel, void* self) { static_cast<Conn*>(self)->chReady = true; }

  void attach(ssh_channel c) {
    ch = c;
    ssh_callbacks_init(&callbacks);
    callbacks.userdata = this;
    callbacks.channel_data_function = onData;
    callbacks.channel_eof_function = onEnd;
    callbacks.channel_close_function = onEnd;
    ssh_set_channel_callbacks(ch, &callbacks);
    chReady = true;
  }

  void release() {
    if (ch) {
      // libssh keeps a freed channel until the server's close comes, and
      // would hand that close to this object's callbacks.
      ssh_remove_channel_callbacks(ch, &callbacks);
      ssh_channel_free(ch);
      ch = nullptr;
    }
    if (fd >= 0) {
      // Taken out of the set by hand: a child process forked meanwhile may
      // hold a copy of the socket, and the set would go on reporting it.
      if (epfd >= 0) ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
      ::shutdown(fd, SHUT_RDWR);
      closeFd(fd);
    }
  }

  // Queues bytes for the socket (SOCKS answers, before any channel data).
  void reply(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) in[inTail++] = static_cast<char>(b);
  }

  // ---- the SOCKS front end (RFC 1928; SOCKS4 and 4a): reads the client's
  // greeting and request from `out`, answers through `in`.
  void socksFail5(uint8_t code) {
    reply({5, code, 0, 1, 0, 0, 0, 0, 0, 0});
    closeAfterFlush = true;
  }
  void socksFail4() {
    reply({0, 0x5B, 0, 0, 0, 0, 0, 0});
    closeAfterFlush = true;
  }

  // Parses what has come. Returns true once the request names a target
  // (host and port set, phase Opening to follow).
  bool socksParse() {
    const auto* b = reinterpret_cast<const uint8_t*>(out.get() + outHead);
    const size_t n = outTail - outHead;
    if (n == 0) return false;
    if (!socksGreeted && b[0] == 4) {
      // SOCKS4: VN CD DSTPORT(2) DSTIP(4) USERID NUL [DOMAIN NUL for 4a]
      if (n < 9) return false;
      const void* nul = std::memchr(b + 8, 0, n - 8);
      if (!nul) return false;
      size_t end = static_cast<size_t>(static_cast<const uint8_t*>(nul) - b) + 1;
      socks4 = true;
      port = (b[2] << 8) | b[3];
      if (b[4] == 0 && b[5] == 0 && b[6] == 0 && b[7] != 0) {
        const void* nul2 = std::memchr(b + end, 0, n - end);
        if (!nul2) return false;
        size_t end2 = static_cast<size_t>(static_cast<const uint8_t*>(nul2) - b);
        host.assign(reinterpret_cast<const char*>(b + end), end2 - end);
        end = end2 + 1;
      } else {
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, b + 4, text, sizeof text);
        host = text;
      }
      outHead += end;
      if (b[1] != 1 || host.empty()) {
        socksFail4();
        return false;
      }
      return true;
    }
    if (!socksGreeted) {
      if (b[0] != 5) {
        closeAfterFlush = true;  // not SOCKS: nothing to answer
        return false;
      }
      if (n < 2 || n < 2u + b[1]) return false;
      bool noAuth = std::find(b + 2, b + 2 + b[1], 0) != b + 2 + b[1];
      outHead += 2u + b[1];
      if (!noAuth) {
        reply({5, 0xFF});
        closeAfterFlush = true;
        return false;
      }
      reply({5, 0});
      socksGreeted = true;
      return socksParse();
    }
    // VER CMD RSV ATYP DST.ADDR DST.PORT
    if (n < 5) return false;
    if (b[0] != 5) {
      closeAfterFlush = true;
      return false;
    }
    size_t addrLen;
    switch (b[3]) {
      case 1: addrLen = 4; break;
      case 3: addrLen = 1u + b[4]; break;
      case 4: addrLen = 16; break;
      default:
        socksFail5(kSocksBadAddress);
        return false;
    }
    if (n < 4 + addrLen + 2) return false;
    const uint8_t* a = b + 4;
    if (b[3] == 3) {
      host.assign(reinterpret_cast<const char*>(a + 1), b[4]);
    } else {
      char text[INET6_ADDRSTRLEN];
      ::inet_ntop(b[3] == 1 ? AF_INET : AF_INET6, a, text, sizeof text);
      host = text;
    }
    port = (a[addrLen] << 8) | a[addrLen + 1];
    outHead += 4 + addrLen + 2;
    if (b[1] != 1) {
      socksFail5(kSocksBadCommand);
      return false;
    }
    if (host.empty()) {
      socksFail5(kSocksBadAddress);
      return false;
    }
    return true;
  }

  void socksGranted() {
    if (socks4)
      reply({0, 0x5A, 0, 0, 0, 0, 0, 0});
    else
      reply({5, kSocksGranted, 0, 1, 0, 0, 0, 0, 0, 0});
  }
  void socksRefused(const std::string& why) {
    if (socks4)
      socksFail4();
    else
      socksFail5(socksCodeFor(why));
  }

  // Reads the SOCKS client while its greeting and request are incomplete.
  void socksRead() {
    while (!closeAfterFlush && phase == Phase::Socks) {
      if (outTail == kSocksMax || outTail == kFwdOut) {
        closeAfterFlush = true;  // far too long for SOCKS
        return;
      }
      if (!sockReadable) return;
      ssize_t r = ::recv(fd, out.get() + outTail, kSocksMax - outTail, MSG_DONTWAIT);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        sockReadable = false;
        return;
      }
      if (r <= 0) {
        phase = Phase::Done;
        return;
      }
      outTail += static_cast<size_t>(r);
      if (socksParse()) phase = Phase::Opening;
    }
  }

  // ---- the copy loop, as the jump host's tunnel does it.
  Status fromChannel(ssh_session s) {
    for (int i = 0; i < kFwdStepsPerTurn && !channelEof && chReady; i++) {
      if (inHead == inTail) inHead = inTail = 0;
      const size_t room = kFwdWindow - inTail;
      if (room == 0) return ok();
      int n;
      if (inTail == 0 && sinceRefill >= kFwdRefill) {
        // libssh widens the window to what a read asks for (less what it
        // holds already): with the buffer empty, the whole buffer. The read
        // does not wait on a non-blocking session.
        sinceRefill = 0;
        n = ssh_channel_read(ch, in.get(), static_cast<uint32_t>(kFwdWindow), 0);
      } else {
        int avail = ssh_channel_poll(ch, 0);
        if (avail == SSH_EOF) {
          channelEof = true;
          return ok();
        }
        if (avail < 0) return fail("read: " + fwdSessionError(s));
        if (avail == 0) {
          chReady = false;
          return ok();
        }
        n = ssh_channel_read(ch, in.get() + inTail,
                             static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(avail), room)), 0);
      }
      if (n == SSH_AGAIN || n == 0) {
        if (ssh_channel_is_eof(ch)) channelEof = true;
        chReady = false;
        return ok();
      }
      if (n < 0) return fail("read: " + fwdSessionError(s));
      inTail += static_cast<size_t>(n);
      sinceRefill += static_cast<uint64_t>(n);
      fwd->bytesIn.fetch_add(n, std::memory_order_relaxed);
    }
    return ok();
  }

  // Hands buffered bytes (channel data, SOCKS answers) to the socket.
  void toLocal() {
    while (inHead < inTail) {
      if (!sockWritable) return;
      ssize_t w = ::send(fd, in.get() + inHead, inTail - inHead, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          sockWritable = false;
          return;
        }
        if (errno == EINTR) continue;
        // The client went away: nothing more to hand it.
        phase = Phase::Done;
        inHead = inTail = 0;
        return;
      }
      inHead += static_cast<size_t>(w);
    }
    if (channelEof && !localShutWr) {
      ::shutdown(fd, SHUT_WR);
      localShutWr = true;
    }
  }

  Status toChannel(ssh_session s) {
    for (int i = 0; i < kFwdStepsPerTurn; i++) {
      if (outHead < outTail) {
        uint32_t window = ssh_channel_window_size(ch);
        if (window == 0) return ok();  // the window adjustment wakes the owner
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(outTail - outHead, window));
        int rc = ssh_channel_write(ch, out.get() + outHead, n);
        if (rc < 0) return fail("write: " + fwdSessionError(s));
        if (rc == 0) return ok();
        outHead += static_cast<size_t>(rc);
        fwd->bytesOut.fetch_add(rc, std::memory_order_relaxed);
        if (outHead < outTail) return ok();
      }
      outHead = outTail = 0;
      if (localEof) break;
      if (!sockReadable) return ok();
      ssize_t r = ::recv(fd, out.get(), kFwdOut, MSG_DONTWAIT);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          sockReadable = false;
          return ok();
        }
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

  // One turn of an open connection. Returns whether it wants another turn
  // at once (data left in the channel and room for it).
  bool pump(ssh_session s) {
    if (!fromChannel(s) || (toLocal(), phase == Phase::Done) || !toChannel(s)) {
      phase = Phase::Done;
      return false;
    }
    // Both sides said all they had and it is delivered.
    if (eofSent && channelEof && inHead == inTail) {
      phase = Phase::Done;
      return false;
    }
    // The far side went away: once what came before is handed on, the
    // connection ends.
    if (ssh_channel_is_closed(ch) && inHead == inTail && (channelEof || !chReady)) {
      phase = Phase::Done;
      return false;
    }
    return !channelEof && chReady && inTail < kFwdWindow && sockWritable;
  }
};

// The owner thread's side of a group: the live connections. Owner thread
// only, except where noted.
class ForwardGroup;
struct Pump {
  ForwardGroup* group = nullptr;
  std::vector<FwdState*> fwds;
  std::vector<std::unique_ptr<Conn>> conns;
  // Every listener and connection socket, in one set the owner polls as one
  // descriptor: what libssh polls on each call stays three descriptors
  // however many connections there are.
  int epfd = -1;
  std::vector<std::unique_ptr<ListenerTag>> listenerTags;
  std::vector<ListenerTag*> readyListeners;
  std::weak_ptr<ConnectionOwner> owner;
  std::weak_ptr<Pump> self;
  std::chrono::milliseconds socksLimit{10000};
  Clock::time_point nextCounts{};
  bool anyRemote = false;

  Result<bool> io(ssh_session s);
  ~Pump() { closeFd(epfd); }
  Status init() {
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) return fail(sysError("epoll_create1", errno));
    for (auto* f : fwds)
      for (int l : f->listeners) {
        auto tag = std::make_unique<ListenerTag>();
        tag->listener = true;
        tag->fwd = f;
        tag->fd = l;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = tag.get();
        if (::epoll_ctl(epfd, EPOLL_CTL_ADD, l, &ev) != 0) return fail(sysError("epoll_ctl", errno));
        listenerTags.push_back(std::move(tag));
      }
    return ok();
  }
  // Puts a connection's socket in the set (edge triggered: its flags say
  // what the last call found, an edge sets them again).
  void add(Conn& c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &c;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, c.fd, &ev) != 0)
      c.phase = Conn::Phase::Done;
    else
      c.epfd = epfd;
  }
  void harvest() {
    epoll_event evs[256];
    for (;;) {
      int n = ::epoll_wait(epfd, evs, 256, 0);
      if (n <= 0) return;
      for (int i = 0; i < n; i++) {
        auto* tag = static_cast<EpollTag*>(evs[i].data.ptr);
        if (tag->listener) {
          readyListeners.push_back(static_cast<ListenerTag*>(tag));
          continue;
        }
        auto* c = static_cast<Conn*>(tag);
        const uint32_t e = evs[i].events;
        if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->sockReadable = true;
        if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c->sockWritable = true;
      }
      if (n < 256) return;
    }
  }
  void watch(std::vector<std::pair<int, short>>& fds) const { fds.emplace_back(epfd, POLLIN); }
  void accept(ListenerTag* l, Clock::time_point now);
  void acceptRemote(ssh_session s);
  void open(ssh_session s, Conn& c);
  void ended() {
    for (auto& c : conns) {
      c->release();
      c->fwd->conns.fetch_sub(1, std::memory_order_relaxed);
    }
    conns.clear();
  }
};

class ForwardGroup : public std::enable_shared_from_this<ForwardGroup> {
 public:
  ForwardGroup(ForwardEnv env, models::Profile profile, const std::vector<models::Forward>& forwards)
      : env_(std::move(env)), profile_(std::move(profile)) {
    for (const auto& f : forwards) {
      auto st = std::make_unique<FwdState>();
      st->def = f;
      fwds_.push_back(std::move(st));
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~ForwardGroup() {
    stop();
    closeFd(wakeFd_);
  }

  const std::string& profileID() const { return profile_.ID; }
  // Whether the group runs exactly these forwards, as they are now.
  bool runs(const std::vector<models::Forward>& want) const {
    if (want.size() != fwds_.size()) return false;
    for (size_t i = 0; i < want.size(); i++)
      if (models::toJSON(want[i]) != models::toJSON(fwds_[i]->def)) return false;
    return true;
  }
  bool running() const {
    std::lock_guard lk(mu_);
    return !finished_;
  }

  // Binds the listeners (errors go to each forward's state) and starts the
  // connection thread.
  void begin() {
    bool any = false;
    for (auto& f : fwds_) {
      if (f->def.Kind == "remote") {
        setState(*f, "listening", "");
        any = true;
        continue;
      }
      auto fds = bindForward(f->def);
      if (!fds) {
        setState(*f, "failed", fds.error().message);
        continue;
      }
      f->listeners = std::move(*fds);
      setState(*f, "listening", "");
      any = true;
    }
    if (!any) {
      std::lock_guard lk(mu_);
      finished_ = true;
      return;
    }
    auto self = shared_from_this();
    thread_ = std::thread([self] { self->run(); });
  }

  // Ends everything: the attempt under way, the connection, every
  // forwarded connection and the listeners.
  void stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    ctx_.cancel();
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    cv_.notify_all();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
    }
    // Remote forwards' connects under way end with the context.
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return helpers_ == 0; });
    lk.unlock();
    for (auto& f : fwds_) {
      for (int& l : f->listeners) closeFd(l);
      f->listeners.clear();
      setState(*f, "stopped", "");
    }
  }

  models::ForwardStatus status(const FwdState& f) const {
    models::ForwardStatus st;
    st.ProfileID = profile_.ID;
    st.ID = f.def.ID;
    {
      std::lock_guard lk(mu_);
      st.State = f.state;
      st.Error = f.error;
    }
    st.Connections = f.conns.load(std::memory_order_relaxed);
    st.BytesIn = f.bytesIn.load(std::memory_order_relaxed);
    st.BytesOut = f.bytesOut.load(std::memory_order_relaxed);
    return st;
  }
  std::optional<models::ForwardStatus> status(const std::string& id) const {
    for (const auto& f : fwds_)
      if (f->def.ID == id) return status(*f);
    return std::nullopt;
  }

  // Sets a forward's state and error, telling the page when they changed.
  void setState(FwdState& f, const std::string& state, const std::string& error) {
    {
      std::lock_guard lk(mu_);
      if (f.state == state && f.error == error) return;
      f.state = state;
      f.error = error;
    }
    emit(f);
  }
  void setError(FwdState& f, const std::string& error) {
    std::string state;
    {
      std::lock_guard lk(mu_);
      state = f.state;
    }
    if (state == "listening") setState(f, state, error);
  }
  void emit(FwdState& f) {
    auto st = status(f);
    f.sentConns.store(st.Connections, std::memory_order_relaxed);
    f.sentIn.store(st.BytesIn, std::memory_order_relaxed);
    f.sentOut.store(st.BytesOut, std::memory_order_relaxed);
    if (env_.onStatus) env_.onStatus(st);
  }

  // Dials the target of a remote forward's arrival from a thread of its
  // own (name look-up and connect wait), then hands the socket to the
  // owner thread.
  void connectTarget(Conn* c, std::shared_ptr<Pump> pump) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      helpers_++;
    }
    const std::string address = sshAddress(c->host, c->port);
    Context ctx = ctx_;
    auto self = shared_from_this();
    try {
      std::thread([self, pump, c, address, ctx] {
        auto sock = dialTCP(ctx, address, kConnectTimeout);
        int fd = sock ? sock->release() : -1;
        auto owner = pump->owner.lock();
        bool posted = owner && owner->post([pump, c, fd](ssh_session) {
          int f = fd;
          auto it = std::find_if(pump->conns.begin(), pump->conns.end(), [&](auto& p) { return p.get() == c; });
          if (it == pump->conns.end()) {
            closeFd(f);
            return;
          }
          if (f < 0) {
            c->phase = Conn::Phase::Done;
            return;
          }
          setNonBlocking(f);
          setNoDelay(f);
          c->fd = f;
          c->phase = Conn::Phase::Open;
          pump->add(*c);
        });
        if (!posted && fd >= 0) ::close(fd);
        {
          std::lock_guard lk(self->mu_);
          self->helpers_--;
        }
        self->cv_.notify_all();
      }).detach();
    } catch (const std::exception&) {
      c->phase = Conn::Phase::Done;
      std::lock_guard lk(mu_);
      helpers_--;
    }
  }

 private:
  friend struct Pump;

  bool stopping() const {
    std::lock_guard lk(mu_);
    return stopping_;
  }

  // Accepts and closes what waits on the listeners: no connection can
  // carry them now.
  void refuseWaiting() {
    for (auto& f : fwds_)
      for (int l : f->listeners) {
        for (;;) {
          int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) break;
          ::close(c);
        }
      }
  }

  // Waits `d` (cut short by stop()); with `refuse`, connections arriving
  // meanwhile are closed at once.
  void pause(std::chrono::milliseconds d, bool refuse) {
    const auto until = Clock::now() + d;
    for (;;) {
      if (stopping()) return;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return;
      std::vector<pollfd> pfds{{wakeFd_, POLLIN, 0}};
      if (refuse)
        for (auto& f : fwds_)
          for (int l : f->listeners) pfds.push_back({l, POLLIN, 0});
      ::poll(pfds.data(), pfds.size(), static_cast<int>(left));
      if (refuse) refuseWaiting();
    }
  }

  Result<std::unique_ptr<SSHConnection>> dial() {
    if (!env_.config) return fail("no client configuration");
    auto cfg = env_.config(profile_);
    if (!cfg) return fail(cfg.error());
    return dialVia(env_.dialer, ctx_, profile_, *cfg);
  }

  // Asks the server for each remote forward, before the owner takes the
  // connection (a pending request must not meet the owner's keepalives,
  // which are global requests too).
  void requestRemote(SSHConnection& conn) {
    ssh_session s = conn.session();
    for (auto& f : fwds_) {
      if (f->def.Kind != "remote") continue;
      f->granted = false;
      if (ctx_.cancelled()) return;
      const std::string addr = f->def.BindAddress.empty() ? "localhost" : f->def.BindAddress;
      int bound = 0;
      const auto deadline = Clock::now() + kRemoteRequestLimit;
      int rc;
      while ((rc = ssh_channel_listen_forward(s, addr.c_str(), static_cast<int>(f->def.BindPort), &bound)) ==
             SSH_AGAIN) {
        if (!waitSession(ctx_, s, deadline)) {
          rc = SSH_ERROR;
          break;
        }
      }
      if (rc != SSH_OK) {
        setState(*f, "failed", kRemoteRefused);
        continue;
      }
      f->granted = true;
      f->remotePort = f->def.BindPort != 0 ? static_cast<int>(f->def.BindPort) : bound;
      setState(*f, "listening", "");
    }
  }

  void failAll(const std::string& why) {
    for (auto& f : fwds_) {
      for (int& l : f->listeners) closeFd(l);
      f->listeners.clear();
      setState(*f, "failed", why);
    }
  }

  // The connection's life: made, run until it drops, made again on the
  // backoff schedule.
  void run() {
    bool everConnected = false;
    size_t attempt = 0;  // attempts since the drop
    Clock::time_point giveUpAt{};
    for (;;) {
      if (stopping()) return;
      auto conn = dial();
      if (stopping()) return;
      if (!conn) {
        refuseWaiting();
        const Error& e = conn.error();
        // A first connection that fails ends the group, as a tab's does; a
        // changed host key or a cancelled question will not come right by
        // trying again.
        if (!everConnected || e.is(ErrorKind::HostKey) || e.is(ErrorKind::Canceled) || Clock::now() >= giveUpAt) {
          failAll(e.message);
          finish();
          return;
        }
        for (auto& f : fwds_) setError(*f, e.message);
        pause(env_.reconnectSchedule.empty()
                  ? std::chrono::milliseconds(1000)
                  : env_.reconnectSchedule[std::min(attempt, env_.reconnectSchedule.size() - 1)],
              true);
        attempt++;
        continue;
      }
      everConnected = true;
      requestRemote(**conn);
      for (auto& f : fwds_)
        if (f->def.Kind != "remote" || f->granted) setError(*f, "");
      Error why = serve(std::move(*conn));
      if (stopping()) return;
      // Dropped: the next attempts follow the schedule.
      for (auto& f : fwds_) setError(*f, why.message);
      attempt = 0;
      giveUpAt = Clock::now() + env_.reconnectLimit;
      pause(env_.reconnectSchedule.empty() ? std::chrono::milliseconds(1000) : env_.reconnectSchedule[0], false);
      attempt = 1;
    }
  }

  void finish() {
    {
      std::lock_guard lk(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }

  // Runs the connection on an owner thread until it ends or the group
  // stops. Returns why it ended.
  Error serve(std::unique_ptr<SSHConnection> conn) {
    auto pump = std::make_shared<Pump>();
    pump->group = this;
    pump->self = pump;
    pump->socksLimit = env_.socksHandshakeLimit;
    for (auto& f : fwds_) {
      pump->fwds.push_back(f.get());
      if (f->def.Kind == "remote" && f->granted) pump->anyRemote = true;
    }
    if (Status st = pump->init(); !st) return st.error();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto self = shared_from_this();
    ConnectionOwner::Hooks hooks;
    hooks.io = [pump](ssh_session s) { return pump->io(s); };
    hooks.watch = [pump](std::vector<std::pair<int, short>>& fds) { pump->watch(fds); };
    hooks.ended = [pump, done, self](const Error&) {
      pump->ended();
      for (auto* f : pump->fwds) self->emit(*f);
      {
        std::lock_guard lk(self->mu_);
        done->store(true);
      }
      self->cv_.notify_all();
    };
    hooks.keepaliveInterval = kFwdKeepalive;
    hooks.keepaliveMisses = kFwdKeepaliveMisses;
    auto owner = ConnectionOwner::start(std::move(conn), std::move(hooks), "vt-ssh-forward");
    if (!owner) return owner.error();
    pump->owner = *owner;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || done->load(); });
    }
    (*owner)->close();
    auto why = (*owner)->endReason();
    owner->reset();
    return why ? *why : ConnectionOwner::closedError();
  }

  ForwardEnv env_;
  models::Profile profile_;
  std::vector<std::unique_ptr<FwdState>> fwds_;
  Context ctx_ = Context::background().child();
  int wakeFd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false, finished_ = false;
  int helpers_ = 0;
  std::thread thread_;
};

void Pump::accept(ListenerTag* l, Clock::time_point now) {
  FwdState* f = l->fwd;
  for (int i = 0; i < kAcceptsPerTurn; i++) {
    int fd = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;
    setNoDelay(fd);
    auto c = std::make_unique<Conn>();
    c->fwd = f;
    c->fd = fd;
    if (f->def.Kind == "dynamic") {
      c->phase = Conn::Phase::Socks;
      c->socksDeadline = now + socksLimit;
    } else {
      c->phase = Conn::Phase::Opening;
      c->host = f->def.TargetHost;
      c->port = static_cast<int>(f->def.TargetPort);
    }
    f->conns.fetch_add(1, std::memory_order_relaxed);
    add(*c);
    conns.push_back(std::move(c));
  }
}

void Pump::acceptRemote(ssh_session s) {
  for (int i = 0; i < kAcceptsPerTurn; i++) {
    int port = 0;
    ssh_channel ch = ssh_channel_open_forward_port(s, 0, &port, nullptr, nullptr);
    if (!ch) return;
    FwdState* f = nullptr;
    for (auto* x : fwds)
      if (x->def.Kind == "remote" && x->granted && x->remotePort == port) f = x;
    if (!f) {
      ssh_channel_free(ch);
      continue;
    }
    auto c = std::make_unique<Conn>();
    c->fwd = f;
    c->attach(ch);
    c->phase = Conn::Phase::Connecting;
    c->host = f->def.TargetHost;
    c->port = static_cast<int>(f->def.TargetPort);
    f->conns.fetch_add(1, std::memory_order_relaxed);
    Conn* raw = c.get();
    conns.push_back(std::move(c));
    if (auto me = self.lock())
      group->connectTarget(raw, me);
    else
      raw->phase = Conn::Phase::Done;
  }
}

// Opens (or goes on opening) the channel of a local or SOCKS connection.
void Pump::open(ssh_session s, Conn& c) {
  if (!c.ch) {
    ssh_channel ch = ssh_channel_new(s);
    if (!ch) {
      c.phase = Conn::Phase::Done;
      return;
    }
    c.attach(ch);
  }
  // The originator is informational; OpenSSH logs it.
  int rc = ssh_channel_open_forward(c.ch, c.host.c_str(), c.port, "127.0.0.1", 0);
  if (rc == SSH_AGAIN) return;
  if (rc == SSH_OK) {
    c.phase = Conn::Phase::Open;
    if (c.fwd->def.Kind == "dynamic") c.socksGranted();
    group->setError(*c.fwd, "");
    return;
  }
  const std::string why = fwdSessionError(s);
  ssh_remove_channel_callbacks(c.ch, &c.callbacks);
  ssh_channel_free(c.ch);
  c.ch = nullptr;
  group->setError(*c.fwd, forwardRefusedError(c.host, c.port));
  if (c.fwd->def.Kind == "dynamic") {
    c.socksRefused(why);
    c.phase = Conn::Phase::Socks;  // only the answer is left to send
  } else {
    c.phase = Conn::Phase::Done;
  }
}

Result<bool> Pump::io(ssh_session s) {
  const auto now = Clock::now();
  harvest();
  for (auto* l : readyListeners) accept(l, now);
  readyListeners.clear();
  if (anyRemote) acceptRemote(s);
  const char* e0 = ssh_get_error(s);
  const std::string errorBefore = e0 ? e0 : "";
  bool more = false;
  for (auto& cp : conns) {
    Conn& c = *cp;
    switch (c.phase) {
      case Conn::Phase::Socks:
        if (!c.closeAfterFlush) c.socksRead();
        if (c.phase == Conn::Phase::Socks && !c.closeAfterFlush && now >= c.socksDeadline) c.phase = Conn::Phase::Done;
        if (c.phase == Conn::Phase::Opening) open(s, c);
        if (c.phase != Conn::Phase::Done) c.toLocal();
        if (c.phase == Conn::Phase::Socks && c.closeAfterFlush && c.inHead == c.inTail) c.phase = Conn::Phase::Done;
        break;
      case Conn::Phase::Opening:
        open(s, c);
        // A SOCKS client's answer, granted or not.
        if (c.phase != Conn::Phase::Done) c.toLocal();
        if (c.phase == Conn::Phase::Socks && c.closeAfterFlush && c.inHead == c.inTail) c.phase = Conn::Phase::Done;
        break;
      case Conn::Phase::Connecting:
        // The server closed the channel before the target answered.
        if (ssh_channel_is_closed(c.ch)) c.phase = Conn::Phase::Done;
        break;
      case Conn::Phase::Open:
        if (c.pump(s)) more = true;
        break;
      case Conn::Phase::Done:
        break;
    }
  }
  // The libssh calls above took in whatever the connection had: data for
  // connections already served this turn, an answer to a channel being
  // opened, a new arrival for a remote forward. Nothing would wake the
  // owner for those, so they ask for another turn now.
  if (anyRemote) acceptRemote(s);
  const char* e1 = ssh_get_error(s);
  // A refused channel shows only as the session's error text (naming the
  // channel, so two refusals differ).
  const bool refusal = errorBefore != (e1 ? e1 : "");
  for (auto& cp : conns) {
    const Conn& c = *cp;
    switch (c.phase) {
      case Conn::Phase::Open:
        if ((c.chReady && !c.channelEof && c.inTail < kFwdWindow && (c.inHead == c.inTail || c.sockWritable)) ||
            (c.sockReadable && !c.localEof && c.outHead == c.outTail))
          more = true;
        break;
      case Conn::Phase::Opening:
        if (refusal || (c.ch && ssh_channel_is_open(c.ch))) more = true;
        break;
      case Conn::Phase::Connecting:
        // Data waits in the channel until the target answers; only its end
        // matters now.
        if (c.chReady && ssh_channel_is_closed(c.ch)) more = true;
        break;
      case Conn::Phase::Socks:
        if (c.inHead < c.inTail && c.sockWritable) more = true;
        break;
      default:
        break;
    }
  }
  // Ended connections go; their counts with them.
  std::erase_if(conns, [](const std::unique_ptr<Conn>& c) {
    if (c->phase != Conn::Phase::Done) return false;
    c->fwd->conns.fetch_sub(1, std::memory_order_relaxed);
    return true;
  });
  if (now >= nextCounts) {
    nextCounts = now + kCountsEvery;
    for (auto* f : fwds)
      if (f->conns.load(std::memory_order_relaxed) != f->sentConns.load(std::memory_order_relaxed) ||
          f->bytesIn.load(std::memory_order_relaxed) != f->sentIn.load(std::memory_order_relaxed) ||
          f->bytesOut.load(std::memory_order_relaxed) != f->sentOut.load(std::memory_order_relaxed))
        group->emit(*f);
  }
  return more;
}

Forwarder::Forwarder(ForwardEnv env) : env_(std::move(env)) {}
Forwarder::~Forwarder() { stopAll(); }

Status Forwarder::start(const models::Profile& p, bool autoStartOnly) {
  std::vector<models::Forward> want;
  if (p.Forwards)
    for (const auto& f : *p.Forwards)
      if (!autoStartOnly || f.AutoStart) want.push_back(f);
  if (want.empty()) return autoStartOnly ? ok() : fail("the profile has no forwards");
  std::shared_ptr<ForwardGroup> old;
  {
    std::lock_guard lk(mu_);
    auto it = groups_.find(p.ID);
    if (it != groups_.end() && it->second->running()) {
      // A tab opening leaves running forwards alone.
      if (autoStartOnly) return ok();
      if (it->second->runs(want)) return ok();
    }
    if (it != groups_.end()) {
      old = std::move(it->second);
      groups_.erase(it);
    }
  }
  // The group runs afresh with every forward the profile now has; its old
  // listeners must be gone before the new ones are bound.
  if (old) old->stop();
  auto g = std::make_shared<ForwardGroup>(env_, p, want);
  {
    std::lock_guard lk(mu_);
    groups_[p.ID] = g;
  }
  g->begin();
  return ok();
}

Status Forwarder::stop(const std::string& profileID) {
  std::shared_ptr<ForwardGroup> g;
  {
    std::lock_guard lk(mu_);
    auto it = groups_.find(profileID);
    if (it == groups_.end()) return ok();
    g = std::move(it->second);
    groups_.erase(it);
  }
  g->stop();
  return ok();
}

void Forwarder::stopAll() {
  std::map<std::string, std::shared_ptr<ForwardGroup>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(groups_);
  }
  for (auto& [id, g] : all) g->stop();
}

std::vector<models::ForwardStatus> Forwarder::list(const std::vector<models::Profile>& profiles) const {
  std::map<std::string, std::shared_ptr<ForwardGroup>> groups;
  {
    std::lock_guard lk(mu_);
    groups = groups_;
  }
  std::vector<models::ForwardStatus> out;
  for (const auto& p : profiles) {
    if (!p.Forwards) continue;
    auto it = groups.find(p.ID);
    for (const auto& f : *p.Forwards) {
      std::optional<models::ForwardStatus> st;
      if (it != groups.end()) st = it->second->status(f.ID);
      out.push_back(st ? *st : models::ForwardStatus{p.ID, f.ID, "stopped", "", 0, 0, 0});
    }
  }
  return out;
}

}  // namespace vt::ssh
