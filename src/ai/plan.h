#pragma once
// What comes back from a chat-completion service: the answer's envelope, the
// command plan inside it, and the short texts that error messages quote.
// Pure text handling, no network, so every byte a service may send can be
// thrown at it (see fuzz/ai_answer_fuzz.cpp).
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "models/models.h"

namespace vt::ai {

// The most of an answer body that is read; the rest is never received.
inline constexpr size_t kMaxAnswerBytes = 4194304;
// The most of a body quoted in an error text.
inline constexpr size_t kSummaryBytes = 500;

// Without ASCII white space at either end.
std::string trimSpace(std::string_view s);

// A short text for an error message about a body that is not what was asked for.
std::string summarizeResponseBody(std::string_view body);
// The same for a reply with a status outside 2xx; a refused key gets a hint.
std::string summarizeAPIError(long status, std::string_view body);

// Decodes a 2xx body as a chat-completion answer. An error when the body is
// not such an answer; no value when it has no choices; else the first
// choice's message content (empty when it has none).
Result<std::optional<std::string>> decodeChatAnswer(std::string_view body);

// The plan in a message content: a JSON object, possibly inside a Markdown
// code fence. Keys match without regard to case.
Result<models::AICommandResponse> parseCommandResponse(std::string_view content);

}  // namespace vt::ai
