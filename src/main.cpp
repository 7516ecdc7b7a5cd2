// Vantrel Terminal: process entry, process log and start-up.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include "app/app.h"
#include "base/core_dumps.h"
#include "base/log.h"
#include "base/paths.h"
#include "shell/window_shell.h"

namespace {

pid_t mainThreadID = 0;

// Folder of the process log: the user configuration directory + "skarrow",
// or the temporary folder + "skarrow" when there is none.
std::string defaultDataDir() {
  auto cfg = vt::userConfigDir();
  if (!cfg || cfg->empty()) return vt::joinPath(vt::tempDir(), "skarrow");
  return vt::joinPath(*cfg, "skarrow");
}

// Opens the process log; returns the step that writes the last line and
// closes it.
std::function<void()> initStartupLog() {
  std::string dir = vt::joinPath(defaultDataDir(), "logs");
  std::string path = vt::joinPath(dir, "vantrel-terminal.log");
  auto made = vt::mkdirAll(dir, 0700);
  if (!made) {
    VT_LOG("create log directory: " + made.error().message);
    return [] {};
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    VT_LOG("open log file: " + vt::sysError("open " + path, errno).message);
    return [] {};
  }
  vt::logging::attachFile(fd);
  VT_LOG("starting Vantrel Terminal, log=" + path);
  return [] {
    VT_LOG("stopping Vantrel Terminal");
    vt::logging::detachFile();
  };
}

// Last chance: an unexpected failure unwinding the main thread is logged
// with its stack and ends the process with status 1.
[[noreturn]] void logPanic() {
  std::string what = "unknown failure";
  if (auto ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  if (gettid() != mainThreadID) std::abort();  // other threads are not caught here
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string stack;
  if (char** syms = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; i++) stack += std::string(syms[i]) + "\n";
    free(syms);
  }
  VT_LOG("panic: " + what + "\n" + stack);
  std::_Exit(1);
}

}  // namespace

int main() {
  // First of all, before any thread or connection exists: a write into a
  // socket or pipe whose reader has gone (a dropped server, a closed reader
  // of standard error) then fails with EPIPE where it happens instead of
  // killing the whole process. Children get the default back (local shells
  // reset every signal before exec).
  ::signal(SIGPIPE, SIG_IGN);
  // Before any password, key or token is read: a crash must not write them
  // into a core file, and other processes of the user must not read them
  // out of this one's memory.
  auto coreDumps = vt::disableCoreDumps();
  mainThreadID = gettid();
  vt::shell::WindowShell::installQuitSignals();
  auto closeLog = initStartupLog();
  if (!coreDumps) VT_LOG("core dumps stay possible: " + coreDumps.error().message);
  std::set_terminate(logPanic);

  auto app = vt::app::App::NewApp();
  if (!app) {
    VT_LOG(app.error().message);
    std::_Exit(1);
  }
  const char* automation = std::getenv("VANTREL_AUTOMATION");
  // The services live until the process ends; the App is never destroyed so
  // no thread can outlive what it uses.
  auto* theApp = app->release();
  vt::shell::WindowShell shell(*theApp, automation && std::strcmp(automation, "1") == 0);
  int rc = shell.run();
  if (rc != 0) {
    VT_LOG("window shell failed");
    std::_Exit(1);
  }
  closeLog();
  // Bridge calls and session threads may still be running; leave without
  // running static destructors under them.
  std::_Exit(0);
}
