#pragma once
// The process log. Until a log file is attached, lines go to standard error
// as "YYYY/MM/DD HH:MM:SS message"; afterwards every line goes to standard
// error and to the file as "YYYY/MM/DD HH:MM:SS.micros file.cpp:line: message".
// Lines from different threads never interleave.
#include <string>
#include <string_view>

namespace vt::logging {

void write(const char* file, int line, std::string_view message);
// Switches to the detailed layout and copies every line to `fd` from now on.
void attachFile(int fd);
// Stops copying to the file and closes it.
void detachFile();
bool fileAttached();

}  // namespace vt::logging

#define VT_LOG(msg) ::vt::logging::write(__FILE__, __LINE__, (msg))
