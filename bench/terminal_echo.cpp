// Echo latency of a local terminal session: single keystrokes into `cat`
// (terminal in raw mode, so cat itself echoes each byte), timed from Input
// to the "terminal:data" event that carries the echo. Keystrokes come at
// random moments (0 to 20 ms apart) so they fall anywhere within the 16 ms
// publish interval, as typing does. Target: p99 within 18 ms.
//
// Usage: bench_terminal_echo [keystrokes]   (or VT_BENCH_KEYS; default 300,
// the full run is 1000).
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "terminal/manager.h"
#include "terminal_common.h"

using namespace bench;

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
  vt::terminal::Manager mgr(store.get(), nullptr, store->KnownHostsPath(), emit);
  auto id = mgr.Open("", "local", 120, 32);
  if (!id) {
    std::fprintf(stderr, "open: %s\n", id.error().message.c_str());
    return 1;
  }
  (void)mgr.Input(*id, "stty raw -echo; exec cat\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::mt19937 rng(42);
  std::uniform_int_distribution<int> gap(0, 20000);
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

  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) { return lat[std::min(lat.size() - 1, static_cast<size_t>(p * lat.size()))]; };
  std::printf("terminal echo latency, %lld keystrokes into cat:\n", keys);
  std::printf("  p50 %.2f ms  p90 %.2f ms  p99 %.2f ms  max %.2f ms  (target p99 <= 18 ms)\n", pct(0.50), pct(0.90),
              pct(0.99), lat.back());
  return 0;
}
