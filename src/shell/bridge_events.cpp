/*
 * Queues events as JSON text per session and hands them out in comma-joined batches, so one busy
 * session does not crowd out the others. publish adds an event and may call wake to ask for a
 * takeBatch; batchDone then frees the batch's slot and brings backlog figures, which hold back
 * later terminal data. A session stands in turn_ exactly while its stream has events, and
 * takeBatch relies on that when it reads a front event. The shared state is guarded by mu_, and
 * wake is called after the lock is released.
 */
#include "shell/bridge_events.h"

#include <utility>

namespace vt::shell {
namespace {

// Anything but a positive number counts as 0, and a fraction is cut: 2.7 gives 2.
size_t figure(const Json& j) {
  if (!j.is_number()) return 0;
  double v = j.get<double>();
  return v > 0 ? static_cast<size_t>(v) : 0;
}

}  // namespace

EventQueue::EventQueue(std::function<void()> wake) : EventQueue(std::move(wake), Limits{}) {}
EventQueue::EventQueue(std::function<void()> wake, Limits limits) : wake_(std::move(wake)), limits_(limits) {}

bool EventQueue::publish(const std::string& name, const Json& payload, bool mayWait, std::string* error) {
  auto encoded = dumpJSON(Json::array({name, payload}));
  if (!encoded) {
    if (error) *error = encoded.error().message;
    return false;
  }
  // Events without a sessionID string share the stream of the empty name, which keeps them in
  // order among themselves.
  std::string session;
  if (payload.is_object()) {
    auto it = payload.find("sessionID");
    if (it != payload.end() && it->is_string()) session = it->get<std::string>();
  }
  bool data = name == "terminal:data" && !session.empty();
  bool wake = false;
  {
    std::unique_lock lk(mu_);
    // Only terminal data of a named session waits. The check comes before the event is added, so a
    // stream can overshoot: with a pending limit of 100 bytes, one at 99 still takes an event of
    // 50. stop also ends the wait, and the event is then refused.
    if (data && mayWait) room_.wait(lk, [&] { return stopped_ || mayGoLocked(session); });
    if (stopped_) return false;
    Stream& st = streams_[session];
    if (st.events.empty()) turn_.push_back(session);
    st.bytes += encoded->size();
    st.events.push_back(std::move(*encoded));
    // takeAsked_ keeps this to one wake per take. With the normal slots full, a wake is of use
    // only if this stream, new event included, is still quiet and no express batch is out.
    if (!takeAsked_ &&
        (inFlight_ < limits_.maxBatchesInFlight || (expressInFlight_ == 0 && quietLocked(st)))) {
      takeAsked_ = true;
      wake = true;
    }
  }
  if (wake && wake_) wake_();
  return true;
}

bool EventQueue::mayGoLocked(const std::string& session) const {
  if (globalBacklog_ >= limits_.maxSessionBacklogChars) return false;
  auto it = streams_.find(session);
  if (it == streams_.end()) return true;
  return it->second.bytes < limits_.maxSessionPendingBytes && it->second.backlog < limits_.maxSessionBacklogChars;
}

bool EventQueue::quietLocked(const Stream& st) const {
  return st.bytes <= limits_.maxQuietBytes && st.backlog == 0 && globalBacklog_ == 0;
}

void EventQueue::eraseIdleLocked(const std::string& session) {
  auto it = streams_.find(session);
  if (it != streams_.end() && it->second.events.empty() && it->second.backlog == 0) streams_.erase(it);
}

std::optional<EventQueue::Batch> EventQueue::takeBatch() {
  Batch batch;
  std::string& out = batch.events;
  {
    std::lock_guard lk(mu_);
    takeAsked_ = false;
    if (stopped_ || turn_.empty()) return std::nullopt;
    if (inFlight_ >= limits_.maxBatchesInFlight) {
      if (expressInFlight_ > 0) return std::nullopt;
      // Every event of each quiet session, so its order holds.
      for (size_t n = turn_.size(); n > 0; n--) {
        // n starts at the queue's length, so each session is looked at once, and those put back
        // keep their order.
        std::string sid = std::move(turn_.front());
        turn_.pop_front();
        Stream& st = streams_[sid];
        if (!quietLocked(st)) {
          turn_.push_back(std::move(sid));
          continue;
        }
        for (auto& ev : st.events) {
          if (!out.empty()) out += ',';
          out += ev;
        }
        st.events.clear();
        st.bytes = 0;
        eraseIdleLocked(sid);
      }
      if (out.empty()) return std::nullopt;
      batch.express = true;
      expressInFlight_++;
      return batch;
    }
    size_t taken = 0;
    // One event per session in turn. A session whose next event does not
    // fit any more is passed over, so smaller events of other sessions
    // still make this batch; the batch ends when a whole round adds nothing.
    size_t passed = 0;
    while (!turn_.empty() && passed < turn_.size()) {
      std::string sid = std::move(turn_.front());
      turn_.pop_front();
      Stream& st = streams_[sid];
      std::string& ev = st.events.front();
      // The first event goes whatever its size, or one larger than maxBatchBytes would never
      // leave. With a limit of 100 and 80 taken, an event of 30 is passed over while one of 20
      // still fits.
      if (taken > 0 && taken + ev.size() > limits_.maxBatchBytes) {
        turn_.push_back(std::move(sid));
        passed++;
        continue;
      }
      passed = 0;
      if (taken > 0) out += ',';
      out += ev;
      taken += ev.size();
      st.bytes -= ev.size();
      st.events.pop_front();
      if (!st.events.empty())
        turn_.push_back(std::move(sid));
      else
        eraseIdleLocked(sid);
    }
    inFlight_++;
  }
  room_.notify_all();
  return batch;
}

// `express` must be the flag of the batch that ended, so that the right slot is freed. On true the
// caller has to call takeBatch: takeAsked_ is already set, and until a take clears it publish
// wakes nobody.
bool EventQueue::batchDone(std::string_view backlog, bool express) {
  bool more = false;
  {
    std::lock_guard lk(mu_);
    size_t& count = express ? expressInFlight_ : inFlight_;
    if (count > 0) count--;
    applyBacklogLocked(backlog);
    more = !stopped_ && !turn_.empty() && !takeAsked_;
    if (more) takeAsked_ = true;
  }
  room_.notify_all();
  return more;
}

void EventQueue::applyBacklog(std::string_view backlog) {
  {
    std::lock_guard lk(mu_);
    applyBacklogLocked(backlog);
  }
  room_.notify_all();
}

void EventQueue::applyBacklogLocked(std::string_view backlog) {
  auto parsed = parseJSON(backlog);
  if (!parsed) return;
  const Json& j = *parsed;
  if (!j.is_object() && !j.is_number()) return;
  // A report replaces the earlier one whole, so a session it does not name falls to 0: after {"a":
  // 5} only a has a backlog. Text that does not parse has returned above and left the old figures.
  for (auto& [sid, st] : streams_) st.backlog = 0;
  globalBacklog_ = 0;
  if (j.is_number()) {
    globalBacklog_ = figure(j);
  } else {
    for (auto it = j.begin(); it != j.end(); ++it) {
      size_t n = figure(it.value());
      if (n > 0) streams_[it.key()].backlog = n;
    }
  }
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (it->second.events.empty() && it->second.backlog == 0)
      it = streams_.erase(it);
    else
      ++it;
  }
}

bool EventQueue::backlogHighLocked() const {
  if (globalBacklog_ >= limits_.maxSessionBacklogChars) return true;
  for (const auto& [sid, st] : streams_)
    if (st.backlog >= limits_.maxSessionBacklogChars) return true;
  return false;
}

bool EventQueue::backlogHigh() const {
  std::lock_guard lk(mu_);
  return !stopped_ && backlogHighLocked();
}

// After true, pollAnswered must follow, since no other poll starts before it. While a normal batch
// is out none is needed, as its batchDone brings the figures.
bool EventQueue::startPoll() {
  std::lock_guard lk(mu_);
  if (stopped_ || pollOutstanding_ || inFlight_ > 0 || !backlogHighLocked()) return false;
  pollOutstanding_ = true;
  return true;
}

void EventQueue::pollAnswered(std::string_view backlog) {
  {
    std::lock_guard lk(mu_);
    pollOutstanding_ = false;
    // A batch on its way brings a newer figure.
    if (inFlight_ == 0) applyBacklogLocked(backlog);
  }
  room_.notify_all();
}

// Leaves the slot counts and takeAsked_ alone: batches already out still end through batchDone,
// and a take already asked for clears the flag even if it finds nothing.
void EventQueue::dropAll() {
  {
    std::lock_guard lk(mu_);
    streams_.clear();
    turn_.clear();
    globalBacklog_ = 0;
  }
  room_.notify_all();
}

// Nothing here resets stopped_, so waiting publishers return false and later takes get no batch.
void EventQueue::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    streams_.clear();
    turn_.clear();
  }
  room_.notify_all();
}

size_t EventQueue::pendingBytes(const std::string& session) const {
  std::lock_guard lk(mu_);
  auto it = streams_.find(session);
  return it == streams_.end() ? 0 : it->second.bytes;
}

size_t EventQueue::batchesInFlight() const {
  std::lock_guard lk(mu_);
  return inFlight_;
}

}  // namespace vt::shell
