/*
 * Turns the text a chat service sends back into a command plan, or into a short sentence for an
 * error message. A good answer takes two steps: decodeChatAnswer opens the outer envelope and
 * yields the first choice's content, then parseCommandResponse reads that content as JSON of its
 * own. Both look up members through eachMember, which fixes how key case, duplicates, nulls and
 * wrong types are treated. The summarize functions serve the failure path and do not parse the
 * body. Nothing is shared between calls.
 */
#include "ai/plan.h"

#include <cctype>

#include "base/json.h"

namespace vt::ai {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Calls fn(value) for every member of `obj` whose key equals `name` without
// regard to case, in the order they appear, so the last one wins as it does
// for a plain decoder. Null members are skipped: they leave the zero value.
template <class F>
Status eachMember(const Json& obj, std::string_view name, F fn) {
  // The whole object is walked because keys differing only in case, such as "Choices" and
  // "choices", are separate members here. A failing fn ends the walk, so a wrong type in an
  // earlier duplicate is an error even if a later one is good.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // Only the key is lowered, so callers must pass the name in lower case; the cheap size test
    // saves a copy for most keys.
    if (it.key().size() != name.size() || lowerASCII(it.key()) != name) continue;
    if (it.value().is_null()) continue;
    if (auto st = fn(it.value()); !st) return st;
  }
  return ok();
}

Status readString(const Json& obj, std::string_view name, std::string& out) {
  return eachMember(obj, name, [&](const Json& v) -> Status {
    if (!v.is_string()) return fail("wrong type");
    out = v.get<std::string>();
    return ok();
  });
}

Status readBool(const Json& obj, std::string_view name, bool& out) {
  return eachMember(obj, name, [&](const Json& v) -> Status {
    if (!v.is_boolean()) return fail("wrong type");
    out = v.get<bool>();
    return ok();
  });
}

// Absent or null fields keep what c already holds, so callers pass a fresh command. The lower-case
// "blockedreason" also matches "blockedReason".
Status readCommand(const Json& v, models::AICommand& c) {
  if (!v.is_object()) return fail("wrong type");
  if (auto st = readString(v, "command", c.Command); !st) return st;
  if (auto st = readString(v, "reason", c.Reason); !st) return st;
  if (auto st = readString(v, "risk", c.Risk); !st) return st;
  if (auto st = readBool(v, "blocked", c.Blocked); !st) return st;
  return readString(v, "blockedreason", c.BlockedReason);
}

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && isSpace(s[a])) a++;
  while (b > a && isSpace(s[b - 1])) b--;
  return std::string(s.substr(a, b - a));
}

std::string summarizeResponseBody(std::string_view body) {
  std::string text = trimSpace(body);
  if (text.empty()) return "empty response";
  // Sixteen bytes are enough for the longest marker compared, "<!doctype html" with 14.
  std::string lower = lowerASCII(std::string_view(text).substr(0, 16));
  if (startsWith(lower, "<!doctype html") || startsWith(lower, "<html"))
    return "received HTML instead of JSON; use an OpenAI-compatible base URL or full chat completions endpoint";
  // Cut by bytes: the text is only quoted, and the page shows a broken
  // character as a replacement mark.
  if (text.size() > kSummaryBytes) {
    // A body of 600 bytes becomes 503: the first 500 and three dots.
    text.resize(kSummaryBytes);
    text += "...";
  }
  return text;
}

std::string summarizeAPIError(long status, std::string_view body) {
  std::string summary = summarizeResponseBody(body);
  // The search runs over the summary, not the body, so it sees at most 503 bytes.
  std::string lower = lowerASCII(summary);
  if (status == 401 || status == 403 || lower.find("invalid_api_key") != std::string::npos ||
      lower.find("invalid api key") != std::string::npos)
    return "API key is invalid or does not belong to this API base URL; verify the key and provider address. " +
           summary;
  return summary;
}

Result<std::optional<std::string>> decodeChatAnswer(std::string_view body) {
  auto j = parseJSON(body);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("not an object");
  std::optional<std::string> first;
  bool any = false;
  Status st = eachMember(*j, "choices", [&](const Json& choices) -> Status {
    if (!choices.is_array()) return fail("choices is not a list");
    // A second "choices" member in other letter case starts afresh; without the reset, the first
    // list's answer would survive and the last would not win.
    any = false;
    first.reset();
    for (const auto& choice : choices) {
      if (!choice.is_null() && !choice.is_object()) return fail("choice is not an object");
      std::string content;
      if (choice.is_object()) {
        Status inner = eachMember(choice, "message", [&](const Json& msg) -> Status {
          if (!msg.is_object()) return fail("message is not an object");
          std::string role;
          if (auto s = readString(msg, "role", role); !s) return s;
          return readString(msg, "content", content);
        });
        if (!inner) return inner;
      }
      if (!any) first = content;
      // The loop goes on after the first choice so that a malformed later one still fails the
      // answer. A null choice counts as a choice with empty content.
      any = true;
    }
    return ok();
  });
  if (!st) return fail(st.error());
  if (!any) return std::optional<std::string>{};
  return first;
}

Result<models::AICommandResponse> parseCommandResponse(std::string_view content) {
  const auto invalid = [] { return fail("AI response is not valid command JSON"); };
  std::string text = trimSpace(content);
  // v only points into text, so text must stay unchanged until inner has been copied out.
  std::string_view v = text;
  // The longer marker goes first, or "json" would be left in front of the object.
  // "```json\n{}\n```" loses 7 bytes, then the closing 3, and trimming leaves "{}".
  if (startsWith(v, "```json")) v.remove_prefix(7);
  if (startsWith(v, "```")) v.remove_prefix(3);
  if (endsWith(v, "```")) v.remove_suffix(3);
  std::string inner = trimSpace(v);

  auto j = parseJSON(inner);
  if (!j || !j->is_object()) return invalid();
  models::AICommandResponse out;
  std::vector<models::AICommand> commands;
  // An "error" text from the model is handed on in the result; it does not make the parse fail.
  if (!readString(*j, "summary", out.Summary) || !readString(*j, "error", out.Error)) return invalid();
  Status st = eachMember(*j, "commands", [&](const Json& list) -> Status {
    if (!list.is_array()) return fail("wrong type");
    commands.clear();
    for (const auto& item : list) {
      models::AICommand c;
      // A null entry becomes a command with no text, which the filter below drops, while any other
      // non-object makes the whole plan invalid.
      if (!item.is_null()) {
        if (auto s = readCommand(item, c); !s) return s;
      }
      commands.push_back(std::move(c));
    }
    return ok();
  });
  if (!st) return invalid();

  out.Summary = trimSpace(out.Summary);
  std::vector<models::AICommand> kept;
  for (auto& c : commands) {
    c.Command = trimSpace(c.Command);
    c.Reason = trimSpace(c.Reason);
    c.Risk = trimSpace(c.Risk);
    if (c.Command.empty()) continue;
    // Only a blank risk is replaced; other words pass through unchecked, so users of the plan
    // cannot count on low, medium or high.
    if (c.Risk.empty()) c.Risk = "medium";
    kept.push_back(std::move(c));
  }
  out.Commands = std::move(kept);
  return out;
}

}  // namespace vt::ai
