#pragma once
// Shared pieces of the SSH shell benchmarks: a throwaway sshd on 127.0.0.1
// with an authorized ed25519 key, an in-memory secret store holding that
// key, and the OpenSSH client command line that uses the same key and
// server. Needs root and scripts/test-prereqs.sh (the fixture says why not).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures/memory_secrets.h"
#include "fixtures/process.h"
#include "fixtures/sshd.h"
#include "models/models.h"
#include "secret/secret.h"

namespace sshbench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

using vt::testing::MemorySecrets;

// The server, the key, and a profile that logs in with the key.
struct Setup {
  vt::testing::Sshd sshd;
  std::string dir;  // keys and the OpenSSH client's known_hosts
  vt::testing::ClientKey key;
  MemorySecrets secrets;

  ~Setup() { vt::testing::removeTree(dir); }

  // "" or why the benchmark cannot run here.
  std::string start() {
    if (auto why = sshd.start(); !why.empty()) return why;
    dir = vt::testing::makeTempDir("vt-sshbench");
    key = vt::testing::makeClientKey(dir, "id_ed25519", "ed25519");
    if (key.privateText.empty()) return "ssh-keygen failed";
    sshd.authorize(key.publicLine);
    (void)secrets.Set("profile:bench", vt::models::SecretPayload{"", key.privateText, ""});
    return "";
  }

  vt::models::Profile profile() const {
    vt::models::Profile p;
    p.ID = "bench";
    p.Name = "bench";
    p.Host = "127.0.0.1";
    p.Port = sshd.port();
    p.Username = vt::testing::kTestUser;
    p.AuthType = "key";
    p.SecretRef = "profile:bench";
    return p;
  }

  // OpenSSH's client with the same key and server, no user or system
  // configuration; `extra` go before the destination, `command` after it.
  std::vector<std::string> ssh(const std::vector<std::string>& extra, const std::string& command) const {
    std::vector<std::string> argv{"/usr/bin/ssh",
                                  "-F",
                                  "/dev/null",
                                  "-i",
                                  key.privatePath,
                                  "-o",
                                  "IdentitiesOnly=yes",
                                  "-o",
                                  "BatchMode=yes",
                                  "-o",
                                  "StrictHostKeyChecking=accept-new",
                                  "-o",
                                  "UserKnownHostsFile=" + dir + "/openssh_known_hosts",
                                  "-p",
                                  std::to_string(sshd.port())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(std::string(vt::testing::kTestUser) + "@127.0.0.1");
    if (!command.empty()) argv.push_back(command);
    return argv;
  }

  // OpenSSH's sftp running the commands of the file `batch`, the same way,
  // against `port` (the server's own, or a relay in front of it).
  std::vector<std::string> sftp(const std::string& batch, int port) const {
    return {"/usr/bin/sftp",
            "-q",
            "-b",
            batch,
            "-F",
            "/dev/null",
            "-i",
            key.privatePath,
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "StrictHostKeyChecking=accept-new",
            "-o",
            "UserKnownHostsFile=" + dir + "/openssh_known_hosts",
            "-P",
            std::to_string(port),
            std::string(vt::testing::kTestUser) + "@127.0.0.1"};
  }
};

// Runs a command with its standard output (and error) on /dev/null; returns
// the wall time, or a negative value when it failed.
inline double runQuiet(const std::vector<std::string>& argv, int* exitCode = nullptr) {
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  double t = ms(Clock::now() - t0);
  int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (exitCode) *exitCode = code;
  return code == 0 ? t : -1;
}

inline long long bytesArg(int argc, char** argv, long long dflt) {
  if (argc > 1) return std::atoll(argv[1]);
  if (const char* e = std::getenv("VT_BENCH_BYTES")) return std::atoll(e);
  return dflt;
}

// Starts the program `argv` with a pipe for its input and output and waits
// (up to 10 s) for its first byte of output; milliseconds from the start,
// or -1. The program is ended afterwards. How long OpenSSH's client takes
// to the first output of a login shell.
inline double firstOutputMs(const std::vector<std::string>& argv) {
  int out[2], in[2];
  if (::pipe(out) != 0 || ::pipe(in) != 0) return -1;
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(out[0]);
    ::close(in[1]);
    std::vector<char*> a;
    for (const auto& x : argv) a.push_back(const_cast<char*>(x.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  pollfd p{out[0], POLLIN, 0};
  double t = -1;
  char c;
  if (::poll(&p, 1, 10000) == 1 && ::read(out[0], &c, 1) == 1) t = ms(Clock::now() - t0);
  ::kill(pid, SIGTERM);
  ::close(in[1]);
  ::close(out[0]);
  int st;
  ::waitpid(pid, &st, 0);
  return t;
}

}  // namespace sshbench
