// Cost of idle local sessions: 20 shells at their prompt. Reported: the
// resident memory this process gains for them and the shells' own, the CPU
// time and the context switches (wake-ups) of this process over an idle
// window, and the events published in it (must be none).
//
// Usage: bench_terminal_idle [seconds]   (or VT_BENCH_IDLE_SECONDS; default 5).
#include <dirent.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "app/terminal_env.h"
#include "terminal/manager.h"
#include "terminal_common.h"

using namespace bench;

namespace {

// Resident memory of this process's children (the shells), in KiB.
long childrenRssKiB() {
  long total = 0;
  std::string self = std::to_string(getpid());
  DIR* d = opendir("/proc");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream st(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(st, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    long ppid;
    if (std::sscanf(line.c_str() + close + 2, "%c %ld", &state, &ppid) != 2) continue;
    if (std::to_string(ppid) == self) total += statusKiB("VmRSS", e->d_name);
  }
  closedir(d);
  return total;
}

long switches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kSessions = 20;
  long long seconds = argOr(argc, argv, "VT_BENCH_IDLE_SECONDS", 5);
  setenv("SHELL", "/bin/sh", 1);
  TempDir data;
  auto store = makeStore(data.path());
  std::atomic<long> events{0};
  auto emit = [&](const std::string&, vt::Json) { events++; };
  vt::terminal::Manager mgr(vt::app::terminalEnvironment(store.get(), nullptr), emit);

  long rss0 = rssKiB();
  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; i++) {
    auto id = mgr.Open("", "local", 120, 32);
    if (!id) {
      std::fprintf(stderr, "open: %s\n", id.error().message.c_str());
      return 1;
    }
    ids.push_back(*id);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // prompts printed and published
  long rss1 = rssKiB();
  long shells = childrenRssKiB();
  long threads = statusKiB("Threads");

  long ev0 = events;
  double cpu0 = cpuSeconds();
  long sw0 = switches();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpuSeconds() - cpu0;
  long sw = switches() - sw0;
  long ev = events - ev0;
  for (const auto& id : ids) (void)mgr.Close(id);

  std::printf("%d idle local sessions (/bin/sh at its prompt), %.1f s idle window:\n", kSessions, wall);
  std::printf("  this process: +%ld KiB resident (%.0f KiB per session), %ld threads\n", rss1 - rss0,
              static_cast<double>(rss1 - rss0) / kSessions, threads);
  std::printf("  the shells:   %ld KiB resident in all\n", shells);
  std::printf("  idle CPU:     %.4f s (%.3f %% of one core), %ld context switches (%.1f per second)\n", cpu,
              100.0 * cpu / wall, sw, sw / wall);
  std::printf("  events published while idle: %ld\n", ev);
  return 0;
}
