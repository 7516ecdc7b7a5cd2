// The remote file service against a real OpenSSH server (its built-in
// internal-sftp and the separate sftp-server program): the connection cache
// and the operations of the remote pane, checked on the server's disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <pthread.h>

#include <atomic>
#include <barrier>
#include <future>
#include <map>
#include <thread>

#include "fixtures/memory_secrets.h"
#include "fixtures/process.h"
#include "fixtures/sftp_server.h"
#include "fixtures/tcp_relay.h"
#include "sftpclient/service.h"
#include "ssh/client_config.h"

namespace {

using namespace std::chrono_literals;
using vt::Context;
using vt::ErrorKind;
using vt::Result;
using vt::Status;
using vt::models::FileEntry;
using vt::models::Profile;
using vt::sftpclient::Client;
using vt::sftpclient::kSmallFileLimit;
using vt::sftpclient::Service;
using vt::testing::readFile;
using vt::testing::Sshd;
using vt::testing::writeFile;
using vt::testing::writeUserFile;

Profile profileFor(int port, const std::string& id = "p1") {
  Profile p;
  p.ID = id;
  p.Name = id;
  p.Host = "127.0.0.1";
  p.Port = port;
  p.Username = vt::testing::kTestUser;
  p.AuthType = "password";
  p.SecretRef = "secret-" + id;
  return p;
}

// A service whose profiles all point at one server; counts the connections
// it makes.
struct ServiceRig {
  explicit ServiceRig(int port, vt::sftpclient::ServiceOptions options = {}) : port(port) {
    for (const char* id : {"p1", "p2"}) {
      vt::models::SecretPayload pay;
      pay.Password = vt::testing::testUserPassword();
      (void)secrets.Set(std::string("secret-") + id, pay);
    }
    service = std::make_unique<Service>(
        [this](const std::string& id) -> Result<Profile> {
          lookups++;
          if (id != "p1" && id != "p2") return vt::fail("profile not found");
          return profileFor(this->port, id);
        },
        &secrets, kh.path() + "/known_hosts", nullptr, options);
  }
  // Counts the connections made, and lets a test hold them at a barrier.
  void countConnects(std::function<void()> beforeStart = nullptr) {
    service->setConnector([this, beforeStart](const Context& ctx, const Profile& p) -> Result<std::shared_ptr<Client>> {
      connects++;
      auto c = vt::sftpclient::connectProfile(ctx, p, &secrets, kh.path() + "/known_hosts");
      if (beforeStart) beforeStart();
      return c;
    });
  }
  int port;
  vt::testing::MemorySecrets secrets;
  vt::testing::TempDir kh{"vt-kh"};
  std::atomic<int> lookups{0}, connects{0};
  std::unique_ptr<Service> service;
};

std::vector<std::string> names(const std::vector<FileEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Name);
  return out;
}

void setTime(const std::string& path, time_t t) {
  timespec ts[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

class SftpServiceTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto& s = vt::testing::sftpServerFor(GetParam());
    if (!s.skip.empty()) GTEST_SKIP() << s.skip;
    sshd_ = s.sshd.get();
    dir_ = vt::testing::userDir();
    rig_ = std::make_unique<ServiceRig>(sshd_->port());
  }
  void TearDown() override {
    rig_.reset();
    if (!dir_.empty()) vt::testing::removeTree(dir_);
  }
  Service& svc() { return *rig_->service; }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  vt::testing::HangGuard guard_{240};
  Sshd* sshd_ = nullptr;
  std::string dir_;
  std::unique_ptr<ServiceRig> rig_;
  Context ctx_ = Context::background();
};

TEST_P(SftpServiceTest, ListingOrderPathsAndModes) {
  const time_t t = 1700000000;
  for (const char* n : {"cherry", "Banana", "apple"}) writeUserFile(path(n), "x");
  writeUserFile(path("later"), "later", 0600);
  ::mkdir(path("sub").c_str(), 0755);
  ::symlink("sub", path("link").c_str());
  ::mkfifo(path("fifo").c_str(), 0644);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path("sock").c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::chmod(path("sock").c_str(), 0755);
  ::chmod(path("sub").c_str(), 01777);
  for (const char* n : {"cherry", "Banana", "apple", "sub", "link", "fifo", "sock"}) setTime(path(n), t - 100);
  setTime(path("later"), t);

  auto list = svc().ListDir(ctx_, "p1", dir_ + "/");
  ::close(sock);
  ASSERT_TRUE(list) << list.error().message;
  // Newest first; equal times by lower-cased name; directories not apart.
  EXPECT_EQ(names(*list), (std::vector<std::string>{"later", "apple", "Banana", "cherry", "fifo", "link", "sock", "sub"}));
  std::map<std::string, FileEntry> by;
  for (const auto& e : *list) by[e.Name] = e;
  EXPECT_EQ(by["apple"].Path, dir_ + "/apple");
  struct Want {
    const char* name;
    const char* mode;
    bool isDir;
  } wants[] = {
      {"later", "-rw-------", false}, {"sub", "dtrwxrwxrwx", true}, {"link", "Lrwxrwxrwx", false},
      {"fifo", "prw-r--r--", false},  {"sock", "Srwxr-xr-x", false},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(by[w.name].Mode, w.mode);
    EXPECT_EQ(by[w.name].IsDir, w.isDir);
  }
  EXPECT_EQ(by["later"].Size, 5);
  EXPECT_EQ(by["later"].ModTime.sec, t);

  // The starting directory: entries carry bare relative paths.
  auto home = svc().ListDir(ctx_, "p1", "");
  ASSERT_TRUE(home) << home.error().message;
  for (const auto& e : *home) EXPECT_EQ(e.Path, e.Name);
  // An empty directory is an empty list, not an error.
  ::mkdir(path("empty").c_str(), 0755);
  auto empty = svc().ListDir(ctx_, "p1", path("empty"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A listing past the connection's limit is refused, whole; the limit is
// lowered here instead of making a million files.
TEST_P(SftpServiceTest, ListingsPastTheLimitAreRefused) {
  for (int i = 0; i < 10; i++) writeUserFile(path("f" + std::to_string(i)), "x");
  auto c = svc().client(ctx_, "p1");
  ASSERT_TRUE(c) << c.error().message;
  // The server lists "." and ".." too: twelve entries.
  (*c)->setListingLimit(12);
  auto list = svc().ListDir(ctx_, "p1", dir_);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->size(), 10u);
  (*c)->setListingLimit(11);
  list = svc().ListDir(ctx_, "p1", dir_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "directory listing of " + dir_ + " has more than 11 entries");
  // The refusal is the answer; the connection stays.
  EXPECT_FALSE((*c)->closed());
}

TEST_P(SftpServiceTest, RefusalsOfTheServerKeepTheConnection) {
  ASSERT_TRUE(svc().ListDir(ctx_, "p1", dir_));
  auto first = svc().client(ctx_, "p1");
  ASSERT_TRUE(first);
  ::mkdir(path("closed").c_str(), 0700);  // root's: the test user may not list it
  writeUserFile(path("file"), "x");
  struct Case {
    std::string path;
    bool notFound;
  } cases[] = {{path("closed"), false}, {path("file"), true}, {path("missing"), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = svc().ListDir(ctx_, "p1", c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().is(ErrorKind::NotFound), c.notFound) << r.error().message;
  }
  auto after = svc().client(ctx_, "p1");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *first);
  EXPECT_FALSE((*first)->closed());
  EXPECT_EQ(rig_->lookups.load(), 1);
}

TEST_P(SftpServiceTest, DeletingGuardsTheRootAndNeverFollowsLinks) {
  for (const char* p : {"", ".", "/", "//", "  ", "a/..", "/.."}) {
    SCOPED_TRACE(p);
    auto st = svc().DeleteRemotePathRecursive(ctx_, "p1", p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "refusing to delete root path");
  }
  // A link to a directory goes; the directory and its contents stay.
  ::mkdir(path("keep").c_str(), 0755);
  writeUserFile(path("keep/inside"), "x");
  vt::testing::chownToTestUser(path("keep"));
  ::symlink(path("keep").c_str(), path("link").c_str());
  vt::testing::chownToTestUser(path("link"));
  ASSERT_TRUE(svc().DeleteRemotePathRecursive(ctx_, "p1", path("link")));
  EXPECT_NE(::access(path("link").c_str(), F_OK), 0);
  EXPECT_EQ(readFile(path("keep/inside")), "x");

  // A whole tree goes.
  ::mkdir(path("tree").c_str(), 0755);
  ::mkdir(path("tree/sub").c_str(), 0755);
  writeUserFile(path("tree/sub/f"), "x");
  writeUserFile(path("tree/g"), "x");
  ::symlink("/etc", path("tree/etc").c_str());
  for (const char* p : {"tree", "tree/sub", "tree/etc"}) vt::testing::chownToTestUser(path(p));
  ASSERT_TRUE(svc().DeleteRemotePathRecursive(ctx_, "p1", path("tree")));
  EXPECT_NE(::access(path("tree").c_str(), F_OK), 0);
  EXPECT_EQ(::access("/etc/passwd", F_OK), 0);

  // A file that cannot go stops the walk there with the server's error.
  ::mkdir(path("stuck").c_str(), 0755);
  vt::testing::chownToTestUser(path("stuck"));
  ::mkdir(path("stuck/locked").c_str(), 0755);  // root's: its file cannot be removed
  writeFile(path("stuck/locked/f"), "x", 0644);
  auto st = svc().DeleteRemotePathRecursive(ctx_, "p1", path("stuck"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("permission denied"), std::string::npos) << st.error().message;
  EXPECT_EQ(readFile(path("stuck/locked/f")), "x");
  EXPECT_EQ(::access(path("stuck").c_str(), F_OK), 0);
}

TEST_P(SftpServiceTest, SmallFilesUpToTheLimitAndNoFurther) {
  writeUserFile(path("exact"), std::string(kSmallFileLimit, 'a'));
  writeUserFile(path("over"), std::string(kSmallFileLimit + 1, 'a'));
  writeUserFile(path("latin1"), "caf\xe9\n");
  auto exact = svc().ReadSmallFile(ctx_, "p1", path("exact"), kSmallFileLimit);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->size(), size_t(kSmallFileLimit));
  auto over = svc().ReadSmallFile(ctx_, "p1", path("over"), kSmallFileLimit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "file is larger than 5242880 bytes");
  // Not UTF-8: refused instead of coming back with replacement characters
  // that a save would write over the original.
  auto latin = svc().ReadSmallFile(ctx_, "p1", path("latin1"), kSmallFileLimit);
  ASSERT_FALSE(latin);
  EXPECT_EQ(latin.error().message, "file is not UTF-8 text and cannot be edited here: " + path("latin1"));

  // Too large to write: refused before any connection is made.
  ServiceRig fresh(sshd_->port());
  auto big = fresh.service->WriteSmallFile(ctx_, "p1", path("big"), std::string(kSmallFileLimit + 1, 'b'),
                                           kSmallFileLimit);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "file is larger than 5242880 bytes");
  EXPECT_EQ(fresh.lookups.load(), 0);
  // Into a folder that does not exist: the server's error.
  auto nodir = svc().WriteSmallFile(ctx_, "p1", path("nodir/f"), "x", kSmallFileLimit);
  ASSERT_FALSE(nodir);
  EXPECT_TRUE(nodir.error().is(ErrorKind::NotFound)) << nodir.error().message;
}

ino_t inodeOf(const std::string& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

TEST_P(SftpServiceTest, SavingReplacesTheUsersOwnFileWhole) {
  writeUserFile(path("own"), "old text\n", 0640);
  writeUserFile(path("linked"), "old\n");
  ::link(path("linked").c_str(), path("linked2").c_str());
  writeFile(path("roots"), "old\n", 0666);  // someone else's file the user may write
  ::symlink("own", path("alias").c_str());
  vt::testing::chownToTestUser(path("alias"));
  const ino_t ownIno = inodeOf(path("own")), linkedIno = inodeOf(path("linked")), rootsIno = inodeOf(path("roots"));

  struct Case {
    std::string name, text;
    bool newInode;
  } cases[] = {
      {"own", "new text\n", true},       // own file, one link: temporary sibling renamed over it
      {"linked", "new\n", false},        // other links must see the change: in place
      {"roots", "new\n", false},         // not the user's: a new inode would change its owner
      {"alias", "through link\n", false},  // a link is written through, never replaced
      {"fresh", "brand new\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = svc().WriteSmallFile(ctx_, "p1", path(c.name), c.text, kSmallFileLimit);
    ASSERT_TRUE(st) << st.error().message;
  }
  EXPECT_EQ(readFile(path("own")), "through link\n");  // the last write went through "alias"
  EXPECT_NE(inodeOf(path("own")), ownIno);
  struct stat st{};
  ::stat(path("own").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(path("linked2")), "new\n");
  EXPECT_EQ(inodeOf(path("linked")), linkedIno);
  EXPECT_EQ(readFile(path("roots")), "new\n");
  EXPECT_EQ(inodeOf(path("roots")), rootsIno);
  EXPECT_EQ(readFile(path("fresh")), "brand new\n");
  // No temporary file is left behind.
  auto list = svc().ListDir(ctx_, "p1", dir_);
  ASSERT_TRUE(list);
  for (const auto& e : *list) EXPECT_FALSE(e.Name.starts_with(".")) << e.Name;
}

TEST_P(SftpServiceTest, MakeRenameAndTheirRefusals) {
  ASSERT_TRUE(svc().MkdirRemote(ctx_, "p1", path("a/b/c")));
  struct stat st{};
  ASSERT_EQ(::stat(path("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // 0777 less the server's umask
  EXPECT_TRUE(svc().MkdirRemote(ctx_, "p1", path("a/b")));  // exists: fine
  writeUserFile(path("file"), "x");
  EXPECT_FALSE(svc().MkdirRemote(ctx_, "p1", path("file/x/y")));
  EXPECT_EQ(svc().MkdirRemote(ctx_, "p1", "  ").error().message, "path is required");

  writeUserFile(path("one"), "1");
  writeUserFile(path("two"), "2");
  auto onto = svc().RenameRemotePath(ctx_, "p1", path("one"), path("two"));
  EXPECT_FALSE(onto);  // the plain rename: OpenSSH refuses an existing target
  EXPECT_EQ(readFile(path("two")), "2");
  ASSERT_TRUE(svc().RenameRemotePath(ctx_, "p1", path("one"), path("three")));
  EXPECT_EQ(readFile(path("three")), "1");
  EXPECT_EQ(svc().RenameRemotePath(ctx_, "p1", " ", path("x")).error().message,
            "source and target path are required");
}

TEST_P(SftpServiceTest, CacheReusesAndKeepsWhatOthersRunOn) {
  rig_->countConnects();
  ASSERT_TRUE(svc().ListDir(ctx_, "p1", dir_));
  ASSERT_TRUE(svc().ListDir(ctx_, "p1", dir_));
  EXPECT_EQ(rig_->connects.load(), 1);
  ASSERT_TRUE(svc().ListDir(ctx_, "p2", dir_));  // same host and user, another profile
  EXPECT_EQ(rig_->connects.load(), 2);
  EXPECT_EQ(svc().cachedCount(), 2u);
  EXPECT_FALSE(svc().ListDir(ctx_, "nope", dir_));
  EXPECT_EQ(svc().cachedCount(), 2u);
  svc().CloseAll();
  EXPECT_EQ(svc().cachedCount(), 0u);
}

TEST_P(SftpServiceTest, TwoCallersMissingAtOnceShareTheFirstStoredClient) {
  std::barrier both(2);
  std::atomic<int> held{0};
  rig_->countConnects([&] {
    if (held++ < 2) both.arrive_and_wait();  // the first two meet before storing
  });
  Result<std::shared_ptr<Client>> a = vt::fail(""), b = vt::fail("");
  std::thread ta([&] { a = svc().client(ctx_, "p1"); });
  std::thread tb([&] { b = svc().client(ctx_, "p1"); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(rig_->connects.load(), 2);
  EXPECT_EQ(*a, *b);  // the newcomer was closed, the stored one kept
  EXPECT_FALSE((*a)->closed());
  EXPECT_TRUE(svc().ListDir(ctx_, "p1", dir_));

  // Dropping what a caller saw fail leaves a newer entry alone.
  auto stored = *a;
  svc().dropClient("p1", stored);
  EXPECT_TRUE(stored->closed());
  auto fresh = svc().client(ctx_, "p1");
  ASSERT_TRUE(fresh);
  svc().dropClient("p1", stored);  // stale: ignored
  EXPECT_FALSE((*fresh)->closed());
  EXPECT_EQ(svc().cachedCount(), 1u);
}

TEST_P(SftpServiceTest, DeadServerProcessIsReplacedOnTheNextOperation) {
  if (std::string(GetParam()) != vt::testing::kExternalSftp) GTEST_SKIP() << "only the external program dies alone";
  writeUserFile(path("text"), "some text\n");
  // Opening a FIFO with no writer blocks the server, so the operation is
  // surely in flight when the server process dies.
  ::mkfifo(path("fifo").c_str(), 0644);
  std::atomic<bool> done{false};
  Result<std::string> r = vt::fail("");
  std::thread reader([&] {
    r = svc().ReadSmallFile(ctx_, "p1", path("fifo"), kSmallFileLimit);
    done = true;
  });
  // Killing until the operation returns also catches a server that had not
  // got the request yet.
  EXPECT_TRUE(vt::testing::eventually([&] {
    vt::testing::killSftpServers(*sshd_);
    return done.load();
  }));
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  // The next operation of any kind connects afresh.
  auto again = svc().ReadSmallFile(ctx_, "p1", path("text"), kSmallFileLimit);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, "some text\n");
}

INSTANTIATE_TEST_SUITE_P(Servers, SftpServiceTest,
                         ::testing::Values(vt::testing::kInternalSftp, vt::testing::kExternalSftp),
                         [](const auto& info) {
                           return std::string(info.param) == vt::testing::kInternalSftp ? "internal" : "external";
                         });

// A server that restarts between two listings: the second listing finds its
// connection dead, makes a new one and succeeds.
TEST(SftpServiceRestart, ListingSurvivesAServerRestart) {
  vt::testing::HangGuard guard(120);
  Sshd sshd;
  if (auto why = sshd.start(); !why.empty()) GTEST_SKIP() << why;
  std::string dir = vt::testing::userDir();
  ServiceRig rig(sshd.port());
  rig.countConnects();
  ASSERT_TRUE(rig.service->ListDir(Context::background(), "p1", dir));
  // Everything goes down, as on a reboot (a restart of the listener alone
  // leaves running sessions in place).
  for (pid_t pid : vt::testing::descendants(sshd.pid())) ::kill(pid, SIGKILL);
  ASSERT_EQ(sshd.restart(), "");
  auto again = rig.service->ListDir(Context::background(), "p1", dir);
  EXPECT_TRUE(again) << again.error().message;
  EXPECT_EQ(rig.connects.load(), 2);
  vt::testing::removeTree(dir);
}

}  // namespace

namespace {

// A server that goes silent (the network in between swallows everything)
// fails what waits on it through the keepalives, instead of holding the
// pane's request for ever; once the path is clear again, the next
// operation connects afresh.
TEST(SftpServiceKeepalive, SilentServerFailsTheWaitingRequestAndIsReplaced) {
  vt::testing::HangGuard guard(120);
  auto& s = vt::testing::sftpServerFor(vt::testing::kInternalSftp);
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  vt::testing::TcpRelay relay(s.sshd->port());
  std::string dir = vt::testing::userDir();
  ServiceRig rig(relay.port());
  std::atomic<bool> silent{false};
  rig.service->setConnector([&](const Context& ctx, const Profile& p) -> Result<std::shared_ptr<Client>> {
    auto cfg = vt::ssh::SSHClientConfig(&rig.secrets, rig.kh.path() + "/known_hosts", p);
    if (!cfg) return vt::fail(cfg.error());
    // The listing's one reconnection meets the silence too and must give up
    // soon; once the path is clear, a busy machine may take longer than that.
    cfg->handshakeTimeout = silent ? 1s : 20s;
    auto conn = vt::ssh::dialSSH(ctx, vt::ssh::sshAddress(p.Host, p.Port), *cfg);
    if (!conn) return vt::fail(conn.error());
    return Client::start(ctx, std::move(*conn), vt::sftpclient::kStartTimeout, 200ms);
  });
  ASSERT_TRUE(rig.service->ListDir(Context::background(), "p1", dir));
  relay.stall(true);
  silent = true;
  auto t0 = std::chrono::steady_clock::now();
  auto r = rig.service->ListDir(Context::background(), "p1", dir);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ssh: connection not responding");
  EXPECT_LT(took, 10s);
  relay.stall(false);
  silent = false;
  auto again = rig.service->ListDir(Context::background(), "p1", dir);
  EXPECT_TRUE(again) << again.error().message;
  vt::testing::removeTree(dir);
}

// The size walk keeps its folders on the heap: a deep tree is walked on a
// thread whose small stack a frame per level would overflow. (The server
// names every folder by its whole path, so no real tree goes much deeper
// than 2000 levels; 500 keep the test quick.)
// The walk is the client's, so one server shows it (the separate program:
// internal-sftp answers these listings several times slower).
TEST(SftpServiceDeepTree, TreeSizeWalksDeepTreesWithoutRecursion) {
  vt::testing::HangGuard guard(240);
  auto& server = vt::testing::sftpServerFor(vt::testing::kExternalSftp);
  if (!server.skip.empty()) GTEST_SKIP() << server.skip;
  vt::testing::TempDir dir("vt-sftp");
  ::chmod(dir.path().c_str(), 0755);
  auto path = [&](const std::string& rel) { return dir.path() + "/" + rel; };
  ServiceRig rig(server.sshd->port());
  Service& svc = *rig.service;
  const Context ctx_ = Context::background();
  constexpr int kDepth = 500;
  ::mkdir(path("deep").c_str(), 0755);
  int fd = ::open(path("deep").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kDepth; i++) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int f = ::openat(fd, "f", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::write(f, "bottom", 6), 6);
  ::close(f);
  ::close(fd);
  writeUserFile(path("deep/top"), "top");
  auto c = svc.client(ctx_, "p1");
  ASSERT_TRUE(c) << c.error().message;

  struct Job {
    Client* c;
    std::string root;
    Result<int64_t> size = vt::fail("not run");
  } job{c->get(), path("deep")};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t th;
  ASSERT_EQ(::pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  j->size = vt::sftpclient::remoteTreeSize(Context::background(), *j->c, j->root);
                  return nullptr;
                },
                &job),
            0);
  ::pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(job.size) << job.size.error().message;
  EXPECT_EQ(*job.size, 9);
}

// A scripted server whose listings a real one never sends: names that
// hold "/" or NUL, and (given "endless") READDIR answers that never end.
TEST(SftpServiceHostileListing, EscapedNamesWithoutPathsAndEndlessListingsBounded) {
  vt::testing::HangGuard guard(120);
  vt::testing::TempDir dir("vt-fake-sftp");
  ::chmod(dir.path().c_str(), 0755);
  const std::string script = dir.path() + "/fake-sftp";
  writeFile(script, R"PY(#!/usr/bin/python3
import struct, sys
inp, out = sys.stdin.buffer, sys.stdout.buffer
endless = len(sys.argv) > 1 and sys.argv[1] == 'endless'
def s(b): return struct.pack('>I', len(b)) + b
def send(t, body):
    out.write(struct.pack('>IB', len(body) + 1, t) + body); out.flush()
dirattrs = struct.pack('>IQI', 5, 0, 0o40755)
fileattrs = struct.pack('>IQI', 5, 4, 0o100644)
listed = False
names = [b'.', b'..', b'ok', b'a/b', b'nul\x00x', b'', b'back\\slash/x', b'..\\x2F']
while True:
    head = inp.read(5)
    if len(head) < 5: break
    n, t = struct.unpack('>IB', head)
    body = inp.read(n - 1)
    if t == 1: send(2, struct.pack('>I', 3)); continue
    rid = body[:4]
    if t in (7, 17): send(105, rid + dirattrs)
    elif t == 11:
        listed = False
        send(102, rid + s(b'h'))
    elif t == 12:
        if endless: send(104, rid + struct.pack('>I', 100) + (s(b'x') + s(b'x') + fileattrs) * 100)
        elif listed: send(101, rid + struct.pack('>I', 1) + s(b'eof') + s(b''))
        else:
            listed = True
            send(104, rid + struct.pack('>I', len(names)) + b''.join(s(x) + s(x) + fileattrs for x in names))
    else:
        send(101, rid + struct.pack('>I', 0) + s(b'') + s(b''))
)PY",
            0755);

  Sshd fake;
  fake.setSftpSubsystem(script);
  if (auto why = fake.start(); !why.empty()) GTEST_SKIP() << why;
  ServiceRig rig(fake.port());
  Service& svc = *rig.service;
  auto list = svc.ListDir(Context::background(), "p1", "/srv");
  ASSERT_TRUE(list) << list.error().message;
  std::map<std::string, std::string> pathOf;
  for (const auto& e : *list) pathOf[e.Name] = e.Path;
  // Usable names keep their text and path; the others are shown escaped,
  // and have no path for an action to start from.
  EXPECT_EQ(pathOf, (std::map<std::string, std::string>{
                        {"ok", "/srv/ok"},
                        {"a\\x2Fb", ""},
                        {"nul\\x00x", ""},
                        {"\"\"", ""},
                        {"back\\\\slash\\x2Fx", ""},
                        {"..\\x2F", "/srv/..\\x2F"},
                    }));
  // Every action refuses the empty path of such an entry.
  EXPECT_EQ(svc.DeleteRemotePathRecursive(Context::background(), "p1", "").error().message,
            "refusing to delete root path");
  EXPECT_EQ(svc.RenameRemotePath(Context::background(), "p1", "", "/srv/y").error().message,
            "source and target path are required");
  EXPECT_EQ(svc.DownloadPathRecursive(Context::background(), "p1", "", "/tmp/never", false).error().message,
            "remote path is required");
  EXPECT_EQ(svc.CopyRemotePathRecursive(Context::background(), "p1", "", "/srv/y", false).error().message,
            "source and target path are required");
  EXPECT_EQ(svc.ReadSmallFile(Context::background(), "p1", "", kSmallFileLimit).error().message,
            "path is required");

  // A listing that never ends stops at the limit.
  Sshd endless;
  endless.setSftpSubsystem(script + " endless");
  if (auto why = endless.start(); !why.empty()) GTEST_SKIP() << why;
  ServiceRig rig2(endless.port());
  auto c = rig2.service->client(Context::background(), "p1");
  ASSERT_TRUE(c) << c.error().message;
  (*c)->setListingLimit(5000);
  list = rig2.service->ListDir(Context::background(), "p1", "/srv");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "directory listing of /srv has more than 5000 entries");
}

template <class T>
Status stallStatus(const Result<T>& r) {
  if (r) return vt::ok();
  return vt::fail(r.error());
}

// An sftp-server that stops (SIGSTOP) while sshd goes on answering, as one
// does on a `stat` of a hung network mount. The subsystem is a wrapper that
// notes the server's pid, so the test can stop exactly that process.
TEST(SftpServiceStall, CallsOnAStoppedServerFailInTimeAndTheNextCallReconnects) {
  vt::testing::HangGuard guard(180);
  if (::access(vt::testing::kExternalSftp, X_OK) != 0) GTEST_SKIP() << "sftp-server is not installed";
  const std::string dir = vt::testing::userDir();
  const std::string pids = dir + "/pids";
  const std::string script = dir + "/stoppable-sftp";
  writeFile(script, "#!/bin/sh\necho $$ >> " + pids + "\nexec " + vt::testing::kExternalSftp + "\n", 0755);
  Sshd server;
  server.setSftpSubsystem(script);
  if (auto why = server.start(); !why.empty()) GTEST_SKIP() << why;
  // Short, so the test is quick, but not so short that a busy machine's
  // pause between two answers of a live server counts as a stop: the calls
  // that must succeed run under the same deadline.
  constexpr auto kDeadline = 2s;
  constexpr auto kStall = 3s;
  ServiceRig rig(server.port(), {.callDeadline = kDeadline, .replyStallLimit = kStall});
  Service& svc = *rig.service;
  const Context ctx = Context::background();
  auto lastServer = [&] {
    std::string all = readFile(pids);
    while (!all.empty() && all.back() == '\n') all.pop_back();
    return static_cast<pid_t>(std::atoi(all.substr(all.rfind('\n') + 1).c_str()));
  };
  writeUserFile(dir + "/note.txt", "hello");
  ASSERT_TRUE(svc.ListDir(ctx, "p2", dir));  // the other profile has a server of its own
  const pid_t other = lastServer();

  // Each call against the stopped server, the same server every time: the
  // cache connects afresh after a time-out, and the new server is stopped.
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"ListDir", [&] { return stallStatus(svc.ListDir(ctx, "p1", dir)); }, kDeadline},
      {"MkdirRemote", [&] { return svc.MkdirRemote(ctx, "p1", dir + "/a/b"); }, kDeadline},
      {"RenameRemotePath", [&] { return svc.RenameRemotePath(ctx, "p1", dir + "/note.txt", dir + "/n2"); },
       kDeadline},
      {"DeleteRemotePathRecursive", [&] { return svc.DeleteRemotePathRecursive(ctx, "p1", dir + "/note.txt"); },
       kDeadline},
      {"ReadSmallFile",
       [&] { return stallStatus(svc.ReadSmallFile(ctx, "p1", dir + "/note.txt", kSmallFileLimit)); },
       kDeadline},
      {"WriteSmallFile", [&] { return svc.WriteSmallFile(ctx, "p1", dir + "/note.txt", "new", kSmallFileLimit); },
       kDeadline},
      // A transfer has no deadline; a server that answers nothing for the
      // stall limit ends it.
      {"UploadFile",
       [&] {
         vt::testing::TempDir local("vt-stall-up");
         writeFile(local.path() + "/f", "data");
         return stallStatus(svc.UploadFile(ctx, "p1", local.path() + "/f", dir + "/up"));
       },
       kStall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = svc.ListDir(ctx, "p1", dir);
    ASSERT_TRUE(first) << first.error().message;
    const pid_t stopped = lastServer();
    ASSERT_NE(stopped, other);
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    const auto started = std::chrono::steady_clock::now();
    auto result = std::async(std::launch::async, c.call);
    // The other profile answers while this one's call waits.
    auto list = svc.ListDir(ctx, "p2", dir);
    EXPECT_TRUE(list) << list.error().message;
    const bool ended = result.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the call still waits on the stopped server";
    const auto took = std::chrono::steady_clock::now() - started;
    ::kill(stopped, SIGCONT);
    Status st = result.get();
    if (!ended) continue;
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrorKind::Timeout)) << st.error().message;
    EXPECT_NE(st.error().message.find("the server stopped answering"), std::string::npos) << st.error().message;
    EXPECT_GE(took, c.limit);
    // The stopped server's connection is no longer handed out; the next call
    // connects afresh (and the woken server's late answers go nowhere).
    auto again = svc.ListDir(ctx, "p1", dir);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_NE(lastServer(), stopped);
  }
  vt::testing::removeTree(dir);
}

}  // namespace
