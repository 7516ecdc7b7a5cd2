/*
 * Removes trees, resolves paths and swaps a finished file or tree into place for the copy, move,
 * delete and rename operations. The swap is built from the other steps: placeAt picks a hidden
 * sibling name, renames an old directory to it, renames the new entry in and then removes the old
 * one as a tree. The path functions let callers refuse overlapping source and target before
 * anything changes. Functions report failure through Status, and an entry that vanishes during a
 * removal counts as removed.
 */
#include "localfile/fs_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "base/paths.h"

namespace vt::localfile::detail {

std::string tempSibling(const std::string& path, std::string_view tag) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[17];
  // The mask keeps 48 bits, which is exactly 12 hex digits, so with the terminator 13 of the 17
  // bytes are used. For "/a/b.txt" and tag "copy" the result is "/a/.b.txt.copy-" plus those
  // digits.
  std::snprintf(suffix, sizeof suffix, "%012llx", static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
  // Keep the name well under NAME_MAX whatever the original's length.
  std::string base = baseOf(path).substr(0, 160);
  std::string name = "." + base + "." + std::string(tag) + "-" + suffix;
  std::string parent = parentOf(path);
  return parent == "/" ? "/" + name : parent + "/" + name;
}

std::string alreadyExists(const std::string& target) { return "target already exists: " + target; }

namespace {

Status removeContents(int dirFd, const std::string& shown) {
  // closedir closes the descriptor it was given, so the stream gets a duplicate and `dirFd` stays
  // open for the *at calls below. The caller still owns `dirFd`.
  int walkFd = ::dup(dirFd);
  if (walkFd < 0) return fail(sysError("open " + shown, errno));
  DIR* d = ::fdopendir(walkFd);
  if (!d) {
    int e = errno;
    ::close(walkFd);
    return fail(sysError("open " + shown, e));
  }
  // Names are collected first because deleting entries while readdir runs may disturb the listing.
  // It also frees the stream before recursing, leaving one open descriptor per level.
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    // readdir returns null both at the end and on error; only errno tells them apart, so it must
    // be zero before each call.
    errno = 0;
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr) return fail(sysError("readdirent " + shown, readErr));

  for (const auto& name : names) {
    std::string child = shown + "/" + name;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(sysError("lstat " + child, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT) continue;
        return fail(sysError("open " + child, errno));
      }
      Status r = removeContents(fd, child);
      ::close(fd);
      if (!r) return r;
      if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return fail(sysError("unlinkat " + child, errno));
    } else if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(sysError("unlinkat " + child, errno));
    }
  }
  return ok();
}

// renameat2 with RENAME_NOREPLACE; returns 0 or an errno. File systems
// without the flag answer EINVAL; they get a look-up and a plain rename.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (e != EINVAL && e != ENOSYS) return e;
  struct stat st {};
  // The same code the kernel would give, so placeAt handles both routes alike.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Status removeTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return fail(sysError("lstat " + path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("unlinkat " + path, errno));
    return ok();
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ok();
    return fail(sysError("open " + path, errno));
  }
  Status r = removeContents(fd, path);
  ::close(fd);
  if (!r) return r;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("unlinkat " + path, errno));
  return ok();
}

std::string canonicalPath(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) abs = std::string(cwd) + "/" + abs;
  }
  abs = cleanPath(abs);
  if (abs == "/" || abs.front() != '/') return abs;
  std::string parent = parentOf(abs), base = baseOf(abs);
  // Only the parent is resolved, which is why a link in the last element keeps its own name.
  if (char* r = ::realpath(parent.c_str(), nullptr)) {
    std::string out = r;
    std::free(r);
    return out == "/" ? "/" + base : out + "/" + base;
  }
  // The parent is missing too, so climb until an ancestor resolves. With /link leading to /data
  // and no "new" in it, "/link/new/x" becomes "/data/new" and then "/data/new/x".
  std::string up = canonicalPath(parent);
  return up == "/" ? "/" + base : up + "/" + base;
}

bool sameOrInside(const std::string& inner, const struct stat& outerSt, const std::string& outerCanonical) {
  std::string c = canonicalPath(inner);
  // The added slash keeps "/a/docs2" from counting as inside "/a/docs".
  if (c == outerCanonical || outerCanonical == "/" || c.starts_with(outerCanonical + "/")) return true;
  // A bind mount or a hard-linked name reaches the same directory under a
  // path that shares nothing with it; its device and inode still match.
  std::string p = c;
  for (;;) {
    struct stat st {};
    // Ancestors that do not exist yet fail lstat and are passed over; the climb goes on to the
    // ones that do.
    if (::lstat(p.c_str(), &st) == 0 && st.st_dev == outerSt.st_dev && st.st_ino == outerSt.st_ino) return true;
    if (p == "/" || p.front() != '/') break;
    p = parentOf(p);
  }
  return false;
}

Status placeAt(const std::string& from, const std::string& target, bool overwrite, int* err) {
  auto failWith = [&](int e) -> Status {
    // The raw errno goes out beside the text because MovePath compares it with EXDEV to decide on
    // copying.
    if (err) *err = e;
    if (e == EEXIST || e == ENOTEMPTY) return fail(alreadyExists(target));
    return fail(sysError("rename " + from + " " + target, e));
  };
  if (!overwrite) {
    int e = renameNoReplace(from, target);
    return e ? failWith(e) : ok();
  }
  // Two rounds: a target that appears between the look-up and the rename
  // is replaced on the second.
  for (int round = 0; round < 2; round++) {
    struct stat ts {};
    if (::lstat(target.c_str(), &ts) != 0) {
      if (errno != ENOENT) return failWith(errno);
      int e = renameNoReplace(from, target);
      if (e == EEXIST) continue;
      return e ? failWith(e) : ok();
    }
    struct stat fs {};
    if (::lstat(from.c_str(), &fs) != 0) return failWith(errno);
    if (!S_ISDIR(ts.st_mode) && !S_ISDIR(fs.st_mode)) {
      // One rename replaces a file, a link or a special file atomically.
      if (::rename(from.c_str(), target.c_str()) != 0) return failWith(errno);
      return ok();
    }
    // A directory cannot be replaced in one step: the old one steps aside,
    // the new one takes its place, and only then is the old one removed.
    std::string aside = tempSibling(target, "old");
    if (::rename(target.c_str(), aside.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return failWith(errno);
    }
    int e = renameNoReplace(from, target);
    // `e` was saved before the old directory is put back, so that rename cannot change the error
    // reported. A cross-device move of a directory ends here with the target restored.
    if (e) {
      (void)::rename(aside.c_str(), target.c_str());
      return failWith(e);
    }
    // The new entry is already in place, so `*err` stays unset and MovePath does not start a copy.
    if (Status r = removeTree(aside); !r)
      return fail("replaced " + target + " but could not remove the old one at " + aside + ": " + r.error().message);
    return ok();
  }
  // Both rounds lost the race with another process changing the target, so it is reported as
  // already existing.
  return failWith(EEXIST);
}

}  // namespace vt::localfile::detail
