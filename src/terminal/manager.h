#pragma once
// Session manager: the table of terminal sessions.
#include <memory>
#include <string>

#include "base/emitter.h"
#include "base/error.h"

namespace vt::config { class Store; }
namespace vt::secret { class Store; }

namespace vt::terminal {

class Manager {
 public:
  Manager(config::Store* store, secret::Store* secrets, std::string knownHostsPath, Emitter emit);
  ~Manager();

  Result<std::string> Open(const std::string& profileID, const std::string& kind, int cols, int rows);
  Status Input(const std::string& sessionID, std::string_view data);
  Status Resize(const std::string& sessionID, int cols, int rows);
  Status Close(const std::string& sessionID);
  void CloseAll();
  Status Reconnect(const std::string& sessionID);

 private:
  config::Store* store_;
  secret::Store* secrets_;
  std::string knownHosts_;
  Emitter emit_;
};

}  // namespace vt::terminal
