#pragma once
// One file moved through our SFTP client, the way the benchmarks time it:
// the whole file read from or written to local disk in one pass, the
// remote handle opened and closed, the connection closed at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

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

// CPU seconds (user and system) of the waited-for children of process
// `pid`: for an sshd listener, what the sessions it served and reaped
// spent (sshd's own side of each connection and the SFTP server behind it).
// A session counts once the listener has reaped it, so the reading waits
// (up to five seconds) until the listener has no child left.
inline double reapedCpuSeconds(pid_t pid) {
  auto slurp = [](const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[1024];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
  };
  const std::string proc = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 500 && !slurp(proc + "/task/" + std::to_string(pid) + "/children").empty(); i++) ::usleep(10000);
  std::string stat = slurp(proc + "/stat");
  // Fields after the command's closing parenthesis, from the third on:
  // cutime and cstime are the 16th and 17th.
  auto p = stat.rfind(')');
  if (p == std::string::npos) return -1;
  unsigned long long v[2] = {};
  if (std::sscanf(stat.c_str() + p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %llu %llu", &v[0],
                  &v[1]) != 2)
    return -1;
  return static_cast<double>(v[0] + v[1]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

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
