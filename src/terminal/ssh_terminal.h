#pragma once
// SSH shell back end: the user's login shell on a remote machine, in a
// pseudo-terminal on one SSH connection, behind the session back-end
// interface. Every start makes a new connection; the session manager starts
// one when an SSH session opens and again on every reconnection.
//
// One thread owns each connection. libssh allows a session and its channels
// to be used by one thread at a time, so the owner runs the whole connection
// in one poll loop (the socket plus a wake-up eventfd): it reads the shell's
// output into the session's queue, writes input, sends size changes and
// closes. Input, Resize and Close, called from bridge threads, post their
// work to the owner and wait for its result, each with a bound, so nothing
// waits for ever on a dead connection.
//
// Back pressure: while the session's output queue is full the owner stops
// reading the channel. libssh grows the channel's receive window only as the
// channel is read, so the server soon stops sending (SSH flow control) while
// the owner keeps serving input, size changes and closing.
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "models/models.h"
#include "ssh/jump.h"
#include "terminal/backend.h"
#include "terminal/channel.h"

namespace vt::secret { class Store; }

namespace vt::terminal {

// The terminal type sent in the "pty-req" request.
inline constexpr const char* kSSHTermType = "xterm-256color";
// Bound on opening the session channel and the terminal and shell requests
// together. The TCP connect and the handshake have bounds of their own
// (ssh/handshake.h); this keeps a server that accepts the login and then never
// answers a channel request from holding an attempt for ever.
inline constexpr std::chrono::milliseconds kShellTimeout{30000};
// How long Input and Resize wait for the owner to carry them out. Input waits
// here only when the server stops taking keystrokes (its window is used up);
// after the bound the rest of the input is dropped and the call fails.
inline constexpr std::chrono::milliseconds kSSHCallWait{10000};
// How long Close waits for the owner to release the connection.
inline constexpr std::chrono::milliseconds kSSHCloseWait{5000};
// How long dropping the last reference to a back end waits for its owner to
// end. The owner ends within milliseconds once told to; should it not, the
// thread that drops the reference (the window's main thread at shutdown,
// say) goes on and the owner finishes alone with what it holds.
inline constexpr std::chrono::milliseconds kSSHDropWait{1000};

// Keepalives. A connection that dies without a word (cable pulled, a NAT
// entry that timed out, a frozen server) would otherwise look alive for
// ever. Every kSSHKeepaliveInterval the owner asks the server for a reply
// ("keepalive@openssh.com", want-reply); when nothing at all has come from
// the server for kSSHKeepaliveMisses of them in a row, the back end ends with
// "ssh: connection not responding" (a drop like any other: the session
// reconnects). A dead connection is so noticed 45 to 60 seconds after it
// died.
inline constexpr std::chrono::milliseconds kSSHKeepaliveInterval{15000};
inline constexpr int kSSHKeepaliveMisses = 3;

// What the starter's shape does not carry; tests shorten the keepalive.
struct SSHTerminalOptions {
  std::chrono::milliseconds keepaliveInterval = kSSHKeepaliveInterval;  // 0: no keepalives
  int keepaliveMisses = kSSHKeepaliveMisses;
  // How the connection is made: through the profile's jump hosts when the
  // application hands in its dialer; directly to the profile's address when
  // none is given.
  ssh::Dialer dialer;
};

// Starts a remote login shell for `profile` at cols x rows: the client
// configuration and secret, the TCP connection (5 s limit), the handshake
// with the host-key check, a session channel, the terminal request and the
// shell request. Its output, and first one line of connection timings, go to
// `output` in blocks of at most 32768 bytes. When `ctx` ends, the channel and
// the connection are closed. The shape of backendStarter.
//
// With a durable request the shell channel attaches to the tab's tmux
// session instead (see terminal/durable.h): a command before the shell
// tells whether the server has tmux and makes the session when it is
// missing; without tmux the notice "no-tmux" is given and the login shell
// runs. On a re-attach the lines of tmux's history the tab has not seen are
// fetched over a second channel and put into the output before tmux's own
// redraw.
Result<std::shared_ptr<sessionBackend>> startSSHTerminal(const Context& ctx, const models::Profile& profile,
                                                          secret::Store* secrets, const std::string& knownHosts,
                                                          int cols, int rows, OutputSender output,
                                                          const ssh::ConnectSurroundings& around = {},
                                                          const ShellRequest& shell = {});
// startSSHTerminal with other options.
Result<std::shared_ptr<sessionBackend>> startSSHTerminalWith(const SSHTerminalOptions& options, const Context& ctx,
                                                              const models::Profile& profile, secret::Store* secrets,
                                                              const std::string& knownHosts, int cols, int rows,
                                                              OutputSender output,
                                                              const ssh::ConnectSurroundings& around = {},
                                                              const ShellRequest& shell = {});
// The same, as a starter for the session manager.
backendStarter sshTerminalStarter(SSHTerminalOptions options);

// Bound on a command run beside the shell (the tmux set-up and history).
inline constexpr std::chrono::milliseconds kSSHCommandTimeout{15000};

// Runs `command` on a connection of its own to the profile's server (see
// remoteRunner).
Result<std::string> runSSHCommand(const SSHTerminalOptions& options, const Context& ctx,
                                  const models::Profile& profile, secret::Store* secrets,
                                  const std::string& knownHosts, const ssh::ConnectSurroundings& around,
                                  const std::string& command);
remoteRunner sshCommandRunner(SSHTerminalOptions options);

// One remote shell on one connection. Made only by startSSHTerminal, fully
// connected; never restarted (reconnection makes a new one).
class sshTerminal : public sessionBackend {
 public:
  struct Shared;  // what the callers share with the owner thread
  struct Owner;   // the owner thread's own state: the connection and channel

  // Tells the owner to close and waits for it at most kSSHDropWait.
  ~sshTerminal() override;
  sshTerminal(const sshTerminal&) = delete;
  sshTerminal& operator=(const sshTerminal&) = delete;

  // Closes the channel and the connection and waits (bounded) until the
  // owner has released them. A second call only reports the connection as
  // already closed.
  Status Close() override;
  // Yields the end result once: no error when the remote shell exited with
  // status 0, "exit status N" or "signal: <description>" otherwise, the
  // connection's error when it broke, "ssh: connection not responding" when
  // keepalives went unanswered, "ssh: connection closed" after Close or the
  // end of the start context.
  std::shared_ptr<DoneChannel> Done() override;
  // Writes all the bytes to the shell's standard input.
  Status Input(std::string_view data) override;
  // Sends "window-change" (no reply asked), on every call.
  Status Resize(int cols, int rows) override;

 private:
  friend Result<std::shared_ptr<sessionBackend>> startSSHTerminalWith(const SSHTerminalOptions&, const Context&,
                                                                       const models::Profile&, secret::Store*,
                                                                       const std::string&, int, int, OutputSender,
                                                                       const ssh::ConnectSurroundings&,
                                                                       const ShellRequest&);
  sshTerminal() = default;

  std::shared_ptr<Shared> sh_;
  std::shared_ptr<DoneChannel> done;
  std::thread owner_;
  std::atomic<bool> closeCalled_{false};
};

namespace ssh_detail {
// The line written into the output before the shell's own output.
std::string timingsLine(std::chrono::steady_clock::duration dial, std::chrono::steady_clock::duration handshake,
                        std::chrono::steady_clock::duration shell, std::chrono::steady_clock::duration total);
// The end result of a remote shell: its exit status (-1 when none came) and
// exit signal name ("" when none came).
Status exitResult(int status, const std::string& signal);
}  // namespace ssh_detail

}  // namespace vt::terminal
