// Durable SSH tabs against a real OpenSSH server with tmux: a drop in the
// middle of a stream of numbered lines, input typed while disconnected, a
// server without tmux, and the sessions kept and ended.
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "app/terminal_env.h"
#include "config/store.h"
#include "fixtures/sftp_server.h"
#include "harness.h"
#include "terminal/durable.h"
#include "terminal/manager.h"
#include "terminal/ssh_terminal.h"

namespace vt::terminal::sshtest {
namespace {

// What the tab's terminal shows once the output has been played into it:
// the scroll-back and then the screen. Just the part of a terminal that
// tmux's drawing uses with TERM=xterm-256color and one full-size pane, with
// the page's widget's rules for what goes into the scroll-back.
class Screen {
 public:
  Screen(int cols, int rows) : cols_(cols), rows_(rows), grid_(rows, std::string(cols, ' ')), bottom_(rows - 1) {}

  void play(std::string_view s) {
    for (size_t i = 0; i < s.size(); i++) {
      char c = s[i];
      if (c == '\x1b') {
        if (i + 1 >= s.size()) break;
        char k = s[i + 1];
        if (k == '[') {
          size_t j = i + 2;
          while (j < s.size() && (s[j] < 0x40 || s[j] > 0x7e)) j++;
          if (j >= s.size()) break;
          csi(s[j], std::string(s.substr(i + 2, j - i - 2)));
          i = j;
        } else if (k == ']' || k == 'P') {
          size_t j = i + 2;
          while (j < s.size() && s[j] != '\a' && !(s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\')) j++;
          i = s[j] == '\a' ? j : j + 1;
        } else if (k == '(' || k == ')') {
          i += 2;
        } else {
          if (k == 'M') reverseIndex();
          if (k == 'D') lineFeed();
          if (k == 'E') x_ = 0, lineFeed();
          i += 1;
        }
        continue;
      }
      if (c == '\r') x_ = 0, wrap_ = false;
      else if (c == '\n') lineFeed();
      else if (c == '\b') x_ = std::max(0, x_ - 1), wrap_ = false;
      else if (static_cast<unsigned char>(c) >= 0x20) put(c);
    }
  }

  // Scroll-back and screen, trailing blanks cut, trailing empty rows left out.
  std::vector<std::string> lines() const {
    std::vector<std::string> out = history_;
    for (const auto& r : grid_) out.push_back(r);
    for (auto& l : out) l.erase(l.find_last_not_of(' ') + 1);
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }

 private:
  static int num(const std::string& p, size_t idx, int dflt) {
    size_t pos = 0;
    for (size_t i = 0; i < idx; i++) {
      pos = p.find(';', pos);
      if (pos == std::string::npos) return dflt;
      pos++;
    }
    int n = std::atoi(p.c_str() + pos);
    return n > 0 ? n : dflt;
  }
  void put(char c) {
    if (wrap_) {
      x_ = 0;
      lineFeed();
    }
    grid_[y_][x_] = c;
    if (x_ == cols_ - 1)
      wrap_ = true;
    else
      x_++;
  }
  void lineFeed() {
    wrap_ = false;
    if (y_ == bottom_) {
      if (top_ == 0) history_.push_back(grid_[0]);
      grid_.erase(grid_.begin() + top_);
      grid_.insert(grid_.begin() + bottom_, std::string(cols_, ' '));
    } else if (y_ < rows_ - 1) {
      y_++;
    }
  }
  void reverseIndex() {
    if (y_ == top_) {
      grid_.erase(grid_.begin() + bottom_);
      grid_.insert(grid_.begin() + top_, std::string(cols_, ' '));
    } else if (y_ > 0) {
      y_--;
    }
  }
  void csi(char f, const std::string& p) {
    if (!p.empty() && (p[0] == '?' || p[0] == '>')) return;
    int n = num(p, 0, 1);
    wrap_ = false;
    switch (f) {
      case 'H': case 'f': y_ = std::min(n, rows_) - 1; x_ = std::min(num(p, 1, 1), cols_) - 1; break;
      case 'A': y_ = std::max(y_ >= top_ ? top_ : 0, y_ - n); break;
      case 'B': y_ = std::min(bottom_, y_ + n); break;
      case 'C': x_ = std::min(cols_ - 1, x_ + n); break;
      case 'D': x_ = std::max(0, x_ - n); break;
      case 'G': x_ = std::min(n, cols_) - 1; break;
      case 'd': y_ = std::min(n, rows_) - 1; break;
      case 'r':
        top_ = num(p, 0, 1) - 1;
        bottom_ = num(p, 1, rows_) - 1;
        x_ = y_ = 0;
        break;
      case 'K': {
        int mode = std::atoi(p.c_str());
        int from = mode == 0 ? x_ : 0, to = mode == 1 ? x_ + 1 : cols_;
        for (int i = from; i < to; i++) grid_[y_][i] = ' ';
        break;
      }
      case 'J': {
        int mode = std::atoi(p.c_str());
        int from = mode == 0 ? y_ + 1 : 0, to = mode == 1 ? y_ : rows_;
        if (mode == 0) csi('K', "0");
        if (mode == 1) csi('K', "1");
        for (int r = from; r < to; r++) grid_[r] = std::string(cols_, ' ');
        break;
      }
      case 'X': for (int i = x_; i < std::min(cols_, x_ + n); i++) grid_[y_][i] = ' '; break;
      case 'P': grid_[y_].erase(x_, std::min(n, cols_ - x_)); grid_[y_].append(cols_ - grid_[y_].size(), ' '); break;
      case '@': grid_[y_].insert(x_, std::min(n, cols_ - x_), ' '); grid_[y_].resize(cols_); break;
      case 'S':  // as xterm.js does: what scrolls off is dropped, not kept
        for (int i = 0; i < n; i++) {
          grid_.erase(grid_.begin() + top_);
          grid_.insert(grid_.begin() + bottom_, std::string(cols_, ' '));
        }
        break;
      case 'L':
        for (int i = 0; i < n && y_ >= top_ && y_ <= bottom_; i++) {
          grid_.erase(grid_.begin() + bottom_);
          grid_.insert(grid_.begin() + y_, std::string(cols_, ' '));
        }
        break;
      case 'M':
        for (int i = 0; i < n && y_ >= top_ && y_ <= bottom_; i++) {
          grid_.erase(grid_.begin() + y_);
          grid_.insert(grid_.begin() + bottom_, std::string(cols_, ' '));
        }
        break;
      default: break;
    }
  }

  int cols_, rows_;
  std::vector<std::string> grid_;
  std::vector<std::string> history_;
  int x_ = 0, y_ = 0, top_ = 0, bottom_;
  bool wrap_ = false;
};

// The numbers of lines "n<N>." in order.
std::vector<int> numbers(const std::vector<std::string>& lines) {
  static const std::regex line(R"(^n(\d+)\.$)");
  std::vector<int> out;
  std::smatch m;
  for (const auto& l : lines)
    if (std::regex_match(l, m, line)) out.push_back(std::stoi(m[1]));
  return out;
}

class DurableTest : public ServerSuite {
 protected:
  // The tests of this suite run as processes of their own side by side, and
  // each ends its tmux server: each gets a socket folder of its own, so one
  // test's end does not end another's sessions.
  static void SetUpTestSuite() {
    tmuxDir_ = testing::makeTempDir("vt-durable-tmux");
    ::chmod(tmuxDir_.c_str(), 01777);
    suiteServerConfig_ = "SetEnv TMUX_TMPDIR=" + tmuxDir_ + "\n";
    ServerSuite::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ServerSuite::TearDownTestSuite();
    suiteServerConfig_.clear();
    testing::removeTree(tmuxDir_);
  }
  void SetUp() override {
    ServerSuite::SetUp();
    if (IsSkipped()) return;
    if (runCommand({"sh", "-c", "command -v tmux"}).exitCode != 0) GTEST_SKIP() << "tmux is not installed";
    auto st = config::Store::NewStore(data_ + "/data");
    ASSERT_TRUE(st) << st.error().message;
    store_ = std::move(*st);
  }
  void TearDown() override {
    manager_.reset();
    store_.reset();
    // The tmux server outlives every connection: end it with the test.
    (void)runCommand(
        {"runuser", "-u", testing::kTestUser, "--", "env", "TMUX_TMPDIR=" + tmuxDir_, "tmux", "-L", "vantrel", "kill-server"});
    ServerSuite::TearDown();
  }
  static testing::RunResult runCommand(std::vector<std::string> argv) { return testing::runCommand(std::move(argv)); }
  static inline std::string tmuxDir_;

  Manager& mgr() {
    if (!manager_) {
      manager_ = std::make_unique<Manager>(app::terminalEnvironment(store_.get(), &secrets_), rec_.emitter(),
                                           sshTerminalStarter({}));
      manager_->setRemoteRunner(sshCommandRunner({}));
    }
    return *manager_;
  }
  std::string durableProfile(int port = 0) {
    models::Profile p = profile(port);
    p.Durable = true;
    auto made = store_->CreateProfile(p);
    EXPECT_TRUE(made) << made.error().message;
    return made ? made->ID : "";
  }
  // Cuts every connection of `sshd`: its per-connection processes go, a
  // tmux server (a daemon of its own) stays.
  static void dropConnections(const testing::Sshd& sshd) {
    for (pid_t pid : testing::descendants(sshd.pid())) ::kill(pid, SIGKILL);
  }
  // Types a command whose output ends with `marker` (built by the shell,
  // so the echo of the typed line never matches) and waits for it.
  void run(const std::string& sid, const std::string& cmd, const std::string& marker) {
    ASSERT_TRUE(mgr().Input(sid, cmd + "; echo '" + marker.substr(0, 1) + "''" + marker.substr(1) + "'\r"));
    ASSERT_TRUE(rec_.waitForOutput(sid, marker)) << rec_.data(sid);
  }
  std::string openRunning(const std::string& pid, const models::TerminalRestore& restore = {}) {
    auto id = mgr().Open(pid, "ssh", kCols, kRows, restore);
    EXPECT_TRUE(id) << id.error().message;
    if (!id) return "";
    EXPECT_TRUE(rec_.waitForStatus(*id, "running")) << [&] {
      std::string out;
      for (const auto& st : rec_.statuses(*id)) out += "[" + st.status + " | " + st.message + "] ";
      return out;
    }();
    return *id;
  }
  size_t countOf(const std::string& sid, const std::string& name) { return rec_.count(sid, name); }

  static constexpr int kCols = 80, kRows = 24;
  std::unique_ptr<config::Store> store_;
  Recorder rec_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(DurableTest, EveryLineOnceAcrossADropAndHeldInputAfterIt) {
  std::string pid = durableProfile();
  std::string id = openRunning(pid);
  ASSERT_FALSE(id.empty());
  auto state = mgr().RestoreState(id);
  ASSERT_TRUE(state);
  EXPECT_TRUE(checkDurableName(state->DurableName)) << state->DurableName;
  run(id, "echo \"in=${TMUX:+tmux}\"", "READY");
  EXPECT_NE(rec_.data(id).find("in=tmux"), std::string::npos) << "the shell runs inside tmux";

  // A numbered line every few milliseconds, 1500 of them.
  const int total = 1500;
  ASSERT_TRUE(mgr().Input(id, "i=0; while [ $i -lt " + std::to_string(total) +
                                  " ]; do i=$((i+1)); echo \"n$i.\"; sleep 0.002; done; echo D''ONE\r"));
  ASSERT_TRUE(rec_.waitForOutput(id, "n300."));
  const size_t before = rec_.count(id, "terminal:status");
  dropConnections(*server_);
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.statuses(id).size() > before; }));
  EXPECT_EQ(rec_.statuses(id)[before].status, "reconnecting");
  // Typed during the outage: held, and run by the shell after the counter.
  ASSERT_TRUE(mgr().Input(id, "echo HELD-$((40+2))\r"));
  EXPECT_TRUE(rec_.waitForEvent(id, "terminal:held"));
  ASSERT_TRUE(rec_.waitForStatus(id, "reconnected"));
  ASSERT_TRUE(rec_.waitForOutput(id, "HELD-42", std::chrono::seconds(60))) << rec_.data(id).substr(0, 2000);
  std::this_thread::sleep_for(300ms);

  Screen screen(kCols, kRows);
  screen.play(rec_.data(id));
  auto lines = screen.lines();
  auto got = numbers(lines);
  std::vector<int> want(total);
  for (int i = 0; i < total; i++) want[i] = i + 1;
  EXPECT_EQ(got, want) << [&] {
    // The first place they differ, for the failure message.
    size_t k = 0;
    while (k < got.size() && k < want.size() && got[k] == want[k]) k++;
    std::string at = "first difference at index " + std::to_string(k) + " of " + std::to_string(got.size());
    // The output around the line that went wrong, for a look at how.
    if (const char* keep = std::getenv("VT_DURABLE_DUMP"); keep && k < want.size()) {
      std::ofstream(keep, std::ios::binary) << rec_.data(id);
      at += " (output in " + std::string(keep) + ")";
    }
    return at;
  }();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "HELD-42"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "DONE"), 1);
  // The held input was reported, then reported sent.
  auto events = rec_.events(id);
  std::vector<int64_t> held;
  for (const auto& e : events)
    if (e.name == "terminal:held") held.push_back(e.payload["bytes"].get<int64_t>());
  ASSERT_FALSE(held.empty());
  EXPECT_GT(held.front(), 0);
  EXPECT_EQ(held.back(), 0);
  EXPECT_EQ(countOf(id, "terminal:notice"), 0u);
  // The title tmux reports its position with never reaches the tab.
  EXPECT_EQ(rec_.data(id).find(kDurableTitleMark), std::string::npos);
}

TEST_F(DurableTest, KeptSessionsAreListedReattachedAndEnded) {
  std::string pid = durableProfile();
  std::string id = openRunning(pid);
  ASSERT_FALSE(id.empty());
  run(id, "export KEPT=still-here; for k in 1 2 3; do echo \"old$k\"; done", "FIRST");
  auto name = mgr().RestoreState(id)->DurableName;

  auto list = mgr().ListDurable(pid);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, name);
  EXPECT_TRUE((*list)[0].Attached);
  EXPECT_GT((*list)[0].Created, 1700000000);

  // Closing the tab keeps the session; it shows as detached.
  ASSERT_TRUE(mgr().Close(id));
  ASSERT_TRUE(eventually([&] {
    auto l = mgr().ListDurable(pid);
    return l && l->size() == 1 && !(*l)[0].Attached;
  }));

  // Reopened by name: the same shell, and its earlier lines come back.
  std::string again = openRunning(pid, {name, ""});
  ASSERT_FALSE(again.empty());
  run(again, "echo \"kept=$KEPT\"", "SECOND");
  Screen screen(kCols, kRows);
  screen.play(rec_.data(again));
  auto lines = screen.lines();
  for (const char* want : {"old1", "old2", "old3", "kept=still-here"})
    EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << want;
  ASSERT_TRUE(mgr().Close(again));

  // Names from outside are checked before any command runs.
  EXPECT_FALSE(mgr().EndDurable(pid, ""));
  for (const std::string bad : {"vantrel-'; touch /tmp/x", "work", "vantrel-0123456789ABCDEF"}) {
    EXPECT_FALSE(mgr().EndDurable(pid, bad)) << bad;
    EXPECT_FALSE(mgr().Open(pid, "ssh", kCols, kRows, {bad, ""})) << bad;
  }
  ASSERT_TRUE(mgr().EndDurable(pid, name));
  auto after = mgr().ListDurable(pid);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(after->empty());
  // Ending one that is gone says so.
  EXPECT_FALSE(mgr().EndDurable(pid, name));
}

TEST_F(DurableTest, ServerWithoutTmuxGetsThePlainShellAndOneNotice) {
  // A server whose sessions find no tmux on their PATH.
  std::string bin = data_ + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  ::chmod(data_.c_str(), 0755);
  for (const char* tool : {"sh", "grep", "bash"}) ASSERT_EQ(::symlink(("/bin/" + std::string(tool)).c_str(),
                                                                       (bin + "/" + tool).c_str()), 0);
  testing::Sshd bare;
  bare.setExtraConfig("SetEnv PATH=" + bin + "\n");
  if (auto why = bare.start(); !why.empty()) GTEST_SKIP() << why;

  std::string pid = durableProfile(bare.port());
  std::string id = openRunning(pid);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(rec_.waitForEvent(id, "terminal:notice"));
  auto notices = rec_.events(id);
  std::erase_if(notices, [](const auto& e) { return e.name != "terminal:notice"; });
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].payload["code"], "no-tmux");
  run(id, "echo \"in=${TMUX:-plain}\"", "PLAIN");
  EXPECT_NE(rec_.data(id).find("in=plain"), std::string::npos);
  EXPECT_EQ(mgr().RestoreState(id)->DurableName, "");

  // A drop brings a plain shell back, without saying it again.
  dropConnections(bare);
  ASSERT_TRUE(rec_.waitForStatus(id, "reconnected"));
  run(id, "echo again", "AGAIN");
  EXPECT_EQ(countOf(id, "terminal:notice"), 1u);
  // Not durable: input during an outage is refused as for any SSH tab.
  EXPECT_EQ(countOf(id, "terminal:held"), 0u);
}

}  // namespace
}  // namespace vt::terminal::sshtest
