// Listing, mode texts, deletion, renaming, making folders, the editor's
// small files and the quick paths of the local file service.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <future>

#include "base/timeutil.h"
#include "fixture.h"
#include "localfile/service.h"

namespace vt::localfile {
namespace {

using namespace vt::localfile::test;
using vt::testing::readFile;
using vt::testing::TempDir;

// Each test gets an empty temporary directory and a service that uses it as its working directory.
// Nearly all paths are made with dir.sub(), so what a test creates stays inside directories of its
// own. GoogleTest builds a new object for each test, so no files or service state pass from one to
// the next.
class LocalFiles : public ::testing::Test {
 protected:
  // The umask belongs to the whole process and trims the mode of each new file or folder. With 022
  // a request for 0666 gives 0644 and one for 0777 gives 0755, so the exact modes expected below
  // do not depend on the shell that started the tests. TearDown puts the old mask back.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }
  TempDir dir{"vt-localfile"};
  // Must stay below dir: members are initialised in the order they are declared, and this one
  // reads dir.path().
  Service svc{dir.path()};

 private:
  mode_t oldMask_ = 0;
};

// Keeps the order of the listing, so comparing the result checks the sorting as well as the set of
// names.
std::vector<std::string> names(const std::vector<models::FileEntry>& es) {
  std::vector<std::string> out;
  for (auto& e : es) out.push_back(e.Name);
  return out;
}

// The text has no fixed width. Special bits add letters in front of the nine permission letters
// instead of changing an x, and the leading dash appears only when there is no other letter: a
// setuid regular file with 0755 is "urwxr-xr-x", while a setgid directory with 0750 is
// "dgrwxr-x---". Devices start with D, and a character device adds a c.
TEST(ModeText, TypeLettersThenPermissions) {
  struct Case {
    unsigned int mode;
    const char* text;
  } cases[] = {
      {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFREG | 0644, "-rw-r--r--"},
      {S_IFREG | 0, "----------"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},
      {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFIFO | 0644, "prw-r--r--"},
      {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {S_IFREG | S_ISUID | 0755, "urwxr-xr-x"},
      {S_IFDIR | S_ISGID | 0750, "dgrwxr-x---"},
      {S_IFREG | S_ISUID | S_ISGID | S_ISVTX | 0700, "ugtrwx------"},
  };
  for (auto& c : cases) EXPECT_EQ(modeText(c.mode), c.text) << std::oct << c.mode;
}

TEST_F(LocalFiles, ListingIsNewestFirstThenLowerCasedName) {
  makeDir(dir.sub("old-dir"));
  makeFile(dir.sub("new-file"), "12345", 0640);
  makeFile(dir.sub("B"), "");
  makeFile(dir.sub("a"), "");
  setTime(dir.sub("old-dir"), 1000000000);
  setTime(dir.sub("new-file"), 1700000000);
  // B and a share one time, so only the name can order them. By byte value B (0x42) would come
  // before a (0x61); comparing lower-cased names puts a first.
  setTime(dir.sub("B"), 1600000000);
  setTime(dir.sub("a"), 1600000000);

  auto list = svc.ListDir(dir.path());
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(names(*list), (std::vector<std::string>{"new-file", "a", "B", "old-dir"}));

  const auto& f = (*list)[0];
  EXPECT_EQ(f.Path, dir.sub("new-file"));
  EXPECT_EQ(f.Size, 5);
  EXPECT_EQ(f.Mode, "-rw-r-----");
  EXPECT_FALSE(f.IsDir);
  EXPECT_TRUE(f.ModTime.sameInstant(Time::fromUnix(1700000000)));
  // The offset is checked apart from the instant, since two times can be the same moment in
  // different zones. It is compared with the local offset at that very moment because a zone's
  // offset can change during the year.
  EXPECT_EQ(f.ModTime.offset, Time::fromUnix(1700000000).local().offset);
  EXPECT_TRUE((*list)[3].IsDir);
  EXPECT_EQ((*list)[3].Mode, "drwxr-xr-x");
}

TEST_F(LocalFiles, LinksAreDescribedNotFollowed) {
  makeDir(dir.sub("real"));
  // The link text is relative, so it is resolved from the folder holding the link. lstat gives the
  // length of that text as the size: 4 for "real" and 14 for "nowhere/at/all".
  ASSERT_EQ(::symlink("real", dir.sub("to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere/at/all", dir.sub("dangling").c_str()), 0);
  auto list = svc.ListDir(dir.path());
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 3u);
  for (auto& e : *list) {
    if (e.Name == "real") continue;
    EXPECT_FALSE(e.IsDir) << e.Name;
    EXPECT_TRUE(e.Mode.starts_with("L")) << e.Name << " " << e.Mode;
    EXPECT_EQ(e.Size, static_cast<int64_t>(e.Name == "to-dir" ? 4 : 14)) << e.Name;  // the link's own length
  }
}

TEST_F(LocalFiles, BlankPathListsWorkDirAndDotListsTheProcessDirectory) {
  makeFile(dir.sub("in-workdir"), "");
  auto blank = svc.ListDir("  ");
  ASSERT_TRUE(blank) << blank.error().message;
  EXPECT_EQ(names(*blank), std::vector<std::string>{"in-workdir"});
  EXPECT_EQ((*blank)[0].Path, dir.sub("in-workdir"));

  TempDir other{"vt-localfile-cwd"};
  makeFile(other.sub("in-cwd"), "");
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(other.path().c_str()), 0);
  auto dot = svc.ListDir(".");
  // The current directory is shared by the whole process, so it is restored before the result is
  // checked. A failing ASSERT returns from the test at once and would leave later tests in the
  // wrong directory.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(dot) << dot.error().message;
  EXPECT_EQ(names(*dot), std::vector<std::string>{"in-cwd"});
  // The path is joined in its shortest form, "in-cwd" and not "./in-cwd".
  EXPECT_EQ((*dot)[0].Path, "in-cwd");

  // A work directory that is gone falls back to the home directory.
  TempDir home{"vt-localfile-home"};
  makeFile(home.sub("in-home"), "");
  // Declared after home, so it is destroyed first and HOME gets its old value back before the home
  // object ends.
  ScopedEnv h("HOME", home.path());
  Service gone{dir.sub("no-such-dir")};
  auto fallback = gone.ListDir("");
  ASSERT_TRUE(fallback) << fallback.error().message;
  EXPECT_EQ(names(*fallback), std::vector<std::string>{"in-home"});
}

TEST_F(LocalFiles, MissingDirectoryIsNotFound) {
  auto r = svc.ListDir(dir.sub("missing"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
  EXPECT_NE(r.error().message.find(dir.sub("missing")), std::string::npos) << r.error().message;
}

TEST_F(LocalFiles, EntriesVanishingDuringAListingAreLeftOut) {
  // One thread keeps making and removing files while listings run: an entry
  // removed between reading the directory and asking its status must not
  // fail the whole listing.
  for (int i = 0; i < 50; i++) makeFile(dir.sub("stable-" + std::to_string(i)), "");
  // Written by the test and read by the other thread without a lock, so it has to be atomic.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int n = 0; !stop; n++) {
      // The number wraps at 64, so the same few names come and go again and again.
      std::string p = dir.sub("churn-" + std::to_string(n % 64));
      vt::testing::writeFile(p, "");
      ::unlink(p.c_str());
    }
  });
  // Failures are counted, not asserted, inside the loop. An ASSERT would return while the thread
  // is still joinable, and destroying a joinable std::thread ends the whole process.
  int failures = 0;
  std::string firstError;
  for (int i = 0; i < 300; i++) {
    auto r = svc.ListDir(dir.path());
    if (!r && failures++ == 0) firstError = r.error().message;
  }
  stop = true;
  churn.join();
  EXPECT_EQ(failures, 0) << firstError;
}

// Paths that reduce to "/" or "." are refused: "a/.." becomes "." even though no folder a is made
// here, and the empty string counts as "." too. Blanks alone get a different message. These are
// real paths and not ones under dir, so the refusal must come before anything is removed.
TEST_F(LocalFiles, DeleteGuards) {
  struct Case {
    const char* path;
    const char* error;  // nullptr: succeeds
  } cases[] = {
      {"/", "refusing to delete root path"},
      {".", "refusing to delete root path"},
      {"", "refusing to delete root path"},
      {"a/..", "refusing to delete root path"},
      {"//", "refusing to delete root path"},
      {"   ", "path is required"},
  };
  for (auto& c : cases) {
    Status r = svc.DeletePathRecursive(c.path);
    ASSERT_FALSE(r) << "'" << c.path << "'";
    EXPECT_EQ(r.error().message, c.error) << "'" << c.path << "'";
  }
  // A path that is already gone counts as deleted, so repeating a delete is not an error.
  EXPECT_TRUE(svc.DeletePathRecursive(dir.sub("does/not/exist")));
}

TEST_F(LocalFiles, DeleteRemovesLinksNeverWhatTheyLeadTo) {
  TempDir outside{"vt-localfile-outside"};
  makeDir(outside.sub("keep"));
  makeFile(outside.sub("keep/precious"), "data");
  makeFile(outside.sub("file"), "data");

  makeDir(dir.sub("tree"));
  makeDir(dir.sub("tree/sub"));
  makeFile(dir.sub("tree/sub/x"), "x");
  ASSERT_EQ(::symlink(outside.sub("keep").c_str(), dir.sub("tree/sub/to-dir").c_str()), 0);
  ASSERT_EQ(::symlink(outside.sub("file").c_str(), dir.sub("tree/to-file").c_str()), 0);
  ASSERT_EQ(::symlink(outside.sub("keep").c_str(), dir.sub("top-link").c_str()), 0);

  // The trailing slash is deliberate: the path must still name the folder itself.
  ASSERT_TRUE(svc.DeletePathRecursive(dir.sub("tree/")));
  EXPECT_FALSE(exists(dir.sub("tree")));
  // A link given as the path itself goes, its target stays.
  ASSERT_TRUE(svc.DeletePathRecursive(dir.sub("top-link")));
  EXPECT_FALSE(exists(dir.sub("top-link")));
  EXPECT_EQ(readFile(outside.sub("keep/precious")), "data");
  EXPECT_EQ(readFile(outside.sub("file")), "data");
}

TEST_F(LocalFiles, RenameNeverReplacesAnExistingTarget) {
  makeFile(dir.sub("a"), "A");
  makeFile(dir.sub("b"), "B");
  // A plain rename(2) would silently replace b, so both contents are checked afterwards as well as
  // the message.
  Status r = svc.RenamePath(dir.sub("a"), dir.sub("b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "target already exists: " + dir.sub("b"));
  EXPECT_EQ(readFile(dir.sub("a")), "A");
  EXPECT_EQ(readFile(dir.sub("b")), "B");

  ASSERT_TRUE(svc.RenamePath(dir.sub("a"), dir.sub("c")));
  EXPECT_FALSE(exists(dir.sub("a")));
  EXPECT_EQ(readFile(dir.sub("c")), "A");

  for (auto [s, t] : {std::pair{"", "x"}, {"x", "  "}}) {
    Status b = svc.RenamePath(s, t);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message, "source and target path are required");
  }
  Status missing = svc.RenamePath(dir.sub("nope"), dir.sub("d"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

TEST_F(LocalFiles, MkdirMakesEveryLevel0755) {
  ASSERT_TRUE(svc.Mkdir(dir.sub("a/b/c")));
  for (auto p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(lstatOf(dir.sub(p)).st_mode & 07777, 0755u) << p;
  // Making a folder that already exists succeeds; a regular file in the middle of the path, as
  // below, does not.
  EXPECT_TRUE(svc.Mkdir(dir.sub("a/b/c")));
  Status blank = svc.Mkdir(" ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "path is required");
  makeFile(dir.sub("file"), "");
  EXPECT_FALSE(svc.Mkdir(dir.sub("file/sub")));
}

TEST_F(LocalFiles, ReadSmallFileLimitAndRefusals) {
  // The limit is inclusive: 5242880 bytes are read, and one byte more is refused.
  std::string exact(kSmallFileLimit, 'a');
  makeFile(dir.sub("exact"), exact);
  makeFile(dir.sub("over"), exact + "b");
  auto r = svc.ReadSmallFile(dir.sub("exact"), kSmallFileLimit);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->size(), exact.size());
  auto over = svc.ReadSmallFile(dir.sub("over"), kSmallFileLimit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "file is larger than 5242880 bytes");

  // In UTF-8 the byte 0xe9 opens a three-byte sequence, but a newline follows it, so the text is
  // invalid. The pair 0xc3 0xa9 further down is the valid form of the same letter.
  makeFile(dir.sub("latin1"), "caf\xe9\n");
  auto bad = svc.ReadSmallFile(dir.sub("latin1"), kSmallFileLimit);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "file is not UTF-8 text and cannot be edited here: " + dir.sub("latin1"));

  makeFile(dir.sub("utf8"), "caf\xc3\xa9\n");
  auto good = svc.ReadSmallFile(dir.sub("utf8"), kSmallFileLimit);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "caf\xc3\xa9\n");

  auto d = svc.ReadSmallFile(dir.path(), kSmallFileLimit);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "cannot read a directory");

  auto missing = svc.ReadSmallFile(dir.sub("missing"), kSmallFileLimit);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));

  // A file whose status says 0 bytes but that reads longer (as files under
  // /proc do, or one growing meanwhile) is caught by the bounded read.
  auto grown = svc.ReadSmallFile("/proc/self/status", 10);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message, "file is larger than 10 bytes");

  // /dev/zero never ends; a device is refused before any read.
  auto dev = svc.ReadSmallFile("/dev/zero", kSmallFileLimit);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().message, "not a regular file: /dev/zero");
}

TEST_F(LocalFiles, ReadingANamedPipeNeverWaits) {
  ASSERT_EQ(::mkfifo(dir.sub("pipe").c_str(), 0644), 0);
  // Opening a pipe for reading normally blocks until a writer appears, so the call runs on another
  // thread and the test can give up after five seconds.
  auto fut = std::async(std::launch::async, [&] { return svc.ReadSmallFile(dir.sub("pipe"), kSmallFileLimit); });
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Release the waiting reader so the test can end, then fail.
    int w = ::open(dir.sub("pipe").c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    fut.wait();
    FAIL() << "reading a named pipe waited for a writer";
  }
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "not a regular file: " + dir.sub("pipe"));
}

TEST_F(LocalFiles, WriteSmallFileMakesParentsAndKeepsModes) {
  ASSERT_TRUE(svc.WriteSmallFile(dir.sub("new/deeper/file.txt"), "hello", kSmallFileLimit));
  EXPECT_EQ(readFile(dir.sub("new/deeper/file.txt")), "hello");
  EXPECT_EQ(lstatOf(dir.sub("new")).st_mode & 07777, 0755u);
  EXPECT_EQ(lstatOf(dir.sub("new/deeper")).st_mode & 07777, 0755u);
  EXPECT_EQ(lstatOf(dir.sub("new/deeper/file.txt")).st_mode & 07777, 0644u);

  // The old text is longer than the new one, so bytes left over from it would show up in the
  // comparison.
  makeFile(dir.sub("secret"), "old old old", 0600);
  ASSERT_TRUE(svc.WriteSmallFile(dir.sub("secret"), "new", kSmallFileLimit));
  EXPECT_EQ(readFile(dir.sub("secret")), "new");
  EXPECT_EQ(lstatOf(dir.sub("secret")).st_mode & 07777, 0600u);

  std::string exact(kSmallFileLimit, 'x');
  EXPECT_TRUE(svc.WriteSmallFile(dir.sub("exact"), exact, kSmallFileLimit));
  // The size is checked before the file is touched: "secret" still holds "new" afterwards.
  Status over = svc.WriteSmallFile(dir.sub("secret"), exact + "y", kSmallFileLimit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "file is larger than 5242880 bytes");
  EXPECT_EQ(readFile(dir.sub("secret")), "new");

  // Nothing is left beside the saved files.
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"exact", "new", "secret"}));
}

TEST_F(LocalFiles, WriteSmallFileKeepsLinksAndOtherNames) {
  makeFile(dir.sub("real"), "old");
  ASSERT_EQ(::symlink("real", dir.sub("link").c_str()), 0);
  ASSERT_TRUE(svc.WriteSmallFile(dir.sub("link"), "via link", kSmallFileLimit));
  EXPECT_TRUE(S_ISLNK(lstatOf(dir.sub("link")).st_mode));
  EXPECT_EQ(readFile(dir.sub("real")), "via link");

  ASSERT_EQ(::link(dir.sub("real").c_str(), dir.sub("hard").c_str()), 0);
  ASSERT_TRUE(svc.WriteSmallFile(dir.sub("hard"), "both names", kSmallFileLimit));
  EXPECT_EQ(readFile(dir.sub("real")), "both names");
  // Both names must still share one inode. Saving by renaming a new file over "hard" would split
  // them and leave the old text under "real".
  EXPECT_EQ(lstatOf(dir.sub("real")).st_ino, lstatOf(dir.sub("hard")).st_ino);

  ASSERT_EQ(::mkfifo(dir.sub("pipe").c_str(), 0644), 0);
  Status p = svc.WriteSmallFile(dir.sub("pipe"), "x", kSmallFileLimit);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "not a regular file: " + dir.sub("pipe"));
}

TEST_F(LocalFiles, FailedSaveIsReportedAndKeepsTheOldFile) {
  std::string mount = dir.sub("small-fs");
  // The mount point has to exist before the child mounts on it. The tmpfs is seen only in the
  // child, so in this process the folder stays empty.
  makeDir(mount);
  // The work runs in a forked child, where a failed GoogleTest check would not reach this process.
  // It therefore returns its findings as text, which comes back through a pipe.
  std::string out = inTmpfsChild(mount, "size=256k", [&]() -> std::string {
    std::string file = mount + "/notes.txt";
    if (!vt::testing::writeFile(file, "the old text")) return "cannot make the file";
    // 1 MiB is below the 5242880-byte limit but above the 256 KiB of the tmpfs, so the size check
    // passes and the write itself runs out of space.
    Status r = svc.WriteSmallFile(file, std::string(1 << 20, 'z'), kSmallFileLimit);
    if (r) return "a save that did not fit was reported as done";
    if (r.error().message.find("No space left on device") == std::string::npos) return "error: " + r.error().message;
    if (readFile(file) != "the old text") return "the old text was lost";
    if (namesIn(mount) != std::vector<std::string>{"notes.txt"}) return "a temporary file was left behind";
    return "";
  });
  // Where mounts are not permitted the test is skipped, not failed; substr(6) drops the six
  // characters of "SKIP: ".
  if (out.starts_with("SKIP: ")) GTEST_SKIP() << out.substr(6);
  EXPECT_EQ(out, "");
}

TEST_F(LocalFiles, QuickPathsInOrderSkippingMissingOnes) {
  TempDir home{"vt-localfile-home"};
  makeDir(home.sub("Downloads"));
  // A regular file on purpose: an entry is offered when its path exists, whatever its type.
  makeFile(home.sub("Documents"), "a file counts too");
  ScopedEnv h("HOME", home.path());

  auto paths = svc.QuickPaths();
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& q : paths) got.emplace_back(q.Label, q.Path);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"Project", dir.path()},
                                                                   {"Home", home.path()},
                                                                   {"Downloads", home.sub("Downloads")},
                                                                   {"Documents", home.sub("Documents")}}));

  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // With an empty work directory, Project stands for the current directory of the process.
  Service noWorkDir{""};
  auto p2 = noWorkDir.QuickPaths();
  ASSERT_FALSE(p2.empty());
  EXPECT_EQ(p2[0].Label, "Project");
  EXPECT_EQ(p2[0].Path, cwd);

  // A work directory that is set but missing drops the Project entry instead of falling back to
  // the current directory, so Home, still the temporary one set above, comes first.
  Service goneWorkDir{dir.sub("gone")};
  auto p3 = goneWorkDir.QuickPaths();
  ASSERT_FALSE(p3.empty());
  EXPECT_EQ(p3[0].Label, "Home");
}

}  // namespace
}  // namespace vt::localfile
