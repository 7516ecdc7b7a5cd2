#include "terminal/channel.h"

namespace vt::terminal {

void Signal::fire() {
  {
    std::lock_guard lk(mu_);
    if (fired_) return;
    fired_ = true;
  }
  cv_.notify_all();
}

bool Signal::fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

void Signal::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return fired_; });
}

bool Signal::waitFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return fired_; });
}

void DoneChannel::finish(Status result) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    value_ = std::move(result);
    closed_ = true;
  }
  cv_.notify_all();
}

bool DoneChannel::finished() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Status DoneChannel::takeLocked() {
  if (!value_) return ok();
  Status v = std::move(*value_);
  value_.reset();
  return v;
}

std::optional<Status> DoneChannel::receive(const Context& ctx) {
  // The cancellation hook only wakes us; it must not be registered while
  // holding mu_, because an already ended context runs it at once.
  // A hook that already left the context's table may still run after we
  // return, so it holds only a weak reference.
  std::weak_ptr<DoneChannel> weak = weak_from_this();
  uint64_t hook = ctx.onCancel([weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lk(self->mu_);
      self->cv_.notify_all();
    }
  });
  std::optional<Status> out;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || ctx.cancelled(); });
    if (closed_) out = takeLocked();
  }
  if (hook) ctx.removeCallback(hook);
  return out;
}

Status DoneChannel::receive() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_; });
  return takeLocked();
}

}  // namespace vt::terminal
