// Placeholder until the session manager lands.
#include "terminal/manager.h"

namespace vt::terminal {
Manager::Manager(config::Store* store, secret::Store* secrets, std::string knownHostsPath, Emitter emit)
    : store_(store), secrets_(secrets), knownHosts_(std::move(knownHostsPath)), emit_(std::move(emit)) {}
Manager::~Manager() = default;
Result<std::string> Manager::Open(const std::string&, const std::string&, int, int) { return fail("not implemented"); }
Status Manager::Input(const std::string&, std::string_view) { return fail("terminal session not found"); }
Status Manager::Resize(const std::string&, int, int) { return fail("terminal session not found"); }
Status Manager::Close(const std::string&) { return notFound(); }
void Manager::CloseAll() {}
Status Manager::Reconnect(const std::string&) { return fail("terminal session not found"); }
}  // namespace vt::terminal
