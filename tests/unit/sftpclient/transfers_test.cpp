// Uploads and downloads against a real OpenSSH server (internal-sftp and
// the separate sftp-server): contents, kept modes and times, the reports
// of "transfer:progress", and what a failure or a cancel leaves behind.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "fixtures/memory_secrets.h"
#include "fixtures/process.h"
#include "fixtures/sftp_server.h"
#include "sftpclient/service.h"
#include "sftpclient/transfers.h"

namespace {

using namespace std::chrono_literals;
using vt::Context;
using vt::Result;
using vt::Status;
using vt::models::Profile;
using vt::models::TransferProgressEvent;
using vt::sftpclient::RequestPoint;
using vt::sftpclient::Service;
using vt::testing::randomBytes;
using vt::testing::readFile;
using vt::testing::writeFile;
using vt::testing::writeUserFile;

Profile transferProfile(int port) {
  Profile p;
  p.ID = "p1";
  p.Name = "p1";
  p.Host = "127.0.0.1";
  p.Port = port;
  p.Username = vt::testing::kTestUser;
  p.AuthType = "password";
  p.SecretRef = "secret-p1";
  return p;
}

// A service on one server that records every progress event; `onEvent`
// runs on the transfer's thread for each.
struct Rig {
  explicit Rig(int port) {
    vt::models::SecretPayload pay;
    pay.Password = vt::testing::testUserPassword();
    (void)secrets.Set("secret-p1", pay);
    service = std::make_unique<Service>(
        [port](const std::string& id) -> Result<Profile> {
          if (id != "p1") return vt::fail("profile not found");
          return transferProfile(port);
        },
        &secrets, kh.path() + "/known_hosts", [this](const std::string& name, vt::Json payload) {
          EXPECT_EQ(name, vt::sftpclient::kTransferEvent);
          TransferProgressEvent e;
          EXPECT_TRUE(vt::models::fromJSON(payload, e));
          std::function<void(const TransferProgressEvent&)> hook;
          {
            std::lock_guard lk(mu);
            events.push_back(e);
            hook = onEvent;
          }
          if (hook) hook(e);
        });
  }
  std::vector<TransferProgressEvent> take() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }
  // Counts the connections made from here on and runs `onRequest` (which
  // may change at any time) at the steps of every request on them.
  void hookRequests() {
    using vt::sftpclient::Client;
    service->setConnector([this](const Context& ctx, const Profile& p) -> Result<std::shared_ptr<Client>> {
      connects++;
      auto c = vt::sftpclient::connectProfile(ctx, p, &secrets, kh.path() + "/known_hosts");
      if (c)
        (*c)->setRequestHook([this](RequestPoint at, uint8_t type, std::string_view packet) {
          vt::sftpclient::RequestHook h;
          {
            std::lock_guard lk(mu);
            h = onRequest;
          }
          if (h) h(at, type, packet);
        });
      return c;
    });
  }
  void setOnRequest(vt::sftpclient::RequestHook h) {
    std::lock_guard lk(mu);
    onRequest = std::move(h);
  }
  vt::testing::MemorySecrets secrets;
  vt::testing::TempDir kh{"vt-kh"};
  std::mutex mu;
  std::vector<TransferProgressEvent> events;
  std::function<void(const TransferProgressEvent&)> onEvent;
  vt::sftpclient::RequestHook onRequest;
  std::atomic<int> connects{0};
  std::unique_ptr<Service> service;
};

std::set<std::string> listNames(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") out.insert(n);
    ::closedir(d);
  }
  return out;
}

// A hook that runs `act` once: at `point` of the first request of `type`
// whose packet holds `needle` (a path or a part of one); with `last` set,
// the packet must end with it (a rename's target path comes last).
vt::sftpclient::RequestHook onceAt(RequestPoint point, uint8_t type, std::string needle, std::function<void()> act,
                                   bool last = false) {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  return [=](RequestPoint at, uint8_t t, std::string_view packet) {
    if (at != point || t != type) return;
    if (last ? !packet.ends_with(needle) : packet.find(needle) == std::string_view::npos) return;
    if (!fired->exchange(true)) act();
  };
}

// What the server processes of `sshd` hold open below `dir`: a handle the
// client failed to close stays open there for the life of the connection.
std::vector<std::string> serverFilesOpenUnder(const vt::testing::Sshd& sshd, const std::string& dir) {
  std::vector<std::string> out;
  for (pid_t pid : vt::testing::descendants(sshd.pid())) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& fd : listNames(fds)) {
      char buf[4096];
      ssize_t n = ::readlink((fds + "/" + fd).c_str(), buf, sizeof buf);
      if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with(dir + "/"))
        out.emplace_back(buf, static_cast<size_t>(n));
    }
  }
  return out;
}


void setTimeFollowing(const std::string& path, time_t t) {
  timespec ts[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// What every transfer's reports must show: one id, "running" first, one
// final status last, "done" never above "total", and progress never going
// back within one attempt.
void checkSequence(const std::vector<TransferProgressEvent>& es, const std::string& last, int64_t size) {
  ASSERT_FALSE(es.empty());
  EXPECT_EQ(es.front().Status, "running");
  EXPECT_EQ(es.back().Status, last);
  for (size_t i = 0; i < es.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(es[i].TransferID, es.front().TransferID);
    EXPECT_FALSE(es[i].TransferID.empty());
    EXPECT_EQ(es[i].Total, size);
    EXPECT_LE(es[i].Done, es[i].Total);
    if (i + 1 < es.size()) {
      EXPECT_EQ(es[i].Status, "running");
    }
    if (i > 0) {
      EXPECT_GE(es[i].Done, es[i - 1].Done);
    }
  }
  if (last == "done") {
    EXPECT_EQ(es.back().Done, size);
  }
}

class TransfersTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto& s = vt::testing::sftpServerFor(GetParam());
    if (!s.skip.empty()) GTEST_SKIP() << s.skip;
    sshd_ = s.sshd.get();
    dir_ = vt::testing::userDir();
    rig_ = std::make_unique<Rig>(sshd_->port());
  }
  void TearDown() override {
    rig_.reset();
    if (!dir_.empty()) vt::testing::removeTree(dir_);
  }
  Service& svc() { return *rig_->service; }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  bool external() const { return std::string(GetParam()) == vt::testing::kExternalSftp; }

  vt::testing::HangGuard guard_{240};
  vt::testing::Sshd* sshd_ = nullptr;
  std::string dir_;
  std::unique_ptr<Rig> rig_;
  Context ctx_ = Context::background();
};

TEST_P(TransfersTest, RoundTripKeepsContentsModeTimeAndReportsProgress) {
  const time_t when = 1600000000;
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct Case {
    const char* name;
    size_t size;
  } cases[] = {{"empty", 0}, {"small", 300 * 1024}, {"big", 10 * 1024 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = randomBytes(c.size, static_cast<uint32_t>(c.size) + 7);
    const std::string src = path(std::string(c.name) + ".src");
    const std::string up = path(std::string(c.name) + ".up");
    const std::string down = path(std::string(c.name) + ".down");
    writeUserFile(src, data, 0640);
    setTimeFollowing(src, when);
    writeUserFile(up, "old remote contents");  // replaced without asking
    writeFile(down, "old local contents");

    auto start = std::chrono::steady_clock::now();
    auto st = svc().UploadFile(ctx_, "p1", src, up);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_TRUE(readFile(up) == data);
    EXPECT_EQ(statOf(up).st_mode & 0777, 0640u);
    EXPECT_EQ(statOf(up).st_mtim.tv_sec, when);
    auto ups = rig_->take();
    checkSequence(ups, "done", static_cast<int64_t>(c.size));
    EXPECT_EQ(ups.front().Operation, "upload");
    EXPECT_EQ(ups.front().SourcePath, src);
    EXPECT_EQ(ups.front().TargetPath, up);
    EXPECT_EQ(ups.front().Path, up);
    // Start, end, and at most one report per interval in between.
    EXPECT_LE(ups.size(), 3 + static_cast<size_t>(took / vt::sftpclient::kProgressInterval));
    if (c.size == 0) {
      ASSERT_EQ(ups.size(), 2u);
      EXPECT_EQ(ups[1].Done, 0);
      EXPECT_EQ(ups[1].Total, 0);
    }

    st = svc().DownloadFile(ctx_, "p1", up, down);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_TRUE(readFile(down) == data);
    EXPECT_EQ(statOf(down).st_mode & 0777, 0640u & ~mask);
    EXPECT_EQ(statOf(down).st_mtim.tv_sec, when);
    auto downs = rig_->take();
    checkSequence(downs, "done", static_cast<int64_t>(c.size));
    EXPECT_EQ(downs.front().Operation, "download");
    EXPECT_EQ(downs.front().Path, up);
    EXPECT_NE(downs.front().TransferID, ups.front().TransferID);
    if (c.size == 0) {
      EXPECT_EQ(downs.size(), 2u);
    }
  }
  // No temporary file stays on either side.
  std::set<std::string> want;
  for (const auto& c : cases)
    for (const char* ext : {".src", ".up", ".down"}) want.insert(std::string(c.name) + ext);
  EXPECT_EQ(listNames(dir_), want);
}

TEST_P(TransfersTest, FailuresLeaveTheOldTargetAndNoTemporaryFile) {
  writeUserFile(path("src"), "new contents");
  writeUserFile(path("target"), "old contents");
  ::mkdir(path("sub").c_str(), 0755);
  writeUserFile(path("sub/x"), "x");
  // A target that is a non-empty folder cannot be replaced by a file; the
  // folder and everything in it stays.
  auto st = svc().UploadFile(ctx_, "p1", path("src"), path("sub"));
  EXPECT_FALSE(st);
  EXPECT_EQ(rig_->take().back().Status, "failed");
  st = svc().DownloadFile(ctx_, "p1", path("src"), path("sub"));
  EXPECT_FALSE(st);
  EXPECT_EQ(rig_->take().back().Status, "failed");
  EXPECT_EQ(readFile(path("sub/x")), "x");
  // A missing source: nothing changes at the target.
  st = svc().DownloadFile(ctx_, "p1", path("missing"), path("target"));
  ASSERT_FALSE(st);
  auto es = rig_->take();
  ASSERT_FALSE(es.empty());
  EXPECT_EQ(es.back().Status, "failed");
  EXPECT_EQ(es.back().Error, st.error().message);
  EXPECT_EQ(readFile(path("target")), "old contents");
  // A special file is refused, not read without end.
  ::mkfifo(path("fifo").c_str(), 0644);
  st = svc().UploadFile(ctx_, "p1", path("fifo"), path("target"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "not a regular file: " + path("fifo"));
  EXPECT_EQ(readFile(path("target")), "old contents");
  EXPECT_EQ(listNames(dir_), (std::set<std::string>{"src", "target", "sub", "fifo"}));
  EXPECT_EQ(listNames(path("sub")), std::set<std::string>{"x"});
}

TEST_P(TransfersTest, LocalErrorsKeepTheSharedConnection) {
  writeUserFile(path("src"), "data");
  writeUserFile(path("file"), "a file, not a folder");
  auto before = svc().client(ctx_, "p1");
  ASSERT_TRUE(before);
  // The local parent cannot be made: a local error, not the connection's.
  auto st = svc().DownloadFile(ctx_, "p1", path("src"), path("file/under"));
  ASSERT_FALSE(st);
  auto after = svc().client(ctx_, "p1");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
  EXPECT_FALSE((*before)->closed());
  auto es = rig_->take();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].Status, "failed");
  EXPECT_EQ(es[0].Path, path("file/under"));
}

TEST_P(TransfersTest, CancelEndsTheTransferAndLeavesNothingBehind) {
  const std::string data = randomBytes(8 * 1024 * 1024, 3);
  writeUserFile(path("src"), data);
  writeUserFile(path("target"), "old contents");
  for (bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    {
      std::lock_guard lk(rig_->mu);
      rig_->onEvent = [this](const TransferProgressEvent& e) {
        if (e.Status == "running") (void)svc().CancelTransfer(e.TransferID);
      };
    }
    auto st = upload ? svc().UploadFile(ctx_, "p1", path("src"), path("target"))
                       : svc().DownloadFile(ctx_, "p1", path("src"), path("target"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "canceled");
    EXPECT_TRUE(st.error().is(vt::ErrorKind::Canceled));
    auto es = rig_->take();
    ASSERT_FALSE(es.empty());
    EXPECT_EQ(es.back().Status, "failed");
    EXPECT_EQ(es.back().Error, "canceled");
    EXPECT_EQ(readFile(path("target")), "old contents");
    EXPECT_EQ(listNames(dir_), (std::set<std::string>{"src", "target"}));
    // The transfer is over: its id is unknown now.
    EXPECT_FALSE(svc().CancelTransfer(es.back().TransferID));
  }
  // The connection serves the next transfer.
  {
    std::lock_guard lk(rig_->mu);
    rig_->onEvent = nullptr;
  }
  auto st = svc().DownloadFile(ctx_, "p1", path("src"), path("target"));
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(readFile(path("target")) == data);
}

TEST_P(TransfersTest, DownloadRetriesOnceWhenTheServerDies) {
  if (!external()) GTEST_SKIP() << "only the external program dies alone";
  const std::string data = randomBytes(4 * 1024 * 1024, 5);
  writeUserFile(path("src"), data);
  writeUserFile(path("target"), "old contents");

  // Killed once, after the first reports: the second attempt on a new
  // connection succeeds and restarts its progress from 0.
  std::atomic<int> kills{0};
  {
    std::lock_guard lk(rig_->mu);
    rig_->onEvent = [&](const TransferProgressEvent& e) {
      if (e.Status == "running" && kills.load() == 0) kills += vt::testing::killSftpServers(*sshd_);
    };
  }
  auto st = svc().DownloadFile(ctx_, "p1", path("src"), path("target"));
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_GE(kills.load(), 1);
  EXPECT_TRUE(readFile(path("target")) == data);
  auto es = rig_->take();
  EXPECT_EQ(es.back().Status, "done");
  EXPECT_EQ(std::count_if(es.begin(), es.end(), [](const auto& e) { return e.Status == "failed"; }), 1);
  EXPECT_EQ(listNames(dir_), (std::set<std::string>{"src", "target"}));

  // Killed on every attempt: the download fails, the old target stays and
  // no temporary file is left.
  writeUserFile(path("target"), "old contents");
  {
    std::lock_guard lk(rig_->mu);
    rig_->onEvent = [&](const TransferProgressEvent& e) {
      if (e.Status == "running") vt::testing::killSftpServers(*sshd_);
    };
  }
  st = svc().DownloadFile(ctx_, "p1", path("src"), path("target"));
  ASSERT_FALSE(st);
  es = rig_->take();
  EXPECT_EQ(es.back().Status, "failed");
  EXPECT_EQ(es.back().Path, path("target"));
  EXPECT_EQ(readFile(path("target")), "old contents");
  EXPECT_EQ(listNames(dir_), (std::set<std::string>{"src", "target"}));
}

TEST_P(TransfersTest, TreesUploadAndDownloadSkippingSpecialFiles) {
  const std::string big = randomBytes(300 * 1024, 11);
  const std::string src = path("src");
  ::mkdir(src.c_str(), 0755);
  ::mkdir((src + "/sub").c_str(), 0750);
  writeUserFile(src + "/f1", big);
  writeUserFile(src + "/sub/f2", "");
  ::symlink("f1", (src + "/link").c_str());
  ::symlink("sub", (src + "/dirlink").c_str());
  ::mkfifo((src + "/fifo").c_str(), 0644);
  vt::testing::chownToTestUser(src + "/sub");

  const std::string up = path("up");
  auto notes = svc().UploadPathRecursive(ctx_, "p1", src, up, false);
  ASSERT_TRUE(notes) << notes.error().message;
  EXPECT_EQ(notes->size(), 2u);  // the FIFO and the link to a folder
  EXPECT_TRUE(readFile(up + "/f1") == big);
  EXPECT_TRUE(readFile(up + "/link") == big);
  EXPECT_EQ(readFile(up + "/sub/f2"), "");
  EXPECT_EQ(listNames(up), (std::set<std::string>{"f1", "link", "sub"}));
  EXPECT_EQ(statOf(up + "/sub").st_mode & 0777, 0750u);
  auto es = rig_->take();
  ASSERT_GE(es.size(), 2u);
  EXPECT_EQ(es.front().Status, "running");
  EXPECT_EQ(es.front().Path, up);
  EXPECT_EQ(es.front().Done, 0);
  EXPECT_EQ(es.back().Status, "done");
  EXPECT_EQ(es.back().Path, up);
  // The total is what the upload sends: the file twice (once through its
  // link), nothing for what it skips.
  EXPECT_EQ(es.back().Total, static_cast<int64_t>(2 * big.size()));
  EXPECT_EQ(es.back().Done, es.back().Total);
  for (const auto& e : es) EXPECT_LE(e.Done, e.Total);

  // Again: the existing files are refused without overwrite, replaced with it.
  auto again = svc().UploadPathRecursive(ctx_, "p1", src, up, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "target already exists: " + up + "/f1");
  EXPECT_EQ(rig_->take().back().Status, "failed");
  ASSERT_TRUE(svc().UploadPathRecursive(ctx_, "p1", src, up, true));
  rig_->take();

  const std::string down = path("down");
  notes = svc().DownloadPathRecursive(ctx_, "p1", up, down, false);
  ASSERT_TRUE(notes) << notes.error().message;
  EXPECT_TRUE(notes->empty());
  EXPECT_TRUE(readFile(down + "/f1") == big);
  EXPECT_EQ(listNames(down + "/sub"), std::set<std::string>{"f2"});
  es = rig_->take();
  EXPECT_EQ(es.front().Path, down);
  EXPECT_EQ(es.back().Status, "done");
  EXPECT_EQ(es.back().Done, es.back().Total);

  auto refused = svc().DownloadPathRecursive(ctx_, "p1", up, down, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "target already exists: " + down);

  // With overwrite a failing download leaves the old tree whole; a
  // successful one replaces it entirely.
  writeFile(down + "/stale", "old");
  writeFile(up + "/secret", "root only", 0600);  // the server cannot read it
  auto failed = svc().DownloadPathRecursive(ctx_, "p1", up, down, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(readFile(down + "/stale"), "old");
  ::unlink((up + "/secret").c_str());
  auto replaced = svc().DownloadPathRecursive(ctx_, "p1", up, down, true);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(listNames(down), (std::set<std::string>{"f1", "link", "sub"}));
  EXPECT_EQ(listNames(dir_), (std::set<std::string>{"src", "up", "down"}));
}

// A tree of many small files moves several files at once: every file
// arrives whole, folders keep their modes, reports stay in order, the error
// is the first failing file's in walk order, and a cancel leaves the old
// tree as it was.
TEST_P(TransfersTest, TreesOfManyFilesMoveSeveralAtOnce) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const std::string src = path("src");
  ::mkdir(src.c_str(), 0755);
  std::map<std::string, std::string> files;
  for (int d = 0; d < 3; d++) {
    const std::string sub = "d" + std::to_string(d);
    ::mkdir((src + "/" + sub).c_str(), d == 2 ? 0750 : 0755);
    vt::testing::chownToTestUser(src + "/" + sub);
    for (int f = 0; f < 20; f++) {
      char name[16];
      std::snprintf(name, sizeof name, "/f%02d", f);
      files[sub + name] = randomBytes(static_cast<size_t>(100 + 997 * f), static_cast<uint32_t>(d * 100 + f));
    }
  }
  for (const auto& [rel, data] : files) writeUserFile(src + "/" + rel, data);
  auto sameTree = [&](const std::string& root) {
    for (const auto& [rel, data] : files) EXPECT_TRUE(readFile(root + "/" + rel) == data) << root << "/" << rel;
    EXPECT_EQ(listNames(root), (std::set<std::string>{"d0", "d1", "d2"}));
    for (const char* d : {"d0", "d1", "d2"}) EXPECT_EQ(listNames(root + "/" + d).size(), 20u);
  };
  auto inOrder = [](const std::vector<TransferProgressEvent>& es) {
    ASSERT_FALSE(es.empty());
    for (size_t i = 1; i < es.size(); i++) {
      EXPECT_GE(es[i].Done, es[i - 1].Done) << i;
      EXPECT_EQ(es[i].TransferID, es[0].TransferID);
    }
  };

  const std::string up = path("up");
  auto notes = svc().UploadPathRecursive(ctx_, "p1", src, up, false);
  ASSERT_TRUE(notes) << notes.error().message;
  sameTree(up);
  auto client = svc().client(ctx_, "p1");
  ASSERT_TRUE(client);
  // One small file at a time never has two requests out.
  EXPECT_GE((*client)->peakOutstanding(), 2u);
  auto es = rig_->take();
  inOrder(es);
  EXPECT_EQ(es.back().Status, "done");
  EXPECT_EQ(es.back().Done, es.back().Total);
  // At least a start and an end report per file, and the tree's own two.
  EXPECT_GE(es.size(), 2 * files.size() + 2);
  EXPECT_EQ(es.front().Path, up);

  const std::string down = path("down");
  notes = svc().DownloadPathRecursive(ctx_, "p1", up, down, false);
  ASSERT_TRUE(notes) << notes.error().message;
  sameTree(down);
  EXPECT_EQ(statOf(down + "/d2").st_mode & 0777, 0750u & ~mask);
  es = rig_->take();
  inOrder(es);
  EXPECT_EQ(es.back().Status, "done");

  const std::string copy = path("copy");
  ASSERT_TRUE(svc().CopyRemotePathRecursive(ctx_, "p1", up, copy, false));
  sameTree(copy);
  inOrder(rig_->take());

  // Without overwrite, of the files in the way the first in walk order is
  // the one named, whichever copy failed first; those before it arrive.
  vt::testing::removeTree(copy + "/d0");
  for (int f = 0; f < 5; f++) ::unlink((copy + "/d1/f0" + std::to_string(f)).c_str());
  auto again = svc().UploadPathRecursive(ctx_, "p1", src, copy, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "target already exists: " + copy + "/d1/f05");
  EXPECT_TRUE(readFile(copy + "/d1/f04") == files["d1/f04"]);
  es = rig_->take();
  EXPECT_EQ(es.back().Status, "failed");
  EXPECT_EQ(std::count_if(es.begin(), es.end(), [](const auto& e) { return e.Status == "failed"; }), 1);

  // A cancel while files are in flight: the old local tree stays whole and
  // nothing is left beside it.
  writeFile(down + "/stale", "old");
  {
    std::lock_guard lk(rig_->mu);
    rig_->onEvent = [this](const TransferProgressEvent& e) {
      if (e.Status == "running" && e.Path != e.TargetPath) (void)svc().CancelTransfer(e.TransferID);
    };
  }
  auto cancelled = svc().DownloadPathRecursive(ctx_, "p1", up, down, true);
  {
    std::lock_guard lk(rig_->mu);
    rig_->onEvent = nullptr;
  }
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "canceled");
  EXPECT_EQ(rig_->take().back().Error, "canceled");
  EXPECT_EQ(readFile(down + "/stale"), "old");
  EXPECT_EQ(listNames(dir_), (std::set<std::string>{"src", "up", "down", "copy"}));
}

TEST_P(TransfersTest, CopyAndMoveOnTheServer) {
  const std::string big = randomBytes(300 * 1024, 13);
  ::mkdir(path("t").c_str(), 0755);
  ::mkdir(path("t/sub").c_str(), 0755);
  writeUserFile(path("t/f"), big);
  writeUserFile(path("t/sub/g"), "g");
  vt::testing::chownToTestUser(path("t"));
  vt::testing::chownToTestUser(path("t/sub"));
  ::symlink(dir_.c_str(), path("via").c_str());

  struct Refusal {
    std::string source, target, error;
  } refusals[] = {
      {path("t/f"), path("t/f"), "source and target path are the same"},
      {path("t/f"), path("t/sub/../f"), "source and target path are the same"},
      {path("t/f"), path("via/t/f"), "source and target path are the same"},
      {path("t"), path("t/inner"), "target cannot be inside source"},
      {path("t"), path("via/t/sub/inner"), "target cannot be inside source"},
      {path("t/sub"), path("t"), "target already exists: " + path("t")},
      {"  ", path("x"), "source and target path are required"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.source + " -> " + r.target);
    for (bool move : {false, true}) {
      auto got = move ? svc().MoveRemotePath(ctx_, "p1", r.source, r.target, false)
                      : svc().CopyRemotePathRecursive(ctx_, "p1", r.source, r.target, false);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, r.error);
    }
  }
  // With overwrite, a target whose tree holds the source is refused too.
  auto holds = svc().CopyRemotePathRecursive(ctx_, "p1", path("t/sub"), path("t"), true);
  ASSERT_FALSE(holds);
  EXPECT_EQ(holds.error().message, "source cannot be inside the replaced target");
  EXPECT_TRUE(rig_->take().empty());

  // A name that merely begins like the source is not inside it.
  auto copied = svc().CopyRemotePathRecursive(ctx_, "p1", path("t"), path("tx"), false);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_TRUE(readFile(path("tx/f")) == big);
  EXPECT_EQ(readFile(path("tx/sub/g")), "g");
  auto es = rig_->take();
  EXPECT_EQ(es.front().Path, path("tx"));
  EXPECT_EQ(es.back().Status, "done");
  EXPECT_EQ(es.back().Done, es.back().Total);
  EXPECT_EQ(es.front().Operation, "copy");

  // A file: one copy's reports.
  ASSERT_TRUE(svc().CopyRemotePathRecursive(ctx_, "p1", path("t/f"), path("f2"), false));
  checkSequence(rig_->take(), "done", static_cast<int64_t>(big.size()));
  EXPECT_TRUE(readFile(path("f2")) == big);

  // A folder over an existing one with overwrite: replaced whole.
  writeUserFile(path("tx/stale"), "old");
  ASSERT_TRUE(svc().CopyRemotePathRecursive(ctx_, "p1", path("t"), path("tx"), true));
  EXPECT_EQ(listNames(path("tx")), (std::set<std::string>{"f", "sub"}));
  rig_->take();

  // Moves: a rename where one will do (no reports), else copy and delete.
  ASSERT_TRUE(svc().MoveRemotePath(ctx_, "p1", path("f2"), path("f3"), false));
  EXPECT_TRUE(readFile(path("f3")) == big);
  writeUserFile(path("f4"), "old");
  ASSERT_TRUE(svc().MoveRemotePath(ctx_, "p1", path("f3"), path("f4"), true));
  EXPECT_TRUE(readFile(path("f4")) == big);
  EXPECT_TRUE(rig_->take().empty());
  writeUserFile(path("tx/stale"), "old");
  auto moved = svc().MoveRemotePath(ctx_, "p1", path("tx"), path("t"), true);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(listNames(path("t")), (std::set<std::string>{"f", "sub", "stale"}));
  EXPECT_EQ(rig_->take().back().Status, "done");
  EXPECT_EQ(listNames(dir_), (std::set<std::string>{"t", "f4", "via"}));
}

// The local calls of a file system without renameat2's flags (NFS and many
// FUSE file systems answer EINVAL), or one that refuses modes and times,
// for as long as it lives.
struct LocalFileSystem {
  LocalFileSystem() : saved(vt::sftpclient::localCalls()) {}
  ~LocalFileSystem() { vt::sftpclient::localCalls() = saved; }
  static void withoutRenameFlags() {
    vt::sftpclient::localCalls().renameat2 = [](int a, const char* from, int b, const char* to, unsigned flags) {
      if (flags != 0) {
        errno = EINVAL;
        return -1;
      }
      return ::renameat2(a, from, b, to, 0);
    };
  }
  static void refusingModesAndTimes() {
    auto& calls = vt::sftpclient::localCalls();
    calls.fchmod = [](int, mode_t) {
      errno = EPERM;
      return -1;
    };
    calls.futimens = [](int, const timespec*) {
      errno = EPERM;
      return -1;
    };
    calls.chmod = [](const char*, mode_t) {
      errno = EPERM;
      return -1;
    };
  }
  vt::sftpclient::LocalCalls saved;
};

std::set<std::string> asSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST_P(TransfersTest, DownloadsOnAFileSystemWithoutRenameFlagsKeepTheOldTargetUntilTheNewIsComplete) {
  LocalFileSystem fs;
  fs.withoutRenameFlags();
  ::mkdir(path("t").c_str(), 0755);
  ::mkdir(path("t/sub").c_str(), 0755);
  vt::testing::chownToTestUser(path("t"));
  vt::testing::chownToTestUser(path("t/sub"));
  writeUserFile(path("t/a"), "alpha");
  writeUserFile(path("t/sub/b"), "beta");
  ::mkdir(path("out").c_str(), 0755);

  // Files of a folder and a single file onto free names, which are placed
  // without replacing anything.
  auto r = svc().DownloadPathRecursive(ctx_, "p1", path("t"), path("out/new"), false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(readFile(path("out/new/sub/b")), "beta");
  r = svc().DownloadPathRecursive(ctx_, "p1", path("t/a"), path("out/one"), false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(readFile(path("out/one")), "alpha");
  r = svc().DownloadPathRecursive(ctx_, "p1", path("t/a"), path("out/one"), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "target already exists: " + path("out/one"));

  // A folder over an existing one: while the new tree arrives, the old one
  // is there whole; at the end only the new one is, with nothing beside it.
  ::mkdir(path("out/dst").c_str(), 0755);
  writeFile(path("out/dst/stale"), "old");
  std::atomic<int> oldMissing{0}, running{0};
  rig_->onEvent = [&](const TransferProgressEvent& e) {
    if (e.Status != "running") return;
    running++;
    if (readFile(path("out/dst/stale")) != "old") oldMissing++;
  };
  r = svc().DownloadPathRecursive(ctx_, "p1", path("t"), path("out/dst"), true);
  rig_->onEvent = nullptr;
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_GT(running.load(), 2);
  EXPECT_EQ(oldMissing.load(), 0);
  EXPECT_EQ(listNames(path("out/dst")), (std::set<std::string>{"a", "sub"}));
  EXPECT_EQ(listNames(path("out")), (std::set<std::string>{"new", "one", "dst"}));

  // A download that fails half-way leaves the old tree as it was.
  writeUserFile(path("t/sub/locked"), "x", 0000);
  r = svc().DownloadPathRecursive(ctx_, "p1", path("t"), path("out/dst"), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(listNames(path("out/dst")), (std::set<std::string>{"a", "sub"}));
  EXPECT_EQ(listNames(path("out")), (std::set<std::string>{"new", "one", "dst"}));
}

TEST_P(TransfersTest, LocalRefusalsOfModesAndTimesAreNotedNotFatal) {
  LocalFileSystem fs;
  fs.refusingModesAndTimes();
  ::mkdir(path("t").c_str(), 0750);
  ::mkdir(path("t/sub").c_str(), 0750);
  vt::testing::chownToTestUser(path("t"));
  vt::testing::chownToTestUser(path("t/sub"));
  writeUserFile(path("t/a"), "alpha", 0644);
  writeUserFile(path("t/sub/b"), "beta", 0644);
  const std::string out = path("out");
  const std::set<std::string> notes{
      "permissions not kept: " + out + "/a",     "times not kept: " + out + "/a",
      "permissions not kept: " + out + "/sub/b", "times not kept: " + out + "/sub/b",
      "permissions not kept: " + out + "/sub",   "permissions not kept: " + out,
  };
  // Onto a free name, and again over the first copy (built beside it and
  // swapped in: the notes name where the entries end up).
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite);
    auto r = svc().DownloadPathRecursive(ctx_, "p1", path("t"), out, overwrite);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(asSet(*r), notes);
    EXPECT_EQ(readFile(out + "/sub/b"), "beta");
    EXPECT_EQ(statOf(out + "/sub/b").st_mode & 0777, 0600u);
  }
  auto r = svc().DownloadFile(ctx_, "p1", path("t/a"), path("single"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(asSet(*r), (std::set<std::string>{"permissions not kept: " + path("single"),
                                              "times not kept: " + path("single")}));
}

// OpenSSH's own sftp-server told to refuse what many servers in the wild
// refuse: setting attributes, or the replacing rename.
class RefusingServerTest : public ::testing::Test {
 protected:
  void start(const std::string& subsystem) {
    auto& s = vt::testing::sftpServerFor(subsystem);
    if (!s.skip.empty()) {
      skip_ = s.skip;
      return;
    }
    dir_ = vt::testing::userDir();
    rig_ = std::make_unique<Rig>(s.sshd->port());
  }
  void TearDown() override {
    rig_.reset();
    if (!dir_.empty()) vt::testing::removeTree(dir_);
  }
  Service& svc() { return *rig_->service; }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  vt::testing::HangGuard guard_{240};
  std::string skip_;
  std::string dir_;
  std::unique_ptr<Rig> rig_;
  Context ctx_ = Context::background();
};

TEST_F(RefusingServerTest, WithoutSetstatTransfersArriveAndNameWhatWasNotKept) {
  start(vt::testing::kSftpNoSetstat);
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  writeUserFile(path("src"), "new data", 0640);
  setTimeFollowing(path("src"), 1600000000);
  ::mkdir(path("tree").c_str(), 0755);
  vt::testing::chownToTestUser(path("tree"));
  writeUserFile(path("tree/f"), "f");
  auto notKept = [&](const std::string& rel, bool perms) {
    std::set<std::string> n{"times not kept: " + path(rel)};
    if (perms) n.insert("permissions not kept: " + path(rel));
    return n;
  };
  struct Case {
    const char* name;
    const char* target;
    int oldMode;  // -1: no file there before
    std::function<Result<std::vector<std::string>>()> run;
    std::set<std::string> notes;
    mode_t mode;
  } cases[] = {
      {"upload onto a free name", "up.new", -1,
       [&] { return svc().UploadPathRecursive(ctx_, "p1", path("src"), path("up.new"), false); },
       notKept("up.new", false), 0640},
      // The old file's mode stays, since the source's cannot be set.
      {"upload over a file", "up.old", 0600,
       [&] { return svc().UploadPathRecursive(ctx_, "p1", path("src"), path("up.old"), true); },
       notKept("up.old", true), 0600},
      {"single upload over a file", "up.single", 0604,
       [&] { return svc().UploadFile(ctx_, "p1", path("src"), path("up.single")); }, notKept("up.single", true),
       0604},
      {"folder upload", "up.tree", -1,
       [&] { return svc().UploadPathRecursive(ctx_, "p1", path("tree"), path("up.tree"), false); },
       notKept("up.tree/f", false), 0644},
      {"copy on the server", "copy", -1,
       [&] { return svc().CopyRemotePathRecursive(ctx_, "p1", path("src"), path("copy"), false); },
       notKept("copy", false), 0640},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.oldMode >= 0) writeUserFile(path(c.target), "old", static_cast<mode_t>(c.oldMode));
    auto r = c.run();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(asSet(*r), c.notes);
    const std::string file = std::string(c.name) == "folder upload" ? path("up.tree/f") : path(c.target);
    EXPECT_EQ(readFile(file), std::string(c.name) == "folder upload" ? "f" : "new data");
    EXPECT_EQ(statOf(file).st_mode & 0777, c.mode);
    EXPECT_EQ(rig_->take().back().Status, "done");
  }
  // Nothing but the targets and sources: no temporary file stayed.
  EXPECT_EQ(listNames(dir_), (std::set<std::string>{"src", "tree", "up.new", "up.old", "up.single", "up.tree",
                                                    "copy"}));
}

TEST_F(RefusingServerTest, WithoutPosixRenameFilesAreReplacedThroughAnAsideCopy) {
  start(vt::testing::kSftpNoPosixRename);
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  writeUserFile(path("src"), "new data", 0640);
  struct Case {
    const char* name;
    const char* target;
    std::function<Result<std::vector<std::string>>()> run;
  } cases[] = {
      {"single upload", "t1", [&] { return svc().UploadFile(ctx_, "p1", path("src"), path("t1")); }},
      {"upload with overwrite", "t2",
       [&] { return svc().UploadPathRecursive(ctx_, "p1", path("src"), path("t2"), true); }},
      {"copy with overwrite", "t3",
       [&] { return svc().CopyRemotePathRecursive(ctx_, "p1", path("src"), path("t3"), true); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeUserFile(path(c.target), "old", 0600);
    auto r = c.run();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(readFile(path(c.target)), "new data");
    // The server's rename takes its mode along: the source's.
    EXPECT_EQ(statOf(path(c.target)).st_mode & 0777, 0640u);
    EXPECT_EQ(rig_->take().back().Status, "done");
  }
  // A move over a file is still one rename: no copy, so no reports.
  writeUserFile(path("m"), "moved");
  auto moved = svc().MoveRemotePath(ctx_, "p1", path("m"), path("t1"), true);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(readFile(path("t1")), "moved");
  EXPECT_TRUE(rig_->take().empty());
  // A folder in the way is not replaced by a file.
  ::mkdir(path("d").c_str(), 0755);
  vt::testing::chownToTestUser(path("d"));
  writeUserFile(path("d/keep"), "k");
  auto r = svc().UploadFile(ctx_, "p1", path("src"), path("d"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cannot replace " + path("d") + ": a folder is in its place");
  EXPECT_EQ(readFile(path("d/keep")), "k");
  EXPECT_EQ(listNames(dir_), (std::set<std::string>{"src", "t1", "t2", "t3", "d"}));
}

// A scripted server: one that lists a hostile name inside a folder (the
// download stops with a clear error and writes nothing outside its target),
// offers no replacing rename, and refuses to rename an upload's temporary
// file into place.
TEST(TransfersFakeServer, HostileNamesAndNoReplacingRename) {
  vt::testing::HangGuard guard(120);
  std::string dir = vt::testing::makeTempDir("vt-fake-sftp");
  ::chmod(dir.c_str(), 0755);
  // Answers STAT/LSTAT with a folder, OPENDIR with a handle, its first
  // READDIR with the hostile names, later ones with end of file; any file
  // it is asked for holds "evil"; anything else gets OK.
  const std::string script = dir + "/fake-sftp";
  writeFile(script, R"PY(#!/usr/bin/python3
import struct, sys
inp, out = sys.stdin.buffer, sys.stdout.buffer
def s(b): return struct.pack('>I', len(b)) + b
def send(t, body):
    out.write(struct.pack('>IB', len(body) + 1, t) + body); out.flush()
dirattrs = struct.pack('>IQI', 5, 0, 0o40755)
fileattrs = struct.pack('>IQI', 5, 4, 0o100644)
listed = False
while True:
    head = inp.read(5)
    if len(head) < 5: break
    n, t = struct.unpack('>IB', head)
    body = inp.read(n - 1)
    if t == 1: send(2, struct.pack('>I', 3)); continue
    rid = body[:4]
    if t in (7, 17): send(105, rid + (fileattrs if body[8:].endswith(b'/srv/file') else dirattrs))
    elif t == 3: send(102, rid + s(b'f'))
    elif t == 8: send(105, rid + fileattrs)
    elif t == 5:
        off = struct.unpack('>Q', body[9:17])[0]
        if off == 0: send(103, rid + s(b'evil'))
        else: send(101, rid + struct.pack('>I', 1) + s(b'eof') + s(b''))
    elif t == 11:
        listed = False
        send(102, rid + s(b'h'))
    elif t == 12:
        if listed: send(101, rid + struct.pack('>I', 1) + s(b'eof') + s(b''))
        else:
            listed = True
            names = [b'.', b'../escaped', b'..', b'']
            send(104, rid + struct.pack('>I', len(names)) + b''.join(s(x) + s(x) + fileattrs for x in names))
    elif t == 18:  # RENAME: noted; an upload's temporary file is refused
        n1 = struct.unpack('>I', body[4:8])[0]
        frm = body[8:8 + n1]
        to = body[12 + n1:]
        with open(sys.argv[0] + '.renamed', 'ab') as f: f.write(frm + b' ' + to + b'\n')
        code = 4 if frm.endswith(b'.upload') else 0
        send(101, rid + struct.pack('>I', code) + s(b'refused') + s(b''))
    else:
        if t in (13, 15):  # REMOVE, RMDIR: noted for the test
            with open(sys.argv[0] + '.removed', 'ab') as f: f.write(body[8:] + b'\n')
        send(101, rid + struct.pack('>I', 0) + s(b'') + s(b''))
)PY",
            0755);
  vt::testing::Sshd fake;
  fake.setSftpSubsystem(script);
  if (auto why = fake.start(); !why.empty()) GTEST_SKIP() << why;
  Rig rig(fake.port());
  const std::string target = dir + "/out/down";
  ::mkdir((dir + "/out").c_str(), 0755);
  auto r = rig.service->DownloadPathRecursive(Context::background(), "p1", "/srv", target, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "server listed an invalid name in /srv: \"../escaped\"");
  EXPECT_EQ(rig.take().back().Status, "failed");
  // Nothing was left at the target or beside it (the tree was built
  // beside it and removed).
  EXPECT_EQ(listNames(dir + "/out"), std::set<std::string>{});
  EXPECT_EQ(listNames(dir), (std::set<std::string>{"fake-sftp", "out"}));

  // The server offers no replacing rename, and what stands at the target
  // is a folder: the upload fails and says so, and only its own temporary
  // file is removed.
  writeFile(dir + "/src", "new");
  vt::testing::chownToTestUser(dir);
  auto st = rig.service->UploadFile(Context::background(), "p1", dir + "/src", "/srv/target");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "cannot replace /srv/target: a folder is in its place");
  std::string removed = readFile(script + ".removed");
  EXPECT_TRUE(removed.starts_with("/srv/.target.") && removed.ends_with(".upload\n")) << removed;
  ::unlink((script + ".removed").c_str());

  // Over a file: the old one steps aside for the new one; when the server
  // refuses to rename the new one into place, the old one comes back and
  // only the temporary file is removed.
  auto up = rig.service->UploadFile(Context::background(), "p1", dir + "/src", "/srv/file");
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().message.starts_with("cannot replace /srv/file: ")) << up.error().message;
  std::vector<std::string> renames;
  for (std::string all = readFile(script + ".renamed"); !all.empty();) {
    auto nl = all.find('\n');
    renames.push_back(all.substr(0, nl));
    all.erase(0, nl + 1);
  }
  ASSERT_EQ(renames.size(), 3u) << readFile(script + ".renamed");
  const std::string aside = renames[0].substr(std::string("/srv/file ").size());
  EXPECT_TRUE(renames[0].starts_with("/srv/file /srv/.file.") && aside.ends_with(".old")) << renames[0];
  EXPECT_TRUE(renames[1].starts_with("/srv/.file.") && renames[1].ends_with(".upload /srv/file")) << renames[1];
  EXPECT_EQ(renames[2], aside + " /srv/file");
  removed = readFile(script + ".removed");
  EXPECT_TRUE(removed.starts_with("/srv/.file.") && removed.ends_with(".upload\n") &&
              std::count(removed.begin(), removed.end(), '\n') == 1)
      << removed;
  vt::testing::removeTree(dir);
}

// A cancel at each of the last steps of a file's upload or copy: before the
// placing it ends the transfer, the old target stays and the server keeps
// neither a temporary file nor an open handle; once the placing has begun
// it changes nothing, and the answer says the target was replaced.
TEST_P(TransfersTest, CancelAtTheLastStepsOfAFileTellsWhatHappenedAndLeavesNothingBehind) {
  namespace proto = vt::sftpclient::proto;
  const std::string data = randomBytes(200 * 1024, 21);
  writeUserFile(path("src"), data);
  rig_->hookRequests();
  struct Case {
    const char* step;
    uint8_t type;
    bool byTemporaryName;  // the hook looks for the temporary file's name
    bool replaced;         // the target was replaced before the cancel
  } cases[] = {
      {"open of the temporary file", proto::kFxpOpen, true, false},
      {"times and modes", proto::kFxpFsetstat, false, false},
      {"close", proto::kFxpClose, false, false},
      {"replacing rename", proto::kFxpExtended, true, true},
  };
  for (bool upload : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(upload ? "upload, " : "copy, ") + c.step);
      writeUserFile(path("target"), "old contents");
      Context call = Context::background();
      std::atomic<int> hits{0};
      rig_->setOnRequest(onceAt(RequestPoint::Replied, c.type, c.byTemporaryName ? (upload ? ".upload" : ".copy") : "",
                                [&] {
                                  hits++;
                                  call.cancel();
                                }));
      auto st = upload ? svc().UploadFile(call, "p1", path("src"), path("target"))
                       : svc().CopyRemotePathRecursive(call, "p1", path("src"), path("target"), true);
      rig_->setOnRequest(nullptr);
      EXPECT_EQ(hits.load(), 1);
      auto es = rig_->take();
      ASSERT_FALSE(es.empty());
      if (c.replaced) {
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_TRUE(readFile(path("target")) == data);
        EXPECT_EQ(es.back().Status, "done");
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, "canceled");
        EXPECT_EQ(readFile(path("target")), "old contents");
        EXPECT_EQ(es.back().Status, "failed");
        EXPECT_EQ(es.back().Error, "canceled");
      }
      EXPECT_EQ(listNames(dir_), (std::set<std::string>{"src", "target"}));
      std::vector<std::string> open;
      EXPECT_TRUE(vt::testing::eventually([&] {
        open = serverFilesOpenUnder(*sshd_, dir_);
        return open.empty();
      })) << open.front();
    }
  }
  EXPECT_EQ(rig_->connects.load(), 1);  // every cancel left the connection usable
}

// A cancel while the server swaps a copied folder in: the swap runs to its
// end, so the target holds the new tree (never nothing), no hidden copy or
// old tree is left, and the answer is success.
TEST_P(TransfersTest, CancelDuringTheSwapOfACopiedFolderLetsTheSwapFinish) {
  namespace proto = vt::sftpclient::proto;
  const std::string data = randomBytes(100 * 1024, 22);
  ::mkdir(path("t").c_str(), 0755);
  ::mkdir(path("t/sub").c_str(), 0755);
  vt::testing::chownToTestUser(path("t"));
  vt::testing::chownToTestUser(path("t/sub"));
  writeUserFile(path("t/f"), data);
  writeUserFile(path("t/sub/g"), "g");
  rig_->hookRequests();
  struct Case {
    const char* step;
    uint8_t type;
    std::string needle;
    bool last;
  } cases[] = {
      {"old tree steps aside", proto::kFxpRename, ".old", true},
      {"new tree takes its place", proto::kFxpRename, path("dst"), true},
      {"old tree is removed", proto::kFxpRmdir, ".old", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    ::mkdir(path("dst").c_str(), 0755);
    vt::testing::chownToTestUser(path("dst"));
    writeUserFile(path("dst/stale"), "old");
    Context call = Context::background();
    std::atomic<int> hits{0};
    rig_->setOnRequest(onceAt(
        RequestPoint::Replied, c.type, c.needle,
        [&] {
          hits++;
          call.cancel();
        },
        c.last));
    auto st = svc().CopyRemotePathRecursive(call, "p1", path("t"), path("dst"), true);
    rig_->setOnRequest(nullptr);
    EXPECT_EQ(hits.load(), 1);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_TRUE(readFile(path("dst/f")) == data);
    EXPECT_EQ(readFile(path("dst/sub/g")), "g");
    EXPECT_EQ(listNames(path("dst")), (std::set<std::string>{"f", "sub"}));
    EXPECT_EQ(listNames(dir_), (std::set<std::string>{"t", "dst"}));
    EXPECT_EQ(rig_->take().back().Status, "done");
  }
}

// A folder downloaded, copied or uploaded to a new target is built beside
// it: a cancel or a failure leaves no part of it at the target, and trying
// again does not meet "target already exists".
TEST_P(TransfersTest, FoldersToANewTargetLeaveNoPartOfItOnCancelOrFailure) {
  namespace proto = vt::sftpclient::proto;
  const std::string data = randomBytes(300 * 1024, 23);
  ::mkdir(path("t").c_str(), 0755);
  ::mkdir(path("t/sub").c_str(), 0755);
  vt::testing::chownToTestUser(path("t"));
  vt::testing::chownToTestUser(path("t/sub"));
  writeUserFile(path("t/f"), data);
  writeUserFile(path("t/sub/g"), "g");
  rig_->hookRequests();
  enum Op { kDownload, kCopy, kUpload };
  struct Case {
    Op op;
    const char* name;
    bool cancel;  // else a file the server's user cannot read fails it
  } cases[] = {
      {kDownload, "download, cancel", true}, {kDownload, "download, failure", false}, {kCopy, "copy, cancel", true},
      {kCopy, "copy, failure", false},       {kUpload, "upload, cancel", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = path(c.op == kDownload ? "down" : c.op == kCopy ? "dst" : "up");
    auto run = [&](const Context& ctx) {
      if (c.op == kDownload) return svc().DownloadPathRecursive(ctx, "p1", path("t"), target, false);
      if (c.op == kCopy) return svc().CopyRemotePathRecursive(ctx, "p1", path("t"), target, false);
      return svc().UploadPathRecursive(ctx, "p1", path("t"), target, false);
    };
    Context call = Context::background();
    if (c.cancel)
      rig_->setOnRequest(onceAt(RequestPoint::Replied, c.op == kUpload ? proto::kFxpWrite : proto::kFxpRead, "",
                                [call] { call.cancel(); }));
    else
      writeUserFile(path("t/sub/locked"), "x", 0);
    auto st = run(call);
    rig_->setOnRequest(nullptr);
    ::unlink(path("t/sub/locked").c_str());
    ASSERT_FALSE(st);
    if (c.cancel) {
      EXPECT_EQ(st.error().message, "canceled");
    }
    EXPECT_EQ(rig_->take().back().Status, "failed");
    EXPECT_EQ(listNames(dir_), (std::set<std::string>{"t"}));

    auto again = run(ctx_);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(readFile(target + "/f") == data);
    EXPECT_EQ(readFile(target + "/sub/g"), "g");
    EXPECT_EQ(statOf(target + "/sub").st_mode & 0777, 0755u);
    auto es = rig_->take();
    EXPECT_EQ(es.back().Status, "done");
    // The reports name where the files end up, not the hidden folder
    // they were built in.
    for (const auto& e : es) EXPECT_EQ(e.Path.find("/."), std::string::npos) << e.Path;
    vt::testing::removeTree(target);
  }
}

// A cancel while many small files of a tree are on their way, several of
// them waiting for the OPEN of their temporary file: none of those files
// stays on the server, and no handle stays open.
TEST_P(TransfersTest, CancelWithTemporaryFilesOpeningLeavesNoneBehind) {
  namespace proto = vt::sftpclient::proto;
  ::mkdir(path("t").c_str(), 0755);
  for (int i = 0; i < 40; i++) writeFile(path("t/f" + std::to_string(100 + i)), "small " + std::to_string(i));
  ::mkdir(path("dst").c_str(), 0755);
  vt::testing::chownToTestUser(path("dst"));
  rig_->hookRequests();
  for (bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "copy");
    if (!upload) {
      for (const auto& n : listNames(path("t"))) vt::testing::chownToTestUser(path("t/" + n));
      vt::testing::chownToTestUser(path("t"));
    }
    Context call = Context::background();
    // Cancelled when the tenth temporary file's OPEN is answered: with
    // several files in flight, others are still opening.
    std::atomic<int> opens{0};
    const std::string tag = upload ? ".upload" : ".copy";
    rig_->setOnRequest([&, call](RequestPoint at, uint8_t type, std::string_view packet) {
      if (at == RequestPoint::Replied && type == proto::kFxpOpen && packet.find(tag) != std::string_view::npos &&
          ++opens == 10)
        call.cancel();
    });
    // Into an existing folder (the upload merges) and to a new one (the
    // copy builds beside it).
    auto st = upload ? svc().UploadPathRecursive(call, "p1", path("t"), path("dst"), true)
                     : svc().CopyRemotePathRecursive(call, "p1", path("t"), path("copied"), false);
    rig_->setOnRequest(nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "canceled");
    EXPECT_GE(opens.load(), 10);
    for (const auto& n : listNames(path("dst"))) EXPECT_TRUE(n.starts_with("f1") && n.size() == 4) << n;
    EXPECT_EQ(listNames(dir_), (std::set<std::string>{"t", "dst"}));
    std::vector<std::string> open;
    EXPECT_TRUE(vt::testing::eventually([&] {
      open = serverFilesOpenUnder(*sshd_, dir_);
      return open.empty();
    })) << open.front();
    (void)rig_->take();
  }
}

// Shutdown closes every connection on purpose: a download or a listing
// running on one fails with it instead of connecting again and starting
// over.
TEST_P(TransfersTest, ShutdownEndsADownloadAndAListingWithoutReconnecting) {
  namespace proto = vt::sftpclient::proto;
  writeUserFile(path("src"), randomBytes(1024 * 1024, 24));
  writeUserFile(path("target"), "old contents");
  rig_->hookRequests();
  rig_->setOnRequest(onceAt(RequestPoint::Sending, proto::kFxpRead, "", [this] { svc().CloseAll(); }));
  auto st = svc().DownloadFile(ctx_, "p1", path("src"), path("target"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(vt::ErrorKind::Closed)) << st.error().message;
  EXPECT_EQ(rig_->connects.load(), 1);
  EXPECT_EQ(rig_->take().back().Status, "failed");
  EXPECT_EQ(readFile(path("target")), "old contents");
  EXPECT_EQ(listNames(dir_), (std::set<std::string>{"src", "target"}));

  rig_->setOnRequest(onceAt(RequestPoint::Sending, proto::kFxpOpendir, "", [this] { svc().CloseAll(); }));
  auto listed = svc().ListDir(ctx_, "p1", dir_);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().is(vt::ErrorKind::Closed)) << listed.error().message;
  EXPECT_EQ(rig_->connects.load(), 2);  // the listing's own connection, and no other
  rig_->setOnRequest(nullptr);
  EXPECT_TRUE(svc().ListDir(ctx_, "p1", dir_));
}

INSTANTIATE_TEST_SUITE_P(Servers, TransfersTest,
                         ::testing::Values(vt::testing::kInternalSftp, vt::testing::kExternalSftp),
                         [](const auto& info) {
                           return std::string(info.param) == vt::testing::kInternalSftp ? "internal" : "external";
                         });

TEST(TransferTracker, NegativeTotalIsUnknownAndDoneIsCapped) {
  auto t = vt::sftpclient::newTransferTracker("p", "copy", "/a", "/b", -5, true, false);
  EXPECT_EQ(t.total, 0);
  EXPECT_FALSE(t.totalKnown);
  EXPECT_EQ(t.id.size(), 36u);
  t = vt::sftpclient::newTransferTracker("p", "upload", "/a", "/b", 10, true, false);
  t.done = 25;
  auto e = vt::sftpclient::progressEvent(t, "/b", "running");
  EXPECT_EQ(e.Done, 10);
  EXPECT_EQ(e.Total, 10);
  EXPECT_EQ(e.Error, "");
  EXPECT_EQ(vt::sftpclient::progressEvent(t, "/b", "failed", "boom").Error, "boom");
}

}  // namespace
