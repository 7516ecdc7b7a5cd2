#include "ssh/handshake.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ssh/io_wait.h"
#include "ssh/prompt.h"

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

const char* methodName(const AuthMethod& m) {
  switch (m.kind) {
    case AuthMethod::Kind::Password:
      return "password";
    case AuthMethod::Kind::PublicKey:
      return "publickey";
    case AuthMethod::Kind::Agent:
      return "agent";
  }
  return "?";
}

int methodBit(const AuthMethod& m) {
  return m.kind == AuthMethod::Kind::Password ? SSH_AUTH_METHOD_PASSWORD : SSH_AUTH_METHOD_PUBLICKEY;
}

std::string offeredText(int bits) {
  std::string out;
  auto add = [&](int bit, const char* name) {
    if (!(bits & bit)) return;
    if (!out.empty()) out += ", ";
    out += name;
  };
  add(SSH_AUTH_METHOD_PUBLICKEY, "publickey");
  add(SSH_AUTH_METHOD_PASSWORD, "password");
  add(SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive");
  add(SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic");
  add(SSH_AUTH_METHOD_HOSTBASED, "hostbased");
  return out;
}

// "; the server accepts [publickey password]": what the server offered for
// the next attempt, in OpenSSH's method names, so a failure can say what
// would work (the page reads this form). Empty when the server named
// nothing.
std::string acceptedSuffix(int bits) {
  std::string names = offeredText(bits);
  for (size_t at = names.find(", "); at != std::string::npos; at = names.find(", ", at)) names.replace(at, 2, " ");
  return names.empty() ? std::string() : "; the server accepts [" + names + "]";
}

// Runs keyboard-interactive until the server says yes, no or "partly":
// each round goes to the prompter as one question (a round without
// prompts is answered at once). A "password" profile whose server asks
// one echo-off question is answered with its password, without asking.
// One pass only: a refused answer fails the login instead of asking again.
template <class Pump, class Asking>
int keyboardInteractive(const Context& ctx, ssh_session s, const ClientConfig& cfg, const std::string* password,
                        Pump& pump, Asking& asking, Status& st) {
  int rc = SSH_AUTH_ERROR;
  bool passwordUsed = false;
  for (int round = 0; round < 32; round++) {
    st = pump([&] { return rc = ssh_userauth_kbdint(s, nullptr, nullptr); });
    if (!st) return SSH_AUTH_ERROR;
    if (rc != SSH_AUTH_INFO) return rc;
    const int n = ssh_userauth_kbdint_getnprompts(s);
    PromptQuestion q;
    q.kind = "keyboard-interactive";
    if (const char* t = ssh_userauth_kbdint_getname(s)) q.name = t;
    if (const char* t = ssh_userauth_kbdint_getinstruction(s)) q.instruction = t;
    for (int i = 0; i < n; i++) {
      char echo = 0;
      const char* t = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      q.prompts.push_back(PromptField{t ? t : "", echo != 0});
    }
    if (n == 0) continue;  // nothing to answer: the next call sends the empty reply
    PromptReply reply;
    if (password && !passwordUsed && n == 1 && !q.prompts[0].echo && !(cfg.prompter && round > 0)) {
      reply.answers = {*password};
      passwordUsed = true;
    } else if (cfg.prompter) {
      auto got = asking([&] { return cfg.prompter->ask(ctx, q); });
      if (!got) {
        st = fail(got.error());
        return SSH_AUTH_ERROR;
      }
      reply = std::move(*got);
    } else {
      st = fail("ssh: the server asks questions (keyboard-interactive) and nobody can answer them");
      return SSH_AUTH_ERROR;
    }
    if (reply.answers.size() != static_cast<size_t>(n)) {
      reply.wipe();
      st = fail("ssh: keyboard-interactive: " + std::to_string(n) + " answers needed");
      return SSH_AUTH_ERROR;
    }
    for (int i = 0; i < n; i++) ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), reply.answers[i].c_str());
    reply.wipe();
  }
  st = fail("ssh: keyboard-interactive: too many rounds");
  return SSH_AUTH_ERROR;
}

// Authentication: the configured methods in order, among those the server
// offers, then keyboard-interactive when the server asks for it (alone or
// after a partial success).
template <class Pump, class Asking>
Status authenticate(const Context& ctx, ssh_session s, const ClientConfig& cfg, Pump pump, Asking asking) {
  int rc = SSH_AUTH_ERROR;
  if (Status st = pump([&] { return rc = ssh_userauth_none(s, nullptr); }); !st) return st;
  if (rc == SSH_AUTH_SUCCESS) return ok();
  if (rc == SSH_AUTH_ERROR) return fail(libsshError(s));
  int offered = ssh_userauth_list(s, nullptr);
  const std::string* password = nullptr;
  for (const auto& m : cfg.auth)
    if (m.kind == AuthMethod::Kind::Password) password = &m.password;

  std::vector<std::string> attempted;
  std::vector<bool> used(cfg.auth.size(), false);
  bool partial = false, kbdintDone = false;
  for (;;) {
    bool progressed = false;
    for (size_t i = 0; i < cfg.auth.size(); i++) {
      const AuthMethod& m = cfg.auth[i];
      if (used[i] || !(offered & methodBit(m))) continue;
      used[i] = true;
      attempted.push_back(methodName(m));
      Status st;
      switch (m.kind) {
        case AuthMethod::Kind::Password:
          st = pump([&] { return rc = ssh_userauth_password(s, nullptr, m.password.c_str()); });
          break;
        case AuthMethod::Kind::Agent:
          if (ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, m.agentSocket.c_str()) != SSH_OK) {
            rc = SSH_AUTH_DENIED;
            break;
          }
          st = pump([&] { return rc = ssh_userauth_agent(s, nullptr); });
          break;
        case AuthMethod::Kind::PublicKey: {
          std::shared_ptr<ssh_key_struct> key = m.key;
          if (!key && m.loadKey) {
            auto got = asking([&] { return m.loadKey(ctx); });
            if (!got) return fail(got.error());
            key = std::move(*got);
          }
          if (!key) return fail("no private key");
          st = pump([&] { return rc = ssh_userauth_publickey(s, nullptr, key.get()); });
          break;
        }
      }
      if (!st) return st;
      if (rc == SSH_AUTH_SUCCESS) return ok();
      if (rc == SSH_AUTH_ERROR) return fail(libsshError(s));
      if (rc == SSH_AUTH_PARTIAL) {
        partial = true;
        offered = ssh_userauth_list(s, nullptr);
        progressed = true;
        break;
      }
    }
    if (progressed) continue;
    if ((offered & SSH_AUTH_METHOD_INTERACTIVE) && !kbdintDone && (cfg.prompter || (password && !partial))) {
      kbdintDone = true;
      attempted.push_back("keyboard-interactive");
      Status st;
      rc = keyboardInteractive(ctx, s, cfg, password, pump, asking, st);
      if (!st) return st;
      if (rc == SSH_AUTH_SUCCESS) return ok();
      if (rc == SSH_AUTH_PARTIAL) {
        partial = true;
        offered = ssh_userauth_list(s, nullptr);
        continue;
      }
      if (rc == SSH_AUTH_DENIED) {
        std::string names;
        for (const auto& a : attempted) names += (names.empty() ? "" : " ") + a;
        return fail("ssh: unable to authenticate, attempted methods [" + names +
                    "], the server refused the keyboard-interactive answers" +
                    acceptedSuffix(ssh_userauth_list(s, nullptr)));
      }
      return fail(libsshError(s));
    }
    break;
  }
  std::string names;
  for (const auto& a : attempted) names += (names.empty() ? "" : " ") + a;
  if (names.empty()) names = methodName(cfg.auth.front());
  std::string why = partial ? "the server requires further methods"
                    : attempted.empty() ? "the server offers none of this profile's methods"
                                        : "no supported methods remain";
  why += acceptedSuffix(offered);
  if (!cfg.authNote.empty()) why += "; " + cfg.authNote;
  return fail("ssh: unable to authenticate, attempted methods [" + names + "], " + why);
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
  // Time spent waiting for the person (a host-key question, a passphrase,
  // a one-time code) does not count against the bound.
  auto deadline = Clock::now() + cfg.handshakeTimeout;
  auto asking = [&](auto&& fn) {
    const auto t0 = Clock::now();
    auto r = fn();
    deadline += Clock::now() - t0;
    return r;
  };
  const std::string failed = "ssh: handshake failed: ";
  if (cfg.auth.empty()) return fail(failed + "an authentication method is required");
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
  if (cfg.hostKeyCheck) {
    if (auto st = asking([&] { return cfg.hostKeyCheck(ctx, address, conn->remote_, *key); }); !st)
      return fail(failed + st.error().message, st.error().kind);
  } else {
    if (!cfg.hostKeyCallback) return fail(failed + "no host-key check configured");
    if (auto st = cfg.hostKeyCallback(address, conn->remote_, *key); !st) return fail(failed + st.error().message);
  }

  // Authentication.
  if (cfg.user.empty())
    return fail(failed + "ssh: unable to authenticate, attempted methods [" + methodName(cfg.auth.front()) +
                "], empty user name");
  if (auto st = authenticate(
          ctx, s, cfg, [&](auto step) { return pump(step, [](int r) { return r == SSH_AUTH_AGAIN; }); },
          [&](auto&& fn) { return asking(fn); });
      !st)
    return fail(Error{st.error().kind, failed + st.error().message});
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
