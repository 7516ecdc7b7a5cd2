/*
 * Turns each blocking question of a connection attempt into an event for the page and parks the
 * asking thread until someone settles it. ask() and askHostKey() build a key and a payload and
 * meet in wait(), which joins an open question with the same key or registers a new one in both
 * maps. The answering calls look the question up by id and settle it through finish(), which wakes
 * all waiters; each then copies the result out. mu_ guards the maps and the state of every
 * question, and events are sent with it released.
 */
#include "ssh/prompt_broker.h"

#include <cstring>

#include "base/json.h"
#include "base/uuid.h"

namespace vt::ssh {

void PromptReply::wipe() {
  // explicit_bzero because clear() alone would leave the secret's bytes in memory, and a plain
  // memset before it could be optimised away.
  for (auto& a : answers)
    if (!a.empty()) explicit_bzero(a.data(), a.size());
  answers.clear();
}

std::string escapeServerText(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  // Made valid first, so that below a 0xC2 byte can only be the lead byte of a two-byte character.
  std::string valid = toValidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size(); i++) {
    auto c = static_cast<unsigned char>(valid[i]);
    if (c == '\t' || c == '\n') {
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // ESC (0x1B) becomes the four characters \x1B: the high nibble 1, then the low nibble 11,
      // which is "B".
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
      // U+0080..U+009F: the C1 controls (CSI among them) in UTF-8.
      auto d = static_cast<unsigned char>(valid[++i]);
      out += "\\u00";
      out += hex[d >> 4];
      out += hex[d & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One open question, shared by all attempts that wait on it. It stays in both maps until it is
// settled; after that only the waiters' pointers keep it alive, so they can still read the result.
struct PromptBroker::Pending {
  std::string id, key;
  std::chrono::steady_clock::time_point deadline;
  int waiters = 0;
  bool done = false;
  // A placeholder that means nothing until done is set.
  Result<PromptReply> result = fail("no answer yet", ErrorKind::Canceled);
};

// One attempt's prompter: the broker plus the ids the events carry.
class BrokerPrompter : public Prompter {
 public:
  BrokerPrompter(std::weak_ptr<PromptBroker> b, std::string profileID, std::string sessionID)
      : broker_(std::move(b)), profileID_(std::move(profileID)), sessionID_(std::move(sessionID)) {}

  Result<PromptReply> ask(const Context& ctx, const PromptQuestion& q) override {
    // The shared pointer is held for the whole wait, so the broker cannot be destroyed while an
    // attempt sleeps in it.
    auto b = broker_.lock();
    if (!b) return fail("ssh: nobody to ask", ErrorKind::Canceled);
    Json prompts = Json::array();
    // The key holds the raw texts: identical questions of one profile meet.
    std::string key = "prompt\n" + profileID_ + "\n" + q.kind + "\n" + q.name + "\n" + q.instruction +
                      (q.canRemember ? "\n+" : "\n-");
    for (const auto& f : q.prompts) {
      prompts.push_back(Json{{"text", escapeServerText(f.text)}, {"echo", f.echo}});
      // The echo flag is part of the key: a hidden "Code:" adds "0Code:" on its own line, a
      // visible one "1Code:", so the two never share an answer.
      key += "\n" + std::string(f.echo ? "1" : "0") + f.text;
    }
    Json j{{"promptID", ""},
           {"profileID", profileID_},
           {"sessionID", sessionID_},
           {"kind", q.kind},
           {"name", escapeServerText(q.name)},
           {"instruction", escapeServerText(q.instruction)},
           {"prompts", std::move(prompts)},
           {"canRemember", q.canRemember}};
    return b->wait(ctx, key, "ssh:prompt", std::move(j), false);
  }

  Result<bool> askHostKey(const Context& ctx, const HostKeyQuestion& q) override {
    auto b = broker_.lock();
    if (!b) return fail("ssh: nobody to ask", ErrorKind::Canceled);
    // The profile is left out, unlike in ask(): attempts of different profiles that meet the same
    // key on the same host and port share one dialog.
    std::string key = "hostkey\n" + q.host + "\n" + std::to_string(q.port) + "\n" + q.fingerprint;
    auto r = b->wait(ctx, key, "ssh:hostkey", payload(q), true);
    // A refusal arrives as an error, so the caller gets true or an error, never false.
    if (!r) return fail(r.error());
    return true;
  }

  void tellHostKey(const HostKeyQuestion& q) override {
    auto b = broker_.lock();
    if (!b || !b->emit_) return;
    Json j = payload(q);
    j["promptID"] = "";  // nothing to answer
    b->emit_("ssh:hostkey", std::move(j));
  }

 private:
  Json payload(const HostKeyQuestion& q) const {
    return Json{{"promptID", ""},
                {"profileID", profileID_},
                {"host", q.host},
                {"port", q.port},
                {"keyType", q.keyType},
                {"fingerprint", q.fingerprint},
                {"status", q.status},
                {"knownFingerprint", q.knownFingerprint},
                {"knownHostsFile", q.knownHostsFile},
                {"knownHostsLine", q.knownHostsLine}};
  }

  // Weak, so a prompter that outlives the broker does not keep it alive; its questions then fail
  // as Canceled.
  std::weak_ptr<PromptBroker> broker_;
  std::string profileID_, sessionID_;
};

PromptBroker::PromptBroker(Emitter emit, std::chrono::milliseconds timeout)
    : emit_(std::move(emit)), timeout_(timeout) {}

PromptBroker::~PromptBroker() {
  std::lock_guard lk(mu_);
  for (auto& [id, p] : byID_) {
    p->done = true;
    p->result = fail("ssh: the question was withdrawn", ErrorKind::Canceled);
  }
  byID_.clear();
  byKey_.clear();
  cv_.notify_all();
}

std::shared_ptr<Prompter> PromptBroker::prompter(const std::string& profileID, const std::string& sessionID) {
  // Needs a broker owned by a shared_ptr; otherwise the weak pointer is empty and every question
  // fails at once.
  return std::make_shared<BrokerPrompter>(weak_from_this(), profileID, sessionID);
}

void PromptBroker::finish(std::shared_ptr<Pending> p, Result<PromptReply> r) {
  // Under mu_.
  p->done = true;
  p->result = std::move(r);
  byID_.erase(p->id);
  // The key goes too, so a later identical question opens a new dialog instead of picking up an
  // old answer. The comparison spares an entry that belongs to another question.
  if (auto it = byKey_.find(p->key); it != byKey_.end() && it->second == p) byKey_.erase(it);
  cv_.notify_all();
}

Result<PromptReply> PromptBroker::wait(const Context& ctx, const std::string& key, const std::string& event,
                                       Json payload, bool hostKey) {
  // Registered before the lock: a context that has already ended runs the
  // callback at once.
  uint64_t hook = ctx.onCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::shared_ptr<Pending> p;
  bool fresh = false;
  {
    std::lock_guard lk(mu_);
    if (auto it = byKey_.find(key); it != byKey_.end() && !it->second->done) {
      p = it->second;
    } else {
      p = std::make_shared<Pending>();
      p->id = newUUID();
      p->key = key;
      // Set once by the first asker; an attempt that joins later gets only the time that is left.
      p->deadline = std::chrono::steady_clock::now() + timeout_;
      byID_[p->id] = p;
      byKey_[key] = p;
      fresh = true;
    }
    // Counted under the same lock as the lookup, so the last waiter cannot leave and close the
    // question in between.
    p->waiters++;
  }
  // Only the attempt that created the question announces it. An answer that comes before the wait
  // below begins is not lost, because the predicate checks done first.
  if (fresh && emit_) {
    payload["promptID"] = p->id;
    emit_(event, std::move(payload));
  }

  std::unique_lock lk(mu_);
  cv_.wait_until(lk, p->deadline, [&] { return p->done || ctx.cancelled(); });
  bool closed = false;
  Result<PromptReply> out = fail("operation was canceled", ErrorKind::Canceled);
  // Checked before cancellation, so a question that is already settled gives its result even to an
  // attempt that was cancelled meanwhile.
  if (p->done) {
    out = p->result;
  } else if (ctx.cancelled()) {
    // This attempt has gone; the dialog stays while others still wait.
    if (p->waiters == 1) {
      finish(p, fail("operation was canceled", ErrorKind::Canceled));
      closed = true;
    }
  } else {
    // The first waiter to wake after the deadline settles it for all; the others then find done
    // set, so the closing event goes out once. With the default timeout the text says 300 seconds.
    finish(p, fail("ssh: no answer within " + std::to_string(timeout_.count() / 1000) + " seconds",
                   ErrorKind::Canceled));
    out = p->result;
    closed = true;
  }
  // Each waiter has its own copy in out by now; the last one to leave wipes the shared one. An
  // error holds nothing to wipe.
  if (--p->waiters == 0 && p->result) p->result->wipe();
  const std::string id = p->id;
  // Released first because the cancel callback locks mu_ as well, and so does any broker method an
  // event handler might call.
  lk.unlock();
  ctx.removeCallback(hook);
  if (closed && emit_) emit_("ssh:prompt-closed", Json{{"promptID", id}});
  (void)hostKey;
  return out;
}

Status PromptBroker::answer(const std::string& promptID, std::vector<std::string> answers, bool remember) {
  std::lock_guard lk(mu_);
  auto it = byID_.find(promptID);
  if (it == byID_.end()) {
    // The question ended before its answer came, so nobody will take these secrets and they are
    // wiped here.
    for (auto& a : answers) explicit_bzero(a.data(), a.size());
    return fail("unknown prompt", ErrorKind::NotFound);
  }
  PromptReply r;
  r.answers = std::move(answers);
  r.remember = remember;
  finish(it->second, std::move(r));
  return ok();
}

Status PromptBroker::cancel(const std::string& promptID) {
  std::lock_guard lk(mu_);
  auto it = byID_.find(promptID);
  if (it == byID_.end()) return fail("unknown prompt", ErrorKind::NotFound);
  finish(it->second, fail("ssh: the question was cancelled", ErrorKind::Canceled));
  return ok();
}

Status PromptBroker::answerHostKey(const std::string& promptID, bool trust) {
  // Trust is a reply without answers, since askHostKey() looks only at success. This must come
  // before the lock: answer() takes mu_ itself, and it is not recursive.
  if (trust) return answer(promptID, {}, false);
  std::lock_guard lk(mu_);
  auto it = byID_.find(promptID);
  if (it == byID_.end()) return fail("unknown prompt", ErrorKind::NotFound);
  finish(it->second, fail("ssh: host key not trusted", ErrorKind::Canceled));
  return ok();
}

void PromptBroker::cancelAll() {
  std::lock_guard lk(mu_);
  // Iterates over a copy, because finish() erases from byID_ and would invalidate the loop's
  // iterator.
  auto open = byID_;
  for (auto& [id, p] : open) finish(p, fail("ssh: the question was withdrawn", ErrorKind::Canceled));
}

size_t PromptBroker::pending() const {
  std::lock_guard lk(mu_);
  return byID_.size();
}

}  // namespace vt::ssh

namespace vt::ssh {

size_t PromptBroker::waiting() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  // Counts attempts, not dialogs: three tabs sharing one question give 3 here and 1 from
  // pending().
  for (const auto& [id, p] : byID_) n += static_cast<size_t>(p->waiters);
  return n;
}

}  // namespace vt::ssh
