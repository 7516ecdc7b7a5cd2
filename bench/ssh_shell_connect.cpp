// Connect time of the SSH shell back end against OpenSSH's own client, same
// key, same throwaway sshd (127.0.0.1), one run.
//
//   session       startSSHTerminal until the remote login shell's first
//                 output (TCP, handshake with host-key check, public-key
//                 authentication, session channel, pty, shell, first bytes);
//                 also its own phases from the timings line;
//   ssh true      `ssh host true`: TCP, handshake, authentication, a command
//                 that ends at once, teardown (the comparison asked for);
//   ssh -tt       `ssh -tt host` until the login shell's first output: the
//                 same work as the session.
// Target: the session no slower than OpenSSH. Medians of N runs.
//
// Usage: bench_ssh_shell_connect [runs]   (default 15)
#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <regex>

#include "ssh_common.h"
#include "terminal/ssh_terminal.h"

using namespace sshbench;

namespace {

struct Phases {
  double dial = 0, handshake = 0, shell = 0, total = 0, firstOutput = 0;
};

// One session start until the first block after the timings line.
bool sessionOnce(Setup& setup, const std::string& knownHosts, Phases* out) {
  auto q = std::make_shared<vt::terminal::OutputQueue>(vt::terminal::kQueueBlocks);
  auto t0 = Clock::now();
  auto b = vt::terminal::startSSHTerminal(vt::Context(), setup.profile(), &setup.secrets, knownHosts, 120, 32,
                                          vt::terminal::OutputSender(q));
  if (!b) {
    std::fprintf(stderr, "session: %s\n", b.error().message.c_str());
    return false;
  }
  auto line = q->popFor(std::chrono::seconds(10));
  auto first = q->popFor(std::chrono::seconds(10));
  auto t1 = Clock::now();
  (void)(*b)->Close();
  if (!line || !first) return false;
  std::smatch m;
  static const std::regex re(R"(dial=(\d+)ms handshake=(\d+)ms shell=(\d+)ms total=(\d+)ms)");
  if (std::regex_search(*line, m, re)) {
    out->dial = std::stod(m[1]);
    out->handshake = std::stod(m[2]);
    out->shell = std::stod(m[3]);
    out->total = std::stod(m[4]);
  }
  out->firstOutput = ms(t1 - t0);
  return true;
}

// `ssh -tt host` until its first output byte; the client is then stopped.
double opensshFirstOutput(const Setup& setup) {
  return firstOutputMs(setup.ssh({"-tt"}, ""));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  Setup setup;
  if (auto why = setup.start(); !why.empty()) {
    std::printf("ssh_shell_connect: skipped: %s\n", why.c_str());
    return 0;
  }
  const std::string knownHosts = setup.dir + "/known_hosts";
  // One of each first: host keys recorded, files in the page cache.
  Phases warm;
  if (!sessionOnce(setup, knownHosts, &warm)) return 1;
  (void)runQuiet(setup.ssh({}, "true"));

  std::vector<double> first, dial, hs, shell, total, sshTrue, sshTT;
  for (int i = 0; i < runs; i++) {
    Phases p;
    if (sessionOnce(setup, knownHosts, &p)) {
      first.push_back(p.firstOutput);
      dial.push_back(p.dial);
      hs.push_back(p.handshake);
      shell.push_back(p.shell);
      total.push_back(p.total);
    }
    double t = runQuiet(setup.ssh({}, "true"));
    if (t > 0) sshTrue.push_back(t);
    double f = opensshFirstOutput(setup);
    if (f > 0) sshTT.push_back(f);
  }
  std::printf("ssh_shell_connect: medians of %d runs, ed25519 key, 127.0.0.1\n", runs);
  std::printf("  session to first shell output  %7.1f ms  (dial %.0f, handshake+auth %.0f, shell %.0f, timings total %.0f)\n",
              median(first), median(dial), median(hs), median(shell), median(total));
  std::printf("  ssh host true                  %7.1f ms  (ratio session/ssh-true %.2f, target <= 1)\n",
              median(sshTrue), median(sshTrue) > 0 ? median(first) / median(sshTrue) : 0);
  std::printf("  ssh -tt host, first output     %7.1f ms  (ratio session/ssh-tt %.2f)\n", median(sshTT),
              median(sshTT) > 0 ? median(first) / median(sshTT) : 0);
  return first.size() == static_cast<size_t>(runs) ? 0 : 1;
}
