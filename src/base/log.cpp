/*
 * Formats each message into one line and writes it to standard error and, while a descriptor is
 * attached, to that descriptor too. One mutex guards the descriptor and the layout flag and stays
 * held through both writes, so attaching or detaching cannot fall in the middle of a line.
 * attachFile takes over the descriptor, which detachFile later closes.
 */
#include "base/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace vt::logging {
namespace {
std::mutex mu;
int fileFd = -1;
bool detailed = false;

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write may accept only part of the text, so the next round resumes behind the accepted
    // bytes.
    off += static_cast<size_t>(n);
  }
}
}  // namespace

void write(const char* file, int line, std::string_view message) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tmv {};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tmv);
  char stamp[64];
  std::lock_guard lk(mu);
  std::string out;
  if (detailed) {
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ", tmv.tm_year + 1900, tmv.tm_mon + 1,
                  tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<long>(tv.tv_usec));
    const char* base = std::strrchr(file, '/');
    base = base ? base + 1 : file;
    out = std::string(stamp) + base + ":" + std::to_string(line) + ": ";
  } else {
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tmv.tm_year + 1900, tmv.tm_mon + 1,
                  tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    out = stamp;
  }
  out.append(message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  writeAll(STDERR_FILENO, out);
  if (fileFd >= 0) writeAll(fileFd, out);
}

void attachFile(int fd) {
  std::lock_guard lk(mu);
  fileFd = fd;
  detailed = true;
}

void detachFile() {
  std::lock_guard lk(mu);
  if (fileFd >= 0) ::close(fileFd);
  // The layout flag stays set, so standard error keeps the detailed layout after a detach.
  fileFd = -1;
}

bool fileAttached() {
  std::lock_guard lk(mu);
  return fileFd >= 0;
}

}  // namespace vt::logging
