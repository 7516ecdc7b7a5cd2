// SSH sessions through the session manager against a real OpenSSH server:
// background connection, the watcher, and reconnection after real drops
// (the remote shell exiting, a relay cutting or stalling the connection, the
// server stopped and started again). The schedule and the 10-minute limit
// run on a virtual or sped-up clock; one test waits the real first second.
#include <regex>

#include "app/app.h"
#include "app/shell_context.h"
#include "config/store.h"
#include "fixtures/tcp_relay.h"
#include "harness.h"
#include "app/terminal_env.h"
#include "terminal/manager.h"
#include "terminal/ssh_terminal.h"

namespace vt::terminal::sshtest {
namespace {

using testing::TcpRelay;
using S3 = Recorder::Status3;

const std::regex kTimingsLine(R"(\r\n\[ssh connected: dial=\d+ms handshake=\d+ms shell=\d+ms total=\d+ms\]\r\n)");
const std::regex kNotice(R"(\r\n\[reconnected at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\]\r\n)");

class ManagerTest : public ServerSuite {
 protected:
  void SetUp() override {
    ServerSuite::SetUp();
    if (IsSkipped()) return;
    auto st = config::Store::NewStore(data_ + "/data");
    ASSERT_TRUE(st) << st.error().message;
    store_ = std::move(*st);
  }
  void TearDown() override {
    manager_.reset();
    store_.reset();
    ServerSuite::TearDown();
  }

  Manager& mgr(std::shared_ptr<ReconnectClock> clock = nullptr, backendStarter starter = startSSHTerminal) {
    if (!manager_) {
      manager_ = std::make_unique<Manager>(app::terminalEnvironment(store_.get(), &secrets_), rec_.emitter(),
                                           std::move(starter));
      if (clock) manager_->setReconnectClock(std::move(clock));
    }
    return *manager_;
  }

  std::string addProfile(models::Profile p) {
    auto made = store_->CreateProfile(p);
    EXPECT_TRUE(made) << made.error().message;
    return made ? made->ID : "";
  }
  void setPort(const std::string& pid, int port) {
    auto p = store_->GetProfile(pid);
    ASSERT_TRUE(p);
    p->Port = port;
    ASSERT_TRUE(store_->UpdateProfile(*p));
  }

  // Opens an SSH session and waits until it runs.
  std::string openRunning(const std::string& pid, int cols = 80, int rows = 24) {
    auto id = mgr().Open(pid, "ssh", cols, rows);
    EXPECT_TRUE(id) << id.error().message;
    if (!id) return "";
    EXPECT_TRUE(rec_.waitForStatus(*id, "running")) << dump(*id);
    return *id;
  }

  // Types `cmd` and waits for `marker` (built by the shell, so the typed
  // line's echo never matches) in the published output.
  void run(const std::string& sid, const std::string& cmd, const std::string& marker) {
    ASSERT_TRUE(mgr().Input(sid, cmd + "; echo '" + marker.substr(0, 1) + "''" + marker.substr(1) + "'\n"));
    ASSERT_TRUE(rec_.waitForOutput(sid, marker + "\r\n")) << rec_.data(sid);
  }

  std::string dump(const std::string& sid) {
    std::string out;
    for (const auto& s : rec_.statuses(sid))
      out += "[" + s.status + " | " + s.message + " | " + std::to_string(s.attempt) + "] ";
    return out;
  }
  // Status events from index `from` on.
  std::vector<S3> statusesFrom(const std::string& sid, size_t from) {
    auto all = rec_.statuses(sid);
    if (from >= all.size()) return {};
    return std::vector<S3>(all.begin() + static_cast<long>(from), all.end());
  }
  std::string logOf(const std::string& sid) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(store_->LogDir()))
      if (e.path().filename().string().find(sid) != std::string::npos) files.push_back(e.path().string());
    EXPECT_EQ(files.size(), 1u) << "one log file per session";
    return files.empty() ? "" : testing::readFile(files[0]);
  }

  std::unique_ptr<config::Store> store_;
  Recorder rec_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(ManagerTest, RemoteShellExitReconnectsAfterTheFirstRealSecond) {
  const int threads = threadCount();
  std::string pid = addProfile(profile());
  std::string id = openRunning(pid, 120, 32);
  ASSERT_FALSE(id.empty());
  auto st = rec_.statuses(id);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0], (S3{"connecting", "connecting", 0}));
  EXPECT_EQ(st[1].status, "running");
  EXPECT_TRUE(std::regex_match(st[1].message, std::regex("connected in \\d+ms"))) << st[1].message;
  run(id, "stty size; echo \"$TERM\"", "FIRST");
  EXPECT_NE(rec_.data(id).find("32 120\r\nxterm-256color\r\n"), std::string::npos) << rec_.data(id);
  EXPECT_TRUE(std::regex_search(rec_.data(id), kTimingsLine));
  const size_t firstPart = rec_.data(id).size();

  // The remote shell exits normally: no exit event, a reconnection.
  ASSERT_TRUE(mgr().Input(id, "exit\n"));
  ASSERT_TRUE(rec_.waitForStatus(id, "reconnected")) << dump(id);
  EXPECT_EQ(statusesFrom(id, 2), (std::vector<S3>{{"reconnecting", "ssh session disconnected", 0},
                                                  {"reconnecting", "reconnect attempt 1", 1},
                                                  {"reconnected", "reconnected", 1}}));
  auto waited = rec_.timeOf(id, "reconnecting", "reconnect attempt 1") -
                rec_.timeOf(id, "reconnecting", "ssh session disconnected");
  EXPECT_GE(waited, 950ms);
  EXPECT_LT(waited, 5s);

  // The new connection's timings line, then the notice.
  ASSERT_TRUE(rec_.waitFor([&] { return std::regex_search(rec_.data(id).substr(firstPart), kNotice); }));
  std::string after = rec_.data(id).substr(firstPart);
  std::smatch timings, notice;
  ASSERT_TRUE(std::regex_search(after, timings, kTimingsLine)) << after;
  ASSERT_TRUE(std::regex_search(after, notice, kNotice)) << after;
  EXPECT_LT(timings.position(0), notice.position(0));

  run(id, "echo on the new connection", "SECOND");
  EXPECT_EQ(connectionsTo(server_->port()), 1);
  EXPECT_EQ(rec_.count(id, "terminal:exit"), 0u);

  // Closing is silent and lets everything go. Output the shell printed just
  // before (its next prompt) may still be handed over while Close runs;
  // nothing at all comes once it has returned, and no status or exit event.
  const size_t statuses = rec_.statuses(id).size();
  ASSERT_TRUE(mgr().Close(id));
  const size_t events = rec_.total();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec_.total(), events);
  EXPECT_EQ(rec_.statuses(id).size(), statuses) << dump(id);
  EXPECT_EQ(rec_.count(id, "terminal:exit"), 0u);
  EXPECT_EQ(connectionsTo(server_->port()), 0);
  manager_.reset();
  EXPECT_TRUE(eventually([&] { return threadCount() == threads; }));
}

TEST_F(ManagerTest, FailedFirstConnectionSendsFailedThenOneExit) {
  const int down = deadPort();
  struct Case {
    const char* name;
    models::Profile p;
    std::string wantPrefix;
  } cases[] = {
      {"wrong password", profile(0, "profile:wrong"), "ssh: handshake failed: ssh: unable to authenticate"},
      {"server down", profile(down), "dial tcp 127.0.0.1:" + std::to_string(down) + ": connect: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pid = addProfile(c.p);
    auto id = mgr().Open(pid, "ssh", 80, 24);
    ASSERT_TRUE(id);
    ASSERT_TRUE(rec_.waitForExit(*id)) << dump(*id);
    auto events = rec_.events(*id);
    ASSERT_EQ(events.size(), 3u) << dump(*id);
    EXPECT_EQ(events[0].payload["status"], "connecting");
    EXPECT_EQ(events[1].payload["status"], "failed");
    std::string err = events[1].payload["message"];
    EXPECT_EQ(err.substr(0, c.wantPrefix.size()), c.wantPrefix) << err;
    EXPECT_EQ(events[2].name, "terminal:exit");
    EXPECT_EQ(events[2].payload, (Json{{"sessionID", *id}, {"code", 1}, {"error", err}}));
    auto in = mgr().Input(*id, "ls\n");
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().message, "terminal is not connected");
    ASSERT_TRUE(mgr().Close(*id));
  }
}

TEST_F(ManagerTest, UserReconnectBringsAFailedSessionBack) {
  ASSERT_TRUE(secrets_.Set("profile:later", models::SecretPayload{"not yet", "", ""}));
  std::string pid = addProfile(profile(0, "profile:later"));
  auto id = mgr().Open(pid, "ssh", 80, 24);
  ASSERT_TRUE(id);
  ASSERT_TRUE(rec_.waitForExit(*id));

  ASSERT_TRUE(secrets_.Set("profile:later", models::SecretPayload{password_, "", ""}));
  ASSERT_TRUE(mgr().Reconnect(*id));
  ASSERT_TRUE(rec_.waitForStatus(*id, "reconnected")) << dump(*id);
  EXPECT_EQ(statusesFrom(*id, 2), (std::vector<S3>{{"reconnecting", "manual reconnect requested", 0},
                                                   {"reconnecting", "reconnect attempt 1", 1},
                                                   {"reconnected", "reconnected", 1}}));
  // Output flows again, to the page and into the same session log.
  run(*id, "echo brought back", "BACK");
  ASSERT_TRUE(mgr().Resize(*id, 90, 30));
  run(*id, "stty size", "SIZE");
  EXPECT_NE(rec_.data(*id).find("30 90\r\n"), std::string::npos);
  EXPECT_EQ(rec_.count(*id, "terminal:exit"), 1u);
  ASSERT_TRUE(mgr().Close(*id));
  EXPECT_NE(logOf(*id).find("BACK\r\n"), std::string::npos);
  EXPECT_EQ(connectionsTo(server_->port()), 0);
}

TEST_F(ManagerTest, ScheduleAndTenMinuteLimitOnAVirtualClock) {
  auto clock = std::make_shared<VirtualClock>();
  mgr(clock);
  std::string pid = addProfile(profile());
  std::string id = openRunning(pid);
  ASSERT_FALSE(id.empty());

  // The server goes away for good, then the shell's connection drops.
  const int down = deadPort();
  setPort(pid, down);
  ASSERT_TRUE(mgr().Input(id, "exit\n"));
  ASSERT_TRUE(rec_.waitForStatus(id, "failed")) << dump(id);

  std::vector<S3> want{{"reconnecting", "ssh session disconnected", 0}};
  const std::string refused = "dial tcp 127.0.0.1:" + std::to_string(down) + ": connect: Connection refused";
  for (int n = 1; n <= 24; n++) {
    want.push_back({"reconnecting", "reconnect attempt " + std::to_string(n), n});
    want.push_back({"reconnecting", refused, n});
  }
  want.push_back({"failed", "reconnect timed out after 10 minutes", 24});
  EXPECT_EQ(statusesFrom(id, 2), want) << dump(id);

  // Attempts at 1, 3, 8, 18, 48, 78 ... seconds after the drop, the last one
  // (the 24th) at 618 s, the first past the 10 minutes.
  auto waits = clock->waits();
  ASSERT_EQ(waits.size(), 24u);
  std::vector<int64_t> at;
  std::chrono::steady_clock::duration sum{};
  for (auto w : waits) at.push_back(std::chrono::duration_cast<std::chrono::seconds>(sum += w).count());
  EXPECT_EQ(std::vector<int64_t>(at.begin(), at.begin() + 6), (std::vector<int64_t>{1, 3, 8, 18, 48, 78}));
  EXPECT_EQ(at.back(), 618);

  // Given up: no exit event, input refused.
  EXPECT_EQ(rec_.count(id, "terminal:exit"), 0u);
  EXPECT_EQ(mgr().Input(id, "ls\n").error().message, "terminal is not connected");

  // A user reconnect tries at once, without a wait.
  setPort(pid, server_->port());
  const size_t seen = rec_.statuses(id).size();
  ASSERT_TRUE(mgr().Reconnect(id));
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.statuses(id).size() >= seen + 3; })) << dump(id);
  EXPECT_EQ(statusesFrom(id, seen), (std::vector<S3>{{"reconnecting", "manual reconnect requested", 0},
                                                     {"reconnecting", "reconnect attempt 1", 1},
                                                     {"reconnected", "reconnected", 1}}));
  EXPECT_EQ(clock->waits().size(), 24u);
  run(id, "echo after the limit", "AGAIN");
}

TEST_F(ManagerTest, DeletedProfileEndsTheLoop) {
  mgr(std::make_shared<VirtualClock>());
  std::string pid = addProfile(profile());
  std::string id = openRunning(pid);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(store_->DeleteProfile(pid));
  ASSERT_TRUE(mgr().Input(id, "exit\n"));
  ASSERT_TRUE(rec_.waitForStatus(id, "failed")) << dump(id);
  EXPECT_EQ(statusesFrom(id, 2), (std::vector<S3>{{"reconnecting", "ssh session disconnected", 0},
                                                  {"reconnecting", "reconnect attempt 1", 1},
                                                  {"failed", "file does not exist", 1}}));
  EXPECT_EQ(rec_.count(id, "terminal:exit"), 0u);
}

TEST_F(ManagerTest, ClosingDuringAWaitOrAnAttemptStopsSilently) {
  const int threads = threadCount();
  {
    // During the (real) first wait.
    std::string pid = addProfile(profile());
    std::string id = openRunning(pid);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(mgr().Input(id, "exit\n"));
    ASSERT_TRUE(rec_.waitForStatus(id, "reconnecting", "ssh session disconnected"));
    ASSERT_TRUE(mgr().Close(id));
    const size_t events = rec_.total();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(rec_.total(), events) << dump(id);
  }
  {
    // During an attempt whose handshake never starts.
    SilentServer silent;
    std::string pid = addProfile(profile());
    std::string id = openRunning(pid);
    ASSERT_FALSE(id.empty());
    setPort(pid, silent.port());
    ASSERT_TRUE(mgr().Input(id, "exit\n"));
    ASSERT_TRUE(rec_.waitForStatus(id, "reconnecting", "reconnect attempt 1", 5s)) << dump(id);
    std::this_thread::sleep_for(200ms);  // the attempt is in its handshake now
    const size_t events = rec_.total();
    ASSERT_TRUE(mgr().Close(id));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rec_.total(), events) << dump(id);
    EXPECT_EQ(connectionsTo(silent.port()), 0);
  }
  // Every loop, watcher and connection thread has ended: the manager does
  // not wait for a handshake time-out.
  auto t0 = Clock::now();
  manager_.reset();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(eventually([&] { return threadCount() == threads; }));
}

TEST_F(ManagerTest, ServerStoppedAndStartedAgainWithAResizeDuringTheOutage) {
  testing::Sshd own;
  ASSERT_EQ(own.start(), "");
  mgr(steadyReconnectClock(20));  // a 1-second wait takes 50 ms
  std::string pid = addProfile(profile(own.port()));
  std::string id = openRunning(pid);
  ASSERT_FALSE(id.empty());

  own.stop();  // the listener goes; the running session stays until it ends
  ASSERT_TRUE(mgr().Input(id, "exit\n"));
  const std::string refused = "dial tcp 127.0.0.1:" + std::to_string(own.port()) + ": connect: Connection refused";
  ASSERT_TRUE(rec_.waitForStatus(id, "reconnecting", refused)) << dump(id);
  (void)mgr().Resize(id, 100, 40);  // reaches the ended back end, whose error does not matter
  ASSERT_EQ(own.restart(), "");
  ASSERT_TRUE(rec_.waitForStatus(id, "reconnected")) << dump(id);
  run(id, "stty size", "SIZE");
  EXPECT_NE(rec_.data(id).find("40 100\r\n"), std::string::npos) << rec_.data(id);
  EXPECT_EQ(rec_.count(id, "terminal:exit"), 0u);
}

TEST_F(ManagerTest, RelayCutReconnects) {
  TcpRelay relay(server_->port());
  mgr(steadyReconnectClock(20));
  std::string pid = addProfile(profile(relay.port()));
  std::string id = openRunning(pid);
  ASSERT_FALSE(id.empty());
  run(id, "echo before", "BEFORE");
  relay.cut();
  ASSERT_TRUE(rec_.waitForStatus(id, "reconnected")) << dump(id);
  auto st = statusesFrom(id, 2);
  ASSERT_EQ(st.size(), 3u) << dump(id);
  EXPECT_EQ(st[0].status, "reconnecting");
  EXPECT_EQ(st[0].message.substr(0, 5), "ssh: ") << st[0].message;
  EXPECT_EQ(st[1], (S3{"reconnecting", "reconnect attempt 1", 1}));
  EXPECT_EQ(st[2], (S3{"reconnected", "reconnected", 1}));
  run(id, "echo after", "AFTER");
  EXPECT_EQ(connectionsTo(relay.port()), 1);
}

TEST_F(ManagerTest, DeadConnectionIsReportedAndReconnectedOnceTheNetworkMoves) {
  TcpRelay relay(server_->port());
  // Keepalives every 300 ms instead of 15 s: the stall is noticed after
  // about a second instead of 45 to 60.
  mgr(steadyReconnectClock(20), sshTerminalStarter({.keepaliveInterval = 300ms, .keepaliveMisses = 3}));
  std::string pid = addProfile(profile(relay.port()));
  std::string id = openRunning(pid);
  ASSERT_FALSE(id.empty());
  run(id, "echo before", "BEFORE");

  relay.stall(true);
  const auto t0 = Clock::now();
  ASSERT_TRUE(rec_.waitForStatus(id, "reconnecting", "ssh: connection not responding", 10s)) << dump(id);
  EXPECT_LT(rec_.timeOf(id, "reconnecting", "ssh: connection not responding") - t0, 3s);
  // The attempt's handshake waits on the stalled network, and goes through
  // once it moves again.
  ASSERT_TRUE(rec_.waitForStatus(id, "reconnecting", "reconnect attempt 1", 5s)) << dump(id);
  relay.stall(false);
  ASSERT_TRUE(rec_.waitForStatus(id, "reconnected")) << dump(id);
  EXPECT_EQ(statusesFrom(id, 2), (std::vector<S3>{{"reconnecting", "ssh: connection not responding", 0},
                                                  {"reconnecting", "reconnect attempt 1", 1},
                                                  {"reconnected", "reconnected", 1}}));
  run(id, "echo after", "AFTER");
  EXPECT_EQ(connectionsTo(relay.port()), 1) << "the dead connection was let go";
  EXPECT_EQ(rec_.count(id, "terminal:exit"), 0u);
}

TEST_F(ManagerTest, UserReconnectReplacesALiveOrStalledConnection) {
  TcpRelay relay(server_->port());
  std::string pid = addProfile(profile(relay.port()));
  std::string id = openRunning(pid);
  ASSERT_FALSE(id.empty());

  // A live connection: replaced, and the one it replaces is closed without
  // being taken for a drop.
  ASSERT_TRUE(mgr().Reconnect(id));
  ASSERT_TRUE(rec_.waitForStatus(id, "reconnected")) << dump(id);
  EXPECT_EQ(statusesFrom(id, 2), (std::vector<S3>{{"reconnecting", "manual reconnect requested", 0},
                                                  {"reconnecting", "reconnect attempt 1", 1},
                                                  {"reconnected", "reconnected", 1}}));
  EXPECT_TRUE(eventually([&] { return connectionsTo(relay.port()) == 1; }));
  run(id, "echo replaced", "REPLACED");

  // A stalled connection: closing it does not wait for the peer; the new
  // attempt goes through once the network moves again.
  relay.stall(true);
  ASSERT_TRUE(mgr().Reconnect(id));
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.statuses(id).size() >= 7; })) << dump(id);  // attempt 1 began
  EXPECT_TRUE(eventually([&] { return connectionsTo(relay.port()) == 1; }, 3s)) << "only the new attempt's";
  relay.stall(false);
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.statuses(id).size() >= 8; })) << dump(id);
  EXPECT_EQ(statusesFrom(id, 5), (std::vector<S3>{{"reconnecting", "manual reconnect requested", 0},
                                                  {"reconnecting", "reconnect attempt 1", 1},
                                                  {"reconnected", "reconnected", 1}}));

  // Two requests at once run one after the other; one connection remains.
  ASSERT_TRUE(mgr().Reconnect(id));
  ASSERT_TRUE(mgr().Reconnect(id));
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.statuses(id).size() >= 14; })) << dump(id);
  EXPECT_TRUE(eventually([&] { return connectionsTo(relay.port()) == 1; }));
  run(id, "echo once", "ONCE");
  EXPECT_EQ(rec_.data(id).find("[reconnected at ") != std::string::npos, true);
  EXPECT_EQ(rec_.count(id, "terminal:exit"), 0u);
}

// The bridge: App starts SSH back ends, and ReconnectTerminal reaches the
// manager.
class PageShell : public app::ShellContext {
 public:
  explicit PageShell(Recorder& rec) : rec_(rec) {}
  void publish(const std::string& name, const Json& payload) override { rec_.record(name, payload); }

 private:
  Recorder& rec_;
};

TEST_F(ManagerTest, AChangedHostKeyStopsTheReconnectionAtOnce) {
  testing::Sshd own;
  if (auto why = own.start(); !why.empty()) GTEST_SKIP() << why;
  std::string pid = addProfile(profile(own.port()));
  mgr(steadyReconnectClock(100));
  std::string id = openRunning(pid);
  ASSERT_FALSE(id.empty());
  // The server comes back with another key; the shell's end starts the
  // loop, and its first attempt meets the changed key.
  ASSERT_EQ(own.replaceHostKey("ed25519"), "");
  ASSERT_TRUE(mgr().Input(id, "exit\n"));
  ASSERT_TRUE(rec_.waitForStatus(id, "failed")) << dump(id);
  auto st = rec_.statuses(id);
  const auto& last = st.back();
  EXPECT_EQ(last.attempt, 1) << dump(id);
  EXPECT_NE(last.message.find("knownhosts: key mismatch"), std::string::npos) << last.message;
  size_t attempts = 0;
  for (const auto& s : st) attempts += s.message.rfind("reconnect attempt", 0) == 0;
  EXPECT_EQ(attempts, 1u) << dump(id);
}

TEST_F(ManagerTest, BridgeOpensAndReconnectsSSHTerminals) {
  auto secrets = std::make_unique<MemorySecrets>();
  ASSERT_TRUE(secrets->Set("profile:pw", models::SecretPayload{password_, "", ""}));
  std::string pid = addProfile(profile());
  PageShell shell(rec_);
  app::App a(std::move(store_), std::move(secrets));
  a.Startup(&shell);
  auto call = [&](const std::string& name, Json args) { return a.methods().dispatch(name, args, nullptr); };

  auto sid = call("OpenTerminal", Json::array({pid, "ssh", 0, 0}));
  ASSERT_TRUE(sid) << sid.error().message;
  std::string id = sid->get<std::string>();
  // A host seen for the first time: the connection waits for the page.
  ASSERT_TRUE(rec_.waitForEvent("", "ssh:hostkey")) << dump(id);
  auto asked = rec_.events("");
  ASSERT_EQ(asked[0].name, "ssh:hostkey");
  EXPECT_EQ(asked[0].payload["status"], "new");
  EXPECT_EQ(asked[0].payload["profileID"], pid);
  EXPECT_EQ(asked[0].payload["port"], server_->port());
  EXPECT_EQ(asked[0].payload["fingerprint"].get<std::string>().rfind("SHA256:", 0), 0u);
  EXPECT_TRUE(rec_.statuses(id).size() == 1) << "still connecting: " << dump(id);
  ASSERT_TRUE(call("AnswerHostKey", Json::array({asked[0].payload["promptID"], true})));
  ASSERT_TRUE(rec_.waitForStatus(id, "running")) << dump(id);
  ASSERT_TRUE(call("TerminalInput", Json::array({id, "stty size; echo 'S''Z'\n"})));
  ASSERT_TRUE(rec_.waitForOutput(id, "32 120\r\nSZ\r\n")) << rec_.data(id);

  struct Case {
    Json args;
    std::string want;
  } cases[] = {
      {Json::array({"nope"}), "terminal session not found"},
  };
  for (const auto& c : cases) {
    auto r = call("ReconnectTerminal", c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
  auto local = call("OpenTerminal", Json::array({"", "local", 80, 24}));
  ASSERT_TRUE(local);
  auto r = call("ReconnectTerminal", Json::array({local->get<std::string>()}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "only ssh sessions can reconnect");

  ASSERT_TRUE(call("ReconnectTerminal", Json::array({id})));
  ASSERT_TRUE(rec_.waitForStatus(id, "reconnected")) << dump(id);
  EXPECT_EQ(rec_.events("").size(), 1u) << "a recorded key is not asked about again";
  ASSERT_TRUE(call("CloseTerminal", Json::array({id})));
  ASSERT_TRUE(call("CloseTerminal", Json::array({local->get<std::string>()})));
  a.Shutdown();
}

}  // namespace
}  // namespace vt::terminal::sshtest
