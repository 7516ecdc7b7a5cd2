#pragma once
#include <functional>
#include <string>

#include "base/json.h"

namespace vt {
// The event publisher handed to services: an event name and one payload
// (a record's JSON form). Publishing never waits for the page.
using Emitter = std::function<void(const std::string& name, Json payload)>;
}  // namespace vt
