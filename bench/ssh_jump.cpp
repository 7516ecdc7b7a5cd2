// Connections through one jump host against OpenSSH's `-J`, in one run, on
// two throwaway sshds of 127.0.0.1 (the jump host and the target), same key
// for both and each side's default ciphers:
//
//   connect   a terminal session through the jump host (startSSHTerminal
//             with the application's kind of dialer) until the login
//             shell's first output, against `ssh -tt -J jump target` until
//             its first output byte. Target: ours <= 1.0x OpenSSH's time.
//             Medians of N runs, the two sides taking turns.
//   sftp      one file of B bytes uploaded and downloaded through the jump
//             host by our SFTP client, against `sftp -J` (a batch with one
//             put or get); connection set-up included. Target: ours >= 1.0x
//             OpenSSH's throughput. Beside the CPU seconds per GiB of each
//             client, what the two servers spent per GiB serving it.
//
// OpenSSH reads a configuration file of the benchmark's own (key, known
// hosts in the benchmark's folder), which `-J` hands on to the ssh it runs
// for the jump; nothing of the user's home is read or written.
//
// Usage: bench_ssh_jump [bytes]   (or VT_BENCH_BYTES; default 1073741824)
//        VT_BENCH_CONNECT_RUNS=<n> connect runs (default 15); VT_BENCH_RUNS=<n>
//        transfers of each direction and side (default 1; more add medians
//        and the spread of the ratios); VT_BENCH_CELLS=connect or sftp runs
//        one part only; VT_BENCH_DIRECTIONS=upload or download one direction.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "sftpclient/client.h"
#include "ssh/client_config.h"
#include "ssh/jump.h"
#include "sftp_common.h"
#include "ssh_common.h"
#include "terminal/ssh_terminal.h"

using namespace sshbench;
using vt::Context;
using vt::Result;
using vt::Status;
using vt::sftpclient::Client;
namespace proto = vt::sftpclient::proto;

namespace {

struct JumpSetup {
  Setup target;  // the target server, the key, the secret store
  vt::testing::Sshd jump;
  std::string sshConfig;
  std::string knownHosts;  // ours

  std::string start() {
    if (auto why = target.start(); !why.empty()) return why;
    jump.setExtraConfig("AllowTcpForwarding yes\n");
    if (auto why = jump.start(); !why.empty()) return why;
    jump.authorize(target.key.publicLine);
    sshConfig = target.dir + "/ssh_config";
    vt::testing::writeFile(sshConfig,
                           "Host *\n"
                           "  IdentityFile " + target.key.privatePath + "\n"
                           "  IdentitiesOnly yes\n"
                           "  BatchMode yes\n"
                           "  StrictHostKeyChecking accept-new\n"
                           "  UserKnownHostsFile " + target.dir + "/openssh_known_hosts\n"
                           "  GlobalKnownHostsFile /dev/null\n",
                           0600);
    knownHosts = target.dir + "/known_hosts";
    return "";
  }

  vt::models::Profile jumpProfile() const {
    auto p = target.profile();
    p.ID = "jump";
    p.Name = "jump";
    p.Port = jump.port();
    return p;
  }
  vt::models::Profile targetProfile() const {
    auto p = target.profile();
    p.ProxyRef = "jump";
    return p;
  }

  // What the application builds, over this benchmark's two profiles.
  vt::ssh::Dialer dialer() {
    return vt::ssh::jumpDialer(
        [this](const std::string& id) -> Result<vt::models::Profile> {
          if (id == "jump") return jumpProfile();
          return vt::fail("profile not found");
        },
        [this](const vt::models::Profile& p) { return vt::ssh::SSHClientConfig(&target.secrets, knownHosts, p); });
  }

  std::string jumpSpec() const {
    return std::string(vt::testing::kTestUser) + "@127.0.0.1:" + std::to_string(jump.port());
  }
  std::vector<std::string> ssh(const std::vector<std::string>& extra) const {
    std::vector<std::string> argv{"/usr/bin/ssh", "-F", sshConfig, "-J", jumpSpec(), "-p",
                                  std::to_string(target.sshd.port())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(std::string(vt::testing::kTestUser) + "@127.0.0.1");
    return argv;
  }
  std::vector<std::string> sftp(const std::string& batch) const {
    return {"/usr/bin/sftp", "-q", "-b", batch, "-F", sshConfig, "-J", jumpSpec(), "-P",
            std::to_string(target.sshd.port()), std::string(vt::testing::kTestUser) + "@127.0.0.1"};
  }
};

// A session through the jump host until the first block after the timings
// line; milliseconds or negative.
double sessionOnce(JumpSetup& s) {
  auto q = std::make_shared<vt::terminal::OutputQueue>(vt::terminal::kQueueBlocks);
  vt::terminal::SSHTerminalOptions o;
  o.dialer = s.dialer();
  auto t0 = Clock::now();
  auto b = vt::terminal::startSSHTerminalWith(o, Context(), s.targetProfile(), &s.target.secrets, s.knownHosts, 120,
                                              32, vt::terminal::OutputSender(q));
  if (!b) {
    std::fprintf(stderr, "session: %s\n", b.error().message.c_str());
    return -1;
  }
  auto line = q->popFor(std::chrono::seconds(10));
  auto first = q->popFor(std::chrono::seconds(10));
  double t = ms(Clock::now() - t0);
  (void)(*b)->Close();
  return line && first ? t : -1;
}

// `ssh -tt -J ...` until its first output byte; the client is then stopped.
double opensshFirstOutput(const JumpSetup& s) {
  return firstOutputMs(s.ssh({"-tt"}));
}

// Our SFTP client through the jump host: connect, one transfer, close.
double oursSftp(JumpSetup& s, bool upload, const std::string& local, const std::string& remote, std::string& why) {
  auto t0 = Clock::now();
  Context ctx = Context::background();
  auto profile = s.targetProfile();
  auto cfg = vt::ssh::SSHClientConfig(&s.target.secrets, s.knownHosts, profile);
  if (!cfg) return why = cfg.error().message, -1;
  auto conn = vt::ssh::dialVia(s.dialer(), ctx, profile, *cfg);
  if (!conn) return why = conn.error().message, -1;
  auto client = Client::start(ctx, std::move(*conn));
  if (!client) return why = client.error().message, -1;
  Status result = moveFile(**client, ctx, upload, local, remote);
  if (!result) return why = result.error().message, -1;
  return ms(Clock::now() - t0);
}

int connectPart(JumpSetup& s, int runs) {
  // One of each first: host keys recorded, files in the page cache.
  if (sessionOnce(s) < 0 || opensshFirstOutput(s) < 0) {
    std::printf("connect: warm-up failed\n");
    return 1;
  }
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; i++) {
    // Which side goes first alternates: the machine's load drifts.
    for (int turn = 0; turn < 2; turn++) {
      if ((turn == 0) == (i % 2 == 0)) {
        double t = sessionOnce(s);
        if (t > 0) ours.push_back(t);
      } else {
        double t = opensshFirstOutput(s);
        if (t > 0) theirs.push_back(t);
      }
    }
  }
  const double a = median(ours), b = median(theirs);
  std::printf("connect through one jump host, medians of %d runs (ed25519 key, 127.0.0.1)\n", runs);
  std::printf("  session to first shell output   %7.1f ms\n", a);
  std::printf("  ssh -tt -J, first output        %7.1f ms   ratio ours/openssh %.2f (target <= 1.0)\n", b,
              b > 0 ? a / b : 0);
  std::fflush(stdout);
  return ours.size() == static_cast<size_t>(runs) && theirs.size() == static_cast<size_t>(runs) ? 0 : 1;
}

int sftpPart(JumpSetup& s, long long bytes, int runs) {
  // The files live in a folder the test user owns: the server writes there.
  std::string dir = vt::testing::makeTempDir("vt-jumpbench");
  ::chmod(dir.c_str(), 0755);
  if (passwd* pw = ::getpwnam(vt::testing::kTestUser)) (void)!::chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
  const std::string source = dir + "/source.bin", remote = dir + "/remote.bin", back = dir + "/back.bin";
  writePatternFile(source, bytes);
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  // What both servers spent on the connections they served and ended.
  ServerCpu servers({s.jump.pid(), s.target.sshd.pid()});
  auto serversCpu = [&] { return servers.seconds(); };
  std::printf("sftp through one jump host: %lld bytes each way (ratio target >= 1.0)\n", bytes);
  std::printf("  %-9s %12s %14s %8s %10s %10s %10s %10s\n", "direction", "ours MiB/s", "sftp -J MiB/s", "ratio",
              "cpu s/GiB", "sftp -J", "servers", "sftp -J");
  int failures = 0;
  for (int upload = 1; upload >= 0; upload--) {
    if (!directionWanted(upload)) continue;
    const std::string& local = upload ? source : back;
    const std::string& from = upload ? remote : source;
    std::vector<double> as, bs, ratios;
    for (int r = 0; r < runs; r++) {
      double tOurs = -1, tSsh = -1, cpuOurs = 0, cpuSsh = 0, srvOurs = 0, srvSsh = 0;
      bool okOurs = false, okSsh = false;
      std::string why;
      // Which side goes first alternates: the machine's load drifts.
      for (int turn = 0; turn < 2; turn++) {
        ::unlink(remote.c_str());
        ::unlink(back.c_str());
        const double s0 = serversCpu();
        if ((turn == 0) == (r % 2 == 0)) {
          double c0 = cpuSeconds(RUSAGE_SELF);
          tOurs = oursSftp(s, upload, local, from, why);
          cpuOurs = cpuSeconds(RUSAGE_SELF) - c0;
          okOurs = tOurs > 0 && fileSize(upload ? remote : back) == bytes;
          srvOurs = serversCpu() - s0;
        } else {
          vt::testing::writeFile(dir + "/batch",
                                 (upload ? "put " + local + " " + from : "get " + from + " " + local) + "\n");
          double c0 = cpuSeconds(RUSAGE_CHILDREN);
          tSsh = runQuiet(s.sftp(dir + "/batch"));
          cpuSsh = cpuSeconds(RUSAGE_CHILDREN) - c0;
          okSsh = tSsh > 0 && fileSize(upload ? remote : back) == bytes;
          srvSsh = serversCpu() - s0;
        }
      }
      double a = okOurs ? mib / (tOurs / 1000.0) : 0, b = okSsh ? mib / (tSsh / 1000.0) : 0;
      if (okOurs) as.push_back(a);
      if (okSsh) bs.push_back(b);
      if (okOurs && okSsh) ratios.push_back(a / b);
      std::printf("  %-9s %12.1f %14.1f %8.2f %10.2f %10.2f %10.2f %10.2f%s%s\n", upload ? "upload" : "download", a,
                  b, b > 0 ? a / b : 0.0, cpuOurs * 1024 / mib, cpuSsh * 1024 / mib, srvOurs * 1024 / mib,
                  srvSsh * 1024 / mib,
                  okOurs ? "" : ("  ours failed: " + why).c_str(), okSsh ? "" : "  sftp -J failed");
      std::fflush(stdout);
      if (!okOurs || !okSsh) failures++;
    }
    if (runs > 1 && !ratios.empty())
      std::printf("  %-9s %12.1f %14.1f %8.2f  median; ratios %.2f-%.2f\n", upload ? "upload" : "download",
                  median(as), median(bs), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                  *std::max_element(ratios.begin(), ratios.end()));
  }
  vt::testing::removeTree(dir);
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long long bytes = bytesArg(argc, argv, 1LL << 30);
  const char* runsEnv = std::getenv("VT_BENCH_CONNECT_RUNS");
  const int runs = std::max(1, runsEnv ? std::atoi(runsEnv) : 15);
  const char* sftpRunsEnv = std::getenv("VT_BENCH_RUNS");
  const int sftpRuns = std::max(1, sftpRunsEnv ? std::atoi(sftpRunsEnv) : 1);
  const std::string cells = std::getenv("VT_BENCH_CELLS") ? std::getenv("VT_BENCH_CELLS") : "connect,sftp";
  JumpSetup s;
  if (auto why = s.start(); !why.empty()) {
    std::printf("ssh_jump: skipped: %s\n", why.c_str());
    return 0;
  }
  int failures = 0;
  if (cells.find("connect") != std::string::npos) failures += connectPart(s, runs);
  if (cells.find("sftp") != std::string::npos) failures += sftpPart(s, bytes, sftpRuns);
  return failures ? 1 : 0;
}
