#pragma once
// Shared pieces of the terminal benchmarks: a private data folder with its
// configuration store, memory read-outs, and argument handling.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "config/store.h"
#include "fixtures/process.h"

namespace bench {

using Clock = std::chrono::steady_clock;
using vt::testing::TempDir;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline std::unique_ptr<vt::config::Store> makeStore(const std::string& dir, const std::string& defaultShell = "") {
  auto st = vt::config::Store::NewStore(dir);
  if (!st) {
    std::fprintf(stderr, "store: %s\n", st.error().message.c_str());
    std::exit(1);
  }
  if (!defaultShell.empty()) {
    auto s = (*st)->GetSettings();
    s->DefaultShell = defaultShell;
    (void)(*st)->UpdateSettings(*s);
  }
  return std::move(*st);
}

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM...); -1 when unknown.
inline long statusKiB(const std::string& field, const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}
inline long rssKiB() { return statusKiB("VmRSS"); }

inline double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The first argument as a number, else the environment variable, else `def`.
inline long long argOr(int argc, char** argv, const char* env, long long def) {
  if (argc > 1) return std::atoll(argv[1]);
  if (const char* e = getenv(env); e && *e) return std::atoll(e);
  return def;
}

}  // namespace bench
