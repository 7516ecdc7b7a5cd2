#pragma once
// The chat-completion client: one POST per instruction to a service that
// speaks the OpenAI-compatible protocol, answered with a command plan. It
// never runs anything; the page does that, through its command guard.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "models/models.h"

namespace vt::ai {

// The system prompt, sent exactly as it stands.
extern const char* const kSystemPrompt;

// The endpoint for the settings: the base URL with the chat-completions path
// the provider expects. Only http and https base URLs are accepted.
Result<std::string> requestEndpoint(const models::AISettings& settings);
// The URL as error texts show it: without any user:password part.
std::string endpointForDisplay(const std::string& url);

// The user message for a request, filled from its fields as received.
std::string userPrompt(const models::AICommandRequest& req);
// The request body, its keys in the protocol's order.
std::string chatRequestBody(const std::string& model, const models::AICommandRequest& req);

class Service {
 public:
  // The time limit covers one whole exchange: connecting, redirects and the
  // answer. Tests pass a shorter one.
  static constexpr std::chrono::milliseconds kRequestLimit{60000};

  explicit Service(std::chrono::milliseconds limit = kRequestLimit);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  static std::unique_ptr<Service> NewService() { return std::make_unique<Service>(); }

  // Asks for a plan. `ctx` ends the exchange early when cancelled. Every
  // error text is free of the key, even when the service quotes it back.
  Result<models::AICommandResponse> RequestCommand(const Context& ctx, const models::AISettings& settings,
                                                   const std::string& key, const models::AICommandRequest& req);

 private:
  struct Handle;
  std::unique_ptr<Handle> takeHandle();
  void giveBack(std::unique_ptr<Handle> h);

  std::chrono::milliseconds limit_;
  // Idle transfer handles; each keeps its open connections for the next
  // request. A handle serves one request at a time.
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

}  // namespace vt::ai
