#pragma once
// Desktop drops. WebKit hands the page a dropped file without its path, so
// the window shell reads the drop's text/uri-list itself and tells the page
// which local paths were dropped where, as the event "window:drop" with
// {"paths": [...], "x": ..., "y": ...} in the view's coordinates.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vt::shell {

inline constexpr const char* kDropEvent = "window:drop";

// The absolute local paths named by a text/uri-list (RFC 2483: one URI a
// line, "#" lines are comments), percent-decoded, in order, each once.
// Only file: URIs count, and only those without a host or naming this
// machine (`hostName`, or "localhost"): a path on another machine is not a
// local path even when the same text exists here. Anything that cannot be
// decoded into a whole path (an escaped "/" or NUL, a relative path) is left
// out.
std::vector<std::string> localPathsFromURIList(std::string_view uriList, std::string_view hostName);

Json dropPayload(const std::vector<std::string>& paths, int x, int y);

}  // namespace vt::shell
