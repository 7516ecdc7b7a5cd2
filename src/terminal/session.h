#pragma once
// One open terminal session: its output queue, its session log and its back
// end. The manager's table owns it from Open to Close; the output loop, the
// watcher and background connections hold it too while they run.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "terminal/backend.h"
#include "terminal/channel.h"

namespace vt::terminal {

// Buffer in front of a session log file.
inline constexpr size_t kLogBufferBytes = 262144;

// A buffered writer over a file descriptor that keeps its first error: once a
// write or flush failed, everything after it is dropped and the error stays.
class LogWriter {
 public:
  LogWriter(int fd, size_t size);
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  Status write(std::string_view data);
  Status flush();
  // Bytes waiting in the buffer.
  size_t buffered() const { return n_; }

 private:
  Status writeOut(const char* p, size_t n);

  int fd_;
  // Left uninitialised: an idle session touches only what it writes.
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t n_ = 0;
  std::optional<Error> err_;
};

struct Session {
  Session(std::string id, std::string profile, std::string kind, int cols, int rows);
  ~Session();

  // Guards logFile, log, backend, status, cols, rows, manual.
  std::mutex mu;
  const std::string id;
  const std::string profile;
  const std::string kind;
  const std::shared_ptr<OutputQueue> queue;
  int logFile = -1;
  std::unique_ptr<LogWriter> log;
  std::shared_ptr<sessionBackend> backend;
  // The session's own context; cancel() ends it.
  const Context ctx;
  void cancel() const { ctx.cancel(); }
  // Fired by the output loop when it ends.
  Signal done;
  std::string status;
  int cols;
  int rows;
  bool manual = false;
  // A durable SSH tab's tmux session; null for other tabs. Set before the
  // session is in the table.
  std::shared_ptr<DurableLink> durable;
  // Input typed while a durable tab has no connection, sent after the
  // re-attach (guarded by mu).
  std::string held;
  // Held by a reconnection loop for its whole run; taken before mu.
  std::mutex reconnMu;
  // Makes the exit event happen at most once.
  std::once_flag exited;

  // Send side of the queue, for back ends.
  OutputSender sender() const { return OutputSender(queue); }

  Status flushLog();
  Status closeLog();
  Status closeLogLocked();
};

}  // namespace vt::terminal
