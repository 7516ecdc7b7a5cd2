#pragma once
// The page-to-back-end half of the bridge without the window: a message
// posted by the page is decoded, checked, and its call run on the session's
// lane or on one of the runner's pools; the answer goes back through
// `settle`. A call may still be running when the transport is destroyed:
// it keeps the hooks alive itself (the method table, like the objects its
// methods are bound to, must outlive every call).
// Malformed messages are answered with an error when they carry an id the
// page can be answered under, and only logged otherwise; nothing the page
// sends can end the program.
#include <cstdint>
#include <functional>
#include <memory>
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
  // The calls that wait on a remote server (besides transfers).
  static bool isNetworkCall(std::string_view method);

  BridgeTransport(const app::MethodTable& methods, Hooks hooks, CallLimits limits = {});
  ~BridgeTransport();

  // Takes one message text as the page posted it. Never throws.
  void onMessage(uint64_t view, std::string_view text);
  // No more calls run; calls already running finish.
  void stop();

  CallRunner& runner() { return runner_; }

 private:
  // What the calls use, shared with them.
  struct Shared {
    const app::MethodTable& methods;
    Hooks hooks;
    void logError(const std::string& line) const;
  };
  static void runCall(const Shared& sh, uint64_t view, int64_t id, const std::string& method, const Json& args);

  std::shared_ptr<const Shared> shared_;
  CallRunner runner_;
};

// A text as a JSON string (for error answers).
std::string jsonText(const std::string& s);

}  // namespace vt::shell
