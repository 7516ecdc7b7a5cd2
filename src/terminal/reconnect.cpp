// Reconnection loop of SSH sessions. Stand-in until the SSH back end and its
// reconnection schedule land: it only keeps loops of one session apart.
#include "terminal/manager.h"

namespace vt::terminal {

void Manager::reconnectSSH(std::shared_ptr<Session> s, bool userAsked) {
  std::lock_guard rl(s->reconnMu);
  (void)userAsked;
}

}  // namespace vt::terminal
