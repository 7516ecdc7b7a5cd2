// Bridge methods of the AI assistant: its key in the keyring and the
// assembly of each request.
#include <chrono>

#include "ai/key_store.h"
#include "ai/service.h"
#include "app/app.h"
#include "base/context.h"
#include "config/store.h"

namespace vt::app {

namespace {
// The whole request; the client's own limit (60 s) normally ends it first.
constexpr std::chrono::seconds kAIRequestDeadline{75};
}  // namespace

Status App::StoreAIAPIKey(std::string key) { return aiKeys_->Store(key); }

Status App::DeleteAIAPIKey() { return aiKeys_->Delete(); }

Result<bool> App::GetAIAPIKeyStatus() { return aiKeys_->Usable(); }

Result<std::string> App::GetAIAPIKey() { return aiKeys_->Get(); }

Result<models::AICommandResponse> App::RequestAICommand(models::AICommandRequest req) {
  auto settings = store_->GetSettings();
  if (!settings) return fail(settings.error());
  auto key = aiKeys_->Payload();
  if (!key) {
    if (ai::isKeyMissing(key.error())) return fail("AI API key is not configured");
    return fail(key.error());
  }
  req.TerminalContext = ai::cutContext(req.TerminalContext, settings->AI.MaxContextBytes);
  Context ctx = Context::background().withTimeout(kAIRequestDeadline);
  auto r = ai_->RequestCommand(ctx, settings->AI, key->Password, req);
  ctx.cancel();  // releases the timer
  return r;
}

void App::registerAIMethods() {
  methods_.add("StoreAIAPIKey", this, &App::StoreAIAPIKey);
  methods_.add("DeleteAIAPIKey", this, &App::DeleteAIAPIKey);
  methods_.add("GetAIAPIKeyStatus", this, &App::GetAIAPIKeyStatus);
  methods_.add("GetAIAPIKey", this, &App::GetAIAPIKey);
  methods_.add("RequestAICommand", this, &App::RequestAICommand);
}

}  // namespace vt::app
