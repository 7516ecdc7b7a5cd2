// The local shell back end, with real shells in real pseudo-terminals.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <thread>

#include <gmock/gmock.h>

#include "harness.h"
#include "terminal/local_unix.h"

namespace vt::terminal::testing {
namespace {

using local_detail::lookPath;
using local_detail::waitResult;

// ---- program choice and look-up

struct ShellCase {
  const char* name;
  std::string defaultShell;
  std::optional<std::string> shellEnv;
  std::string wantZero;   // what `echo "[$0]"` prints (argument zero)
  std::string wantError;  // or the error of OpenTerminal
};

class ProgramChoiceTest : public TerminalTest, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(ProgramChoiceTest, RunsTheChosenProgram) {
  const auto& c = GetParam();
  EnvGuard env("SHELL", c.shellEnv);
  EnvGuard path("PATH", "/usr/local/bin:/usr/bin:/bin");
  setDefaultShell(c.defaultShell);

  auto id = mgr().Open("", "local", 80, 24);
  if (!c.wantError.empty()) {
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message, c.wantError);
    EXPECT_EQ(rec.total(), 0u) << "a session that did not open publishes nothing";
    // Only the session log, empty, is left behind.
    auto files = listDir(logDir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(readFile(logDir() + "/" + files[0]), "");
    return;
  }
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(mgr().Input(*id, "echo \"[$0]\"\n"));
  EXPECT_TRUE(rec.waitForOutput(*id, "[" + c.wantZero + "]\r\n")) << rec.data(*id);
}

INSTANTIATE_TEST_SUITE_P(
    Shells, ProgramChoiceTest,
    ::testing::Values(
        ShellCase{"SettingWins", "/bin/sh", "/bin/bash", "/bin/sh", ""},
        ShellCase{"ShellVariable", "", "/bin/bash", "/bin/bash", ""},
        ShellCase{"NoShellVariable", "", std::nullopt, "/bin/sh", ""},
        ShellCase{"EmptyShellVariable", "", "", "/bin/sh", ""},
        ShellCase{"BareNameFromPath", "sh", "/bin/bash", "sh", ""},
        ShellCase{"BareNameMissing", "no-such-shell-vt", "/bin/sh", "",
                  "exec: \"no-such-shell-vt\": executable file not found in $PATH"},
        ShellCase{"PathMissing", "/nonexistent/vt-shell", "/bin/sh", "",
                  "fork/exec /nonexistent/vt-shell: No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LookPathTest, SkipsWhatCannotRunAndRefusesRelativeFinds) {
  TempDir d;
  auto mk = [&](const std::string& rel, int mode) {
    std::filesystem::create_directories(std::filesystem::path(d.path() + "/" + rel).parent_path());
    std::ofstream(d.path() + "/" + rel) << "#!/bin/sh\n";
    ::chmod((d.path() + "/" + rel).c_str(), mode);
  };
  mk("noexec/vtsh", 0644);
  std::filesystem::create_directories(d.path() + "/isdir/vtsh");
  mk("good/vtsh", 0755);
  mk("rel/vtsh", 0755);

  struct Case {
    std::string path;
    std::string want;
    std::string wantError;
  } cases[] = {
      {d.path() + "/noexec:" + d.path() + "/isdir:" + d.path() + "/good", d.path() + "/good/vtsh", ""},
      {d.path() + "/noexec", "", "exec: \"vtsh\": executable file not found in $PATH"},
      {"", "", "exec: \"vtsh\": executable file not found in $PATH"},
      {"rel", "", "exec: \"vtsh\": cannot run executable found relative to current directory"},
  };
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(d.path().c_str()), 0);
  for (const auto& c : cases) {
    EnvGuard env("PATH", c.path);
    auto got = lookPath("vtsh");
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message, c.wantError);
    }
  }
  ASSERT_EQ(chdir(cwd), 0);
}

// ---- environment and size

TEST_F(TerminalTest, ShellGetsTheEnvironmentUnchangedAndNoTerm) {
  for (std::optional<std::string> term : {std::optional<std::string>{}, std::optional<std::string>{"vt-test-term"}}) {
    EnvGuard env("TERM", term);
    EnvGuard extra("VT_TEST_MARK", "kept as is");
    auto id = mgr().Open("", "local", 80, 24);
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_TRUE(mgr().Input(*id, "echo \"[${TERM-unset}|$VT_TEST_MARK]\"\n"));
    std::string want = "[" + term.value_or("unset") + "|kept as is]\r\n";
    EXPECT_TRUE(rec.waitForOutput(*id, want)) << rec.data(*id);
    ASSERT_TRUE(mgr().Close(*id));
  }
}

TEST_F(TerminalTest, ShellLeadsANewSessionOnItsControllingTerminal) {
  auto id = mgr().Open("", "local", 80, 24);
  ASSERT_TRUE(id) << id.error().message;
  // /dev/tty opens only on a controlling terminal; a session leader's
  // session id is its own process id.
  ASSERT_TRUE(mgr().Input(*id, "(: </dev/tty) && echo \"[ctty $(($(ps -o sid= -p $$) - $$))]\"\n"));
  EXPECT_TRUE(rec.waitForOutput(*id, "[ctty 0]\r\n")) << rec.data(*id);
}

TEST_F(TerminalTest, SizeIsSetBeforeTheShellStartsAndFollowsResize) {
  auto id = mgr().Open("", "local", 120, 32);
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(mgr().Input(*id, "stty size\n"));
  EXPECT_TRUE(rec.waitForOutput(*id, "32 120\r\n")) << rec.data(*id);

  ASSERT_TRUE(mgr().Resize(*id, 100, 40));
  ASSERT_TRUE(mgr().Input(*id, "stty size\n"));
  EXPECT_TRUE(rec.waitForOutput(*id, "40 100\r\n")) << rec.data(*id);
  // Sizes outside 1..1000 never get here: the bridge refuses them
  // (tests/unit/app/terminal_sizes_test.cpp).
}

// ---- end results

struct ExitCase {
  const char* name;
  std::string command;
  int64_t code;
  std::string error;
};

class ExitTest : public TerminalTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitTest, OneExitEventWithTheShellsEndResult) {
  const auto& c = GetParam();
  auto id = mgr().Open("", "local", 80, 24);
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(mgr().Input(*id, c.command + "\n"));
  ASSERT_TRUE(rec.waitForEvent(*id, "terminal:exit")) << rec.data(*id);
  auto events = rec.events(*id);
  auto last = events.back();
  ASSERT_EQ(last.name, "terminal:exit");
  EXPECT_EQ(last.payload, (Json{{"sessionID", *id}, {"code", c.code}, {"error", c.error}}));

  // Still registered after its exit: input reaches the ended back end. The
  // terminal takes a few kilobytes without anyone reading, then fails the
  // write instead of waiting for ever.
  auto small = mgr().Input(*id, "echo late\n");
  if (!small) {
    EXPECT_EQ(small.error().message, "write /dev/ptmx: Input/output error");
  }
  auto big = mgr().Input(*id, std::string(1 << 16, 'z'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "write /dev/ptmx: Input/output error");
  ASSERT_TRUE(mgr().Close(*id));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.count(*id, "terminal:exit"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ends, ExitTest,
                         ::testing::Values(ExitCase{"Status3", "exit 3", 1, "exit status 3"},
                                           ExitCase{"Status0", "exit 0", 0, ""},
                                           ExitCase{"Killed", "exec sh -c 'kill -KILL $$'", 1, "signal: killed"},
                                           ExitCase{"Terminated", "exec sh -c 'kill -TERM $$'", 1,
                                                    "signal: terminated"},
                                           ExitCase{"Hangup", "exec sh -c 'kill -HUP $$'", 1, "signal: hangup"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TerminalTest, LeftoverBackgroundProcessDoesNotHoldTheExitBack) {
  auto id = mgr().Open("", "local", 80, 24);
  ASSERT_TRUE(id) << id.error().message;
  // The background sleep keeps the terminal side open after the shell ends,
  // so the terminal never reports its end of file.
  ASSERT_TRUE(mgr().Input(*id, "sleep 120 & echo \"BG-$!-END\"; exit 2\n"));
  bool exited = rec.waitForEvent(*id, "terminal:exit", 10s);
  std::string out = rec.data(*id);
  std::smatch m;
  if (std::regex_search(out, m, std::regex("BG-([0-9]+)-END"))) ::kill(std::stoi(m[1]), SIGKILL);
  ASSERT_TRUE(exited) << "the exit waited for the background process";
  EXPECT_NE(out.find("-END\r\n"), std::string::npos) << "the shell's last output came before its exit";
  auto events = rec.events(*id);
  EXPECT_EQ(events.back().payload["error"], "exit status 2");
}

TEST(WaitResultTest, TextsOfEnds) {
  struct Case {
    int status;
    std::string want;  // empty: no error
  } cases[] = {
      {W_EXITCODE(0, 0), ""},
      {W_EXITCODE(255, 0), "exit status 255"},
      {W_EXITCODE(0, SIGINT), "signal: interrupt"},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, "signal: segmentation fault (core dumped)"},
      {W_EXITCODE(0, SIGRTMIN + 2), "signal: signal " + std::to_string(SIGRTMIN + 2)},
  };
  for (const auto& c : cases) {
    Status st = waitResult(c.status);
    if (c.want.empty())
      EXPECT_TRUE(st) << st.error().message;
    else
      EXPECT_EQ(st ? std::string("no error") : st.error().message, c.want);
  }
}

// ---- the back end on its own

struct Started {
  Context ctx = Context::background();
  std::shared_ptr<OutputQueue> queue = std::make_shared<OutputQueue>(kQueueBlocks);
  std::shared_ptr<sessionBackend> backend;

  explicit Started(const std::string& shell = "/bin/sh") {
    auto b = startLocalTerminal(ctx, shell, 80, 24, OutputSender(queue));
    if (!b) throw std::runtime_error(b.error().message);
    backend = *b;
  }
  ~Started() {
    ctx.cancel();
    queue->close();
  }
  // Everything queued until `pred` holds for the text so far (or time out).
  std::string collectUntil(const std::function<bool(const std::string&)>& pred, std::vector<size_t>* sizes = nullptr) {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!pred(all) && std::chrono::steady_clock::now() < deadline) {
      auto b = queue->popFor(50ms);
      if (!b) continue;
      if (sizes) sizes->push_back(b->size());
      all += *b;
    }
    return all;
  }
};

TEST(LocalBackendTest, LargeOutputArrivesInOrderedBlocksOfAtMost32KiB) {
  Started t;
  ASSERT_TRUE(t.backend->Input("stty -echo; head -c 300000 /dev/zero | tr '\\0' x; echo; echo END-OF-$((1+1))\n"));
  std::vector<size_t> sizes;
  std::string out = t.collectUntil([](const std::string& s) { return s.find("END-OF-2\r\n") != std::string::npos; },
                                   &sizes);
  EXPECT_NE(out.find(std::string(300000, 'x') + "\r\nEND-OF-2\r\n"), std::string::npos);
  EXPECT_GT(sizes.size(), 1u);
  for (size_t n : sizes) {
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, kMaxBlockBytes);
  }
}

TEST(LocalBackendTest, CloseEndsTheShellAndLaterCallsFail) {
  Started t;
  ASSERT_TRUE(t.backend->Input("echo READY-$((40+2))\n"));
  t.collectUntil([](const std::string& s) { return s.find("READY-42\r\n") != std::string::npos; });
  auto done = t.backend->Done();

  EXPECT_TRUE(t.backend->Close());
  auto first = done->receive(Context::background().withTimeout(kWait));
  ASSERT_TRUE(first.has_value()) << "no end result after Close";
  ASSERT_FALSE(*first);
  // The closed terminal hangs the shell up, and SIGKILL follows: either
  // may end it first.
  EXPECT_THAT(first->error().message, ::testing::AnyOf("signal: killed", "signal: hangup"));
  // Yields once, then reports closed.
  auto second = done->receive(Context::background());
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(*second);

  EXPECT_TRUE(t.backend->Close()) << "Close never fails";
  auto in = t.backend->Input("x");
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().message, "write /dev/ptmx: file already closed");
  EXPECT_FALSE(t.backend->Resize(80, 24));
}

TEST(LocalBackendTest, EndOfContextKillsTheShell) {
  Started t;
  t.ctx.cancel();
  auto r = t.backend->Done()->receive(Context::background().withTimeout(kWait));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message, "signal: killed");
}

TEST(LocalBackendTest, CloseReleasesAnInputThatWaitsForTheShell) {
  Started t;
  // The shell sleeps and reads nothing: the terminal's input buffer fills
  // and the write waits for room.
  ASSERT_TRUE(t.backend->Input("stty raw -echo; sleep 60\n"));
  std::this_thread::sleep_for(200ms);
  Status result;
  std::thread writer([&] { result = t.backend->Input(std::string(1 << 20, 'a')); });
  std::this_thread::sleep_for(200ms);
  t.backend->Close();
  writer.join();  // returns instead of waiting for the sleeping shell
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "write /dev/ptmx: file already closed");
}

TEST(LocalBackendTest, ReaderLetsGoOfAQueueThatIsClosed) {
  // A queue of two blocks that nobody takes from: the reader waits on it
  // until the session's end closes the queue, and then lets go of it.
  Context ctx = Context::background();
  auto queue = std::make_shared<OutputQueue>(2);
  auto b = startLocalTerminal(ctx, "/bin/sh", 80, 24, OutputSender(queue));
  ASSERT_TRUE(b) << b.error().message;
  ASSERT_TRUE((*b)->Input("head -c 1000000 /dev/zero | tr '\\0' y\n"));
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!queue->full() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(queue->full());
  EXPECT_EQ(queue.use_count(), 2) << "the reader holds the queue while it waits for room";

  queue->close();
  while (queue.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(queue.use_count(), 1) << "the reader still holds a closed queue";
  ctx.cancel();
  auto r = (*b)->Done()->receive(Context::background().withTimeout(kWait));
  ASSERT_TRUE(r.has_value());
}

}  // namespace
}  // namespace vt::terminal::testing
