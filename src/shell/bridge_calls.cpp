#include "shell/bridge_calls.h"

#include <chrono>
#include <thread>

namespace vt::shell {

// Shared with the workers, so a worker that outlives the pool (a job that
// did not end within the stop wait) still finds its queue and lock.
struct WorkPool::State {
  size_t max = 1;
  int niceSteps = 0;
  mutable std::mutex mu;
  std::condition_variable work;
  std::condition_variable ended;
  std::deque<std::function<void()>> jobs;
  size_t alive = 0;
  size_t idle = 0;
  bool stopped = false;
};

namespace {

bool submitTo(const std::shared_ptr<WorkPool::State>& s, std::function<void()> job);

}  // namespace

WorkPool::WorkPool(size_t workers, int niceSteps, std::chrono::milliseconds stopWait)
    : s_(std::make_shared<State>()), stopWait_(stopWait) {
  s_->max = workers ? workers : 1;
  s_->niceSteps = niceSteps;
}

WorkPool::~WorkPool() {
  stop();
  std::unique_lock lk(s_->mu);
  s_->ended.wait_for(lk, stopWait_, [&] { return s_->alive == 0; });
}

bool WorkPool::submit(std::function<void()> job) { return submitTo(s_, std::move(job)); }

bool WorkPool::Submitter::submit(std::function<void()> job) const { return submitTo(s_, std::move(job)); }

namespace {

bool submitTo(const std::shared_ptr<WorkPool::State>& s, std::function<void()> job) {
  bool spawn = false;
  {
    std::lock_guard lk(s->mu);
    if (s->stopped) return false;
    s->jobs.push_back(std::move(job));
    // `idle` counts the workers waiting for a job, including those already
    // woken for an earlier one that have not taken it yet: a job finds a
    // worker only while the queue is no longer than that count.
    if (s->jobs.size() > s->idle && s->alive < s->max) {
      s->alive++;
      spawn = true;
    }
  }
  if (!spawn) {
    s->work.notify_one();
    return true;
  }
  std::thread([s] {
    lowerThreadPriority(s->niceSteps);
    std::unique_lock lk(s->mu);
    for (;;) {
      s->idle++;
      s->work.wait(lk, [&] { return s->stopped || !s->jobs.empty(); });
      s->idle--;
      if (s->stopped) break;
      auto job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lk.unlock();
      job();
      job = nullptr;  // what the job holds is released outside the lock
      lk.lock();
    }
    s->alive--;
    s->ended.notify_all();
  }).detach();
  return true;
}

}  // namespace

void WorkPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(s_->mu);
    s_->stopped = true;
    dropped.swap(s_->jobs);
  }
  s_->work.notify_all();
}

size_t WorkPool::threads() const {
  std::lock_guard lk(s_->mu);
  return s_->alive;
}

struct CallRunner::Lanes {
  struct Lane {
    std::deque<std::function<void()>> calls;
  };
  mutable std::mutex mu;
  // A lane is in the table while it has calls waiting or one running; its
  // drain job is on the lane pool exactly then.
  std::map<std::string, Lane> table;
  bool stopped = false;
};

CallRunner::CallRunner(CallLimits limits)
    : lanes_(std::make_shared<Lanes>()),
      calls_(limits.callWorkers, 0, limits.stopWait),
      network_(limits.networkWorkers, 0, limits.stopWait),
      laneWorkers_(limits.laneWorkers, 0, limits.stopWait),
      transfers_(limits.transferWorkers, kBackgroundNice, limits.stopWait) {}

CallRunner::~CallRunner() { stop(); }

void CallRunner::runInLane(const std::string& lane, std::function<void()> fn) {
  {
    std::lock_guard lk(lanes_->mu);
    if (lanes_->stopped) return;
    auto [it, added] = lanes_->table.try_emplace(lane);
    it->second.calls.push_back(std::move(fn));
    if (!added) return;  // its drain job is queued or running
  }
  laneWorkers_.submit([lanes = lanes_, pool = laneWorkers_.submitter(), lane] { drain(lanes, pool, lane); });
}

// Static, on what the job holds: a lane call may still be running when the
// runner has been destroyed.
void CallRunner::drain(const std::shared_ptr<Lanes>& lanes, const WorkPool::Submitter& pool, const std::string& lane) {
  for (size_t n = 0;; n++) {
    std::function<void()> call;
    {
      std::lock_guard lk(lanes->mu);
      auto it = lanes->table.find(lane);
      if (it == lanes->table.end()) return;
      // The finished call leaves the front only now, so a call that arrives
      // while one runs queues behind it instead of starting a second drain.
      if (n > 0) it->second.calls.pop_front();
      if (it->second.calls.empty() || lanes->stopped) {
        lanes->table.erase(it);
        return;
      }
      // After a turn the worker goes to other lanes; the rest of this one
      // queues behind them.
      if (n == kLaneTurn) break;
      call = it->second.calls.front();
    }
    call();
  }
  pool.submit([lanes, pool, lane] { drain(lanes, pool, lane); });
}

void CallRunner::runOnPool(std::function<void()> fn) { calls_.submit(std::move(fn)); }

void CallRunner::runNetwork(std::function<void()> fn) { network_.submit(std::move(fn)); }

void CallRunner::runTransfer(std::function<void()> fn) { transfers_.submit(std::move(fn)); }

void CallRunner::stop() {
  {
    std::lock_guard lk(lanes_->mu);
    lanes_->stopped = true;
  }
  laneWorkers_.stop();
  calls_.stop();
  network_.stop();
  transfers_.stop();
}

size_t CallRunner::lanes() const {
  std::lock_guard lk(lanes_->mu);
  return lanes_->table.size();
}

size_t CallRunner::threads() const { return calls_.threads() + network_.threads() + laneWorkers_.threads() + transfers_.threads(); }

}  // namespace vt::shell
