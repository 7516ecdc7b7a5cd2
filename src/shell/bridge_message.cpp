/*
 * Turns one text posted by the page into a BridgeMessage, or into a BadMessage that says why not.
 * The checks run from the outside in: JSON, object, id, type, then the fields of that type, and
 * the first failure ends the decoding. A failure up to the id carries no id and can only be
 * logged; a later one carries it, so the transport can answer the page. No state is kept between
 * messages.
 */
#include "shell/bridge_message.h"

namespace vt::shell {
namespace {

// A short, printable form of a name the page sent, for log lines.
std::string shortName(const Json& j) {
  if (!j.is_string()) return "(" + jsonTypeName(j) + ")";
  const std::string& s = j.get_ref<const std::string&>();
  std::string out;
  for (char c : s.substr(0, 40)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (s.size() > 40) out += "...";
  return "\"" + out + "\"";
}

}  // namespace

std::expected<BridgeMessage, BadMessage> decodeBridgeMessage(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed) return std::unexpected(BadMessage{std::nullopt, "bridge: message is not JSON"});
  const Json& m = *parsed;
  if (!m.is_object()) return std::unexpected(BadMessage{std::nullopt, "bridge: message is not an object"});

  // The answer goes back under the id, so without a usable id there is no
  // one to answer.
  auto idIt = m.find("id");
  if (idIt == m.end()) return std::unexpected(BadMessage{std::nullopt, "bridge: message without an id"});
  const Json& idv = *idIt;
  int64_t id = 0;
  if (idv.is_number_unsigned()) {
    // Compared while still unsigned, so that the cast below cannot change the value.
    if (idv.get<uint64_t>() > static_cast<uint64_t>(kMaxMessageID))
      return std::unexpected(BadMessage{std::nullopt, "bridge: message id out of range"});
    id = static_cast<int64_t>(idv.get<uint64_t>());
  } else if (idv.is_number_integer() && !idv.is_number_unsigned()) {
    // A negative integer lands here and is refused by the range check below, as is a 0 from the
    // branch above.
    id = idv.get<int64_t>();
  } else {
    return std::unexpected(BadMessage{std::nullopt, "bridge: message id is not an integer (" + jsonTypeName(idv) + ")"});
  }
  if (id < 1 || id > kMaxMessageID)
    return std::unexpected(BadMessage{std::nullopt, "bridge: message id out of range"});

  auto refuse = [&](std::string reason) { return std::unexpected(BadMessage{id, std::move(reason)}); };
  auto tIt = m.find("t");
  if (tIt == m.end() || !tIt->is_string()) return refuse("bridge: message without a type");
  const std::string& type = tIt->get_ref<const std::string&>();

  BridgeMessage out;
  out.id = id;
  if (type == "call") {
    out.kind = BridgeMessage::Kind::Call;
    auto mIt = m.find("m");
    if (mIt == m.end() || !mIt->is_string()) return refuse("bridge: call without a method name");
    out.method = mIt->get<std::string>();
    auto aIt = m.find("a");
    // A missing or null list becomes an empty one, which keeps `args` an array for every call that
    // is accepted.
    if (aIt == m.end() || aIt->is_null()) {
      out.args = Json::array();
    } else if (aIt->is_array()) {
      out.args = *aIt;
    } else {
      return refuse(out.method + ": arguments must be a list, not " + jsonTypeName(*aIt));
    }
    return out;
  }
  if (type == "clipboardWrite" || type == "clipboardRead") {
    // "clipboard" (the default) or "primary", the selection a middle click
    // pastes on X11 and Wayland desktops.
    auto sIt = m.find("selection");
    // A missing or null selection leaves `primary` false, which means the clipboard.
    if (sIt != m.end() && !sIt->is_null()) {
      if (!sIt->is_string()) return refuse("bridge: clipboard selection must be a string");
      const std::string& which = sIt->get_ref<const std::string&>();
      if (which == "primary") out.primary = true;
      else if (which != "clipboard") return refuse("bridge: unknown clipboard selection " + shortName(*sIt));
    }
  }
  if (type == "clipboardWrite") {
    out.kind = BridgeMessage::Kind::ClipboardWrite;
    auto xIt = m.find("text");
    // An empty text passes; only a missing or non-string one is refused.
    if (xIt == m.end() || !xIt->is_string()) return refuse("bridge: clipboard text must be a string");
    out.text = xIt->get<std::string>();
    return out;
  }
  if (type == "clipboardRead") {
    out.kind = BridgeMessage::Kind::ClipboardRead;
    return out;
  }
  return refuse("bridge: unknown message type " + shortName(*tIt));
}

}  // namespace vt::shell
