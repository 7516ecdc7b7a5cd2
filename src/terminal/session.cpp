// Output loop and session log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/json.h"
#include "base/thread_priority.h"
#include "base/timeutil.h"
#include "terminal/manager.h"
#include "terminal/session.h"

namespace vt::terminal {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kLogFlushInterval{250};
// A batch this large is published at once instead of waiting for the tick.
constexpr size_t kPublishNowBytes = 131072;
// A session that publishes this much within kStreamWindow is streaming (a
// build log, `cat` of a large file, `yes`): its output loop then runs a few
// nice steps lower until it has been quiet for kStreamQuiet, so the tabs
// someone types in keep the processor on a busy machine. The flood slows
// down only while something else wants the processor.
constexpr size_t kStreamBytes = 1 << 20;
constexpr std::chrono::milliseconds kStreamWindow{1000};
constexpr std::chrono::milliseconds kStreamQuiet{1000};

// Creates `path` and its missing parents with `mode`; an existing folder is
// left as it is.
Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(sysError("mkdir " + path, ENOTDIR));
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') end--;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    Status parent = mkdirAll(path.substr(0, slash), mode);
    if (!parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return fail(sysError("mkdir " + path, err));
  }
  return ok();
}

Clock::time_point nextTick(Clock::time_point start, Clock::time_point now, Clock::duration period) {
  return start + ((now - start) / period + 1) * period;
}

}  // namespace

// ---- LogWriter

LogWriter::LogWriter(int fd, size_t size) : fd_(fd), buf_(new char[size]), size_(size) {}

Status LogWriter::writeOut(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      err_ = sysError("write", errno);
      return fail(*err_);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return ok();
}

Status LogWriter::write(std::string_view data) {
  if (err_) return fail(*err_);
  while (data.size() > size_ - n_) {
    if (n_ == 0) return writeOut(data.data(), data.size());  // larger than the buffer: skip it
    size_t room = size_ - n_;
    std::memcpy(buf_.get() + n_, data.data(), room);
    n_ += room;
    data.remove_prefix(room);
    if (Status st = flush(); !st) return st;
  }
  std::memcpy(buf_.get() + n_, data.data(), data.size());
  n_ += data.size();
  return ok();
}

Status LogWriter::flush() {
  if (err_) return fail(*err_);
  if (n_ == 0) return ok();
  Status st = writeOut(buf_.get(), n_);
  if (st) n_ = 0;
  return st;
}

// ---- Session

Session::Session(std::string id_, std::string profile_, std::string kind_, int cols_, int rows_)
    : id(std::move(id_)),
      profile(std::move(profile_)),
      kind(std::move(kind_)),
      queue(std::make_shared<OutputQueue>(kQueueBlocks)),
      ctx(Context::background()),
      cols(cols_),
      rows(rows_) {
  // The end of the session closes its queue: puts fail from then on, so no
  // back-end reader waits for ever on a queue nobody reads, while the output
  // loop still takes what was queued before.
  ctx.onCancel([q = queue] { q->close(); });
}

Session::~Session() {
  ctx.cancel();
  std::lock_guard lk(mu);
  (void)closeLogLocked();
}

Status Session::flushLog() {
  std::lock_guard lk(mu);
  if (!log) return ok();
  return log->flush();
}

Status Session::closeLog() {
  std::lock_guard lk(mu);
  return closeLogLocked();
}

Status Session::closeLogLocked() {
  if (logFile < 0) return ok();
  if (log) (void)log->flush();
  int rc = ::close(logFile);
  int err = errno;
  logFile = -1;
  log.reset();
  if (rc != 0 && err != EINTR) return fail(sysError("close", err));
  return ok();
}

// ---- Manager: session log and output loop

Status Manager::attachLog(Session& s) {
  if (env.sessionLogs && !env.sessionLogs()) return ok();
  std::string dir = env.logDir;
  if (Status st = mkdirAll(dir, 0700); !st) return st;
  std::string path = dir + "/" + compactUTCStamp(Time::now()) + "-" + s.id + ".log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("open " + path, errno));
  std::lock_guard lk(s.mu);
  s.logFile = fd;
  s.log = std::make_unique<LogWriter>(fd, kLogBufferBytes);
  return ok();
}

namespace {

// "<YYYYMMDD>T<HHMMSS>-<36-character id>.log": the id of a session log, or
// empty for every other name (the process log, files someone else put there).
std::string sessionLogID(const std::string& name) {
  constexpr size_t kStamp = 15, kID = 36;
  if (name.size() != kStamp + 1 + kID + 4 || !name.ends_with(".log")) return "";
  for (size_t i = 0; i < kStamp; i++) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (i == 8 ? name[i] != 'T' : !digit) return "";
  }
  if (name[kStamp] != '-') return "";
  std::string id = name.substr(kStamp + 1, kID);
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return "";
  return id;
}

}  // namespace

Status Manager::PruneLogs() {
  std::lock_guard pruneLock(pruneMu_);
  const std::string dir = env.logDir;
  if (dir.empty()) return ok();
  std::set<std::string> open = opening_;
  {
    std::shared_lock lk(mu);
    for (const auto& [id, s] : sessions) open.insert(id);
  }
  struct Log {
    std::string path;
    struct timespec mtime;
    uint64_t size;
  };
  std::vector<Log> removable;
  uint64_t total = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? ok() : fail(sysError("read " + dir, ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string path = it->path().string();
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    total += static_cast<uint64_t>(st.st_size);
    const std::string id = sessionLogID(it->path().filename().string());
    if (id.empty() || open.contains(id)) continue;
    removable.push_back({path, st.st_mtim, static_cast<uint64_t>(st.st_size)});
  }
  // Oldest first (last written, then by name, which starts with the
  // opening time).
  std::sort(removable.begin(), removable.end(), [](const Log& a, const Log& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.path < b.path;
  });
  const auto oldest = std::chrono::system_clock::now() - env.logLimits.maxAge;
  const time_t ageLimit = std::chrono::system_clock::to_time_t(oldest);
  for (const auto& log : removable) {
    const bool tooOld = log.mtime.tv_sec < ageLimit;
    if (!tooOld && total <= env.logLimits.maxBytes) break;
    if (::unlink(log.path.c_str()) == 0 || errno == ENOENT) total -= std::min(total, log.size);
  }
  return ok();
}

void Manager::publishData(const Session& s, std::string_view batch) {
  if (!emit) return;
  // The TerminalDataEvent form, built in place so the batch is copied only
  // once (into the event's text).
  Json j = Json::object();
  j["sessionID"] = s.id;
  j["data"] = toValidUTF8(batch);
  j["bytes"] = static_cast<int64_t>(batch.size());
  emit("terminal:data", std::move(j));
}

void Manager::flushLoop(std::shared_ptr<Session> s) {
  // Publishing: at most one event per interval, plus one for every 128 KiB
  // of a burst. Output that comes after a quiet spell (nothing published
  // for an interval) goes out at once: that is a keystroke's echo or a
  // prompt, which someone waits for. What follows it within the interval
  // waits for the interval's end, so a stream is still published in
  // batches. The log is written out on a fixed grid from the loop's start.
  // The loop only wakes for work: an idle session sleeps in the queue until
  // output or its end arrives.
  constexpr auto kNever = Clock::time_point::max();
  const auto start = Clock::now();
  const auto interval = publishInterval_;
  // When the next publication may go out; from the end of the previous one,
  // so a publisher that had to wait does not make the next one come early.
  auto publishFree = start;
  std::string pending;
  pending.reserve(kPublishNowBytes + kMaxBlockBytes);
  auto publishAt = kNever;  // next publish tick, while a batch is pending
  auto flushAt = kNever;    // next log flush tick, while the log buffer holds bytes

  // Once the session has ended its queue is closed and the loop takes what
  // is left. After an exit all of it still goes to the page, which shows the
  // shell's last words; after the user closed the session the page has
  // dropped the tab, so what was still queued goes to the log only.
  bool logOnly = false;
  bool endSeen = false;

  // A batch never ends inside a UTF-8 character: the character's first
  // bytes wait for the rest in the next batch, so output cut by a read or
  // a batch boundary does not show as replacement characters on both sides.
  // A lone unfinished character is held for one tick only, so bytes that
  // never get completed are still shown (replaced) without much delay.
  bool tailHeld = false;
  const int baseNice = threadNice();
  bool lowered = false;
  auto windowStart = start;
  size_t windowBytes = 0;
  auto lastPublished = start;
  // Publishes `pending` up to its last complete character (or whole when
  // `whole`); returns whether bytes are left waiting.
  auto publishPending = [&](bool whole) {
    size_t cut = whole ? pending.size() : utf8CompletePrefix(pending);
    if (cut == 0 && !tailHeld) {
      tailHeld = true;
      return true;
    }
    if (cut == 0) cut = pending.size();
    publishData(*s, std::string_view(pending).substr(0, cut));
    lastPublished = Clock::now();
    publishFree = lastPublished + interval;
    if (lastPublished - windowStart >= kStreamWindow) {
      windowStart = lastPublished;
      windowBytes = 0;
    }
    windowBytes += cut;
    if (!lowered && windowBytes >= kStreamBytes) {
      lowerThreadPriority();
      lowered = true;
    }
    pending.erase(0, cut);
    tailHeld = false;
    return !pending.empty();
  };

  for (;;) {
    auto deadline = std::min(publishAt, flushAt);
    std::optional<std::string> block = deadline == kNever ? s->queue->pop() : s->queue->popUntil(deadline);
    if (block) {
      // Back to full weight once the stream has stopped. A process without
      // the right to lower a nice value again (RLIMIT_NICE) stays lowered;
      // that only matters while other work competes for the processor.
      if (lowered && Clock::now() - lastPublished >= kStreamQuiet) lowered = !setThreadNice(baseNice);
      if (!endSeen && s->queue->closed()) {
        endSeen = true;
        std::lock_guard lk(s->mu);
        logOnly = s->manual;
      }
      if (!block->empty()) {
        bool logPending = false;
        {
          std::lock_guard lk(s->mu);
          if (s->log) {
            (void)s->log->write(*block);  // a failed log keeps its error and takes nothing more
            logPending = s->log->buffered() > 0;
          }
        }
        if (!logOnly) pending.append(*block);
        if (pending.size() >= kPublishNowBytes) {
          publishPending(false);
          publishAt = kNever;
        }
        if ((!pending.empty() && publishAt == kNever) || (logPending && flushAt == kNever)) {
          auto now = Clock::now();
          // After a quiet spell this is now: the blocks already waiting
          // are taken first, then the batch goes out.
          if (!pending.empty() && publishAt == kNever) publishAt = std::max(now, publishFree);
          if (logPending && flushAt == kNever) flushAt = nextTick(start, now, kLogFlushInterval);
        }
      }
      if (publishAt == kNever && flushAt == kNever) continue;
      // Blocks that are already waiting are taken before a tick that has
      // come due, so a burst is batched by size; a tick late by a whole
      // interval is served anyway, so a steady stream cannot hold it back.
      auto now = Clock::now();
      auto late = [&](Clock::time_point t) { return t != kNever && now - t >= kPublishInterval; };
      if (!late(publishAt) && !late(flushAt)) continue;
    } else if (s->queue->drained()) {
      // The session's context ended (its queue is closed) and everything
      // queued before has been taken.
      break;
    }
    if (publishAt == kNever && flushAt == kNever) continue;
    auto now = Clock::now();
    if (now >= publishAt) {
      bool wasHeld = tailHeld;
      bool left = !pending.empty() && publishPending(false);
      // A lone unfinished character just held waits one interval for
      // the rest of it.
      if (left && tailHeld && !wasHeld)
        publishAt = now + interval;
      else
        publishAt = left ? std::max(now, publishFree) : kNever;
    }
    if (now >= flushAt) {
      (void)s->flushLog();
      flushAt = kNever;
    }
  }

  if (!pending.empty()) publishPending(true);
  (void)s->closeLog();
  s->done.fire();
}

}  // namespace vt::terminal
