#pragma once
// The session manager's view of the configuration: profiles read afresh by
// id, the default shell of local sessions, the log folder, the secret store
// and the known_hosts file, wired to the configuration store here so the
// terminal layer never depends on it.
#include "terminal/manager.h"

namespace vt::config { class Store; }
namespace vt::secret { class Store; }

namespace vt::app {

// `store` must outlive the manager that gets the environment.
terminal::Environment terminalEnvironment(config::Store* store, secret::Store* secrets);

}  // namespace vt::app
