// Bridge methods over the terminal session manager.
#include "app/app.h"
#include "terminal/manager.h"

namespace vt::app {

namespace {

// A terminal's side is a 16-bit number in the kernel and in SSH's window
// change; beyond this no screen holds the cells, and a wrapped value (0 x -1
// became 65535 rows) only makes the program on the other side misdraw.
constexpr int kMaxTerminalSide = 1000;

Status checkTerminalSize(int cols, int rows) {
  if (cols < 1 || cols > kMaxTerminalSide || rows < 1 || rows > kMaxTerminalSide)
    return fail("terminal size out of range: " + std::to_string(cols) + " x " + std::to_string(rows));
  return ok();
}

}  // namespace

Result<std::string> App::OpenTerminal(std::string profileID, std::string kind, int cols, int rows) {
  return AttachTerminal(std::move(profileID), std::move(kind), cols, rows, {});
}

Result<std::string> App::AttachTerminal(std::string profileID, std::string kind, int cols, int rows,
                                        models::TerminalRestore restore) {
  // No size yet (a page that could not measure) opens at the default size.
  if (cols <= 0) cols = 120;
  if (rows <= 0) rows = 32;
  if (auto st = checkTerminalSize(cols, rows); !st) return fail(st.error());
  auto id = terminal_->Open(profileID, kind, cols, rows, restore);
  if (id && kind == "ssh") autoStartForwards(profileID);
  return id;
}

Result<models::TerminalRestore> App::TerminalRestoreState(std::string sessionID) {
  return terminal_->RestoreState(sessionID);
}

Result<std::vector<models::DurableSession>> App::ListDurableSessions(std::string profileID) {
  return terminal_->ListDurable(profileID);
}

Status App::EndDurableSession(std::string profileID, std::string name) {
  return terminal_->EndDurable(profileID, name);
}

Status App::TerminalInput(std::string sessionID, std::string text) { return terminal_->Input(sessionID, text); }
Status App::ResizeTerminal(std::string sessionID, int cols, int rows) {
  if (auto st = checkTerminalSize(cols, rows); !st) return st;
  return terminal_->Resize(sessionID, cols, rows);
}
Status App::CloseTerminal(std::string sessionID) { return terminal_->Close(sessionID); }
Status App::ReconnectTerminal(std::string sessionID) { return terminal_->Reconnect(sessionID); }
Result<std::string> App::TerminalForegroundProgram(std::string sessionID) {
  return terminal_->ForegroundProgram(sessionID);
}

Status App::CloseWindow() {
  ShellContext* ctx = ctx_.load();
  if (!ctx) return fail("the window is not ready");
  ctx->closeWindow();
  return ok();
}

}  // namespace vt::app
