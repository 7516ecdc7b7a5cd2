#pragma once
// Timing of the reconnection loop of SSH sessions: the waits before each
// attempt, the overall limit, and the clock the loop reads and waits on. The
// clock is a seam so that tests can run the schedule and the 10-minute limit
// without waiting real minutes.
#include <array>
#include <chrono>
#include <memory>

#include "terminal/channel.h"

namespace vt::terminal {

// Wait before an attempt, indexed by the number of attempts already made in
// the loop; the last entry repeats.
inline constexpr std::array<std::chrono::milliseconds, 5> kReconnectSchedule{
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10),
    std::chrono::seconds(30)};
// A loop gives up once this much time has passed since it began.
inline constexpr std::chrono::minutes kReconnectLimit{10};

inline std::chrono::milliseconds reconnectDelay(int64_t attemptsMade) {
  size_t i = attemptsMade < 0 ? 0 : static_cast<size_t>(attemptsMade);
  return kReconnectSchedule[std::min(i, kReconnectSchedule.size() - 1)];
}

// Time as the reconnection loop sees it.
class ReconnectClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~ReconnectClock() = default;
  virtual Clock::time_point now() = 0;
  // Waits `d`, cut short when `stop` fires. True when the whole wait passed,
  // false when `stop` fired first.
  virtual bool wait(Clock::duration d, const Signal& stop) = 0;
};

// The steady clock. With `speedup` above 1 its time runs that many times
// faster than real time (100: a 1-second wait takes 10 ms and the 10-minute
// limit 6 seconds); for tests.
std::shared_ptr<ReconnectClock> steadyReconnectClock(double speedup = 1.0);

}  // namespace vt::terminal
