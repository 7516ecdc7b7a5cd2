#pragma once
// JSON helpers with the decoding rules every record shares: absent keys and
// null leave zero values, unknown keys are ignored, a value of the wrong JSON
// type is an error. Objects keep their keys in insertion order.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

namespace vt {

using Json = nlohmann::ordered_json;

// A list that distinguishes "never filled" (null) from "empty" ([]).
template <class T>
using NullableList = std::optional<std::vector<T>>;

// Decodes; invalid UTF-8 inside strings is read as U+FFFD per byte.
Result<Json> parseJSON(std::string_view text);
// Encodes; invalid UTF-8 inside strings becomes U+FFFD per byte. indent < 0: compact.
Result<std::string> dumpJSON(const Json& j, int indent = -1);

// Replaces every byte that is not part of a valid UTF-8 sequence with U+FFFD
// (one replacement per byte, as Go's encoder does).
std::string toValidUTF8(std::string_view bytes);

// Length of the longest prefix of `bytes` that does not end inside an
// incomplete (but so far valid) multi-byte sequence.
size_t utf8CompletePrefix(std::string_view bytes);
bool isValidUTF8(std::string_view bytes);

// The JSON type name used in decoding errors ("string", "number", ...).
std::string jsonTypeName(const Json& j);

// Scalar decoders. `what` names the destination in error texts.
Status decodeValue(const Json& j, std::string& out, std::string_view what = "string");
Status decodeValue(const Json& j, int64_t& out, std::string_view what = "int64");
Status decodeValue(const Json& j, int& out, std::string_view what = "int");
Status decodeValue(const Json& j, bool& out, std::string_view what = "bool");
Status decodeValue(const Json& j, Time& out, std::string_view what = "time");
// A list of strings (a bridge argument); null leaves `out` as it was.
Status decodeValue(const Json& j, std::vector<std::string>& out, std::string_view what = "[]string");

Json encodeTime(const Time& t);  // RFC 3339 string; null-free

// Records implement:  Json toJSON(const R&)  and  Status fromJSON(const Json&, R&).
// This lets lists and bridge arguments of records decode through one path.
template <class R>
  requires requires(const Json& j, R& r) { fromJSON(j, r); }
Status decodeValue(const Json& j, R& out, std::string_view = {}) {
  return fromJSON(j, out);
}

// Reads the fields of one record. Every call is a no-op when the key is
// absent or null; the first failure is kept and reported by status().
class ObjectReader {
 public:
  ObjectReader(const Json& j, std::string_view typeName);

  template <class T>
  ObjectReader& field(const char* key, T& out) {
    if (!err_.empty() || !obj_) return *this;
    auto it = obj_->find(key);
    if (it == obj_->end() || it->is_null()) return *this;
    Status st = decodeInto(*it, out, key);
    if (!st) err_ = st.error().message;
    return *this;
  }

  Status status() const;

 private:
  template <class T>
  Status decodeInto(const Json& v, T& out, const char* key) {
    return decodeValue(v, out, fieldName(key));
  }
  template <class T>
  Status decodeInto(const Json& v, NullableList<T>& out, const char* key) {
    if (!v.is_array()) return typeError(v, key, "[]");
    std::vector<T> items;
    items.reserve(v.size());
    for (const auto& e : v) {
      T item{};
      if (!e.is_null()) {
        Status st = decodeInto(e, item, key);
        if (!st) return st;
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return ok();
  }
  Status typeError(const Json& v, const char* key, const char* want) const;
  std::string fieldName(const char* key) const;

  const Json* obj_ = nullptr;
  std::string type_;
  std::string err_;
};

template <class T>
Json encodeList(const NullableList<T>& list) {
  if (!list) return nullptr;
  Json arr = Json::array();
  for (const auto& v : *list) {
    if constexpr (requires { toJSON(v); })
      arr.push_back(toJSON(v));
    else
      arr.push_back(v);
  }
  return arr;
}

}  // namespace vt
