#pragma once
// A bounded blocking FIFO with close. push() blocks while the queue is full
// (back pressure on the producer); pop() blocks while it is empty. After
// close(), pushes fail at once and pops drain what is left, then fail, so no
// thread waits for ever on a queue whose other end has gone.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace vt {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity ? capacity : 1) {}

  // Returns false when the queue is (or becomes) closed; the item is dropped.
  bool push(T item) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(item));
    lk.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Like push, but gives up after `timeout`; returns false on timeout or close.
  template <class Rep, class Period>
  bool pushFor(T item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(mu_);
    if (!notFull_.wait_for(lk, timeout, [&] { return closed_ || q_.size() < cap_; })) return false;
    if (closed_) return false;
    q_.push_back(std::move(item));
    lk.unlock();
    notEmpty_.notify_one();
    return true;
  }

  bool tryPush(T item) { return tryPushKeep(item); }

  // Like tryPush, but moves `item` only when it was pushed: on a full or
  // closed queue it is left as it was, so the caller can offer it again.
  bool tryPushKeep(T& item) {
    std::unique_lock lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(item));
    lk.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Waits up to `timeout` until a push would not wait (there is room, or the
  // queue is closed). True when that is so.
  template <class Rep, class Period>
  bool waitRoomFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(mu_);
    return notFull_.wait_for(lk, timeout, [&] { return closed_ || q_.size() < cap_; });
  }

  // Blocks until an item is there or the queue is closed and empty.
  std::optional<T> pop() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return takeLocked(lk);
  }

  // Waits up to `timeout`; nullopt on timeout or when closed and empty.
  template <class Rep, class Period>
  std::optional<T> popFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(mu_);
    notEmpty_.wait_for(lk, timeout, [&] { return closed_ || !q_.empty(); });
    return takeLocked(lk);
  }

  template <class Clock, class Dur>
  std::optional<T> popUntil(std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lk(mu_);
    notEmpty_.wait_until(lk, deadline, [&] { return closed_ || !q_.empty(); });
    return takeLocked(lk);
  }

  std::optional<T> tryPop() {
    std::unique_lock lk(mu_);
    return takeLocked(lk);
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // True when closed and nothing is left to pop.
  bool drained() const {
    std::lock_guard lk(mu_);
    return closed_ && q_.empty();
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  bool full() const {
    std::lock_guard lk(mu_);
    return q_.size() >= cap_;
  }
  size_t capacity() const { return cap_; }

 private:
  std::optional<T> takeLocked(std::unique_lock<std::mutex>& lk) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    notFull_.notify_one();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace vt
