#pragma once
// Making one SSH connection: the TCP connect (dial.h, with its own 5-second
// limit), then over it the SSH handshake, the host-key check and the one
// authentication method of a ClientConfig, all under a vt::Context.
//
// Typical use (the shell back end, the SFTP service, the connection test):
//
//   auto cfg = SSHClientConfig(secrets, knownHosts, profile);       // client_config.h
//   if (!cfg) return fail(cfg.error());
//   ConnectTimings t;
//   auto conn = dialSSH(ctx, sshAddress(profile.Host, port), *cfg, &t);
//   if (!conn) return fail(conn.error());
//   ssh_session s = (*conn)->session();   // connected and authenticated
//
// Cancellation: cancelling `ctx` while dialSSH (or dialTCP / sshHandshake)
// runs ends it within a few milliseconds with an error of kind Canceled;
// everything opened so far is closed. Once a connection is returned, `ctx`
// no longer governs it: the owner closes it (SSHConnection::close or the
// destructor), for example from its own context watcher.
//
// libssh allows one session (and its channels) to be used by only one thread
// at a time; the returned connection is handed over to the caller's thread
// and nothing else in this file touches it again.
#include <libssh/libssh.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ssh/dial.h"
#include "ssh/known_hosts.h"

namespace vt::ssh {

// Bound on the SSH handshake: key exchange, host-key check and authentication
// together. The TCP limit does not cover a server that accepts the connection
// and then stalls (a wedged sshd, a middlebox that swallows the traffic); this
// bound makes such an attempt fail instead of hanging for ever. A healthy
// handshake takes well under a second even across continents; 30 seconds
// leaves room for slow servers (reverse DNS look-ups, loaded hosts, bcrypt
// work on the server side) while a reconnection loop still moves on.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{30000};

// The host-key check: host name as given to the handshake ("host:port"),
// the remote network address ("ip:port") and the presented key. Returns no
// error to accept the key, an error to refuse it.
using HostKeyCallback = std::function<Status(const std::string& hostname, const std::string& remote,
                                             const knownhosts::PublicKey& key)>;

// The same with the attempt's context, for a check that may ask the person
// (host_trust.h). Takes precedence over a HostKeyCallback.
using HostKeyCheck = std::function<Status(const Context& ctx, const std::string& hostname, const std::string& remote,
                                          const knownhosts::PublicKey& key)>;

// One authentication method: a password, one private key, or the keys of
// an SSH agent.
struct AuthMethod {
  enum class Kind { Password, PublicKey, Agent };
  Kind kind = Kind::Password;
  std::string password;            // Kind::Password
  std::shared_ptr<ssh_key_struct> key;  // Kind::PublicKey (private key)
  // Kind::PublicKey without `key`: decodes the key when the server is ready
  // for it (asking for its passphrase then, under the attempt's context).
  std::function<Result<std::shared_ptr<ssh_key_struct>>(const Context&)> loadKey;
  std::string agentSocket;         // Kind::Agent
  std::string label;               // the key file, for error texts
};

class Prompter;

// Everything one connection attempt needs besides the address.
struct ClientConfig {
  std::string user;                // sent as stored, also when empty
  // Tried in order among those the server offers; a partial success goes
  // on with the methods the server then names. Keyboard-interactive is
  // added by itself when the server asks for it (see prompter).
  std::vector<AuthMethod> auth;
  HostKeyCallback hostKeyCallback;
  HostKeyCheck hostKeyCheck;       // preferred over hostKeyCallback when set
  // Answers keyboard-interactive rounds. Null: only a "password" profile's
  // single echo-off prompt is answered (with its password); any other
  // round fails the login.
  std::shared_ptr<Prompter> prompter;
  // Said with a failed login when the agent could not be used.
  std::string authNote;
  std::chrono::milliseconds timeout = kConnectTimeout;             // TCP connect
  std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;  // handshake + auth
  // Where libssh looks for recorded key types to prefer when it negotiates
  // the host-key algorithm; never used to judge the key (hostKeyCallback
  // does that). Empty: no file.
  std::string knownHostsPath;
};
// A connected, authenticated libssh session. Not thread-safe: one owner.
class SSHConnection {
 public:
  ~SSHConnection();
  SSHConnection(const SSHConnection&) = delete;
  SSHConnection& operator=(const SSHConnection&) = delete;

  ssh_session session() const { return session_; }
  // The socket under the session, for poll(), or for shutdown() from another
  // thread to wake a reader blocked on it. Closed only by close().
  int fd() const { return session_ ? fd_ : -1; }
  // "host:port" as dialled, and the peer's "ip:port".
  const std::string& address() const { return address_; }
  const std::string& remoteAddress() const { return remote_; }
  // Sends a disconnect, frees the session and closes the socket. Safe to
  // call twice; afterwards session() is null. Never ssh_free() the session
  // yourself: libssh 0.10 leaves a socket handed to it open on a normal
  // disconnect but closes it on some error paths, and only close() keeps
  // track of which happened (so the socket is closed exactly once).
  void close();
  // Keeps `what` alive until close(), which lets go of it after the session
  // is freed: for a session that runs through a tunnel, the jump connection
  // that carries it.
  void holdUntilClosed(std::shared_ptr<void> what) { held_.push_back(std::move(what)); }

 private:
  friend Result<std::unique_ptr<SSHConnection>> sshHandshake(const Context&, Socket, const std::string&,
                                                             const ClientConfig&);
  enum class FdOwner { Us, Libssh };
  SSHConnection() = default;
  ssh_session session_ = nullptr;
  int fd_ = -1;
  FdOwner fdOwner_ = FdOwner::Us;
  std::string address_, remote_;
  std::vector<std::shared_ptr<void>> held_;
};

struct ConnectTimings {
  std::chrono::steady_clock::duration dial{};       // TCP connect, name resolution included
  std::chrono::steady_clock::duration handshake{};  // SSH handshake, host-key check, authentication
};
// Runs the SSH handshake, the host-key check and authentication over `sock`,
// bounded by cfg.handshakeTimeout and `ctx`. A refused host key gives
// "ssh: handshake failed: <reason>"; a refused login "ssh: handshake failed:
// ssh: unable to authenticate, attempted methods [<method>], <why>; the
// server accepts [<methods>]" (the page reads these forms to explain the
// failure in plain words; the server's list is left out when it named
// none). On any error the socket is closed.
// The returned session is in non-blocking mode (ssh_set_blocking(s, 0)).
Result<std::unique_ptr<SSHConnection>> sshHandshake(const Context& ctx, Socket sock, const std::string& address,
                                                    const ClientConfig& cfg);

// dialTCP with cfg.timeout, then sshHandshake; fills `timings` when given.
Result<std::unique_ptr<SSHConnection>> dialSSH(const Context& ctx, const std::string& address,
                                               const ClientConfig& cfg, ConnectTimings* timings = nullptr);

// Waits until the non-blocking `session` can make progress (its socket is
// readable, or writable when libssh has output pending), `deadline` passes
// (kind Timeout) or `ctx` is cancelled (kind Canceled). For loops that call
// a libssh function until it stops returning SSH_AGAIN.
Status waitSession(const Context& ctx, ssh_session session, std::chrono::steady_clock::time_point deadline);
}  // namespace vt::ssh
