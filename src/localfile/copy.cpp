// Copy and move of files and trees. A copy is built beside its target under
// a hidden name and moved into place only when complete, so a failure
// part-way leaves the old target (if any) as it was and nothing half-made
// behind; a replaced target is removed only after the new one took its
// place.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/paths.h"
#include "localfile/fs_ops.h"
#include "localfile/service.h"

namespace vt::localfile {

using namespace detail;

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

struct Walk {
  std::vector<std::string>* notes = nullptr;
  // The directory being built: a source tree that reaches it (through a
  // bind mount, say) must not be walked into, or the copy would chase
  // itself.
  dev_t rootDev = 0;
  ino_t rootIno = 0;
  bool haveRoot = false;
  // Directories on the current walk path, against mount loops.
  std::vector<std::pair<dev_t, ino_t>> stack;
};

std::string realOr(const std::string& path) {
  if (char* r = ::realpath(path.c_str(), nullptr)) {
    std::string out = r;
    std::free(r);
    return out;
  }
  return canonicalPath(path);
}

Status setModTime(int fd, const std::string& path, const struct stat& src) {
  struct timespec times[2] = {{0, UTIME_OMIT}, src.st_mtim};
  int r = fd >= 0 ? ::futimens(fd, times) : ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  if (r != 0) return fail(sysError("chtimes " + path, errno));
  return ok();
}

// Copies the open regular file `in` (status `st`) to the new file `target`
// with the source's permission bits (the umask applies) and modification
// time. Closes `in`.
Status copyOpenFile(int in, const struct stat& st, const std::string& source, const std::string& target) {
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(sysError("open " + target, e));
  }
  // Opened without blocking to be safe against pipes; a regular file reads
  // the same either way, but clear it anyway.
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
  std::string buf(kCopyBuffer, '\0');
  Status result = ok();
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail(sysError("read " + source, errno));
      break;
    }
    if (n == 0) break;
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        result = fail(sysError("write " + target, errno));
        break;
      }
      off += static_cast<size_t>(w);
    }
    if (!result) break;
  }
  ::close(in);
  if (result) result = setModTime(out, target, st);
  // A failed close can be the only sign of a failed write (NFS, quotas).
  if (::close(out) != 0 && errno != EINTR && result) result = fail(sysError("close " + target, errno));
  return result;
}

std::string specialKind(mode_t m) {
  if (S_ISFIFO(m)) return "named pipe";
  if (S_ISSOCK(m)) return "socket";
  if (S_ISCHR(m) || S_ISBLK(m)) return "device";
  return "special file";
}

// Opens `name` in `dirFd` for copying. Sets *skip with a note instead when
// it is anything but a regular file once opened (a pipe swapped in after
// the look-up included: O_NONBLOCK keeps the open from waiting on it).
Result<int> openRegular(int dirFd, const std::string& name, const std::string& shown, int flags, Walk& w,
                        struct stat* st, bool* skip) {
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
  if (fd < 0) return fail(sysError("open " + shown, errno));
  if (::fstat(fd, st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("stat " + shown, e));
  }
  if (!S_ISREG(st->st_mode)) {
    ::close(fd);
    w.notes->push_back("skipped " + specialKind(st->st_mode) + ": " + shown);
    *skip = true;
  }
  return fd;
}

Status copyDirFd(int srcFd, const struct stat& srcSt, const std::string& shown, const std::string& target, Walk& w);

Status copyEntry(int dirFd, const std::string& name, const std::string& shown, const std::string& target, Walk& w) {
  struct stat lst {};
  if (::fstatat(dirFd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();  // gone since the directory was read
    return fail(sysError("lstat " + shown, errno));
  }
  if (S_ISDIR(lst.st_mode)) {
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open " + shown, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return fail(sysError("stat " + shown, e));
    }
    Status r = copyDirFd(fd, st, shown, target, w);
    ::close(fd);
    return r;
  }
  int follow = O_NOFOLLOW;
  if (S_ISLNK(lst.st_mode)) {
    // A link is copied as the regular file it leads to; a link to a
    // directory (which could lead back up the tree), to nothing or to a
    // special file is left out with a note.
    struct stat to {};
    if (::fstatat(dirFd, name.c_str(), &to, 0) != 0) {
      w.notes->push_back("skipped link to nothing: " + shown);
      return ok();
    }
    if (S_ISDIR(to.st_mode)) {
      w.notes->push_back("skipped link to a directory: " + shown);
      return ok();
    }
    if (!S_ISREG(to.st_mode)) {
      w.notes->push_back("skipped link to a " + specialKind(to.st_mode) + ": " + shown);
      return ok();
    }
    follow = 0;
  } else if (!S_ISREG(lst.st_mode)) {
    w.notes->push_back("skipped " + specialKind(lst.st_mode) + ": " + shown);
    return ok();
  }
  struct stat st {};
  bool skip = false;
  auto fd = openRegular(dirFd, name, shown, follow, w, &st, &skip);
  if (!fd) return fail(fd.error());
  if (skip) return ok();
  return copyOpenFile(*fd, st, shown, target);
}

Status copyDirFd(int srcFd, const struct stat& srcSt, const std::string& shown, const std::string& target, Walk& w) {
  if (w.haveRoot && srcSt.st_dev == w.rootDev && srcSt.st_ino == w.rootIno) {
    w.notes->push_back("skipped the copy's own target: " + shown);
    return ok();
  }
  for (auto& [dev, ino] : w.stack) {
    if (dev == srcSt.st_dev && ino == srcSt.st_ino) {
      w.notes->push_back("skipped a directory that contains itself: " + shown);
      return ok();
    }
  }
  if (::mkdir(target.c_str(), srcSt.st_mode & 0777) != 0) return fail(sysError("mkdir " + target, errno));
  // The kernel applied the umask; that is the mode the copy ends with. Until
  // then the owner needs to write into it, whatever the source allowed.
  struct stat made {};
  if (::lstat(target.c_str(), &made) != 0) return fail(sysError("lstat " + target, errno));
  mode_t finalMode = made.st_mode & 07777;
  if ((finalMode & 0700) != 0700 && ::chmod(target.c_str(), finalMode | 0700) != 0)
    return fail(sysError("chmod " + target, errno));
  if (!w.haveRoot) {
    w.haveRoot = true;
    w.rootDev = made.st_dev;
    w.rootIno = made.st_ino;
  }

  int walkFd = ::dup(srcFd);
  DIR* d = walkFd >= 0 ? ::fdopendir(walkFd) : nullptr;
  if (!d) {
    int e = errno;
    if (walkFd >= 0) ::close(walkFd);
    return fail(sysError("open " + shown, e));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr) return fail(sysError("readdirent " + shown, readErr));
  std::sort(names.begin(), names.end());

  w.stack.emplace_back(srcSt.st_dev, srcSt.st_ino);
  for (const auto& name : names) {
    if (Status r = copyEntry(srcFd, name, shown + "/" + name, target + "/" + name, w); !r) {
      w.stack.pop_back();
      return r;
    }
  }
  w.stack.pop_back();
  if ((finalMode & 0700) != 0700 && ::chmod(target.c_str(), finalMode) != 0)
    return fail(sysError("chmod " + target, errno));
  return setModTime(-1, target, srcSt);
}

// What stands at the target, and the guards that hold whether a copy or a
// rename comes next: an existing target without overwrite is refused, and
// a directory about to be replaced must not hold the source.
struct Destination {
  bool exists = false;
  struct stat st {};
};

Result<Destination> prepareDestination(const std::string& target, bool overwrite,
                                       const std::vector<std::string>& sourceSpellings) {
  Destination d;
  if (::lstat(target.c_str(), &d.st) != 0) {
    if (errno == ENOENT) return d;
    return fail(sysError("lstat " + target, errno));
  }
  d.exists = true;
  if (!overwrite) return fail(alreadyExists(target));
  if (Status v = validateDestructivePath(target); !v) return fail(v.error());
  if (S_ISDIR(d.st.st_mode)) {
    std::string canon = canonicalPath(target);
    for (const auto& s : sourceSpellings)
      if (sameOrInside(s, d.st, canon)) return fail("source cannot be inside the target it would replace");
  }
  return d;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<std::vector<std::string>> Service::CopyPathRecursive(const std::string& source, const std::string& target,
                                                            bool overwrite) const {
  if (blank(source) || blank(target)) return fail("source and target path are required");
  std::string src = cleanPath(source), dst = cleanPath(target);
  if (src == dst) return fail("source and target path are the same");
  struct stat sst {};
  if (::stat(src.c_str(), &sst) != 0) return fail(sysError("stat " + src, errno));
  // Two spellings of one file ("docs/a" and "/home/u/docs/a", a link, a
  // hard link) are the same file by device and inode.
  struct stat tst {};
  if (::lstat(dst.c_str(), &tst) == 0 && sameFile(sst, tst)) return fail("source and target path are the same");
  std::string srcReal = realOr(src);
  if (S_ISDIR(sst.st_mode) && sameOrInside(dst, sst, srcReal)) return fail("target cannot be inside source");
  if (!S_ISDIR(sst.st_mode) && !S_ISREG(sst.st_mode))
    return fail("cannot copy a " + specialKind(sst.st_mode) + ": " + src);

  auto dest = prepareDestination(dst, overwrite, {src, srcReal});
  if (!dest) return fail(dest.error());

  // Missing parents of a copied directory take its permission bits (with
  // the owner's access, or nothing could be made below them); those of a
  // copied file 0755.
  mode_t parentMode = S_ISDIR(sst.st_mode) ? ((sst.st_mode & 0777) | 0700) : 0755;
  if (Status m = mkdirAll(parentOf(dst), parentMode); !m) return fail(m.error());

  std::vector<std::string> notes;
  Walk w;
  w.notes = &notes;
  std::string tmp = tempSibling(dst, "copy");
  Status built = ok();
  if (S_ISDIR(sst.st_mode)) {
    int fd = ::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open " + src, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return fail(sysError("stat " + src, e));
    }
    built = copyDirFd(fd, st, src, tmp, w);
    ::close(fd);
  } else {
    struct stat st {};
    bool skip = false;
    auto fd = openRegular(AT_FDCWD, src, src, 0, w, &st, &skip);
    if (!fd) return fail(fd.error());
    if (skip) return fail("cannot copy a " + specialKind(st.st_mode) + ": " + src);
    built = copyOpenFile(*fd, st, src, tmp);
  }
  if (built) built = placeAt(tmp, dst, overwrite);
  if (!built) {
    (void)removeTree(tmp);
    return fail(built.error());
  }
  return notes;
}

Result<std::vector<std::string>> Service::MovePath(const std::string& source, const std::string& target,
                                                   bool overwrite) const {
  if (blank(source) || blank(target)) return fail("source and target path are required");
  std::string src = cleanPath(source), dst = cleanPath(target);
  if (src == dst) return fail("source and target path are the same");
  // A source that cannot be looked at fails here, before anything at the
  // target is touched.
  struct stat lst {};
  if (::lstat(src.c_str(), &lst) != 0) return fail(sysError("lstat " + src, errno));
  struct stat tst {}, followed {};
  if (::lstat(dst.c_str(), &tst) == 0) {
    // Also a link moved onto the file it names: the rename would leave a
    // link to itself and lose the file.
    if (sameFile(lst, tst) || (::stat(src.c_str(), &followed) == 0 && sameFile(followed, tst)))
      return fail("source and target path are the same");
  }
  // The rename moves a link itself, so its own spelling is what counts.
  std::string srcCanon = canonicalPath(src);
  if (S_ISDIR(lst.st_mode) && sameOrInside(dst, lst, srcCanon)) return fail("target cannot be inside source");

  auto dest = prepareDestination(dst, overwrite, {src, srcCanon});
  if (!dest) return fail(dest.error());

  int err = 0;
  Status moved = placeAt(src, dst, overwrite, &err);
  if (moved) return std::vector<std::string>{};
  if (err != EXDEV) return fail(moved.error());

  // Another file system: copy, then remove the source. A source holding
  // entries the copy left out is kept whole rather than losing them.
  auto notes = CopyPathRecursive(src, dst, overwrite);
  if (!notes) return notes;
  if (!notes->empty())
    return fail("copied to " + dst + " but kept the source, which holds entries that cannot be moved: " +
                notes->front());
  if (Status r = DeletePathRecursive(src); !r) return fail(r.error());
  return notes;
}

}  // namespace vt::localfile
