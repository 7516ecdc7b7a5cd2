#include "base/json.h"

#include <limits>

namespace vt {

namespace {
// Length of a valid UTF-8 sequence at s[i], or 0 when the byte there starts
// no valid sequence (also when the sequence is cut short by the end).
// For a byte that starts a multi-byte UTF-8 sequence: how many continuation
// bytes follow and the allowed range of the first of them (which excludes
// overlong forms, surrogates and code points above U+10FFFF). False for
// ASCII and for bytes that start nothing.
bool leadByteRule(unsigned char c, size_t& need, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  return true;
}

size_t validSeqLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo, hi;
  if (!leadByteRule(c, need, lo, hi)) return 0;
  for (size_t k = 1; k <= need; k++) {
    if (i + k >= s.size()) return 0;
    unsigned char cc = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return 0;
  }
  return need + 1;
}
}  // namespace

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII runs.
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) j++;
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= s.size()) break;
    size_t n = validSeqLen(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

size_t utf8CompletePrefix(std::string_view s) {
  // Hold back only a tail that a later byte could still complete: a valid
  // lead byte followed by fewer continuation bytes than it needs, each in
  // the range the lead allows. A tail that can never become valid is kept,
  // so it is replaced at once instead of waiting for bytes that cannot help.
  size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; back++) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte, keep looking
    size_t need;
    unsigned char lo, hi;
    if (!leadByteRule(c, need, lo, hi)) return n;  // ASCII or a byte that starts nothing
    if (back - 1 >= need) return n;  // the sequence is complete (or overlong)
    if (back >= 2) {
      unsigned char c1 = static_cast<unsigned char>(s[n - back + 1]);
      if (c1 < lo || c1 > hi) return n;
    }
    return n - back;
  }
  return n;
}

bool isValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    size_t n = validSeqLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {
// A copy of `j` in which every string (keys included) is valid UTF-8.
Json sanitizedCopy(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: {
      const auto& str = j.get_ref<const std::string&>();
      return isValidUTF8(str) ? j : Json(toValidUTF8(str));
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : j) out.push_back(sanitizedCopy(e));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = j.begin(); it != j.end(); ++it) out[toValidUTF8(it.key())] = sanitizedCopy(it.value());
      return out;
    }
    default:
      return j;
  }
}
}  // namespace

namespace {
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of a "\uXXXX" escape starting at s[i], or -1.
int escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = 2; k < 6; k++) {
    int h = hexVal(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Rewrites "\uD800".."\uDFFF" escapes that are not part of a proper
// surrogate pair as "\ufffd". Script strings cut between the two halves of
// a pair are encoded that way; the call should read U+FFFD, not fail.
// Returns nullopt when there is nothing to rewrite.
std::optional<std::string> fixLoneSurrogates(std::string_view s) {
  std::string out;
  bool changed = false, inString = false;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (!inString) {
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    int u = escapedUnit(s, i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      int lo = escapedUnit(s, i + 6);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 11;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      out += "\\ufffd";
      changed = true;
      i += 5;
      continue;
    }
    out += c;
    out += s[++i];  // the escaped character, never a closing quote
  }
  if (!changed) return std::nullopt;
  return out;
}
}  // namespace

Result<Json> parseJSON(std::string_view text) {
  // Invalid UTF-8 inside strings is read as U+FFFD per byte, as the encoder
  // writes it, instead of failing the whole document.
  std::string fixed;
  if (!isValidUTF8(text)) {
    fixed = toValidUTF8(text);
    text = fixed;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    if (auto repaired = fixLoneSurrogates(text)) {
      try {
        return Json::parse(repaired->begin(), repaired->end());
      } catch (const std::exception&) {
        // fall through to the first error, which names the real fault
      }
    }
    return fail(std::string("invalid JSON: ") + e.what());
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
}

Result<std::string> dumpJSON(const Json& j, int indent) {
  try {
    try {
      return j.dump(indent, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::type_error& e) {
      if (e.id != 316) throw;
      // The library's own replacement folds a broken sequence into one
      // U+FFFD; the record rules want one per invalid byte. Only this rare
      // path pays for the copy.
      return sanitizedCopy(j).dump(indent, ' ', false, Json::error_handler_t::strict);
    }
  } catch (const std::exception& e) {
    return fail(std::string("json encode: ") + e.what());
  }
}

std::string jsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

static Status wrongType(const Json& j, std::string_view what) {
  std::string v = jsonTypeName(j);
  if (j.is_number_float()) v = "number " + j.dump();
  return fail("json: cannot unmarshal " + v + " into " + std::string(what));
}

Status decodeValue(const Json& j, std::string& out, std::string_view what) {
  if (j.is_null()) return ok();
  if (!j.is_string()) return wrongType(j, what);
  out = j.get<std::string>();
  return ok();
}

Status decodeValue(const Json& j, int64_t& out, std::string_view what) {
  if (j.is_null()) return ok();
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<int64_t>();
    return ok();
  }
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return ok();
    }
  }
  return wrongType(j, what);
}

Status decodeValue(const Json& j, int& out, std::string_view what) {
  int64_t v = 0;
  if (j.is_null()) return ok();
  if (auto st = decodeValue(j, v, what); !st) return st;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return wrongType(j, what);
  out = static_cast<int>(v);
  return ok();
}

Status decodeValue(const Json& j, bool& out, std::string_view what) {
  if (j.is_null()) return ok();
  if (!j.is_boolean()) return wrongType(j, what);
  out = j.get<bool>();
  return ok();
}

Status decodeValue(const Json& j, std::vector<std::string>& out, std::string_view what) {
  if (j.is_null()) return ok();
  if (!j.is_array()) return wrongType(j, what);
  std::vector<std::string> items;
  items.reserve(j.size());
  for (const auto& e : j) {
    std::string s;
    if (Status st = decodeValue(e, s, what); !st) return st;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return ok();
}

Status decodeValue(const Json& j, Time& out, std::string_view what) {
  if (j.is_null()) return ok();
  if (!j.is_string()) return wrongType(j, what);
  auto t = parseRFC3339(j.get_ref<const std::string&>());
  if (!t) return fail(t.error());
  out = *t;
  return ok();
}

Json encodeTime(const Time& t) {
  auto s = formatRFC3339(t);
  // Times outside years 0..9999 have no RFC 3339 form; send the zero time
  // rather than fail the whole record.
  if (!s) return "0001-01-01T00:00:00Z";
  return *s;
}

ObjectReader::ObjectReader(const Json& j, std::string_view typeName) : type_(typeName) {
  if (j.is_null()) return;
  if (!j.is_object()) {
    err_ = "json: cannot unmarshal " + jsonTypeName(j) + " into value of type " + type_;
    return;
  }
  obj_ = &j;
}

Status ObjectReader::status() const {
  if (!err_.empty()) return fail(err_);
  return ok();
}

Status ObjectReader::typeError(const Json& v, const char* key, const char* want) const {
  return fail("json: cannot unmarshal " + jsonTypeName(v) + " into " + fieldName(key) + " of type " + want);
}

std::string ObjectReader::fieldName(const char* key) const { return "field " + type_ + "." + key; }

}  // namespace vt
