// The logs folder stays within its limits, and session logs can be
// switched off.
#include <fcntl.h>
#include <sys/stat.h>

#include "harness.h"

namespace vt::terminal::testing {
namespace {

constexpr auto kDay = std::chrono::hours(24);

class SessionLogsTest : public TerminalTest {
 protected:
  // A manager whose folder may hold `maxBytes` and keeps logs for 30 days.
  Manager& limitedManager(uint64_t maxBytes) {
    auto env = app::terminalEnvironment(store.get(), nullptr);
    env.logLimits.maxAge = std::chrono::duration_cast<std::chrono::seconds>(30 * kDay);
    env.logLimits.maxBytes = maxBytes;
    manager = std::make_unique<Manager>(std::move(env), rec.emitter());
    return *manager;
  }

  // A file of `size` bytes in the logs folder, last written `age` ago.
  std::string put(const std::string& name, size_t size, std::chrono::seconds age) {
    std::filesystem::create_directories(logDir());
    std::string path = logDir() + "/" + name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    setAge(path, age);
    return path;
  }
  static void setAge(const std::string& path, std::chrono::seconds age) {
    auto when = std::chrono::system_clock::now() - age;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(when);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  static std::string logName(int n) {
    char name[80];
    std::snprintf(name, sizeof name, "2026010%dT120000-00000000-0000-4000-8000-00000000000%d.log", n, n);
    return name;
  }
  std::vector<std::string> names() const { return listDir(logDir()); }
};

TEST_F(SessionLogsTest, OldestGoFirstAtStartAndAtEachOpeningButNeverTheProcessLogNorAnOpenSessionsLog) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // Over the age limit, and by size over the limit of 2,000 bytes.
  put("vantrel-terminal.log", 900, duration_cast<seconds>(400 * kDay));
  put("notes.txt", 50, duration_cast<seconds>(400 * kDay));  // not ours
  put(logName(1), 10, duration_cast<seconds>(40 * kDay));    // too old
  put(logName(2), 400, duration_cast<seconds>(10 * kDay));   // oldest of the rest
  put(logName(3), 400, duration_cast<seconds>(5 * kDay));    // then this one
  put(logName(4), 400, duration_cast<seconds>(1 * kDay));
  put("2026010xT120000-00000000-0000-4000-8000-000000000009.log", 400, duration_cast<seconds>(50 * kDay));

  // At start: 900 + 50 + 4 * 400 = 2550 after the old one; two go.
  limitedManager(2000);
  manager.reset();  // waits for the start-up pruning
  std::vector<std::string> kept{"2026010xT120000-00000000-0000-4000-8000-000000000009.log", logName(4),
                                "notes.txt", "vantrel-terminal.log"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names(), kept);

  // An open session's log is kept however old and large it gets.
  Manager& m = limitedManager(2000);
  auto open = m.Open("", "local", 80, 24);
  ASSERT_TRUE(open) << open.error().message;
  ASSERT_TRUE(m.Input(*open, "echo done\n"));
  ASSERT_TRUE(rec.waitForOutput(*open, "done\r\n"));
  const std::string openLog = logPath(*open);
  ASSERT_FALSE(openLog.empty());
  std::ofstream(openLog, std::ios::binary | std::ios::app) << std::string(3000, 'y');
  setAge(openLog, duration_cast<seconds>(60 * kDay));

  // The next opening prunes: everything of ours but the open log goes, the
  // process log and the foreign file stay although the folder is still over.
  auto next = m.Open("", "local", 80, 24);
  ASSERT_TRUE(next) << next.error().message;
  std::vector<std::string> want{"2026010xT120000-00000000-0000-4000-8000-000000000009.log",
                                std::filesystem::path(logPath(*next)).filename().string(),
                                std::filesystem::path(openLog).filename().string(), "notes.txt",
                                "vantrel-terminal.log"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(), want);
  ASSERT_TRUE(m.Close(*open));
  ASSERT_TRUE(m.Close(*next));
}

TEST_F(SessionLogsTest, WithinTheLimitsNothingIsRemoved) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  put(logName(1), 400, duration_cast<seconds>(29 * kDay));
  put(logName(2), 400, duration_cast<seconds>(1 * kDay));
  put("vantrel-terminal.log", 100, seconds(0));
  Manager& m = limitedManager(900);
  ASSERT_TRUE(m.PruneLogs());
  EXPECT_EQ(names(), (std::vector<std::string>{logName(1), logName(2), "vantrel-terminal.log"}));
}

TEST_F(SessionLogsTest, SwitchedOffNoLogFileIsMade) {
  auto s = store->GetSettings();
  ASSERT_TRUE(s);
  s->SessionLogsEnabled = false;
  ASSERT_TRUE(store->UpdateSettings(*s));
  auto id = mgr().Open("", "local", 80, 24);
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(mgr().Input(*id, "echo still-shown\n"));
  EXPECT_TRUE(rec.waitForOutput(*id, "still-shown\r\n")) << "the session runs as ever";
  ASSERT_TRUE(mgr().Close(*id));
  EXPECT_EQ(names(), std::vector<std::string>{});

  // Switched on again, the next session logs.
  s->SessionLogsEnabled = true;
  ASSERT_TRUE(store->UpdateSettings(*s));
  auto logged = mgr().Open("", "local", 80, 24);
  ASSERT_TRUE(logged) << logged.error().message;
  EXPECT_FALSE(logPath(*logged).empty());
  ASSERT_TRUE(mgr().Close(*logged));
}

}  // namespace
}  // namespace vt::terminal::testing
