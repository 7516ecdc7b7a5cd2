#pragma once
// Messages the page posts to the window shell, decoded and checked before
// anything runs. The page's script sends {t, id, m, a} for a call and
// {t, id, text} or {t, id} (each with an optional selection) for the clipboard; anything else is refused here,
// with an answer when the message carries an id the page can be answered
// under.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vt::shell {

struct BridgeMessage {
  enum class Kind { Call, ClipboardWrite, ClipboardRead };
  Kind kind = Kind::Call;
  int64_t id = 0;
  std::string method;  // Call
  Json args;           // Call: always an array
  std::string text;    // ClipboardWrite
  bool primary = false;  // clipboard messages: the primary selection, not the clipboard
};

// Why a message was refused. `reason` never carries argument values (they
// may hold passwords or file contents); `id` is set when the page can be
// answered.
struct BadMessage {
  std::optional<int64_t> id;
  std::string reason;
};

// The largest id the page can tell apart: its ids are script numbers.
inline constexpr int64_t kMaxMessageID = (int64_t{1} << 53);

std::expected<BridgeMessage, BadMessage> decodeBridgeMessage(std::string_view text);

}  // namespace vt::shell
