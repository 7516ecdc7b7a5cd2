// Echo latency of a local terminal session: single keystrokes into `cat`
// (terminal in raw mode, so cat itself echoes each byte), timed from Input
// to the "terminal:data" event that carries the echo. Keystrokes come at
// random moments (0 to 32 ms apart, a whole number of publish intervals, so
// every point within the 16 ms interval is equally likely), as typing does. Target: p99 within 18 ms. For scale the
// same keystrokes also go through a bare pty to cat, read back directly: the
// wake-up chain of this machine without any batching.
//
// Usage: bench_terminal_echo [keystrokes]   (or VT_BENCH_KEYS; default 300,
// the full run is 1000).
#include <pty.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "app/terminal_env.h"
#include "terminal/manager.h"
#include "terminal_common.h"

using namespace bench;

namespace {

std::vector<double> sorted(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v;
}
double pct(const std::vector<double>& v, double p) { return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))]; }

// Keystrokes into cat on a pty, each echo read straight from the master.
std::vector<double> bareEcho(long long keys) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", "stty raw -echo; exec cat", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> gap(0, 32000);
  std::vector<double> lat;
  char c;
  for (long long i = 0; i < keys; i++) {
    std::this_thread::sleep_for(std::chrono::microseconds(gap(rng)));
    char key = static_cast<char>('a' + i % 26);
    auto t0 = Clock::now();
    if (::write(master, &key, 1) != 1 || ::read(master, &c, 1) != 1) break;
    lat.push_back(ms(Clock::now() - t0));
  }
  ::close(master);
  ::kill(pid, SIGKILL);
  int st;
  ::waitpid(pid, &st, 0);
  return sorted(lat);
}

}  // namespace

int main(int argc, char** argv) {
  long long keys = argOr(argc, argv, "VT_BENCH_KEYS", 300);
  setenv("SHELL", "/bin/sh", 1);
  TempDir data;
  auto store = makeStore(data.path());

  std::mutex mu;
  std::condition_variable cv;
  std::string received;
  auto emit = [&](const std::string& name, vt::Json payload) {
    if (name != "terminal:data") return;
    std::lock_guard lk(mu);
    received += payload["data"].get_ref<const std::string&>();
    cv.notify_all();
  };
  vt::terminal::Manager mgr(vt::app::terminalEnvironment(store.get(), nullptr), emit);
  auto id = mgr.Open("", "local", 120, 32);
  if (!id) {
    std::fprintf(stderr, "open: %s\n", id.error().message.c_str());
    return 1;
  }
  (void)mgr.Input(*id, "stty raw -echo; exec cat\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::mt19937 rng(42);
  std::uniform_int_distribution<int> gap(0, 32000);
  std::vector<double> lat;
  lat.reserve(static_cast<size_t>(keys));
  for (long long i = 0; i < keys; i++) {
    std::this_thread::sleep_for(std::chrono::microseconds(gap(rng)));
    char key = static_cast<char>('a' + i % 26);
    size_t before;
    {
      std::lock_guard lk(mu);
      before = received.size();
    }
    auto t0 = Clock::now();
    (void)mgr.Input(*id, std::string(1, key));
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(5), [&] { return received.size() > before; })) {
      std::fprintf(stderr, "no echo for keystroke %lld\n", i);
      return 1;
    }
    lat.push_back(ms(Clock::now() - t0));
  }
  (void)mgr.Close(*id);

  lat = sorted(lat);
  auto bare = bareEcho(keys);
  std::printf("terminal echo latency, %lld keystrokes into cat:\n", keys);
  std::printf("  session   p50 %6.2f ms  p90 %6.2f ms  p99 %6.2f ms  max %6.2f ms  (target p99 <= 18 ms)\n",
              pct(lat, 0.50), pct(lat, 0.90), pct(lat, 0.99), lat.back());
  if (!bare.empty())
    std::printf("  bare pty  p50 %6.2f ms  p90 %6.2f ms  p99 %6.2f ms  max %6.2f ms  (no batching, for scale)\n",
                pct(bare, 0.50), pct(bare, 0.90), pct(bare, 0.99), bare.back());
  return 0;
}
