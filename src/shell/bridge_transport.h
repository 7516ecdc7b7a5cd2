#pragma once
// The page-to-back-end half of the bridge without the window: a message
// posted by the page is decoded, checked, and its call run on the session's
// lane or on the call pool; the answer goes back through `settle`.
// Malformed messages are answered with an error when they carry an id the
// page can be answered under, and only logged otherwise; nothing the page
// sends can end the program.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/methods.h"
#include "shell/bridge_calls.h"

namespace vt::shell {

class BridgeTransport {
 public:
  struct Hooks {
    // Answers call `id` of view `view` with a JSON value, or with an error
    // text (`ok` false, `value` a JSON string). Called from any thread.
    std::function<void(uint64_t view, int64_t id, bool ok, std::string value)> settle;
    // Clipboard requests; called on the thread that handed the message in.
    std::function<void(uint64_t view, int64_t id, std::string text, bool primary)> clipboardWrite;
    std::function<void(uint64_t view, int64_t id, bool primary)> clipboardRead;
    // An error line for the process log.
    std::function<void(const std::string& line)> logError;
  };

  // The calls that belong to one session: their first argument is its id.
  static bool isSessionCall(std::string_view method);
  // The calls that move file data and last as long as it takes.
  static bool isTransferCall(std::string_view method);

  BridgeTransport(const app::MethodTable& methods, Hooks hooks,
                  size_t callWorkers = CallRunner::kCallWorkers, size_t laneWorkers = CallRunner::kLaneWorkers);
  ~BridgeTransport();

  // Takes one message text as the page posted it. Never throws.
  void onMessage(uint64_t view, std::string_view text);
  // No more calls run; calls already running finish.
  void stop();

  CallRunner& runner() { return runner_; }

 private:
  void runCall(uint64_t view, int64_t id, const std::string& method, const Json& args);
  void logError(const std::string& line) const;

  const app::MethodTable& methods_;
  Hooks hooks_;
  CallRunner runner_;
};

// A text as a JSON string (for error answers).
std::string jsonText(const std::string& s);

}  // namespace vt::shell
