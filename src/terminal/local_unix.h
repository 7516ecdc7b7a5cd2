#pragma once
// Local shell back end: a shell on this machine in a pseudo-terminal.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "terminal/backend.h"

namespace vt::terminal {

// How long a shell has, after the hang-up that Close or the end of its
// context sends, before it is killed.
inline constexpr std::chrono::milliseconds kHangupGrace{2000};

// Starts the shell (`shell`, else $SHELL, else /bin/sh; a bare name is looked
// up in PATH) at cols x rows with TERM=xterm-256color and COLORTERM=truecolor
// and otherwise this program's environment, bound to `ctx`: when it ends,
// the shell's process group is hung up and then, after kHangupGrace, killed.
// Its output goes as blocks of at most 32768 bytes to `output`.
// `cwd`, when it names a folder, is where the shell starts; otherwise it
// starts where this program runs.
Result<std::shared_ptr<sessionBackend>> startLocalTerminal(const Context& ctx, const std::string& shell, int cols,
                                                            int rows, OutputSender output, const std::string& cwd = "");

// Kills at once every shell that was hung up and is still inside its grace
// period. For shutdown: the grace runs on threads that end with the process.
void killShellsInHangupGrace();

// Exposed for tests.
namespace local_detail {
// The program a session runs for the setting `shell` and the environment.
std::string chooseProgram(const std::string& shell);
// PATH look-up of a name without a slash; the error texts of a failed look-up.
Result<std::string> lookPath(const std::string& file);
// "exit status N" / "signal: <description>" for a wait status; no error for 0.
Status waitResult(int waitStatus);
// The conventional description of a signal ("killed", "terminated", ...).
std::string signalDescription(int sig);
// The short name the kernel keeps for a process (/proc/<pid>/comm); "?"
// when it cannot be read (the process has just ended).
std::string processName(pid_t pid);
}  // namespace local_detail

}  // namespace vt::terminal
