// Background connection of SSH sessions and the watcher that turns the end of
// a back end into an exit event (local) or a reconnection (SSH).
#include <chrono>
#include <exception>

#include "terminal/manager.h"

namespace vt::terminal {

Result<std::shared_ptr<sessionBackend>> Manager::startSSHBackend(Session& s, const models::Profile& profile,
                                                                  int& cols, int& rows) {
  {
    std::lock_guard lk(s.mu);
    cols = s.cols;
    rows = s.rows;
  }
  // The session's own context: closing the session stops a start in the
  // middle of its connect or handshake, and later closes the back end.
  try {
    ssh::ConnectSurroundings around;
    if (env.sshSurroundings) around = env.sshSurroundings(s.profile, s.id);
    ShellRequest shell;
    if (s.durable) {
      shell.durable = s.durable;
      // The back end says it once per tab, however often it reconnects.
      shell.notice = [this, id = s.id](const std::string& code) {
        if (!emit) return;
        Json j = Json::object();
        j["sessionID"] = id;
        j["code"] = code;
        emit("terminal:notice", std::move(j));
      };
    }
    return startSSH(s.ctx, profile, env.secrets, env.knownHostsPath, cols, rows, s.sender(), around, shell);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

void Manager::openSSHAsync(std::shared_ptr<Session> s) {
  const auto start = std::chrono::steady_clock::now();
  // Held until the back end is in place (or the session has ended): a
  // reconnection the user asks for meanwhile waits for this first connection
  // instead of putting a second one beside it.
  std::unique_lock rl(s->reconnMu);
  auto profile = lookupProfile(s->profile);
  if (!profile) {
    failConnectingSession(*s, fail(profile.error()));
    return;
  }
  int cols, rows;
  Result<std::shared_ptr<sessionBackend>> backend = startSSHBackend(*s, *profile, cols, rows);
  if (!backend) {
    failConnectingSession(*s, fail(backend.error()));
    return;
  }
  if (!*backend) {
    failConnectingSession(*s, fail("connect failed"));
    return;
  }
  {
    std::unique_lock lk(s->mu);
    if (s->ctx.cancelled() || s->manual) {
      // Closed while it connected: drop the connection without a word.
      lk.unlock();
      (void)(*backend)->Close();
      return;
    }
    s->backend = *backend;
    s->status = "running";
  }
  // A resize that arrived while the connection was being made found no back
  // end and was only recorded; hand the latest size on so the remote
  // terminal does not stay at the size the connection started with.
  int nowCols, nowRows;
  {
    std::lock_guard lk(s->mu);
    nowCols = s->cols;
    nowRows = s->rows;
  }
  if (nowCols != cols || nowRows != rows) (void)(*backend)->Resize(nowCols, nowRows);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  emitStatus(*s, "running", "connected in " + std::to_string(ms) + "ms", 0);
  releaseHeld(*s, *backend);
  rl.unlock();
  // This thread has nothing else to do: it becomes the watcher.
  watchBackend(s->ctx, s, *backend);
}

void Manager::failConnectingSession(Session& s, const Status& err) {
  std::string message = err || err.error().message.empty() ? "connect failed" : err.error().message;
  emitStatus(s, "failed", message, 0);
  emitExit(s, err);
}

void Manager::watchBackend(Context ctx, std::shared_ptr<Session> s, std::shared_ptr<sessionBackend> backend) {
  auto done = backend->Done();
  if (!done) return;
  std::optional<Status> result = done->receive(ctx);
  if (!result) return;  // the context ended first
  bool manual;
  std::shared_ptr<sessionBackend> current;
  {
    std::lock_guard lk(s->mu);
    manual = s->manual;
    current = s->backend;
  }
  if (ctx.cancelled() || manual) return;
  // A reconnection replaced this back end (or took it out to replace it) and
  // closed it on purpose: that end is no drop.
  if (current != backend) return;
  if (s->kind == "ssh") {
    emitStatus(*s, "reconnecting", *result ? "ssh session disconnected" : result->error().message, 0);
    spawn([this, s] { reconnectSSH(s, false); });
    return;
  }
  emitExit(*s, *result);
}

Status Manager::Reconnect(const std::string& sessionID) {
  auto s = get(sessionID);
  if (!s) return fail(s.error());
  if ((*s)->kind != "ssh") return fail("only ssh sessions can reconnect");
  try {
    spawn([this, s = *s] { reconnectSSH(s, true); });
  } catch (const std::exception& e) {
    return fail(std::string("start reconnection: ") + e.what());
  }
  return ok();
}

}  // namespace vt::terminal
