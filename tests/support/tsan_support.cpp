// Linked into the test programs of the ThreadSanitizer build only: two gaps
// of the sanitizer itself (g++ 12's), closed so that what it reports is about
// our code.
#include <pthread.h>
#include <time.h>

#include <thread>

// libstdc++ waits for a timed mutex against the steady clock with
// pthread_mutex_clocklock, which this sanitizer does not intercept: it never
// sees such a lock taken and reports its unlock as "unlock of an unlocked
// mutex". Waiting through pthread_mutex_timedlock, which it intercepts, lets
// it see the lock; the deadline moves to the real-time clock, which is exact
// enough for tests.
extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline) {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
  timespec now{}, real{};
  clock_gettime(clock, &now);
  clock_gettime(CLOCK_REALTIME, &real);
  long long left = (static_cast<long long>(deadline->tv_sec) - now.tv_sec) * 1000000000LL +
                   (deadline->tv_nsec - now.tv_nsec);
  if (left < 0) left = 0;
  long long at = real.tv_nsec + left;
  timespec until{};
  until.tv_sec = real.tv_sec + static_cast<time_t>(at / 1000000000LL);
  until.tv_nsec = static_cast<long>(at % 1000000000LL);
  return pthread_mutex_timedlock(mutex, &until);
}

namespace {

// The sanitizer starts a thread of its own when a program makes its first
// thread. Tests that compare this process's threads before and after some
// work (to catch leaked threads) would count it; making one thread before
// main starts it before any test looks.
const bool backgroundThreadStarted = [] {
  std::thread([] {}).join();
  return true;
}();

}  // namespace
