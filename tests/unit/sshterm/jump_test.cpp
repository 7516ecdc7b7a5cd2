// Terminal tabs and the file panel's SFTP connection reaching a server
// through jump hosts: real OpenSSH servers on 127.0.0.1 as jump hosts (their
// debug logs show each forwarding they open) in front of the suite's server.
#include <atomic>

#include "app/terminal_env.h"
#include "config/store.h"
#include "fixtures/tcp_relay.h"
#include "harness.h"
#include "sftpclient/service.h"
#include "ssh/client_config.h"
#include "ssh/jump.h"
#include "terminal/manager.h"
#include "terminal/ssh_terminal.h"

namespace vt::terminal::sshtest {
namespace {

using testing::TcpRelay;

// Opens shells and file transfers through one or more jump servers and checks the route they took.
// Helpers store connection profiles whose ProxyRef points to the next hop back, and a dialer looks
// those profiles up while it connects. The proof of a route is a forwarding line in a jump
// server's debug log, so tests sharing servers compare counts with a baseline taken earlier.
// Counting this process's own TCP connections shows that hops are closed again. The later tests
// run the same chains through the session manager and a profile store, to cover reconnecting.
constexpr const char* kJumpConfig = "AllowTcpForwarding yes\nLogLevel DEBUG1\n";

// How often a jump host's log shows a forwarding to 127.0.0.1:port.
size_t forwardsTo(const testing::Sshd& jump, int port) {
  const std::string needle = "target 127.0.0.1 port " + std::to_string(port);
  std::string log = jump.log();
  size_t n = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
    size_t end = at + needle.size();
    // A longer port can start with the same digits: a search for port 2200 also hits "port 22001".
    // The match counts only if the log ends there or a non-digit follows.
    if (end == log.size() || !std::isdigit(static_cast<unsigned char>(log[end]))) n++;
  }
  return n;
}

// Adds two jump servers, shared by a suite, to the target server of the base fixture. Their logs
// grow from test to test, while profiles_ belongs to a single test.
class JumpTest : public ServerSuite {
 protected:
  static void SetUpTestSuite() {
    ServerSuite::SetUpTestSuite();
    if (!skip_.empty()) return;
    // The loop variable is a reference to the pointer so that the new server lands in jumps_. If
    // one fails to start, skip_ holds the reason and the base SetUp skips every test; the
    // tear-down still works because deleting a null pointer does nothing.
    for (auto*& j : jumps_) {
      j = new testing::Sshd();
      j->setExtraConfig(kJumpConfig);
      skip_ = j->start();
      if (!skip_.empty()) return;
    }
  }
  static void TearDownTestSuite() {
    for (auto*& j : jumps_) {
      delete j;
      j = nullptr;
    }
    ServerSuite::TearDownTestSuite();
  }

  // A password profile for jump server `server` (or `port`), kept for look-ups.
  models::Profile addJump(const std::string& id, int port, const std::string& proxyRef = "") {
    models::Profile p = profile(port);
    p.ID = id;
    p.Name = "jump " + id;
    p.ProxyRef = proxyRef;
    // The map keeps its own copy. A caller that changes the returned profile must store it again,
    // or the dialer will go on using the old one.
    profiles_[id] = p;
    return p;
  }
  models::Profile addTarget(const std::string& proxyRef, int port = 0) {
    models::Profile p = profile(port);
    // The ID is fixed, so a second call replaces the earlier target. A jump profile can name
    // "target" as its own proxy to build a loop.
    p.ID = "target";
    p.Name = "target";
    p.ProxyRef = proxyRef;
    profiles_[p.ID] = p;
    return p;
  }

  // The dialer keeps a pointer to the fixture and reads profiles_ at look-up time, so profiles
  // changed after this call still count. It must not outlive the fixture.
  ssh::Dialer dialer() {
    return ssh::jumpDialer(
        [this](const std::string& id) -> Result<models::Profile> {
          auto it = profiles_.find(id);
          if (it == profiles_.end()) return fail("profile not found");
          return it->second;
        },
        [this](const models::Profile& p) { return ssh::SSHClientConfig(&secrets_, knownHosts_, p); });
  }

  // Members are destroyed in reverse order: the backend goes first, then the reader, which closes
  // the queue and joins its thread.
  struct Tab {
    std::shared_ptr<OutputQueue> queue;
    std::unique_ptr<QueueReader> reader;
    std::shared_ptr<sessionBackend> backend;
  };
  Result<Tab> openTab(const models::Profile& p) {
    Tab t;
    t.queue = std::make_shared<OutputQueue>(kQueueBlocks);
    // Reading starts before the shell does, so early output is drained too. If the start fails,
    // leaving the function destroys the reader and ends its thread.
    t.reader = std::make_unique<QueueReader>(t.queue);
    SSHTerminalOptions o;
    o.dialer = dialer();
    auto b = startSSHTerminalWith(o, Context(), p, &secrets_, knownHosts_, 80, 24, OutputSender(t.queue));
    if (!b) return fail(b.error());
    t.backend = *b;
    return t;
  }
  // The port of the server the tab's shell runs on, as that server sees it.
  static void expectOnTarget(Tab& t) {
    ASSERT_TRUE(t.backend->Input("echo \"a\"\"t:${SSH_CONNECTION##* }\"\n"));
    const std::string want = "at:" + std::to_string(server_->port()) + "\r\n";
    ASSERT_TRUE(t.reader->waitFor(want)) << t.reader->text();
  }

  std::map<std::string, models::Profile> profiles_;
  static inline testing::Sshd* jumps_[2] = {nullptr, nullptr};
};

TEST_F(JumpTest, TabAndFilePanelReachTheTargetThroughOneJumpHost) {
  const int jport = jumps_[0]->port(), tport = server_->port();
  addJump("j1", jport);
  models::Profile target = addTarget("j1");
  // The log may already hold forwardings from other tests of this suite, so only the difference is
  // meaningful.
  const size_t before = forwardsTo(*jumps_[0], tport);

  auto tab = openTab(target);
  ASSERT_TRUE(tab) << tab.error().message;
  expectOnTarget(*tab);
  EXPECT_TRUE(eventually([&] { return forwardsTo(*jumps_[0], tport) == before + 1; }, 3000ms)) << jumps_[0]->log();
  // Each hop has its own host trust: both keys are recorded.
  std::string kh = testing::readFile(knownHosts_);
  // The trailing space ends the port number, so a longer port with the same leading digits cannot
  // match.
  EXPECT_NE(kh.find("[127.0.0.1]:" + std::to_string(jport) + " "), std::string::npos) << kh;
  EXPECT_NE(kh.find("[127.0.0.1]:" + std::to_string(tport) + " "), std::string::npos) << kh;

  // The file panel's connection goes the same way.
  sftpclient::Service files(
      [this](const std::string& id) -> Result<models::Profile> {
        auto it = profiles_.find(id);
        if (it == profiles_.end()) return fail("profile not found");
        return it->second;
      },
      &secrets_, knownHosts_, [](const std::string&, Json) {});
  files.setDialer(dialer());
  Context ctx = Context().withTimeout(kWait);
  const std::string path = "/tmp/vt-jump-" + std::to_string(::getpid()) + ".txt";
  ASSERT_TRUE(files.WriteSmallFile(ctx, "target", path, "through the jump\n", 1024));
  auto back = files.ReadSmallFile(ctx, "target", path, 1024);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, "through the jump\n");
  (void)files.DeleteRemotePathRecursive(ctx, "target", path);
  ctx.cancel();
  // One forwarding is the tab's, the other the file panel's: its write, read and delete share a
  // single connection.
  EXPECT_EQ(forwardsTo(*jumps_[0], tport), before + 2) << "one forwarding per connection";
  // The file panel has a connection to the jump server as well, so it must be closed before the
  // count below can reach zero.
  files.CloseAll();

  ASSERT_TRUE(tab->backend->Close());
  tab->backend.reset();
  // The jump connection goes with the tab's connection.
  EXPECT_TRUE(eventually([&] { return connectionsTo(jport) == 0; }));
}

TEST_F(JumpTest, ThreeJumpHostsInARow) {
  const int p0 = jumps_[0]->port(), p1 = jumps_[1]->port(), tport = server_->port();
  // The first server serves twice, under two profiles: a chain is about
  // profiles, not servers.
  addJump("a", p0);
  addJump("b", p1, "a");
  // The route is a (server 0), b (server 1), c (server 0 again), then the target. Server 0
  // therefore logs two different forwardings, to p1 and to the target.
  addJump("c", p0, "b");
  models::Profile target = addTarget("c");
  const size_t toB = forwardsTo(*jumps_[0], p1), toC = forwardsTo(*jumps_[1], p0),
               toTarget = forwardsTo(*jumps_[0], tport);

  auto tab = openTab(target);
  ASSERT_TRUE(tab) << tab.error().message;
  expectOnTarget(*tab);
  EXPECT_EQ(forwardsTo(*jumps_[0], p1), toB + 1) << "a opens the way to b";
  EXPECT_EQ(forwardsTo(*jumps_[1], p0), toC + 1) << "b opens the way to c";
  EXPECT_EQ(forwardsTo(*jumps_[0], tport), toTarget + 1) << "c opens the way to the target";
  EXPECT_EQ(connectionsTo(p0), 1) << "only the first hop is a TCP connection of ours";
  // Server 1 is reached through a tunnel, so the TCP connection to it belongs to the first jump
  // server's process.
  EXPECT_EQ(connectionsTo(p1), 0);

  // Megabytes of output while nobody reads: every tunnel fills up and holds
  // the hop before it back; once reading resumes all of it arrives, in order.
  tab->reader->pause();
  // With "\r\n" line ends this is about 2.3 MB. The quotes split END so that the echoed command
  // does not end the wait early.
  ASSERT_TRUE(tab->backend->Input("seq 1 300000; echo 'EN''D'\n"));
  std::this_thread::sleep_for(1500ms);
  tab->reader->resume();
  ASSERT_TRUE(tab->reader->waitFor("\r\nEND\r\n")) << tab->reader->text().size();
  const std::string out = tab->reader->text();
  EXPECT_NE(out.find("\r1\r\n2\r\n3\r\n"), std::string::npos) << Json(out.substr(0, 400)).dump();
  // Samples from the start, middle and end show lost or reordered output at those places without
  // comparing the whole text.
  EXPECT_NE(out.find("\r\n149999\r\n150000\r\n150001\r\n"), std::string::npos);
  EXPECT_NE(out.find("\r\n299999\r\n300000\r\nEND\r\n"), std::string::npos);

  ASSERT_TRUE(tab->backend->Close());
  tab->backend.reset();
  EXPECT_TRUE(eventually([&] { return connectionsTo(p0) == 0; }));
}

TEST_F(JumpTest, BrokenChainsFailWithTheProfilesNamed) {
  const int jport = jumps_[0]->port();
  struct Case {
    std::string name;
    std::function<models::Profile()> setUp;
    std::vector<std::string> want;  // parts of the error text
  };
  const std::vector<Case> cases = {
      {"loop back to the target",
       [&] {
         // Profile names, not IDs, appear in the error: addJump turns "j1" into "jump j1". The
         // path is printed up to the first repeated profile.
         addJump("j1", jport, "target");
         return addTarget("j1");
       },
       {"jump hosts form a loop", "\"target\" → \"jump j1\" → \"target\""}},
      {"loop between jump hosts",
       [&] {
         addJump("j1", jport, "j2");
         addJump("j2", jport, "j1");
         return addTarget("j1");
       },
       {"jump hosts form a loop", "\"target\" → \"jump j1\" → \"jump j2\" → \"jump j1\""}},
      {"missing jump host",
       [&] {
         // No profile has the ID "gone", so there is no name to show and the error quotes the ID
         // itself.
         addJump("j1", jport, "gone");
         return addTarget("j1");
       },
       {"jump host of \"jump j1\" not found", "\"gone\""}},
      {"jump host cannot reach the target",
       [&] {
         addJump("j1", jport);
         return addTarget("j1", deadPort());
       },
       {"jump host \"jump j1\" cannot reach 127.0.0.1:"}},
      {"wrong password of the jump host",
       [&] {
         models::Profile j = addJump("j1", jport);
         j.SecretRef = "profile:wrong";
         // addJump stored the profile with the good password; without writing the changed copy
         // back, the dialer would log in successfully.
         profiles_["j1"] = j;
         return addTarget("j1");
       },
       {"jump host \"jump j1\": ", "unable to authenticate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own chain, and leftovers such as a valid "j2" could hide the failure
    // being tested.
    profiles_.clear();
    models::Profile target = c.setUp();
    auto tab = openTab(target);
    ASSERT_FALSE(tab);
    for (const auto& w : c.want) EXPECT_NE(tab.error().message.find(w), std::string::npos) << tab.error().message;
  }
  // Some cases fail after the jump server was already reached, so its connection has to be given
  // up on the error path too.
  EXPECT_TRUE(eventually([&] { return connectionsTo(jport) == 0; })) << "nothing is left open";
}

TEST_F(JumpTest, ChangedJumpHostKeyIsRefused) {
  // This test replaces the host key, so it uses a server of its own and leaves the shared ones
  // unchanged.
  testing::Sshd jump;
  jump.setExtraConfig(kJumpConfig);
  ASSERT_EQ(jump.start(), "");
  addJump("j1", jump.port());
  models::Profile target = addTarget("j1");
  {
    // The first tab records the original key in known_hosts; without it there would be nothing for
    // the new key to contradict.
    auto tab = openTab(target);
    ASSERT_TRUE(tab) << tab.error().message;
    ASSERT_TRUE(tab->backend->Close());
  }
  ASSERT_EQ(jump.replaceHostKey(), "");
  auto tab = openTab(target);
  ASSERT_FALSE(tab);
  EXPECT_NE(tab.error().message.find("jump host \"jump j1\": "), std::string::npos) << tab.error().message;
  EXPECT_NE(tab.error().message.find("knownhosts: key mismatch"), std::string::npos) << tab.error().message;
  // The server is new to this test, so no baseline is needed: the single forwarding is the first
  // tab's.
  EXPECT_EQ(forwardsTo(jump, server_->port()), 1u) << "no forwarding after the refused key";
}

// The session manager with profiles in a real store and the dialer the
// application builds from it.
class JumpManagerTest : public JumpTest {
 protected:
  void SetUp() override {
    JumpTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before building on servers that may not run.
    if (IsSkipped()) return;
    auto st = config::Store::NewStore(data_ + "/data");
    ASSERT_TRUE(st) << st.error().message;
    store_ = std::move(*st);
    config::Store* store = store_.get();
    SSHTerminalOptions o;
    o.dialer = ssh::jumpDialer([store](const std::string& id) { return store->GetProfile(id); },
                               [this](const models::Profile& p) {
                                 return ssh::SSHClientConfig(&secrets_, store_->KnownHostsPath(), p);
                               });
    manager_ = std::make_unique<Manager>(app::terminalEnvironment(store, &secrets_), rec_.emitter(),
                                         sshTerminalStarter(o));
    manager_->setReconnectClock(steadyReconnectClock(20));
  }
  void TearDown() override {
    // The manager's environment and dialer use the store through a raw pointer, so the manager has
    // to go first. The store follows before its directory is removed.
    manager_.reset();
    store_.reset();
    JumpTest::TearDown();
  }
  std::string statuses(const std::string& sid) {
    std::string out;
    for (const auto& s : rec_.statuses(sid)) out += "[" + s.status + " | " + s.message + "] ";
    return out;
  }
  void runIn(const std::string& sid, const std::string& cmd, const std::string& marker) {
    // The marker is typed in two quoted pieces, 'B''EFORE' for BEFORE, so only the command's
    // output contains it whole. Recorded output is kept for the session, so each call needs a new
    // marker; a reused one would match at once.
    ASSERT_TRUE(manager_->Input(sid, cmd + "; echo '" + marker.substr(0, 1) + "''" + marker.substr(1) + "'\n"));
    ASSERT_TRUE(rec_.waitForOutput(sid, marker + "\r\n")) << rec_.data(sid);
  }

  std::unique_ptr<config::Store> store_;
  Recorder rec_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(JumpManagerTest, DropOfTheJumpConnectionReconnectsTheWholeChain) {
  TcpRelay relay(jumps_[0]->port());
  // The jump profile points at the relay's port, which lets the test cut the first hop while both
  // servers keep running.
  models::Profile j = profile(relay.port());
  j.Name = "bastion";
  auto jump = store_->CreateProfile(j);
  ASSERT_TRUE(jump) << jump.error().message;
  models::Profile t = profile();
  t.ProxyRef = jump->ID;
  auto target = store_->CreateProfile(t);
  ASSERT_TRUE(target) << target.error().message;

  auto sid = manager_->Open(target->ID, "ssh", 80, 24);
  ASSERT_TRUE(sid) << sid.error().message;
  ASSERT_TRUE(rec_.waitForStatus(*sid, "running")) << statuses(*sid);
  runIn(*sid, "echo \"on:${SSH_CONNECTION##* }\"", "BEFORE");
  EXPECT_NE(rec_.data(*sid).find("on:" + std::to_string(server_->port())), std::string::npos);

  // Taken after the first login, so the later difference of one belongs to the reconnect alone.
  const size_t forwards = forwardsTo(*jumps_[0], server_->port());
  relay.cut();  // only the first hop breaks; the target's server never sees a fault
  ASSERT_TRUE(rec_.waitForStatus(*sid, "reconnected")) << statuses(*sid);
  runIn(*sid, "echo again", "AFTER");
  EXPECT_EQ(forwardsTo(*jumps_[0], server_->port()), forwards + 1) << "the chain was dialled afresh";
  // Exactly one connection means the replacement is up and the cut one was not left behind.
  EXPECT_EQ(connectionsTo(relay.port()), 1);
}

}  // namespace
}  // namespace vt::terminal::sshtest
