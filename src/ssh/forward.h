#pragma once
// Port forwards of profiles: local ("ssh -L"), remote ("ssh -R") and dynamic
// (a SOCKS proxy, "ssh -D").
//
// The forwards of one profile run on one SSH connection of their own, made
// with the same dialer (jump hosts), configuration and questions as the
// profile's terminal tabs, and driven by one owner thread (owner.h), since a
// libssh session must only ever be used by one thread. On that thread a
// single loop serves the listening sockets, every accepted connection and
// its channel: sockets are non-blocking, each connection has its own
// bounded buffers (a channel's receive window's worth one way, a fixed
// amount the other) and is read only while its buffer has room and its
// peer's window is open, so a stalled connection holds back nobody else.
//
// Listening sockets belong to the profile's group and outlive its
// connection: after a drop the connection is made again on a backoff
// schedule, while connections that arrive wait in the kernel's queue until
// the first attempt has its outcome (and are closed when it fails). A
// changed host key, a cancelled question or the time limit end the group's
// attempts; its forwards then read "failed".
//
//   ForwardEnv env{dialer, config, onStatus};
//   Forwarder fw(env);
//   fw.start(profile);         // listeners bound at once, connection made behind
//   fw.list(profiles);         // one status per forward of every profile
//   fw.stop(profile.ID);       // listeners and live connections closed
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/models.h"
#include "ssh/handshake.h"
#include "ssh/jump.h"

namespace vt::ssh {

struct ForwardEnv {
  // Opens the profile's connection (through its jump hosts). None: direct.
  Dialer dialer;
  // The client configuration of one connection attempt of `p` (its
  // questions go to the prompt broker without a tab).
  std::function<Result<ClientConfig>(const models::Profile& p)> config;
  // Every change of a forward's state or error, and its counts when they
  // changed (at most once a second per forward). Any thread.
  std::function<void(const models::ForwardStatus&)> onStatus;
  // Waits before the attempts after a drop (the last repeats), and how long
  // the attempts may go on in all.
  std::vector<std::chrono::milliseconds> reconnectSchedule{std::chrono::seconds(1), std::chrono::seconds(2),
                                                           std::chrono::seconds(5), std::chrono::seconds(10),
                                                           std::chrono::seconds(30)};
  std::chrono::milliseconds reconnectLimit{std::chrono::minutes(10)};
  // How long a SOCKS client may take to send its greeting and request.
  std::chrono::milliseconds socksHandshakeLimit{std::chrono::seconds(10)};
};

// The error texts the page reads.
std::string addressInUseError(const std::string& addr, int port);
std::string listenError(const std::string& addr, int port, const std::string& reason);
inline const char* kRemoteRefused = "the server refused remote forwarding";
std::string forwardRefusedError(const std::string& host, int port);

class ForwardGroup;

class Forwarder {
 public:
  explicit Forwarder(ForwardEnv env);
  // stopAll().
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Starts the profile's forwards (with `autoStartOnly`, those marked to
  // start with a tab): binds their listening sockets now and makes the
  // connection in the background. Forwards already running are left alone;
  // when some of the profile's forwards are not among them, the group is
  // started afresh with all it should run. Errors: a profile without
  // forwards (none marked, with autoStartOnly: nothing happens).
  Status start(const models::Profile& p, bool autoStartOnly = false);
  // Closes the profile's listeners and live connections and its connection.
  // A profile whose forwards do not run: nothing to do.
  Status stop(const std::string& profileID);
  // Stops every group; returns once no listening socket is left.
  void stopAll();
  // The status of each forward of `profiles`, in their order (those not
  // running read "stopped", or "failed" with the error that stopped them).
  std::vector<models::ForwardStatus> list(const std::vector<models::Profile>& profiles) const;

 private:
  ForwardEnv env_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ForwardGroup>> groups_;
};

}  // namespace vt::ssh
