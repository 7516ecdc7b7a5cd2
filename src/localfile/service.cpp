#include "localfile/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/json.h"
#include "base/paths.h"
#include "base/timeutil.h"
#include "localfile/fs_ops.h"

namespace vt::localfile {

using namespace detail;

namespace {

std::string largerThan(int64_t limit) { return "file is larger than " + std::to_string(limit) + " bytes"; }

bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h && *h ? std::string(h) : std::string();
}

models::FileEntry fileEntry(const std::string& dir, const std::string& name, const struct stat& st) {
  models::FileEntry e;
  e.Name = name;
  e.Path = joinPath(dir, name);
  e.Size = st.st_size;
  e.Mode = modeText(st.st_mode);
  e.IsDir = S_ISDIR(st.st_mode);
  e.ModTime = Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)).local();
  return e;
}

Status writeAll(int fd, const std::string& data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write " + path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return ok();
}

// Closes and reports the close: on some file systems (NFS, a full disk
// with delayed allocation) that is where a failed write shows.
Status closeChecked(int fd, const std::string& path) {
  if (::close(fd) != 0 && errno != EINTR) return fail(sysError("close " + path, errno));
  return ok();
}

// Writes `content` into a new file beside `path` and renames it over
// `path`, so a failure leaves the old file whole. Returns false in
// `*usable` when no sibling can be made there (a directory the user may
// write files in but not create them, say); nothing was changed then.
Status saveBySibling(const std::string& path, const std::string& content, mode_t mode, const struct stat* old,
                     bool* usable) {
  std::string tmp = tempSibling(path, "save");
  // A new file gets `mode` less the umask from the kernel; a replaced one
  // gets the old file's exact mode below.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, old ? 0600 : mode);
  if (fd < 0) {
    *usable = false;
    return ok();
  }
  *usable = true;
  auto abandon = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (old) {
    // Keep owner and group where we may; where we may not, the caller
    // writes in place instead so the file does not change hands.
    if ((old->st_uid != ::geteuid() || old->st_gid != ::getegid()) && ::fchown(fd, old->st_uid, old->st_gid) != 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      *usable = false;
      return ok();
    }
    if (::fchmod(fd, old->st_mode & 07777) != 0) {
      int e = errno;
      ::close(fd);
      return abandon(sysError("chmod " + path, e));
    }
  }
  if (Status w = writeAll(fd, content, path); !w) {
    ::close(fd);
    return abandon(w.error());
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return abandon(sysError("sync " + path, e));
  }
  if (Status c = closeChecked(fd, path); !c) return abandon(c.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(sysError("rename " + path, errno));
  return ok();
}

Status saveInPlace(const std::string& path, const std::string& content) {
  // O_NONBLOCK: a named pipe put there meanwhile fails at once instead of
  // waiting for a reader.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return fail(sysError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file: " + path);
  }
  if (Status w = writeAll(fd, content, path); !w) {
    ::close(fd);
    return w;
  }
  return closeChecked(fd, path);
}

}  // namespace

std::string modeText(unsigned int mode) {
  std::string out;
  if (S_ISDIR(mode)) out += 'd';
  if (S_ISLNK(mode)) out += 'L';
  if (S_ISBLK(mode) || S_ISCHR(mode)) out += 'D';
  if (S_ISFIFO(mode)) out += 'p';
  if (S_ISSOCK(mode)) out += 'S';
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (S_ISCHR(mode)) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out = "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) out += (mode & (0400u >> i)) ? rwx[i] : '-';
  return out;
}

Service::Service(std::string workDir) : workDir_(std::move(workDir)) {}

std::unique_ptr<Service> NewService(std::string workDir) { return std::make_unique<Service>(std::move(workDir)); }

std::string Service::defaultPath(const std::string& path) const {
  if (!blank(path)) return path;
  if (!workDir_.empty() && exists(workDir_)) return workDir_;
  std::string home = homeDir();
  if (!home.empty()) return home;
  return ".";
}

Result<std::vector<models::FileEntry>> Service::ListDir(const std::string& path) const {
  std::string dir = defaultPath(path);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + dir, errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return fail(sysError("open " + dir, e));
  }
  std::vector<models::FileEntry> entries;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    errno = 0;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int e = errno;
      // Removed between reading the directory and asking for its status:
      // it is simply no longer part of the listing.
      if (e == ENOENT) {
        errno = 0;
        continue;
      }
      ::closedir(d);
      return fail(sysError("lstat " + joinPath(dir, name), e));
    }
    entries.push_back(fileEntry(dir, name, st));
    errno = 0;
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr) return fail(sysError("readdirent " + dir, readErr));
  models::SortFileEntries(entries);
  return entries;
}

Status Service::DeletePathRecursive(const std::string& path) const {
  std::string clean = cleanPath(path);
  if (Status v = validateDestructivePath(clean); !v) return v;
  return removeTree(clean);
}

Status Service::RenamePath(const std::string& source, const std::string& target) const {
  if (blank(source) || blank(target)) return fail("source and target path are required");
  // The system would replace an existing target without a word; the page
  // asks the user on this message instead.
  return placeAt(source, target, false);
}

Status Service::Mkdir(const std::string& path) const {
  if (blank(path)) return fail("path is required");
  return mkdirAll(path, 0755);
}

Result<std::string> Service::ReadSmallFile(const std::string& path, int64_t limit) const {
  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("stat " + path, e));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail("cannot read a directory");
  }
  if (!S_ISREG(st.st_mode)) {
    // A pipe, socket or device has no end the editor could wait for.
    ::close(fd);
    return fail("not a regular file: " + path);
  }
  if (st.st_size > limit) {
    ::close(fd);
    return fail(largerThan(limit));
  }
  // Read at most one byte past the limit: a file that grew since its
  // status was taken is caught without reading all of it.
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[65536];
  while (static_cast<int64_t>(data.size()) <= limit) {
    size_t want = std::min(sizeof buf, static_cast<size_t>(limit + 1 - static_cast<int64_t>(data.size())));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(sysError("read " + path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (static_cast<int64_t>(data.size()) > limit) return fail(largerThan(limit));
  // The editor works on text; bytes that are not UTF-8 would come back as
  // replacement characters on saving and corrupt the file.
  if (!isValidUTF8(data)) return fail("file is not UTF-8 text and cannot be edited here: " + path);
  return data;
}

Status Service::WriteSmallFile(const std::string& path, const std::string& content, int64_t limit) const {
  if (static_cast<int64_t>(content.size()) > limit) return fail(largerThan(limit));
  if (blank(path)) return fail("path is required");
  // Save through a link into the file it names; the link stays a link.
  std::string real = path;
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* r = ::realpath(path.c_str(), nullptr)) {
      real = r;
      std::free(r);
    }
  }
  std::string parent = parentOf(real);
  if (Status m = mkdirAll(parent, 0755); !m) return m;

  struct stat st {};
  bool present = ::stat(real.c_str(), &st) == 0;
  if (present && S_ISDIR(st.st_mode)) return fail(sysError("open " + path, EISDIR));
  if (present && !S_ISREG(st.st_mode)) return fail("not a regular file: " + path);
  // A file with other names (hard links) must keep its inode: in place.
  if (!present || st.st_nlink <= 1) {
    bool usable = false;
    Status r = saveBySibling(real, content, 0644, present ? &st : nullptr, &usable);
    if (usable) return r;
  }
  return saveInPlace(real, content);
}

std::vector<models::QuickPath> Service::QuickPaths() const {
  std::vector<models::QuickPath> out;
  auto add = [&](const char* label, const std::string& path) {
    if (exists(path)) out.push_back({label, path});
  };
  std::string project = workDir_;
  if (project.empty()) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) project = cwd;
  }
  add("Project", project);
  std::string home = homeDir();
  if (!home.empty()) {
    add("Home", home);
    add("Desktop", joinPath(home, "Desktop"));
    add("Downloads", joinPath(home, "Downloads"));
    add("Documents", joinPath(home, "Documents"));
  }
  return out;
}

}  // namespace vt::localfile
