// The remote pane's operations and the path guards shared with transfers.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <random>
#include <thread>

#include "base/path_text.h"
#include "base/json.h"
#include "base/paths.h"
#include "sftpclient/service.h"

namespace vt::sftpclient {

namespace {

using pathtext::trimmed;
using pathtext::parentOf;
using pathtext::baseOf;

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

using pathtext::unsafeName;

Status badNameError(const std::string& dir, std::string_view name) {
  return fail("server listed an invalid name in " + dir + ": \"" + toValidUTF8(name) + "\"");
}

std::string largerThan(int64_t limit) { return "file is larger than " + std::to_string(limit) + " bytes"; }

// The link count from the "ls -l" line a server sends with each name
// (permissions, links, owner, ...); -1 when the line does not have one.
int64_t linkCount(std::string_view longname) {
  size_t i = longname.find(' ');
  if (i == std::string_view::npos) return -1;
  while (i < longname.size() && longname[i] == ' ') i++;
  int64_t n = 0;
  size_t digits = 0;
  while (i < longname.size() && std::isdigit(static_cast<unsigned char>(longname[i])) && digits < 12) {
    n = n * 10 + (longname[i++] - '0');
    digits++;
  }
  if (digits == 0 || (i < longname.size() && longname[i] != ' ')) return -1;
  return n;
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

// Closes a handle on paths where an earlier error is what counts.
void closeQuietly(const Context& ctx, Client& c, const std::string& handle) { (void)c.closeHandle(ctx, handle); }

}  // namespace

// ---- guards and helpers

Status validateRemoteDestructivePath(std::string_view path) {
  std::string cleaned = trimmed(cleanRemotePath(path));
  if (cleaned.empty() || cleaned == "." || cleaned == "/") return fail("refusing to delete root path");
  return ok();
}

bool isRemoteNotExist(const Error& err) {
  if (err.is(ErrorKind::NotFound)) return true;
  std::string t = lower(err.message);
  return t.find("does not exist") != std::string::npos || t.find("no such file") != std::string::npos;
}

Status removeRemoteRecursive(const Context& ctx, Client& c, const std::string& path) {
  auto attrs = c.lstat(ctx, path);
  if (!attrs) return fail(attrs.error());
  // A link, to a directory or not, is removed itself: never what it names.
  if (!attrs->isDir()) return c.remove(ctx, path);
  auto names = c.readDir(ctx, path);
  if (!names) return fail(names.error());
  for (const auto& e : *names) {
    if (e.filename == "." || e.filename == "..") continue;
    if (unsafeName(e.filename)) return badNameError(path, e.filename);
    const std::string child = joinRemotePath(path, e.filename);
    Status st = e.attrs.isDir() ? removeRemoteRecursive(ctx, c, child) : c.remove(ctx, child);
    if (!st) return st;
  }
  return c.rmdir(ctx, path);
}

Status prepareRemoteDestination(const Context& ctx, Client& c, const std::string& target, bool overwrite) {
  auto attrs = c.lstat(ctx, target);
  if (!attrs) {
    if (isRemoteNotExist(attrs.error())) return ok();
    return fail(attrs.error());
  }
  if (!overwrite) return fail("target already exists: " + target);
  if (Status st = validateRemoteDestructivePath(target); !st) return st;
  return removeRemoteRecursive(ctx, c, target);
}

Result<int64_t> remoteTreeSize(const Context& ctx, Client& c, const std::string& path) {
  auto attrs = c.stat(ctx, path);
  if (!attrs) return fail(attrs.error());
  if (!attrs->isDir()) return static_cast<int64_t>(attrs->size);
  // Folders still to list, kept on the heap: the server decides how deep
  // the tree goes, so the walk must not take a stack frame per level.
  std::vector<std::string> pending{path};
  int64_t total = 0;
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    auto names = c.readDir(ctx, dir);
    if (!names) return fail(names.error());
    for (const auto& e : *names) {
      if (e.filename == "." || e.filename == "..") continue;
      if (unsafeName(e.filename)) return fail(badNameError(dir, e.filename).error());
      if (e.attrs.isDir())
        pending.push_back(joinRemotePath(dir, e.filename));
      else
        total += static_cast<int64_t>(e.attrs.size);
    }
  }
  return total;
}

std::string escapeRemoteName(std::string_view name) {
  if (!name.empty() && !unsafeName(name)) return toValidUTF8(name);
  // Backslashes are doubled, so the text reads back to the one name.
  std::string out;
  for (char ch : name) {
    if (ch == '/')
      out += "\\x2F";
    else if (ch == '\0')
      out += "\\x00";
    else if (ch == '\\')
      out += "\\\\";
    else
      out += ch;
  }
  return out.empty() ? "\"\"" : toValidUTF8(out);
}

// ---- operations

template <class R, class Op>
R Service::remoteCall(const Context& ctx, const std::string& profileID, Op&& op) {
  // Connecting has bounds of its own (dial, handshake, SFTP start).
  auto c = client(ctx, profileID);
  if (!c) return fail(c.error());
  const std::shared_ptr<Client> used = *c;
  // The deadline counts from the call's start or the server's latest
  // answer, whichever is later: a long recursive delete goes on while the
  // server keeps answering, and any call ends once it has heard nothing
  // for the whole deadline.
  const Context callCtx = ctx.child();
  std::atomic<bool> timedOut{false};
  std::thread watch([&] {
    using Clock = std::chrono::steady_clock;
    const auto from = Clock::now();
    for (;;) {
      const auto until = std::max(from, used->lastReply()) + options_.callDeadline;
      const auto now = Clock::now();
      if (now >= until) {
        timedOut = true;
        callCtx.cancel();
        return;
      }
      if (callCtx.sleepFor(until - now)) return;
    }
  });
  R r = op(callCtx, used);
  callCtx.cancel();
  watch.join();
  if (r || !timedOut || ctx.cancelled()) return r;
  // The server holds the request and may hold every later one: a fresh
  // connection (and a fresh server process) is the way out.
  dropClient(profileID, used);
  return fail("the server stopped answering (no reply within " + std::to_string(options_.callDeadline.count() / 1000) +
                  " s)",
              ErrorKind::Timeout);
}

Result<std::vector<models::FileEntry>> Service::ListDir(const Context& ctx, const std::string& profileID,
                                                        const std::string& path) {
  const std::string dir = path.empty() ? "." : path;
  using Names = std::vector<proto::NameEntry>;
  std::shared_ptr<Client> broken;
  auto readOnce = [&](const Context& cx, const std::shared_ptr<Client>& c) {
    auto got = c->readDir(cx, dir);
    // Only a broken connection is worth a new one; a refusal of the server
    // (no permission, not a directory) is the answer, and dropping the
    // connection would cut off every other operation running on it. A
    // server that stopped answering would only stop again, and one closed
    // on purpose (at shutdown) is not made again either.
    if (!got && c->broken() && !got.error().is(ErrorKind::Canceled) && !got.error().is(ErrorKind::Timeout))
      broken = c;
    return got;
  };
  auto names = remoteCall<Result<Names>>(ctx, profileID, readOnce);
  if (!names && broken) {
    Error first = names.error();
    dropClient(profileID, broken);
    broken = nullptr;
    if (auto again = client(ctx, profileID); !again) return fail(first);
    names = remoteCall<Result<Names>>(ctx, profileID, readOnce);
  }
  if (!names) return fail(names.error());
  std::vector<models::FileEntry> out;
  out.reserve(names->size());
  for (auto& e : *names) {
    if (e.filename == "." || e.filename == "..") continue;
    models::FileEntry f;
    f.Name = escapeRemoteName(e.filename);
    // A name that would lead out of this folder (or to the folder itself)
    // gets no path: every action on an entry starts from its path, and an
    // empty one is refused by all of them.
    if (!unsafeName(e.filename)) f.Path = toValidUTF8(joinRemotePath(dir, e.filename));
    f.Size = static_cast<int64_t>(e.attrs.size);
    f.Mode = remoteModeText(e.attrs.permissions);
    f.IsDir = e.attrs.isDir();
    f.ModTime = Time::fromUnix(e.attrs.mtime);
    out.push_back(std::move(f));
  }
  models::SortFileEntries(out);
  return out;
}

Status Service::RenameRemotePath(const Context& ctx, const std::string& profileID, const std::string& oldPath,
                                 const std::string& newPath) {
  return remoteCall<Status>(ctx, profileID, [&](const Context& cx, const std::shared_ptr<Client>& c) -> Status {
    if (trimmed(oldPath).empty() || trimmed(newPath).empty()) return fail("source and target path are required");
    return c->rename(cx, oldPath, newPath);
  });
}

namespace {

Status makeRemoteDirs(const Context& ctx, Client& c, const std::string& path) {
  if (trimmed(path).empty()) return fail("path is required");
  // Every missing parent too; an existing directory (or link to one) is
  // fine, anything else in the way is an error. Made with 0777 so the
  // server's umask decides, as for a directory made in a shell.
  const std::string clean = cleanRemotePath(path);
  std::vector<std::string> prefixes;
  for (std::string p = clean; p != "." && p != "/" && p != ".."; p = parentOf(p)) {
    prefixes.push_back(p);
    if (p.find('/') == std::string::npos) break;
  }
  std::reverse(prefixes.begin(), prefixes.end());
  for (const auto& p : prefixes) {
    auto attrs = c.stat(ctx, p);
    if (attrs) {
      if (!attrs->isDir()) return fail("mkdir " + p + ": not a directory");
      continue;
    }
    if (!isRemoteNotExist(attrs.error())) return fail(attrs.error());
    Status made = c.mkdir(ctx, p, proto::Attrs::withPermissions(0777));
    if (!made) {
      // Someone else may have made it in the meantime.
      auto again = c.stat(ctx, p);
      if (!again || !again->isDir()) return made;
    }
  }
  return ok();
}

}  // namespace

Status Service::MkdirRemote(const Context& ctx, const std::string& profileID, const std::string& path) {
  return remoteCall<Status>(ctx, profileID, [&](const Context& cx, const std::shared_ptr<Client>& c) -> Status {
    return makeRemoteDirs(cx, *c, path);
  });
}

Status Service::DeleteRemotePathRecursive(const Context& ctx, const std::string& profileID,
                                          const std::string& path) {
  return remoteCall<Status>(ctx, profileID, [&](const Context& cx, const std::shared_ptr<Client>& c) -> Status {
    if (Status st = validateRemoteDestructivePath(path); !st) return st;
    return removeRemoteRecursive(cx, *c, path);
  });
}

namespace {

Result<std::string> readSmall(const Context& ctx, Client& c, const std::string& path, int64_t limit) {
  if (trimmed(path).empty()) return fail("path is required");
  auto h = c.open(ctx, path, proto::kOpenRead);
  if (!h) return fail(h.error());
  auto attrs = c.fstat(ctx, *h);
  if (attrs && attrs->has(proto::kAttrSize) && attrs->size > static_cast<uint64_t>(limit)) {
    closeQuietly(ctx, c, *h);
    return fail(largerThan(limit));
  }
  std::string data;
  auto n = c.readFile(ctx, *h, 0, static_cast<uint64_t>(limit) + 1, [&](std::string_view b) -> Status {
    data.append(b);
    return ok();
  });
  closeQuietly(ctx, c, *h);
  if (!n) return fail(n.error());
  if (data.size() > static_cast<size_t>(limit)) return fail(largerThan(limit));
  // The editor works on text. Bytes that are not UTF-8 would come back as
  // replacement characters and a save would write those over the original.
  if (!isValidUTF8(data)) return fail("file is not UTF-8 text and cannot be edited here: " + path);
  return data;
}

}  // namespace

Result<std::string> Service::ReadSmallFile(const Context& ctx, const std::string& profileID,
                                           const std::string& path, int64_t limit) {
  return remoteCall<Result<std::string>>(ctx, profileID, [&](const Context& cx, const std::shared_ptr<Client>& c) {
    return readSmall(cx, *c, path, limit);
  });
}

namespace {

// Writes `content` into a new file and checks the write and the close.
Status writeNewFile(const Context& ctx, Client& c, const std::string& path, std::string_view content, uint32_t pflags,
                    uint32_t perms) {
  auto h = c.open(ctx, path, pflags, proto::Attrs::withPermissions(perms));
  if (!h) return fail(h.error());
  Status wrote = c.writeAll(ctx, *h, 0, content);
  Status closed = c.closeHandle(ctx, *h);
  if (!wrote) return wrote;
  return closed;
}

// The careful save: a temporary sibling written and closed in full, then
// renamed over the target in one step, so a failure at any point leaves
// the old file as it was. Gives no error and `done` false when the way is
// not open (the folder takes no new file, the file is someone else's, has
// other links, or the server has no replacing rename); the caller then
// writes in place.
Status saveBeside(const Context& ctx, Client& c, const std::string& path, const proto::Attrs& old,
                  std::string_view content, bool& done) {
  done = false;
  if (!c.hasExtension(proto::kPosixRename)) return ok();
  const std::string dir = parentOf(path), name = baseOf(path);
  // Version 3 attributes carry no link count; the "ls -l" line of the
  // listing does. A file with other links must keep its inode, or they
  // would go on showing the old text.
  auto listing = c.readDir(ctx, dir);
  if (!listing) return ok();
  auto it = std::find_if(listing->begin(), listing->end(), [&](const auto& e) { return e.filename == name; });
  if (it == listing->end() || linkCount(it->longname) != 1) return ok();

  const uint32_t perms = old.permissions & 07777;
  const std::string tmp = joinRemotePath(dir, "." + name + ".vantrel-" + randomSuffix() + ".tmp");
  auto h = c.open(ctx, tmp, proto::kOpenWrite | proto::kOpenCreate | proto::kOpenExclusive,
                  proto::Attrs::withPermissions(perms));
  if (!h) return ok();  // the folder takes no new file
  auto cleanup = [&] { (void)c.remove(ctx, tmp); };
  auto mine = c.fstat(ctx, *h);
  if (!mine || !mine->has(proto::kAttrUidGid) || !old.has(proto::kAttrUidGid) || mine->uid != old.uid ||
      mine->gid != old.gid) {
    // Someone else's file: a new inode would change its owner.
    closeQuietly(ctx, c, *h);
    cleanup();
    return ok();
  }
  done = true;
  Status wrote = c.writeAll(ctx, *h, 0, content);
  // The umask may have narrowed the mode at creation; the file keeps the
  // old one.
  Status kept = wrote ? c.fsetstat(ctx, *h, proto::Attrs::withPermissions(perms)) : ok();
  Status closed = c.closeHandle(ctx, *h);
  Status st = !wrote ? wrote : !closed ? closed : kept;
  if (st) st = c.posixRename(ctx, tmp, path);
  if (!st) cleanup();
  return st;
}

Status writeSmall(const Context& ctx, Client& c, const std::string& path, std::string_view content) {
  if (trimmed(path).empty()) return fail("path is required");
  auto old = c.lstat(ctx, path);
  if (old && (old->permissions & proto::kModeTypeMask) == proto::kModeRegular) {
    bool done = false;
    Status st = saveBeside(ctx, c, path, *old, content, done);
    if (done) return st;
    if (!st) return st;
  } else if (!old && !isRemoteNotExist(old.error())) {
    return fail(old.error());
  }
  // A new file, a link, or a file that cannot be replaced: written in place,
  // and any failed write or close is reported.
  return writeNewFile(ctx, c, path, content, proto::kOpenWrite | proto::kOpenCreate | proto::kOpenTruncate, 0666);
}

}  // namespace

Status Service::WriteSmallFile(const Context& ctx, const std::string& profileID, const std::string& path,
                               std::string_view content, int64_t limit) {
  if (content.size() > static_cast<size_t>(limit)) return fail(largerThan(limit));
  return remoteCall<Status>(ctx, profileID, [&](const Context& cx, const std::shared_ptr<Client>& c) {
    return writeSmall(cx, *c, path, content);
  });
}

}  // namespace vt::sftpclient
