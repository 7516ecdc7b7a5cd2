// Throughput of a local terminal session against the physical limit.
//
// A program prints N bytes (head -c N /dev/zero | tr '\0' x) into a
// pseudo-terminal. Measured twice per round:
//   bare     a plain reader on the pty master, 32 KiB reads, bytes dropped;
//   session  the same program as the shell of a local session: Open to the
//            last byte published as "terminal:data", through the queue, the
//            output loop, the session log on disk and the event payloads.
// Reported: MB/s of each, the ratio session/bare (target >= 0.8), and the
// resident memory of the process during the session run (target: flat).
//
// Usage: bench_terminal_throughput [bytes]   (or VT_BENCH_BYTES; default
// 256 MiB, the full run is 1073741824). VT_BENCH_ROUNDS sets the rounds (2).
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/terminal_env.h"
#include "terminal/manager.h"
#include "terminal_common.h"

using namespace bench;

namespace {

std::string writeProducer(const std::string& dir, long long bytes) {
  std::string path = dir + "/producer.sh";
  std::ofstream(path) << "#!/bin/sh\nhead -c " << bytes << " /dev/zero | tr '\\0' x\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

struct Run {
  double seconds = 0;
  long long bytes = 0;
  long rssBase = 0, rssMax = 0;
  size_t events = 0;
  size_t reads = 0;
  double cpu = 0;  // this process's CPU seconds (the shell's own excluded)
};

// Samples the process's resident memory until stopped.
class RssSampler {
 public:
  RssSampler() : th_([this] {
    while (!stop_) {
      max_ = std::max(max_.load(), rssKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }) {}
  long stop() {
    stop_ = true;
    th_.join();
    return max_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> max_{0};
  std::thread th_;
};

Run bare(const std::string& producer, long long bytes) {
  Run r;
  r.rssBase = rssKiB();
  RssSampler rss;
  double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  int master = -1;
  winsize ws{32, 120, 0, 0};
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    ::execl(producer.c_str(), producer.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<char> buf(32768);
  for (;;) {
    ssize_t n = ::read(master, buf.data(), buf.size());
    if (n > 0) {
      r.bytes += n;
      r.reads++;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = cpuSeconds() - cpu0;
  ::close(master);
  int st;
  ::waitpid(pid, &st, 0);
  r.rssMax = rss.stop();
  if (r.bytes != bytes) std::fprintf(stderr, "bare reader got %lld bytes, wanted %lld\n", r.bytes, bytes);
  return r;
}

Run session(const std::string& producer, long long bytes) {
  TempDir data;
  auto store = makeStore(data.path(), producer);
  std::mutex mu;
  std::condition_variable cv;
  long long got = 0;
  size_t events = 0;
  bool exited = false;
  Clock::time_point last;
  auto emit = [&](const std::string& name, vt::Json payload) {
    std::lock_guard lk(mu);
    if (name == "terminal:data") {
      got += payload["bytes"].get<long long>();
      events++;
      last = Clock::now();
    } else if (name == "terminal:exit") {
      exited = true;
    }
    cv.notify_all();
  };
  vt::terminal::Manager mgr(vt::app::terminalEnvironment(store.get(), nullptr), emit);

  Run r;
  r.rssBase = rssKiB();
  RssSampler rss;
  double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  auto id = mgr.Open("", "local", 120, 32);
  if (!id) {
    std::fprintf(stderr, "open: %s\n", id.error().message.c_str());
    std::exit(1);
  }
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return exited; });
    r.seconds = std::chrono::duration<double>(last - t0).count();
    r.bytes = got;
    r.events = events;
  }
  r.cpu = cpuSeconds() - cpu0;
  r.rssMax = rss.stop();
  (void)mgr.Close(*id);
  if (r.bytes != bytes) std::fprintf(stderr, "session published %lld bytes, wanted %lld\n", r.bytes, bytes);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  long long bytes = argOr(argc, argv, "VT_BENCH_BYTES", 256LL << 20);
  long long rounds = 2;
  if (const char* e = getenv("VT_BENCH_ROUNDS"); e && *e) rounds = std::max(1LL, std::atoll(e));
  TempDir dir;
  std::string producer = writeProducer(dir.path(), bytes);

  std::printf("terminal throughput: %lld bytes through a pty, %lld rounds (best of each)\n", bytes, rounds);
  Run bestBare, bestSession;
  for (long long i = 0; i < rounds; i++) {
    Run b = bare(producer, bytes);
    Run s = session(producer, bytes);
    std::printf(
        "  round %lld: bare %.0f MB/s (%zu B per read, %.2f s CPU), session %.0f MB/s (%zu events, %.2f s CPU), "
        "session RSS %ld -> max %ld KiB\n",
        i + 1, b.bytes / b.seconds / 1e6, b.reads ? static_cast<size_t>(b.bytes) / b.reads : 0, b.cpu,
        s.bytes / s.seconds / 1e6, s.events, s.cpu, s.rssBase, s.rssMax);
    if (bestBare.seconds == 0 || b.seconds < bestBare.seconds) bestBare = b;
    if (bestSession.seconds == 0 || s.seconds < bestSession.seconds) bestSession = s;
  }
  double bareRate = bestBare.bytes / bestBare.seconds / 1e6;
  double sessRate = bestSession.bytes / bestSession.seconds / 1e6;
  std::printf("bare reader      %8.0f MB/s  (%.2f s)\n", bareRate, bestBare.seconds);
  std::printf("local session    %8.0f MB/s  (%.2f s, %zu data events)\n", sessRate, bestSession.seconds,
              bestSession.events);
  std::printf("ratio            %8.2f      (target >= 0.80)\n", sessRate / bareRate);
  std::printf("CPU of this process per GiB: bare reader %.2f s, session %.2f s (the printing shell excluded)\n",
              bestBare.cpu * (1 << 30) / bestBare.bytes, bestSession.cpu * (1 << 30) / bestSession.bytes);
  std::printf("session RSS      %ld KiB before, %ld KiB max during the run (+%ld KiB)\n", bestSession.rssBase,
              bestSession.rssMax, bestSession.rssMax - bestSession.rssBase);
  return 0;
}
