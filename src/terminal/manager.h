#pragma once
// Session manager: the table of open terminal sessions. It opens local and
// SSH sessions, routes input and size changes to their back ends, closes
// them, and publishes "terminal:status" and "terminal:exit".
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/emitter.h"
#include "base/error.h"
#include "terminal/backend.h"
#include "terminal/reconnect.h"
#include "terminal/session.h"

namespace vt::secret { class Store; }

namespace vt::terminal {

// How much the logs folder may hold. Session logs past either bound are
// removed, oldest first; the process log and the logs of open sessions are
// never removed but count towards the size.
struct LogLimits {
  std::chrono::seconds maxAge{std::chrono::hours(24 * 30)};
  uint64_t maxBytes = uint64_t{500} << 20;
};

// What the session manager needs from the rest of the program, handed in by
// whoever makes it (the application wires it to the configuration store), so
// the terminal layer never reaches up into configuration.
struct Environment {
  // Reads a profile afresh by id: every (re)connection uses the profile as
  // it is stored at that moment. Errors are passed on to the session.
  std::function<Result<models::Profile>(const std::string& id)> profile;
  // The shell of new local sessions ("" for the user's login shell).
  std::function<std::string()> defaultShell;
  // Folder of the session logs (made with mode 0700 when missing).
  std::string logDir;
  // Whether a new session keeps a log of its output; null means it does.
  std::function<bool()> sessionLogs;
  LogLimits logLimits;
  // Source of profile secrets for SSH back ends; may be null.
  secret::Store* secrets = nullptr;
  // The known_hosts file of every SSH connection.
  std::string knownHostsPath;
  // What an SSH connection of (profile, session) may use of the user's SSH
  // set-up and whom it asks; null: nothing (no questions).
  std::function<ssh::ConnectSurroundings(const std::string& profileID, const std::string& sessionID)> sshSurroundings;
};

class Manager {
 public:
  // `startSSH` starts SSH back ends; without one, SSH sessions fail to connect
  // with "ssh back end not available".
  Manager(Environment env, Emitter emit, backendStarter startSSH = nullptr);
  // Closes every session and waits for the threads the manager started.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // `restore` reopens a tab: an SSH tab attaches to the named tmux session
  // (made again when gone), a local tab's shell starts in the folder (when
  // it is one). Empty: a fresh tab.
  Result<std::string> Open(const std::string& profileID, const std::string& kind, int cols, int rows,
                           const models::TerminalRestore& restore = {});
  // What reopening the tab needs: its tmux session's name (durable SSH tabs
  // on a server with tmux), its shell's current folder (local tabs).
  Result<models::TerminalRestore> RestoreState(const std::string& sessionID);
  // Our tmux sessions on a profile's server, oldest first, and ending one.
  Result<std::vector<models::DurableSession>> ListDurable(const std::string& profileID);
  Status EndDurable(const std::string& profileID, const std::string& name);
  // How List/EndDurable reach a server; without one they fail.
  void setRemoteRunner(remoteRunner run) { runRemote_ = std::move(run); }
  // The most input held for a durable tab while it has no connection.
  static constexpr size_t kHeldInputMax = 65536;
  Status Input(const std::string& sessionID, std::string_view data);
  Status Resize(const std::string& sessionID, int cols, int rows);
  // The program in the terminal's foreground when it is not the shell (see
  // sessionBackend::ForegroundProgram); empty for a session without a back
  // end yet.
  Result<std::string> ForegroundProgram(const std::string& sessionID);
  Status Close(const std::string& sessionID);
  void CloseAll();
  Status Reconnect(const std::string& sessionID);

  // Brings the logs folder within its limits (see LogLimits). Runs when the
  // manager is made and whenever a session opens. Only files named as
  // session logs are removed; a failed removal is passed over.
  Status PruneLogs();

  // How long CloseAll (at shutdown) waits for the output loops to put the
  // last output into the session logs.
  static constexpr std::chrono::milliseconds kCloseWait{500};

  // Output published after a quiet spell goes out at once; what follows
  // within this interval waits for its end (see flushLoop).
  static constexpr std::chrono::milliseconds kPublishInterval{16};
  // Tests stretch the interval to tell the two paths apart. Set it before
  // the first session is opened.
  void setPublishInterval(std::chrono::milliseconds d) { publishInterval_ = d; }

  // The clock of the reconnection loops (tests speed it up or replace it).
  // Set it before the first session is opened.
  void setReconnectClock(std::shared_ptr<ReconnectClock> clock) { reconnectClock_ = std::move(clock); }

 private:
  // The profile from the environment; "profile lookup not available" when
  // none was handed in.
  Result<models::Profile> lookupProfile(const std::string& id) const;
  Result<std::shared_ptr<Session>> get(const std::string& sessionID) const;
  void emitStatus(Session& s, const std::string& status, const std::string& message, int64_t attempt);
  void emitExit(Session& s, const Status& endErr);
  // "terminal:held" with the bytes held now (0 once they went out).
  void emitHeld(Session& s, size_t bytes);
  // Sends what a durable tab held to its new back end.
  void releaseHeld(Session& s, const std::shared_ptr<sessionBackend>& backend);
  Result<std::string> runOnServer(const std::string& profileID, const std::string& command);

  // Output loop and session log.
  void flushLoop(std::shared_ptr<Session> s);
  Status attachLog(Session& s);
  void publishData(const Session& s, std::string_view batch);

  // Background connection, watch and reconnection.
  void openSSHAsync(std::shared_ptr<Session> s);
  // Starts an SSH back end for the session at its current size (returned in
  // cols/rows, so a later change can be passed on), under its context; a
  // starter that throws counts as a failed start.
  Result<std::shared_ptr<sessionBackend>> startSSHBackend(Session& s, const models::Profile& profile, int& cols,
                                                          int& rows);
  void failConnectingSession(Session& s, const Status& err);
  void watchBackend(Context ctx, std::shared_ptr<Session> s, std::shared_ptr<sessionBackend> backend);
  void reconnectSSH(std::shared_ptr<Session> s, bool userAsked);
  // Brings back a session whose first connection failed (its output loop
  // and log have ended): a fresh session under the same id takes its place
  // in the table, with the log file reopened and a new output loop. Returns
  // it with its reconnMu held in `reconnLock`, or null when it was closed.
  std::shared_ptr<Session> reviveSession(const std::shared_ptr<Session>& old,
                                         std::unique_lock<std::mutex>& reconnLock);
  Status reopenLog(Session& s);

  // Removes the session from the table and ends it; the output loop then
  // finishes the log on its own.
  Result<std::shared_ptr<Session>> closeSession(const std::string& sessionID, Status* backendResult);
  // Runs fn on a thread of its own that the destructor waits for.
  void spawn(std::function<void()> fn);

  mutable std::shared_mutex mu;
  Environment env;
  Emitter emit;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  backendStarter startSSH;
  remoteRunner runRemote_;
  std::shared_ptr<ReconnectClock> reconnectClock_ = steadyReconnectClock();
  std::chrono::milliseconds publishInterval_ = kPublishInterval;

  // One pruning at a time; guards opening_.
  std::mutex pruneMu_;
  // Sessions whose log exists but that are not in the table yet.
  std::set<std::string> opening_;

  std::mutex threadsMu_;
  std::condition_variable threadsCv_;
  size_t threads_ = 0;
};

}  // namespace vt::terminal
