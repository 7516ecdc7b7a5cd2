// The SSH shell back end on its own, against a real OpenSSH server on
// 127.0.0.1: terminal request, output, input, size changes, end results,
// closing, keepalives, and connections that break or stall (through a
// loopback relay).
#include <signal.h>
#include <sys/syscall.h>

#include <atomic>
#include <regex>

#include "fixtures/tcp_relay.h"
#include "harness.h"
#include "terminal/ssh_terminal.h"

namespace vt::terminal::sshtest {
namespace {

using testing::TcpRelay;

class BackendTest : public ServerSuite {
 protected:
  struct Started {
    std::shared_ptr<OutputQueue> queue;
    std::unique_ptr<QueueReader> reader;
    std::shared_ptr<sessionBackend> backend;
  };

  Result<Started> start(const models::Profile& p, int cols = 80, int rows = 24, const Context& ctx = Context(),
                        size_t queueBlocks = kQueueBlocks, const SSHTerminalOptions& options = {}) {
    Started s;
    s.queue = std::make_shared<OutputQueue>(queueBlocks);
    s.reader = std::make_unique<QueueReader>(s.queue);
    auto b = startSSHTerminalWith(options, ctx, p, &secrets_, knownHosts_, cols, rows, OutputSender(s.queue));
    if (!b) return fail(b.error());
    s.backend = *b;
    return s;
  }

  // Types `cmd` and waits for `marker` in the output. The marker is built by
  // the shell (quotes split it), so the echo of the typed line never matches.
  static void run(Started& s, const std::string& cmd, const std::string& marker) {
    ASSERT_TRUE(s.backend->Input(cmd + "; echo '" + marker.substr(0, 1) + "''" + marker.substr(1) + "'\n"));
    ASSERT_TRUE(s.reader->waitFor(marker + "\r\n")) << s.reader->text();
  }

  // The end result, waiting at most kWait.
  static std::optional<Status> endOf(sessionBackend& b) {
    Context ctx = Context().withTimeout(kWait);
    auto r = b.Done()->receive(ctx);
    ctx.cancel();  // ends the timer thread
    return r;
  }
};

TEST_F(BackendTest, TerminalTypeSizeAndTimingsLine) {
  auto s = start(profile(), 120, 32);
  ASSERT_TRUE(s) << s.error().message;
  run(*s, "stty size; echo \"TERM=$TERM\"", "DONE1");
  std::string out = s->reader->text();
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\r\n\[ssh connected: dial=\d+ms handshake=\d+ms shell=\d+ms total=\d+ms\]\r\n)")))
      << "the timings line comes first: " << out.substr(0, 120);
  EXPECT_NE(out.find("32 120\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nTERM=xterm-256color\r\n"), std::string::npos) << out;
  // Echo is on, as a login shell expects.
  EXPECT_NE(out.find("stty size; echo"), std::string::npos) << out;

  // Resize sends "window-change", also when the size does not change.
  ASSERT_TRUE(s->backend->Resize(100, 40));
  ASSERT_TRUE(s->backend->Resize(100, 40));
  run(*s, "stty size", "DONE2");
  EXPECT_NE(s->reader->text().find("40 100\r\n"), std::string::npos) << s->reader->text();
  ASSERT_TRUE(s->backend->Close());
}

TEST_F(BackendTest, StandardErrorAndKeyLogin) {
  auto s = start(keyProfile());
  ASSERT_TRUE(s) << s.error().message;
  run(*s, "echo to-std''err >&2; echo to-std''out", "DONE");
  std::string out = s->reader->text();
  EXPECT_NE(out.find("to-stderr\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("to-stdout\r\n"), std::string::npos) << out;
  ASSERT_TRUE(s->backend->Close());
}

TEST_F(BackendTest, OutputLargerThanOneBlockArrivesWholeAndInOrder) {
  auto s = start(profile());
  ASSERT_TRUE(s) << s.error().message;
  // About 190 KB of numbered lines.
  run(*s, "seq 1 30000", "SEQ-END");
  std::string out = s->reader->text();
  std::string want;
  for (int i = 1; i <= 30000; i++) want += std::to_string(i) + "\r\n";
  EXPECT_NE(out.find(want), std::string::npos) << "the whole sequence, in order";
  auto sizes = s->reader->sizes();
  EXPECT_GT(sizes.size(), 6u);
  for (size_t n : sizes) {
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, kMaxBlockBytes);
  }
  ASSERT_TRUE(s->backend->Close());
}

TEST_F(BackendTest, EndResultOfTheRemoteShell) {
  struct Case {
    const char* name;
    std::string command;
    std::optional<std::string> want;  // nullopt: no error
  } cases[] = {
      {"exit 0", "exit 0", std::nullopt},
      {"exit 3", "exit 3", "exit status 3"},
      {"killed", "kill -KILL $$", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start(profile());
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_TRUE(s->backend->Input(c.command + "\n"));
    auto end = endOf(*s->backend);
    ASSERT_TRUE(end) << "no end result";
    if (c.want) {
      ASSERT_FALSE(*end);
      EXPECT_EQ(end->error().message, *c.want);
    } else {
      EXPECT_TRUE(*end) << end->error().message;
    }
    // Exactly one value, then the channel reports closed (no error).
    EXPECT_TRUE(s->backend->Done()->receive());
    // The ended back end has let its connection go; its operations fail.
    EXPECT_TRUE(eventually([&] { return connectionsTo(server_->port()) == 0; }));
    EXPECT_FALSE(s->backend->Input("x"));
    EXPECT_FALSE(s->backend->Resize(80, 24));
    EXPECT_TRUE(s->backend->Close()) << "the first Close of an ended back end has nothing left to fail";
  }
}

TEST_F(BackendTest, CloseAndContextEndTheBackEnd) {
  const int threads = threadCount();
  {
    auto s = start(profile());
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(connectionsTo(server_->port()), 1);
    ASSERT_TRUE(s->backend->Close());
    auto end = endOf(*s->backend);
    ASSERT_TRUE(end);
    ASSERT_FALSE(*end);
    EXPECT_EQ(end->error().message, "ssh: connection closed");
    EXPECT_EQ(connectionsTo(server_->port()), 0);
    auto again = s->backend->Close();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "ssh: connection already closed");
    EXPECT_FALSE(s->backend->Input("ls\n"));
  }
  {
    Context ctx;
    auto s = start(profile(), 80, 24, ctx);
    ASSERT_TRUE(s) << s.error().message;
    ctx.cancel();
    auto end = endOf(*s->backend);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_EQ(connectionsTo(server_->port()), 0);
    EXPECT_TRUE(s->backend->Close());
  }
  EXPECT_TRUE(eventually([&] { return threadCount() == threads; })) << "the owner threads have ended";
}

TEST_F(BackendTest, FailedStartsLeaveNothingOpen) {
  const int threads = threadCount();
  models::Profile noHost = profile();
  noHost.Host = "";
  models::Profile down = profile();
  {
    // A port nobody listens on: bind one and close it.
    TcpRelay probe(1);
    down.Port = probe.port();
  }
  struct Case {
    const char* name;
    models::Profile p;
    std::string wantPrefix;
  } cases[] = {
      {"no host", noHost, "profile host is required"},
      {"wrong password", profile(0, "profile:wrong"),
       "ssh: handshake failed: ssh: unable to authenticate, attempted methods [password]"},
      {"no secret", profile(0, "profile:missing"), "file does not exist"},
      {"server down", down, "dial tcp 127.0.0.1:" + std::to_string(down.Port) + ": connect: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start(c.p);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message.substr(0, c.wantPrefix.size()), c.wantPrefix) << s.error().message;
    EXPECT_EQ(connectionsTo(server_->port()), 0);
  }
  EXPECT_TRUE(eventually([&] { return threadCount() == threads; }));
}

TEST_F(BackendTest, FullQueueStopsReadingButInputResizeAndCloseGoOn) {
  // A queue of two blocks, whose reader stops once the shell is ready.
  auto s = start(profile(), 80, 24, Context(), 2);
  ASSERT_TRUE(s) << s.error().message;
  run(*s, "stty -echoctl", "READY");
  const size_t before = s->reader->text().size();
  s->reader->pause();
  ASSERT_TRUE(s->backend->Input("yes flood-line-of-text\n"));
  ASSERT_TRUE(eventually([&] { return s->queue->full(); }));
  std::this_thread::sleep_for(500ms);  // without flow control, yes makes tens of MB in this time
  // The owner is held back by the queue; calls still get through quickly.
  auto t0 = Clock::now();
  EXPECT_TRUE(s->backend->Resize(90, 30));
  EXPECT_TRUE(s->backend->Input("\x03"));  // Ctrl-C stops yes
  EXPECT_LT(Clock::now() - t0, 2s);
  s->reader->resume();
  run(*s, "stty size", "AFTER-FLOOD");
  std::string out = s->reader->text();
  EXPECT_NE(out.find("30 90\r\n"), std::string::npos);
  // What the server sent while nobody read is bounded by the channel window
  // (about 1.3 MB), not by how much yes wrote.
  EXPECT_LT(out.size() - before, 3u << 20);

  // Close works while the queue is full, too.
  s->reader->pause();
  ASSERT_TRUE(s->backend->Input("yes\n"));
  ASSERT_TRUE(eventually([&] { return s->queue->full(); }));
  t0 = Clock::now();
  EXPECT_TRUE(s->backend->Close());
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(connectionsTo(server_->port()), 0);
}

TEST_F(BackendTest, ConnectionResetEndsWithTheConnectionError) {
  TcpRelay relay(server_->port());
  auto s = start(profile(relay.port()));
  ASSERT_TRUE(s) << s.error().message;
  run(*s, "echo up", "UP");
  relay.cut();
  auto end = endOf(*s->backend);
  ASSERT_TRUE(end);
  ASSERT_FALSE(*end);
  EXPECT_EQ(end->error().message.substr(0, 5), "ssh: ") << end->error().message;
  EXPECT_TRUE(s->backend->Done()->receive()) << "exactly one end result";
  EXPECT_TRUE(s->backend->Close());
}

TEST_F(BackendTest, StalledConnectionNeverHoldsCallersForEver) {
  TcpRelay relay(server_->port());
  auto s = start(profile(relay.port()));
  ASSERT_TRUE(s) << s.error().message;
  run(*s, "echo up", "UP");
  relay.stall(true);
  auto t0 = Clock::now();
  EXPECT_TRUE(s->backend->Input("echo still''here\n")) << "input is queued towards the server";
  EXPECT_TRUE(s->backend->Resize(81, 25));
  EXPECT_LT(Clock::now() - t0, 2s);
  // Nothing comes back while stalled, and the back end has not ended.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s->reader->text().find("stillhere\r\n"), std::string::npos);
  EXPECT_FALSE(s->backend->Done()->finished());
  // Resumed: what was typed during the stall arrives.
  relay.stall(false);
  ASSERT_TRUE(s->reader->waitFor("stillhere\r\n"));
  // Stalled again, closing returns at once and lets the connection go.
  relay.stall(true);
  t0 = Clock::now();
  EXPECT_TRUE(s->backend->Close());
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(s->backend->Done()->finished());
  relay.stall(false);
}

TEST_F(BackendTest, KeepalivesTellADeadConnectionFromAQuietOne) {
  const SSHTerminalOptions fast{.keepaliveInterval = 300ms, .keepaliveMisses = 3};
  TcpRelay relay(server_->port());
  auto s = start(profile(relay.port()), 80, 24, Context(), 2, fast);
  ASSERT_TRUE(s) << s.error().message;
  run(*s, "stty -echoctl", "UP");

  // Quiet for many intervals: the server answers the keepalives.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(s->backend->Done()->finished()) << "an idle connection that answers stays up";
  // Nobody reads the output: the server's window is used up and it sends
  // nothing more of the shell's, yet it still answers.
  s->reader->pause();
  ASSERT_TRUE(s->backend->Input("yes\n"));
  ASSERT_TRUE(eventually([&] { return s->queue->full(); }));
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(s->backend->Done()->finished()) << "a full output queue is not a dead server";
  ASSERT_TRUE(s->backend->Input("\x03"));
  s->reader->resume();
  run(*s, "echo alive", "ALIVE");

  // Nothing comes back any more: the back end ends after three unanswered
  // keepalives, that is after three to four intervals.
  relay.stall(true);
  const auto t0 = Clock::now();
  ASSERT_TRUE(eventually([&] { return s->backend->Done()->finished(); }, 10s));
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, 2 * fast.keepaliveInterval);
  EXPECT_LT(took, 5 * fast.keepaliveInterval + 2s);
  auto end = endOf(*s->backend);
  ASSERT_TRUE(end);
  ASSERT_FALSE(*end);
  EXPECT_EQ(end->error().message, "ssh: connection not responding");
  EXPECT_EQ(connectionsTo(relay.port()), 0) << "the dead connection is let go";
  relay.stall(false);
}

// Holds the thread it is delivered to until released: a connection's owner
// stuck in a call that does not return.
std::atomic<bool> holdOwner{false};
std::atomic<bool> ownerHeld{false};
void holdHere(int) {
  ownerHeld = true;
  while (holdOwner) {
    timespec ts{0, 1000000};
    ::nanosleep(&ts, nullptr);
  }
}

// Thread ids of this process's connection owners.
std::vector<pid_t> ownerThreads() {
  std::vector<pid_t> out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string comm = testing::readFile(std::string("/proc/self/task/") + e->d_name + "/comm");
      if (comm == "vt-ssh-owner\n") out.push_back(static_cast<pid_t>(std::stoi(e->d_name)));
    }
    ::closedir(d);
  }
  return out;
}

TEST_F(BackendTest, DroppingTheLastReferenceReturnsWithinABound) {
  TcpRelay relay(server_->port());
  const int threads = threadCount();
  {
    // A stalled connection.
    auto s = start(profile(relay.port()));
    ASSERT_TRUE(s) << s.error().message;
    run(*s, "echo up", "UP");
    relay.stall(true);
    auto t0 = Clock::now();
    s->backend.reset();
    EXPECT_LT(Clock::now() - t0, kSSHDropWait + 1s);
    EXPECT_EQ(connectionsTo(relay.port()), 0);
    relay.stall(false);
  }
  {
    // An owner that does not come back: the reference is dropped all the
    // same, and the owner closes the connection once it is free again.
    auto s = start(profile(relay.port()));
    ASSERT_TRUE(s) << s.error().message;
    run(*s, "echo up", "UP");
    auto owners = ownerThreads();
    ASSERT_EQ(owners.size(), 1u);
    struct sigaction sa {}, old{};
    sa.sa_handler = holdHere;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &sa, &old), 0);
    holdOwner = true;
    ownerHeld = false;
    std::thread releaser;
    auto release = [&] {
      holdOwner = false;
      if (releaser.joinable()) releaser.join();
    };
    // Lets the owner go after a while even if the drop waited for it, so a
    // failing run ends.
    releaser = std::thread([] {
      for (int i = 0; i < 800 && holdOwner; i++) std::this_thread::sleep_for(10ms);
      holdOwner = false;
    });
    ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), owners[0], SIGUSR2), 0);
    ASSERT_TRUE(eventually([&] { return ownerHeld.load(); }, 5s));
    auto t0 = Clock::now();
    s->backend.reset();
    const auto took = Clock::now() - t0;
    const bool stillHeld = holdOwner;
    release();
    EXPECT_TRUE(stillHeld) << "the drop waited for the owner";
    EXPECT_LT(took, kSSHDropWait + 1s);
    EXPECT_TRUE(eventually([&] { return connectionsTo(relay.port()) == 0; }));
    ::sigaction(SIGUSR2, &old, nullptr);
  }
  EXPECT_TRUE(eventually([&] { return threadCount() == threads; })) << "the left owner has ended too";
}

}  // namespace
}  // namespace vt::terminal::sshtest
