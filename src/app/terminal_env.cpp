/*
 * Builds callbacks that query the store on each call, while the log folder and known_hosts path
 * are read once here.
 */
#include "app/terminal_env.h"

#include "config/store.h"

namespace vt::app {

terminal::Environment terminalEnvironment(config::Store* store, secret::Store* secrets) {
  terminal::Environment env;
  env.profile = [store](const std::string& id) { return store->GetProfile(id); };
  env.defaultShell = [store]() -> std::string {
    auto got = store->GetSettings();
    return got ? got->DefaultShell : std::string();
  };
  env.logDir = store->LogDir();
  env.sessionLogs = [store]() {
    auto got = store->GetSettings();
    // Unreadable settings count as logging enabled; only a successful read can turn it off.
    return !got || got->SessionLogsEnabled;
  };
  env.secrets = secrets;
  env.knownHostsPath = store->KnownHostsPath();
  return env;
}

}  // namespace vt::app
