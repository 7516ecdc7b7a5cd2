/*
 * Turns errno values into text and errors, with ENOENT marked as NotFound.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace vt {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* msg = strerror_r(err, buf, sizeof buf);
  // msg may point into buf, so it is copied into the returned string.
  return msg;
}

Error sysError(const std::string& prefix, int err) {
  Error e;
  e.kind = err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic;
  e.message = prefix.empty() ? errnoText(err) : prefix + ": " + errnoText(err);
  return e;
}

}  // namespace vt
