#pragma once
// Errors are values. Every operation that can fail returns Result<T> (or
// Status when there is no value); the error carries its text and a kind that
// callers test instead of comparing texts.
#include <expected>
#include <string>
#include <utility>

namespace vt {

enum class ErrorKind {
  Generic,
  NotFound,   // text "file does not exist"; tested by kind, never by text
  Canceled,   // the work's context was cancelled
  Timeout,
  Closed,     // the object (queue, session) was closed
  BadCall,    // a bridge call rejected before its method ran
  HostKey,    // a server's host key was refused as changed or revoked
};

struct Error {
  ErrorKind kind = ErrorKind::Generic;
  std::string message;

  bool is(ErrorKind k) const { return kind == k; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Generic) {
  return std::unexpected<Error>(Error{kind, std::move(message)});
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The platform's standard "does not exist" error.
inline constexpr const char* kNotFoundText = "file does not exist";
inline Error notFoundError() { return Error{ErrorKind::NotFound, kNotFoundText}; }
inline std::unexpected<Error> notFound() { return fail(notFoundError()); }

inline Status ok() { return {}; }

// errno as text, as strerror gives it.
std::string errnoText(int err);
// "<prefix>: <strerror>" for system-call failures.
Error sysError(const std::string& prefix, int err);

}  // namespace vt
