#pragma once
// Where bridge calls run. A session's calls (input, resize, close,
// reconnect) go to that session's lane and run one after another in the
// order the page made them, so two resizes of one tab cannot land out of
// order; every other call runs on a small pool of workers.
//
// Both run on a bounded number of threads:
// - the call pool has kCallWorkers. Its calls can block for a while
//   (starting a local shell, the keyring over D-Bus, a connection test of up
//   to 8 s, later file transfers); six let a few slow ones run while quick
//   ones (profiles, settings) still find a worker, and a keyring that stops
//   answering holds at most six threads instead of one per call. Calls
//   beyond that wait in the pool's queue, in order.
// - transfers (uploads, downloads, copies and moves of files and trees) run
//   on kTransferWorkers threads of their own: they last as long as their
//   data takes, and on the call pool a few of them would hold up every
//   listing and settings call behind them. Transfers beyond that wait their
//   turn in order; the page keeps the same count (files/transfers.js) and
//   shows those as waiting from the moment it makes the call. Their threads (and the threads they start) run a few
//   nice steps below the rest: a tree of thousands of files keeps both
//   cores busy together with the server, and the page and the window must
//   still get the processor when they need it.
// - lanes run on kLaneWorkers threads of their own, so typing never waits
//   behind slow calls of the pool. A lane is an entry in a table that holds
//   its waiting calls; it lives only while it has calls, so a session leaves
//   nothing behind, and a busy lane gives its worker up after a few calls so
//   one flooding tab does not hold back the others.
// Workers are started when work arrives and end when the runner stops.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread_priority.h"

namespace vt::shell {

// A fixed-size set of worker threads over one FIFO queue.
class WorkPool {
 public:
  // Workers run `niceSteps` below the nice value of the thread that starts
  // them (0: the same).
  explicit WorkPool(size_t workers, int niceSteps = 0);
  // Stops, then waits up to `kStopWait` for running jobs to end; workers
  // still busy after that are left to finish on their own.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // False once stopped (the job is dropped).
  bool submit(std::function<void()> job);
  // Drops queued jobs and lets every worker end after its current job.
  void stop();
  // Worker threads alive now.
  size_t threads() const;

  static constexpr auto kStopWaitMs = 5000;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

class CallRunner {
 public:
  static constexpr size_t kCallWorkers = 6;
  static constexpr size_t kLaneWorkers = 4;
  static constexpr size_t kTransferWorkers = 4;
  // Calls a lane runs back to back before its worker serves other lanes.
  static constexpr size_t kLaneTurn = 16;

  CallRunner(size_t callWorkers = kCallWorkers, size_t laneWorkers = kLaneWorkers);
  ~CallRunner();

  // Runs `fn` after every earlier call of the same lane has returned.
  void runInLane(const std::string& lane, std::function<void()> fn);
  void runOnPool(std::function<void()> fn);
  void runTransfer(std::function<void()> fn);
  void stop();

  // For tests: lanes that hold calls, and threads alive.
  size_t lanes() const;
  size_t threads() const;

 private:
  struct Lanes;
  void drain(const std::string& lane);

  std::shared_ptr<Lanes> lanes_;
  WorkPool calls_;
  WorkPool laneWorkers_;
  WorkPool transfers_{kTransferWorkers, kBackgroundNice};
};

}  // namespace vt::shell
