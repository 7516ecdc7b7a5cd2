// libFuzzer target for what an AI service sends back: the input is a
// response body. It goes through the chat-answer decoder, the body
// summaries of error texts, and (as the first choice's content, and as
// content on its own) the plan parser. Whatever parses must hold the
// parser's promises: commands trimmed and not empty, a risk always set.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai/plan.h"

namespace {

void check(bool cond) {
  if (!cond) std::abort();
}

bool trimmed(const std::string& s) { return vt::ai::trimSpace(s) == s; }

void plan(std::string_view content) {
  auto r = vt::ai::parseCommandResponse(content);
  if (!r) {
    check(r.error().message == "AI response is not valid command JSON");
    return;
  }
  check(r->Commands.has_value());
  check(trimmed(r->Summary));
  for (const auto& c : *r->Commands) {
    check(!c.Command.empty() && trimmed(c.Command));
    check(!c.Risk.empty() && trimmed(c.Risk) && trimmed(c.Reason));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string summary = vt::ai::summarizeAPIError(401, body);
  check(summary.size() <= vt::ai::kSummaryBytes + 200);
  if (auto answer = vt::ai::decodeChatAnswer(body); answer && answer->has_value()) plan(**answer);
  plan(body);
  return 0;
}
