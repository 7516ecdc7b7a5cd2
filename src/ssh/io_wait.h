#pragma once
// Waiting on a socket under a deadline and a vt::Context, shared by the
// TCP dial and the SSH handshake: poll() wakes at once on cancellation
// through an eventfd that the context's callback writes.
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/context.h"

namespace vt::ssh::detail {

using Clock = std::chrono::steady_clock;

// An eventfd that becomes readable when the context is cancelled, so a
// poll() on a socket wakes at once. Shared with the callback, which may
// still run after this object is gone.
class CancelWaker {
 public:
  explicit CancelWaker(const Context& ctx) : ctx_(ctx), fd_(std::make_shared<Fd>()) {
    fd_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto f = fd_;
    id_ = ctx_.onCancel([f] {
      uint64_t one = 1;
      if (f->fd >= 0) (void)!::write(f->fd, &one, sizeof one);
    });
  }
  ~CancelWaker() { ctx_.removeCallback(id_); }
  CancelWaker(const CancelWaker&) = delete;
  CancelWaker& operator=(const CancelWaker&) = delete;

  int fd() const { return fd_->fd; }
  bool cancelled() const { return ctx_.cancelled(); }

 private:
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  Context ctx_;
  std::shared_ptr<Fd> fd_;
  uint64_t id_ = 0;
};

// Milliseconds left until `deadline`, rounded up; 0 once it has passed.
int remainingMs(Clock::time_point deadline);

enum class Wait { Ready, Timeout, Canceled, Failed };

// Waits for `events` on `fd`, the deadline or cancellation.
Wait waitFd(int fd, short events, const CancelWaker& waker, Clock::time_point deadline, int* err = nullptr);

}  // namespace vt::ssh::detail
