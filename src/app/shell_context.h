#pragma once
// What the back end may ask of the window shell once it has started. The GTK
// shell implements it; tests use a fake.
#include <string>

#include "base/json.h"

namespace vt::app {

class ShellContext {
 public:
  virtual ~ShellContext() = default;
  // Delivers an event to the page's subscribers. Callable from any thread;
  // events handed over by one thread arrive in that order.
  virtual void publish(const std::string& name, const Json& payload) = 0;
  // Native file dialogs; empty text when cancelled.
  virtual std::string pickUploadFile() { return {}; }
  virtual std::string pickDownloadPath(const std::string& defaultName) { return {}; }
};

}  // namespace vt::app
