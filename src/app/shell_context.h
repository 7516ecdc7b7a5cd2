#pragma once
// What the back end may ask of the window shell once it has started. The GTK
// shell implements it; tests use a fake.
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace vt::app {

class ShellContext {
 public:
  virtual ~ShellContext() = default;
  // Delivers an event to the page's subscribers. Callable from any thread;
  // events handed over by one thread arrive in that order.
  virtual void publish(const std::string& name, const Json& payload) = 0;
  // The window's own file dialogs. Each blocks the calling thread (never
  // the window's) until the user answers: the chosen path, or an empty text
  // when the dialog was cancelled or closed. An error when no dialog could
  // be shown (no window, or one of these dialogs already open).
  virtual Result<std::string> pickUploadFile() { return fail("file dialogs are not available"); }
  virtual Result<std::string> pickDownloadPath(const std::string& defaultName) {
    return fail("file dialogs are not available");
  }
  // A private key file for a profile, starting in ~/.ssh.
  virtual Result<std::string> pickKeyFile() { return fail("file dialogs are not available"); }
  // Closes the window at once, without another close request to the page.
  // Callable from any thread.
  virtual void closeWindow() {}
  // Hands an address (already checked by the caller) to the desktop's
  // default browser or mail program, only when a user's click (or key) in
  // the page asked for that very address moments before: output that runs
  // page code, or a script alone, must not be able to open addresses.
  // Blocks the calling thread (never the window's) until it was handed on.
  virtual Status openExternalURL(const std::string& url) { return fail("opening addresses is not available"); }
};

}  // namespace vt::app
