#pragma once
// Small synchronisation pieces shared by the session manager and its back
// ends: a one-shot signal and a one-value result channel. Both can be waited
// on together with a Context, so a waiter never outlives the work it serves.
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace vt::terminal {

// Fired once, never reset. Waiters wake at once when it fires.
class Signal {
 public:
  void fire();
  bool fired() const;
  void wait() const;
  // True when the signal fired within `d`.
  bool waitFor(std::chrono::steady_clock::duration d) const;
  template <class Clock, class Dur>
  bool waitUntil(std::chrono::time_point<Clock, Dur> deadline) const {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, deadline, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// The end result of a back end: room for one value, closed after it. The
// first receive yields the value; later receives see the channel closed and
// yield no error, as a receive on a closed channel yields the zero value.
// Always held by shared_ptr (a context hook keeps a weak reference to it).
class DoneChannel : public std::enable_shared_from_this<DoneChannel> {
 public:
  // Delivers the end result and closes the channel. Only the first call has
  // an effect; it never waits.
  void finish(Status result);
  bool finished() const;
  // Waits for the value (or the closed channel). Returns nullopt only when
  // `ctx` ends first.
  std::optional<Status> receive(const Context& ctx);
  // Waits without a context.
  Status receive();

 private:
  Status takeLocked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::optional<Status> value_;
};

}  // namespace vt::terminal
