// Transfers as the page starts them (the Service methods behind the bridge's
// UploadFile, DownloadFile, UploadPathRecursive and DownloadPathRecursive,
// with their "transfer:progress" events) against OpenSSH's `sftp` (put, get,
// put -r, get -r) on the same throwaway sshd (internal-sftp, 127.0.0.1), in
// one run, with the same key.
//
// Cells: a big file (1 GiB) and a tree of small files (5,000 files of 1 to
// 8 KiB in 50 folders), each uploaded and downloaded, on loopback and through
// a relay that delays every byte by 25 ms each way. Every cell runs ours and
// OpenSSH's in turn several times, alternating which goes first (the machine
// is shared and figures drift); reported are the medians, the ratio of the
// medians (OpenSSH time / our time: above 1.0 means ours is faster; target
// >= 1.0) and the spread of the ratios of the single pairs. Each side's time
// includes its connection set-up, as a user's transfer would.
//
// Progress: for the big file, the "running" reports per second while data
// flows (target about 5); for the tree, reports per file (about 2).
//
// Usage: bench_transfers [bytes]   (or VT_BENCH_BYTES; default 1073741824)
//   VT_BENCH_FILES    files in the tree (default 5000)
//   VT_BENCH_RUNS     pairs per cell (default 3)
//   VT_BENCH_CELLS    which cells, a list of "loop" and "relay" (default both)
//   VT_BENCH_RELAY_FILES  files in the tree through the relay (default
//                     VT_BENCH_FILES; OpenSSH's one file at a time takes
//                     about 3 round trips per file, 12 minutes for 5,000)
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "fixtures/tcp_relay.h"
#include "sftpclient/service.h"
#include "sftpclient/transfers.h"
#include "sftp_common.h"
#include "ssh_common.h"

using namespace sshbench;
using vt::Context;
using vt::Result;
using vt::models::Profile;
using vt::models::TransferProgressEvent;
using vt::sftpclient::Service;

namespace {

constexpr std::chrono::milliseconds kDelay{25};

long long envNumber(const char* name, long long dflt) {
  const char* e = std::getenv(name);
  return e && *e ? std::atoll(e) : dflt;
}

// Files and bytes below a path (links not followed).
struct TreeCount {
  long long files = 0, bytes = 0;
};
TreeCount countTree(const std::string& path) {
  TreeCount c;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return c;
  if (!S_ISDIR(st.st_mode)) return TreeCount{1, st.st_size};
  DIR* d = ::opendir(path.c_str());
  if (!d) return c;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (std::string n = e->d_name; n != "." && n != "..") names.push_back(n);
  ::closedir(d);
  for (const auto& n : names) {
    TreeCount sub = countTree(path + "/" + n);
    c.files += sub.files;
    c.bytes += sub.bytes;
  }
  return c;
}

void chownToUser(const std::string& path) {
  if (passwd* pw = ::getpwnam(vt::testing::kTestUser)) (void)!::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
}

// `files` files of 1 to 8 KiB spread over 50 folders.
TreeCount writeTree(const std::string& root, long long files) {
  ::mkdir(root.c_str(), 0755);
  const int folders = 50;
  for (int f = 0; f < folders; f++) ::mkdir((root + "/d" + std::to_string(f)).c_str(), 0755);
  std::string data(8192, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 40503u >> 7);
  uint32_t seed = 12345;
  for (long long i = 0; i < files; i++) {
    seed = seed * 1664525u + 1013904223u;
    size_t size = 1024 + (seed >> 8) % 7169;
    vt::testing::writeFile(root + "/d" + std::to_string(i % folders) + "/f" + std::to_string(i), data.substr(0, size));
  }
  return countTree(root);
}

// What one of our transfers reported.
struct Reports {
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, std::string>> events;  // time, status
  void add(const vt::Json& payload) {
    TransferProgressEvent e;
    (void)vt::models::fromJSON(payload, e);
    std::lock_guard lk(mu);
    events.emplace_back(Clock::now(), e.Status);
  }
};

enum class Op { Upload, Download, UploadTree, DownloadTree };
const char* opName(Op op) {
  switch (op) {
    case Op::Upload: return "file upload";
    case Op::Download: return "file download";
    case Op::UploadTree: return "tree upload";
    case Op::DownloadTree: return "tree download";
  }
  return "";
}
bool isUpload(Op op) { return op == Op::Upload || op == Op::UploadTree; }
bool isTree(Op op) { return op == Op::UploadTree || op == Op::DownloadTree; }

// Ours: a fresh service (so the connection is made within the time), one
// transfer call. Milliseconds, or negative with `why`.
double ours(Setup& s, int port, const std::string& knownHosts, Op op, const std::string& from, const std::string& to,
            Reports& reports, std::string& why) {
  Profile profile = s.profile();
  profile.Port = port;
  auto t0 = Clock::now();
  Service svc([&](const std::string&) -> Result<Profile> { return profile; }, &s.secrets, knownHosts,
              [&](const std::string&, vt::Json payload) { reports.add(payload); });
  Context ctx = Context::background();
  vt::Status st;
  switch (op) {
    case Op::Upload: {
      auto r = svc.UploadFile(ctx, profile.ID, from, to);
      if (!r) st = vt::fail(r.error());
      break;
    }
    case Op::Download: {
      auto r = svc.DownloadFile(ctx, profile.ID, from, to);
      if (!r) st = vt::fail(r.error());
      break;
    }
    case Op::UploadTree: {
      auto r = svc.UploadPathRecursive(ctx, profile.ID, from, to, false);
      if (!r) st = vt::fail(r.error());
      break;
    }
    case Op::DownloadTree: {
      auto r = svc.DownloadPathRecursive(ctx, profile.ID, from, to, false);
      if (!r) st = vt::fail(r.error());
      break;
    }
  }
  double t = ms(Clock::now() - t0);
  svc.CloseAll();
  if (!st) return why = st.error().message, -1;
  return t;
}

// OpenSSH's sftp in batch mode with one command.
double openssh(Setup& s, int port, Op op, const std::string& from, const std::string& to, const std::string& batch) {
  const char* cmd = isUpload(op) ? "put" : "get";
  vt::testing::writeFile(batch, std::string(cmd) + (isTree(op) ? " -r " : " ") + from + " " + to + "\n");
  return runQuiet(s.sftp(batch, port));
}

// "running" reports per second between the first and the last of them,
// the start report left out (it comes before any data).
double runningRate(const Reports& r) {
  std::vector<Clock::time_point> running;
  for (const auto& [t, status] : r.events)
    if (status == "running") running.push_back(t);
  if (running.size() < 3) return 0;
  double secs = std::chrono::duration<double>(running.back() - running.front()).count();
  return secs > 0 ? static_cast<double>(running.size() - 1) / secs : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long long bytes = bytesArg(argc, argv, 1LL << 30);
  const long long files = envNumber("VT_BENCH_FILES", 5000);
  const long long relayFiles = envNumber("VT_BENCH_RELAY_FILES", files);
  const int runs = static_cast<int>(std::max(1LL, envNumber("VT_BENCH_RUNS", 3)));
  const std::string cells = std::getenv("VT_BENCH_CELLS") ? std::getenv("VT_BENCH_CELLS") : "loop,relay";
  Setup s;
  if (auto why = s.start(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  // Everything lives in a folder the test user owns: the server writes there.
  std::string dir = vt::testing::makeTempDir("vt-transferbench");
  ::chmod(dir.c_str(), 0755);
  chownToUser(dir);
  const std::string big = dir + "/big.bin", tree = dir + "/tree";
  const std::string relayTree = relayFiles == files ? tree : dir + "/tree-relay";
  sshbench::writePatternFile(big, bytes);
  const TreeCount treeSize = writeTree(tree, files);
  const TreeCount relayTreeSize = relayFiles == files ? treeSize : writeTree(relayTree, relayFiles);
  std::printf("big file: %lld bytes; tree: %lld files, %lld bytes; %d pairs per cell\n", bytes, treeSize.files,
              treeSize.bytes, runs);
  if (relayFiles != files)
    std::printf("tree through the relay: %lld files, %lld bytes\n", relayTreeSize.files, relayTreeSize.bytes);
  std::printf("%-10s %-14s %10s %10s %7s %13s  %s\n", "network", "transfer", "ours ms", "openssh ms", "ratio",
              "ratio spread", "progress");

  int failures = 0;
  for (int delayed = 0; delayed < 2; delayed++) {
    if (cells.find(delayed ? "relay" : "loop") == std::string::npos) continue;
    std::unique_ptr<vt::testing::TcpRelay> relay;
    int port = s.sshd.port();
    if (delayed) {
      relay = std::make_unique<vt::testing::TcpRelay>(s.sshd.port(), kDelay);
      port = relay->port();
    }
    for (Op op : {Op::Upload, Op::Download, Op::UploadTree, Op::DownloadTree}) {
      const std::string& source = isTree(op) ? (delayed ? relayTree : tree) : big;
      const TreeCount want = isTree(op) ? (delayed ? relayTreeSize : treeSize) : TreeCount{1, bytes};
      // Uploads go to a new remote path; downloads fetch the source itself.
      const std::string remote = dir + "/remote", local = dir + "/back";
      const std::string& from = source;
      const std::string& to = isUpload(op) ? remote : local;
      std::vector<double> oursMs, sshMs, ratios;
      std::string failure;
      double rate = 0, perFile = 0;
      for (int r = 0; r < runs; r++) {
        double pair[2] = {-1, -1};  // ours, openssh
        for (int turn = 0; turn < 2; turn++) {
          const bool ourTurn = (turn == 0) == (r % 2 == 0);
          vt::testing::removeTree(to);
          double t;
          std::string why;
          Reports reports;
          if (ourTurn) {
            t = ours(s, port, dir + "/vt_known_hosts", op, from, to, reports, why);
          } else {
            t = openssh(s, port, op, from, to, dir + "/batch");
            if (t < 0) why = "sftp failed";
          }
          TreeCount got = countTree(to);
          if (t > 0 && (got.files != want.files || got.bytes != want.bytes)) {
            why = "copied " + std::to_string(got.files) + " files, " + std::to_string(got.bytes) + " bytes";
            t = -1;
          }
          vt::testing::removeTree(to);
          if (t < 0) {
            failure = (ourTurn ? "ours: " : "openssh: ") + why;
            continue;
          }
          (ourTurn ? oursMs : sshMs).push_back(t);
          pair[ourTurn ? 0 : 1] = t;
          if (ourTurn && !isTree(op)) rate = std::max(rate, runningRate(reports));
          if (ourTurn && isTree(op)) perFile = static_cast<double>(reports.events.size()) / static_cast<double>(want.files);
        }
        if (pair[0] > 0 && pair[1] > 0) ratios.push_back(pair[1] / pair[0]);
      }
      double mo = median(oursMs), msh = median(sshMs);
      auto [lo, hi] = ratios.empty() ? std::pair{0.0, 0.0} : std::pair{*std::min_element(ratios.begin(), ratios.end()),
                                                                       *std::max_element(ratios.begin(), ratios.end())};
      char progress[64];
      if (isTree(op))
        std::snprintf(progress, sizeof progress, "%.2f reports/file", perFile);
      else
        std::snprintf(progress, sizeof progress, "%.1f running/s", rate);
      std::printf("%-10s %-14s %10.0f %10.0f %7.2f %6.2f-%-6.2f  %s%s%s\n", delayed ? "relay" : "loopback",
                  opName(op), mo, msh, mo > 0 ? msh / mo : 0.0, lo, hi, progress, failure.empty() ? "" : "  FAILED ",
                  failure.c_str());
      std::fflush(stdout);
      if (!failure.empty()) failures++;
    }
  }
  vt::testing::removeTree(dir);
  return failures ? 1 : 0;
}
