#include "base/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vt {

namespace {

// On Linux a thread id names one thread for PRIO_PROCESS.
id_t selfTid() { return static_cast<id_t>(::syscall(SYS_gettid)); }

}  // namespace

int threadNice() {
  errno = 0;
  int n = ::getpriority(PRIO_PROCESS, selfTid());
  return errno == 0 ? n : 0;
}

bool setThreadNice(int nice) { return ::setpriority(PRIO_PROCESS, selfTid(), std::clamp(nice, -20, 19)) == 0; }

void lowerThreadPriority(int steps) {
  if (steps <= 0) return;
  (void)setThreadNice(std::min(19, threadNice() + steps));
}

}  // namespace vt
