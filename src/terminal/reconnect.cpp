// Reconnection loop of SSH sessions: after a drop (or when the user asks),
// new connections are tried on a fixed schedule for at most 10 minutes, each
// step reported as a "terminal:status" event.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <utility>

#include "base/timeutil.h"
#include "terminal/manager.h"

namespace vt::terminal {

namespace {

using Clock = std::chrono::steady_clock;

class SteadyClock : public ReconnectClock {
 public:
  explicit SteadyClock(double speedup) : speedup_(speedup > 0 ? speedup : 1.0), origin_(Clock::now()) {}
  Clock::time_point now() override {
    if (speedup_ == 1.0) return Clock::now();
    auto real = std::chrono::duration<double>(Clock::now() - origin_) * speedup_;
    return origin_ + std::chrono::duration_cast<Clock::duration>(real);
  }
  bool wait(Clock::duration d, const Signal& stop) override {
    auto real = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(d) / speedup_);
    return !stop.waitFor(real);
  }

 private:
  double speedup_;
  Clock::time_point origin_;
};

// "2026-06-25T10:15:30+08:00": local time, whole seconds, zone offset.
std::string localStamp() {
  Time t = Time::now().local();
  t.nsec = 0;
  auto text = formatRFC3339(t);
  return text ? *text : "?";
}

bool isManual(Session& s) {
  std::lock_guard lk(s.mu);
  return s.manual;
}

// Whether `b` is a back end that still runs.
bool live(const std::shared_ptr<sessionBackend>& b) {
  if (!b) return false;
  auto done = b->Done();
  return done && !done->finished();
}

}  // namespace

std::shared_ptr<ReconnectClock> steadyReconnectClock(double speedup) { return std::make_shared<SteadyClock>(speedup); }

Status Manager::reopenLog(Session& s) {
  // The session's log file is named "<stamp>-<id>.log"; the id is unique, so
  // the file that ends in it is this session's. Output of the brought-back
  // session goes on in the same file.
  if (env.sessionLogs && !env.sessionLogs()) return ok();
  const std::string dir = env.logDir;
  const std::string suffix = "-" + s.id + ".log";
  std::string path;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      path = e.path().string();
      break;
    }
  }
  if (path.empty()) return attachLog(s);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + path, errno));
  std::lock_guard lk(s.mu);
  s.logFile = fd;
  s.log = std::make_unique<LogWriter>(fd, kLogBufferBytes);
  return ok();
}

std::shared_ptr<Session> Manager::reviveSession(const std::shared_ptr<Session>& old,
                                                std::unique_lock<std::mutex>& reconnLock) {
  int cols, rows;
  std::string status;
  {
    std::lock_guard lk(old->mu);
    if (old->manual) return nullptr;
    cols = old->cols;
    rows = old->rows;
    status = old->status;
  }
  auto fresh = std::make_shared<Session>(old->id, old->profile, old->kind, cols, rows);
  fresh->status = status;
  fresh->durable = old->durable;
  // Nobody else knows the fresh session yet: this never waits.
  reconnLock = std::unique_lock(fresh->reconnMu);
  // A session without its log still shows its output; the log is best effort
  // here as it is for a failed write.
  (void)reopenLog(*fresh);
  {
    std::unique_lock lk(mu);
    auto it = sessions.find(old->id);
    if (it == sessions.end() || it->second != old) {
      // Closed (or brought back by someone else) meanwhile.
      lk.unlock();
      fresh->cancel();
      (void)fresh->closeLog();
      reconnLock.unlock();
      return nullptr;
    }
    it->second = fresh;
  }
  try {
    spawn([this, fresh] { flushLoop(fresh); });
  } catch (const std::exception&) {
    // Without an output loop the session stays ended; a later request
    // tries again.
    fresh->cancel();
    reconnLock.unlock();
    return nullptr;
  }
  return fresh;
}

void Manager::reconnectSSH(std::shared_ptr<Session> s, bool userAsked) {
  std::unique_lock rl(s->reconnMu);
  if (s->kind != "ssh" || isManual(*s)) return;

  if (s->ctx.cancelled()) {
    // The session has ended: its first connection failed (the exit event
    // went out and its output loop stopped), or an earlier request already
    // brought it back under a fresh session. Only the user brings a session
    // back; then the reconnected back end writes into a queue that an output
    // loop reads again.
    if (!userAsked) return;
    auto cur = get(s->id);
    if (!cur) return;
    if (*cur != s) {
      rl.unlock();
      reconnectSSH(*cur, userAsked);
      return;
    }
    std::call_once(s->exited, [] {});  // lets an exit event being sent go out first
    std::unique_lock<std::mutex> freshLock;
    auto fresh = reviveSession(s, freshLock);
    if (!fresh) return;
    rl.unlock();
    rl = std::move(freshLock);
    s = std::move(fresh);
  }

  // Lock order: reconnMu (held from here to the end), then mu.
  if (!userAsked && live([&] {
        std::lock_guard lk(s->mu);
        return s->backend;
      }())) {
    // A loop that ran while this one waited for reconnMu (the user's) has
    // already put a working connection in place.
    return;
  }

  auto clock = reconnectClock_;
  const auto deadline = clock->now() + kReconnectLimit;
  if (userAsked) {
    emitStatus(*s, "reconnecting", "manual reconnect requested", 0);
    // The connection the request replaces is closed before the first
    // attempt, so two connections never write into the session's output at
    // once. Until the new one is made the session has no back end: input is
    // refused and sizes are kept for the attempt.
    std::shared_ptr<sessionBackend> replaced;
    {
      std::lock_guard lk(s->mu);
      replaced = std::exchange(s->backend, nullptr);
    }
    if (replaced) (void)replaced->Close();
  }

  int64_t attempt = 0;
  for (;;) {
    if (isManual(*s)) return;
    if (clock->now() > deadline) {
      std::shared_ptr<sessionBackend> ended;
      {
        std::lock_guard lk(s->mu);
        ended = std::exchange(s->backend, nullptr);
      }
      if (ended) (void)ended->Close();  // releases what the ended one still holds
      emitStatus(*s, "failed", "reconnect timed out after 10 minutes", attempt);
      return;
    }
    if (!(userAsked && attempt == 0)) {
      // The session's end (closing it) cuts the wait short.
      if (!clock->wait(reconnectDelay(attempt), s->done)) return;
    }
    attempt++;
    emitStatus(*s, "reconnecting", "reconnect attempt " + std::to_string(attempt), attempt);

    auto profile = lookupProfile(s->profile);
    if (!profile) {
      emitStatus(*s, "failed", profile.error().message, attempt);
      return;
    }
    int cols, rows;
    Result<std::shared_ptr<sessionBackend>> backend = startSSHBackend(*s, *profile, cols, rows);
    if (backend && *backend) {
      std::shared_ptr<sessionBackend> ended;
      int nowCols, nowRows;
      {
        std::unique_lock lk(s->mu);
        if (s->manual) {
          lk.unlock();
          (void)(*backend)->Close();
          return;
        }
        ended = std::exchange(s->backend, *backend);
        nowCols = s->cols;
        nowRows = s->rows;
      }
      // The ended back end is replaced: release what it still holds.
      if (ended && ended != *backend) (void)ended->Close();
      // A size change made while the attempt ran went nowhere.
      if (nowCols != cols || nowRows != rows) (void)(*backend)->Resize(nowCols, nowRows);
      // A durable tab's screen is tmux's again, with the lines it missed
      // joined above: a line of ours would push one of them out of place.
      if (!s->durable || s->durable->noTmux)
        (void)s->sender().send("\r\n[reconnected at " + localStamp() + "]\r\n");
      emitStatus(*s, "reconnected", "reconnected", attempt);
      releaseHeld(*s, *backend);
      try {
        spawn([this, s, be = *backend] { watchBackend(s->ctx, s, be); });
      } catch (const std::exception&) {
        // Without a watcher a later drop goes unnoticed until the user
        // reconnects; the connection itself works.
      }
      return;
    }
    // Closed during the attempt: nothing more to report.
    if (isManual(*s) || s->ctx.cancelled()) return;
    // A changed or revoked host key will not change back by waiting, and a
    // question the person cancelled (or left unanswered) must not come back
    // on every retry: both end the loop at once.
    if (!backend && (backend.error().is(ErrorKind::HostKey) || backend.error().is(ErrorKind::Canceled))) {
      std::shared_ptr<sessionBackend> ended;
      {
        std::lock_guard lk(s->mu);
        ended = std::exchange(s->backend, nullptr);
      }
      if (ended) (void)ended->Close();
      emitStatus(*s, "failed", backend.error().message, attempt);
      return;
    }
    std::string why = backend ? "connect failed" : backend.error().message;
    if (why.empty()) why = "connect failed";
    emitStatus(*s, "reconnecting", why, attempt);
  }
}

}  // namespace vt::terminal
