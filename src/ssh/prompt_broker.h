#pragma once
// The page's side of connection questions. Each question goes out as an
// event ("ssh:prompt" or "ssh:hostkey") under a fresh prompt id and waits
// for the page's answer, the page's cancel, the attempt's own end, or
// kPromptTimeout, whichever comes first. "ssh:prompt-closed" {promptID}
// tells the page to drop a dialog that ended without its answer.
//
// Tabs of one profile that connect at once ask the same question at once;
// they share one prompt id (one dialog) and all get its answer. Answers are
// only handed to the waiting attempts: the broker wipes its copy as soon as
// the last waiter has taken them, and logs nothing.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/emitter.h"
#include "ssh/prompt.h"

namespace vt::ssh {

inline constexpr std::chrono::milliseconds kPromptTimeout{std::chrono::minutes(5)};

class PromptBroker : public std::enable_shared_from_this<PromptBroker> {
 public:
  explicit PromptBroker(Emitter emit, std::chrono::milliseconds timeout = kPromptTimeout);
  ~PromptBroker();

  // The prompter of one connection attempt (sessionID empty for the file
  // panel and the connection test).
  std::shared_ptr<Prompter> prompter(const std::string& profileID, const std::string& sessionID);

  // The page's answers; "unknown prompt" when it ended meanwhile.
  Status answer(const std::string& promptID, std::vector<std::string> answers, bool remember = false);
  Status cancel(const std::string& promptID);
  Status answerHostKey(const std::string& promptID, bool trust);
  // Ends every open question as cancelled (at shutdown).
  void cancelAll();
  // Number of open prompts, and of attempts waiting on them (for tests).
  size_t pending() const;
  size_t waiting() const;

  struct Pending;

 private:
  friend class BrokerPrompter;
  Result<PromptReply> wait(const Context& ctx, const std::string& key, const std::string& event, Json payload,
                           bool hostKey);
  // By value: the caller's pointer may be the map entry this erases.
  void finish(std::shared_ptr<Pending> p, Result<PromptReply> r);

  Emitter emit_;
  std::chrono::milliseconds timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Pending>> byID_;
  std::map<std::string, std::shared_ptr<Pending>> byKey_;
};

}  // namespace vt::ssh
