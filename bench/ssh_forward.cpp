// Local port forwarding against OpenSSH's client (`ssh -N -L`), in the same
// run, through the same throwaway sshd on 127.0.0.1 with the same key:
//   - one stream of 1 GiB (VT_BENCH_BYTES) from a server behind the forward:
//     MiB/s, target >= 1.0x ssh's;
//   - 100 connections at once, each taking 10 MiB: total time, target <=
//     1.0x ssh's;
//   - a 64-byte request and its 64-byte answer over one connection to an
//     echo server, 2,000 times: p50 and p99, target <= 1.1x ssh's.
// Each measurement runs VT_BENCH_RUNS times (default 3), ours and ssh's
// taking turns; the medians are compared. Every received byte is counted.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "fixtures/tcp_targets.h"
#include "ssh/client_config.h"
#include "ssh/forward.h"
#include "ssh_common.h"

namespace {

using sshbench::Clock;
using sshbench::median;
using sshbench::ms;
using vt::testing::TcpTarget;

// Reads until the server closes; the bytes read.
uint64_t drain(int fd) {
  static thread_local std::vector<char> buf(256 * 1024);
  uint64_t n = 0;
  for (;;) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    n += static_cast<uint64_t>(r);
  }
  return n;
}

// Waits until something accepts on 127.0.0.1:port.
bool waitListening(int port, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    int fd = vt::testing::connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// MiB/s of one stream of `bytes`, or -1.
double stream(int port, uint64_t bytes) {
  auto t0 = Clock::now();
  int fd = vt::testing::connectLoopback(port);
  if (fd < 0) return -1;
  uint64_t got = drain(fd);
  ::close(fd);
  double s = ms(Clock::now() - t0) / 1000;
  if (got != bytes) {
    std::fprintf(stderr, "stream: %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(bytes));
    return -1;
  }
  return static_cast<double>(bytes) / (1 << 20) / s;
}

// Milliseconds for `conns` connections at once to take `each` bytes each.
double many(int port, int conns, uint64_t each) {
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int i = 0; i < conns; i++)
    ts.emplace_back([&] {
      int fd = vt::testing::connectLoopback(port);
      if (fd < 0 || drain(fd) != each) bad++;
      if (fd >= 0) ::close(fd);
    });
  for (auto& t : ts) t.join();
  double t = ms(Clock::now() - t0);
  if (bad) {
    std::fprintf(stderr, "many: %d connections short\n", bad.load());
    return -1;
  }
  return t;
}

// Round trips of 64 bytes, in microseconds.
std::vector<double> roundTrips(int port, int count) {
  std::vector<double> out;
  int fd = vt::testing::connectLoopback(port);
  if (fd < 0) return out;
  char req[64], ans[64];
  std::memset(req, 'q', sizeof req);
  for (int i = 0; i < count + 100; i++) {
    auto t0 = Clock::now();
    if (::send(fd, req, sizeof req, MSG_NOSIGNAL) != sizeof req) break;
    size_t got = 0;
    while (got < sizeof ans) {
      ssize_t r = ::recv(fd, ans + got, sizeof ans - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got != sizeof ans) break;
    if (i >= 100) out.push_back(ms(Clock::now() - t0) * 1000);  // the first 100 warm up
  }
  ::close(fd);
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  sshbench::Setup setup;
  if (auto why = setup.start(); !why.empty()) {
    std::printf("ssh_forward: skipped: %s\n", why.c_str());
    return 0;
  }
  const uint64_t bytes = static_cast<uint64_t>(sshbench::bytesArg(argc, argv, 1LL << 30));
  const int runs = std::max(1, std::getenv("VT_BENCH_RUNS") ? std::atoi(std::getenv("VT_BENCH_RUNS")) : 3);
  constexpr int kConns = 100;
  constexpr uint64_t kEach = 10ull << 20;
  constexpr int kTrips = 2000;

  TcpTarget big(TcpTarget::Mode::Source, "", bytes);
  TcpTarget small(TcpTarget::Mode::Source, "", kEach);
  TcpTarget echo(TcpTarget::Mode::Echo);

  // Ours: one profile, three local forwards.
  const int ours[3] = {vt::testing::unusedLoopbackPort(), vt::testing::unusedLoopbackPort(),
                       vt::testing::unusedLoopbackPort()};
  const std::string knownHosts = setup.dir + "/known_hosts";
  vt::ssh::ForwardEnv env;
  env.config = [&](const vt::models::Profile& p) { return vt::ssh::SSHClientConfig(&setup.secrets, knownHosts, p); };
  vt::ssh::Forwarder fw(env);
  vt::models::Profile p = setup.profile();
  p.Forwards = std::vector<vt::models::Forward>{{"big", "local", "", ours[0], "127.0.0.1", big.port(), false},
                                                {"small", "local", "", ours[1], "127.0.0.1", small.port(), false},
                                                {"echo", "local", "", ours[2], "127.0.0.1", echo.port(), false}};
  if (auto st = fw.start(p); !st) {
    std::printf("ssh_forward: %s\n", st.error().message.c_str());
    return 1;
  }
  // OpenSSH's client with the same three forwards.
  const int theirs[3] = {vt::testing::unusedLoopbackPort(), vt::testing::unusedLoopbackPort(),
                         vt::testing::unusedLoopbackPort()};
  std::vector<std::string> extra{"-N"};
  const int targets[3] = {big.port(), small.port(), echo.port()};
  for (int i = 0; i < 3; i++) {
    extra.push_back("-L");
    extra.push_back(std::to_string(theirs[i]) + ":127.0.0.1:" + std::to_string(targets[i]));
  }
  auto ssh = vt::testing::spawnProcess(setup.ssh(extra, ""), {}, "", setup.dir + "/ssh.log");
  for (int port : theirs)
    if (!waitListening(port, std::chrono::seconds(20))) {
      std::printf("ssh_forward: ssh -L did not listen: %s\n", vt::testing::readFile(setup.dir + "/ssh.log").c_str());
      vt::testing::stopProcess(ssh.pid);
      return 1;
    }
  // Ours is up once a byte comes through.
  for (int i = 0; i < 200; i++) {
    auto rt = roundTrips(ours[2], 1);
    if (!rt.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::printf("ssh_forward: local forward vs ssh -N -L, %d runs, loopback sshd\n", runs);
  std::vector<double> tOurs, tSsh, mOurs, mSsh, p50Ours, p50Ssh, p99Ours, p99Ssh;
  for (int r = 0; r < runs; r++) {
    // Turns alternate, so a neighbour's load falls on both alike.
    for (int side : r % 2 ? std::vector<int>{1, 0} : std::vector<int>{0, 1}) {
      const int* ports = side == 0 ? ours : theirs;
      double t = stream(ports[0], bytes);
      double m = many(ports[1], kConns, kEach);
      auto trips = roundTrips(ports[2], kTrips);
      (side == 0 ? tOurs : tSsh).push_back(t);
      (side == 0 ? mOurs : mSsh).push_back(m);
      (side == 0 ? p50Ours : p50Ssh).push_back(percentile(trips, 0.50));
      (side == 0 ? p99Ours : p99Ssh).push_back(percentile(trips, 0.99));
    }
    std::printf("  run %d: 1 stream %7.1f / %7.1f MiB/s   %d x 10 MiB %7.0f / %7.0f ms   64 B p50 %5.0f / %5.0f us  "
                "p99 %5.0f / %5.0f us  (ours / ssh)\n",
                r + 1, tOurs.back(), tSsh.back(), kConns, mOurs.back(), mSsh.back(), p50Ours.back(), p50Ssh.back(),
                p99Ours.back(), p99Ssh.back());
  }
  vt::testing::stopProcess(ssh.pid);
  fw.stopAll();

  const double t = median(tOurs) / median(tSsh), m = median(mOurs) / median(mSsh),
               a = median(p50Ours) / median(p50Ssh), b = median(p99Ours) / median(p99Ssh);
  std::printf("median: 1 stream of %llu MiB %.1f vs %.1f MiB/s (ratio %.2f, target >= 1.0)\n",
              static_cast<unsigned long long>(bytes >> 20), median(tOurs), median(tSsh), t);
  std::printf("median: %d x 10 MiB %.0f vs %.0f ms (ratio %.2f, target <= 1.0)\n", kConns, median(mOurs),
              median(mSsh), m);
  std::printf("median: 64 B round trip p50 %.0f vs %.0f us (ratio %.2f), p99 %.0f vs %.0f us (ratio %.2f), target <= 1.1\n",
              median(p50Ours), median(p50Ssh), a, median(p99Ours), median(p99Ssh), b);
  return 0;
}
