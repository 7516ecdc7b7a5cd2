#pragma once
// The table of bridge methods and the calling contract: the argument count is
// checked, every argument is decoded by the record rules, and only then does
// the method run. A rejected call runs nothing.
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vt::app {

struct Method {
  size_t argc = 0;
  // Decodes and runs; `args` is a JSON array of exactly argc elements.
  std::function<Result<Json>(const Json& args)> invoke;
};

// Why a call failed: the contract (rejected before running) or the method.
struct CallError {
  bool rejected = false;  // argument count or decoding; logged by dispatch
  std::string message;
};

class MethodTable {
 public:
  template <class Obj, class R, class... Args>
  void add(const std::string& name, Obj* obj, R (Obj::*fn)(Args...)) {
    Method m;
    m.argc = sizeof...(Args);
    m.invoke = [obj, fn, name](const Json& args) -> Result<Json> {
      std::tuple<std::decay_t<Args>...> vals{};
      Status st = decodeAll(args, vals, std::index_sequence_for<Args...>{});
      if (!st) return fail(Error{ErrorKind::BadCall, st.error().message});
      return std::apply([&](auto&... a) { return wrap((obj->*fn)(std::move(a)...)); }, vals);
    };
    methods_[name] = std::move(m);
  }

  const Method* find(const std::string& name) const {
    auto it = methods_.find(name);
    return it == methods_.end() ? nullptr : &it->second;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& [k, v] : methods_) out.push_back(k);
    return out;
  }

  // Runs one call by the contract. `logError` receives the text of a
  // rejection (wrong count, undecodable argument, unknown method).
  Result<Json> dispatch(const std::string& name, const Json& args,
                        const std::function<void(const std::string&)>& logError) const;

 private:
  template <class Tuple, size_t... I>
  static Status decodeAll(const Json& args, Tuple& vals, std::index_sequence<I...>) {
    Status st = ok();
    [[maybe_unused]] auto one = [&](size_t i, auto& out) {
      if (!st) return;
      Status r = decodeValue(args.at(i), out, "argument " + std::to_string(i + 1));
      if (!r) st = fail("cannot decode argument " + std::to_string(i + 1) + ": " + r.error().message);
    };
    (one(I, std::get<I>(vals)), ...);
    return st;
  }

  template <class T>
  static Json toJson(const T& v) {
    if constexpr (requires { toJSON(v); }) {
      return toJSON(v);
    } else if constexpr (requires { v.begin(); } && !std::is_same_v<T, std::string>) {
      Json arr = Json::array();
      for (const auto& e : v) arr.push_back(toJson(e));
      return arr;
    } else {
      return Json(v);
    }
  }
  static Result<Json> wrap(Status st) {
    if (!st) return fail(st.error());
    return Json(nullptr);
  }
  template <class T>
  static Result<Json> wrap(Result<T> r) {
    if (!r) return fail(r.error());
    return toJson(*r);
  }

  std::map<std::string, Method> methods_;
};

}  // namespace vt::app
