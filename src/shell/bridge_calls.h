#pragma once
// Where bridge calls run. A session's calls (input, resize, close,
// reconnect) go to that session's lane and run one after another in the
// order the page made them, so two resizes of one tab cannot land out of
// order; every other call runs on a pool of workers.
//
// Every pool has a bounded number of threads:
// - network calls (the remote pane's calls, connection tests, opening a
//   terminal, the assistant's request) have kNetworkWorkers. Each can wait
//   for a server for up to its own deadline (30 s for a file call, more for
//   the assistant), so a server that stops answering can hold several of
//   them; they get workers apart from the quick local calls, and enough of
//   them that a second profile's pane still gets through while one server
//   hangs.
// - the call pool (profiles, settings, the keyring, local files) has
//   kCallWorkers. Its calls are mostly quick, some can block for a while
//   (the keyring over D-Bus); six let a few slow ones run while quick ones
//   still find a worker, and a keyring that stops answering holds at most
//   six threads instead of one per call.
//   Calls beyond a pool's bound wait in its queue, in order.
// - transfers (uploads, downloads, copies and moves of files and trees) run
//   on kTransferWorkers threads of their own: they last as long as their
//   data takes, and on the call pool a few of them would hold up every
//   listing and settings call behind them. Transfers beyond that wait their
//   turn in order; the page keeps the same count (files/transfers.js) and
//   shows those as waiting from the moment it makes the call. Their threads
//   (and the threads they start) run a few nice steps below the rest: a
//   tree of thousands of files keeps both cores busy together with the
//   server, and the page and the window must still get the processor when
//   they need it.
// - lanes run on kLaneWorkers threads of their own, so typing never waits
//   behind slow calls of the pool. A lane is an entry in a table that holds
//   its waiting calls; it lives only while it has calls, so a session leaves
//   nothing behind, and a busy lane gives its worker up after a few calls so
//   one flooding tab does not hold back the others.
// Workers are started when work arrives (one for every job that no idle
// worker is free to take) and end when the runner stops. A job may outlive
// the runner (its destructor waits only a bounded time), so jobs hold what
// they use by shared ownership, never the runner itself.
#include <chrono>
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

// A bounded set of worker threads over one FIFO queue.
class WorkPool {
 public:
  // How long the destructor waits for running jobs.
  static constexpr std::chrono::milliseconds kStopWait{5000};

  // Workers run `niceSteps` below the nice value of the thread that starts
  // them (0: the same).
  explicit WorkPool(size_t workers, int niceSteps = 0, std::chrono::milliseconds stopWait = kStopWait);
  // Stops, then waits up to `stopWait` for running jobs to end; workers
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

  struct State;
  // Queues jobs on the pool without holding the pool object: a job that
  // queues a follow-up keeps one of these, and after the pool is gone its
  // submit refuses as a stopped pool's does.
  class Submitter {
   public:
    bool submit(std::function<void()> job) const;

   private:
    friend class WorkPool;
    explicit Submitter(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };
  Submitter submitter() const { return Submitter(s_); }

 private:
  std::shared_ptr<State> s_;
  std::chrono::milliseconds stopWait_;
};

// Sizes of a CallRunner's pools (tests make them small).
struct CallLimits {
  size_t callWorkers = 6;
  size_t networkWorkers = 16;
  size_t laneWorkers = 4;
  size_t transferWorkers = 4;
  std::chrono::milliseconds stopWait = WorkPool::kStopWait;
};

class CallRunner {
 public:
  static constexpr size_t kCallWorkers = CallLimits{}.callWorkers;
  static constexpr size_t kNetworkWorkers = CallLimits{}.networkWorkers;
  static constexpr size_t kLaneWorkers = CallLimits{}.laneWorkers;
  static constexpr size_t kTransferWorkers = CallLimits{}.transferWorkers;
  // Calls a lane runs back to back before its worker serves other lanes.
  static constexpr size_t kLaneTurn = 16;

  explicit CallRunner(CallLimits limits = {});
  ~CallRunner();

  // Runs `fn` after every earlier call of the same lane has returned.
  void runInLane(const std::string& lane, std::function<void()> fn);
  void runOnPool(std::function<void()> fn);
  void runNetwork(std::function<void()> fn);
  void runTransfer(std::function<void()> fn);
  void stop();

  // For tests: lanes that hold calls, and threads alive.
  size_t lanes() const;
  size_t threads() const;

 private:
  struct Lanes;
  static void drain(const std::shared_ptr<Lanes>& lanes, const WorkPool::Submitter& pool, const std::string& lane);

  std::shared_ptr<Lanes> lanes_;
  WorkPool calls_;
  WorkPool network_;
  WorkPool laneWorkers_;
  WorkPool transfers_;
};

}  // namespace vt::shell
