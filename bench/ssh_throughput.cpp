// Throughput of the SSH shell back end against OpenSSH's own client, on the
// same throwaway sshd (127.0.0.1) in one run.
//
// A remote `head -c N /dev/zero` prints N bytes into the remote login
// shell's pseudo-terminal. Measured per round:
//   session   an SSH terminal session (this program's back end): from the
//             Input of the command to its last byte published as
//             "terminal:data", through the connection's owner thread, the
//             queue, the output loop, the session log on disk and the event
//             payloads;
//   openssh   `ssh -tt host 'head -c N /dev/zero' > /dev/null`: the same
//             remote pty path; its time minus the median time of
//             `ssh -tt host true` (connection set-up and teardown);
//   raw       (for reference) the same without -tt: no remote pty at all,
//             which a terminal session cannot do without.
// Reported: MB/s of each and the ratio session/openssh (target >= 0.9).
//
// Usage: bench_ssh_throughput [bytes]   (or VT_BENCH_BYTES; default
// 268435456, the full run is 1073741824). VT_BENCH_ROUNDS sets the rounds (3).
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "config/store.h"
#include "ssh_common.h"
#include "app/terminal_env.h"
#include "terminal/manager.h"
#include "terminal/ssh_terminal.h"

using namespace sshbench;

namespace {

// What the page would get: counts the published bytes and watches the
// stream for a marker (also one split across two events).
class Page {
 public:
  vt::Emitter emitter() {
    return [this](const std::string& name, vt::Json payload) {
      std::lock_guard lk(mu_);
      if (name == "terminal:status") {
        status_ = payload["status"].get<std::string>();
      } else if (name == "terminal:data") {
        bytes_ += payload["bytes"].get<int64_t>();
        const auto& d = payload["data"].get_ref<const std::string&>();
        if (!marker_.empty() && !found_) {
          std::string junction = carry_ + d.substr(0, marker_.size());
          found_ = junction.find(marker_) != std::string::npos || d.find(marker_) != std::string::npos;
        }
        carry_ = (carry_ + d.substr(d.size() > 64 ? d.size() - 64 : 0));
        if (carry_.size() > 64) carry_.erase(0, carry_.size() - 64);
      }
      cv_.notify_all();
    };
  }
  bool waitStatus(const std::string& s, std::chrono::seconds t = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] { return status_ == s; });
  }
  // Counting starts again; the next waitMarker waits for `marker` from now on.
  void expect(const std::string& marker) {
    std::lock_guard lk(mu_);
    marker_ = marker;
    found_ = false;
    bytes_ = 0;
  }
  bool waitMarker(std::chrono::seconds t) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] { return found_; });
  }
  int64_t bytes() {
    std::lock_guard lk(mu_);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string status_, carry_, marker_;
  bool found_ = false;
  int64_t bytes_ = 0;
};

// Seconds for N bytes through a session, or < 0 on failure.
double sessionRun(Setup& setup, long long n) {
  vt::testing::removeTree(setup.dir + "/data");
  auto store = vt::config::Store::NewStore(setup.dir + "/data");
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().message.c_str());
    return -1;
  }
  auto made = (*store)->CreateProfile(setup.profile());
  if (!made) {
    std::fprintf(stderr, "profile: %s\n", made.error().message.c_str());
    return -1;
  }
  Page page;
  double seconds = -1;
  {
    vt::terminal::Manager mgr(vt::app::terminalEnvironment(store->get(), &setup.secrets), page.emitter(),
                              vt::terminal::startSSHTerminal);
    auto id = mgr.Open(made->ID, "ssh", 120, 32);
    if (!id || !page.waitStatus("running")) {
      std::fprintf(stderr, "session did not connect\n");
      return -1;
    }
    page.expect("READY\r\n");
    (void)mgr.Input(*id, "echo R''EADY\n");
    if (!page.waitMarker(std::chrono::seconds(30))) {
      std::fprintf(stderr, "session: no prompt\n");
      return -1;
    }
    page.expect("BENCH-END\r\n");
    auto t0 = Clock::now();
    (void)mgr.Input(*id, "head -c " + std::to_string(n) + " /dev/zero; echo B''ENCH-END\n");
    if (page.waitMarker(std::chrono::seconds(600))) seconds = ms(Clock::now() - t0) / 1000;
    if (page.bytes() < n) {
      std::fprintf(stderr, "session: only %lld of %lld bytes published\n", static_cast<long long>(page.bytes()), n);
      seconds = -1;
    }
    (void)mgr.Close(*id);
  }
  vt::testing::removeTree(setup.dir + "/data");  // the session log holds all N bytes
  return seconds;
}

double mbps(long long n, double seconds) { return seconds > 0 ? n / seconds / 1e6 : 0; }

// CPU seconds (user + system) used so far by this process or by its
// waited-for children.
double cpuSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const long long n = bytesArg(argc, argv, 268435456LL);
  const char* r = std::getenv("VT_BENCH_ROUNDS");
  const int rounds = r ? std::max(1, std::atoi(r)) : 3;
  Setup setup;
  if (auto why = setup.start(); !why.empty()) {
    std::printf("ssh_throughput: skipped: %s\n", why.c_str());
    return 0;
  }
  const std::string cmd = "head -c " + std::to_string(n) + " /dev/zero";

  // Connection cost of the OpenSSH runs, taken off their times.
  std::vector<double> overhead;
  for (int i = 0; i < 3; i++) overhead.push_back(runQuiet(setup.ssh({"-tt"}, "true")));
  const double setupMs = median(overhead);

  std::printf("ssh_throughput: %lld bytes of /dev/zero through the remote pty, %d rounds\n", n, rounds);
  std::printf("  (openssh -tt connect+teardown %.0f ms, subtracted)\n", setupMs);
  std::vector<double> sess, open, raw, sessCpu, openCpu;
  for (int i = 0; i < rounds; i++) {
    double c0 = cpuSeconds(RUSAGE_SELF);
    double s = sessionRun(setup, n);
    double c1 = cpuSeconds(RUSAGE_SELF);
    double k0 = cpuSeconds(RUSAGE_CHILDREN);
    double o = runQuiet(setup.ssh({"-tt"}, cmd));
    double k1 = cpuSeconds(RUSAGE_CHILDREN);
    double w = runQuiet(setup.ssh({}, cmd));
    sessCpu.push_back((c1 - c0) / (n / 1e9));
    openCpu.push_back((k1 - k0) / (n / 1e9));
    double os = o > 0 ? (o - setupMs) / 1000 : -1;
    double ws = w > 0 ? (w - setupMs) / 1000 : -1;
    std::printf("  round %d: session %7.1f MB/s  openssh -tt %7.1f MB/s  raw channel %7.1f MB/s\n", i + 1,
                mbps(n, s), mbps(n, os), mbps(n, ws));
    if (s > 0) sess.push_back(mbps(n, s));
    if (os > 0) open.push_back(mbps(n, os));
    if (ws > 0) raw.push_back(mbps(n, ws));
  }
  double ms_ = median(sess), mo = median(open), mr = median(raw);
  std::printf("median: session %.1f MB/s, openssh -tt %.1f MB/s (ratio %.2f, target >= 0.9), raw channel %.1f MB/s\n",
              ms_, mo, mo > 0 ? ms_ / mo : 0, mr);
  // The client side's own CPU cost, which a busy machine does not skew: the
  // whole session (connection thread, output loop, log, events) against the
  // ssh process.
  std::printf("client CPU per GB: session %.2f s (incl. output loop, log and events), ssh -tt %.2f s\n",
              median(sessCpu), median(openCpu));
  return sess.size() == static_cast<size_t>(rounds) ? 0 : 1;
}
