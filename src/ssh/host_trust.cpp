#include "ssh/host_trust.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"

namespace vt::ssh {

namespace {

std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status appendKnownHost(const std::string& path, const std::string& hostname, const knownhosts::PublicKey& key) {
  std::string line = knownhosts::formatLine(hostname, key) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("open " + path, errno));
  // One write in append mode: concurrent first connections to the same host
  // may both add a line, but lines never interleave.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  int werr = errno;
  if (n < 0) {
    ::close(fd);
    return fail(sysError("write " + path, werr));
  }
  if (static_cast<size_t>(n) != line.size()) {
    ::close(fd);
    return fail("write " + path + ": short write");
  }
  if (::close(fd) != 0) return fail(sysError("close " + path, errno));
  return ok();
}

HostKeyCallback trustOnFirstUseCallback(const std::string& path) {
  return [path](const std::string& hostname, const std::string& /*remote*/,
                const knownhosts::PublicKey& key) -> Status {
    if (auto st = mkdirAll(parentDir(path), 0700); !st) return st;
    auto text = readFile(path);
    if (!text) {
      if (text.error().is(ErrorKind::NotFound)) return appendKnownHost(path, hostname, key);
      return fail(text.error());
    }
    auto db = knownhosts::KnownHosts::parse(*text, path);
    if (!db) return fail(db.error());
    switch (db->check(hostname, key)) {
      case knownhosts::Verdict::Known:
        return ok();
      case knownhosts::Verdict::Revoked:
        return fail("knownhosts: key is revoked");
      case knownhosts::Verdict::Mismatch:
        return fail("knownhosts: key mismatch");
      case knownhosts::Verdict::Unknown:
        return appendKnownHost(path, hostname, key);
    }
    return fail("knownhosts: cannot judge key");
  };
}

}  // namespace vt::ssh
