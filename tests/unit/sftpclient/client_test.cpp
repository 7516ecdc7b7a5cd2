// The SFTP client against a real OpenSSH server, once with its built-in
// server (internal-sftp) and once with the separate sftp-server program,
// which behave alike on the wire but die differently.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "fixtures/process.h"
#include "fixtures/sftp_server.h"
#include "fixtures/sshd.h"
#include "fixtures/tcp_relay.h"
#include "sftpclient/client.h"
#include "ssh/handshake.h"

namespace {

using namespace std::chrono_literals;
using vt::Context;
using vt::ErrorKind;
using vt::Result;
using vt::Status;
using vt::sftpclient::Client;
using vt::sftpclient::kChunkSize;
using namespace vt::sftpclient::proto;
using vt::testing::readFile;
using vt::testing::Sshd;
using vt::testing::TcpRelay;
using vt::testing::writeFile;
using vt::testing::descendants;
using vt::testing::eventually;
using vt::testing::randomBytes;
using vt::testing::userDir;
using vt::testing::writeUserFile;

constexpr const char* kInternal = vt::testing::kInternalSftp;
constexpr const char* kExternal = vt::testing::kExternalSftp;

Result<std::unique_ptr<vt::ssh::SSHConnection>> dial(int port, const Context& ctx = Context::background()) {
  vt::ssh::ClientConfig cfg;
  cfg.user = vt::testing::kTestUser;
  vt::ssh::AuthMethod m;
  m.kind = vt::ssh::AuthMethod::Kind::Password;
  m.password = vt::testing::testUserPassword();
  cfg.auth = {m};
  cfg.hostKeyCallback = [](const std::string&, const std::string&, const vt::ssh::knownhosts::PublicKey&) -> Status {
    return vt::ok();
  };
  return vt::ssh::dialSSH(ctx, "127.0.0.1:" + std::to_string(port), cfg);
}

Result<std::shared_ptr<Client>> connectTo(int port) {
  auto conn = dial(port);
  if (!conn) return vt::fail(conn.error());
  return Client::start(Context::background(), std::move(*conn));
}

// How many descriptors the server's processes hold on `path`.
int serverOpenCount(pid_t sshd, const std::string& path) {
  int n = 0;
  for (pid_t pid : descendants(sshd)) {
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(fdDir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      char buf[4096];
      ssize_t len = ::readlink((fdDir + "/" + e->d_name).c_str(), buf, sizeof buf);
      if (len > 0 && std::string(buf, static_cast<size_t>(len)) == path) n++;
    }
    ::closedir(d);
  }
  return n;
}

mode_t localMode(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

class SftpClientTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    vt::testing::SftpServer& s = vt::testing::sftpServerFor(GetParam());
    if (!s.skip.empty()) GTEST_SKIP() << s.skip;
    sshd_ = s.sshd.get();
    dir_ = userDir();
    auto c = connectTo(sshd_->port());
    ASSERT_TRUE(c) << c.error().message;
    client_ = *c;
  }
  void TearDown() override {
    client_.reset();
    vt::testing::removeTree(dir_);
  }

  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  vt::testing::HangGuard guard_{240};
  Sshd* sshd_ = nullptr;
  std::string dir_;
  std::shared_ptr<Client> client_;
  Context ctx_ = Context::background();
};

// Every request type against the real server, checked on the server's disk.
TEST_P(SftpClientTest, EveryRequestRoundTrips) {
  Client& c = *client_;
  const Context& ctx = ctx_;
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"stat of a file",
       [&] {
         writeUserFile(path("f"), "12345");
         auto a = c.stat(ctx, path("f"));
         ASSERT_TRUE(a) << a.error().message;
         EXPECT_EQ(a->size, 5u);
         EXPECT_EQ(a->permissions & kModeTypeMask, kModeRegular);
       }},
      {"lstat of a link, stat of its target",
       [&] {
         ASSERT_EQ(::symlink("f", path("ln").c_str()), 0);
         auto l = c.lstat(ctx, path("ln"));
         ASSERT_TRUE(l) << l.error().message;
         EXPECT_TRUE(l->isSymlink());
         auto s = c.stat(ctx, path("ln"));
         ASSERT_TRUE(s);
         EXPECT_EQ(s->size, 5u);
       }},
      {"readlink", [&] { EXPECT_EQ(c.readlink(ctx, path("ln")).value_or("?"), "f"); }},
      {"realpath",
       [&] {
         ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
         EXPECT_EQ(c.realpath(ctx, path("sub/..")).value_or("?"), dir_);
       }},
      {"mkdir with permissions",
       [&] {
         ASSERT_TRUE(c.mkdir(ctx, path("made"), Attrs::withPermissions(0700)));
         EXPECT_EQ(localMode(path("made")) & 07777, 0700u);
         EXPECT_TRUE(S_ISDIR(localMode(path("made"))));
       }},
      {"rmdir",
       [&] {
         ASSERT_TRUE(c.rmdir(ctx, path("made")));
         EXPECT_EQ(localMode(path("made")), 0u);
       }},
      {"symlink (target first)",
       [&] {
         ASSERT_TRUE(c.symlink(ctx, "some/target", path("sl")));
         char buf[64] = {0};
         ASSERT_GT(::readlink(path("sl").c_str(), buf, sizeof buf - 1), 0);
         EXPECT_STREQ(buf, "some/target");
       }},
      {"remove",
       [&] {
         ASSERT_TRUE(c.remove(ctx, path("sl")));
         EXPECT_EQ(localMode(path("sl")), 0u);
       }},
      {"rename, refused onto an existing file",
       [&] {
         ASSERT_TRUE(c.rename(ctx, path("f"), path("g")));
         EXPECT_EQ(readFile(path("g")), "12345");
         writeFile(path("h"), "other", 0644);
         auto st = c.rename(ctx, path("g"), path("h"));
         EXPECT_FALSE(st);
         EXPECT_EQ(readFile(path("h")), "other");
       }},
      {"posix-rename replaces",
       [&] {
         ASSERT_TRUE(c.hasExtension(kPosixRename));
         auto st = c.posixRename(ctx, path("g"), path("h"));
         ASSERT_TRUE(st) << st.error().message;
         EXPECT_EQ(readFile(path("h")), "12345");
         EXPECT_EQ(localMode(path("g")), 0u);
       }},
      {"setstat permissions",
       [&] {
         auto st = c.setstat(ctx, path("h"), Attrs::withPermissions(0600));
         ASSERT_TRUE(st) << st.error().message;
         EXPECT_EQ(localMode(path("h")) & 07777, 0600u);
       }},
      {"open, write, fstat, fsetstat, close, read",
       [&] {
         auto h = c.open(ctx, path("new"), kOpenWrite | kOpenCreate | kOpenTruncate, Attrs::withPermissions(0644));
         ASSERT_TRUE(h) << h.error().message;
         ASSERT_TRUE(c.writeAll(ctx, *h, 0, "hello, world"));
         auto a = c.fstat(ctx, *h);
         ASSERT_TRUE(a);
         EXPECT_EQ(a->size, 12u);
         ASSERT_TRUE(c.fsetstat(ctx, *h, Attrs::withPermissions(0640)));
         ASSERT_TRUE(c.closeHandle(ctx, *h));
         EXPECT_EQ(readFile(path("new")), "hello, world");
         EXPECT_EQ(localMode(path("new")) & 07777, 0640u);

         auto r = c.open(ctx, path("new"), kOpenRead);
         ASSERT_TRUE(r);
         std::string got;
         auto n = c.readFile(ctx, *r, 7, 100, [&](std::string_view b) -> Status {
           got.append(b);
           return vt::ok();
         });
         ASSERT_TRUE(n) << n.error().message;
         EXPECT_EQ(*n, 5u);
         EXPECT_EQ(got, "world");
         EXPECT_TRUE(c.closeHandle(ctx, *r));
       }},
      {"readDir",
       [&] {
         auto names = c.readDir(ctx, dir_);
         ASSERT_TRUE(names) << names.error().message;
         std::map<std::string, Attrs> byName;
         for (const auto& e : *names) byName[e.filename] = e.attrs;
         for (const char* want : {".", "..", "h", "ln", "new", "sub"}) EXPECT_TRUE(byName.contains(want)) << want;
         EXPECT_EQ(byName.size(), 6u);
         EXPECT_TRUE(byName["sub"].isDir());
         EXPECT_TRUE(byName["ln"].isSymlink());
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.run();
    if (HasFatalFailure()) return;
  }
  EXPECT_FALSE(c.closed());
}

TEST_P(SftpClientTest, MissingPathsAreNotFoundAndLeaveTheConnectionUp) {
  const std::string missing = path("no/such/file");
  EXPECT_EQ(client_->stat(ctx_, missing).error().kind, ErrorKind::NotFound);
  EXPECT_EQ(client_->open(ctx_, missing, kOpenRead).error().kind, ErrorKind::NotFound);
  EXPECT_EQ(client_->readDir(ctx_, missing).error().kind, ErrorKind::NotFound);
  EXPECT_EQ(client_->remove(ctx_, missing).error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(client_->closed());
  EXPECT_TRUE(client_->stat(ctx_, dir_));
}

// 20 MiB written and read back byte for byte, many requests in flight.
// OpenSSH's server states its limits: the WRITEs grow to the most it takes,
// full ones whatever pieces the source hands out, and fewer of them are
// outstanding, so the bytes in flight stay bounded.
TEST_P(SftpClientTest, LargeFileRoundTripsPipelined) {
  ASSERT_TRUE(client_->hasExtension(kLimits));
  ASSERT_TRUE(eventually([&] { return client_->writeChunk() == kMaxWriteChunk; }));
  std::mutex mu;
  std::vector<size_t> writes;
  client_->setRequestHook([&](vt::sftpclient::RequestPoint at, uint8_t type, std::string_view packet) {
    if (at != vt::sftpclient::RequestPoint::Sending || type != kFxpWrite) return;
    WireReader r(packet.substr(9));  // length, type, id
    std::string_view handle, bytes;
    uint64_t offset;
    ASSERT_TRUE(r.string(handle) && r.u64(offset) && r.string(bytes));
    std::lock_guard lk(mu);
    writes.push_back(bytes.size());
  });
  const std::string data = randomBytes(20 * 1024 * 1024 + 123, 7);
  auto h = client_->open(ctx_, path("big"), kOpenWrite | kOpenCreate | kOpenTruncate, Attrs::withPermissions(0644));
  ASSERT_TRUE(h);
  size_t pos = 0, biggest = 0;
  auto w = client_->writeFile(ctx_, *h, 0, [&](char* buf, size_t cap) -> Result<size_t> {
    // Odd piece sizes: the client must not assume full chunks.
    size_t n = std::min({cap, data.size() - pos, size_t(50000)});
    std::memcpy(buf, data.data() + pos, n);
    pos += n;
    return n;
  });
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(*w, data.size());
  ASSERT_TRUE(client_->closeHandle(ctx_, *h));
  client_->setRequestHook(nullptr);
  EXPECT_TRUE(readFile(path("big")) == data);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(writes.size(), (data.size() + kMaxWriteChunk - 1) / kMaxWriteChunk);
    for (size_t i = 0; i + 1 < writes.size(); i++) EXPECT_EQ(writes[i], kMaxWriteChunk) << i;
  }
  EXPECT_GT(client_->peakOutstanding(), 1u);
  EXPECT_LE(client_->peakOutstanding(), vt::sftpclient::kMaxWriteBytesInFlight / kMaxWriteChunk);

  ASSERT_EQ(client_->readChunk(), kMaxReadChunk);
  auto r = client_->open(ctx_, path("big"), kOpenRead);
  ASSERT_TRUE(r);
  // The read's window grows by one request per full reply. A local server
  // answers faster than a busy test machine may queue the next requests, so
  // each reply is handed over a little late: the pipeline then shows its
  // depth whatever the machine's load, as it does over a real network.
  std::vector<uint32_t> reads;
  size_t outstanding = 0, mostOutstanding = 0;
  client_->setRequestHook([&](vt::sftpclient::RequestPoint at, uint8_t type, std::string_view packet) {
    if (type != kFxpRead) return;
    {
      std::lock_guard lk(mu);
      if (at == vt::sftpclient::RequestPoint::Sending) {
        WireReader rd(packet.substr(9));
        std::string_view handle;
        uint64_t offset;
        uint32_t length;
        ASSERT_TRUE(rd.string(handle) && rd.u64(offset) && rd.u32(length));
        reads.push_back(length);
        mostOutstanding = std::max(mostOutstanding, ++outstanding);
        return;
      }
      outstanding--;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::string got;
  auto n = client_->readFile(ctx_, *r, 0, UINT64_MAX, [&](std::string_view b) -> Status {
    biggest = std::max(biggest, b.size());
    got.append(b);
    return vt::ok();
  });
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, data.size());
  EXPECT_TRUE(got == data);
  EXPECT_LE(biggest, kMaxReadChunk);
  {
    // READs as large as the server allows up to the end of the file (the
    // piece the end cuts short is asked for again, and what follows it asks
    // less), as many outstanding as the bytes in flight allow.
    std::lock_guard lk(mu);
    const size_t whole = data.size() / kMaxReadChunk;
    ASSERT_GT(reads.size(), whole);
    EXPECT_LE(reads.size(), whole + 2 + vt::sftpclient::kMaxReadBytesInFlight / kMaxReadChunk);
    for (size_t i = 0; i <= whole; i++) EXPECT_EQ(reads[i], kMaxReadChunk) << i;
    EXPECT_GE(mostOutstanding, vt::sftpclient::kMaxReadBytesInFlight / kMaxReadChunk / 2);
    EXPECT_LE(mostOutstanding, vt::sftpclient::kMaxReadBytesInFlight / kMaxReadChunk);
  }

  // A window in the middle, not on a chunk boundary.
  got.clear();
  n = client_->readFile(ctx_, *r, 1000003, 3 * kChunkSize + 17, [&](std::string_view b) -> Status {
    got.append(b);
    return vt::ok();
  });
  ASSERT_TRUE(n);
  EXPECT_TRUE(got == data.substr(1000003, 3 * kChunkSize + 17));
  client_->setRequestHook(nullptr);
  EXPECT_TRUE(client_->closeHandle(ctx_, *r));
}

// A small file is read with a couple of READs, not a full pipeline of them
// answered with end of file (a tree of small files paid 64 requests a file).
TEST_P(SftpClientTest, SmallFileReadAsksOnlyForWhatItNeeds) {
  const std::string data = randomBytes(3000, 9);
  writeFile(path("small"), data, 0644);
  auto r = client_->open(ctx_, path("small"), kOpenRead);
  ASSERT_TRUE(r);
  std::string got;
  auto n = client_->readFile(ctx_, *r, 0, UINT64_MAX, [&](std::string_view b) -> Status {
    got.append(b);
    return vt::ok();
  });
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(client_->closeHandle(ctx_, *r));
  EXPECT_LE(client_->peakOutstanding(), 2u);
}

// A sink's error stops the read; the replies still in flight are taken in,
// and the connection serves the next request.
TEST_P(SftpClientTest, SinkErrorStopsTheReadOnly) {
  writeFile(path("f"), randomBytes(3 * 1024 * 1024, 3), 0644);
  auto r = client_->open(ctx_, path("f"), kOpenRead);
  ASSERT_TRUE(r);
  int calls = 0;
  auto n = client_->readFile(ctx_, *r, 0, UINT64_MAX, [&](std::string_view) -> Status {
    return ++calls == 2 ? Status(vt::fail("disk full")) : vt::ok();
  });
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "disk full");
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(client_->closeHandle(ctx_, *r));
  EXPECT_FALSE(client_->closed());
}

// While the network stalls, a cancelled wait returns Canceled at once; the
// late replies are dropped, and the handle that comes back for an
// abandoned OPEN is closed on the server.
TEST_P(SftpClientTest, CancelWhileWaiting) {
  TcpRelay relay(sshd_->port());
  auto c = connectTo(relay.port());
  ASSERT_TRUE(c) << c.error().message;
  Client& client = **c;
  writeFile(path("f"), "data", 0644);

  relay.stall(true);
  Context statCtx = Context::background().child();
  Context openCtx = Context::background().child();
  auto stat = std::async(std::launch::async, [&] { return client.stat(statCtx, path("f")); });
  auto open = std::async(std::launch::async, [&] { return client.open(openCtx, path("f"), kOpenRead); });
  std::this_thread::sleep_for(100ms);
  statCtx.cancel();
  openCtx.cancel();
  ASSERT_EQ(stat.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(open.wait_for(10s), std::future_status::ready);
  auto s = stat.get();
  auto o = open.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::Canceled);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().kind, ErrorKind::Canceled);

  // An already-cancelled context sends nothing.
  EXPECT_EQ(client.stat(statCtx, path("f")).error().kind, ErrorKind::Canceled);

  relay.stall(false);
  auto again = client.stat(ctx_, path("f"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->size, 4u);
  EXPECT_TRUE(eventually([&] { return serverOpenCount(sshd_->pid(), path("f")) == 0; }))
      << "the abandoned handle stays open on the server";
  EXPECT_FALSE(client.closed());
}

// The server's side dies in the middle of a read: with the external
// program only that program, with internal-sftp the session process that
// runs it (and the connection with it). The read fails, the client knows it
// is closed, and later calls fail at once with the same error.
TEST_P(SftpClientTest, ServerKilledMidRead) {
  const bool external = std::string(GetParam()) == kExternal;
  const passwd* pw = ::getpwnam(vt::testing::kTestUser);
  ASSERT_NE(pw, nullptr);
  const uid_t userUid = pw->pw_uid;
  auto victim = [&](pid_t pid) {
    if (external) return vt::testing::processName(pid) == "sftp-server";
    struct stat st{};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == userUid;
  };
  writeFile(path("big"), randomBytes(32 * 1024 * 1024, 5), 0644);
  auto r = client_->open(ctx_, path("big"), kOpenRead);
  ASSERT_TRUE(r);
  bool killed = false;
  auto n = client_->readFile(ctx_, *r, 0, UINT64_MAX, [&](std::string_view) -> Status {
    if (!killed)
      for (pid_t pid : descendants(sshd_->pid()))
        if (victim(pid)) killed = ::kill(pid, SIGKILL) == 0 || killed;
    return vt::ok();
  });
  ASSERT_TRUE(killed);
  ASSERT_FALSE(n);
  EXPECT_TRUE(client_->closed());
  ASSERT_TRUE(client_->failure());
  EXPECT_EQ(client_->stat(ctx_, dir_).error().message, client_->failure()->message);
}

// 50 operations from 8 threads on one client, all correct.
TEST_P(SftpClientTest, ManyThreadsShareOneClient) {
  const std::string big = randomBytes(8 * 1024 * 1024, 11);
  writeFile(path("big"), big, 0644);
  ASSERT_EQ(::mkdir(path("list").c_str(), 0755), 0);
  for (int i = 0; i < 7; i++) writeFile(path("list/e" + std::to_string(i)), "x", 0644);
  writeFile(path("small"), "small file", 0644);

  std::atomic<int> next{0}, good{0};
  std::vector<std::string> failures;
  std::mutex mu;
  auto failed = [&](const std::string& what) {
    std::lock_guard lk(mu);
    failures.push_back(what);
  };
  auto readAll = [&](const std::string& p) -> Result<std::string> {
    auto h = client_->open(ctx_, p, kOpenRead);
    if (!h) return vt::fail(h.error());
    std::string out;
    auto n = client_->readFile(ctx_, *h, 0, UINT64_MAX, [&](std::string_view b) -> Status {
      out.append(b);
      return vt::ok();
    });
    auto cl = client_->closeHandle(ctx_, *h);
    if (!n) return vt::fail(n.error());
    if (!cl) return vt::fail(cl.error());
    return out;
  };
  auto op = [&](int i) {
    switch (i == 0 ? -1 : i % 4) {
      case -1: {
        auto b = readAll(path("big"));
        if (!b || *b != big) return failed("large read");
        break;
      }
      case 0: {
        auto l = client_->readDir(ctx_, path("list"));
        if (!l || l->size() != 9) return failed("listing " + std::to_string(i));
        break;
      }
      case 1: {
        std::string p = path("w" + std::to_string(i));
        std::string body = "written by op " + std::to_string(i);
        auto h = client_->open(ctx_, p, kOpenWrite | kOpenCreate | kOpenTruncate, Attrs::withPermissions(0644));
        if (!h || !client_->writeAll(ctx_, *h, 0, body) || !client_->closeHandle(ctx_, *h))
          return failed("write " + std::to_string(i));
        auto back = readAll(p);
        if (!back || *back != body) return failed("read back " + std::to_string(i));
        break;
      }
      case 2: {
        auto s = readAll(path("small"));
        if (!s || *s != "small file") return failed("small read " + std::to_string(i));
        break;
      }
      case 3: {
        auto a = client_->stat(ctx_, path("big"));
        if (!a || a->size != big.size()) return failed("stat " + std::to_string(i));
        break;
      }
    }
    good++;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      for (int i; (i = next++) < 50;) op(i);
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(good.load(), 50);
  EXPECT_FALSE(client_->closed());
}

INSTANTIATE_TEST_SUITE_P(Servers, SftpClientTest, ::testing::Values(kInternal, kExternal),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == kInternal ? "InternalSftp" : "SftpServer";
                         });

// ---- start-up and broken servers

class SftpStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vt::testing::SftpServer& s = vt::testing::sftpServerFor(kInternal);
    if (!s.skip.empty()) GTEST_SKIP() << s.skip;
    sshd_ = s.sshd.get();
  }
  vt::testing::HangGuard guard_{120};
  Sshd* sshd_ = nullptr;
};

// A server that logged us in and then goes silent cannot hold start() past
// its bound; cancelling the caller's context ends it too.
TEST_F(SftpStartTest, StalledServerEndsStartByTimeoutOrCancel) {
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    bool cancel;
    ErrorKind want;
  };
  for (const Case& k : {Case{"timeout", 300ms, false, ErrorKind::Timeout},
                        Case{"cancel", 60000ms, true, ErrorKind::Canceled}}) {
    SCOPED_TRACE(k.name);
    TcpRelay relay(sshd_->port());
    auto conn = dial(relay.port());
    ASSERT_TRUE(conn) << conn.error().message;
    relay.stall(true);
    Context ctx = Context::background().child();
    std::thread canceller;
    if (k.cancel)
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(200ms);
        ctx.cancel();
      });
    auto c = std::async(std::launch::async, [&] { return Client::start(ctx, std::move(*conn), k.timeout); });
    ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
    auto r = c.get();
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, k.want) << r.error().message;
    EXPECT_TRUE(r.error().message.starts_with("sftp: ")) << r.error().message;
  }
}

// A server that answers with a broken packet fails the connection with a
// clear error, and every waiting and later request sees it.
TEST_F(SftpStartTest, BadPacketFailsTheConnection) {
  Sshd fake;
  std::string dir = vt::testing::makeTempDir("vt-fake-sftp");
  ::chmod(dir.c_str(), 0755);
  // VERSION 3, then, once the first request has begun to arrive, a length
  // far over any limit; the channel stays open.
  std::string script = dir + "/fake-sftp";
  writeFile(script,
            "#!/bin/sh\n"
            "printf '\\000\\000\\000\\005\\002\\000\\000\\000\\003'\n"
            "dd bs=1 count=10 of=/dev/null 2>/dev/null\n"
            "printf '\\377\\377\\377\\377'\n"
            "exec sleep 20\n",
            0755);
  fake.setSftpSubsystem(script);
  if (auto why = fake.start(); !why.empty()) GTEST_SKIP() << why;
  auto c = connectTo(fake.port());
  ASSERT_TRUE(c) << c.error().message;
  auto st = (*c)->stat(Context::background(), "/");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("sftp: bad packet from server: ")) << st.error().message;
  EXPECT_TRUE((*c)->closed());
  EXPECT_EQ((*c)->stat(Context::background(), "/").error().message, st.error().message);
  c->reset();
  vt::testing::removeTree(dir);
}

// A server that states a read limit of 255 KiB but answers at most 64 KiB
// per READ (as servers in the wild cap reads below what they state): the
// file still arrives whole and in order, and the READs shrink to what the
// server gives, so their answers are full and the pipeline grows instead of
// staying at two requests that each come back short.
TEST_F(SftpStartTest, ServerAnsweringLessThanItStatesStillGetsAPipeline) {
  Sshd fake;
  std::string dir = vt::testing::makeTempDir("vt-fake-sftp");
  ::chmod(dir.c_str(), 0755);
  std::string script = dir + "/fake-sftp";
  writeFile(script, R"PY(#!/usr/bin/python3
import struct, sys
inp, out = sys.stdin.buffer, sys.stdout.buffer
# 251 is prime: a piece delivered at the wrong offset shows.
data = (bytes(range(251)) * 13000)[:3 * 1024 * 1024 + 5]
def s(b): return struct.pack('>I', len(b)) + b
def send(t, body):
    out.write(struct.pack('>IB', len(body) + 1, t) + body); out.flush()
while True:
    head = inp.read(5)
    if len(head) < 5: break
    n, t = struct.unpack('>IB', head)
    body = inp.read(n - 1)
    if t == 1: send(2, struct.pack('>I', 3) + s(b'limits@openssh.com') + s(b'1')); continue
    rid = body[:4]
    if t == 200: send(201, rid + struct.pack('>QQQQ', 262144, 261120, 261120, 0))
    elif t == 3: send(102, rid + s(b'h'))
    elif t == 5:
        off, ln = struct.unpack('>QI', body[9:21])
        if off >= len(data): send(101, rid + struct.pack('>I', 1) + s(b'eof') + s(b''))
        else: send(103, rid + s(data[off:off + min(ln, 65536)]))
    else: send(101, rid + struct.pack('>I', 0) + s(b'') + s(b''))
)PY",
            0755);
  fake.setSftpSubsystem(script);
  if (auto why = fake.start(); !why.empty()) GTEST_SKIP() << why;
  auto c = connectTo(fake.port());
  ASSERT_TRUE(c) << c.error().message;
  Client& client = **c;
  ASSERT_TRUE(eventually([&] { return client.readChunk() == kMaxReadChunk; }));
  std::mutex mu;
  size_t outstanding = 0, mostOutstanding = 0;
  client.setRequestHook([&](vt::sftpclient::RequestPoint at, uint8_t type, std::string_view) {
    if (type != kFxpRead) return;
    {
      std::lock_guard lk(mu);
      if (at == vt::sftpclient::RequestPoint::Sending) {
        mostOutstanding = std::max(mostOutstanding, ++outstanding);
        return;
      }
      outstanding--;
    }
    // Replies handed over a little late, so the depth shows whatever the
    // machine's load (see LargeFileRoundTripsPipelined).
    std::this_thread::sleep_for(1ms);
  });
  const Context ctx = Context::background();
  auto h = client.open(ctx, "/f", kOpenRead);
  ASSERT_TRUE(h) << h.error().message;
  std::string got;
  auto n = client.readFile(ctx, *h, 0, UINT64_MAX, [&](std::string_view b) -> Status {
    got.append(b);
    return vt::ok();
  });
  ASSERT_TRUE(n) << n.error().message;
  std::string want;
  for (size_t i = 0; i < 3 * 1024 * 1024 + 5; i++) want.push_back(static_cast<char>(i % 251));
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_GE(mostOutstanding, 8u);
  client.setRequestHook(nullptr);
  c->reset();
  vt::testing::removeTree(dir);
}

// close() fails what waits with kind Closed and ends the owner thread.
TEST_F(SftpStartTest, CloseFailsWaitersAndEnds) {
  TcpRelay relay(sshd_->port());
  auto c = connectTo(relay.port());
  ASSERT_TRUE(c) << c.error().message;
  relay.stall(true);
  auto stat = std::async(std::launch::async, [&] { return (*c)->stat(Context::background(), "/"); });
  std::this_thread::sleep_for(100ms);
  (*c)->close();
  ASSERT_EQ(stat.wait_for(10s), std::future_status::ready);
  auto s = stat.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::Closed);
  EXPECT_TRUE((*c)->closed());
  EXPECT_EQ((*c)->failure()->kind, ErrorKind::Closed);
  (*c)->close();  // twice is fine
}

}  // namespace
