#pragma once
// The window shell's own log lines, turned into process-log lines with a level
// prefix. Trace and debug lines exist for completeness; the shell is run at
// info level and does not pass them on.
#include <string_view>

namespace vt::shell {

struct AppLogger {
  void Print(std::string_view text) const;
  void Trace(std::string_view text) const;
  void Debug(std::string_view text) const;
  void Info(std::string_view text) const;
  void Warning(std::string_view text) const;
  void Error(std::string_view text) const;
  [[noreturn]] void Fatal(std::string_view text) const;
};

extern const AppLogger appLogger;

}  // namespace vt::shell
