// Bridge methods over the terminal session manager.
#include "app/app.h"
#include "terminal/manager.h"

namespace vt::app {

Result<std::string> App::OpenTerminal(std::string profileID, std::string kind, int cols, int rows) {
  if (auto* ctx = ctx_.load()) ctx->resetSignalHandlers();
  if (cols <= 0) cols = 120;
  if (rows <= 0) rows = 32;
  return terminal_->Open(profileID, kind, cols, rows);
}

Status App::TerminalInput(std::string sessionID, std::string text) { return terminal_->Input(sessionID, text); }
Status App::ResizeTerminal(std::string sessionID, int cols, int rows) {
  return terminal_->Resize(sessionID, cols, rows);
}
Status App::CloseTerminal(std::string sessionID) { return terminal_->Close(sessionID); }
Status App::ReconnectTerminal(std::string sessionID) { return terminal_->Reconnect(sessionID); }

}  // namespace vt::app
