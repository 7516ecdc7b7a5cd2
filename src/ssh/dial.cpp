#include "ssh/dial.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <vector>
#include <memory>
#include <mutex>
#include <thread>

#include "ssh/io_wait.h"
#include "ssh/known_hosts.h"

namespace vt::ssh {

using namespace detail;

namespace {

std::string sockaddrText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "?";
}

}  // namespace

std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* a) const {
    if (a) freeaddrinfo(a);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// Name resolution within the deadline and under cancellation. getaddrinfo
// cannot be interrupted, so a slow look-up runs on a helper thread that is
// left to finish on its own (the resolver's own time-outs end it) while the
// caller returns on time.
Result<AddrList> resolve(const std::string& host, const std::string& port, const CancelWaker& waker,
                         Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const char* node = host.empty() ? nullptr : host.c_str();
  addrinfo* res = nullptr;
  if (::getaddrinfo(node, port.c_str(), &hints, &res) == 0) return AddrList(res);

  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    int sysErr = 0;
    addrinfo* res = nullptr;
    ~Lookup() {
      if (res) freeaddrinfo(res);
    }
  };
  auto lk = std::make_shared<Lookup>();
  hints.ai_flags = AI_ADDRCONFIG;
  std::thread([lk, host, port, hints] {
    addrinfo* r = nullptr;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &r);
    int e = errno;
    std::lock_guard g(lk->mu);
    lk->rc = rc;
    lk->sysErr = e;
    lk->res = r;
    lk->done = true;
    lk->cv.notify_all();
  }).detach();

  std::unique_lock g(lk->mu);
  const std::string prefix = "dial tcp: lookup " + host + ": ";
  while (!lk->done) {
    if (waker.cancelled()) return fail(prefix + "operation was canceled", ErrorKind::Canceled);
    if (Clock::now() >= deadline) return fail(prefix + "i/o timeout", ErrorKind::Timeout);
    // Short slices keep cancellation prompt without a second wake-up path.
    lk->cv.wait_until(g, std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
  }
  if (lk->rc != 0) {
    std::string why = lk->rc == EAI_SYSTEM ? errnoText(lk->sysErr) : gai_strerror(lk->rc);
    if (lk->rc == EAI_NONAME) why = "no such host";
    return fail(prefix + why);
  }
  AddrList out(lk->res);
  lk->res = nullptr;
  return out;
}

}  // namespace

std::string sshAddress(const std::string& host, int64_t port) { return host + ":" + std::to_string(port); }

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
  std::string text;  // "ip:port" for error texts
};

std::vector<Target> targetsOf(const addrinfo* list) {
  std::vector<Target> out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Target t;
    std::memcpy(&t.addr, ai->ai_addr, ai->ai_addrlen);
    t.len = ai->ai_addrlen;
    t.family = ai->ai_family;
    t.text = sockaddrText(ai->ai_addr);
    out.push_back(std::move(t));
  }
  return out;
}

// Addresses given as numeric texts by a test's resolver.
Result<std::vector<Target>> numericTargets(const std::vector<std::string>& ips, const std::string& port) {
  std::vector<Target> out;
  for (const auto& ip : ips) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (::getaddrinfo(ip.c_str(), port.c_str(), &hints, &res) != 0) return fail("dial tcp: bad address " + ip);
    AddrList list(res);
    auto got = targetsOf(list.get());
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

// One connection attempt in progress.
struct Attempt {
  Socket sock;
  const Target* target = nullptr;
};

}  // namespace

Result<Socket> dialTCP(const Context& ctx, const std::string& address, std::chrono::milliseconds timeout,
                       const Resolver& resolver) {
  const auto deadline = Clock::now() + timeout;
  auto hp = knownhosts::splitHostPort(address);
  if (!hp) return fail("dial tcp: " + hp.error().message);
  CancelWaker waker(ctx);
  if (waker.cancelled()) return fail("dial tcp " + address + ": operation was canceled", ErrorKind::Canceled);

  std::vector<Target> targets;
  if (resolver) {
    auto ips = resolver(hp->host);
    if (!ips) return fail(ips.error());
    auto t = numericTargets(*ips, hp->port);
    if (!t) return fail(t.error());
    targets = std::move(*t);
  } else {
    auto addrs = resolve(hp->host, hp->port, waker, deadline);
    if (!addrs) return fail(addrs.error());
    targets = targetsOf(addrs->get());
  }

  // The addresses are tried in the resolver's order, all within the one
  // time limit. An address that neither answers nor refuses (a broken IPv6
  // route, a black-holed host) must not use up the whole limit: after
  // kNextAddressDelay without an answer the next address is tried as well,
  // the earlier attempts staying open, and whichever connects first wins
  // (the "happy eyeballs" way). A refusal moves on at once.
  Error last{ErrorKind::Generic, "dial tcp " + address + ": no address"};
  std::vector<Attempt> pending;
  size_t next = 0;
  auto startNext = [&]() {
    while (next < targets.size()) {
      const Target& t = targets[next++];
      const std::string prefix = "dial tcp " + t.text + ": ";
      Socket s(::socket(t.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (s.fd() < 0) {
        last = sysError(prefix + "socket", errno);
        continue;
      }
      if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&t.addr), t.len) != 0 && errno != EINPROGRESS) {
        last = sysError(prefix + "connect", errno);
        continue;
      }
      // Connected at once or in progress: either way poll says when.
      pending.push_back(Attempt{std::move(s), &t});
      return;
    }
  };
  startNext();
  auto nextStart = Clock::now() + kNextAddressDelay;

  while (!pending.empty()) {
    if (waker.cancelled())
      return fail("dial tcp " + pending.front().target->text + ": operation was canceled", ErrorKind::Canceled);
    const auto now = Clock::now();
    if (now >= deadline) return fail("dial tcp " + pending.front().target->text + ": i/o timeout", ErrorKind::Timeout);
    if (next < targets.size() && now >= nextStart) {
      startNext();
      nextStart = now + kNextAddressDelay;
      continue;
    }
    const auto until = next < targets.size() ? std::min(deadline, nextStart) : deadline;
    std::vector<pollfd> fds;
    for (const auto& a : pending) fds.push_back({a.sock.fd(), POLLOUT, 0});
    fds.push_back({waker.fd(), POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), remainingMs(until));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("dial tcp " + address + ": poll", errno));
    }
    if (n == 0) continue;  // a deadline: the checks above decide
    if (fds.back().revents) continue;  // cancelled: reported above
    bool failedOne = false;
    for (size_t i = 0; i < pending.size(); i++) {
      if (!fds[i].revents) continue;
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (::getsockopt(pending[i].sock.fd(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
      if (soErr == 0) {
        Socket won = std::move(pending[i].sock);
        int one = 1;
        ::setsockopt(won.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return won;  // the other attempts close with `pending`
      }
      last = sysError("dial tcp " + pending[i].target->text + ": connect", soErr);
      pending[i].sock = Socket();
      failedOne = true;
    }
    std::erase_if(pending, [](const Attempt& a) { return a.sock.fd() < 0; });
    // A refusal moves on to the next address at once.
    if (failedOne && next < targets.size()) {
      startNext();
      nextStart = Clock::now() + kNextAddressDelay;
    }
    if (pending.empty() && next < targets.size()) startNext();
  }
  last.kind = ErrorKind::Generic;
  return fail(std::move(last));
}

}  // namespace vt::ssh
