// Copies and moves of files and trees: their guards under every spelling of
// a path, what a copy keeps of its source, what it leaves out, and that a
// replaced target survives a copy that fails.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "fixture.h"
#include "localfile/service.h"

namespace vt::localfile {
namespace {

using namespace vt::localfile::test;
using vt::testing::readFile;
using vt::testing::TempDir;

// Drives copies and moves against a real directory tree and judges them by the returned message or
// notes and by what is on disk afterwards. Before each test the fixture builds a small tree,
// src/a.txt holding "alpha" and src/sub/b.txt holding "beta", in a temporary folder of its own,
// and the service is constructed on that folder. Rules shared by both operations run through one
// table of operations; the rest call the service directly. Tests that need another mount or a real
// permission refusal run their body inside a helper.
class CopyMove : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mask belongs to the whole process, so the old one is kept for TearDown. Fixing it at 022
    // makes the expected modes below independent of the shell that runs the tests.
    oldMask_ = ::umask(022);
    makeDir(dir.sub("src"));
    makeDir(dir.sub("src/sub"));
    makeFile(dir.sub("src/a.txt"), "alpha");
    makeFile(dir.sub("src/sub/b.txt"), "beta");
  }
  void TearDown() override { ::umask(oldMask_); }
  TempDir dir{"vt-localfile"};
  // Must stay declared after `dir`: members are initialised in order of declaration, and this one
  // reads dir.path().
  Service svc{dir.path()};

 private:
  mode_t oldMask_ = 0;
};

using Op = std::function<Result<std::vector<std::string>>(const Service&, const std::string&, const std::string&, bool)>;
// One signature for both operations lets a test loop over them. The names do more than label
// failures: some tests compare them with "copy" or "move" to choose what to expect, so a renamed
// entry changes those checks.
const std::pair<const char*, Op> kOps[] = {
    {"copy", [](const Service& s, const std::string& a, const std::string& b, bool o) { return s.CopyPathRecursive(a, b, o); }},
    {"move", [](const Service& s, const std::string& a, const std::string& b, bool o) { return s.MovePath(a, b, o); }},
};

// Both operations must refuse each row with the same message. Since a refusal changes nothing, all
// rows can share one tree, and the checks after the loop prove it is intact.
TEST_F(CopyMove, GuardsUnderEverySpelling) {
  ASSERT_EQ(::symlink(dir.sub("src").c_str(), dir.sub("src-link").c_str()), 0);
  ASSERT_EQ(::link(dir.sub("src/a.txt").c_str(), dir.sub("hard-a").c_str()), 0);
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // Gives the relative rows, such as "src" and "./src/", their meaning. The working directory is
  // shared by the whole process, hence the way back after the loop.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);

  // Overwrite is true in the rows where an existing target would otherwise be reason enough to
  // refuse, so that the intended guard answers. In "sub/../src/a.txt" the first `sub` does not
  // exist at the top of the folder, so the kernel could not resolve that path; the match depends
  // on the dots being folded in the text.
  struct Case {
    std::string source, target;
    bool overwrite;
    std::string error;
  } cases[] = {
      {"", dir.sub("x"), false, "source and target path are required"},
      {dir.sub("src"), "  ", false, "source and target path are required"},
      {dir.sub("src"), dir.sub("src/./"), true, "source and target path are the same"},
      // One directory, two spellings: relative to the working directory and absolute.
      {"src", dir.sub("src"), true, "source and target path are the same"},
      {"src/a.txt", dir.sub("sub/../src/a.txt"), true, "source and target path are the same"},
      // Hard links are one file.
      {dir.sub("src/a.txt"), dir.sub("hard-a"), true, "source and target path are the same"},
      {dir.sub("src"), dir.sub("src/sub/copy"), false, "target cannot be inside source"},
      {"src", dir.sub("src/new"), false, "target cannot be inside source"},
      // Through a link to the source: the same tree, another name.
      {dir.sub("src"), dir.sub("src-link/inner"), false, "target cannot be inside source"},
      // The replaced target holds the source: replacing it would lose the source.
      {dir.sub("src/sub"), dir.sub("src"), true, "source cannot be inside the target it would replace"},
      {dir.sub("src/sub/b.txt"), "./src/", true, "source cannot be inside the target it would replace"},
      {dir.sub("src/a.txt"), dir.sub("src/sub"), false, "target already exists: " + dir.sub("src/sub")},
  };
  for (auto& [name, op] : kOps) {
    for (auto& c : cases) {
      auto r = op(svc, c.source, c.target, c.overwrite);
      // Stops at the first success: the operation would have changed the tree that the later rows
      // rely on, and there would be no error to read.
      ASSERT_FALSE(r) << name << " " << c.source << " -> " << c.target;
      EXPECT_EQ(r.error().message, c.error) << name << " " << c.source << " -> " << c.target;
    }
  }
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(namesIn(dir.sub("src")), (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_EQ(namesIn(dir.sub("src/sub")), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(readFile(dir.sub("src/a.txt")), "alpha");
}

// "src2" begins with the text "src" but lies beside it. A guard that compared bare prefixes,
// without regard to the path separator, would refuse this copy.
TEST_F(CopyMove, SiblingSharingThePrefixIsNotInside) {
  auto r = svc.CopyPathRecursive(dir.sub("src"), dir.sub("src2"), false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(readFile(dir.sub("src2/sub/b.txt")), "beta");
  auto m = svc.MovePath(dir.sub("src2"), dir.sub("srcX"), false);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(readFile(dir.sub("srcX/a.txt")), "alpha");
}

TEST_F(CopyMove, ExistingTargetAsksThenIsReplaced) {
  for (auto& [name, op] : kOps) {
    // Each operation gets names of its own, such as from-copy and to-copy, because a move uses up
    // its source and the first round leaves its target behind.
    std::string source = dir.sub(std::string("from-") + name), target = dir.sub(std::string("to-") + name);
    auto c = svc.CopyPathRecursive(dir.sub("src"), source, false);
    ASSERT_TRUE(c) << c.error().message;
    makeDir(target);
    // Tells replacing from merging: had the new tree been laid over the old one, this name would
    // still be listed beside a.txt and sub.
    makeFile(target + "/only-in-old", "old");

    auto r = op(svc, source, target, false);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "target already exists: " + target) << name;
    EXPECT_TRUE(exists(target + "/only-in-old")) << name;

    r = op(svc, source, target, true);
    ASSERT_TRUE(r) << name << ": " << r.error().message;
    EXPECT_EQ(namesIn(target), (std::vector<std::string>{"a.txt", "sub"})) << name;
    EXPECT_EQ(readFile(target + "/sub/b.txt"), "beta") << name;
    // The one difference between the operations here: the source outlives a copy and is gone after
    // a move.
    EXPECT_EQ(exists(source), std::string(name) == "copy") << name;

    // A file over a file, and a file over a directory.
    makeFile(dir.sub("f1"), "one");
    makeFile(dir.sub("f2"), "two");
    r = op(svc, dir.sub("f1"), dir.sub("f2"), true);
    ASSERT_TRUE(r) << name << ": " << r.error().message;
    EXPECT_EQ(readFile(dir.sub("f2")), "one");
    // The target is now the full directory from the step above. A plain rename cannot put a file
    // over a directory, so the old tree has to be got out of the way first.
    r = op(svc, dir.sub("f2"), target, true);
    ASSERT_TRUE(r) << name << ": " << r.error().message;
    EXPECT_EQ(readFile(target), "one");
    ::unlink(dir.sub("f1").c_str());
    ::unlink(dir.sub("f2").c_str());
  }
  // Nothing temporary is left beside the targets.
  for (auto& n : namesIn(dir.path())) EXPECT_FALSE(n.starts_with(".")) << n;
}

TEST_F(CopyMove, CopyKeepsPermissionBitsWithinTheUmaskAndModificationTime) {
  makeDir(dir.sub("p"), 0750);
  makeDir(dir.sub("p/ro"));
  makeFile(dir.sub("p/ro/inside"), "in a read-only folder", 0644, 1500000000);
  // Only after the file inside is made, since a directory without write permission takes no new
  // entries from an ordinary user. The copy faces the same order: fill the directory first, then
  // give it mode 0555.
  ASSERT_EQ(::chmod(dir.sub("p/ro").c_str(), 0555), 0);
  makeFile(dir.sub("p/script"), "#!/bin/sh\n", 0750, 1400000000);
  makeFile(dir.sub("p/shared"), "everyone", 0666, 1300000000);
  // Times come last because creating an entry updates the modification time of its directory. A
  // copy that set a directory's time before filling it would fail the checks below.
  setTime(dir.sub("p/ro"), 1200000000);
  setTime(dir.sub("p"), 1100000000);

  auto r = svc.CopyPathRecursive(dir.sub("p"), dir.sub("deep/er/copy"), false);
  ASSERT_TRUE(r) << r.error().message;
  // No notes: nothing in this tree had to be skipped.
  EXPECT_TRUE(r->empty());
  struct Want {
    const char* path;
    mode_t mode;
    time_t mtime;
  } wants[] = {
      {"deep/er/copy", 0750, 1100000000},        {"deep/er/copy/ro", 0555, 1200000000},
      {"deep/er/copy/ro/inside", 0644, 1500000000}, {"deep/er/copy/script", 0750, 1400000000},
      {"deep/er/copy/shared", 0644, 1300000000},  // 0666 less the umask 022
  };
  for (auto& w : wants) {
    struct stat st = lstatOf(dir.sub(w.path));
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
    EXPECT_EQ(st.st_mtim.tv_sec, w.mtime) << w.path;
  }
  EXPECT_EQ(readFile(dir.sub("deep/er/copy/ro/inside")), "in a read-only folder");
  // Missing parents of a copied directory take its permission bits.
  EXPECT_EQ(lstatOf(dir.sub("deep")).st_mode & 0777, 0750u);

  // For a single file the missing parents get the default mode, 0777 less the umask 022, which is
  // 0755, and not the 0750 of the script.
  auto f = svc.CopyPathRecursive(dir.sub("p/script"), dir.sub("files/here/script"), false);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(lstatOf(dir.sub("files/here/script")).st_mode & 07777, 0750u);
  EXPECT_EQ(lstatOf(dir.sub("files/here/script")).st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(lstatOf(dir.sub("files")).st_mode & 07777, 0755u);
}

// Puts a pipe, a socket and links to several kinds of target in the source. Whatever is not a
// file, a directory or a link to a file must be left out with a note, while the copy as a whole
// still succeeds.
TEST_F(CopyMove, SpecialFilesAreSkippedWithANoteAndNeverRead) {
  std::string s = dir.sub("src");
  ASSERT_EQ(::mkfifo((s + "/pipe").c_str(), 0644), 0);
  int sock = bindSocket(s + "/sock");
  ASSERT_GE(sock, 0);
  ASSERT_EQ(::symlink("pipe", (s + "/to-pipe").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (s + "/to-zero").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (s + "/to-sub").c_str()), 0);
  ASSERT_EQ(::symlink("..", (s + "/sub/up").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (s + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("a.txt", (s + "/to-a").c_str()), 0);

  // Opening a pipe for reading blocks until a writer appears, so the copy runs on another thread
  // where a wait of ten seconds can expose it.
  auto fut = std::async(std::launch::async, [&] { return svc.CopyPathRecursive(s, dir.sub("copy"), false); });
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Frees a copy stuck on the pipe: opening the write end lets its open return, and closing it
    // gives end of file. Without this the wait below would never finish. O_NONBLOCK keeps this
    // open from blocking in turn when nobody is reading.
    int w = ::open((s + "/pipe").c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    fut.wait();
    ::close(sock);
    FAIL() << "the copy waited on a named pipe";
  }
  auto r = fut.get();
  ::close(sock);
  ASSERT_TRUE(r) << r.error().message;
  // The comparison is ordered: notes come in name order, with those of a subdirectory at its own
  // place, so sub/up stands between sock and to-pipe. Paths name the source, not the copy.
  EXPECT_EQ(*r, (std::vector<std::string>{
                    "skipped link to nothing: " + s + "/dangling",
                    "skipped named pipe: " + s + "/pipe",
                    "skipped socket: " + s + "/sock",
                    "skipped link to a directory: " + s + "/sub/up",
                    "skipped link to a named pipe: " + s + "/to-pipe",
                    "skipped link to a directory: " + s + "/to-sub",
                    "skipped link to a device: " + s + "/to-zero",
                }));
  EXPECT_EQ(namesIn(dir.sub("copy")), (std::vector<std::string>{"a.txt", "sub", "to-a"}));
  EXPECT_EQ(namesIn(dir.sub("copy/sub")), std::vector<std::string>{"b.txt"});
  // A link to a file arrives as a regular file with its content.
  EXPECT_TRUE(S_ISREG(lstatOf(dir.sub("copy/to-a")).st_mode));
  EXPECT_EQ(readFile(dir.sub("copy/to-a")), "alpha");

  // A special file named directly is refused, not read.
  for (auto& [name, op] : kOps) {
    if (std::string(name) == "move") continue;  // a rename moves a pipe like any name
    // The source is a link, yet the message speaks of a device, so the link's target decides.
    // Inside a tree the same link only earns a note; named directly it is an error, as nothing
    // would be left to copy.
    auto p = op(svc, s + "/to-zero", dir.sub("zero-copy"), false);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, "cannot copy a device: " + s + "/to-zero");
  }
  EXPECT_FALSE(exists(dir.sub("zero-copy")));
}

TEST_F(CopyMove, ATreeThatReachesItsOwnCopyDoesNotChaseIt) {
  // The source holds a bind mount of the folder the copy goes to: no path
  // test sees the target inside the source, yet walking the source reaches
  // both the source again and the copy being built.
  makeDir(dir.sub("src/mnt"));
  // The body reports through its string: empty means passed, a "SKIP: " prefix skips the test, and
  // anything else is shown as the failure.
  std::string out = inMountNamespace([&]() -> std::string {
    if (::mount(dir.path().c_str(), dir.sub("src/mnt").c_str(), nullptr, MS_BIND, nullptr) != 0)
      return std::string("SKIP: cannot bind-mount: ") + std::strerror(errno);
    auto r = svc.CopyPathRecursive(dir.sub("src"), dir.sub("copy"), false);
    if (!r) return "copy: " + r.error().message;
    if (readFile(dir.sub("copy/sub/b.txt")) != "beta") return "the tree did not arrive";
    bool sawSelf = false, sawTarget = false;
    for (auto& n : *r) {
      // The mount shows the parent folder again, so src/mnt/src is the source itself and
      // src/mnt/.copy… is the copy under its temporary name. That name has a further part, hence
      // the prefix match. Both notes are required.
      sawSelf |= n == "skipped a directory that contains itself: " + dir.sub("src/mnt/src");
      sawTarget |= n.starts_with("skipped the copy's own target: " + dir.sub("src/mnt/.copy"));
    }
    if (!sawSelf || !sawTarget) {
      std::string all;
      for (auto& n : *r) all += n + "; ";
      return "notes: " + all;
    }
    return "";
  });
  if (out.starts_with("SKIP: ")) GTEST_SKIP() << out.substr(6);
  EXPECT_EQ(out, "");
}

TEST_F(CopyMove, FailedCopyKeepsTheOldTargetAndLeavesNothing) {
  // Mode 0000 makes the copy fail partway through the tree, where other entries may already have
  // been copied.
  makeFile(dir.sub("src/sub/unreadable"), "secret", 0000);
  makeDir(dir.sub("target"));
  makeFile(dir.sub("target/old"), "previous version");
  makeFile(dir.sub("old-file"), "previous file");

  // Root can read a file whatever its mode, so the refusals expected here depend on running
  // without that privilege.
  withoutFileOverride([&] {
    auto tree = svc.CopyPathRecursive(dir.sub("src"), dir.sub("target"), true);
    ASSERT_FALSE(tree);
    EXPECT_NE(tree.error().message.find("Permission denied"), std::string::npos) << tree.error().message;
    auto file = svc.CopyPathRecursive(dir.sub("src/sub/unreadable"), dir.sub("old-file"), true);
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().message.find("Permission denied"), std::string::npos) << file.error().message;
    auto fresh = svc.CopyPathRecursive(dir.sub("src"), dir.sub("fresh"), false);
    ASSERT_FALSE(fresh);
  });
  EXPECT_EQ(namesIn(dir.sub("target")), std::vector<std::string>{"old"});
  EXPECT_EQ(readFile(dir.sub("target/old")), "previous version");
  EXPECT_EQ(readFile(dir.sub("old-file")), "previous file");
  // An exact list, so it rules out both a partial "fresh" and any temporary name left by the three
  // failures.
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"old-file", "src", "target"}));
}

TEST_F(CopyMove, ReplacingATargetNeverFollowsItsLinks) {
  TempDir outside{"vt-localfile-outside"};
  makeFile(outside.sub("precious"), "keep me");
  makeDir(dir.sub("target"));
  // Clearing the old target must remove this link itself; descending through it would delete
  // "precious".
  ASSERT_EQ(::symlink(outside.path().c_str(), dir.sub("target/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink(outside.sub("precious").c_str(), dir.sub("file-link").c_str()), 0);

  for (auto& [name, op] : kOps) {
    std::string from = dir.sub(std::string("from-") + name), aCopy = dir.sub(std::string("a-") + name);
    auto c = svc.CopyPathRecursive(dir.sub("src"), from, false);
    ASSERT_TRUE(c) << c.error().message;
    auto r = op(svc, from, dir.sub("target"), true);
    ASSERT_TRUE(r) << name << ": " << r.error().message;
    // The link went with the replaced target and is put back for the next round. The call also
    // checks that: symlink fails if the name still exists.
    ASSERT_EQ(::symlink(outside.path().c_str(), dir.sub("target/to-outside").c_str()), 0);
    // A link as the target itself is replaced, not written through.
    auto f = svc.CopyPathRecursive(dir.sub("src/a.txt"), aCopy, false);
    ASSERT_TRUE(f) << f.error().message;
    r = op(svc, aCopy, dir.sub("file-link"), true);
    ASSERT_TRUE(r) << name << ": " << r.error().message;
    // lstat looks at the name without following it, so a link still in place would fail here even
    // if the content read through it were right.
    EXPECT_TRUE(S_ISREG(lstatOf(dir.sub("file-link")).st_mode));
    EXPECT_EQ(readFile(dir.sub("file-link")), "alpha");
    ::unlink(dir.sub("file-link").c_str());
    ASSERT_EQ(::symlink(outside.sub("precious").c_str(), dir.sub("file-link").c_str()), 0);
  }
  EXPECT_EQ(namesIn(outside.path()), std::vector<std::string>{"precious"});
  EXPECT_EQ(readFile(outside.sub("precious")), "keep me");
}

TEST_F(CopyMove, MoveChecksItsSourceBeforeTouchingTheTarget) {
  makeFile(dir.sub("target"), "still here");
  auto r = svc.MovePath(dir.sub("missing"), dir.sub("target"), true);
  ASSERT_FALSE(r);
  // Overwrite was allowed, so a move that cleared the target before looking for its source would
  // have lost the file for nothing.
  EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
  EXPECT_EQ(readFile(dir.sub("target")), "still here");

  // A link moved onto the file it names would leave a link to itself.
  ASSERT_EQ(::symlink("target", dir.sub("link").c_str()), 0);
  r = svc.MovePath(dir.sub("link"), dir.sub("target"), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "source and target path are the same");
  EXPECT_EQ(readFile(dir.sub("target")), "still here");

  // Within one file system a move is a rename: the same inode arrives.
  ino_t ino = lstatOf(dir.sub("src/sub/b.txt")).st_ino;
  auto m = svc.MovePath(dir.sub("src"), dir.sub("moved"), false);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_FALSE(exists(dir.sub("src")));
  EXPECT_EQ(lstatOf(dir.sub("moved/sub/b.txt")).st_ino, ino);
}

TEST_F(CopyMove, MoveAcrossFileSystemsCopiesThenDeletes) {
  std::string mount = dir.sub("other-fs");
  makeDir(mount);
  makeFile(dir.sub("src/sub/tool"), "run", 0700, 1234567890);
  makeDir(dir.sub("with-pipe"));
  ASSERT_EQ(::mkfifo(dir.sub("with-pipe/pipe").c_str(), 0644), 0);
  makeFile(dir.sub("lone"), "single file", 0640, 1111111111);

  std::string out = inTmpfsChild(mount, "size=16m", [&]() -> std::string {
    // On a single file system the move would be a rename, and the checks below would pass without
    // testing the copy and delete.
    if (lstatOf(mount).st_dev == lstatOf(dir.path()).st_dev) return "the tmpfs is not another file system";
    auto r = svc.MovePath(dir.sub("src"), mount + "/tree", false);
    if (!r) return "tree: " + r.error().message;
    if (exists(dir.sub("src"))) return "the source tree is still there";
    if (readFile(mount + "/tree/sub/b.txt") != "beta" || readFile(mount + "/tree/a.txt") != "alpha")
      return "the tree's content did not arrive";
    struct stat st = lstatOf(mount + "/tree/sub/tool");
    if ((st.st_mode & 07777) != 0700 || st.st_mtim.tv_sec != 1234567890) return "mode or time of a file changed";

    makeFile(mount + "/old", "to be replaced");
    r = svc.MovePath(dir.sub("lone"), mount + "/old", true);
    if (!r) return "file: " + r.error().message;
    if (exists(dir.sub("lone")) || readFile(mount + "/old") != "single file") return "the file did not move";

    // What the copy cannot carry stays at the source, with the source.
    r = svc.MovePath(dir.sub("with-pipe"), mount + "/piped", false);
    // Deleting the source after an incomplete copy would destroy the pipe, so a skipped entry,
    // which a plain copy merely notes, must turn a move into an error that carries the note.
    if (r) return "a move that left a pipe behind reported success";
    if (r.error().message.find("skipped named pipe: " + dir.sub("with-pipe/pipe")) == std::string::npos)
      return "pipe: " + r.error().message;
    if (!exists(dir.sub("with-pipe/pipe"))) return "the source holding a pipe was deleted";

    // A copy that does not fit keeps the old target and leaves nothing.
    makeFile(mount + "/keep", "old target");
    // 20 << 20 is 20,971,520 bytes, more than the 16,777,216 of the 16m tmpfs, so the copy must
    // run out of space.
    makeFile(dir.sub("huge"), std::string(20 << 20, 'h'));
    r = svc.MovePath(dir.sub("huge"), mount + "/keep", true);
    if (r) return "a move that did not fit reported success";
    if (readFile(mount + "/keep") != "old target") return "the old target was lost";
    if (!exists(dir.sub("huge"))) return "the source of a failed move was deleted";
    // Temporary copies have names starting with a dot; one left here would also keep holding space
    // on the small file system.
    for (auto& n : namesIn(mount))
      if (n.starts_with(".")) return "left behind: " + n;
    return "";
  });
  if (out.starts_with("SKIP: ")) GTEST_SKIP() << out.substr(6);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace vt::localfile
