// Port forwards against a real OpenSSH server on 127.0.0.1: local, remote
// and dynamic (SOCKS) forwards used by curl and by plain sockets, refusals,
// a drop of the connection and its rebuilding, many connections at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "fixtures/memory_secrets.h"
#include "fixtures/process.h"
#include "fixtures/sshd.h"
#include "fixtures/tcp_targets.h"
#include "ssh/client_config.h"
#include "ssh/forward.h"

namespace vt::ssh {
namespace {

using namespace std::chrono_literals;
using testing::TcpTarget;
using Clock = std::chrono::steady_clock;

// Generous: sshd logins on a loaded two-core machine are slow.
constexpr auto kWait = 20s;

// Records every status event, as the page would get them.
class StatusLog {
 public:
  void add(const models::ForwardStatus& s) {
    std::lock_guard lk(mu_);
    all_.push_back(s);
    cv_.notify_all();
  }
  // Waits for an event of forward `id` that `pred` accepts.
  std::optional<models::ForwardStatus> waitFor(const std::string& id,
                                               const std::function<bool(const models::ForwardStatus&)>& pred,
                                               std::chrono::milliseconds limit = kWait) {
    std::unique_lock lk(mu_);
    std::optional<models::ForwardStatus> hit;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& s : all_)
        if (s.ID == id && pred(s)) hit = s;
      return hit.has_value();
    });
    return hit;
  }
  std::vector<models::ForwardStatus> of(const std::string& id) {
    std::lock_guard lk(mu_);
    std::vector<models::ForwardStatus> out;
    for (const auto& s : all_)
      if (s.ID == id) out.push_back(s);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<models::ForwardStatus> all_;
};

models::Forward local(const std::string& id, int bindPort, int targetPort, const std::string& host = "127.0.0.1") {
  return models::Forward{id, "local", "", bindPort, host, targetPort, false};
}
models::Forward remote(const std::string& id, int bindPort, int targetPort) {
  return models::Forward{id, "remote", "", bindPort, "127.0.0.1", targetPort, false};
}
models::Forward dynamic(const std::string& id, int bindPort) {
  return models::Forward{id, "dynamic", "", bindPort, "", 0, false};
}

std::string curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-sS", "--max-time", "20", "--noproxy", ""};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::runCommand(argv, "", 30s);
  return r.exitCode == 0 ? r.output : "curl failed (" + std::to_string(r.exitCode) + "): " + r.output;
}

// Sends `bytes` of stream `stream`'s pattern through `port` to an echo
// server and checks every byte that comes back. "" when all came back.
std::string echoThrough(int port, uint64_t stream, size_t bytes) {
  int fd = testing::connectLoopback(port);
  if (fd < 0) return "connect failed";
  std::string sent(bytes, '\0');
  for (size_t i = 0; i < bytes; i++) sent[i] = static_cast<char>(testing::patternByte(stream, i));
  std::thread writer([&] {
    size_t off = 0;
    while (off < sent.size()) {
      ssize_t w = ::send(fd, sent.data() + off, std::min<size_t>(sent.size() - off, 32768), MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  writer.join();
  ::close(fd);
  if (got.size() != sent.size()) return "got " + std::to_string(got.size()) + " of " + std::to_string(sent.size());
  for (size_t i = 0; i < got.size(); i++)
    if (got[i] != sent[i]) return "byte " + std::to_string(i) + " differs";
  return "";
}

// The per-connection processes of a running sshd: its children and theirs
// (the privilege-separated child holds the connection too).
std::vector<pid_t> sessionProcesses(pid_t parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  std::vector<pid_t> out;
  pid_t p;
  while (in >> p) {
    out.push_back(p);
    for (pid_t q : sessionProcesses(p)) out.push_back(q);
  }
  return out;
}

class ForwardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::Sshd();
    skip_ = server_->start();
    if (!skip_.empty()) return;
    closed_ = new testing::Sshd();
    closed_->setExtraConfig("AllowTcpForwarding no\n");
    skip_ = closed_->start();
    password_ = testing::testUserPassword();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete closed_;
    server_ = closed_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    data_ = testing::makeTempDir("vt-forward");
    knownHosts_ = data_ + "/known_hosts";
    (void)secrets_.Set("profile:pw", models::SecretPayload{password_, "", ""});
    ForwardEnv env;
    env.config = [this](const models::Profile& p) { return SSHClientConfig(&secrets_, knownHosts_, p); };
    env.onStatus = [this](const models::ForwardStatus& s) { log_.add(s); };
    env.reconnectSchedule = {200ms, 500ms};
    env.socksHandshakeLimit = 1500ms;
    fw_ = std::make_unique<Forwarder>(std::move(env));
  }
  void TearDown() override {
    fw_.reset();
    testing::removeTree(data_);
  }

  static models::Profile profile(std::vector<models::Forward> forwards, int port = 0) {
    models::Profile p;
    p.ID = "p1";
    p.Name = "test server";
    p.Host = "127.0.0.1";
    p.Port = port ? port : server_->port();
    p.Username = testing::kTestUser;
    p.AuthType = "password";
    p.SecretRef = "profile:pw";
    p.Forwards = std::move(forwards);
    return p;
  }

  models::ForwardStatus statusOf(const models::Profile& p, const std::string& id) {
    for (const auto& s : fw_->list({p}))
      if (s.ID == id) return s;
    return {};
  }

  // Waits until the forwards' connection is up (a forward's error cleared
  // after its first connection).
  void waitConnected(const std::string& id) {
    auto s = log_.waitFor(id, [&](const models::ForwardStatus& s) { return s.State == "listening" && s.Error.empty(); });
    ASSERT_TRUE(s.has_value());
  }

  testing::HangGuard guard_{240};
  std::string data_, knownHosts_;
  testing::MemorySecrets secrets_;
  StatusLog log_;
  std::unique_ptr<Forwarder> fw_;
  static inline testing::Sshd* server_ = nullptr;
  static inline testing::Sshd* closed_ = nullptr;
  static inline std::string skip_, password_;
};

TEST_F(ForwardTest, LocalRemoteAndDynamicForwardsCarryCurl) {
  TcpTarget web(TcpTarget::Mode::Http, "hello through the tunnel\n");
  const int lp = testing::unusedLoopbackPort(), rp = testing::unusedLoopbackPort(),
            dp = testing::unusedLoopbackPort();
  auto p = profile({local("L", lp, web.port()), remote("R", rp, web.port()), dynamic("D", dp)});
  ASSERT_TRUE(fw_->start(p));
  EXPECT_EQ(statusOf(p, "L").State, "listening");
  // A connection made before the forwards' connection is up waits for it.
  EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(lp) + "/"}), "hello through the tunnel\n");
  waitConnected("R");
  // The remote forward listens on the server's side and comes back here.
  EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(rp) + "/"}), "hello through the tunnel\n");
  // The name is resolved by the server, as with ssh -D.
  EXPECT_EQ(curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(dp),
                  "http://localhost:" + std::to_string(web.port()) + "/"}),
            "hello through the tunnel\n");
  // SOCKS4a too.
  EXPECT_EQ(curl({"--socks4a", "127.0.0.1:" + std::to_string(dp), "http://localhost:" + std::to_string(web.port()) + "/"}),
            "hello through the tunnel\n");
  // Loopback over IPv6 as well, when the machine has it.
  if (server_->ipv6()) {
    EXPECT_EQ(curl({"-g", "http://[::1]:" + std::to_string(lp) + "/"}), "hello through the tunnel\n");
  }

  // Counts reach the page within about a second of the traffic.
  auto counted = log_.waitFor("L", [](const models::ForwardStatus& s) { return s.BytesIn > 0 && s.BytesOut > 0; }, 5s);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->ProfileID, "p1");
  auto now = statusOf(p, "L");
  EXPECT_GE(now.BytesOut, static_cast<int64_t>(std::string("GET / HTTP/1.1\r\n").size()));
  EXPECT_GT(now.BytesIn, static_cast<int64_t>(std::string("hello through the tunnel\n").size()));
}

TEST_F(ForwardTest, PortInUseFailsThatForwardAlone) {
  TcpTarget web(TcpTarget::Mode::Http, "ok");
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const int busy = ntohs(a.sin_port);
  const int free = testing::unusedLoopbackPort();

  auto p = profile({local("busy", busy, web.port()), local("free", free, web.port())});
  ASSERT_TRUE(fw_->start(p));
  auto s = statusOf(p, "busy");
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Error, "127.0.0.1:" + std::to_string(busy) + " is already in use");
  EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(free) + "/"}), "ok");
  EXPECT_EQ(statusOf(p, "free").State, "listening");
  ::close(taken);

  // An address that is not this machine's.
  models::Forward foreign = local("foreign", free, web.port());
  foreign.BindAddress = "192.0.2.1";
  models::Profile q = profile({foreign});
  q.ID = "p2";
  ASSERT_TRUE(fw_->start(q));
  auto f = statusOf(q, "foreign");
  EXPECT_EQ(f.State, "failed");
  EXPECT_EQ(f.Error, "cannot listen on 192.0.2.1:" + std::to_string(free) + ": Cannot assign requested address");
}

TEST_F(ForwardTest, ServerWithoutForwardingRefusesEachChannelAndRemoteForwards) {
  TcpTarget web(TcpTarget::Mode::Http, "never");
  const int lp = testing::unusedLoopbackPort(), rp = testing::unusedLoopbackPort(),
            dp = testing::unusedLoopbackPort();
  auto p = profile({local("L", lp, web.port()), remote("R", rp, web.port()), dynamic("D", dp)}, closed_->port());
  ASSERT_TRUE(fw_->start(p));
  auto r = log_.waitFor("R", [](const models::ForwardStatus& s) { return s.State == "failed"; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Error, "the server refused remote forwarding");

  EXPECT_NE(curl({"http://127.0.0.1:" + std::to_string(lp) + "/"}).find("curl failed"), std::string::npos);
  auto l = statusOf(p, "L");
  EXPECT_EQ(l.State, "listening");
  EXPECT_EQ(l.Error, "the server refused forwarding to 127.0.0.1:" + std::to_string(web.port()));
  EXPECT_EQ(l.Connections, 0);

  // The SOCKS client hears it in its own protocol: "not allowed by ruleset".
  int fd = testing::connectLoopback(dp);
  ASSERT_GE(fd, 0);
  const unsigned char req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
  ASSERT_EQ(::send(fd, req, sizeof req, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof req));
  std::string got;
  char buf[64];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(got, std::string("\x05\x00\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  EXPECT_EQ(statusOf(p, "D").Error, "the server refused forwarding to 127.0.0.1:80");
  EXPECT_EQ(web.accepted(), 0);
}

// Every answer of the SOCKS front end that is not a granted connection.
TEST_F(ForwardTest, SocksAnswersWithItsOwnErrorCodes) {
  const int dp = testing::unusedLoopbackPort();
  const int nobody = testing::unusedLoopbackPort();
  auto p = profile({dynamic("D", dp)});
  ASSERT_TRUE(fw_->start(p));
  waitConnected("D");
  const std::string v5ok("\x05\x00", 2);
  auto port = [](int n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)}; };
  struct Case {
    const char* name;
    std::string send;
    std::string want;  // all the client hears before the connection ends
  } cases[] = {
      {"no acceptable method", std::string("\x05\x01\x02", 3), std::string("\x05\xFF", 2)},
      {"BIND is not supported", std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13),
       v5ok + std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10)},
      {"UDP ASSOCIATE is not supported", std::string("\x05\x01\x00\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x50", 13),
       v5ok + std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10)},
      {"unknown address type", std::string("\x05\x01\x00\x05\x01\x00\x09\x7f\x00\x00\x01\x00\x50", 13),
       v5ok + std::string("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10)},
      {"target refuses: connection refused",
       std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) + port(nobody),
       v5ok + std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10)},
      {"SOCKS4 to a closed port: rejected", std::string("\x04\x01", 2) + port(nobody) + std::string("\x7f\x00\x00\x01u\x00", 6),
       std::string("\x00\x5B\x00\x00\x00\x00\x00\x00", 8)},
      {"not SOCKS at all", "GET / HTTP/1.0\r\n\r\n", ""},
      {"greeting never finished", std::string("\x05\x02\x00", 3), ""},
  };
  for (const auto& c : cases) {
    int fd = testing::connectLoopback(dp);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.send.data(), c.send.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.send.size()));
    std::string got;
    char buf[64];
    timeval tv{10, 0};  // the front end's own limit is 1.5 s here
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(ForwardTest, TwoHundredConnectionsAtOnceEachByteChecked) {
  TcpTarget echo(TcpTarget::Mode::Echo);
  const int lp = testing::unusedLoopbackPort();
  auto p = profile({local("L", lp, echo.port())});
  ASSERT_TRUE(fw_->start(p));
  waitConnected("L");
  constexpr int kConns = 200;
  std::vector<std::string> results(kConns);
  std::vector<std::thread> clients;
  for (int i = 0; i < kConns; i++)
    clients.emplace_back([&, i] { results[i] = echoThrough(lp, static_cast<uint64_t>(i), 48 * 1024 + i * 97); });
  for (auto& t : clients) t.join();
  for (int i = 0; i < kConns; i++) EXPECT_EQ(results[i], "") << "connection " << i;
  EXPECT_EQ(echo.accepted(), kConns);
  // Everything closed again.
  auto idle = log_.waitFor("L", [](const models::ForwardStatus& s) { return s.Connections == 0 && s.BytesIn > 0; }, 5s);
  EXPECT_TRUE(idle.has_value());
}

TEST_F(ForwardTest, StopClosesListenersAndLiveConnections) {
  TcpTarget echo(TcpTarget::Mode::Echo);
  const int lp = testing::unusedLoopbackPort();
  auto p = profile({local("L", lp, echo.port())});
  ASSERT_TRUE(fw_->start(p));
  waitConnected("L");
  int live = testing::connectLoopback(lp);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::send(live, "ping", 4, MSG_NOSIGNAL), 4);
  char buf[16];
  ASSERT_EQ(::recv(live, buf, sizeof buf, 0), 4);
  EXPECT_EQ(statusOf(p, "L").Connections, 1);

  ASSERT_TRUE(fw_->stop(p.ID));
  // The live connection ends and nothing listens any more.
  timeval tv{5, 0};
  ::setsockopt(live, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_LE(::recv(live, buf, sizeof buf, 0), 0);
  ::close(live);
  EXPECT_LT(testing::connectLoopback(lp), 0);
  auto s = statusOf(p, "L");
  EXPECT_EQ(s.State, "stopped");
  EXPECT_EQ(s.Connections, 0);
  auto last = log_.of("L").back();
  EXPECT_EQ(last.State, "stopped");

  // Started again, it works again; the whole forwarder's end frees the port.
  ASSERT_TRUE(fw_->start(p));
  EXPECT_EQ(echoThrough(lp, 1, 1000), "");
  fw_->stopAll();
  EXPECT_LT(testing::connectLoopback(lp), 0);
}

TEST_F(ForwardTest, DropDuringTransferThenNewConnectionsWork) {
  TcpTarget echo(TcpTarget::Mode::Echo);
  TcpTarget web(TcpTarget::Mode::Http, "back again");
  const int lp = testing::unusedLoopbackPort(), rp = testing::unusedLoopbackPort();
  auto p = profile({local("L", lp, echo.port()), remote("R", rp, web.port())});
  ASSERT_TRUE(fw_->start(p));
  waitConnected("R");

  // A transfer under way: bytes keep going out and coming back.
  int busy = testing::connectLoopback(lp);
  ASSERT_GE(busy, 0);
  std::atomic<bool> stopWriting{false};
  std::thread writer([&] {
    std::string chunk(16384, 'x');
    while (!stopWriting && ::send(busy, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) std::this_thread::sleep_for(2ms);
  });
  char buf[65536];
  ASSERT_GT(::recv(busy, buf, sizeof buf, 0), 0);

  auto pids = sessionProcesses(server_->pid());
  ASSERT_FALSE(pids.empty());
  for (pid_t pid : pids) ::kill(pid, SIGKILL);

  // The transfer's connection ends, without a hang: with an end of file,
  // or with a reset when bytes the client sent were still unread as the
  // forward closed its end (the kernel's answer to such a close).
  timeval tv{10, 0};
  ::setsockopt(busy, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n;
  while ((n = ::recv(busy, buf, sizeof buf, 0)) > 0) {
  }
  const int why = n < 0 ? errno : 0;
  EXPECT_TRUE(n == 0 || why == ECONNRESET) << "the forwarded connection was not closed: " << std::strerror(why);
  stopWriting = true;
  writer.join();
  ::close(busy);

  // The drop shows, then the connection is made again.
  auto dropped = log_.waitFor("L", [](const models::ForwardStatus& s) { return !s.Error.empty(); });
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->State, "listening");
  // A connection made while the connection is rebuilt waits for it.
  EXPECT_EQ(echoThrough(lp, 7, 100000), "");
  waitConnected("R");
  auto s = log_.waitFor("R", [](const models::ForwardStatus& s) { return s.State == "listening" && s.Error.empty(); });
  ASSERT_TRUE(s.has_value());
  // The remote forward was asked for again on the new connection.
  std::string got;
  for (int i = 0; i < 50 && got != "back again"; i++) {
    got = curl({"http://127.0.0.1:" + std::to_string(rp) + "/"});
    if (got != "back again") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(got, "back again");
}

TEST_F(ForwardTest, ConnectionsWhileTheServerIsGoneAreClosedAfterTheFailedAttempt) {
  // A server of its own: this test takes it away.
  testing::Sshd gone;
  if (auto why = gone.start(); !why.empty()) GTEST_SKIP() << why;
  TcpTarget echo(TcpTarget::Mode::Echo);
  const int lp = testing::unusedLoopbackPort();
  auto p = profile({local("L", lp, echo.port())}, gone.port());
  ASSERT_TRUE(fw_->start(p));
  waitConnected("L");
  ASSERT_EQ(echoThrough(lp, 4, 1000), "");

  auto sessions = sessionProcesses(gone.pid());
  gone.stop();
  for (pid_t pid : sessions) ::kill(pid, SIGKILL);
  // Each attempt is refused now; the listener stays and says why.
  auto failing = log_.waitFor("L", [](const models::ForwardStatus& s) {
    return s.Error.find("connect: Connection refused") != std::string::npos;
  });
  ASSERT_TRUE(failing.has_value()) << [&] {
    std::string all;
    for (const auto& s : log_.of("L")) all += s.State + " " + s.Error + "\n";
    return all;
  }();
  EXPECT_EQ(failing->State, "listening");
  int waiting = testing::connectLoopback(lp);
  ASSERT_GE(waiting, 0);
  timeval tv{10, 0};
  ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  ssize_t n = ::recv(waiting, &c, 1, 0);
  // Closed, not left hanging.
  EXPECT_TRUE(n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) << n << " " << errno;
  ::close(waiting);

  // The server comes back on its port: the forward works again.
  ASSERT_EQ(gone.restart(), "");
  std::string r = "not tried";
  for (int i = 0; i < 100 && !r.empty(); i++) {
    r = echoThrough(lp, 5, 1000);
    if (!r.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(r, "");
}

TEST_F(ForwardTest, FirstConnectionFailingFailsTheForwardsAndFreesThePorts) {
  secrets_.Set("profile:pw", models::SecretPayload{"not the password", "", ""});
  const int lp = testing::unusedLoopbackPort();
  auto p = profile({local("L", lp, 80)});
  ASSERT_TRUE(fw_->start(p));
  auto s = log_.waitFor("L", [](const models::ForwardStatus& s) { return s.State == "failed"; });
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(s->Error.find("ssh: handshake failed: ssh: unable to authenticate"), std::string::npos) << s->Error;
  EXPECT_LT(testing::connectLoopback(lp), 0);
  // Starting again tries again.
  secrets_.Set("profile:pw", models::SecretPayload{password_, "", ""});
  ASSERT_TRUE(fw_->start(p));
  waitConnected("L");
}

TEST_F(ForwardTest, AutoStartStartsOnlyMarkedForwardsAndLeavesRunningOnesAlone) {
  TcpTarget echo(TcpTarget::Mode::Echo);
  const int ap = testing::unusedLoopbackPort(), mp = testing::unusedLoopbackPort();
  auto a = local("auto", ap, echo.port());
  a.AutoStart = true;
  auto p = profile({a, local("manual", mp, echo.port())});
  ASSERT_TRUE(fw_->start(p, true));
  EXPECT_EQ(statusOf(p, "auto").State, "listening");
  EXPECT_EQ(statusOf(p, "manual").State, "stopped");
  EXPECT_EQ(echoThrough(ap, 2, 5000), "");
  // A second tab: nothing changes, the live connection stays.
  int live = testing::connectLoopback(ap);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::send(live, "x", 1, MSG_NOSIGNAL), 1);
  char c;
  ASSERT_EQ(::recv(live, &c, 1, 0), 1);
  ASSERT_TRUE(fw_->start(p, true));
  ASSERT_EQ(::send(live, "y", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(::recv(live, &c, 1, 0), 1);
  ::close(live);
  // Started by hand: all of them.
  ASSERT_TRUE(fw_->start(p));
  EXPECT_EQ(echoThrough(mp, 3, 5000), "");
  EXPECT_EQ(statusOf(p, "manual").State, "listening");
  // A profile without forwards has nothing to start.
  EXPECT_FALSE(fw_->start(profile({})));
  EXPECT_TRUE(fw_->start(profile({}), true));
}

}  // namespace
}  // namespace vt::ssh
