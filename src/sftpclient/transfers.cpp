// Single-file uploads and downloads with progress, on the pipelined client.
#include "sftpclient/transfers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include "base/path_text.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/uuid.h"
#include "sftpclient/file_pool.h"
#include "sftpclient/service.h"

namespace vt::sftpclient {

namespace {

using pathtext::trimmed;
using pathtext::parentOf;
using pathtext::baseOf;

using Clock = std::chrono::steady_clock;

// Steps that must run to their end once begun (closing a handle, removing
// a temporary file, the renames that put a file or tree in place and their
// rollback, the removal of an old copy that stepped aside) run under a
// context of their own: a cancel of the transfer arriving halfway would
// otherwise return at once while the server still carries out the request,
// and refuse the steps that set things right. The time limit keeps a server
// that stopped answering from holding them for ever.
constexpr std::chrono::milliseconds kCleanupTimeout{10000};
// The removal of a whole tree (an unfinished copy, an old one that stepped
// aside) is many requests.
constexpr std::chrono::milliseconds kTreeCleanupTimeout{120000};

class CleanupContext {
 public:
  explicit CleanupContext(std::chrono::milliseconds limit = kCleanupTimeout)
      : ctx_(Context::background().withTimeout(limit)) {}
  // Ends the timer's thread with the steps.
  ~CleanupContext() { ctx_.cancel(); }
  CleanupContext(const CleanupContext&) = delete;
  CleanupContext& operator=(const CleanupContext&) = delete;
  operator const Context&() const { return ctx_; }

 private:
  const Context ctx_;
};

Error transferCanceled() { return Error{ErrorKind::Canceled, kCanceledText}; }

std::string randomDigits() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 10000000000ULL);
}

// The process's file-creation mask, read without changing it (umask(2)
// would set it, racing every other thread that creates files).
mode_t processUmask() {
  static const mode_t mask = [] {
    auto status = readFile("/proc/self/status");
    if (status) {
      auto at = status->find("Umask:");
      if (at != std::string::npos) return static_cast<mode_t>(std::strtoul(status->c_str() + at + 6, nullptr, 8));
    }
    return static_cast<mode_t>(022);
  }();
  return mask;
}

std::string alreadyExists(const std::string& target) { return "target already exists: " + target; }

std::string permissionsNotKept(const std::string& path) { return "permissions not kept: " + path; }
std::string timesNotKept(const std::string& path) { return "times not kept: " + path; }

std::string tempRemoteSibling(const std::string& path, const char* tag) {
  return joinRemotePath(parentOf(path), "." + baseOf(path) + "." + randomDigits() + tag);
}

// An error of a transfer whose context was cancelled reads "canceled",
// whatever the step it interrupted said.
Error transferError(const Context& ctx, Error e) {
  if (ctx.cancelled()) return transferCanceled();
  return e;
}

// The tracker's lock, when several files share it.
std::unique_lock<std::mutex> lockTracker(TransferTracker& t) {
  return t.lock ? std::unique_lock<std::mutex>(*t.lock) : std::unique_lock<std::mutex>();
}

// A report of one file's copy, under the tracker's lock.
void emitFile(const Emitter& emit, TransferTracker& t, const std::string& path, const std::string& status,
              const std::string& error = "") {
  auto lk = lockTracker(t);
  emitProgress(emit, t, path, status, error);
}

// Counts a file's bytes into the tracker and sends the reports of one
// file copy: "running" at the start, at most every kProgressInterval while
// data flows, and the end.
class Meter {
 public:
  Meter(const Emitter& emit, TransferTracker& t, std::string path, int64_t size)
      : emit_(emit), t_(t), path_(std::move(path)), last_(Clock::now()) {
    auto lk = lockTracker(t_);
    if (!t_.aggregate && !t_.totalKnown && size > 0) {
      t_.total = size;
      t_.totalKnown = true;
    }
    report("running");
  }
  void add(int64_t n) {
    auto lk = lockTracker(t_);
    t_.done += n;
    if (Clock::now() - last_ > kProgressInterval) {
      report("running");
      last_ = Clock::now();
    }
  }
  void finish() {
    auto lk = lockTracker(t_);
    report(t_.aggregate ? "running" : "done");
  }
  void failed(const Error& e) { emitFile(emit_, t_, path_, "failed", e.message); }

 private:
  void report(const char* status) { emitProgress(emit_, t_, path_, status); }
  const Emitter& emit_;
  TransferTracker& t_;
  std::string path_;
  Clock::time_point last_;
};

}  // namespace

LocalCalls& localCalls() {
  static LocalCalls calls;
  return calls;
}

// ---- tracker and events

TransferTracker newTransferTracker(std::string profileID, std::string operation, std::string source,
                                   std::string target, int64_t total, bool totalKnown, bool aggregate) {
  TransferTracker t;
  t.id = newUUID();
  t.profileID = std::move(profileID);
  t.operation = std::move(operation);
  t.source = std::move(source);
  t.target = std::move(target);
  if (total < 0) {
    total = 0;
    totalKnown = false;
  }
  t.total = total;
  t.totalKnown = totalKnown;
  t.aggregate = aggregate;
  return t;
}

models::TransferProgressEvent progressEvent(const TransferTracker& t, const std::string& path,
                                            const std::string& status, const std::string& error) {
  models::TransferProgressEvent e;
  e.TransferID = t.id;
  e.ProfileID = t.profileID;
  e.Operation = t.operation;
  e.Path = path;
  if (!t.building.empty() && path.starts_with(t.building) &&
      (path.size() == t.building.size() || path[t.building.size()] == '/'))
    e.Path = t.buildingFor + path.substr(t.building.size());
  e.SourcePath = t.source;
  e.TargetPath = t.target;
  e.CurrentPath = e.Path;
  e.Done = t.total > 0 && t.done > t.total ? t.total : t.done;
  e.Total = t.totalKnown ? t.total : 0;
  e.Status = status;
  if (status == "failed") e.Error = error;
  return e;
}

void emitProgress(const Emitter& emit, const TransferTracker& t, const std::string& path, const std::string& status,
                  const std::string& error) {
  if (emit) emit(kTransferEvent, models::toJSON(progressEvent(t, path, status, error)));
}

// A transfer's own context, listed for CancelTransfer while it runs.
class RunningTransfer {
 public:
  RunningTransfer(Service& s, const Context& parent, const std::string& id) : s_(s), id_(id), ctx(parent.child()) {
    std::lock_guard lk(s_.transfersMu);
    s_.transfers[id_] = ctx;
  }
  ~RunningTransfer() {
    std::lock_guard lk(s_.transfersMu);
    s_.transfers.erase(id_);
  }
  RunningTransfer(const RunningTransfer&) = delete;
  RunningTransfer& operator=(const RunningTransfer&) = delete;

 private:
  Service& s_;
  std::string id_;

 public:
  const Context ctx;
};

Status Service::CancelTransfer(const std::string& transferID) {
  std::lock_guard lk(transfersMu);
  auto it = transfers.find(transferID);
  if (it == transfers.end()) return fail("no running transfer: " + transferID);
  it->second.cancel();
  return ok();
}

namespace {

// ---- upload of one file

struct LocalFile {
  int fd = -1;
  struct stat st {};
  ~LocalFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a local file for reading. Only regular files: a FIFO or a device
// would be read without end (or wait for ever for a writer), so it is
// opened without blocking and refused.
Status openLocalSource(const std::string& path, LocalFile& f) {
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) return fail(sysError("open " + path, errno));
  if (::fstat(f.fd, &f.st) != 0) return fail(sysError("stat " + path, errno));
  if (!S_ISREG(f.st.st_mode)) return fail("not a regular file: " + path);
  ::fcntl(f.fd, F_SETFL, ::fcntl(f.fd, F_GETFL) & ~O_NONBLOCK);
  // Read once from start to end: the kernel may read ahead further.
  (void)::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return ok();
}

// Puts `from` at `target` where a file or link stands, without a
// replacing rename: the old one steps aside, the new one takes its name
// with the plain RENAME, and only then is the old one removed. When the
// new one cannot take its place the old one goes back. Once begun it runs
// to its end: `ctx` is a context of its own (CleanupContext), not the
// transfer's.
Status renameOver(const Context& ctx, Client& c, const std::string& from, const std::string& target,
                  TransferNotes& notes) {
  const std::string aside = tempRemoteSibling(target, ".old");
  if (Status st = c.rename(ctx, target, aside); !st)
    return fail("cannot replace " + target + ": " + st.error().message);
  if (Status st = c.rename(ctx, from, target); !st) {
    const std::string why = "cannot replace " + target + ": " + st.error().message;
    if (!c.rename(ctx, aside, target)) return fail(why + "; the old file is at " + aside);
    return fail(why);
  }
  if (!c.remove(ctx, aside)) notes.add("old copy left at " + aside);
  return ok();
}

// Puts the finished temporary file `tmp` at `target`. Without overwrite an
// existing target stays and the plain RENAME (which does not replace)
// refuses. With it the replacement is one step where the server offers
// posix-rename@openssh.com and accepts it, else the old file steps aside
// first (renameOver). A folder in the way is not replaced by a file.
// Once begun it runs to its end under `ctx`, a context of its own
// (CleanupContext): a cancel is looked at before, never during, so the
// answer says what happened to the target.
Status placeRemote(const Context& ctx, Client& c, const std::string& tmp, const std::string& target, bool overwrite,
                   TransferNotes& notes) {
  auto there = c.lstat(ctx, target);
  if (!there && !isRemoteNotExist(there.error())) return fail(there.error());
  if (!there) return c.rename(ctx, tmp, target);
  if (!overwrite) return fail(alreadyExists(target));
  if (c.hasExtension(proto::kPosixRename)) {
    Status st = c.posixRename(ctx, tmp, target);
    // A server may offer the extension and refuse it all the same
    // (OpenSSH's sftp-server run with "-P posix-rename" does).
    if (st || c.closed() || ctx.cancelled() || there->isDir()) return st;
  }
  if (there->isDir()) return fail("cannot replace " + target + ": a folder is in its place");
  return renameOver(ctx, c, tmp, target, notes);
}

// The permission bits a new remote file starts with: those of the file it
// replaces (a regular file) when there is one, else the source's.
std::optional<uint32_t> replacedPermissions(const Result<proto::Attrs>& there) {
  if (!there || !there->has(proto::kAttrPermissions) ||
      (there->permissions & proto::kModeTypeMask) != proto::kModeRegular)
    return std::nullopt;
  return there->permissions & 0777;
}

// Sets the times (and, for a file that started with a replaced file's
// mode, the source's permission bits) on a finished temporary file, by
// FSETSTAT or else SETSTAT of its path. A refusal is noted under `target`
// and the transfer goes on; only a broken connection or a cancel is an
// error.
Status keepRemoteAttrs(const Context& ctx, Client& c, const std::string& handle, const std::string& tmp,
                       const std::string& target, const proto::Attrs& want, TransferNotes& notes) {
  if (want.flags == 0) return ok();
  auto attempt = [&](const proto::Attrs& a) -> Result<bool> {
    Status st = c.fsetstat(ctx, handle, a);
    if (!st && !c.closed() && !ctx.cancelled()) st = c.setstat(ctx, tmp, a);
    if (st) return true;
    if (c.closed() || ctx.cancelled()) return fail(st.error());
    return false;
  };
  auto both = attempt(want);
  if (!both) return fail(both.error());
  if (*both) return ok();
  const bool times = want.has(proto::kAttrAcModTime);
  if (want.has(proto::kAttrPermissions)) {
    notes.add(permissionsNotKept(target));
    if (!times) return ok();
    proto::Attrs only;
    only.flags = proto::kAttrAcModTime;
    only.atime = want.atime;
    only.mtime = want.mtime;
    auto t = attempt(only);
    if (!t) return fail(t.error());
    if (*t) return ok();
  }
  if (times) notes.add(timesNotKept(target));
  return ok();
}

// Opens the temporary file `tmp` for writing, created exclusively. An open
// whose reply a cancel overtook may still create the file on the server
// (the late handle is closed by the client): it is removed, best effort.
Result<std::string> openRemoteTemp(const Context& ctx, Client& c, const std::string& tmp, uint32_t perms) {
  auto h = c.open(ctx, tmp, proto::kOpenWrite | proto::kOpenCreate | proto::kOpenExclusive,
                  proto::Attrs::withPermissions(perms));
  if (!h && ctx.cancelled()) {
    CleanupContext cleanup;
    (void)c.remove(cleanup, tmp);
  }
  return h;
}

// The end of a file written to the temporary `tmp` (open as `handle`):
// its times and modes, the close, and its placing at `target`. A cancel
// counts up to the close; the handle is closed whatever happened, and once
// the placing has begun it runs to its end, so the answer says whether the
// target was replaced. On failure `tmp` is gone and the target is as it was.
Status finishRemoteTemp(const Context& ctx, Client& c, const std::string& handle, const std::string& tmp,
                        const std::string& target, bool overwrite, const proto::Attrs& want, TransferNotes& notes) {
  Status st = keepRemoteAttrs(ctx, c, handle, tmp, target, want, notes);
  CleanupContext own;  // the close, the placing and the clean-up
  Status closed = c.closeHandle(own, handle);
  if (st) st = closed;
  if (st && ctx.cancelled()) st = fail(transferCanceled());
  if (!st) {
    (void)c.remove(own, tmp);
    return fail(transferError(ctx, st.error()));
  }
  // From here a cancel changes nothing: the answer is what happened.
  if (Status placed = placeRemote(own, c, tmp, target, overwrite, notes); !placed) {
    (void)c.remove(own, tmp);
    return placed;
  }
  return ok();
}

Status uploadOne(const Context& ctx, const Emitter& emit, Client& c, TransferTracker& t, LocalFile& src,
                 const std::string& remote, bool overwrite, TransferNotes& notes) {
  auto there = c.lstat(ctx, remote);
  if (there && !overwrite) return fail(alreadyExists(remote));
  if (!there && !overwrite && !isRemoteNotExist(there.error())) return fail(there.error());
  const uint32_t perms = src.st.st_mode & 0777;
  const std::optional<uint32_t> oldPerms = replacedPermissions(there);
  const std::string tmp = tempRemoteSibling(remote, ".upload");
  // Created with the source's permission bits (the server's umask narrows
  // them as for any file made there), or over an existing file with that
  // one's, so a server that refuses SETSTAT leaves the old mode rather
  // than its default.
  auto h = openRemoteTemp(ctx, c, tmp, oldPerms.value_or(perms));
  if (!h) {
    Error e = transferError(ctx, h.error());
    emitFile(emit, t, remote, "failed", e.message);
    return fail(e);
  }
  Meter meter(emit, t, remote, src.st.st_size);
  // The file goes straight into the client's WRITEs, one read per piece
  // the client asks for (at most a WRITE's data, below kTransferBuffer);
  // each read counts as it is handed over.
  static_assert(proto::kMaxWriteChunk <= kTransferBuffer);
  Error readErr;
  bool readFailed = false;
  auto source = [&](char* out, size_t cap) -> Result<size_t> {
    ssize_t n;
    do n = ::read(src.fd, out, cap);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      readFailed = true;
      readErr = sysError("read", errno);
      return fail(readErr);
    }
    if (n > 0) meter.add(n);
    return static_cast<size_t>(n);
  };
  auto wrote = c.writeFile(ctx, *h, 0, source);
  if (!wrote) {
    Error e = transferError(ctx, readFailed ? readErr : wrote.error());
    meter.failed(e);
    CleanupContext cleanup;
    (void)c.closeHandle(cleanup, *h);
    (void)c.remove(cleanup, tmp);
    return fail(e);
  }
  proto::Attrs want;
  want.flags = proto::kAttrAcModTime;
  want.atime = static_cast<uint32_t>(src.st.st_atim.tv_sec);
  want.mtime = static_cast<uint32_t>(src.st.st_mtim.tv_sec);
  if (oldPerms && *oldPerms != perms) {
    want.flags |= proto::kAttrPermissions;
    want.permissions = perms;
  }
  if (Status st = finishRemoteTemp(ctx, c, *h, tmp, remote, overwrite, want, notes); !st) {
    meter.failed(st.error());
    return st;
  }
  meter.finish();
  return ok();
}

// ---- download of one file

// Removes a temporary local file unless it was put in place.
struct LocalTemp {
  std::string path;
  int fd = -1;
  ~LocalTemp() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Whether renameat2 failed for want of the flag rather than for the paths.
bool flagUnsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Puts the file `from` at `to` unless something is there; 0 or an errno
// (EEXIST when something is). File systems without RENAME_NOREPLACE get a
// hard link, which refuses an existing name just the same, and where links
// are refused too, a look-up and a plain rename.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (localCalls().renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (int e = errno; !flagUnsupported(e)) return e;
  if (::link(from.c_str(), to.c_str()) == 0) {
    (void)::unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Status placeLocal(const std::string& tmp, const std::string& target, bool overwrite) {
  if (!overwrite) {
    int e = renameNoReplace(tmp, target);
    if (e == 0) return ok();
    if (e == EEXIST) return fail(alreadyExists(target));
    return fail(sysError("rename " + target, e));
  }
  struct stat st {};
  // An empty directory in the way is replaced (a non-empty one fails to go,
  // and stays); rename replaces a file or a link in one step.
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::rmdir(target.c_str()) != 0)
    return fail(sysError("remove " + target, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(sysError("rename " + target, errno));
  return ok();
}

Status downloadOne(const Context& ctx, const Emitter& emit, Client& c, TransferTracker& t, const std::string& remote,
                   const std::string& local, bool overwrite, TransferNotes& notes) {
  if (trimmed(remote).empty()) return fail("remote path is required");
  if (trimmed(local).empty()) return fail("local download path is required");
  struct stat old {};
  if (::lstat(local.c_str(), &old) == 0) {
    if (!overwrite) return fail(alreadyExists(local));
    const std::string cleaned = cleanPath(local);
    if (cleaned == "/" || cleaned == ".") return fail("refusing to delete root path");
  } else if (errno != ENOENT) {
    return fail(sysError("stat " + local, errno));
  }
  const std::string dir = parentOf(local);
  if (Status st = mkdirAll(dir, 0755); !st) return st;

  auto h = c.open(ctx, remote, proto::kOpenRead);
  if (!h) return fail(transferError(ctx, h.error()));
  struct Closer {
    Client& c;
    const std::string& h;
    ~Closer() {
      CleanupContext cleanup;
      (void)c.closeHandle(cleanup, h);
    }
  } closer{c, *h};
  auto attrs = c.fstat(ctx, *h);
  if (!attrs) return fail(transferError(ctx, attrs.error()));

  LocalTemp tmp;
  for (int tries = 0; tmp.fd < 0; tries++) {
    tmp.path = joinPath(dir, "." + baseOf(local) + "." + randomDigits() + ".download");
    tmp.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (tmp.fd < 0) {
      int err = errno;
      tmp.path.clear();
      if (err != EEXIST || tries > 10) return fail(sysError("create temporary file in " + dir, err));
    }
  }

  Meter meter(emit, t, remote, attrs->has(proto::kAttrSize) ? static_cast<int64_t>(attrs->size) : 0);
  std::string buf;
  buf.reserve(kTransferBuffer);
  auto flush = [&]() -> Status {
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = ::write(tmp.fd, buf.data() + off, buf.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(sysError("write " + local, errno));
      if (n == 0) return fail("write " + local + ": short write");
      off += static_cast<size_t>(n);
    }
    meter.add(static_cast<int64_t>(buf.size()));
    buf.clear();
    return ok();
  };
  auto sink = [&](std::string_view bytes) -> Status {
    while (!bytes.empty()) {
      size_t n = std::min(bytes.size(), kTransferBuffer - buf.size());
      buf.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (buf.size() == kTransferBuffer)
        if (Status st = flush(); !st) return st;
    }
    return ok();
  };
  auto failed = [&](Error e) -> Status {
    e = transferError(ctx, std::move(e));
    meter.failed(e);
    return fail(std::move(e));
  };
  auto got = c.readFile(ctx, *h, 0, UINT64_MAX, sink);
  if (!got) return failed(got.error());
  if (Status st = flush(); !st) return failed(st.error());

  // The source's permission bits within our umask, and its times. A file
  // system that refuses them (some network and FUSE ones do) gets the file
  // all the same, 0600 and with the time of its writing, and a note.
  if (attrs->has(proto::kAttrPermissions) &&
      localCalls().fchmod(tmp.fd, attrs->permissions & 0777 & ~processUmask()) != 0)
    notes.add(permissionsNotKept(local));
  if (attrs->has(proto::kAttrAcModTime)) {
    timespec ts[2] = {{static_cast<time_t>(attrs->atime), 0}, {static_cast<time_t>(attrs->mtime), 0}};
    if (localCalls().futimens(tmp.fd, ts) != 0) notes.add(timesNotKept(local));
  }
  int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) return failed(sysError("close " + local, errno));
  if (ctx.cancelled()) return failed(transferCanceled());
  if (Status st = placeLocal(tmp.path, local, overwrite); !st) return failed(st.error());
  tmp.path.clear();
  meter.finish();
  return ok();
}

}  // namespace

// ---- operations

Result<std::vector<std::string>> Service::UploadFile(const Context& ctx, const std::string& profileID,
                                                     const std::string& localPath, const std::string& remotePath) {
  auto c = client(ctx, profileID);
  if (!c) return fail(c.error());
  LocalFile src;
  if (Status st = openLocalSource(localPath, src); !st) return fail(st.error());
  TransferTracker t = newTransferTracker(profileID, "upload", localPath, remotePath, src.st.st_size, true, false);
  RunningTransfer run(*this, ctx, t.id);
  TransferNotes notes;
  if (Status st = uploadOne(run.ctx, emit_, **c, t, src, remotePath, true, notes); !st) return fail(st.error());
  return notes.take();
}

Result<std::vector<std::string>> Service::DownloadFile(const Context& ctx, const std::string& profileID,
                                                       const std::string& remotePath, const std::string& localPath) {
  auto c = client(ctx, profileID);
  if (!c) return fail(c.error());
  auto attrs = (*c)->stat(ctx, remotePath);
  const bool known = attrs && attrs->has(proto::kAttrSize);
  TransferTracker t = newTransferTracker(profileID, "download", remotePath, localPath,
                                         known ? static_cast<int64_t>(attrs->size) : 0, known, false);
  RunningTransfer run(*this, ctx, t.id);
  TransferNotes notes;
  Status st = downloadOne(run.ctx, emit_, **c, t, remotePath, localPath, true, notes);
  if (st) return notes.take();
  // Only a broken connection is worth a new one: a refusal of the server or
  // a local error (a full disk, no permission) would fail again, and
  // dropping the shared connection would cut off every other transfer of
  // the profile. Nor is one closed on purpose (at shutdown).
  if ((*c)->broken() && !run.ctx.cancelled()) {
    Error first = st.error();
    dropClient(profileID, *c);
    auto again = client(run.ctx, profileID);
    if (!again) {
      // The transfer still ends with a final report.
      emitProgress(emit_, t, localPath, "failed", first.message);
      return fail(std::move(first));
    }
    t.done = 0;
    (void)notes.take();
    st = downloadOne(run.ctx, emit_, **again, t, remotePath, localPath, true, notes);
  }
  if (!st) {
    emitProgress(emit_, t, localPath, "failed", st.error().message);
    return fail(st.error());
  }
  return notes.take();
}

}  // namespace vt::sftpclient

// ---- recursive uploads and downloads

namespace vt::sftpclient {

namespace {

using pathtext::unsafeName;

// One recursive transfer's shared state. The walk itself (folders,
// listings, notes) runs on the transfer's thread; the copies of its files
// on the pool's.
struct Walk {
  const Context& ctx;
  const Emitter& emit;
  Client& c;
  TransferTracker& t;
  bool overwrite;
  TransferNotes notes;
  FilePool* pool = nullptr;
  // Local folders a download made, and their modes: a folder stays
  // writable for us until every file in it has been written, which with
  // files in flight is only known at the end.
  std::vector<std::pair<std::string, uint32_t>> dirModes;
};

// One file's copy: its context (ended when a file before it fails) and the
// emitter for its reports.
using FileCopy = std::function<Status(const Context&, const Emitter&)>;

// Queues a file's copy on the walk's pool. A failure means the walk should
// stop: a file has failed, and the pool holds its error.
Status queueFile(Walk& w, FileCopy copy) {
  const Context& walkCtx = w.ctx;
  const Emitter& emit = w.emit;
  bool queued = w.pool->submit([&walkCtx, &emit, copy = std::move(copy)](const Context& fileCtx) {
    // A file cancelled because one before it failed has nothing to tell:
    // the transfer's own "failed" names the error that counts.
    Emitter reports = [&](const std::string& name, Json payload) {
      if (fileCtx.cancelled() && !walkCtx.cancelled()) return;
      emit(name, std::move(payload));
    };
    return copy(fileCtx, reports);
  });
  if (!queued) return fail("stopped after a failed file");
  return ok();
}

// Runs `walk` with a pool for its files; the first failure in walk order.
Status runWalk(Walk& w, const std::function<Status()>& walk) {
  std::mutex lock;
  FilePool pool(w.ctx);
  w.pool = &pool;
  w.t.lock = &lock;
  Status st = pool.finish(walk());
  w.t.lock = nullptr;
  w.pool = nullptr;
  return st;
}

std::string skipped(const std::string& path) { return "skipped (not a file or folder): " + path; }

Status mkdirRemoteOne(const Context& ctx, Client& c, const std::string& dir, uint32_t perms) {
  auto there = c.stat(ctx, dir);
  if (there) return there->isDir() ? ok() : fail(alreadyExists(dir));
  if (!isRemoteNotExist(there.error())) return fail(there.error());
  return c.mkdir(ctx, dir, proto::Attrs::withPermissions(perms));
}

Status uploadTree(Walk& w, const std::string& local, const std::string& remote, mode_t mode) {
  if (Status st = mkdirRemoteOne(w.ctx, w.c, remote, mode & 0777); !st) return st;
  DIR* d = ::opendir(local.c_str());
  if (!d) return fail(sysError("open " + local, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (std::string n = e->d_name; n != "." && n != "..") names.push_back(n);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string lchild = joinPath(local, n), rchild = joinRemotePath(remote, n);
    struct stat st {};
    if (::lstat(lchild.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return fail(sysError("stat " + lchild, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (Status s = uploadTree(w, lchild, rchild, st.st_mode); !s) return s;
      continue;
    }
    // A link counts as what it names, if that is a file.
    if (S_ISLNK(st.st_mode) && (::stat(lchild.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
      w.notes.add(skipped(lchild));
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      w.notes.add(skipped(lchild));
      continue;
    }
    Status queued = queueFile(w, [&w, lchild, rchild](const Context& ctx, const Emitter& emit) -> Status {
      LocalFile src;
      if (Status s = openLocalSource(lchild, src); !s) return s;
      return uploadOne(ctx, emit, w.c, w.t, src, rchild, w.overwrite, w.notes);
    });
    if (!queued) return queued;
  }
  return ok();
}

// The bytes an upload of the tree sends: regular files, and links that name
// one (counted as that file). Links to folders, dangling links and special
// files are skipped by the upload, so they add nothing; counting them left
// a finished transfer's bar short of its total.
Result<int64_t> localTreeSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(sysError("stat " + path, errno));
  if (!S_ISDIR(st.st_mode)) return static_cast<int64_t>(st.st_size);
  std::vector<std::string> pending{path};
  int64_t total = 0;
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return fail(sysError("open " + dir, errno));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") names.push_back(n);
    ::closedir(d);
    for (const auto& n : names) {
      const std::string child = joinPath(dir, n);
      if (::lstat(child.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing
        return fail(sysError("stat " + child, errno));
      }
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(child);
        continue;
      }
      if (S_ISLNK(st.st_mode) && ::stat(child.c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode)) total += static_cast<int64_t>(st.st_size);
    }
  }
  return total;
}

// Removes a local tree without following links.
Status removeLocalTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? ok() : fail(sysError("stat " + path, errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return fail(sysError("remove " + path, errno));
    return ok();
  }
  DIR* d = ::opendir(path.c_str());
  if (!d) return fail(sysError("open " + path, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (std::string n = e->d_name; n != "." && n != "..") names.push_back(n);
  ::closedir(d);
  for (const auto& n : names)
    if (Status s = removeLocalTree(joinPath(path, n)); !s) return s;
  if (::rmdir(path.c_str()) != 0) return fail(sysError("remove " + path, errno));
  return ok();
}

Status downloadTree(Walk& w, const std::string& remote, const std::string& local, uint32_t perms) {
  // Writable for us while it fills; the source's bits once complete.
  if (::mkdir(local.c_str(), (perms & 0777) | 0700) != 0) return fail(sysError("mkdir " + local, errno));
  auto names = w.c.readDir(w.ctx, remote);
  if (!names) return fail(transferError(w.ctx, names.error()));
  for (const auto& e : *names) {
    if (e.filename == "." || e.filename == "..") continue;
    // A hostile or broken server must not make us write outside the target.
    if (unsafeName(e.filename))
      return fail("server listed an invalid name in " + remote + ": \"" + toValidUTF8(e.filename) + "\"");
    const std::string rchild = joinRemotePath(remote, e.filename), lchild = joinPath(local, e.filename);
    proto::Attrs a = e.attrs;
    if (a.isSymlink()) {
      auto target = w.c.stat(w.ctx, rchild);
      if (!target || target->isDir()) {
        w.notes.add(skipped(rchild));
        continue;
      }
      a = *target;
    }
    if (a.isDir()) {
      if (Status s = downloadTree(w, rchild, lchild, a.permissions); !s) return s;
      continue;
    }
    if ((a.permissions & proto::kModeTypeMask) != proto::kModeRegular) {
      w.notes.add(skipped(rchild));
      continue;
    }
    Status queued = queueFile(w, [&w, rchild, lchild](const Context& ctx, const Emitter& emit) {
      return downloadOne(ctx, emit, w.c, w.t, rchild, lchild, false, w.notes);
    });
    if (!queued) return queued;
  }
  // Children before their parent, so a parent without write or search
  // permission for us comes last.
  w.dirModes.emplace_back(local, perms & 0777 & ~processUmask());
  return ok();
}

// Gives the folders a download made their modes; a file system that
// refuses leaves them as made (the source's bits and ours to write), noted.
void applyDirModes(Walk& w) {
  for (const auto& [dir, mode] : w.dirModes)
    if (localCalls().chmod(dir.c_str(), mode) != 0) w.notes.add(permissionsNotKept(dir));
}

// Puts the finished tree `build` in place of what stands at `target` and
// answers where the old one went. RENAME_EXCHANGE does it in one step;
// where the file system lacks it the old one steps aside first, and comes
// back when the new one cannot take its place.
Result<std::string> replaceLocalTree(const std::string& build, const std::string& target) {
  if (localCalls().renameat2(AT_FDCWD, build.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return build;
  if (int e = errno; !flagUnsupported(e)) return fail(sysError("replace " + target, e));
  const std::string aside = joinPath(parentOf(target), "." + baseOf(target) + "." + randomDigits() + ".old");
  if (::rename(target.c_str(), aside.c_str()) != 0) return fail(sysError("replace " + target, errno));
  if (int e = renameNoReplace(build, target); e != 0) {
    Error why = sysError("replace " + target, e);
    if (::rename(aside.c_str(), target.c_str()) != 0) why.message += "; the old one is at " + aside;
    return fail(std::move(why));
  }
  return aside;
}

// A note names where its entry ends up: `build` stood in for `target`.
std::vector<std::string> retarget(std::vector<std::string> notes, const std::string& build, const std::string& target) {
  if (build == target) return notes;
  for (auto& n : notes) {
    const std::string marker = ": " + build;
    auto at = n.find(marker);
    if (at == std::string::npos) continue;
    const size_t end = at + marker.size();
    if (end == n.size() || n[end] == '/') n.replace(at + 2, build.size(), target);
  }
  return notes;
}

// Puts the finished tree `build` at `target`: with the plain RENAME where
// nothing stands there, else the old tree steps aside, the new one takes
// its place (the old one comes back if that fails), and only then is the
// old one removed. Once begun it runs to its end under contexts of its own
// (see CleanupContext), whatever happens to the transfer's; a failure
// removes `build`.
Status swapRemoteTree(Client& c, const std::string& build, const std::string& target, bool exists,
                      TransferNotes& notes) {
  auto dropBuild = [&] {
    CleanupContext cleanup(kTreeCleanupTimeout);
    (void)removeRemoteRecursive(cleanup, c, build);
  };
  std::string aside;
  {
    CleanupContext ctx;
    if (!exists) {
      if (Status st = c.rename(ctx, build, target); !st) {
        // The plain RENAME does not replace: something took the name
        // while the tree was made.
        const bool taken = c.lstat(ctx, target).has_value();
        dropBuild();
        return fail(taken ? alreadyExists(target) : "cannot create " + target + ": " + st.error().message);
      }
      return ok();
    }
    aside = tempRemoteSibling(target, ".old");
    if (Status st = c.rename(ctx, target, aside); !st) {
      dropBuild();
      return fail("cannot replace " + target + ": " + st.error().message);
    }
    if (Status st = c.rename(ctx, build, target); !st) {
      std::string why = "cannot replace " + target + ": " + st.error().message;
      if (!c.rename(ctx, aside, target)) why += "; the old one is at " + aside;
      dropBuild();
      return fail(why);
    }
  }
  CleanupContext cleanup(kTreeCleanupTimeout);
  if (!removeRemoteRecursive(cleanup, c, aside)) notes.add("old copy left at " + aside);
  return ok();
}

// Makes a tree with `make` at a hidden sibling of `target` (named with
// `tag`) and puts it in place once complete (swapRemoteTree); a failure or
// a cancel before then removes what was made, so the target never holds
// part of a tree. The notes name `target`.
Status buildRemoteTree(Walk& w, const std::string& target, bool exists, const char* tag,
                       const std::function<Status(const std::string& build)>& make) {
  const std::string build = tempRemoteSibling(target, tag);
  w.t.building = build;
  w.t.buildingFor = target;
  Status st = runWalk(w, [&] { return make(build); });
  w.t.building.clear();
  // The last moment a cancel counts.
  if (st && w.ctx.cancelled()) st = fail(transferCanceled());
  if (!st) {
    CleanupContext cleanup(kTreeCleanupTimeout);
    (void)removeRemoteRecursive(cleanup, w.c, build);
    return st;
  }
  if (Status placed = swapRemoteTree(w.c, build, target, exists, w.notes); !placed) return placed;
  for (auto& n : retarget(w.notes.take(), build, target)) w.notes.add(std::move(n));
  return ok();
}

}  // namespace

Result<std::vector<std::string>> Service::UploadPathRecursive(const Context& ctx, const std::string& profileID,
                                                              const std::string& localPath,
                                                              const std::string& remotePath, bool overwrite) {
  auto c = client(ctx, profileID);
  if (!c) return fail(c.error());
  struct stat st {};
  if (::stat(localPath.c_str(), &st) != 0) return fail(sysError("stat " + localPath, errno));
  const bool dir = S_ISDIR(st.st_mode);
  auto size = dir ? localTreeSize(localPath) : Result<int64_t>(static_cast<int64_t>(st.st_size));
  TransferTracker t =
      newTransferTracker(profileID, "upload", localPath, remotePath, size ? *size : 0, size.has_value(), dir);
  RunningTransfer run(*this, ctx, t.id);
  Walk w{run.ctx, emit_, **c, t, overwrite, {}, nullptr, {}};
  Status st2;
  if (dir) {
    emitProgress(emit_, t, remotePath, "running");
    // Into an existing folder the files go one by one, each whole; a new
    // one is built beside its place and put there once complete, so a
    // failure or a cancel leaves no part of it.
    auto there = (*c)->lstat(run.ctx, remotePath);
    if (there || !isRemoteNotExist(there.error()))
      st2 = runWalk(w, [&] { return uploadTree(w, localPath, remotePath, st.st_mode); });
    else
      st2 = buildRemoteTree(w, remotePath, false, ".upload", [&](const std::string& build) {
        return uploadTree(w, localPath, build, st.st_mode);
      });
  } else {
    LocalFile src;
    st2 = openLocalSource(localPath, src);
    if (st2) st2 = uploadOne(run.ctx, emit_, **c, t, src, remotePath, overwrite, w.notes);
  }
  if (!st2) {
    // Only what a cancel broke reads "canceled": a tree whose placing had
    // begun says how it ended.
    Error e = st2.error().is(ErrorKind::Canceled) ? transferError(run.ctx, st2.error()) : st2.error();
    emitProgress(emit_, t, remotePath, "failed", e.message);
    return fail(e);
  }
  if (dir) emitProgress(emit_, t, remotePath, "done");
  return w.notes.take();
}

Result<std::vector<std::string>> Service::DownloadPathRecursive(const Context& ctx, const std::string& profileID,
                                                                const std::string& remotePath,
                                                                const std::string& localPath, bool overwrite) {
  auto c = client(ctx, profileID);
  if (!c) return fail(c.error());
  // An empty path would name the session's starting folder; it is what a
  // listed entry whose name cannot be used carries.
  if (trimmed(remotePath).empty()) return fail("remote path is required");
  auto attrs = (*c)->stat(ctx, remotePath);
  if (!attrs) return fail(attrs.error());
  const bool dir = attrs->isDir();
  auto size = dir ? remoteTreeSize(ctx, **c, remotePath) : Result<int64_t>(static_cast<int64_t>(attrs->size));
  TransferTracker t =
      newTransferTracker(profileID, "download", remotePath, localPath, size ? *size : 0, size.has_value(), dir);
  RunningTransfer run(*this, ctx, t.id);
  Walk w{run.ctx, emit_, **c, t, overwrite, {}, nullptr, {}};
  auto finish = [&](Status st) -> Result<std::vector<std::string>> {
    if (!st) {
      Error e = transferError(run.ctx, st.error());
      emitProgress(emit_, t, localPath, "failed", e.message);
      return fail(e);
    }
    if (dir) emitProgress(emit_, t, localPath, "done");
    return w.notes.take();
  };
  if (!dir) return finish(downloadOne(run.ctx, emit_, **c, t, remotePath, localPath, overwrite, w.notes));

  emitProgress(emit_, t, localPath, "running");
  if (trimmed(localPath).empty()) return finish(fail("local download path is required"));
  struct stat old {};
  const bool exists = ::lstat(localPath.c_str(), &old) == 0;
  if (exists && !overwrite) return finish(fail(alreadyExists(localPath)));
  if (exists) {
    const std::string cleaned = cleanPath(localPath);
    if (cleaned == "/" || cleaned == ".") return finish(fail("refusing to delete root path"));
  }
  const std::string parent = parentOf(localPath);
  if (Status st = mkdirAll(parent, 0755); !st) return finish(st);
  // The new tree is built beside the target and put in place (swapped in,
  // over an existing one) at the end, so a failure or a cancel leaves
  // neither a partial tree nor a changed old one.
  const std::string build = joinPath(parent, "." + baseOf(localPath) + "." + randomDigits() + ".download");
  t.building = build;
  t.buildingFor = localPath;
  Status st = runWalk(w, [&] { return downloadTree(w, remotePath, build, attrs->permissions); });
  t.building.clear();
  // The last moment a cancel counts.
  if (st && run.ctx.cancelled()) st = fail(transferCanceled());
  if (st) applyDirModes(w);
  // What goes at the end: the old tree after the swap, the unfinished new
  // one after a failure.
  std::string leftover = build;
  if (st && exists) {
    auto old = replaceLocalTree(build, localPath);
    if (old)
      leftover = *old;
    else
      st = fail(old.error());
  } else if (st) {
    int e = renameNoReplace(build, localPath);
    if (e == EEXIST)
      st = fail(alreadyExists(localPath));
    else if (e != 0)
      st = fail(sysError("rename " + localPath, e));
    else
      leftover.clear();
  }
  if (!leftover.empty()) {
    Status removed = removeLocalTree(leftover);
    if (st && !removed) st = removed;
  }
  if (!st) return finish(st);
  emitProgress(emit_, t, localPath, "done");
  return retarget(w.notes.take(), build, localPath);
}

}  // namespace vt::sftpclient

// ---- copies and moves on the server

namespace vt::sftpclient {

namespace {

// Bytes per step of a server-side copy: read with the client's full
// pipeline, then written back with it.
constexpr uint64_t kCopyStep = 64ull * kChunkSize;

Status copyRemoteOne(const Context& ctx, const Emitter& emit, Client& c, TransferTracker& t, const std::string& src,
                     const std::string& target, bool overwrite, TransferNotes& notes) {
  auto h = c.open(ctx, src, proto::kOpenRead);
  if (!h) return fail(transferError(ctx, h.error()));
  struct Closer {
    Client& c;
    const std::string& h;
    ~Closer() {
      CleanupContext cleanup;
      (void)c.closeHandle(cleanup, h);
    }
  } closer{c, *h};
  auto attrs = c.fstat(ctx, *h);
  if (!attrs) return fail(transferError(ctx, attrs.error()));
  const uint32_t perms = attrs->permissions & 0777;
  std::optional<uint32_t> oldPerms;
  if (overwrite) oldPerms = replacedPermissions(c.lstat(ctx, target));
  const std::string tmp = tempRemoteSibling(target, ".copy");
  // As for an upload: over an existing file, that one's mode first.
  auto th = openRemoteTemp(ctx, c, tmp, oldPerms.value_or(perms));
  if (!th) return fail(transferError(ctx, th.error()));
  Meter meter(emit, t, target, attrs->has(proto::kAttrSize) ? static_cast<int64_t>(attrs->size) : 0);
  auto undo = [&](Error e) -> Status {
    e = transferError(ctx, std::move(e));
    meter.failed(e);
    CleanupContext cleanup;
    (void)c.closeHandle(cleanup, *th);
    (void)c.remove(cleanup, tmp);
    return fail(std::move(e));
  };
  std::string buf;
  for (uint64_t off = 0;;) {
    buf.clear();
    auto n = c.readFile(ctx, *h, off, kCopyStep, [&](std::string_view b) -> Status {
      buf.append(b);
      return ok();
    });
    if (!n) return undo(n.error());
    if (*n == 0) break;
    if (Status st = c.writeAll(ctx, *th, off, buf); !st) return undo(st.error());
    meter.add(static_cast<int64_t>(*n));
    off += *n;
  }
  proto::Attrs want;
  if (attrs->has(proto::kAttrAcModTime)) {
    want.flags = proto::kAttrAcModTime;
    want.atime = attrs->atime;
    want.mtime = attrs->mtime;
  }
  if (oldPerms && *oldPerms != perms && attrs->has(proto::kAttrPermissions)) {
    want.flags |= proto::kAttrPermissions;
    want.permissions = perms;
  }
  if (Status st = finishRemoteTemp(ctx, c, *th, tmp, target, overwrite, want, notes); !st) {
    meter.failed(st.error());
    return st;
  }
  meter.finish();
  return ok();
}

Status copyRemoteTree(Walk& w, const std::string& src, const std::string& dst, uint32_t perms) {
  if (Status st = w.c.mkdir(w.ctx, dst, proto::Attrs::withPermissions(perms & 0777)); !st)
    return fail(transferError(w.ctx, st.error()));
  auto names = w.c.readDir(w.ctx, src);
  if (!names) return fail(transferError(w.ctx, names.error()));
  for (const auto& e : *names) {
    if (e.filename == "." || e.filename == "..") continue;
    if (unsafeName(e.filename))
      return fail("server listed an invalid name in " + src + ": \"" + toValidUTF8(e.filename) + "\"");
    const std::string schild = joinRemotePath(src, e.filename), dchild = joinRemotePath(dst, e.filename);
    proto::Attrs a = e.attrs;
    if (a.isSymlink()) {
      auto target = w.c.stat(w.ctx, schild);
      if (!target || target->isDir()) {
        w.notes.add(skipped(schild));
        continue;
      }
      a = *target;
    }
    if (a.isDir()) {
      if (Status s = copyRemoteTree(w, schild, dchild, a.permissions); !s) return s;
      continue;
    }
    if ((a.permissions & proto::kModeTypeMask) != proto::kModeRegular) {
      w.notes.add(skipped(schild));
      continue;
    }
    Status queued = queueFile(w, [&w, schild, dchild](const Context& ctx, const Emitter& emit) {
      return copyRemoteOne(ctx, emit, w.c, w.t, schild, dchild, false, w.notes);
    });
    if (!queued) return queued;
  }
  return ok();
}

// The server's own spelling of a path: a link as the last element is kept
// (it is what would be replaced), everything above it resolved. A path
// whose parent does not resolve is compared as written.
std::string canonicalRemote(const Context& ctx, Client& c, const std::string& path) {
  const std::string clean = cleanRemotePath(path);
  auto parent = c.realpath(ctx, parentOf(clean));
  if (!parent) return clean;
  return joinRemotePath(*parent, baseOf(clean));
}

bool remoteInside(const std::string& inner, const std::string& outer) {
  return inner.size() > outer.size() && inner.starts_with(outer) && (outer == "/" || inner[outer.size()] == '/');
}

struct CopyPlan {
  proto::Attrs source;  // followed through a link
  bool targetExists = false;
};

// The checks shared by copy and move; nothing is reported for them.
Result<CopyPlan> checkCopy(const Context& ctx, Client& c, const std::string& source, const std::string& target,
                           bool overwrite) {
  if (trimmed(source).empty() || trimmed(target).empty()) return fail("source and target path are required");
  CopyPlan plan;
  auto attrs = c.stat(ctx, source);
  if (!attrs) return fail(attrs.error());
  plan.source = *attrs;
  auto src = c.realpath(ctx, source);
  if (!src) return fail(src.error());
  const std::string tgt = canonicalRemote(ctx, c, target);
  const std::string srcLink = canonicalRemote(ctx, c, source);
  if (tgt == *src || tgt == srcLink) return fail("source and target path are the same");
  if (plan.source.isDir() && (remoteInside(tgt, *src) || remoteInside(tgt, srcLink)))
    return fail("target cannot be inside source");
  auto there = c.lstat(ctx, target);
  if (!there && !isRemoteNotExist(there.error())) return fail(there.error());
  plan.targetExists = there.has_value();
  if (plan.targetExists) {
    if (!overwrite) return fail(alreadyExists(target));
    if (Status st = validateRemoteDestructivePath(target); !st) return fail(st.error());
    if (remoteInside(*src, tgt) || remoteInside(srcLink, tgt)) return fail("source cannot be inside the replaced target");
  }
  return plan;
}

}  // namespace

namespace {

Status runRemoteCopy(Walk& w, const CopyPlan& plan, const std::string& source, const std::string& target) {
  if (!plan.source.isDir())
    return copyRemoteOne(w.ctx, w.emit, w.c, w.t, source, target, plan.targetExists, w.notes);
  emitProgress(w.emit, w.t, target, "running");
  // Built beside the target and put in place once complete, so a failure
  // or a cancel leaves neither a partial tree nor a changed old one.
  return buildRemoteTree(w, target, plan.targetExists, ".copy", [&](const std::string& build) {
    return copyRemoteTree(w, source, build, plan.source.permissions);
  });
}

}  // namespace

Result<std::vector<std::string>> Service::CopyRemotePathRecursive(const Context& ctx, const std::string& profileID,
                                                                  const std::string& source,
                                                                  const std::string& target, bool overwrite) {
  auto c = client(ctx, profileID);
  if (!c) return fail(c.error());
  auto plan = checkCopy(ctx, **c, source, target, overwrite);
  if (!plan) return fail(plan.error());
  const bool dir = plan->source.isDir();
  auto size = dir ? remoteTreeSize(ctx, **c, source) : Result<int64_t>(static_cast<int64_t>(plan->source.size));
  TransferTracker t = newTransferTracker(profileID, "copy", source, target, size ? *size : 0, size.has_value(), dir);
  RunningTransfer run(*this, ctx, t.id);
  Walk w{run.ctx, emit_, **c, t, overwrite, {}, nullptr, {}};
  Status st = runRemoteCopy(w, *plan, source, target);
  if (!st) {
    // Only what a cancel broke reads "canceled": a swap that had begun and
    // failed says how it ended.
    Error e = st.error().is(ErrorKind::Canceled) ? transferError(run.ctx, st.error()) : st.error();
    emitProgress(emit_, t, target, "failed", e.message);
    return fail(e);
  }
  if (dir) emitProgress(emit_, t, target, "done");
  return w.notes.take();
}

Result<std::vector<std::string>> Service::MoveRemotePath(const Context& ctx, const std::string& profileID,
                                                         const std::string& source, const std::string& target,
                                                         bool overwrite) {
  auto c = client(ctx, profileID);
  if (!c) return fail(c.error());
  auto plan = checkCopy(ctx, **c, source, target, overwrite);
  if (!plan) return fail(plan.error());
  // One rename where the server can do it: the plain one onto a free
  // path, the replacing one over an existing file.
  if (!plan->targetExists) {
    if ((*c)->rename(ctx, source, target)) return std::vector<std::string>{};
  } else if (!plan->source.isDir()) {
    if ((*c)->hasExtension(proto::kPosixRename) && (*c)->posixRename(ctx, source, target))
      return std::vector<std::string>{};
    // Without the replacing rename (missing or refused): the old file
    // steps aside for the plain one, and comes back when that fails, for
    // the copy to try.
    auto there = (*c)->lstat(ctx, target);
    if (there && !there->isDir() && !ctx.cancelled()) {
      TransferNotes notes;
      CleanupContext own;
      if (renameOver(own, **c, source, target, notes)) return notes.take();
    }
  }
  auto copied = CopyRemotePathRecursive(ctx, profileID, source, target, overwrite);
  if (!copied) return copied;
  // The copy skipped entries: removing the source would lose them.
  if (!copied->empty()) {
    copied->push_back("source kept, since entries of it were skipped: " + source);
    return copied;
  }
  if (Status st = removeRemoteRecursive(ctx, **c, source); !st) return fail(st.error());
  return copied;
}

}  // namespace vt::sftpclient
