#pragma once
// An SFTP version 3 client of our own on the "sftp" subsystem channel of one
// libssh connection.
//
// Why not libssh's SFTP client: it keeps one write in flight (uploads are
// bound by round trips), pipelines reads only through a separate API, and
// its handle may not be shared between threads. Here one owner thread runs
// the connection and its channel; any number of threads issue requests at
// the same time and wait for their replies, and a file read or write keeps
// up to kMaxInFlight requests outstanding. A server that states its limits
// (limits@openssh.com, asked right after the start without waiting for the
// answer) gets WRITEs as large as it allows.
//
// Every request carries an id; replies are matched by id, in whatever order
// the server sends them. A caller waits under its Context: when the context
// ends, the caller gets kind Canceled at once and the late reply is dropped
// (a handle that arrives for an abandoned open is closed on the server).
// A wait ends with the reply, the context or the connection's end. A
// server that stops answering on a live connection (sshd answers the
// keepalives, the SFTP server behind it hangs) is noticed only by time: a
// caller that has waited kReplyStallLimit without the server answering any
// request in that time fails the connection with kind Timeout ("sftp: the
// server stopped answering ..."). Calls that must end sooner bring a
// context with a deadline.
//
// Failure of the connection (the channel or socket closes, the server sends
// a malformed packet, close() is called) fails every waiting and later
// request with the connection's error; the client never recovers. The cache
// that owns clients (service.h) notices with closed() and makes a new one.
//
// Thread safety: every public member may be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sftpclient/packet.h"
#include "ssh/handshake.h"

namespace vt::sftpclient {

// Bound on starting the subsystem: channel open, subsystem request, INIT and
// VERSION. A server that accepts the login and then stalls cannot leave a
// file pane loading for ever.
inline constexpr std::chrono::milliseconds kStartTimeout{15000};
// Keepalive interval of the connection (see ssh::ConnectionOwner): a server
// that stops answering fails every waiting request with "ssh: connection not
// responding" after three unanswered keepalives, 45 to 60 seconds.
inline constexpr std::chrono::milliseconds kKeepaliveInterval{15000};
// How long a waiting caller gives a server that answers nothing at all
// before the connection counts as dead. A transfer moves as long as
// replies come; this is its stall limit.
inline constexpr std::chrono::milliseconds kReplyStallLimit{60000};
// Requests in flight per file read or write (OpenSSH's own client keeps 64).
inline constexpr int kMaxInFlight = 64;
// Data per READ and per WRITE until the server's limits are known (never,
// from a server that states none).
inline constexpr uint32_t kChunkSize = proto::kMaxDataChunk;
// WRITE data in flight per file write: kMaxInFlight requests of kChunkSize,
// fewer of larger ones, so a write holds the same memory whatever the
// server allows. It is twice OpenSSH's channel window, so the window stays
// full while replies come back.
inline constexpr size_t kMaxWriteBytesInFlight = size_t{kMaxInFlight} * kChunkSize;
// READ data asked for at once per file read, on the same reckoning: it is
// also the receive window the client grants, so the answers to all of them
// fit in it.
inline constexpr size_t kMaxReadBytesInFlight = size_t{kMaxInFlight} * kChunkSize;
// Most entries one directory listing may hold. A server that keeps sending
// names (hostile or broken) would otherwise fill memory; a real folder this
// large cannot be shown or walked usefully anyway.
inline constexpr size_t kMaxListingEntries = 1000000;

// Produces the bytes of a write: fills at most `cap` bytes at `buf` and
// returns how many; 0 means the end. An error stops the write.
using WriteSource = std::function<Result<size_t>(char* buf, size_t cap)>;
// Takes the bytes of a read in file order. An error stops the read.
using ReadSink = std::function<Status(std::string_view bytes)>;

// Where a request hook (Client::setRequestHook) is called.
enum class RequestPoint {
  // On the calling thread, after the call's context was found running and
  // before the request is queued.
  Sending,
  // On the connection's owner thread, once the reply has arrived and before
  // the waiting caller sees it. A cancel of the caller's context here makes
  // the reply count as late: the caller gets kind Canceled, as if its
  // context had ended while the request was on its way.
  Replied,
};
// Sees each request: where, its type and its packet as sent (id 0; paths
// appear in it as plain text).
using RequestHook = std::function<void(RequestPoint, uint8_t type, std::string_view packet)>;

class Client {
 public:
  // Takes over the connected, authenticated `conn` (no other thread may touch
  // it again): on the calling thread opens a session channel, requests the
  // "sftp" subsystem and exchanges INIT/VERSION (version 3 is required), all
  // within `timeout` and under `ctx`, then hands the connection to its owner
  // thread (ssh/owner.h). TCP_NODELAY is set on the socket. On failure
  // everything is closed and the error returned ("sftp: ..."; kind Timeout or
  // Canceled where that is the reason). `ctx` governs only the start: later
  // calls each bring their own.
  static Result<std::shared_ptr<Client>> start(const Context& ctx, std::unique_ptr<ssh::SSHConnection> conn,
                                               std::chrono::milliseconds timeout = kStartTimeout,
                                               std::chrono::milliseconds keepaliveInterval = kKeepaliveInterval,
                                               std::chrono::milliseconds stallLimit = kReplyStallLimit);

  // Closes the connection (as close()) and ends the owner thread.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the channel and the connection. Waiting and later requests fail
  // with kind Closed ("sftp: connection closed"). Idempotent; returns once the
  // owner has let go, bounded (it never waits for ever on a dead peer).
  void close();
  // True once the connection has ended for any reason.
  bool closed() const;
  // Why the connection ended, if it did (close() gives kind Closed).
  std::optional<Error> failure() const;
  // True once the connection has failed, rather than been closed on
  // purpose (close(): shutdown, or a cache dropping it). Only a failure is
  // worth another try on a new connection.
  bool broken() const;

  // The server's VERSION reply (version number and extensions).
  const proto::VersionReply& serverVersion() const;
  bool hasExtension(std::string_view name) const;
  // Data per WRITE on this connection: kChunkSize until the server's
  // limits have come (never, from a server without limits@openssh.com),
  // then proto::writeChunkFor them. A write in progress takes the new size
  // from its next request on.
  uint32_t writeChunk() const;
  // Data per READ, likewise: kChunkSize until the limits have come, then
  // proto::readChunkFor them.
  uint32_t readChunk() const;
  // The most requests that were outstanding at once on this connection
  // (abandoned ones not counted): shows the pipelining at work, for tests
  // and diagnostics.
  size_t peakOutstanding() const;
  // Runs `hook` at the steps of every later request, so tests can end a
  // context or the connection at an exact step instead of hoping a timer
  // lands there. None is set by default.
  void setRequestHook(RequestHook hook);
  // When the server last answered a request (the start, before the first
  // answer). Callers with deadlines of their own measure silence with it.
  std::chrono::steady_clock::time_point lastReply() const;

  // ---- One request each. Status replies become errors through
  // proto::statusError (kind NotFound for "no such file"). ----
  Result<proto::Attrs> stat(const Context& ctx, std::string_view path);
  Result<proto::Attrs> lstat(const Context& ctx, std::string_view path);
  Result<std::string> realpath(const Context& ctx, std::string_view path);
  Result<std::string> readlink(const Context& ctx, std::string_view path);
  Status mkdir(const Context& ctx, std::string_view path, const proto::Attrs& attrs = {});
  Status rmdir(const Context& ctx, std::string_view path);
  Status remove(const Context& ctx, std::string_view path);
  // The plain RENAME (most servers refuse an existing target).
  Status rename(const Context& ctx, std::string_view from, std::string_view to);
  // posix-rename@openssh.com (replaces an existing target atomically); kind
  // Generic "sftp: server does not support posix-rename@openssh.com" when the
  // server did not offer it.
  Status posixRename(const Context& ctx, std::string_view from, std::string_view to);
  Status setstat(const Context& ctx, std::string_view path, const proto::Attrs& attrs);
  // Makes `linkPath` a symbolic link to `target`.
  Status symlink(const Context& ctx, std::string_view target, std::string_view linkPath);

  // A whole directory: OPENDIR, READDIR until end of file, CLOSE. Entries in
  // the server's order, "." and ".." included as the server sends them.
  // More than the listing limit (kMaxListingEntries unless set otherwise;
  // an empty batch counts as one) fails "directory listing of <path> has
  // more than <limit> entries".
  Result<std::vector<proto::NameEntry>> readDir(const Context& ctx, std::string_view path);
  // Lowers or raises the listing limit of this connection (tests use a
  // small one instead of a million files).
  void setListingLimit(size_t limit);

  // ---- Open files. A handle is the server's opaque text. ----
  Result<std::string> open(const Context& ctx, std::string_view path, uint32_t pflags, const proto::Attrs& attrs = {});
  // Closes a handle. The result matters for writes: a failed close can mean
  // the data did not reach the disk.
  Status closeHandle(const Context& ctx, std::string_view handle);
  Result<proto::Attrs> fstat(const Context& ctx, std::string_view handle);
  Status fsetstat(const Context& ctx, std::string_view handle, const proto::Attrs& attrs);

  // Reads from `offset` until end of file or `limit` bytes (UINT64_MAX: no
  // limit), with up to kMaxInFlight READs of readChunk() bytes and
  // kMaxReadBytesInFlight outstanding (two at first, one more for every full
  // reply, so a small file costs a couple of READs, not a pipeline of them
  // answered with end of file), handing the bytes to `sink`
  // in file order. Short reads (a server may return less than asked) are
  // followed up, never taken for the end. Returns the number of bytes read.
  Result<uint64_t> readFile(const Context& ctx, std::string_view handle, uint64_t offset, uint64_t limit,
                            const ReadSink& sink);
  // Writes what `source` yields at `offset` onward, in WRITEs of
  // writeChunk() bytes (the source is asked again until one is full; the
  // last may be shorter) with up to kMaxInFlight and kMaxWriteBytesInFlight
  // outstanding. Every WRITE's status is checked; the first failure is
  // returned (after the outstanding replies have come in or the context
  // ended). Returns the number of bytes written.
  Result<uint64_t> writeFile(const Context& ctx, std::string_view handle, uint64_t offset, const WriteSource& source);
  // writeFile of bytes in hand.
  Status writeAll(const Context& ctx, std::string_view handle, uint64_t offset, std::string_view data);

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vt::sftpclient
