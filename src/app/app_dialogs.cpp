// Bridge methods that ask the user for a local path through the window's own
// file dialogs. The call's thread waits for the answer; the window and every
// other call go on meanwhile.
#include "app/app.h"

#include <cctype>

namespace vt::app {

namespace {
// Before Startup there is no window to show a dialog over.
constexpr const char* kNoWindow = "the window is not ready";
}  // namespace

Result<std::string> App::PickUploadFile() {
  ShellContext* ctx = ctx_.load();
  if (!ctx) return fail(kNoWindow);
  return ctx->pickUploadFile();
}

Result<std::string> App::PickKeyFile() {
  ShellContext* ctx = ctx_.load();
  if (!ctx) return fail(kNoWindow);
  return ctx->pickKeyFile();
}

Result<std::string> App::PickDownloadPath(std::string defaultName) {
  ShellContext* ctx = ctx_.load();
  if (!ctx) return fail(kNoWindow);
  return ctx->pickDownloadPath(defaultName);
}

Status App::OpenExternalURL(std::string url) {
  if (auto st = checkExternalURL(url); !st) return st;
  ShellContext* ctx = ctx_.load();
  if (!ctx) return fail(kNoWindow);
  return ctx->openExternalURL(url);
}

Status checkExternalURL(const std::string& url) {
  // Longer than any address a person clicks; and a handler given a huge
  // argument is an attack surface of its own.
  constexpr size_t kMaxURLLength = 4096;
  if (url.empty() || url.size() > kMaxURLLength) return fail(Error{ErrorKind::BadCall, "not an address to open"});
  for (unsigned char c : url) {
    // No blanks or control characters: they would let one address pass for
    // another in a handler's command line or a log.
    if (c <= 0x20 || c == 0x7f) return fail(Error{ErrorKind::BadCall, "not an address to open"});
  }
  auto lower = [&](size_t n) {
    std::string s = url.substr(0, n);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Only what a browser or mail program should get: file:, javascript:,
  // data: and custom schemes (which may start programs) are refused.
  std::string rest;
  if (lower(8) == "https://") rest = url.substr(8);
  else if (lower(7) == "http://") rest = url.substr(7);
  else if (lower(7) == "mailto:") return url.size() > 7 ? ok() : fail(Error{ErrorKind::BadCall, "not an address to open"});
  else return fail(Error{ErrorKind::BadCall, "only http, https and mailto addresses are opened"});
  if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#')
    return fail(Error{ErrorKind::BadCall, "the address names no host"});
  return ok();
}

}  // namespace vt::app
