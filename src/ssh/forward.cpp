#include "ssh/forward.h"

namespace vt::ssh {

class ForwardGroup {};

std::string addressInUseError(const std::string& addr, int port) {
  return (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) + ":" + std::to_string(port) +
         " is already in use";
}

std::string listenError(const std::string& addr, int port, const std::string& reason) {
  return "cannot listen on " + (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) + ":" +
         std::to_string(port) + ": " + reason;
}

std::string forwardRefusedError(const std::string& host, int port) {
  return "the server refused forwarding to " + host + ":" + std::to_string(port);
}

Forwarder::Forwarder(ForwardEnv env) : env_(std::move(env)) {}
Forwarder::~Forwarder() { stopAll(); }

// Not running yet: the bridge methods exist so the page can be built
// against them.
Status Forwarder::start(const models::Profile&, bool autoStartOnly) {
  if (autoStartOnly) return ok();
  return fail("forwards are not available yet");
}

Status Forwarder::stop(const std::string&) { return ok(); }
void Forwarder::stopAll() {}

std::vector<models::ForwardStatus> Forwarder::list(const std::vector<models::Profile>& profiles) const {
  std::vector<models::ForwardStatus> out;
  for (const auto& p : profiles)
    if (p.Forwards)
      for (const auto& f : *p.Forwards) out.push_back(models::ForwardStatus{p.ID, f.ID, "stopped", "", 0, 0, 0});
  return out;
}

}  // namespace vt::ssh
