/*
 * Carries a page call from the posted text to its answer. onMessage decodes on the caller's
 * thread, passes clipboard requests straight to their hooks, and hands other calls to the runner,
 * on a lane or pool chosen by method name. There runCall dispatches to the method table and
 * answers through the settle hook.
 */
#include "shell/bridge_transport.h"

#include <exception>

#include "shell/bridge_message.h"

namespace vt::shell {

// A text that cannot be encoded becomes an empty JSON string, so the callers still have a valid
// JSON value to send.
std::string jsonText(const std::string& s) {
  auto r = dumpJSON(Json(s));
  return r ? *r : "\"\"";
}

// None of these names is in the two lists below, so one whose first argument is not a string ends
// up on the general pool.
bool BridgeTransport::isSessionCall(std::string_view method) {
  return method == "TerminalInput" || method == "ResizeTerminal" || method == "CloseTerminal" ||
         method == "ReconnectTerminal";
}

bool BridgeTransport::isTransferCall(std::string_view method) {
  return method == "UploadFile" || method == "UploadPathRecursive" || method == "DownloadFile" ||
         method == "DownloadPathRecursive" || method == "CopyRemotePathRecursive" || method == "MoveRemotePath" ||
         method == "CopyLocalPathRecursive" || method == "MoveLocalPath";
}

// A method in none of the three lists runs on the general pool, so a new one that waits on a
// server has to be added here.
bool BridgeTransport::isNetworkCall(std::string_view method) {
  return method == "ListDir" || method == "RenameRemotePath" || method == "MkdirRemote" ||
         method == "DeleteRemotePathRecursive" || method == "ReadSmallFile" || method == "WriteSmallFile" ||
         method == "TestConnection" || method == "OpenTerminal" || method == "RequestAICommand" ||
         method == "AttachTerminal" || method == "ListDurableSessions" || method == "EndDurableSession";
}

BridgeTransport::BridgeTransport(const app::MethodTable& methods, Hooks hooks, CallLimits limits)
    : shared_(std::make_shared<const Shared>(Shared{methods, std::move(hooks)})), runner_(limits) {}

BridgeTransport::~BridgeTransport() { stop(); }

void BridgeTransport::stop() { runner_.stop(); }

void BridgeTransport::Shared::logError(const std::string& line) const {
  if (hooks.logError) hooks.logError(line);
}

// Each page counts its ids from 1, so an id names a call only together with `view`.
void BridgeTransport::onMessage(uint64_t view, std::string_view text) {
  const Shared& sh = *shared_;
  const Hooks& hooks = sh.hooks;
  auto logError = [&](const std::string& line) { sh.logError(line); };
  // The caller is a GObject callback: an exception must not leave it.
  try {
    auto msg = decodeBridgeMessage(text);
    if (!msg) {
      logError(msg.error().reason);
      if (msg.error().id && hooks.settle) hooks.settle(view, *msg.error().id, false, jsonText(msg.error().reason));
      return;
    }
    switch (msg->kind) {
      case BridgeMessage::Kind::ClipboardWrite:
        if (hooks.clipboardWrite) hooks.clipboardWrite(view, msg->id, std::move(msg->text), msg->primary);
        return;
      case BridgeMessage::Kind::ClipboardRead:
        if (hooks.clipboardRead) hooks.clipboardRead(view, msg->id, msg->primary);
        return;
      case BridgeMessage::Kind::Call:
        break;
    }
    // A session's calls keep the page's order; a call whose first argument
    // is not an id is refused by the contract anyway and needs no lane.
    std::string lane;
    bool inLane = isSessionCall(msg->method) && !msg->args.empty() && msg->args[0].is_string();
    // Copied rather than referenced, because the arguments are moved into the job below.
    if (inLane) lane = msg->args[0].get<std::string>();
    const bool transfer = !inLane && isTransferCall(msg->method);
    const bool network = !inLane && isNetworkCall(msg->method);
    int64_t id = msg->id;
    // The job captures a copy of `shared_` and not `this`, so it can outlive the transport. Method
    // and arguments are moved out here; the pool has to be chosen before this line.
    auto job = [sh = shared_, view, id, method = std::move(msg->method), args = std::move(msg->args)] {
      runCall(*sh, view, id, method, args);
    };
    if (inLane)
      runner_.runInLane(lane, std::move(job));
    else if (transfer)
      runner_.runTransfer(std::move(job));
    else if (network)
      runner_.runNetwork(std::move(job));
    else
      runner_.runOnPool(std::move(job));
  } catch (const std::exception& e) {
    logError(std::string("bridge: message dropped: ") + e.what());
  } catch (...) {
    logError("bridge: message dropped");
  }
}

void BridgeTransport::runCall(const Shared& sh, uint64_t view, int64_t id, const std::string& method,
                              const Json& args) {
  auto answer = [&](bool ok, std::string value) {
    if (sh.hooks.settle) sh.hooks.settle(view, id, ok, std::move(value));
  };
  auto logError = [&](const std::string& line) { sh.logError(line); };
  // A worker thread must not end the program either.
  try {
    auto r = sh.methods.dispatch(method, args, [&](const std::string& t) { logError(t); });
    if (!r) return answer(false, jsonText(r.error().message));
    auto encoded = dumpJSON(*r);
    // A result that cannot be encoded is answered as a failure, so the page's promise is rejected
    // instead of staying pending.
    if (!encoded) {
      logError(method + ": cannot encode result: " + encoded.error().message);
      return answer(false, jsonText("cannot encode result: " + encoded.error().message));
    }
    // The result is JSON text already; only error messages go through jsonText.
    answer(true, std::move(*encoded));
  } catch (const std::exception& e) {
    logError(method + ": failed: " + e.what());
    // The exception's own text goes to the log only; the page learns just the method name and that
    // it failed.
    answer(false, jsonText(method + ": internal error"));
  } catch (...) {
    logError(method + ": failed");
    answer(false, jsonText(method + ": internal error"));
  }
}

}  // namespace vt::shell
