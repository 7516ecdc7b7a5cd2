/*
 * Copies of a context share one State, whose done flag goes from false to true once and wakes
 * waiters. Parent and child are linked by callbacks holding weak pointers, so neither keeps the
 * other alive. A timeout adds a detached thread that cancels the child.
 */
#include "base/context.h"

#include <map>
#include <thread>

namespace vt {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  uint64_t nextID = 1;
  std::map<uint64_t, std::function<void()>> callbacks;

  void cancel() {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    // Run without the lock: a cancelled child's own hook locks its parent's mutex, which would
    // deadlock if it were still held here.
    for (auto& [id, fn] : cbs) fn();
  }
};

Context::Context() : s_(std::make_shared<State>()) {}
Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::child() const {
  auto st = std::make_shared<State>();
  std::weak_ptr<State> weak = st;
  // On a cancelled parent this runs at once and returns 0; the child starts out cancelled and the
  // hook below never runs.
  uint64_t id = onCancel([weak] {
    if (auto s = weak.lock()) s->cancel();
  });
  // Once the child is cancelled on its own, drop its hook from the parent so
  // long-lived parents do not collect dead callbacks.
  std::weak_ptr<State> parent = s_;
  {
    std::lock_guard lk(st->mu);
    st->callbacks[st->nextID++] = [parent, id] {
      if (auto p = parent.lock()) {
        std::lock_guard lk2(p->mu);
        p->callbacks.erase(id);
      }
    };
  }
  return Context(st);
}

Context Context::withTimeout(std::chrono::milliseconds timeout) const {
  Context c = child();
  std::weak_ptr<State> weak = c.s_;
  std::thread([weak, timeout] {
    auto s = weak.lock();
    if (!s) return;
    std::unique_lock lk(s->mu);
    if (!s->cv.wait_for(lk, timeout, [&] { return s->done; })) {
      // cancel() locks the same mutex.
      lk.unlock();
      s->cancel();
    }
  }).detach();
  return c;
}

void Context::cancel() const { s_->cancel(); }

bool Context::cancelled() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

bool Context::sleepFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return s_->done; });
}

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

uint64_t Context::onCancel(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->nextID++;
      s_->callbacks[id] = std::move(fn);
      return id;
    }
  }
  // Called outside the lock, so fn may use this context; 0 is never a real id, as nextID starts at
  // 1.
  fn();
  return 0;
}

void Context::removeCallback(uint64_t id) const {
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

}  // namespace vt
