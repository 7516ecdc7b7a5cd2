// SSH shell back end: start-up of the remote shell and the owner thread that
// runs its connection.
#include "terminal/ssh_terminal.h"

#include <libssh/callbacks.h>
#include <libssh/server.h>  // ssh_send_keepalive, which serves clients too
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "terminal/durable.h"
#include "terminal/local_unix.h"
#include "ssh/client_config.h"
#include "ssh/handshake.h"
#include "ssh/jump.h"

namespace vt::terminal {

namespace {

using Clock = std::chrono::steady_clock;

// While the output queue is full the owner waits for room in slices of this
// length, serving posted work (input, size changes, closing) in between.
constexpr auto kRoomSlice = std::chrono::milliseconds(5);
// Longest idle poll; posted work and the socket wake the owner earlier.
constexpr int kIdlePollMs = 1000;
// Reads per turn of the loop before posted work is looked at again, so a
// flood of output cannot delay keystrokes.
constexpr int kReadsPerTurn = 16;

Error closedError() { return Error{ErrorKind::Closed, "ssh: connection closed"}; }
Error notRespondingError() { return Error{ErrorKind::Timeout, "ssh: connection not responding"}; }
Error channelClosedError() { return Error{ErrorKind::Closed, "ssh: channel closed"}; }

std::string libsshError(ssh_session s) {
  const char* e = s ? ssh_get_error(s) : nullptr;
  // Taking in the server's reply to a keepalive records the refusal that
  // OpenSSH answers it with as the session's last error; that is no failure
  // and must not be reported as the cause of a later one.
  if (e && std::string_view(e).starts_with("Global request keepalive@")) return "unknown error";
  return e && *e ? e : "unknown error";
}

int64_t wholeMs(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The signal names of RFC 4254 (section 6.10), without "SIG".
int signalNumber(const std::string& name) {
  static const std::pair<const char*, int> table[] = {
      {"ABRT", SIGABRT}, {"ALRM", SIGALRM}, {"FPE", SIGFPE},   {"HUP", SIGHUP},   {"ILL", SIGILL},
      {"INT", SIGINT},   {"KILL", SIGKILL}, {"PIPE", SIGPIPE}, {"QUIT", SIGQUIT}, {"SEGV", SIGSEGV},
      {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
  };
  for (const auto& [n, v] : table)
    if (name == n) return v;
  return 0;
}

}  // namespace

namespace ssh_detail {

std::string timingsLine(Clock::duration dial, Clock::duration handshake, Clock::duration shell, Clock::duration total) {
  return "\r\n[ssh connected: dial=" + std::to_string(wholeMs(dial)) + "ms handshake=" +
         std::to_string(wholeMs(handshake)) + "ms shell=" + std::to_string(wholeMs(shell)) +
         "ms total=" + std::to_string(wholeMs(total)) + "ms]\r\n";
}

Status exitResult(int status, const std::string& signal) {
  if (!signal.empty()) {
    int num = signalNumber(signal);
    return fail("signal: " + (num ? local_detail::signalDescription(num) : "SIG" + signal));
  }
  if (status == 0) return ok();
  if (status > 0) return fail("exit status " + std::to_string(status));
  return fail("ssh: remote command exited without exit status or exit signal");
}

}  // namespace ssh_detail

// ---- commands run beside the shell

namespace {

struct ExecAnswer {
  std::string out, err;
  int status = -1;
};

struct ExecChannel {
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  int status = -1;
  bool gotStatus = false;
  ~ExecChannel() {
    if (!ch) return;
    ssh_remove_channel_callbacks(ch, &cb);
    ssh_channel_close(ch);
    ssh_channel_free(ch);
  }
  static void onStatus(ssh_session, ssh_channel, int st, void* user) {
    auto* self = static_cast<ExecChannel*>(user);
    self->status = st;
    self->gotStatus = true;
  }
};

// Runs `command` on a channel of its own on `s` (no terminal) and reads all
// it prints until it ends. The session is non-blocking; other channels on it
// keep what arrives for them meanwhile.
Result<ExecAnswer> execOnSession(const Context& ctx, ssh_session s, const std::string& command,
                                 Clock::time_point deadline) {
  // Short slices: what libssh already took off the socket does not wake a
  // poll on it.
  auto wait = [&]() -> Status {
    const auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(10));
    Status w = ssh::waitSession(ctx, s, slice);
    if (!w && w.error().is(ErrorKind::Timeout)) {
      if (Clock::now() >= deadline)
        return fail("ssh: remote command timed out after " + std::to_string(kSSHCommandTimeout.count()) + "ms",
                    ErrorKind::Timeout);
      return ok();
    }
    return w;
  };
  ExecChannel e;
  e.ch = ssh_channel_new(s);
  if (!e.ch) return fail("ssh: open channel: " + libsshError(s));
  for (;;) {
    int rc = ssh_channel_open_session(e.ch);
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) return fail("ssh: open channel: " + libsshError(s));
    if (Status w = wait(); !w) return fail(w.error());
  }
  ssh_callbacks_init(&e.cb);
  e.cb.userdata = &e;
  e.cb.channel_exit_status_function = ExecChannel::onStatus;
  ssh_set_channel_callbacks(e.ch, &e.cb);
  for (;;) {
    int rc = ssh_channel_request_exec(e.ch, command.c_str());
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) return fail("ssh: exec: " + libsshError(s));
    if (Status w = wait(); !w) return fail(w.error());
  }
  ExecAnswer a;
  std::array<char, 16384> buf;
  for (;;) {
    bool got = false;
    for (int stream = 0; stream < 2; stream++) {
      int n = ssh_channel_read_nonblocking(e.ch, buf.data(), static_cast<uint32_t>(buf.size()), stream);
      if (n > 0) {
        (stream ? a.err : a.out).append(buf.data(), static_cast<size_t>(n));
        got = true;
      } else if (n == SSH_ERROR) {
        return fail("ssh: read: " + libsshError(s));
      }
    }
    if (got) continue;
    // The exit status comes with or after the end of the output.
    if ((ssh_channel_is_eof(e.ch) && e.gotStatus) || ssh_channel_is_closed(e.ch)) break;
    if (Status w = wait(); !w) return fail(w.error());
    // Once the output has ended, reading no longer takes packets in; in a
    // non-blocking session this call takes in what has come (the exit
    // status, the close) without waiting.
    if (ssh_channel_is_eof(e.ch)) (void)ssh_channel_get_exit_status(e.ch);
  }
  a.status = e.status;
  return a;
}

std::string firstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() > 200) line.resize(200);
  return line;
}

}  // namespace

// ---- shared between the callers and the owner thread

namespace ssh_detail {

// Work a caller posts to the owner.
struct Op {
  enum class Kind { Input, Resize };
  Kind kind = Kind::Input;
  std::string data;  // Input
  size_t written = 0;
  int cols = 0, rows = 0;  // Resize
  // Guarded by Shared::mu.
  bool finished = false;
  bool abandoned = false;  // the caller stopped waiting: drop what is left
  Status result;
};

}  // namespace ssh_detail

using ssh_detail::Op;

struct sshTerminal::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Op>> ops;
  bool closeRequested = false;
  bool ended = false;  // the owner has released the connection
  int wakeFd = -1;

  Shared() { wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~Shared() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
  void wake() const {
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }
  void requestClose() {
    {
      std::lock_guard lk(mu);
      closeRequested = true;
    }
    wake();
  }
  void complete(const std::shared_ptr<Op>& op, Status result) {
    {
      std::lock_guard lk(mu);
      op->finished = true;
      op->result = std::move(result);
    }
    cv.notify_all();
  }
};

// ---- the owner thread

struct sshTerminal::Owner {
  std::unique_ptr<ssh::SSHConnection> conn;
  ssh_channel channel = nullptr;
  ssh_event event = nullptr;
  bool wakeAdded = false;
  ssh_channel_callbacks_struct callbacks{};
  std::shared_ptr<Shared> sh;
  std::shared_ptr<DoneChannel> done;
  OutputSender out;
  Context ctx;
  uint64_t hook = 0;
  SSHTerminalOptions opts;

  // Keepalives. libssh counts every packet it takes in from the server; any
  // packet since the last keepalive (its reply, or output, or anything else)
  // shows the server is alive.
  ssh_counter_struct received{};
  uint64_t packetsAtKeepalive = 0;
  bool keepaliveSent = false;
  int unanswered = 0;
  Clock::time_point nextKeepalive{};

  // Filled by the channel callbacks, which libssh runs on this thread.
  int exitStatus = -1;
  std::string exitSignal;

  // A durable tab attached to its tmux session: where its screen stands in
  // tmux's history (null for a plain shell).
  std::shared_ptr<DurableLink> durable;
  std::optional<ScrollTracker> tracker;
  // The history line that was at the top of the tab's screen when the last
  // connection ended (-1: none, nothing to bring back).
  int64_t knownTop = -1;
  bool joined = false;
  int trackerRows = 0;
  Clock::time_point markDeadline{};

  std::deque<std::shared_ptr<Op>> work;  // taken from Shared::ops, in order
  std::optional<std::string> pending;    // a block waiting for room on the queue
  bool eof[2] = {false, false};          // stdout, stderr
  bool drained = false;                  // the last read found nothing more
  std::array<char, kMaxBlockBytes> buf;

  ~Owner() { release(); }

  ssh_session session() const { return conn ? conn->session() : nullptr; }

  static void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
    static_cast<Owner*>(user)->exitStatus = status;
  }
  static void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* user) {
    static_cast<Owner*>(user)->exitSignal = signal ? signal : "?";
  }
  static int onWake(socket_t fd, int, void*) {
    uint64_t n;
    while (::read(fd, &n, sizeof n) > 0) {
    }
    return 0;
  }

  void installCallbacks() {
    callbacks = {};
    ssh_callbacks_init(&callbacks);
    callbacks.userdata = this;
    callbacks.channel_exit_status_function = onExitStatus;
    callbacks.channel_exit_signal_function = onExitSignal;
    ssh_set_channel_callbacks(channel, &callbacks);
  }

  // Closes the channel (its error is ignored) and the connection. Safe to
  // call twice.
  void release() {
    if (session()) ssh_set_counters(session(), nullptr, nullptr);
    if (channel) {
      ssh_remove_channel_callbacks(channel, &callbacks);
      ssh_channel_close(channel);
      ssh_channel_free(channel);
      channel = nullptr;
    }
    if (event) {
      if (wakeAdded && sh) ssh_event_remove_fd(event, sh->wakeFd);
      if (session()) ssh_event_remove_session(event, session());
      ssh_event_free(event);
      event = nullptr;
    }
    if (conn) {
      conn->close();
      conn.reset();
    }
  }

  bool connectionLost() const {
    ssh_session s = session();
    return !s || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
  }
  Error connectionError() const {
    std::string why = libsshError(session());
    return Error{ErrorKind::Generic, "ssh: " + (why == "unknown error" ? std::string("connection lost") : why)};
  }

  // Takes posted work; false when closing was asked for.
  bool takePosted() {
    std::lock_guard lk(sh->mu);
    while (!sh->ops.empty()) {
      work.push_back(std::move(sh->ops.front()));
      sh->ops.pop_front();
    }
    return !sh->closeRequested;
  }
  bool morePosted() {
    std::lock_guard lk(sh->mu);
    return sh->closeRequested || !sh->ops.empty();
  }

  // Input and size changes, in the order they were posted. An input the
  // server cannot take yet (its window is used up) stays first and is
  // continued on a later turn.
  void serveWork() {
    // Keystrokes for a tmux client that has not drawn yet would be echoed
    // by its terminal before tmux takes it over: they wait for the drawing.
    if (tracker && !joined) return;
    while (!work.empty()) {
      auto op = work.front();
      {
        std::lock_guard lk(sh->mu);
        if (op->abandoned) {
          work.pop_front();
          continue;
        }
      }
      if (op->kind == Op::Kind::Resize) {
        // libssh 0.10 sends the pixel sizes of "window-change" as 0: it has
        // no call that takes them (columns x 8, rows x 8 are not sent).
        int rc = ssh_channel_change_pty_size(channel, op->cols, op->rows);
        if (tracker && rc == SSH_OK) {
          tracker->resize(op->cols, op->rows);
          trackerRows = op->rows;
        }
        work.pop_front();
        sh->complete(op, rc == SSH_OK ? ok() : fail("ssh: window-change: " + libsshError(session())));
        continue;
      }
      while (op->written < op->data.size()) {
        size_t left = op->data.size() - op->written;
        uint32_t n = left > 0x7fffffff ? 0x7fffffff : static_cast<uint32_t>(left);
        int rc = ssh_channel_write(channel, op->data.data() + op->written, n);
        if (rc < 0) {
          work.pop_front();
          sh->complete(op, fail("ssh: write: " + libsshError(session())));
          op.reset();
          break;
        }
        if (rc == 0) return;  // window used up: wait for the server
        op->written += static_cast<size_t>(rc);
      }
      if (!op) continue;
      work.pop_front();
      sh->complete(op, ok());
    }
  }

  // Puts a large piece of output on the queue in blocks, waiting for room.
  Status sendAll(std::string_view text) {
    while (!text.empty()) {
      size_t n = std::min(text.size(), kMaxBlockBytes);
      if (!out.send(std::string(text.substr(0, n)))) return fail(closedError());
      text.remove_prefix(n);
    }
    return ok();
  }

  // The lines of tmux's history from knownTop up to `upTo` (the line at the
  // top of tmux's first drawing), as output that puts them into the tab's
  // scroll-back. Asked again when more came in than the request covered.
  Result<std::string> missedLines(int64_t want, int64_t upTo) {
    if (want < 0 || want >= upTo) return std::string();
    int64_t from = want - upTo - 200;
    for (int attempt = 0; attempt < 5; attempt++) {
      auto answer = execOnSession(ctx, session(), durable_detail::captureCommand(durable->name, from),
                                  Clock::now() + kSSHCommandTimeout);
      if (!answer) return fail(answer.error());
      auto slice = durable_detail::sliceCapture(answer->out, from, want, upTo);
      if (!slice) return fail(slice.error());
      if (slice->complete) return durable_detail::joinBlock(slice->lines, trackerRows);
      from = slice->retryFrom;
    }
    return fail("tmux: the history kept moving while it was read");
  }

  // tmux's output on its way to the tab: the marks come out, the scroll
  // position is recorded, and at the first mark the missed lines go in
  // front of tmux's first drawing. An empty answer: nothing to send yet.
  Result<std::string> throughTracker(std::string_view block) {
    std::string text = tracker->feed(block);
    // Lines tmux skipped while attached go in front of its redraw, the last
    // gap first so the earlier places stay where they are.
    auto gaps = tracker->takeGaps();
    for (auto it = gaps.rbegin(); it != gaps.rend(); ++it) {
      auto missed = missedLines(it->from, it->to);
      if (missed) text.insert(it->at, *missed);
    }
    if (!joined && tracker->marked()) {
      joined = true;
      auto missed = missedLines(knownTop, tracker->firstMark());
      // Without the missed lines the tab still shows tmux's screen; the
      // gap is then what the tab lacks, as it would be without tmux.
      std::string front = missed ? std::move(*missed) : std::string();
      front += tracker->takeHeld();
      text.insert(0, front);
      if (text.size() > kMaxBlockBytes) {
        if (Status st = sendAll(text); !st) return fail(st.error());
        text.clear();
      }
    }
    if (tracker->marked()) durable->top = tracker->top();
    return text;
  }

  // tmux draws with its mark at once; should it not come (a tmux that does
  // not set titles), what it sent is let through after a while.
  Status markOverdue() {
    if (!tracker || joined || Clock::now() < markDeadline) return ok();
    joined = true;
    tracker->release();
    return sendAll(tracker->takeHeld());
  }

  // libssh takes at most 4 KiB off the socket per look, and a server's pty
  // hands it output in pieces of about that size; one read per look would
  // make a queue block, a wake-up of the output loop and a copy for every
  // 4 KiB. So before a read, libssh is let take what the socket already
  // holds, up to one block's worth. It never waits: what has not arrived yet
  // goes into a later block.
  void fill(int stream) {
    int avail = ssh_channel_poll(channel, stream);  // when empty, takes one look itself
    for (int looks = 0; avail > 0 && avail < static_cast<int>(kMaxBlockBytes) && looks < 16; looks++) {
      if (ssh_event_dopoll(event, 0) != SSH_OK) return;  // nothing more on the socket
      int now = ssh_channel_poll(channel, stream);
      if (now <= avail) return;
      avail = now;
    }
  }

  // Reads the shell's output into the queue until nothing is ready, the
  // queue is full (the block waits in `pending`) or the turn is over.
  // Returns an end result when the back end must end.
  std::optional<Status> readOutput() {
    drained = false;
    for (int turn = 0; turn < kReadsPerTurn; turn++) {
      bool got = false;
      for (int stream = 0; stream < 2; stream++) {
        if (eof[stream]) continue;
        fill(stream);
        int n = ssh_channel_read_nonblocking(channel, buf.data(), static_cast<uint32_t>(buf.size()), stream);
        if (n > 0) {
          got = true;
          std::string block(buf.data(), static_cast<size_t>(n));
          if (tracker) {
            auto filtered = throughTracker(block);
            if (!filtered) return Status(fail(filtered.error()));
            block = std::move(*filtered);
            if (block.empty()) continue;
          }
          switch (out.offer(block)) {
            case OutputSender::Offer::Sent:
              break;
            case OutputSender::Offer::Full:
              pending = std::move(block);
              return std::nullopt;
            case OutputSender::Offer::Closed:
              // The session's output has ended: nobody reads what this
              // connection would bring, so it ends too.
              return Status(fail(closedError()));
          }
        } else if (n == SSH_EOF) {
          eof[stream] = true;
        } else if (n == SSH_ERROR) {
          return Status(fail(connectionError()));
        }
      }
      if (!got) {
        drained = true;
        break;
      }
    }
    return std::nullopt;
  }

  // The end of the remote shell, once all its output has been taken.
  std::optional<Status> shellEnded() {
    if (pending || !eof[0] || !eof[1]) return std::nullopt;
    if (exitStatus >= 0 || !exitSignal.empty()) return ssh_detail::exitResult(exitStatus, exitSignal);
    if (ssh_channel_is_closed(channel)) return ssh_detail::exitResult(-1, "");
    return std::nullopt;
  }

  // Sends a keepalive when one is due; an end result once too many went
  // unanswered.
  std::optional<Status> keepalive(Clock::time_point now) {
    if (opts.keepaliveInterval.count() <= 0 || now < nextKeepalive) return std::nullopt;
    if (received.in_packets != packetsAtKeepalive)
      unanswered = 0;
    else if (keepaliveSent)
      unanswered++;
    packetsAtKeepalive = received.in_packets;
    if (unanswered >= std::max(1, opts.keepaliveMisses)) return Status(fail(notRespondingError()));
    // ssh_send_keepalive sends "keepalive@openssh.com" with want-reply only
    // when no global request is outstanding; when the reply to the previous
    // one has come, a call only takes that reply in and sends nothing. The
    // second call therefore sends in that case, and neither sends while the
    // previous request is still unanswered. Neither waits.
    ssh_send_keepalive(session());
    ssh_send_keepalive(session());
    keepaliveSent = true;
    nextKeepalive = now + opts.keepaliveInterval;
    return std::nullopt;
  }

  // Longest poll: the idle limit, cut short by the next keepalive.
  int idlePollMs() const {
    if (opts.keepaliveInterval.count() <= 0) return kIdlePollMs;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(nextKeepalive - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, kIdlePollMs));
  }

  Status loop() {
    event = ssh_event_new();
    if (!event) return fail("ssh: cannot make an event loop");
    if (ssh_event_add_session(event, session()) != SSH_OK) return fail("ssh: cannot poll the connection");
    if (ssh_event_add_fd(event, sh->wakeFd, POLLIN, onWake, this) != SSH_OK)
      return fail("ssh: cannot poll the wake-up descriptor");
    wakeAdded = true;
    ssh_set_counters(session(), nullptr, &received);
    nextKeepalive = Clock::now() + opts.keepaliveInterval;

    markDeadline = Clock::now() + std::chrono::seconds(3);
    for (;;) {
      if (!takePosted()) return fail(closedError());
      if (auto end = keepalive(Clock::now())) return *end;
      if (Status st = markOverdue(); !st) return st;
      serveWork();
      if (pending) {
        switch (out.offer(*pending)) {
          case OutputSender::Offer::Sent:
            pending.reset();
            break;
          case OutputSender::Offer::Full:
            break;
          case OutputSender::Offer::Closed:
            return fail(closedError());
        }
      }
      if (!pending) {
        if (auto end = readOutput()) return *end;
      }
      if (auto end = shellEnded()) return *end;
      // A broken connection ends the back end once the output that arrived
      // before the break has been taken.
      if (!pending && drained && connectionLost()) return fail(connectionError());

      if (pending) {
        // Back pressure: no reading until the queue has room, but the
        // connection itself is still served (its packets are taken in up to
        // the window the server was given, our input goes out).
        out.waitRoom(kRoomSlice);
        if (ssh_event_dopoll(event, 0) == SSH_ERROR && connectionLost()) return fail(connectionError());
        continue;
      }
      // Posted work and the socket wake the poll; work posted after this
      // check writes the eventfd, so it cannot be missed. Output libssh has
      // already taken off the socket does not wake a poll: while the last
      // turn left some unread, only look and go on.
      if (morePosted()) continue;
      int idle = drained ? idlePollMs() : 0;
      if (tracker && !joined) idle = std::min(idle, 100);
      if (ssh_event_dopoll(event, idle) == SSH_ERROR && connectionLost())
        return fail(connectionError());
    }
  }

  void run() {
    // Named, so a stuck or busy connection can be told apart from the rest.
    pthread_setname_np(pthread_self(), "vt-ssh-owner");
    Status end = loop();
    release();
    if (hook) ctx.removeCallback(hook);
    // The end result first: once Close returns, Done has its value.
    done->finish(std::move(end));
    std::deque<std::shared_ptr<Op>> left;
    {
      std::lock_guard lk(sh->mu);
      sh->ended = true;
      left.swap(sh->ops);
    }
    for (auto& op : work) sh->complete(op, fail(channelClosedError()));
    for (auto& op : left) sh->complete(op, fail(channelClosedError()));
    sh->cv.notify_all();
  }
};

// ---- start-up

namespace {

// Opens the session channel and asks for the terminal and the login shell,
// pumping the non-blocking libssh calls until they finish.
Status openShell(const Context& ctx, sshTerminal::Owner& o, int cols, int rows, const std::string& command) {
  ssh_session s = o.session();
  const auto deadline = Clock::now() + kShellTimeout;
  auto pump = [&](const char* what, auto call) -> Status {
    for (;;) {
      int rc = call();
      if (rc == SSH_OK) return ok();
      if (rc != SSH_AGAIN) return fail(std::string("ssh: ") + what + ": " + libsshError(s));
      if (Status w = ssh::waitSession(ctx, s, deadline); !w) {
        auto kind = w.error().kind;
        return fail(std::string("ssh: ") + what + ": " +
                        (kind == ErrorKind::Timeout ? "timed out after " + std::to_string(kShellTimeout.count()) + "ms"
                                                    : w.error().message),
                    kind);
      }
    }
  };

  o.channel = ssh_channel_new(s);
  if (!o.channel) return fail("ssh: open session channel: " + libsshError(s));
  if (Status st = pump("open session channel", [&] { return ssh_channel_open_session(o.channel); }); !st) return st;
  o.installCallbacks();
  // The terminal request. libssh 0.10 has no call that sends pixel sizes or
  // terminal modes: ssh_channel_request_pty_size sends 0 x 0 pixels and an
  // empty mode list (only TTY_OP_END), and ssh_channel_request_pty_size_modes
  // only arrived in 0.11. So the pixel sizes (columns x 8, rows x 8) and the
  // modes ECHO=1, TTY_OP_ISPEED=TTY_OP_OSPEED=14400 are not sent; the server
  // keeps its defaults for them (echo is on by default on a new pty).
  if (Status st = pump("pty-req",
                       [&] { return ssh_channel_request_pty_size(o.channel, kSSHTermType, cols, rows); });
      !st)
    return st;
  if (!command.empty())
    return pump("exec", [&] { return ssh_channel_request_exec(o.channel, command.c_str()); });
  if (Status st = pump("shell", [&] { return ssh_channel_request_shell(o.channel); }); !st) return st;
  return ok();
}

}  // namespace

Result<std::shared_ptr<sessionBackend>> startSSHTerminal(const Context& ctx, const models::Profile& profile,
                                                          secret::Store* secrets, const std::string& knownHosts,
                                                          int cols, int rows, OutputSender output,
                                                          const ssh::ConnectSurroundings& around,
                                                          const ShellRequest& shell) {
  return startSSHTerminalWith(SSHTerminalOptions{}, ctx, profile, secrets, knownHosts, cols, rows, std::move(output),
                              around, shell);
}

backendStarter sshTerminalStarter(SSHTerminalOptions options) {
  return [options](const Context& ctx, const models::Profile& profile, secret::Store* secrets,
                   const std::string& knownHosts, int cols, int rows, OutputSender output,
                   const ssh::ConnectSurroundings& around, const ShellRequest& shell) {
    return startSSHTerminalWith(options, ctx, profile, secrets, knownHosts, cols, rows, std::move(output), around,
                                shell);
  };
}

Result<std::string> runSSHCommand(const SSHTerminalOptions& options, const Context& ctx,
                                  const models::Profile& profile, secret::Store* secrets,
                                  const std::string& knownHosts, const ssh::ConnectSurroundings& around,
                                  const std::string& command) {
  if (profile.Host.empty()) return fail("profile host is required");
  auto cfg = ssh::SSHClientConfig(secrets, knownHosts, profile, around);
  if (!cfg) return fail(cfg.error());
  auto conn = ssh::dialVia(options.dialer, ctx, profile, *cfg);
  if (!conn) return fail(conn.error());
  auto answer = execOnSession(ctx, (*conn)->session(), command, Clock::now() + kSSHCommandTimeout);
  (*conn)->close();
  if (!answer) return fail(answer.error());
  if (answer->status != 0) {
    std::string why = firstLine(answer->err);
    return fail(why.empty() ? "remote command failed with status " + std::to_string(answer->status) : why);
  }
  return std::move(answer->out);
}

remoteRunner sshCommandRunner(SSHTerminalOptions options) {
  return [options](const Context& ctx, const models::Profile& profile, secret::Store* secrets,
                   const std::string& knownHosts, const ssh::ConnectSurroundings& around, const std::string& command) {
    return runSSHCommand(options, ctx, profile, secrets, knownHosts, around, command);
  };
}

Result<std::shared_ptr<sessionBackend>> startSSHTerminalWith(const SSHTerminalOptions& options, const Context& ctx,
                                                              const models::Profile& profile, secret::Store* secrets,
                                                              const std::string& knownHosts, int cols, int rows,
                                                              OutputSender output,
                                                              const ssh::ConnectSurroundings& around,
                                                              const ShellRequest& shell) {
  const auto start = Clock::now();
  if (profile.Host.empty()) return fail("profile host is required");
  auto cfg = ssh::SSHClientConfig(secrets, knownHosts, profile, around);
  if (!cfg) return fail(cfg.error());

  ssh::ConnectTimings timings;
  auto conn = ssh::dialVia(options.dialer, ctx, profile, *cfg, &timings);
  if (!conn) return fail(conn.error());

  const auto shellStart = Clock::now();
  auto owner = std::make_unique<sshTerminal::Owner>();
  owner->conn = std::move(*conn);
  // A durable tab: first learn whether the server has tmux, and have the
  // tab's session made when it is not there (a new tab, or one whose
  // session ended meanwhile).
  std::string command;
  if (shell.durable && !shell.durable->noTmux) {
    if (Status st = checkDurableName(shell.durable->name); !st) return fail(st.error());
    auto answer = execOnSession(ctx, owner->session(), durable_detail::setupCommand(shell.durable->name, cols, rows),
                                Clock::now() + kSSHCommandTimeout);
    if (!answer) return fail(answer.error());
    if (answer->out.find(kNoTmuxAnswer) != std::string::npos) {
      if (!shell.durable->noTmux.exchange(true) && shell.notice) shell.notice("no-tmux");
    } else if (answer->out.find("vantrel-ok") != std::string::npos) {
      command = durable_detail::attachCommand(shell.durable->name);
      owner->durable = shell.durable;
      owner->knownTop = shell.durable->top.load();
      owner->tracker.emplace(cols, rows);
      owner->trackerRows = rows;
    } else {
      std::string why = firstLine(answer->err);
      return fail("tmux: " + (why.empty() ? std::string("the session could not be made") : why));
    }
  }
  // On failure the owner's destructor closes the channel and the connection.
  if (Status st = openShell(ctx, *owner, cols, rows, command); !st) return fail(st.error());
  const auto shellTime = Clock::now() - shellStart;

  std::shared_ptr<sshTerminal> term(new sshTerminal());
  term->sh_ = std::make_shared<sshTerminal::Shared>();
  if (term->sh_->wakeFd < 0) return fail(sysError("ssh: eventfd", errno));
  term->done = std::make_shared<DoneChannel>();
  owner->sh = term->sh_;
  owner->done = term->done;
  owner->out = output;
  owner->ctx = ctx;
  owner->opts = options;

  // Before the owner starts reading, so the line comes first in the
  // terminal. Waits while the queue is full; fails only once the session's
  // output has ended, and then the context below closes the connection.
  // Not for a tab attached to tmux: tmux owns its screen, and a line of ours
  // would push one of the tab's own lines out of place.
  if (!owner->tracker)
    (void)output.send(ssh_detail::timingsLine(timings.dial, timings.handshake, shellTime, Clock::now() - start));

  // The context's end closes the channel and the connection (at once, when
  // it has already ended).
  std::weak_ptr<sshTerminal::Shared> weak = term->sh_;
  owner->hook = ctx.onCancel([weak] {
    if (auto sh = weak.lock()) sh->requestClose();
  });
  const uint64_t hook = owner->hook;
  try {
    term->owner_ = std::thread([o = std::move(owner)] { o->run(); });
  } catch (const std::exception& e) {
    // The owner went with the failed thread and closed the connection.
    if (hook) ctx.removeCallback(hook);
    return fail(std::string("ssh: start connection thread: ") + e.what());
  }
  return std::shared_ptr<sessionBackend>(std::move(term));
}

// ---- the back end's operations

sshTerminal::~sshTerminal() {
  if (!owner_.joinable()) return;
  sh_->requestClose();
  bool ended;
  {
    std::unique_lock lk(sh_->mu);
    ended = owner_.get_id() != std::this_thread::get_id() &&
            sh_->cv.wait_for(lk, kSSHDropWait, [&] { return sh_->ended; });
  }
  // Once `ended` is set the owner only hands out the last results: joining
  // takes no time. Otherwise it is left to finish alone; everything it uses
  // is its own or shared with it, nothing of this object.
  if (ended)
    owner_.join();
  else
    owner_.detach();
}

std::shared_ptr<DoneChannel> sshTerminal::Done() { return done; }

Status sshTerminal::Close() {
  const bool first = !closeCalled_.exchange(true);
  sh_->requestClose();
  {
    std::unique_lock lk(sh_->mu);
    if (!sh_->cv.wait_for(lk, kSSHCloseWait, [&] { return sh_->ended; }))
      return fail("ssh: close: connection not responding", ErrorKind::Timeout);
  }
  if (!first) return fail("ssh: connection already closed", ErrorKind::Closed);
  return ok();
}

namespace {

Status postAndWait(sshTerminal::Shared& sh, const std::shared_ptr<Op>& op) {
  std::unique_lock lk(sh.mu);
  if (sh.ended || sh.closeRequested) return fail(channelClosedError());
  sh.ops.push_back(op);
  lk.unlock();
  sh.wake();
  lk.lock();
  if (!sh.cv.wait_for(lk, kSSHCallWait, [&] { return op->finished; })) {
    op->abandoned = true;
    return fail("ssh: connection not responding", ErrorKind::Timeout);
  }
  return op->result;
}

}  // namespace

Status sshTerminal::Input(std::string_view data) {
  if (data.empty()) return ok();
  auto op = std::make_shared<Op>();
  op->kind = Op::Kind::Input;
  op->data.assign(data);
  return postAndWait(*sh_, op);
}

Status sshTerminal::Resize(int cols, int rows) {
  auto op = std::make_shared<Op>();
  op->kind = Op::Kind::Resize;
  op->cols = cols;
  op->rows = rows;
  return postAndWait(*sh_, op);
}

}  // namespace vt::terminal
