// The process keeps its memory out of core files; the variable that leaves
// core dumps on for debugging. Each case runs in a child process, since the
// dumpable flag cannot be given back by a process that is not privileged
// in every setting.
#include "base/core_dumps.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace vt {
namespace {

struct Seen {
  int dumpable = -1;
  rlim_t soft = 0, hard = 0;
  rlim_t inheritedSoft = 0, inheritedHard = 0;
  bool ok = false;
};

// Runs disableCoreDumps in a child whose core limit starts at `startSoft`,
// with the variable set to `allow` (or unset), and reports what it saw.
Seen runInChild(rlim_t startSoft, std::optional<std::string> allow) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Seen s;
    rlimit start{};
    ::getrlimit(RLIMIT_CORE, &start);
    start.rlim_cur = startSoft;
    ::setrlimit(RLIMIT_CORE, &start);
    if (allow)
      ::setenv(kAllowCoreDumpsEnv, allow->c_str(), 1);
    else
      ::unsetenv(kAllowCoreDumpsEnv);
    s.ok = static_cast<bool>(disableCoreDumps());
    s.dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    rlimit now{};
    ::getrlimit(RLIMIT_CORE, &now);
    s.soft = now.rlim_cur;
    s.hard = now.rlim_max;
    rlimit inherited = inheritedCoreLimit();
    s.inheritedSoft = inherited.rlim_cur;
    s.inheritedHard = inherited.rlim_max;
    (void)!::write(fds[1], &s, sizeof s);
    ::_exit(0);
  }
  ::close(fds[1]);
  Seen s;
  ssize_t got = ::read(fds[0], &s, sizeof s);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof s)) return {};
  return s;
}

TEST(CoreDumps, ProcessIsNotDumpableAndChildrenGetTheOldLimitBack) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &mine), 0);
  // Whatever the test runs under: the hard limit is the largest soft limit
  // a child may set.
  const rlim_t start = mine.rlim_max;

  struct Case {
    const char* name;
    std::optional<std::string> allow;
    int wantDumpable;
    rlim_t wantSoft;
  } cases[] = {
      {"unset", std::nullopt, 0, 0},
      {"empty", std::string(""), 0, 0},
      {"other value", std::string("yes"), 0, 0},
      {"allowed for debugging", std::string("1"), 1, start},
  };
  for (const auto& c : cases) {
    Seen s = runInChild(start, c.allow);
    EXPECT_TRUE(s.ok) << c.name;
    EXPECT_EQ(s.dumpable, c.wantDumpable) << c.name;
    EXPECT_EQ(s.soft, c.wantSoft) << c.name;
    EXPECT_EQ(s.hard, mine.rlim_max) << c.name << ": the hard limit stays, so the shell can raise it again";
    EXPECT_EQ(s.inheritedSoft, start) << c.name;
    EXPECT_EQ(s.inheritedHard, mine.rlim_max) << c.name;
  }
}

}  // namespace
}  // namespace vt
