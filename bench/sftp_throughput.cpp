// Throughput of the SFTP client against OpenSSH's `sftp`, on the same
// throwaway sshd (internal-sftp, 127.0.0.1) in one run, with the same key and
// each side's default ciphers.
//
// Per cell, one file of N bytes is uploaded (local file to remote file) and
// downloaded (remote file to local file); the time includes the connection
// set-up of each side (negligible at full size). Cells: loopback, and a relay
// that delays every byte by 25 ms each way (50 ms round trip), where the
// number of requests in flight and the windows decide everything.
// Reported: MiB/s of each and the ratio client/openssh (target >= 1.0), the
// CPU seconds per GiB each client spent (ours: this process, which on the
// relay cell also runs the relay; OpenSSH's: sftp and its ssh), and what the
// server spent per GiB serving each (sshd's session and the SFTP server): a
// client that makes the server work harder is slower on a busy machine.
//
// Usage: bench_sftp_throughput [bytes]   (or VT_BENCH_BYTES; default
// 1073741824). VT_BENCH_RUNS=<n> runs every cell n times, alternating which
// side goes first, and adds the medians and the spread of the ratios;
// VT_BENCH_CELLS=loop or relay runs one network only; VT_BENCH_DIRECTIONS=
// upload or download one direction only.
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "fixtures/tcp_relay.h"
#include "sftpclient/client.h"
#include "ssh/client_config.h"
#include "sftp_common.h"
#include "ssh_common.h"

using namespace sshbench;
using vt::Context;
using vt::Result;
using vt::Status;
using vt::sftpclient::Client;
namespace proto = vt::sftpclient::proto;

namespace {

constexpr std::chrono::milliseconds kDelay{25};

// Our client: connect, one transfer, close. Milliseconds, or negative.
double ours(Setup& s, int port, const std::string& knownHosts, bool upload, const std::string& local,
            const std::string& remote, std::string& why) {
  auto t0 = Clock::now();
  Context ctx = Context::background();
  auto profile = s.profile();
  profile.Port = port;
  auto cfg = vt::ssh::SSHClientConfig(&s.secrets, knownHosts, profile);
  if (!cfg) return why = cfg.error().message, -1;
  auto conn = vt::ssh::dialSSH(ctx, "127.0.0.1:" + std::to_string(port), *cfg);
  if (!conn) return why = conn.error().message, -1;
  auto client = Client::start(ctx, std::move(*conn));
  if (!client) return why = client.error().message, -1;
  Status result = moveFile(**client, ctx, upload, local, remote);
  if (!result) return why = result.error().message, -1;
  return ms(Clock::now() - t0);
}

// OpenSSH's sftp in batch mode with one put or get.
double openssh(Setup& s, int port, bool upload, const std::string& local, const std::string& remote,
               const std::string& batchPath) {
  vt::testing::writeFile(batchPath, (upload ? "put " + local + " " + remote : "get " + remote + " " + local) + "\n");
  return runQuiet(s.sftp(batchPath, port));
}

}  // namespace

int main(int argc, char** argv) {
  const long long bytes = bytesArg(argc, argv, 1LL << 30);
  Setup s;
  if (auto why = s.start(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  // The files live in a folder the test user owns: the server writes there.
  std::string dir = vt::testing::makeTempDir("vt-sftpbench");
  ::chmod(dir.c_str(), 0755);
  passwd* pw = ::getpwnam(vt::testing::kTestUser);
  if (pw) (void)!::chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
  const std::string source = dir + "/source.bin", remote = dir + "/remote.bin", back = dir + "/back.bin";
  writePatternFile(source, bytes);
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  const char* runsEnv = std::getenv("VT_BENCH_RUNS");
  const int runs = std::max(1, runsEnv ? std::atoi(runsEnv) : 1);
  const std::string cells = std::getenv("VT_BENCH_CELLS") ? std::getenv("VT_BENCH_CELLS") : "loop,relay";
  std::printf("file: %lld bytes, %d run(s) per cell\n", bytes, runs);
  std::printf("%-22s %-9s %12s %12s %8s %8s %8s %8s %8s\n", "network", "direction", "client MiB/s", "openssh MiB/s",
              "ratio", "cpu s/GiB", "openssh", "server", "openssh");

  int failures = 0;
  ServerCpu serverCpu({s.sshd.pid()});
  for (int delayed = 0; delayed < 2; delayed++) {
    if (cells.find(delayed ? "relay" : "loop") == std::string::npos) continue;
    std::unique_ptr<vt::testing::TcpRelay> relay;
    int port = s.sshd.port();
    if (delayed) {
      relay = std::make_unique<vt::testing::TcpRelay>(s.sshd.port(), kDelay);
      port = relay->port();
    }
    for (int upload = 1; upload >= 0; upload--) {
      if (!directionWanted(upload)) continue;
      const char* network = delayed ? "relay +25 ms each way" : "loopback";
      std::vector<double> as, bs, ratios;
      for (int r = 0; r < runs; r++) {
        std::string why;
        const std::string& local = upload ? source : back;
        // A download fetches the source file itself.
        const std::string& from = upload ? remote : source;
        double tOurs = -1, tSsh = -1, cpuOurs = 0, cpuSsh = 0, srvOurs = 0, srvSsh = 0;
        bool okOurs = false, okSsh = false;
        // Which side goes first alternates: the machine's load drifts.
        for (int turn = 0; turn < 2; turn++) {
          ::unlink(remote.c_str());
          ::unlink(back.c_str());
          const double s0 = serverCpu.seconds();
          if ((turn == 0) == (r % 2 == 0)) {
            double c0 = cpuSeconds(RUSAGE_SELF);
            tOurs = ours(s, port, dir + "/vt_known_hosts", upload, local, from, why);
            cpuOurs = cpuSeconds(RUSAGE_SELF) - c0;
            okOurs = tOurs > 0 && fileSize(upload ? remote : back) == bytes;
            srvOurs = serverCpu.seconds() - s0;
          } else {
            double c0 = cpuSeconds(RUSAGE_CHILDREN);
            tSsh = openssh(s, port, upload, local, from, dir + "/batch");
            cpuSsh = cpuSeconds(RUSAGE_CHILDREN) - c0;
            okSsh = tSsh > 0 && fileSize(upload ? remote : back) == bytes;
            srvSsh = serverCpu.seconds() - s0;
          }
        }
        ::unlink(remote.c_str());
        ::unlink(back.c_str());
        double a = okOurs ? mib / (tOurs / 1000.0) : 0, b = okSsh ? mib / (tSsh / 1000.0) : 0;
        if (okOurs) as.push_back(a);
        if (okSsh) bs.push_back(b);
        if (okOurs && okSsh) ratios.push_back(a / b);
        // Client CPU per GiB: what the machine's load cannot blur.
        std::printf("%-22s %-9s %12.1f %12.1f %8.2f %8.2f %8.2f %8.2f %8.2f%s%s\n", network,
                    upload ? "upload" : "download", a, b, b > 0 ? a / b : 0.0, cpuOurs * 1024 / mib,
                    cpuSsh * 1024 / mib, srvOurs * 1024 / mib, srvSsh * 1024 / mib,
                    okOurs ? "" : ("  client failed: " + why).c_str(), okSsh ? "" : "  openssh failed");
        std::fflush(stdout);
        if (!okOurs || !okSsh) failures++;
      }
      if (runs > 1 && !ratios.empty())
        std::printf("%-22s %-9s %12.1f %12.1f %8.2f  median; ratios %.2f-%.2f\n", network,
                    upload ? "upload" : "download", median(as), median(bs), median(ratios),
                    *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    }
  }
  vt::testing::removeTree(dir);
  return failures ? 1 : 0;
}
