// Many sessions at once, each printing megabytes while input and size
// changes arrive from other threads. Meant to run under the sanitizers too.
#include <atomic>
#include <thread>

#include "harness.h"

namespace vt::terminal::testing {
namespace {

std::string seqText(int n) {
  std::string out;
  out.reserve(static_cast<size_t>(n) * 9);
  for (int i = 1; i <= n; i++) {
    out += std::to_string(i);
    out += "\r\n";
  }
  return out;
}

TEST_F(TerminalTest, TwentySessionsKeepEveryByteInOrder) {
  constexpr int kSessions = 20;
  constexpr int kLines = 500000;  // about 3.9 MB of output per session
  const std::string expected = seqText(kLines) + "END-OF-SEQ\r\n";

  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; i++) {
    auto id = mgr().Open("", "local", 80, 24);
    ASSERT_TRUE(id) << id.error().message;
    ids.push_back(*id);
  }
  for (const auto& id : ids)
    ASSERT_TRUE(mgr().Input(id, "stty -echo; seq 1 " + std::to_string(kLines) + "; echo END-OF-SEQ; exit 0\n"));

  // Keystrokes and size changes from other threads while the output runs.
  // With echo off the keystrokes only wait in the terminal's input buffer.
  std::atomic<bool> stop{false};
  std::vector<std::thread> noise;
  for (int t = 0; t < 2; t++) {
    noise.emplace_back([&, t] {
      int n = 0;
      while (!stop) {
        const auto& id = ids[static_cast<size_t>(n++ % kSessions)];
        if (t == 0)
          (void)mgr().Input(id, ":");
        else
          (void)mgr().Resize(id, 60 + n % 100, 20 + n % 40);
        std::this_thread::sleep_for(1ms);
      }
    });
  }

  for (const auto& id : ids) ASSERT_TRUE(rec.waitForEvent(id, "terminal:exit", 300s)) << id;
  stop = true;
  for (auto& t : noise) t.join();

  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto events = rec.events(id);
    EXPECT_EQ(events.back().name, "terminal:exit");
    EXPECT_EQ(events.back().payload["code"], 0);
    std::string log = readFile(logPath(id));
    size_t at = log.find(expected);
    EXPECT_NE(at, std::string::npos) << "the output is not in the log whole and in order";
    if (at == std::string::npos) {
      size_t start = log.find("1\r\n2\r\n3\r\n");
      size_t i = 0;
      while (start != std::string::npos && start + i < log.size() && i < expected.size() && log[start + i] == expected[i]) i++;
      ADD_FAILURE() << "start " << start << " first difference at " << i << ": log ["
                    << log.substr(start + (i > 40 ? i - 40 : 0), 80) << "] want ["
                    << expected.substr(i > 40 ? i - 40 : 0, 80) << "] head [" << log.substr(0, 120) << "]";
    }
    EXPECT_EQ(log.size() - at, expected.size()) << "nothing after the shell's last line";
    EXPECT_TRUE(log == rec.data(id)) << "the page got exactly what the log holds";
    for (int64_t n : rec.dataSizes(id)) EXPECT_LE(n, 131072 + static_cast<int64_t>(kMaxBlockBytes));
  }
  for (const auto& id : ids) EXPECT_TRUE(mgr().Close(id));
}

}  // namespace
}  // namespace vt::terminal::testing
