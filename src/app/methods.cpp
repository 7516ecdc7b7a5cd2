#include "app/methods.h"

namespace vt::app {

Result<Json> MethodTable::dispatch(const std::string& name, const Json& args,
                                   const std::function<void(const std::string&)>& logError) const {
  auto reject = [&](std::string text) -> Result<Json> {
    if (logError) logError(text);
    return fail(std::move(text));
  };
  const Method* m = find(name);
  if (!m) return reject("unknown bridge method " + name);
  if (!args.is_array()) return reject(name + ": arguments must be a list");
  if (args.size() != m->argc)
    return reject(name + ": received " + std::to_string(args.size()) + " arguments to method, expected " +
                  std::to_string(m->argc));
  // Decoding happens inside invoke, before the method; its failure comes
  // back as BadCall and the method has not run.
  auto r = m->invoke(args);
  if (!r && r.error().is(ErrorKind::BadCall)) return reject(name + ": " + r.error().message);
  return r;
}

}  // namespace vt::app
