#include "terminal/ssh_connect.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace vt::terminal {

namespace {

using Clock = std::chrono::steady_clock;

// An eventfd that becomes readable when the context is cancelled, so a
// poll() on a socket wakes at once. Shared with the callback, which may
// still run after this object is gone.
class CancelWaker {
 public:
  explicit CancelWaker(const Context& ctx) : ctx_(ctx), fd_(std::make_shared<Fd>()) {
    fd_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto f = fd_;
    id_ = ctx_.onCancel([f] {
      uint64_t one = 1;
      if (f->fd >= 0) (void)!::write(f->fd, &one, sizeof one);
    });
  }
  ~CancelWaker() { ctx_.removeCallback(id_); }
  CancelWaker(const CancelWaker&) = delete;
  CancelWaker& operator=(const CancelWaker&) = delete;

  int fd() const { return fd_->fd; }
  bool cancelled() const { return ctx_.cancelled(); }

 private:
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  Context ctx_;
  std::shared_ptr<Fd> fd_;
  uint64_t id_ = 0;
};

int remainingMs(Clock::time_point deadline) {
  // Rounded up, so a wait never ends before the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

enum class Wait { Ready, Timeout, Canceled, Failed };

// Waits for `events` on `fd`, the deadline or cancellation.
Wait waitFd(int fd, short events, const CancelWaker& waker, Clock::time_point deadline, int* err = nullptr) {
  for (;;) {
    if (waker.cancelled()) return Wait::Canceled;
    int ms = remainingMs(deadline);
    if (ms == 0) return Wait::Timeout;
    pollfd p[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    int n = ::poll(p, 2, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (err) *err = errno;
      return Wait::Failed;
    }
    if (n == 0) continue;  // the deadline check above decides
    if (p[1].revents) return Wait::Canceled;
    if (p[0].revents) return Wait::Ready;
  }
}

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

std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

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

// libssh logs through its own logger; services log nothing, and a log line
// could carry protocol details, so it is silenced for every session.
void quietLibssh(ssh_session s) {
  int level = SSH_LOG_NOLOG;
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &level);
}

std::string libsshError(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e && *e ? e : "unknown error";
}

// ssh_connect failures that happen before libssh takes the socket over.
bool setupFailure(ssh_session s) {
  const char* e = ssh_get_error(s);
  if (!e) return false;
  return std::strstr(e, "Couldn't apply options") || std::strstr(e, "Hostname required");
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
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

SSHConnection::~SSHConnection() { close(); }

void SSHConnection::close() {
  if (session_) {
    // libssh sets its socket to invalid when it closes it on an error path;
    // while it still shows our descriptor, closing it is our job.
    bool stillOpen = fdOwner_ == FdOwner::Us || (fd_ >= 0 && ssh_get_fd(session_) == fd_);
    ssh_disconnect(session_);
    ssh_free(session_);
    session_ = nullptr;
    if (stillOpen && fd_ >= 0) ::close(fd_);
  } else if (fd_ >= 0 && fdOwner_ == FdOwner::Us) {
    ::close(fd_);
  }
  fd_ = -1;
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

Status waitSession(const Context& ctx, ssh_session session, Clock::time_point deadline) {
  CancelWaker waker(ctx);
  short ev = POLLIN;
  if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) ev |= POLLOUT;
  int perr = 0;
  switch (waitFd(ssh_get_fd(session), ev, waker, deadline, &perr)) {
    case Wait::Ready:
      return ok();
    case Wait::Timeout:
      return fail("i/o timeout", ErrorKind::Timeout);
    case Wait::Canceled:
      return fail("operation was canceled", ErrorKind::Canceled);
    case Wait::Failed:
      return fail(sysError("poll", perr));
  }
  return ok();
}

Result<std::unique_ptr<SSHConnection>> sshHandshake(const Context& ctx, Socket sock, const std::string& address,
                                                    const ClientConfig& cfg) {
  const auto deadline = Clock::now() + cfg.handshakeTimeout;
  const std::string failed = "ssh: handshake failed: ";
  if (cfg.auth.size() != 1) return fail(failed + "exactly one authentication method is required");
  CancelWaker waker(ctx);

  std::unique_ptr<SSHConnection> conn(new SSHConnection());
  conn->address_ = address;
  conn->remote_ = peerText(sock.fd());
  conn->fd_ = sock.release();  // closed by conn from here on, on every path
  conn->session_ = ssh_new();
  ssh_session s = conn->session_;
  if (!s) return fail(failed + "cannot create session");
  quietLibssh(s);

  // Only what is set here applies: no ssh_config files, no user known_hosts.
  bool processConfig = false;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
  std::string host = address;
  int port = 22;
  if (auto hp = knownhosts::splitHostPort(address)) {
    host = hp->host;
    try {
      port = std::stoi(hp->port);
    } catch (...) {
    }
  }
  // The host name only serves libssh's choice of host-key algorithm; a name
  // libssh does not accept falls back to the peer's numeric address.
  if (ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) != SSH_OK) {
    std::string peer = conn->remote_;
    if (auto hp = knownhosts::splitHostPort(peer)) peer = hp->host;
    ssh_options_set(s, SSH_OPTIONS_HOST, peer.c_str());
  }
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  // libssh cannot send an empty user name (it refuses the option); such a
  // login fails below, after the host-key check, where a server would refuse it.
  if (!cfg.user.empty() && ssh_options_set(s, SSH_OPTIONS_USER, cfg.user.c_str()) != SSH_OK)
    return fail(failed + "invalid user name");
  // libssh expands "%" and "~" in these paths; a path that would be mangled
  // is not handed over (it only steers the algorithm preference).
  std::string kh = cfg.knownHostsPath;
  if (kh.empty() || kh.find('%') != std::string::npos || kh.starts_with("~")) kh = "/dev/null";
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, kh.c_str());
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  int one = 1;
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &one);
  socket_t fd = conn->fd_;
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  ssh_set_blocking(s, 0);

  // Runs one libssh step until it stops asking to be called again.
  auto pump = [&](auto step, auto again) -> Status {
    for (;;) {
      int rc = step();
      if (!again(rc)) return Status{};
      // A socket libssh has already given up on would make poll() wait for
      // nothing until the deadline.
      if (ssh_get_fd(s) < 0) return fail(failed + libsshError(s));
      short ev = POLLIN;
      if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) ev |= POLLOUT;
      int perr = 0;
      switch (waitFd(ssh_get_fd(s), ev, waker, deadline, &perr)) {
        case Wait::Ready:
          break;
        case Wait::Timeout:
          return fail(failed + "timed out after " + durationText(cfg.handshakeTimeout), ErrorKind::Timeout);
        case Wait::Canceled:
          return fail(failed + "operation was canceled", ErrorKind::Canceled);
        case Wait::Failed:
          return fail(sysError(failed + "poll", perr));
      }
    }
  };

  // Key exchange.
  int rc = ssh_connect(s);
  if (ssh_get_fd(s) == fd) {
    conn->fdOwner_ = SSHConnection::FdOwner::Libssh;  // it may close it on an error path
  } else if (rc == SSH_ERROR && !setupFailure(s)) {
    // Taken and already closed on an error path of the first step.
    conn->fdOwner_ = SSHConnection::FdOwner::Libssh;
  }
  if (rc == SSH_AGAIN) {
    Status st = pump([&] { return rc = ssh_connect(s); }, [](int r) { return r == SSH_AGAIN; });
    if (!st) return fail(st.error());
  }
  if (rc != SSH_OK) return fail(failed + libsshError(s));

  // Host-key check.
  ssh_key serverKey = nullptr;
  if (ssh_get_server_publickey(s, &serverKey) != SSH_OK || !serverKey)
    return fail(failed + "no host key from server");
  char* b64 = nullptr;
  int er = ssh_pki_export_pubkey_base64(serverKey, &b64);
  ssh_key_free(serverKey);
  if (er != SSH_OK || !b64) return fail(failed + "cannot read host key");
  auto key = knownhosts::publicKeyFromBase64(b64);
  ssh_string_free_char(b64);
  if (!key) return fail(failed + "cannot read host key: " + key.error().message);
  if (!cfg.hostKeyCallback) return fail(failed + "no host-key check configured");
  if (auto st = cfg.hostKeyCallback(address, conn->remote_, *key); !st) return fail(failed + st.error().message);

  // Authentication: the one configured method, nothing else.
  const AuthMethod& m = cfg.auth.front();
  const char* method = m.kind == AuthMethod::Kind::Password ? "password" : "publickey";
  if (cfg.user.empty())
    return fail(failed + "ssh: unable to authenticate, attempted methods [" + method + "], empty user name");
  if (m.kind == AuthMethod::Kind::PublicKey && !m.key) return fail(failed + "no private key");
  Status st = pump(
      [&] {
        return rc = m.kind == AuthMethod::Kind::Password ? ssh_userauth_password(s, nullptr, m.password.c_str())
                                                         : ssh_userauth_publickey(s, nullptr, m.key.get());
      },
      [](int r) { return r == SSH_AUTH_AGAIN; });
  if (!st) return fail(st.error());
  switch (rc) {
    case SSH_AUTH_SUCCESS:
      break;
    case SSH_AUTH_DENIED:
      return fail(failed + "ssh: unable to authenticate, attempted methods [" + method +
                  "], no supported methods remain");
    case SSH_AUTH_PARTIAL:
      return fail(failed + "ssh: unable to authenticate, attempted methods [" + method +
                  "], the server requires further methods");
    default:
      return fail(failed + libsshError(s));
  }
  return conn;
}

Result<std::unique_ptr<SSHConnection>> dialSSH(const Context& ctx, const std::string& address,
                                               const ClientConfig& cfg, ConnectTimings* timings) {
  auto t0 = Clock::now();
  auto sock = dialTCP(ctx, address, cfg.timeout);
  auto t1 = Clock::now();
  if (timings) timings->dial = t1 - t0;
  if (!sock) return fail(sock.error());
  auto conn = sshHandshake(ctx, std::move(*sock), address, cfg);
  if (timings) timings->handshake = Clock::now() - t1;
  return conn;
}

}  // namespace vt::terminal
