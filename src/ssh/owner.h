#pragma once
// One thread that alone drives one SSH connection.
//
// libssh lets only one thread at a time use a session and its channels, so
// every connection that is shared (the SFTP client, later the shell) gets an
// owner: a thread that polls the connection's socket and an eventfd, runs
// the work other threads post to it, and on every turn calls the user's I/O
// hook, which moves bytes between the channels and the user's queues without
// ever waiting. Other threads never touch the session; they post closures
// and wake the owner.
//
//   ConnectionOwner::Hooks hooks;
//   hooks.io = [state](ssh_session s) -> Result<bool> { ... read, write ...; return more; };
//   hooks.ended = [state](const Error& why) { ... free channels, fail waiters ... };
//   auto owner = ConnectionOwner::start(std::move(conn), std::move(hooks));
//   (*owner)->post([](ssh_session s) { ... });   // runs on the owner thread
//   (*owner)->close();                           // bounded
//
// The owner ends when close() or requestClose() asks it to, when the I/O hook
// returns an error, or when the socket fails or the peer hangs up; endReason()
// tells which. Its end runs `ended` on the owner thread before the session is
// freed, so channels are freed while their session still exists.
#include <libssh/libssh.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ssh/handshake.h"

namespace vt::ssh {

// How long close() waits for the owner to let go of the connection. Ending
// the loop and freeing the session take microseconds; the bound only matters
// when a disconnect cannot be written to a dead peer, and then the thread is
// left to finish alone (it owns everything it touches).
inline constexpr std::chrono::milliseconds kOwnerCloseWait{5000};
// Longest sleep of an idle owner: the I/O hook runs at least this often, so
// time-driven work (keepalives) needs no timer of its own.
inline constexpr std::chrono::milliseconds kOwnerIdlePoll{1000};

class ConnectionOwner {
 public:
  struct Hooks {
    // Owner thread, once per turn of the loop: after the socket had data or
    // could take output, after posted work ran, after a wake() and at least
    // every kOwnerIdlePoll. Reads what the channels hold and writes what
    // waits, never waiting itself. Returns true when it stopped with work
    // left that needs no socket event (it is then called again at once), an
    // error to end the connection with that error.
    std::function<Result<bool>(ssh_session)> io;
    // Owner thread, once, after the loop has ended and before the session is
    // freed: free the channels, fail what waits on them.
    std::function<void(const Error& why)> ended;
    // Keepalives: a connection that dies without a word (cable pulled, a
    // NAT entry that timed out, a frozen server) would otherwise look alive
    // for ever, and every request on it would wait for ever. Every interval
    // the owner asks the server for a reply ("keepalive@openssh.com"); when
    // nothing at all has come from the server for `keepaliveMisses` of them
    // in a row, the connection ends with "ssh: connection not responding"
    // (kind Timeout). 0: no keepalives.
    std::chrono::milliseconds keepaliveInterval{0};
    int keepaliveMisses = 3;
    // Owner thread, after every turn: further descriptors the I/O hook
    // serves beside the connection (a tunnel's local end, say), each with
    // the poll events it waits for now (POLLIN, POLLOUT; 0 or absent: not
    // watched). The owner wakes when one is ready. Asked afresh every turn,
    // so a hook that stops reading (its buffer is full) stops being woken.
    std::function<void(std::vector<std::pair<int, short>>&)> watch;
  };

  // Takes over `conn` (connected, non-blocking; no other thread may touch it
  // again) and starts the thread named `threadName` (at most 15 characters).
  static Result<std::shared_ptr<ConnectionOwner>> start(std::unique_ptr<SSHConnection> conn, Hooks hooks,
                                                        const std::string& threadName = "vt-ssh-owner");

  // close(), then the thread is joined (or left to end alone when it would
  // not let go within the bound).
  ~ConnectionOwner();
  ConnectionOwner(const ConnectionOwner&) = delete;
  ConnectionOwner& operator=(const ConnectionOwner&) = delete;

  // Runs `fn` on the owner thread, in posting order, before the next I/O
  // turn. False, with `fn` dropped unrun, once the owner is ending.
  bool post(std::function<void(ssh_session)> fn);
  // Asks for an I/O turn without posting work (for queues the hook reads).
  // Cheap and coalesced: many wakes before a turn cost one.
  void wake();
  // Asks the owner to end with `why` and returns at once.
  void requestClose(Error why = closedError());
  // requestClose(), then waits up to `bound` for the owner to have freed
  // the connection. True once it has. From the owner thread itself (a posted
  // closure, a hook) it only asks.
  bool close(std::chrono::milliseconds bound = kOwnerCloseWait);

  // True once the loop has ended (the connection may still be being freed).
  bool ended() const;
  // Why it ended, once it has.
  std::optional<Error> endReason() const;
  bool onOwnerThread() const;

  static Error closedError() { return Error{ErrorKind::Closed, "ssh: connection closed"}; }
  static Error notRespondingError() { return Error{ErrorKind::Timeout, "ssh: connection not responding"}; }

  struct Core;

 private:
  explicit ConnectionOwner(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace vt::ssh
