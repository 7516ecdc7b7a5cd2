#include "ssh/handshake.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ssh/io_wait.h"

namespace vt::ssh {

using namespace detail;

namespace {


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

// "; the server accepts [publickey password]": what the server offered for
// the next attempt, in OpenSSH's method names, so a failure can say what
// would work. Empty when the server named nothing.
std::string acceptedMethods(ssh_session s) {
  int m = ssh_userauth_list(s, nullptr);
  std::string names;
  auto add = [&](int bit, const char* name) {
    if (!(m & bit)) return;
    if (!names.empty()) names += ' ';
    names += name;
  };
  add(SSH_AUTH_METHOD_PUBLICKEY, "publickey");
  add(SSH_AUTH_METHOD_PASSWORD, "password");
  add(SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive");
  add(SSH_AUTH_METHOD_HOSTBASED, "hostbased");
  add(SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic");
  return names.empty() ? std::string() : "; the server accepts [" + names + "]";
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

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
  // The jump connection this session ran through goes after the session.
  while (!held_.empty()) held_.pop_back();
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
  conn->remote_ = peerAddress(sock.fd());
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
                  "], no supported methods remain" + acceptedMethods(s));
    case SSH_AUTH_PARTIAL:
      return fail(failed + "ssh: unable to authenticate, attempted methods [" + method +
                  "], the server requires further methods" + acceptedMethods(s));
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

}  // namespace vt::ssh
