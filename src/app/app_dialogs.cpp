// Bridge methods that ask the user for a local path through the window's own
// file dialogs. The call's thread waits for the answer; the window and every
// other call go on meanwhile.
#include "app/app.h"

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

}  // namespace vt::app
