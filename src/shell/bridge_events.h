#pragma once
// The events on their way from back-end threads to the page, with flow
// control per session, so that a flood (`yes`, a big `cat`) can neither
// freeze the page nor grow memory without bound, and one flooding tab does
// not hold back the others:
// - events are kept in one queue per session (events without a session id
//   share one more), and batches take from the queues in turn, so a tab's
//   keystroke echo does not wait behind megabytes of another tab's output;
//   within a session the page gets the events in the order they were
//   published;
// - a batch holds at most kMaxBatchBytes of text, so one script run in the
//   page stays short, and two batches travel at once, so the page has the
//   next one when it is done with one (the web process runs every batch it
//   has received back to back: more in flight only lengthens its stalls);
// - while two batches travel, the events of quiet sessions (a keystroke's
//   echo, a status) need not wait for one of them to come back: they go at
//   once in one small express batch, which the web process runs right after
//   the two. Only sessions with little queued and nothing undrawn in the
//   page count as quiet, so the express batch never carries a flood;
// - publishing a session's "terminal:data" waits while that session has
//   kMaxSessionPendingBytes queued here, or while the page reports more
//   than kMaxSessionBacklogChars of that session received and not drawn
//   yet. Waiting stops that session's output loop, its queue fills and its
//   reader stops reading the shell: the back pressure reaches the program
//   that prints, and nothing else waits. Other events never wait; they are
//   small, so memory stays within the two bounds times the sessions.
//
// The window shell's main thread takes batches, hands them to the page and
// reports each batch's end with the page's backlog; this class holds no
// reference to GTK, so its rules are tested without a window.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vt::shell {

class EventQueue {
 public:
  struct Limits {
    size_t maxBatchBytes = 256u << 10;
    size_t maxBatchesInFlight = 2;
    size_t maxSessionPendingBytes = 4u << 20;
    size_t maxSessionBacklogChars = 8u << 20;
    // A session is quiet while it has at most this much queued.
    size_t maxQuietBytes = 16u << 10;
  };

  struct Batch {
    std::string events;  // joined by commas, each "[name,payload]"
    bool express = false;
  };

  // `wake` asks the main side to call takeBatch soon; it is called without
  // the queue's lock, from any thread.
  explicit EventQueue(std::function<void()> wake);
  EventQueue(std::function<void()> wake, Limits limits);

  // Queues an event for the page. With `mayWait` (never on the thread that
  // takes batches), a session's "terminal:data" waits for room as described
  // above. Returns false when the event was dropped: it cannot be encoded
  // (`error` says why), or the queue has stopped.
  bool publish(const std::string& name, const Json& payload, bool mayWait, std::string* error = nullptr);

  // Main side. The next batch, or nothing when none may go now: a full
  // batch while fewer than two are in flight, else an express batch of the
  // quiet sessions' events while none is in flight. A batch returned counts
  // as in flight until batchDone.
  std::optional<Batch> takeBatch();
  // Main side. A batch has run in the page; `backlog` is what it reported
  // (see applyBacklog). True when another batch should be taken.
  bool batchDone(std::string_view backlog, bool express = false);
  // The page's undrawn characters: a JSON object from session id to count
  // (ids it leaves out have none), or, from an older page, one number for
  // all sessions (then every session's output waits on it).
  void applyBacklog(std::string_view backlog);

  // Main side, between batches: whether some session's output waits on the
  // page's backlog, so asking the page again is worth it. `startPoll` marks
  // one question outstanding (false when one is, or a batch will answer);
  // its answer goes to pollAnswered.
  bool backlogHigh() const;
  bool startPoll();
  void pollAnswered(std::string_view backlog);

  // No page to deliver to: drops what waits and releases waiting publishers.
  void dropAll();
  // Ends delivery: waiting publishers return, later events are dropped.
  void stop();

  // For tests.
  size_t pendingBytes(const std::string& session) const;
  size_t batchesInFlight() const;

 private:
  struct Stream {
    std::deque<std::string> events;
    size_t bytes = 0;    // of `events`
    size_t backlog = 0;  // the page's last figure
  };
  bool mayGoLocked(const std::string& session) const;
  bool quietLocked(const Stream& st) const;
  bool backlogHighLocked() const;
  void applyBacklogLocked(std::string_view backlog);
  void eraseIdleLocked(const std::string& session);
  std::function<void()> wake_;
  Limits limits_;

  mutable std::mutex mu_;
  std::condition_variable room_;
  std::map<std::string, Stream> streams_;
  // Sessions with events waiting, in the order batches visit them.
  std::deque<std::string> turn_;
  size_t globalBacklog_ = 0;  // an older page's single figure
  size_t inFlight_ = 0;
  size_t expressInFlight_ = 0;
  bool takeAsked_ = false;  // wake_ called, takeBatch not run yet
  bool pollOutstanding_ = false;
  bool stopped_ = false;
};

}  // namespace vt::shell
