#pragma once
// One file moved through our SFTP client, the way the benchmarks time it:
// the whole file read from or written to local disk in one pass, the
// remote handle opened and closed, the connection closed at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sftpclient/client.h"

namespace sshbench {

// CPU seconds (user and system) of this process (RUSAGE_SELF) or of its
// waited-for children (RUSAGE_CHILDREN).
inline double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The CPU time spent by every process below some roots (sshd listeners:
// the per-connection processes and the SFTP server behind them), sampled
// every 50 ms on a thread of its own, as each process's last reading. Read
// from /proc rather than from what the listener reaps: a session's
// processes are not all waited for by their parents, and their time would
// be lost. A process's last 50 ms (its exit) may be missed.
class ServerCpu {
 public:
  explicit ServerCpu(std::vector<pid_t> roots) : roots_(std::move(roots)), thread_([this] { run(); }) {}
  ~ServerCpu() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ServerCpu(const ServerCpu&) = delete;
  ServerCpu& operator=(const ServerCpu&) = delete;

  // CPU seconds seen so far, after one more look and after the roots' last
  // children have gone (up to five seconds), so a reading after a transfer
  // includes the end of its session.
  double seconds() {
    for (int i = 0; i < 500 && anyChildren(); i++) ::usleep(10000);
    sample();
    std::lock_guard lk(mu_);
    double total = 0;
    for (const auto& [id, ticks] : last_) total += static_cast<double>(ticks);
    return total / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  static std::string slurp(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[1024];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
  }
  static std::vector<pid_t> children(pid_t pid) {
    std::vector<pid_t> out;
    std::string text = slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (const char* p = text.c_str(); *p;) {
      char* end;
      long v = std::strtol(p, &end, 10);
      if (end == p) break;
      out.push_back(static_cast<pid_t>(v));
      p = end;
    }
    return out;
  }
  bool anyChildren() const {
    for (pid_t r : roots_)
      if (!children(r).empty()) return true;
    return false;
  }
  void sample() {
    std::vector<pid_t> todo;
    for (pid_t r : roots_)
      for (pid_t c : children(r)) todo.push_back(c);
    while (!todo.empty()) {
      pid_t pid = todo.back();
      todo.pop_back();
      for (pid_t c : children(pid)) todo.push_back(c);
      std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
      auto p = stat.rfind(')');
      if (p == std::string::npos) continue;
      // After the command: state, then fields 4 to 22; utime and stime are
      // the 14th and 15th, the start time the 22nd (with the pid, a
      // process's identity).
      unsigned long long utime = 0, stime = 0, start = 0;
      if (std::sscanf(stat.c_str() + p + 2,
                      "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %*d %*d %llu", &utime,
                      &stime, &start) != 3)
        continue;
      std::lock_guard lk(mu_);
      last_[{pid, start}] = utime + stime;
    }
  }
  void run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      lk.unlock();
      sample();
      lk.lock();
      cv_.wait_for(lk, std::chrono::milliseconds(50), [this] { return stop_; });
    }
  }

  std::vector<pid_t> roots_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<std::pair<pid_t, unsigned long long>, unsigned long long> last_;
  std::thread thread_;
};

// Which directions a benchmark runs: VT_BENCH_DIRECTIONS=upload or download
// (default both).
inline bool directionWanted(bool upload) {
  const char* e = std::getenv("VT_BENCH_DIRECTIONS");
  if (!e || !*e) return true;
  return std::string_view(e).find(upload ? "up" : "down") != std::string_view::npos;
}

inline off_t fileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Writes `bytes` of a fixed pattern that does not compress to `path`.
inline void writePatternFile(const std::string& path, long long bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>(i * 2654435761u >> 13);
  for (long long left = bytes; left > 0;) {
    size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(block.size())));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) break;
    left -= static_cast<long long>(n);
  }
  ::close(fd);
}

// Uploads `local` to `remote` (or downloads `remote` to `local`) on `c`,
// then closes `c`. An error names the step that failed.
inline vt::Status moveFile(vt::sftpclient::Client& c, const vt::Context& ctx, bool upload, const std::string& local,
                           const std::string& remote) {
  namespace proto = vt::sftpclient::proto;
  int fd = upload ? ::open(local.c_str(), O_RDONLY | O_CLOEXEC)
                  : ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return vt::fail("open " + local);
  vt::Status result;
  if (upload) {
    auto h = c.open(ctx, remote, proto::kOpenWrite | proto::kOpenCreate | proto::kOpenTruncate,
                    proto::Attrs::withPermissions(0644));
    if (!h) return ::close(fd), vt::fail(h.error());
    auto n = c.writeFile(ctx, *h, 0, [&](char* buf, size_t cap) -> vt::Result<size_t> {
      ssize_t r = ::read(fd, buf, cap);
      if (r < 0) return vt::fail("read failed");
      return static_cast<size_t>(r);
    });
    auto cl = c.closeHandle(ctx, *h);
    if (!n) result = vt::fail(n.error());
    else if (!cl) result = vt::fail(cl.error());
  } else {
    auto h = c.open(ctx, remote, proto::kOpenRead);
    if (!h) return ::close(fd), vt::fail(h.error());
    auto n = c.readFile(ctx, *h, 0, UINT64_MAX, [&](std::string_view b) -> vt::Status {
      for (size_t off = 0; off < b.size();) {
        ssize_t w = ::write(fd, b.data() + off, b.size() - off);
        if (w <= 0) return vt::fail("write failed");
        off += static_cast<size_t>(w);
      }
      return vt::ok();
    });
    (void)c.closeHandle(ctx, *h);
    if (!n) result = vt::fail(n.error());
  }
  ::close(fd);
  c.close();
  return result;
}

}  // namespace sshbench
