#pragma once
// Cancellation context passed to long work. Cancelling a parent cancels its
// children; waiting on a context wakes as soon as it is cancelled, so no
// thread sleeps past the end of the work it serves.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vt {

class Context {
 public:
  // A fresh root context that is never cancelled unless cancel() is called.
  static Context background();
  // A child: cancelled when this one is, or on its own.
  Context child() const;
  // A child that cancels itself after `timeout`.
  Context withTimeout(std::chrono::milliseconds timeout) const;

  void cancel() const;
  bool cancelled() const;
  // Sleeps up to `d`; returns true when the context was cancelled (early or not).
  bool sleepFor(std::chrono::steady_clock::duration d) const;
  // Blocks until cancelled.
  void wait() const;
  // Registers a callback run once on cancellation (at once when already
  // cancelled). Returns an id for removeCallback.
  uint64_t onCancel(std::function<void()> fn) const;
  void removeCallback(uint64_t id) const;

  Context();  // same as background()

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace vt
