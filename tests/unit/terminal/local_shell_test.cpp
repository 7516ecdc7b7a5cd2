// The local shell back end, with real shells in real pseudo-terminals.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <regex>
#include <thread>

#include <gmock/gmock.h>

#include "base/core_dumps.h"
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

// Whatever terminal type this program inherited (none from a desktop
// launcher, another terminal's from a terminal), the shell is told the type
// this terminal emulates; the rest of the environment passes unchanged.
TEST_F(TerminalTest, ShellGetsTheTerminalTypeAndOtherwiseTheEnvironmentUnchanged) {
  struct Case {
    std::optional<std::string> term, colorTerm;
  };
  for (const auto& c : {Case{}, Case{"vt-test-term", "24bit"}}) {
    EnvGuard env("TERM", c.term);
    EnvGuard color("COLORTERM", c.colorTerm);
    EnvGuard extra("VT_TEST_MARK", "kept as is");
    auto id = mgr().Open("", "local", 80, 24);
    ASSERT_TRUE(id) << id.error().message;
    // The count shows that each variable is there once.
    ASSERT_TRUE(mgr().Input(
        *id, "echo \"[${TERM-unset}|${COLORTERM-unset}|$VT_TEST_MARK|$(env | grep -c -e ^TERM= -e ^COLORTERM=)]\"\n"));
    EXPECT_TRUE(rec.waitForOutput(*id, "[xterm-256color|truecolor|kept as is|2]\r\n")) << rec.data(*id);
    ASSERT_TRUE(mgr().Close(*id));
  }
}

// This program ignores SIGPIPE (a peer closing a socket must not end it);
// an ignored signal stays ignored across exec, but the shell's programs
// must get the default back, or `yes | head -1` would turn into write errors.
TEST_F(TerminalTest, ShellProgramsGetTheDefaultBrokenPipeSignal) {
  ASSERT_EQ(::signal(SIGPIPE, SIG_IGN) == SIG_ERR, false);
  auto id = mgr().Open("", "local", 80, 24);
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(mgr().Input(*id, "echo \"[pipe:$(( 0x$(awk '/SigIgn/{print $2}' /proc/self/status) >> 12 & 1 ))]\"\n"));
  EXPECT_TRUE(rec.waitForOutput(*id, "[pipe:0]\r\n")) << rec.data(*id);
  ASSERT_TRUE(mgr().Close(*id));
}

TEST_F(TerminalTest, ShellGetsTheCoreLimitBackThatThisProcessGaveUp) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
  const int dumpableBefore = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  rlimit start = before;
  start.rlim_cur = start.rlim_max;  // the largest soft limit anyone may set
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &start), 0);
  EnvGuard allow(kAllowCoreDumpsEnv, std::nullopt);
  ASSERT_TRUE(disableCoreDumps());
  auto id = mgr().Open("", "local", 80, 24);
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(mgr().Input(*id, "awk '/core file/{print \"CORE[\" $5 \"]\"}' /proc/self/limits\n"));
  const std::string want =
      start.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(start.rlim_cur);
  EXPECT_TRUE(rec.waitForOutput(*id, "CORE[" + want + "]\r\n")) << rec.data(*id);
  ASSERT_TRUE(mgr().Close(*id));
  ::prctl(PR_SET_DUMPABLE, dumpableBefore, 0, 0, 0);
  ::setrlimit(RLIMIT_CORE, &before);
}

TEST_F(TerminalTest, ShellLeadsANewSessionOnItsControllingTerminal) {
  auto id = mgr().Open("", "local", 80, 24);
  ASSERT_TRUE(id) << id.error().message;
  // /dev/tty opens only on a controlling terminal; a session leader's
  // session id is its own process id.
  ASSERT_TRUE(mgr().Input(*id, "(: </dev/tty) && echo \"[ctty $(($(ps -o sid= -p $$) - $$))]\"\n"));
  EXPECT_TRUE(rec.waitForOutput(*id, "[ctty 0]\r\n")) << rec.data(*id);
}

// Whether closing the tab would end a program: the terminal's foreground
// group against the shell's. Jobs in the background and the shell's own
// built-ins leave it idle.
TEST_F(TerminalTest, ForegroundProgramIsNamedOnlyWhileOneRuns) {
  EnvGuard shell("SHELL", "/bin/bash");
  auto id = mgr().Open("", "local", 80, 24);
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(mgr().Input(*id, "echo READY-$((1+1))\n"));
  ASSERT_TRUE(rec.waitForOutput(*id, "READY-2\r\n")) << rec.data(*id);
  auto foreground = [&] {
    auto name = mgr().ForegroundProgram(*id);
    return name ? *name : "error: " + name.error().message;
  };
  // A program that starts or ends prints nothing: poll, within a bound.
  auto becomes = [&](const std::string& want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (foreground() != want) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  EXPECT_EQ(foreground(), "");

  ASSERT_TRUE(mgr().Input(*id, "sleep 100 &\n"));
  ASSERT_TRUE(mgr().Input(*id, "echo BG-$((1+1))\n"));
  ASSERT_TRUE(rec.waitForOutput(*id, "BG-2\r\n")) << rec.data(*id);
  EXPECT_EQ(foreground(), "") << "a background job";

  ASSERT_TRUE(mgr().Input(*id, "/bin/sleep 100\n"));
  EXPECT_TRUE(becomes("sleep")) << foreground();
  ASSERT_TRUE(mgr().Input(*id, "\x03"));
  EXPECT_TRUE(becomes("")) << foreground();

  auto missing = mgr().ForegroundProgram("no-such-session");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(mgr().Close(*id));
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

TEST(LocalBackendTest, EndOfContextHangsTheShellUp) {
  Started t;
  t.ctx.cancel();
  auto r = t.backend->Done()->receive(Context::background().withTimeout(kWait));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message, "signal: hangup");
}

// Closing a tab, or the end of its session, hangs the shell up and gives it
// time to finish: a shell saves its history, a trap on HUP runs to its end.
TEST(LocalBackendTest, HungUpShellFinishesItsOwnWorkBeforeItEnds) {
  TempDir home("vt-hup");
  EnvGuard homeEnv("HOME", home.path());  // no start-up file of the real user
  EnvGuard histfile("HISTFILE", home.sub("history"));
  EnvGuard ps1("PS1", "$ ");
  struct Case {
    std::string shell;
    std::string setup;
    bool byContext;
    std::string file, want;
  } cases[] = {
      {"/bin/bash", "echo history-$((6*7))\n", false, "history", "echo history-$((6*7))\n"},
      // The trap takes a while: with SIGKILL right behind the hang-up it
      // would never write its file.
      {"/bin/sh",
       "exec sh -c \"trap 'sleep 0.3; echo trap ran >\\\"\\$HOME/trap\\\"; exit 0' HUP; echo history-\\$((6*7)); "
       "while :; do sleep 0.1; done\"\n",
       true, "trap", "trap ran\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    Started t(c.shell);
    ASSERT_TRUE(t.backend->Input(c.setup));
    std::string out = t.collectUntil([](const std::string& s) { return s.find("history-42") != std::string::npos; });
    ASSERT_NE(out.find("history-42"), std::string::npos) << out;
    if (c.byContext)
      t.ctx.cancel();
    else
      ASSERT_TRUE(t.backend->Close());
    auto r = t.backend->Done()->receive(Context::background().withTimeout(kWait));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(readFile(home.sub(c.file)), c.want);
  }
}

// A shell that ignores the hang-up is killed once the grace period is over,
// on a thread of the back end: neither Close nor the end of the context
// waits for it. At shutdown that thread would die with the process, so the
// kill comes at once there.
TEST(LocalBackendTest, ShellThatIgnoresTheHangupIsKilledAfterTheGrace) {
  enum class End { Close, Context, Shutdown };
  for (End end : {End::Close, End::Context, End::Shutdown}) {
    SCOPED_TRACE(end == End::Close ? "Close" : end == End::Context ? "end of context" : "shutdown");
    Started t;
    // Not interactive, so nothing ends it when its terminal goes away, and
    // its sleeps stay in its process group.
    ASSERT_TRUE(t.backend->Input(
        "exec sh -c \"trap '' HUP; echo READY-\\$((40+2)); while :; do sleep 0.1; done\"\n"));
    std::string out = t.collectUntil([](const std::string& s) { return s.find("READY-42") != std::string::npos; });
    ASSERT_NE(out.find("READY-42"), std::string::npos) << out;
    auto done = t.backend->Done();
    auto start = std::chrono::steady_clock::now();
    if (end == End::Context)
      t.ctx.cancel();
    else
      ASSERT_TRUE(t.backend->Close());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kHangupGrace / 2) << "the caller waited for the grace period";
    if (end == End::Shutdown) killShellsInHangupGrace();
    auto r = done->receive(Context::background().withTimeout(kWait));
    ASSERT_TRUE(r.has_value()) << "still running";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message, "signal: killed");
    if (end == End::Shutdown)
      EXPECT_LT(std::chrono::steady_clock::now() - start, kHangupGrace);
    else
      EXPECT_GE(std::chrono::steady_clock::now() - start, kHangupGrace);
  }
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

// A program that does not read its input leaves the terminal's buffer full:
// Input gives up after its bound with the same error as SSH input, and so
// does an Input queued behind it.
TEST(LocalBackendTest, InputToAProgramThatDoesNotReadFailsAfterTheBound) {
  Started t;
  ASSERT_TRUE(t.backend->Input("stty raw -echo; exec sleep 120\n"));
  std::this_thread::sleep_for(200ms);
  using Clock = std::chrono::steady_clock;
  auto timedInput = [&](std::string data) {
    return std::async(std::launch::async, [&t, data = std::move(data)] {
      auto start = Clock::now();
      Status st = t.backend->Input(data);
      return std::make_pair(st, Clock::now() - start);
    });
  };
  auto first = timedInput(std::string(1 << 20, 'a'));
  std::this_thread::sleep_for(300ms);
  auto second = timedInput(std::string(1 << 20, 'b'));
  bool ended = first.wait_for(kInputWait + 15s) == std::future_status::ready &&
               second.wait_for(2s) == std::future_status::ready;
  if (!ended) (void)t.backend->Close();  // releases the writers
  ASSERT_TRUE(ended) << "Input waited without bound";
  for (auto* f : {&first, &second}) {
    auto [st, took] = f->get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "terminal is not taking input");
    EXPECT_EQ(st.error().kind, ErrorKind::Timeout);
    EXPECT_GE(took, kInputWait);
  }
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
