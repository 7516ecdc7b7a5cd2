#pragma once
// Small texts of "/"-separated paths, the same on the local and the remote
// side: purely on the text, no file system is asked.
#include <cctype>
#include <string>
#include <string_view>

namespace vt::pathtext {

// Without white space at either end.
inline std::string trimmed(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  return std::string(s.substr(a, b - a));
}

// The folder part: "." for a bare name, "/" for a name at the root.
inline std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The last element.
inline std::string baseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name in a listing that would lead out of the listed directory, or
// nowhere. Servers never send these; a broken or hostile one might, and a
// recursive walk must then stop rather than touch another directory.
inline bool unsafeName(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

}  // namespace vt::pathtext
