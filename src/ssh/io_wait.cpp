/*
 * Waits on a socket with poll() in rounds, checking cancellation and then the deadline before each
 * one, so both win over a ready socket.
 */
#include "ssh/io_wait.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstdint>

namespace vt::ssh::detail {

int remainingMs(Clock::time_point deadline) {
  // Rounded up, so a wait never ends before the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // Capped to fit poll()'s int; waitFd simply starts another round when a capped wait runs out.
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

Wait waitFd(int fd, short events, const CancelWaker& waker, Clock::time_point deadline, int* err) {
  for (;;) {
    if (waker.cancelled()) return Wait::Canceled;
    int ms = remainingMs(deadline);
    if (ms == 0) return Wait::Timeout;
    pollfd p[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    int n = ::poll(p, 2, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (err) *err = errno;
      return Wait::Failed;
    }
    if (n == 0) continue;  // the deadline check above decides
    if (p[1].revents) return Wait::Canceled;
    // Errors and hang-ups count as Ready too.
    if (p[0].revents) return Wait::Ready;
  }
}

}  // namespace vt::ssh::detail
