#include "ssh/owner.h"

#include <libssh/server.h>  // ssh_send_keepalive, which serves clients too
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace vt::ssh {

namespace {

// libssh takes at most 4 KiB off the socket per look. After a poll that
// found the socket ready, the owner lets it take up to this many more looks
// (256 KiB) before the I/O hook runs, so a bulk transfer costs one hook call
// per few hundred kilobytes instead of one per 4 KiB. None of them waits.
constexpr int kLooksPerTurn = 64;

std::string sessionError(ssh_session s) {
  const char* e = s ? ssh_get_error(s) : nullptr;
  // Taking in the server's reply to a keepalive records the refusal that
  // OpenSSH answers it with as the session's last error; that is no failure
  // and must not be reported as the cause of a later one.
  if (e && std::string_view(e).starts_with("Global request keepalive@")) return "";
  return e && *e ? e : "";
}

using Clock = std::chrono::steady_clock;

}  // namespace

struct ConnectionOwner::Core {
  // Shared with callers; guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void(ssh_session)>> posted;
  std::optional<Error> closeReason;  // an end was asked for
  bool loopEnded = false;
  bool released = false;  // the connection has been freed
  std::optional<Error> reason;
  std::thread::id ownerId;

  std::atomic<bool> wakePending{false};
  int wakeFd = -1;

  // Owner thread only.
  std::unique_ptr<SSHConnection> conn;
  Hooks hooks;
  ssh_event event = nullptr;
  bool wakeAdded = false;
  // Descriptors of hooks.watch now added to `event`, with their events.
  std::map<int, short> watched;
  std::vector<std::pair<int, short>> wanted;
  // Keepalives. libssh counts every packet it takes in from the server; any
  // packet since the last keepalive (its reply, a channel's data, anything)
  // shows the server is alive.
  ssh_counter_struct received{};
  uint64_t packetsAtKeepalive = 0;
  bool keepaliveSent = false;
  int unanswered = 0;
  Clock::time_point nextKeepalive{};

  Core() { wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~Core() {
    freeEvent();
    if (conn) conn->close();
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void wake() {
    if (wakePending.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }

  static int onWake(socket_t fd, int, void*) {
    uint64_t n;
    while (::read(fd, &n, sizeof n) > 0) {
    }
    return 0;
  }

  ssh_session session() const { return conn ? conn->session() : nullptr; }

  bool lost() const {
    ssh_session s = session();
    return !s || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
  }
  Error lostError() const {
    std::string why = sessionError(session());
    return Error{ErrorKind::Generic, "ssh: " + (why.empty() ? std::string("connection lost") : why)};
  }

  // Sends a keepalive when one is due; an error once too many went
  // unanswered.
  std::optional<Error> keepalive(Clock::time_point now) {
    if (hooks.keepaliveInterval.count() <= 0 || now < nextKeepalive) return std::nullopt;
    if (received.in_packets != packetsAtKeepalive)
      unanswered = 0;
    else if (keepaliveSent)
      unanswered++;
    packetsAtKeepalive = received.in_packets;
    if (unanswered >= std::max(1, hooks.keepaliveMisses)) return notRespondingError();
    // ssh_send_keepalive sends "keepalive@openssh.com" with want-reply only
    // when no global request is outstanding; when the reply to the previous
    // one has come, a call only takes that reply in and sends nothing. The
    // second call therefore sends in that case, and neither sends while the
    // previous request is still unanswered. Neither waits.
    ssh_send_keepalive(session());
    ssh_send_keepalive(session());
    keepaliveSent = true;
    nextKeepalive = now + hooks.keepaliveInterval;
    return std::nullopt;
  }

  // Longest poll: the idle limit, cut short by the next keepalive.
  int64_t idlePollMs() const {
    int64_t ms = kOwnerIdlePoll.count();
    if (hooks.keepaliveInterval.count() <= 0) return ms;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(nextKeepalive - Clock::now()).count();
    return std::clamp<int64_t>(left, 1, ms);
  }

  // Readiness is all the owner needs: the I/O hook does the reading and
  // writing on its next turn, which comes without further looks at the
  // connection (a watched descriptor stays ready until the hook serves it,
  // so every look would find it again).
  bool watchedReady = false;
  static int onWatched(socket_t, int, void* self) {
    static_cast<Core*>(self)->watchedReady = true;
    return 0;
  }

  // Brings the watched descriptors in line with what hooks.watch asks for.
  void syncWatched() {
    if (!hooks.watch && watched.empty()) return;
    wanted.clear();
    if (hooks.watch) hooks.watch(wanted);
    std::map<int, short> want;
    for (auto [fd, ev] : wanted)
      if (fd >= 0 && ev) want[fd] |= ev;
    for (auto it = watched.begin(); it != watched.end();) {
      auto w = want.find(it->first);
      if (w == want.end() || w->second != it->second) {
        ssh_event_remove_fd(event, it->first);
        it = watched.erase(it);
      } else {
        ++it;
      }
    }
    for (auto [fd, ev] : want)
      if (!watched.contains(fd) && ssh_event_add_fd(event, fd, ev, onWatched, this) == SSH_OK) watched[fd] = ev;
  }

  void freeEvent() {
    if (!event) return;
    for (auto& [fd, ev] : watched) ssh_event_remove_fd(event, fd);
    watched.clear();
    if (wakeAdded) ssh_event_remove_fd(event, wakeFd);
    if (session()) ssh_event_remove_session(event, session());
    ssh_event_free(event);
    event = nullptr;
    wakeAdded = false;
  }

  Error loop() {
    event = ssh_event_new();
    if (!event) return Error{ErrorKind::Generic, "ssh: cannot make an event loop"};
    if (ssh_event_add_session(event, session()) != SSH_OK)
      return Error{ErrorKind::Generic, "ssh: cannot poll the connection"};
    if (ssh_event_add_fd(event, wakeFd, POLLIN, onWake, this) != SSH_OK)
      return Error{ErrorKind::Generic, "ssh: cannot poll the wake-up descriptor"};
    wakeAdded = true;
    if (hooks.keepaliveInterval.count() > 0) {
      ssh_set_counters(session(), nullptr, &received);
      nextKeepalive = Clock::now() + hooks.keepaliveInterval;
    }

    std::deque<std::function<void(ssh_session)>> work;
    for (;;) {
      // Cleared before the queues are looked at: a wake after this point
      // writes the eventfd again, so the poll below cannot sleep through it.
      wakePending.store(false);
      {
        std::lock_guard lk(mu);
        if (closeReason) return *closeReason;
        work.swap(posted);
      }
      while (!work.empty()) {
        auto fn = std::move(work.front());
        work.pop_front();
        fn(session());
      }
      bool more = false;
      if (hooks.io) {
        auto r = hooks.io(session());
        if (!r) return r.error();
        more = *r;
      }
      if (lost()) return lostError();
      if (auto dead = keepalive(Clock::now())) return *dead;
      syncWatched();

      watchedReady = false;
      int rc = ssh_event_dopoll(event, more ? 0 : static_cast<int>(idlePollMs()));
      if (rc == SSH_ERROR) {
        if (lost()) return lostError();
        continue;
      }
      if (rc == SSH_OK) {
        for (int i = 0; i < kLooksPerTurn && !watchedReady; i++)
          if (ssh_event_dopoll(event, 0) != SSH_OK) break;
      }
    }
  }

  void run() {
    Error why = loop();
    std::deque<std::function<void(ssh_session)>> dropped;
    {
      std::lock_guard lk(mu);
      loopEnded = true;
      reason = why;
      dropped.swap(posted);
    }
    cv.notify_all();
    dropped.clear();
    if (hooks.ended) hooks.ended(why);
    if (session()) ssh_set_counters(session(), nullptr, nullptr);
    freeEvent();
    if (conn) {
      conn->close();
      conn.reset();
    }
    // The hooks may hold what holds this owner; letting them go breaks the
    // circle.
    hooks = {};
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
  }
};

Result<std::shared_ptr<ConnectionOwner>> ConnectionOwner::start(std::unique_ptr<SSHConnection> conn, Hooks hooks,
                                                                const std::string& threadName) {
  auto core = std::make_shared<Core>();
  core->conn = std::move(conn);
  core->hooks = std::move(hooks);
  if (core->wakeFd < 0) return fail(sysError("ssh: eventfd", errno));
  if (!core->session()) return fail("ssh: no connection to run");
  std::shared_ptr<ConnectionOwner> owner(new ConnectionOwner(core));
  try {
    std::string name = threadName.substr(0, 15);
    owner->thread_ = std::thread([core, name] {
      // Named, so a busy or stuck connection can be told apart in a debugger.
      pthread_setname_np(pthread_self(), name.c_str());
      {
        std::lock_guard lk(core->mu);
        core->ownerId = std::this_thread::get_id();
      }
      core->run();
    });
  } catch (const std::exception& e) {
    // The core and the connection in it go with `owner`.
    return fail(std::string("ssh: start connection thread: ") + e.what());
  }
  return owner;
}

ConnectionOwner::~ConnectionOwner() {
  if (!thread_.joinable()) return;
  bool released = close();
  // Once the connection is released the thread only returns: joining takes
  // no time. Otherwise it finishes alone with what it shares with nobody.
  if (released && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
  else
    thread_.detach();
}

bool ConnectionOwner::post(std::function<void(ssh_session)> fn) {
  {
    std::lock_guard lk(core_->mu);
    if (core_->closeReason || core_->loopEnded) return false;
    core_->posted.push_back(std::move(fn));
  }
  core_->wake();
  return true;
}

void ConnectionOwner::wake() { core_->wake(); }

void ConnectionOwner::requestClose(Error why) {
  {
    std::lock_guard lk(core_->mu);
    if (!core_->closeReason) core_->closeReason = std::move(why);
  }
  core_->wake();
}

bool ConnectionOwner::close(std::chrono::milliseconds bound) {
  requestClose();
  std::unique_lock lk(core_->mu);
  if (core_->ownerId == std::this_thread::get_id()) return core_->released;
  return core_->cv.wait_for(lk, bound, [&] { return core_->released; });
}

bool ConnectionOwner::ended() const {
  std::lock_guard lk(core_->mu);
  return core_->loopEnded;
}

std::optional<Error> ConnectionOwner::endReason() const {
  std::lock_guard lk(core_->mu);
  return core_->reason;
}

bool ConnectionOwner::onOwnerThread() const {
  std::lock_guard lk(core_->mu);
  return core_->ownerId == std::this_thread::get_id();
}

}  // namespace vt::ssh
