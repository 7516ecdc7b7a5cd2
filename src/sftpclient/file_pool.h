#pragma once
// The file copies of one tree transfer, several at a time.
//
// A tree of small files moved one file after the other spends nearly all
// its time waiting for round trips (open, write, close, rename: each one a
// reply to wait for), and a single file's pipelining cannot help. So the
// walk of a tree stays on the transfer's thread (it makes the folders, in
// order, before any file below them is queued) and hands each file to a
// pool of up to `width` threads of its own, started as needed and joined by
// finish().
//
// Failures keep the meaning of a walk in order: the error returned is that
// of the first file, in the order the walk queued them, that failed. When a
// file fails, the files queued after it are dropped or cancelled (their
// contexts end; their own errors no longer count), while the ones before it
// run to their end, since one of them may fail too and come first. A
// cancel of the transfer's context ends every file.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vt::sftpclient {

// Files of one tree transfer in flight at once.
inline constexpr int kFilesInFlight = 8;

class FilePool {
 public:
  // One file's copy, run under a context of its own (a child of the pool's).
  using Job = std::function<Status(const Context&)>;

  FilePool(const Context& ctx, int width = kFilesInFlight);
  // finish() if it has not run.
  ~FilePool();
  FilePool(const FilePool&) = delete;
  FilePool& operator=(const FilePool&) = delete;

  // Queues a file's copy after every one queued before. Waits while `width`
  // files are queued and not yet started, so a walk of a huge tree stays
  // only a little ahead of the copies. Returns false, without queuing, once
  // a file has failed: the walk should stop, as everything it would queue
  // comes after that file.
  bool submit(Job job);
  // Waits for every queued file and ends the threads. `walked` is the
  // walk's own result: its error counts as a failure after every file
  // queued so far (one that comes from a refused submit() is ignored).
  // Returns the first failure in walk order, or success.
  Status finish(Status walked = ok());

  // The most files that ran at once (for tests and diagnostics).
  int peakRunning() const;

 private:
  struct Queued {
    uint64_t index;
    Job job;
  };
  void work();
  // Notes a failure of the file at `index`; keeps the first in walk order
  // and ends whatever comes after it. Under mu.
  void failedLocked(uint64_t index, Error e);

  const Context ctx_;
  const int width_;
  mutable std::mutex mu;
  std::condition_variable cv;  // work queued, a file ended, or stopping
  std::deque<Queued> queue;
  std::map<uint64_t, Context> running;
  std::optional<std::pair<uint64_t, Error>> first;
  uint64_t next = 0;
  int idle = 0;
  int peak = 0;
  bool stopping = false;
  bool finished = false;
  std::vector<std::thread> threads;
};

}  // namespace vt::sftpclient
