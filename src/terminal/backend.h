#pragma once
// What the session manager knows of a terminal back end: the interface every
// back end implements, the session's output queue it writes into, and the
// function type that starts an SSH back end.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "models/models.h"
#include "ssh/client_config.h"
#include "terminal/channel.h"

namespace vt::secret { class Store; }

namespace vt::terminal {

// Room of a session's output queue, in blocks.
inline constexpr size_t kQueueBlocks = 256;
// Largest block a back end puts on the queue (one read).
inline constexpr size_t kMaxBlockBytes = 32768;
// How long Input waits for the other side to take the bytes (a program that
// does not read its input, a server that takes no more); after it the rest
// of the input is dropped and the call fails with a Timeout error. The
// bound is the same for every kind of back end; the local shell's text says
// what happened there (an SSH tab reports "ssh: connection not responding").
inline constexpr std::chrono::milliseconds kInputWait{10000};
inline constexpr const char* kInputTimeoutError = "terminal is not taking input";

// A session's output: raw byte blocks in the order the back end read them.
using OutputQueue = BoundedQueue<std::string>;

// The send side of a session's output queue, the only part a back end gets.
// The queue belongs to the session and outlives every back end of it.
class OutputSender {
 public:
  OutputSender() = default;
  explicit OutputSender(std::shared_ptr<OutputQueue> q) : q_(std::move(q)) {}

  // Puts one block, waiting while the queue is full (this is what pushes back
  // on the shell). Returns false once the session's output loop has ended;
  // the block is then dropped and the caller should stop reading.
  bool send(std::string block) const { return q_ && q_->push(std::move(block)); }

  // For a back end that must not wait inside the put (one thread that also
  // serves input and closing): puts `block` when there is room now and
  // returns Sent (the block is moved out); Full leaves it untouched; Closed
  // once the output loop has ended.
  enum class Offer { Sent, Full, Closed };
  Offer offer(std::string& block) const {
    if (!q_ || q_->closed()) return Offer::Closed;
    if (q_->tryPushKeep(block)) return Offer::Sent;
    return q_->closed() ? Offer::Closed : Offer::Full;
  }
  // Waits up to `d` for room on the queue (or its end); true when a put would
  // not wait now.
  bool waitRoom(std::chrono::steady_clock::duration d) const { return !q_ || q_->waitRoomFor(d); }
  explicit operator bool() const { return static_cast<bool>(q_); }

 private:
  std::shared_ptr<OutputQueue> q_;
};

// A running terminal back end (local shell or SSH shell).
class sessionBackend {
 public:
  virtual ~sessionBackend() = default;
  // Stops the back end and releases what it holds.
  virtual Status Close() = 0;
  // Yields the end result once (no error for a clean end), then reports
  // closed. May be null for a back end that has no end signal.
  virtual std::shared_ptr<DoneChannel> Done() = 0;
  // Delivers keystrokes.
  virtual Status Input(std::string_view data) = 0;
  // Changes the terminal size in character cells.
  virtual Status Resize(int cols, int rows) = 0;
  // The name of the program that holds the terminal's foreground when it
  // is not the shell itself (vim, sleep, ...); empty while the shell waits
  // at its prompt, and for back ends that cannot tell.
  virtual Result<std::string> ForegroundProgram() { return std::string(); }
  // The shell's current folder; empty for back ends that cannot tell.
  virtual std::string CurrentFolder() { return std::string(); }
};

// What a durable SSH tab shares with each back end it has had: its tmux
// session's name and where the tab's screen stands in tmux's history, so
// the next connection knows which lines the tab has not seen.
struct DurableLink {
  explicit DurableLink(std::string n, int64_t knownTop = -1) : name(std::move(n)), top(knownTop) {}
  const std::string name;
  // The history line at the top of the tab's screen; -1 while unknown (a
  // new tab: nothing to bring back).
  std::atomic<int64_t> top;
  // Set once the server turned out to have no tmux: the tab runs a plain
  // shell and is not durable.
  std::atomic<bool> noTmux{false};
};

// What the shell channel runs besides the login shell.
struct ShellRequest {
  // Null: the login shell. Set: the tab's tmux session (made when missing);
  // a plain login shell when the server has no tmux.
  std::shared_ptr<DurableLink> durable;
  // Told of what the page should say in the tab ("no-tmux"). Called on the
  // back end's own thread.
  std::function<void(const std::string& code)> notice;
};

// Starts an SSH back end: context, profile, secret store, known_hosts path,
// columns, rows, the session's output queue (send side), what the
// connection may use of the user's SSH set-up (whom to ask, the agent) and
// what its shell channel runs.
using backendStarter = std::function<Result<std::shared_ptr<sessionBackend>>(
    const Context& ctx, const models::Profile& profile, secret::Store* secrets, const std::string& knownHosts,
    int cols, int rows, OutputSender output, const ssh::ConnectSurroundings& around, const ShellRequest& shell)>;

// Runs one command on a profile's server (no terminal) and answers with its
// standard output; a non-zero exit status is an error carrying its standard
// error.
using remoteRunner = std::function<Result<std::string>(
    const Context& ctx, const models::Profile& profile, secret::Store* secrets, const std::string& knownHosts,
    const ssh::ConnectSurroundings& around, const std::string& command)>;

}  // namespace vt::terminal
