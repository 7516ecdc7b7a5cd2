#pragma once
// File-system steps shared by the local file service's operations.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/path_text.h"

namespace vt::localfile::detail {

using pathtext::trimmed;
inline bool blank(std::string_view s) { return trimmed(s).empty(); }

// Refuses the paths no delete, move or replace may act on: nothing, the
// root, the current folder.
inline Status validateDestructivePath(const std::string& path) {
  if (blank(path)) return fail("path is required");
  if (path == "/" || path == ".") return fail("refusing to delete root path");
  return ok();
}

using pathtext::parentOf;
using pathtext::baseOf;

// A fresh name beside `path` in the same directory (so a rename to `path`
// never crosses file systems): ".<name>.<tag>-<random>".
std::string tempSibling(const std::string& path, std::string_view tag);

// Removes `path` and everything under it. Symbolic links are removed, never
// followed: the walk goes through directory descriptors opened without
// following links, so a link swapped in mid-walk does not lead elsewhere. A
// missing path is no error.
Status removeTree(const std::string& path);

// The path with every symbolic link and "."/".." resolved, for a path whose
// final element may not exist yet: the deepest existing ancestor is
// resolved and the rest appended. The final element itself is not followed
// (a link there names the link). Falls back to the lexically cleaned
// absolute path when nothing can be resolved.
std::string canonicalPath(const std::string& path);

// Whether `inner` is `outer` or lies under it, tested both on canonical
// paths and by device and inode of each ancestor of `inner`, so a second
// spelling, a symbolic link or a bind mount does not hide it.
bool sameOrInside(const std::string& inner, const struct stat& outerSt, const std::string& outerCanonical);

// Moves `from` into place at `target`. Without overwrite an existing
// target fails with "target already exists: <target>" (checked by the
// kernel, so a file appearing meanwhile is not replaced). With overwrite an
// existing file is replaced in one rename; anything else at the target is
// first renamed aside, and removed only after `from` took its place (put
// back when that fails). Errors keep the errno in `*err` when given (EXDEV
// tells a move to copy instead).
Status placeAt(const std::string& from, const std::string& target, bool overwrite, int* err = nullptr);

std::string alreadyExists(const std::string& target);

}  // namespace vt::localfile::detail
