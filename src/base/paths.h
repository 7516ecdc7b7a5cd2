#pragma once
// User directories and lexical path joining.
#include <string>
#include <string_view>

#include "base/error.h"

namespace vt {

// The user's configuration directory: $XDG_CONFIG_HOME when set (it must be
// absolute), else $HOME/.config. Fails when neither is set.
Result<std::string> userConfigDir();

// Shortest path naming the same file by lexical processing alone: repeated
// separators, "." elements and "x/.." pairs removed. Empty gives ".".
std::string cleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result.
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace vt
