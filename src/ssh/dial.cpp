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

Result<Socket> dialTCP(const Context& ctx, const std::string& address, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto hp = knownhosts::splitHostPort(address);
  if (!hp) return fail("dial tcp: " + hp.error().message);
  CancelWaker waker(ctx);
  if (waker.cancelled()) return fail("dial tcp " + address + ": operation was canceled", ErrorKind::Canceled);

  auto addrs = resolve(hp->host, hp->port, waker, deadline);
  if (!addrs) return fail(addrs.error());

  Error last{ErrorKind::Generic, "dial tcp " + address + ": no address"};
  for (addrinfo* ai = addrs->get(); ai; ai = ai->ai_next) {
    const std::string target = "dial tcp " + sockaddrText(ai->ai_addr) + ": ";
    Socket s(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.fd() < 0) {
      last = sysError(target + "socket", errno);
      continue;
    }
    if (::connect(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = sysError(target + "connect", errno);
        continue;
      }
      int perr = 0;
      switch (waitFd(s.fd(), POLLOUT, waker, deadline, &perr)) {
        case Wait::Timeout:
          return fail(target + "i/o timeout", ErrorKind::Timeout);
        case Wait::Canceled:
          return fail(target + "operation was canceled", ErrorKind::Canceled);
        case Wait::Failed:
          return fail(sysError(target + "poll", perr));
        case Wait::Ready:
          break;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
      if (soErr != 0) {
        last = sysError(target + "connect", soErr);
        last.kind = ErrorKind::Generic;
        continue;
      }
    }
    int one = 1;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
  }
  last.kind = ErrorKind::Generic;
  return fail(std::move(last));
}

}  // namespace vt::ssh
