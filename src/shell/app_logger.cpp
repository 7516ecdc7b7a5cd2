/*
 * Puts a level name padded to five characters before the text and hands the line to VT_LOG; Print
 * passes its text on bare.
 */
#include "shell/app_logger.h"

#include <cstdlib>
#include <string>

#include "base/log.h"

namespace vt::shell {

const AppLogger appLogger{};

void AppLogger::Print(std::string_view text) const { VT_LOG(text); }
void AppLogger::Trace(std::string_view text) const { VT_LOG("TRACE | " + std::string(text)); }
void AppLogger::Debug(std::string_view text) const { VT_LOG("DEBUG | " + std::string(text)); }
void AppLogger::Info(std::string_view text) const { VT_LOG("INFO  | " + std::string(text)); }
void AppLogger::Warning(std::string_view text) const { VT_LOG("WARN  | " + std::string(text)); }
void AppLogger::Error(std::string_view text) const { VT_LOG("ERROR | " + std::string(text)); }
// Ends the process at once after the log line: _Exit runs no destructors and no exit handlers.
void AppLogger::Fatal(std::string_view text) const {
  VT_LOG("FATAL | " + std::string(text));
  std::_Exit(1);
}

}  // namespace vt::shell
