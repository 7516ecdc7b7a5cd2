#include "sftpclient/client.h"

#include <libssh/libssh.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "base/json.h"
#include "ssh/owner.h"

namespace vt::sftpclient {

using Clock = std::chrono::steady_clock;
using namespace proto;

namespace {
// READs a file read starts with (see readFile).
constexpr size_t kReadStartWindow = 2;

// Channel data taken per read call.
constexpr uint32_t kReadChunk = 64 * 1024;
// The receive window we grant the server. libssh keeps it near 1.25 MB by
// itself, which caps a download at 1.25 MB per round trip: 25 MB/s at 50 ms,
// below OpenSSH's 2 MiB. One file read keeps 64 x 64 KiB = 4 MiB asked for,
// so the window matches that. libssh grows the window to what a read asks
// for (ssh_channel_read with a count larger than what is buffered plus the
// window sends the adjustment), so every kWindowRefill bytes taken one read
// asks for the whole window; that costs one small packet per refill instead
// of one per read. The buffer such a read may fill is allocated once and
// left untouched beyond what arrives, so its pages stay unbacked.
constexpr uint32_t kReceiveWindow = 4 * 1024 * 1024;
constexpr uint64_t kWindowRefill = kReceiveWindow / 4;
// Reads per I/O turn before the owner looks at posted work again.
constexpr int kReadsPerTurn = 64;

Error closedError() { return Error{ErrorKind::Closed, "sftp: connection closed"}; }
Error canceledError() { return Error{ErrorKind::Canceled, "sftp: operation was canceled"}; }

// A reply that cannot be decoded means the stream is no longer trusted.
Error badPacket(std::string_view what) {
  if (what.starts_with("sftp: ")) what.remove_prefix(6);
  return Error{ErrorKind::Generic, "sftp: bad packet from server: " + std::string(what)};
}

std::string libsshError(ssh_session s) {
  const char* e = s ? ssh_get_error(s) : nullptr;
  return e && *e ? e : "unknown error";
}

// Encoders take the request id; the client picks it only once the request
// is registered, and writes it in place: length (4 bytes), type (1), id (4).
void patchId(std::string& msg, uint32_t id) {
  msg[5] = char(id >> 24);
  msg[6] = char(id >> 16);
  msg[7] = char(id >> 8);
  msg[8] = char(id);
}

struct Reply {
  uint8_t type = 0;
  uint32_t id = 0;
  std::string body;

  Packet packet() const {
    Packet p;
    p.type = type;
    p.hasId = true;
    p.id = id;
    p.body = body;
    return p;
  }
};

// One waiting thread; the replies to its requests and its context's end
// wake it.
struct Waiter {
  std::condition_variable cv;
  bool canceled = false;  // guarded by Impl::mu
};

// One request in the pending table. Guarded by Impl::mu.
struct Slot {
  std::shared_ptr<Waiter> waiter;
  uint8_t request = 0;
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting: the reply is dropped
  bool limitsQuery = false;  // the client's own limits@openssh.com, no caller
  std::string sent;        // the request's packet, kept only for a request hook
  std::optional<Error> error;
  Reply reply;
};

}  // namespace

struct Client::Impl {
  // Set before the client is handed out; constant afterwards.
  std::shared_ptr<ssh::ConnectionOwner> owner;
  VersionReply version;

  mutable std::mutex mu;
  uint32_t nextId = 1;
  std::unordered_map<uint32_t, std::shared_ptr<Slot>> pending;
  std::deque<std::string> outbox;  // requests the owner has not taken yet
  std::optional<Error> failure;
  size_t live = 0;  // pending requests somebody still waits for
  size_t peak = 0;
  // When the server last answered anything; with `stallLimit` it decides
  // that a server has stopped answering.
  std::chrono::steady_clock::time_point lastReply = std::chrono::steady_clock::now();
  std::chrono::milliseconds stallLimit = kReplyStallLimit;
  std::atomic<size_t> listingLimit{kMaxListingEntries};
  std::atomic<uint32_t> writeChunk{kChunkSize};
  std::atomic<uint32_t> readChunk{kChunkSize};
  std::shared_ptr<const RequestHook> hook;  // guarded by mu
  std::atomic<bool> hooked{false};          // spares callers the lock when none is set

  // The owner thread's (the starting thread's until the owner runs).
  ssh_channel channel = nullptr;
  std::deque<std::string> writing;
  size_t written = 0;  // of writing.front()
  Framer framer;
  std::unique_ptr<char[]> rbuf{new char[kReceiveWindow]};
  uint64_t sinceRefill = kWindowRefill;  // the first read opens the window
  bool haveVersion = false;

  // ---- callers' side

  // Registers and queues one request; `encode` writes it with id 0.
  template <class Encode>
  Result<std::shared_ptr<Slot>> send(const std::shared_ptr<Waiter>& w, uint8_t request, Encode encode) {
    std::string msg;
    if (Status st = encode(msg, 0); !st) return fail(st.error());
    auto slot = std::make_shared<Slot>();
    slot->waiter = w;
    slot->request = request;
    if (auto h = hooked.load(std::memory_order_relaxed) ? hookNow() : nullptr) {
      (*h)(RequestPoint::Sending, request, msg);
      slot->sent = msg;
    }
    {
      std::lock_guard lk(mu);
      if (failure) return fail(*failure);
      patchId(msg, registerLocked(slot));
      outbox.push_back(std::move(msg));
      live++;
      peak = std::max(peak, live);
    }
    owner->wake();
    return slot;
  }

  std::shared_ptr<const RequestHook> hookNow() {
    std::lock_guard lk(mu);
    return hook;
  }

  uint32_t registerLocked(const std::shared_ptr<Slot>& slot) {
    uint32_t id;
    do {
      id = nextId++;
    } while (pending.contains(id));
    pending.emplace(id, slot);
    return id;
  }

  // Waits for the reply to `slot` or the end of the caller's context.
  // A server that answers nothing at all for `stallLimit` while the caller
  // waits has stopped (the keepalives cannot tell when sshd still answers
  // and only the SFTP server hangs): the connection is failed, which ends
  // every request on it and makes the cache connect afresh.
  Result<Reply> wait(const std::shared_ptr<Slot>& slot) {
    std::unique_lock lk(mu);
    const auto since = std::chrono::steady_clock::now();
    auto answered = [&] { return slot->done || slot->waiter->canceled; };
    while (!answered()) {
      const auto until = std::max(since, lastReply) + stallLimit;
      if (slot->waiter->cv.wait_until(lk, until, answered)) break;
      if (std::chrono::steady_clock::now() < std::max(since, lastReply) + stallLimit) continue;
      lk.unlock();
      Error why{ErrorKind::Timeout, "sftp: the server stopped answering (no reply for " +
                                        std::to_string(stallLimit.count() / 1000) + " s)"};
      failAll(why);
      owner->requestClose(why);
      lk.lock();
    }
    if (!slot->done) {
      abandonLocked(slot);
      return fail(canceledError());
    }
    if (slot->error) return fail(*slot->error);
    return std::move(slot->reply);
  }

  // The caller no longer wants the reply. A handle that came or comes back
  // for it is closed, so the server does not keep the file open.
  void abandonLocked(const std::shared_ptr<Slot>& slot) {
    if (!slot->done) {
      if (!slot->abandoned) live--;
      slot->abandoned = true;
      return;
    }
    if (!slot->error && slot->reply.type == kFxpHandle &&
        (slot->request == kFxpOpen || slot->request == kFxpOpendir)) {
      slot->request = 0;  // once
      if (auto h = decodeHandle(slot->reply.packet())) {
        closeQuietlyLocked(*h);
        if (owner) owner->wake();
      }
    }
  }

  // Asks for the server's limits without anybody waiting for the answer:
  // a connection's first requests (a listing, a small file) need none, and
  // waiting would add a round trip to every start. The answer, when it
  // comes, sets writeChunk and readChunk; until then, and from a server that
  // refuses or garbles it, requests keep kChunkSize, which every server takes.
  void askLimitsLocked() {
    std::string msg;
    if (!encodeLimits(msg, 0)) return;
    auto slot = std::make_shared<Slot>();
    slot->request = kFxpExtended;
    slot->abandoned = true;
    slot->limitsQuery = true;
    patchId(msg, registerLocked(slot));
    outbox.push_back(std::move(msg));
  }

  void takeLimits(const Packet& p) {
    if (p.type != kFxpExtendedReply) return;
    if (auto l = decodeLimits(p)) {
      writeChunk.store(writeChunkFor(*l), std::memory_order_relaxed);
      readChunk.store(readChunkFor(*l), std::memory_order_relaxed);
    }
  }

  // Sends CLOSE for `handle`; its reply is dropped.
  void closeQuietlyLocked(std::string_view handle) {
    if (failure) return;
    std::string msg;
    if (!encodeClose(msg, 0, handle)) return;
    auto slot = std::make_shared<Slot>();
    slot->request = kFxpClose;
    slot->abandoned = true;
    patchId(msg, registerLocked(slot));
    outbox.push_back(std::move(msg));
  }

  // Ends the connection: every waiting and later request fails with `why`
  // (the first failure is kept).
  void failAll(const Error& why) {
    std::vector<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard lk(mu);
      if (!failure) failure = why;
      for (auto& [id, slot] : pending) {
        slot->done = true;
        slot->error = *failure;
        if (slot->waiter) wake.push_back(slot->waiter);
      }
      pending.clear();
      outbox.clear();
      live = 0;
    }
    for (auto& w : wake) w->cv.notify_all();
  }

  // A reply the caller could not decode: the stream cannot be trusted.
  Error failFromCaller(const Error& e) {
    Error why = badPacket(e.message);
    failAll(why);
    owner->requestClose(why);
    return why;
  }

  // ---- the owner's side

  // Writes what is queued, as far as the server's window allows. A short
  // write keeps the rest for the turn after the window opens again.
  Status flush() {
    {
      std::lock_guard lk(mu);
      while (!outbox.empty()) {
        writing.push_back(std::move(outbox.front()));
        outbox.pop_front();
      }
    }
    while (!writing.empty()) {
      const std::string& m = writing.front();
      uint32_t window = ssh_channel_window_size(channel);
      if (window == 0) return ok();  // the server's window adjustment wakes the owner
      size_t left = m.size() - written;
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(left, window));
      int rc = ssh_channel_write(channel, m.data() + written, n);
      if (rc < 0) return fail("sftp: write: " + libsshError(ssh_channel_get_session(channel)));
      if (rc == 0) return ok();
      written += static_cast<size_t>(rc);
      if (written == m.size()) {
        writing.pop_front();
        written = 0;
      }
    }
    return ok();
  }

  // Takes what the channel holds and hands the replies to their waiters.
  // True when the turn ended with data left.
  Result<bool> receive() {
    ssh_session s = ssh_channel_get_session(channel);
    for (int i = 0; i < kReadsPerTurn; i++) {
      int avail = ssh_channel_poll(channel, 0);
      if (avail == SSH_EOF) return fail(Error{ErrorKind::Generic, "sftp: the server ended the session"});
      if (avail < 0) return fail("sftp: read: " + libsshError(s));
      if (avail == 0) {
        if (ssh_channel_is_closed(channel))
          return fail(Error{ErrorKind::Generic, "sftp: the server ended the session"});
        return false;
      }
      uint32_t count = std::min<uint32_t>(static_cast<uint32_t>(avail), kReadChunk);
      if (sinceRefill >= kWindowRefill) {
        count = kReceiveWindow;
        sinceRefill = 0;
      }
      int n = ssh_channel_read(channel, rbuf.get(), count, 0);
      if (n < 0) return fail("sftp: read: " + libsshError(s));
      if (n == 0) return false;
      sinceRefill += static_cast<uint64_t>(n);
      framer.feed(std::string_view(rbuf.get(), static_cast<size_t>(n)));
      if (Status st = dispatch(); !st) return fail(st.error());
    }
    return true;
  }

  // What the server writes to standard error is not ours to show; it is
  // taken so it cannot fill the window.
  void discardStderr() {
    char buf[4096];
    while (ssh_channel_poll(channel, 1) > 0)
      if (ssh_channel_read(channel, buf, sizeof buf, 1) <= 0) break;
  }

  Status dispatch() {
    for (;;) {
      auto next = framer.next();
      if (!next) return fail(badPacket(next.error().message));
      if (!*next) return ok();
      const Packet& p = **next;
      if (!p.hasId) {
        if (p.type != kFxpVersion || haveVersion)
          return fail(badPacket("unexpected packet of type " + std::to_string(p.type)));
        auto v = decodeVersion(p);
        if (!v) return fail(badPacket(v.error().message));
        version = std::move(*v);
        haveVersion = true;
        continue;
      }
      std::shared_ptr<Waiter> w;
      {
        std::unique_lock lk(mu);
        auto it = pending.find(p.id);
        if (it == pending.end()) return fail(badPacket("reply to unknown request " + std::to_string(p.id)));
        auto slot = std::move(it->second);
        pending.erase(it);
        lastReply = std::chrono::steady_clock::now();
        if (hook && !slot->abandoned) {
          auto h = hook;
          lk.unlock();
          (*h)(RequestPoint::Replied, slot->request, slot->sent);
          lk.lock();
          if (failure) {
            // The connection ended meanwhile; failAll no longer saw this
            // request in the table.
            if (!slot->abandoned) {
              slot->done = true;
              slot->error = *failure;
              w = slot->waiter;
            }
            lk.unlock();
            if (w) w->cv.notify_all();
            return fail(*failure);
          }
          // The caller's context ended before it saw the reply: the reply
          // is as late as one that came after the caller gave up.
          if (!slot->abandoned && slot->waiter->canceled) {
            slot->abandoned = true;
            live--;
          }
        }
        if (slot->abandoned) {
          if (slot->limitsQuery) takeLimits(p);
          if (p.type == kFxpHandle && (slot->request == kFxpOpen || slot->request == kFxpOpendir)) {
            auto h = decodeHandle(p);
            if (!h) return fail(badPacket(h.error().message));
            closeQuietlyLocked(*h);
          }
          continue;
        }
        live--;
        slot->reply.type = p.type;
        slot->reply.id = p.id;
        slot->reply.body.assign(p.body);
        slot->done = true;
        w = slot->waiter;
      }
      w->cv.notify_all();
    }
  }

  Result<bool> io() {
    if (Status st = flush(); !st) return fail(st.error());
    auto more = receive();
    discardStderr();
    if (!more) return more;
    // Replies may have asked for CLOSEs of abandoned handles.
    if (Status st = flush(); !st) return fail(st.error());
    return more;
  }

  void ended(const Error& why) {
    failAll(why);
    if (channel) {
      ssh_channel_close(channel);
      ssh_channel_free(channel);
      channel = nullptr;
    }
  }
};

namespace {

// One public call: its waiter, woken by its context's end, and the requests
// it has in flight, abandoned when the call returns without their replies.
class Call {
 public:
  Call(const std::shared_ptr<Client::Impl>& impl, const Context& ctx)
      : impl_(impl), ctx_(ctx), waiter_(std::make_shared<Waiter>()) {
    auto w = waiter_;
    std::weak_ptr<Client::Impl> weak = impl;
    hook_ = ctx_.onCancel([weak, w] {
      auto im = weak.lock();
      if (!im) return;
      {
        std::lock_guard lk(im->mu);
        w->canceled = true;
      }
      w->cv.notify_all();
    });
  }
  ~Call() {
    ctx_.removeCallback(hook_);
    std::lock_guard lk(impl_->mu);
    for (auto& s : inFlight_) impl_->abandonLocked(s);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  template <class Encode>
  Result<std::shared_ptr<Slot>> send(uint8_t request, Encode encode) {
    if (ctx_.cancelled()) return fail(canceledError());
    auto s = impl_->send(waiter_, request, encode);
    if (s) inFlight_.push_back(*s);
    return s;
  }

  Result<Reply> wait(const std::shared_ptr<Slot>& slot) {
    auto r = impl_->wait(slot);
    std::erase(inFlight_, slot);
    return r;
  }

  template <class Encode>
  Result<Reply> request(uint8_t type, Encode encode) {
    auto s = send(type, encode);
    if (!s) return fail(s.error());
    return wait(*s);
  }

  Client::Impl& impl() { return *impl_; }

  // The reply decoded by `decode`; a reply that does not decode fails the
  // connection. A STATUS reply where another type was expected becomes its
  // error.
  template <class T>
  Result<T> expect(const Result<Reply>& r, uint8_t want, Result<T> (*decode)(const Packet&)) {
    if (!r) return fail(r.error());
    Packet p = r->packet();
    if (p.type == kFxpStatus && want != kFxpStatus) {
      auto st = decodeStatus(p);
      if (!st) return fail(impl_->failFromCaller(st.error()));
      if (st->code == kFxOk) return fail(impl_->failFromCaller(Error{ErrorKind::Generic, "success status where a "
                                                                                          "reply was expected"}));
      return fail(statusError(*st));
    }
    auto v = decode(p);
    if (!v) return fail(impl_->failFromCaller(v.error()));
    return v;
  }

  Status expectOk(const Result<Reply>& r) {
    auto st = expect<StatusReply>(r, kFxpStatus, decodeStatus);
    if (!st) return fail(st.error());
    return checkStatus(*st);
  }

 private:
  std::shared_ptr<Client::Impl> impl_;
  Context ctx_;
  std::shared_ptr<Waiter> waiter_;
  uint64_t hook_ = 0;
  std::vector<std::shared_ptr<Slot>> inFlight_;
};

// Frees the channel before the session goes, on a failed start.
struct StartGuard {
  Client::Impl& impl;
  bool armed = true;
  ~StartGuard() {
    if (armed && impl.channel) {
      ssh_channel_free(impl.channel);
      impl.channel = nullptr;
    }
  }
};

std::string msText(std::chrono::milliseconds d) { return std::to_string(d.count()) + "ms"; }

}  // namespace

Result<std::shared_ptr<Client>> Client::start(const Context& ctx, std::unique_ptr<ssh::SSHConnection> conn,
                                              std::chrono::milliseconds timeout, std::chrono::milliseconds keepaliveInterval,
                                              std::chrono::milliseconds stallLimit) {
  if (!conn || !conn->session()) return fail("sftp: no connection");
  ssh_session s = conn->session();
  // Small requests must not wait for Nagle's algorithm (synchronous
  // exchanges fell to a few MiB/s without this). libssh applies its own
  // option only to sockets it connects itself, so the socket gets it here.
  int one = 1;
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &one);
  if (conn->fd() >= 0) ::setsockopt(conn->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  auto impl = std::make_shared<Impl>();
  impl->stallLimit = stallLimit;
  StartGuard guard{*impl};
  const auto deadline = Clock::now() + timeout;
  auto waitMore = [&](const char* what) -> Status {
    if (Status w = ssh::waitSession(ctx, s, deadline); !w) {
      auto kind = w.error().kind;
      if (kind == ErrorKind::Timeout) return fail(std::string("sftp: ") + what + ": timed out after " + msText(timeout), kind);
      if (kind == ErrorKind::Canceled) return fail(std::string("sftp: ") + what + ": operation was canceled", kind);
      return fail(std::string("sftp: ") + what + ": " + w.error().message, kind);
    }
    return ok();
  };
  auto pump = [&](const char* what, auto call) -> Status {
    for (;;) {
      int rc = call();
      if (rc == SSH_OK) return ok();
      if (rc != SSH_AGAIN) return fail(std::string("sftp: ") + what + ": " + libsshError(s));
      if (Status st = waitMore(what); !st) return st;
    }
  };

  impl->channel = ssh_channel_new(s);
  if (!impl->channel) return fail("sftp: open session channel: " + libsshError(s));
  if (Status st = pump("open session channel", [&] { return ssh_channel_open_session(impl->channel); }); !st)
    return fail(st.error());
  if (Status st = pump("subsystem request", [&] { return ssh_channel_request_subsystem(impl->channel, "sftp"); });
      !st)
    return fail(st.error());

  std::string init;
  encodeInit(init);
  impl->writing.push_back(std::move(init));
  while (!impl->haveVersion) {
    if (Status st = impl->flush(); !st) return fail(st.error());
    auto more = impl->receive();
    if (!more) return fail(more.error());
    if (impl->haveVersion) break;
    if (!*more)
      if (Status st = waitMore("version exchange"); !st) return fail(st.error());
  }
  if (impl->version.version != kVersion)
    return fail("sftp: server speaks protocol version " + std::to_string(impl->version.version) +
                ", version 3 is required");
  if (impl->version.hasExtension(kLimits)) {
    // The owner sends it on its first turn.
    std::lock_guard lk(impl->mu);
    impl->askLimitsLocked();
  }

  ssh::ConnectionOwner::Hooks hooks;
  hooks.io = [impl](ssh_session) { return impl->io(); };
  hooks.ended = [impl](const Error& why) { impl->ended(why); };
  hooks.keepaliveInterval = keepaliveInterval;
  guard.armed = false;  // from here the owner frees the channel
  auto owner = ssh::ConnectionOwner::start(std::move(conn), std::move(hooks), "vt-sftp-owner");
  if (!owner) {
    // The hooks, and with them the connection, went with the failed owner;
    // the channel was freed with its session.
    impl->channel = nullptr;
    return fail("sftp: " + owner.error().message);
  }
  impl->owner = std::move(*owner);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { close(); }

void Client::close() {
  impl_->failAll(closedError());
  impl_->owner->requestClose(closedError());
  impl_->owner->close();
}

bool Client::closed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->failure.has_value();
}

std::optional<Error> Client::failure() const {
  std::lock_guard lk(impl_->mu);
  return impl_->failure;
}

bool Client::broken() const {
  std::lock_guard lk(impl_->mu);
  return impl_->failure && !impl_->failure->is(ErrorKind::Closed);
}

const VersionReply& Client::serverVersion() const { return impl_->version; }

bool Client::hasExtension(std::string_view name) const { return impl_->version.hasExtension(name); }

uint32_t Client::writeChunk() const { return impl_->writeChunk.load(std::memory_order_relaxed); }
uint32_t Client::readChunk() const { return impl_->readChunk.load(std::memory_order_relaxed); }

void Client::setListingLimit(size_t limit) { impl_->listingLimit.store(limit); }

void Client::setRequestHook(RequestHook hook) {
  std::lock_guard lk(impl_->mu);
  impl_->hook = hook ? std::make_shared<const RequestHook>(std::move(hook)) : nullptr;
  impl_->hooked.store(impl_->hook != nullptr);
}

std::chrono::steady_clock::time_point Client::lastReply() const {
  std::lock_guard lk(impl_->mu);
  return impl_->lastReply;
}

size_t Client::peakOutstanding() const {
  std::lock_guard lk(impl_->mu);
  return impl_->peak;
}

// ---- single requests

namespace {

Result<std::string> singleName(Call& call, const Result<Reply>& r) {
  auto names = call.expect<std::vector<NameEntry>>(r, kFxpName, decodeName);
  if (!names) return fail(names.error());
  if (names->size() != 1)
    return fail(call.impl().failFromCaller(
        Error{ErrorKind::Generic, "NAME reply with " + std::to_string(names->size()) + " names where one was expected"}));
  return std::move(names->front().filename);
}

}  // namespace

Result<Attrs> Client::stat(const Context& ctx, std::string_view path) {
  Call call(impl_, ctx);
  auto r = call.request(kFxpStat, [&](std::string& out, uint32_t id) { return encodeStat(out, id, path); });
  return call.expect<Attrs>(r, kFxpAttrs, decodeAttrsReply);
}

Result<Attrs> Client::lstat(const Context& ctx, std::string_view path) {
  Call call(impl_, ctx);
  auto r = call.request(kFxpLstat, [&](std::string& out, uint32_t id) { return encodeLstat(out, id, path); });
  return call.expect<Attrs>(r, kFxpAttrs, decodeAttrsReply);
}

Result<std::string> Client::realpath(const Context& ctx, std::string_view path) {
  Call call(impl_, ctx);
  auto r = call.request(kFxpRealpath, [&](std::string& out, uint32_t id) { return encodeRealpath(out, id, path); });
  return singleName(call, r);
}

Result<std::string> Client::readlink(const Context& ctx, std::string_view path) {
  Call call(impl_, ctx);
  auto r = call.request(kFxpReadlink, [&](std::string& out, uint32_t id) { return encodeReadlink(out, id, path); });
  return singleName(call, r);
}

Status Client::mkdir(const Context& ctx, std::string_view path, const Attrs& attrs) {
  Call call(impl_, ctx);
  return call.expectOk(
      call.request(kFxpMkdir, [&](std::string& out, uint32_t id) { return encodeMkdir(out, id, path, attrs); }));
}

Status Client::rmdir(const Context& ctx, std::string_view path) {
  Call call(impl_, ctx);
  return call.expectOk(
      call.request(kFxpRmdir, [&](std::string& out, uint32_t id) { return encodeRmdir(out, id, path); }));
}

Status Client::remove(const Context& ctx, std::string_view path) {
  Call call(impl_, ctx);
  return call.expectOk(
      call.request(kFxpRemove, [&](std::string& out, uint32_t id) { return encodeRemove(out, id, path); }));
}

Status Client::rename(const Context& ctx, std::string_view from, std::string_view to) {
  Call call(impl_, ctx);
  return call.expectOk(
      call.request(kFxpRename, [&](std::string& out, uint32_t id) { return encodeRename(out, id, from, to); }));
}

Status Client::posixRename(const Context& ctx, std::string_view from, std::string_view to) {
  if (!hasExtension(kPosixRename))
    return fail("sftp: server does not support " + std::string(kPosixRename));
  Call call(impl_, ctx);
  return call.expectOk(call.request(
      kFxpExtended, [&](std::string& out, uint32_t id) { return encodePosixRename(out, id, from, to); }));
}

Status Client::setstat(const Context& ctx, std::string_view path, const Attrs& attrs) {
  Call call(impl_, ctx);
  return call.expectOk(
      call.request(kFxpSetstat, [&](std::string& out, uint32_t id) { return encodeSetstat(out, id, path, attrs); }));
}

Status Client::symlink(const Context& ctx, std::string_view target, std::string_view linkPath) {
  Call call(impl_, ctx);
  return call.expectOk(call.request(
      kFxpSymlink, [&](std::string& out, uint32_t id) { return encodeSymlink(out, id, target, linkPath); }));
}

Result<std::string> Client::open(const Context& ctx, std::string_view path, uint32_t pflags, const Attrs& attrs) {
  Call call(impl_, ctx);
  auto r = call.request(kFxpOpen,
                        [&](std::string& out, uint32_t id) { return encodeOpen(out, id, path, pflags, attrs); });
  return call.expect<std::string>(r, kFxpHandle, decodeHandle);
}

Status Client::closeHandle(const Context& ctx, std::string_view handle) {
  Call call(impl_, ctx);
  return call.expectOk(
      call.request(kFxpClose, [&](std::string& out, uint32_t id) { return encodeClose(out, id, handle); }));
}

Result<Attrs> Client::fstat(const Context& ctx, std::string_view handle) {
  Call call(impl_, ctx);
  auto r = call.request(kFxpFstat, [&](std::string& out, uint32_t id) { return encodeFstat(out, id, handle); });
  return call.expect<Attrs>(r, kFxpAttrs, decodeAttrsReply);
}

Status Client::fsetstat(const Context& ctx, std::string_view handle, const Attrs& attrs) {
  Call call(impl_, ctx);
  return call.expectOk(call.request(
      kFxpFsetstat, [&](std::string& out, uint32_t id) { return encodeFsetstat(out, id, handle, attrs); }));
}

Result<std::vector<NameEntry>> Client::readDir(const Context& ctx, std::string_view path) {
  Call call(impl_, ctx);
  auto r = call.request(kFxpOpendir, [&](std::string& out, uint32_t id) { return encodeOpendir(out, id, path); });
  auto handle = call.expect<std::string>(r, kFxpHandle, decodeHandle);
  if (!handle) return fail(handle.error());
  std::vector<NameEntry> all;
  std::optional<Error> err;
  const size_t limit = impl_->listingLimit.load();
  size_t counted = 0;
  for (;;) {
    auto rr = call.request(kFxpReaddir, [&](std::string& out, uint32_t id) { return encodeReaddir(out, id, *handle); });
    if (rr && rr->type == kFxpStatus) {
      auto st = decodeStatus(rr->packet());
      if (!st) {
        err = call.impl().failFromCaller(st.error());
      } else if (st->code != kFxEof) {
        err = statusError(*st);
      }
      break;
    }
    auto batch = call.expect<std::vector<NameEntry>>(rr, kFxpName, decodeName);
    if (!batch) {
      err = batch.error();
      break;
    }
    // Empty batches count too: a server answering READDIR with no names
    // for ever must not keep us asking.
    counted += std::max<size_t>(batch->size(), 1);
    if (counted > limit) {
      err = Error{ErrorKind::Generic, "directory listing of " + toValidUTF8(path) + " has more than " +
                                          std::to_string(limit) + " entries"};
      break;
    }
    std::move(batch->begin(), batch->end(), std::back_inserter(all));
  }
  if (err) {
    // The caller may have gone (its context ended): the handle is closed
    // without waiting.
    std::lock_guard lk(impl_->mu);
    impl_->closeQuietlyLocked(*handle);
    impl_->owner->wake();
    return fail(*err);
  }
  if (Status st = call.expectOk(call.request(
          kFxpClose, [&](std::string& out, uint32_t id) { return encodeClose(out, id, *handle); }));
      !st)
    return fail(st.error());
  return all;
}

// ---- pipelined file transfers

Result<uint64_t> Client::readFile(const Context& ctx, std::string_view handle, uint64_t offset, uint64_t limit,
                                  const ReadSink& sink) {
  Call call(impl_, ctx);
  struct Req {
    uint64_t offset;
    uint32_t length;
    std::shared_ptr<Slot> slot;
  };
  const uint64_t end = limit > std::numeric_limits<uint64_t>::max() - offset ? std::numeric_limits<uint64_t>::max()
                                                                              : offset + limit;
  std::deque<Req> inFlight;
  size_t inFlightBytes = 0;
  uint64_t next = offset;  // where the next new READ starts
  uint64_t total = 0;
  bool atEnd = false;
  // Requests allowed out: a few at first, one more for every full reply,
  // up to kMaxInFlight. Reading ahead blindly would cost a small file a
  // pipeline of READs, all but one answered with end of file; a large file
  // reaches the full pipeline within a few round trips.
  size_t window = kReadStartWindow;
  // A server may answer less than a READ asks for although it stated more
  // (its real limit is lower): the rest is asked for again, and later READs
  // ask only for what it gives, as OpenSSH's client does. Their answers are
  // then full, so the pipeline grows; otherwise every piece would take
  // several round trips with two requests out.
  uint32_t readCap = kMaxReadChunk;
  std::optional<Error> err;
  auto sendRead = [&](uint64_t off, uint32_t len) -> Result<std::shared_ptr<Slot>> {
    return call.send(kFxpRead, [&](std::string& out, uint32_t id) { return encodeRead(out, id, handle, off, len); });
  };

  for (;;) {
    while (!atEnd && !err && inFlight.size() < window && next < end) {
      // Taken afresh for every READ: the server's limits may arrive while
      // the first file of a connection is on its way.
      const uint32_t chunk = std::min({readChunk(), kMaxReadChunk, readCap});
      uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(chunk, end - next));
      if (!inFlight.empty() && inFlightBytes + len > kMaxReadBytesInFlight) break;
      auto s = sendRead(next, len);
      if (!s) return fail(s.error());
      inFlight.push_back(Req{next, len, *s});
      inFlightBytes += len;
      next += len;
    }
    if (inFlight.empty()) break;
    Req req = std::move(inFlight.front());
    inFlight.pop_front();
    inFlightBytes -= req.length;
    auto r = call.wait(req.slot);
    // The context's end or the connection's: nothing more will come.
    if (!r) return fail(r.error());
    if (atEnd || err) continue;  // only draining
    if (r->type == kFxpStatus) {
      auto st = decodeStatus(r->packet());
      if (!st) return fail(impl_->failFromCaller(st.error()));
      if (st->code == kFxEof)
        atEnd = true;
      else
        err = statusError(*st);
      continue;
    }
    auto data = call.expect<std::string_view>(r, kFxpData, decodeData);
    if (!data) return fail(data.error());
    if (data->size() > req.length)
      return fail(impl_->failFromCaller(Error{ErrorKind::Generic, "DATA of " + std::to_string(data->size()) +
                                                                      " bytes for a READ of " +
                                                                      std::to_string(req.length)}));
    if (data->empty()) {  // no progress is as good as the end
      atEnd = true;
      continue;
    }
    if (Status st = sink(*data); !st) {
      err = st.error();
      continue;
    }
    total += data->size();
    if (data->size() == req.length) window = std::min(window + 1, static_cast<size_t>(kMaxInFlight));
    if (data->size() < req.length) {
      readCap = std::max(kMinReadChunk, static_cast<uint32_t>(data->size()));
      // A short read: the rest of this piece is asked for again and comes
      // before everything later, so the sink keeps getting file order.
      uint64_t off = req.offset + data->size();
      uint32_t len = req.length - static_cast<uint32_t>(data->size());
      auto s = sendRead(off, len);
      if (!s) return fail(s.error());
      inFlight.push_front(Req{off, len, *s});
      inFlightBytes += len;
    }
  }
  if (err) return fail(*err);
  return total;
}

Result<uint64_t> Client::writeFile(const Context& ctx, std::string_view handle, uint64_t offset,
                                   const WriteSource& source) {
  Call call(impl_, ctx);
  struct Req {
    uint32_t length;
    std::shared_ptr<Slot> slot;
  };
  std::deque<Req> inFlight;
  size_t inFlightBytes = 0;
  // Allocated at the largest size a server may allow, untouched beyond
  // what a source fills.
  auto buf = std::make_unique_for_overwrite<char[]>(kMaxWriteChunk);
  uint64_t next = offset;
  uint64_t total = 0;
  bool sourceDone = false;
  std::optional<Error> err;
  for (;;) {
    // Taken afresh for every WRITE: the server's limits may arrive while
    // the first file of a connection is on its way.
    uint32_t chunk = std::min(writeChunk(), kMaxWriteChunk);
    while (!sourceDone && !err && inFlight.size() < static_cast<size_t>(kMaxInFlight) &&
           (inFlight.empty() || inFlightBytes + chunk <= kMaxWriteBytesInFlight)) {
      // Full WRITEs, whatever pieces the source hands out: every request
      // costs the server a reply.
      size_t len = 0;
      while (len < chunk) {
        auto n = source(buf.get() + len, chunk - len);
        if (!n) {
          err = n.error();
          break;
        }
        if (*n == 0) {
          sourceDone = true;
          break;
        }
        len += std::min<size_t>(*n, chunk - len);
      }
      if (err || len == 0) break;
      std::string_view piece(buf.get(), len);
      auto s = call.send(kFxpWrite, [&](std::string& out, uint32_t id) { return encodeWrite(out, id, handle, next, piece); });
      if (!s) return fail(s.error());
      inFlight.push_back(Req{static_cast<uint32_t>(len), *s});
      inFlightBytes += len;
      next += len;
      chunk = std::min(writeChunk(), kMaxWriteChunk);
    }
    if (inFlight.empty()) break;
    Req req = std::move(inFlight.front());
    inFlight.pop_front();
    inFlightBytes -= req.length;
    Status st = call.expectOk(call.wait(req.slot));
    if (!st) {
      // The context's end or the connection's: nothing more will come.
      if (st.error().is(ErrorKind::Canceled) || closed()) return fail(st.error());
      if (!err) err = st.error();
      continue;
    }
    if (!err) total += req.length;
  }
  if (err) return fail(*err);
  return total;
}

Status Client::writeAll(const Context& ctx, std::string_view handle, uint64_t offset, std::string_view data) {
  size_t pos = 0;
  auto r = writeFile(ctx, handle, offset, [&](char* buf, size_t cap) -> Result<size_t> {
    size_t n = std::min(cap, data.size() - pos);
    std::memcpy(buf, data.data() + pos, n);
    pos += n;
    return n;
  });
  if (!r) return fail(r.error());
  return ok();
}

}  // namespace vt::sftpclient
