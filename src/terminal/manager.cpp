// Session manager: the table of sessions, opening, input, resize, close, and
// the status and exit events.
#include "terminal/manager.h"

#include <thread>
#include <vector>

#include "base/uuid.h"
#include "models/models.h"
#include "terminal/durable.h"
#include "terminal/local_unix.h"
#include "terminal/quote.h"

namespace vt::terminal {

namespace {
// How long an exit event waits for the output loop to hand the session's
// last output to the page and the log. The loop only has what is queued left
// to do; the bound guards against a page that stops taking events.
constexpr std::chrono::seconds kDrainWait{60};
// Close waits less: after a close the rest goes to the log only, which takes
// milliseconds; only the batch already made still goes to the page.
constexpr std::chrono::seconds kCloseDrainWait{2};
}  // namespace

Manager::Manager(Environment env_, Emitter emit_, backendStarter startSSH_)
    : env(std::move(env_)),
      emit(std::move(emit_)),
      startSSH(std::move(startSSH_)) {
  // Logs left by earlier runs are brought within the limits in the
  // background; the first session to open prunes again anyway.
  spawn([this] { (void)PruneLogs(); });
  if (!startSSH) {
    startSSH = [](const Context&, const models::Profile&, secret::Store*, const std::string&, int, int, OutputSender,
                  const ssh::ConnectSurroundings&, const ShellRequest&) -> Result<std::shared_ptr<sessionBackend>> {
      return fail("ssh back end not available");
    };
  }
}

Result<models::Profile> Manager::lookupProfile(const std::string& id) const {
  if (!env.profile) return fail("profile lookup not available");
  return env.profile(id);
}

Manager::~Manager() {
  CloseAll();
  // The session threads use this manager's publisher and environment; every one of
  // them ends once its session's context has ended.
  std::unique_lock lk(threadsMu_);
  threadsCv_.wait(lk, [&] { return threads_ == 0; });
}

void Manager::spawn(std::function<void()> fn) {
  {
    std::lock_guard lk(threadsMu_);
    threads_++;
  }
  try {
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(threadsMu_);
      if (--threads_ == 0) threadsCv_.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard lk(threadsMu_);
    if (--threads_ == 0) threadsCv_.notify_all();
    throw;
  }
}

Result<std::string> Manager::Open(const std::string& profileID, const std::string& kind, int cols, int rows,
                                  const models::TerminalRestore& restore) {
  if (!restore.DurableName.empty()) {
    if (kind != "ssh") return fail("only ssh tabs attach to a durable session");
    if (Status st = checkDurableName(restore.DurableName); !st) return fail(st.error());
  }
  auto s = std::make_shared<Session>(newUUID(), profileID, kind, cols, rows);
  s->status = "connecting";

  // From here until the session is in the table (or has failed), its log
  // is protected from pruning by another session's opening.
  {
    std::lock_guard lk(pruneMu_);
    opening_.insert(s->id);
  }
  struct Opened {
    Manager* m;
    std::string id;
    ~Opened() {
      std::lock_guard lk(m->pruneMu_);
      m->opening_.erase(id);
    }
  } opened{this, s->id};
  (void)PruneLogs();

  if (Status st = attachLog(*s); !st) {
    s->cancel();
    return fail(st.error());
  }

  if (kind == "ssh") {
    auto profile = lookupProfile(profileID);
    if (!profile) {
      s->cancel();
      (void)s->closeLog();
      return fail(profile.error());
    }
    // A reopened tab's tab had seen none of the history: all of it comes
    // back. A new durable tab starts where tmux starts.
    if (!restore.DurableName.empty())
      s->durable = std::make_shared<DurableLink>(restore.DurableName, 0);
    else if (profile->Durable)
      s->durable = std::make_shared<DurableLink>(makeDurableName());
    {
      std::unique_lock lk(mu);
      sessions[s->id] = s;
    }
    emitStatus(*s, "connecting", "connecting", 0);
    try {
      spawn([this, s] { flushLoop(s); });
      spawn([this, s] { openSSHAsync(s); });
    } catch (const std::exception& e) {
      // Without threads the session cannot run: take it back out.
      Status ignored;
      (void)closeSession(s->id, &ignored);
      return fail(std::string("start session: ") + e.what());
    }
    return s->id;
  }

  Result<std::shared_ptr<sessionBackend>> backend = fail("");
  if (kind == "local") {
    const std::string shell = env.defaultShell ? env.defaultShell() : std::string();
    backend = startLocalTerminal(s->ctx, shell, cols, rows, s->sender(), restore.Cwd);
  } else {
    backend = fail("unsupported terminal type " + quoteText(kind));
  }
  if (!backend) {
    s->cancel();
    (void)s->closeLog();
    return fail(backend.error());
  }

  {
    std::lock_guard lk(s->mu);
    s->backend = *backend;
    s->status = "running";
  }
  {
    std::unique_lock lk(mu);
    sessions[s->id] = s;
  }
  emitStatus(*s, "running", "connected", 0);
  try {
    spawn([this, s] { flushLoop(s); });
    spawn([this, s, be = *backend] { watchBackend(s->ctx, s, be); });
  } catch (const std::exception& e) {
    Status ignored;
    (void)closeSession(s->id, &ignored);
    return fail(std::string("start session: ") + e.what());
  }
  return s->id;
}

Result<std::shared_ptr<Session>> Manager::get(const std::string& sessionID) const {
  std::shared_lock lk(mu);
  auto it = sessions.find(sessionID);
  if (it == sessions.end()) return fail("terminal session not found");
  return it->second;
}

Status Manager::Input(const std::string& sessionID, std::string_view data) {
  auto s = get(sessionID);
  if (!s) return fail(s.error());
  Session& ss = **s;
  const bool durable = ss.durable && !ss.durable->noTmux;
  // A durable tab without a working connection keeps the keystrokes for
  // the re-attach, in order, after anything held before them.
  auto hold = [&]() -> Status {
    size_t now;
    {
      std::lock_guard lk(ss.mu);
      if (ss.held.size() + data.size() > kHeldInputMax)
        return fail("too much input held while disconnected");
      ss.held.append(data);
      now = ss.held.size();
    }
    emitHeld(ss, now);
    return ok();
  };
  std::shared_ptr<sessionBackend> backend;
  bool holding;
  {
    std::lock_guard lk(ss.mu);
    backend = ss.backend;
    holding = !ss.held.empty();
  }
  if (durable && !ss.ctx.cancelled()) {
    auto done = backend ? backend->Done() : nullptr;
    if (!backend || holding || (done && done->finished())) return hold();
    Status st = backend->Input(data);
    if (!st && st.error().is(ErrorKind::Closed)) return hold();
    return st;
  }
  if (!backend) return fail("terminal is not connected");
  return backend->Input(data);
}

void Manager::emitHeld(Session& s, size_t bytes) {
  if (!emit) return;
  Json j = Json::object();
  j["sessionID"] = s.id;
  j["bytes"] = static_cast<int64_t>(bytes);
  emit("terminal:held", std::move(j));
}

void Manager::releaseHeld(Session& s, const std::shared_ptr<sessionBackend>& backend) {
  // What is held stays held while it goes out, so that input typed
  // meanwhile is appended behind it rather than sent ahead of it.
  bool sent = false;
  for (;;) {
    std::string chunk;
    {
      std::lock_guard lk(s.mu);
      if (s.held.empty()) break;
      chunk = s.held;
    }
    // Kept held if this connection fails at once: the next one sends it.
    if (Status st = backend->Input(chunk); !st) return;
    std::lock_guard lk(s.mu);
    s.held.erase(0, chunk.size());
    sent = true;
  }
  if (sent) emitHeld(s, 0);
}

Result<models::TerminalRestore> Manager::RestoreState(const std::string& sessionID) {
  auto s = get(sessionID);
  if (!s) return fail(s.error());
  models::TerminalRestore r;
  if ((*s)->durable && !(*s)->durable->noTmux) r.DurableName = (*s)->durable->name;
  if ((*s)->kind == "local") {
    std::shared_ptr<sessionBackend> backend;
    {
      std::lock_guard lk((*s)->mu);
      backend = (*s)->backend;
    }
    if (backend) r.Cwd = backend->CurrentFolder();
  }
  return r;
}

Result<std::string> Manager::runOnServer(const std::string& profileID, const std::string& command) {
  if (!runRemote_) return fail("ssh back end not available");
  auto profile = lookupProfile(profileID);
  if (!profile) return fail(profile.error());
  ssh::ConnectSurroundings around;
  if (env.sshSurroundings) around = env.sshSurroundings(profileID, "");
  try {
    return runRemote_(Context::background(), *profile, env.secrets, env.knownHostsPath, around, command);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::vector<models::DurableSession>> Manager::ListDurable(const std::string& profileID) {
  auto text = runOnServer(profileID, durable_detail::listCommand());
  if (!text) return fail(text.error());
  return durable_detail::parseSessionList(*text);
}

Status Manager::EndDurable(const std::string& profileID, const std::string& name) {
  if (Status st = checkDurableName(name); !st) return st;
  auto text = runOnServer(profileID, durable_detail::killCommand(name));
  if (!text) return fail(text.error());
  return ok();
}

Status Manager::Resize(const std::string& sessionID, int cols, int rows) {
  auto s = get(sessionID);
  if (!s) return fail(s.error());
  std::shared_ptr<sessionBackend> backend;
  {
    std::lock_guard lk((*s)->mu);
    (*s)->cols = cols;
    (*s)->rows = rows;
    backend = (*s)->backend;
  }
  if (!backend) return ok();  // the connection picks the size up when it is made
  return backend->Resize(cols, rows);
}

Result<std::string> Manager::ForegroundProgram(const std::string& sessionID) {
  auto s = get(sessionID);
  if (!s) return fail(s.error());
  std::shared_ptr<sessionBackend> backend;
  {
    std::lock_guard lk((*s)->mu);
    backend = (*s)->backend;
  }
  if (!backend) return std::string();
  return backend->ForegroundProgram();
}

Result<std::shared_ptr<Session>> Manager::closeSession(const std::string& sessionID, Status* backendResult) {
  std::shared_ptr<Session> s;
  {
    std::unique_lock lk(mu);
    auto it = sessions.find(sessionID);
    if (it == sessions.end()) return notFound();
    s = std::move(it->second);
    sessions.erase(it);
  }
  std::shared_ptr<sessionBackend> backend;
  {
    std::lock_guard lk(s->mu);
    s->manual = true;
    backend = s->backend;
  }
  // Ends the output loop, which takes what is still queued into the log,
  // publishes it, closes the log and fires done.
  s->cancel();
  *backendResult = backend ? backend->Close() : ok();
  return s;
}

Status Manager::Close(const std::string& sessionID) {
  Status result;
  auto s = closeSession(sessionID, &result);
  if (!s) return fail(s.error());
  // So that the session log holds everything once the call returns.
  (void)(*s)->done.waitFor(kCloseDrainWait);
  return result;
}

void Manager::CloseAll() {
  std::vector<std::string> ids;
  {
    std::shared_lock lk(mu);
    ids.reserve(sessions.size());
    for (const auto& [id, s] : sessions) ids.push_back(id);
  }
  std::vector<std::shared_ptr<Session>> closed;
  for (const auto& id : ids) {
    Status ignored;
    if (auto s = closeSession(id, &ignored)) closed.push_back(std::move(*s));
  }
  // Shutdown exits the process right after this: give the output loops a
  // short, shared bound to put the last output into the logs.
  auto deadline = std::chrono::steady_clock::now() + kCloseWait;
  for (const auto& s : closed) (void)s->done.waitUntil(deadline);
  // A shell that ignores the hang-up would outlive the program: its grace
  // period ends on a thread that the process exit stops.
  if (!closed.empty()) killShellsInHangupGrace();
}

void Manager::emitStatus(Session& s, const std::string& status, const std::string& message, int64_t attempt) {
  {
    std::lock_guard lk(s.mu);
    s.status = status;
  }
  if (!emit) return;
  models::TerminalStatusEvent ev{s.id, status, message, attempt};
  emit("terminal:status", models::toJSON(ev));
}

void Manager::emitExit(Session& s, const Status& endErr) {
  std::call_once(s.exited, [&] {
    s.cancel();
    // The output loop takes everything still queued once the context has
    // ended; wait for it so the page gets the session's last output before
    // the exit event.
    (void)s.done.waitFor(kDrainWait);
    if (!emit) return;
    models::TerminalExitEvent ev{s.id, endErr ? 0 : 1, endErr ? std::string() : endErr.error().message};
    emit("terminal:exit", models::toJSON(ev));
  });
}

}  // namespace vt::terminal
