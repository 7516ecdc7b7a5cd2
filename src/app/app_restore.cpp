// Bridge methods of the restore after a restart, and the window geometry the
// window shell keeps through them. Nothing is kept or handed back while
// restoring is switched off; a tab's old text also needs session logs on
// (it is a copy of the session's output).
#include "app/app.h"
#include "app/restore_store.h"
#include "config/store.h"

namespace vt::app {

bool App::restoreOn() {
  auto s = store_->GetSettings();
  return !s || s->RestoreSessions;
}

bool App::scrollbackOn() {
  auto s = store_->GetSettings();
  return !s || (s->RestoreSessions && s->SessionLogsEnabled);
}

Result<PageLayout> App::LoadWindowState() {
  if (!restoreOn()) return PageLayout{};
  return restore_->layout();
}

Status App::SaveWindowState(PageLayout layout) {
  if (!restoreOn()) return ok();
  if (auto st = restore_->saveLayout(layout); !st) return st;
  // Texts of tabs no longer open go with them.
  return restore_->pruneScrollback(scrollbackKeys(layout.value));
}

Status App::SaveScrollback(std::string key, std::string text) {
  if (!RestoreStore::validKey(key)) return fail("invalid scroll-back key");
  if (!scrollbackOn()) return ok();
  return restore_->saveScrollback(key, text);
}

Result<std::string> App::LoadScrollback(std::string key) {
  if (!RestoreStore::validKey(key)) return fail("invalid scroll-back key");
  if (!scrollbackOn()) return std::string();
  return restore_->loadScrollback(key);
}

std::optional<WindowGeometry> App::savedWindowGeometry() {
  if (!restoreOn()) return std::nullopt;
  return restore_->window();
}

Status App::saveWindowGeometry(const WindowGeometry& g) {
  if (!restoreOn()) return ok();
  return restore_->saveWindow(g);
}

void App::registerRestoreMethods() {
  methods_.add("LoadWindowState", this, &App::LoadWindowState);
  methods_.add("SaveWindowState", this, &App::SaveWindowState);
  methods_.add("SaveScrollback", this, &App::SaveScrollback);
  methods_.add("LoadScrollback", this, &App::LoadScrollback);
}

}  // namespace vt::app
