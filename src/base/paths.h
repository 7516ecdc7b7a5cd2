#pragma once
// User directories, lexical path joining and folder creation.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vt {

// The user's configuration directory: $XDG_CONFIG_HOME when set (it must be
// absolute), else $HOME/.config. Fails when neither is set.
Result<std::string> userConfigDir();

// The folder for temporary files: $TMPDIR, or "/tmp" when it is empty.
std::string tempDir();

// Creates `dir` and every missing parent with `mode` (less the umask);
// folders that exist keep their modes. Fails when a path element is not a
// folder or cannot be made ("mkdir <path>: <reason>").
Status mkdirAll(const std::string& dir, mode_t mode);

// The whole content of a file; a missing file gives kind NotFound.
Result<std::string> readFile(const std::string& path);

// Shortest path naming the same file by lexical processing alone: repeated
// separators, "." elements and "x/.." pairs removed. Empty gives ".".
std::string cleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result.
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace vt
