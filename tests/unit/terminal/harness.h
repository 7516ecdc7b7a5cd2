#pragma once
// Helpers for the terminal tests: a private data folder with a real
// configuration store, an event recorder standing in for the page, and a
// scripted SSH back end for the starter seam.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/emitter.h"
#include "base/json.h"
#include "config/store.h"
#include "terminal/backend.h"
#include "fixtures/process.h"
#include "app/terminal_env.h"
#include "terminal/manager.h"

namespace vt::terminal::testing {

using namespace std::chrono_literals;
using vt::testing::TempDir;

// Generous: shells under sanitizers on a loaded two-core machine are slow.
inline constexpr auto kWait = 30s;

inline std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline int modeOf(const std::string& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

// Sets (or unsets, with nullopt) an environment variable for one scope.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Stands in for the page: keeps every event in arrival order. Data events
// keep only their size; their text is appended per session.
class Recorder {
 public:
  struct Event {
    std::string name;
    std::string session;
    Json payload;  // null for data events
    int64_t bytes = 0;
  };

  Emitter emitter() {
    return [this](const std::string& name, Json payload) { record(name, std::move(payload)); };
  }

  void record(const std::string& name, Json payload) {
    if (name == "terminal:data") {
      std::unique_lock lk(mu_);
      held_ += holdData_ ? 1 : 0;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !holdData_; });
    }
    std::lock_guard lk(mu_);
    Event e;
    e.name = name;
    e.session = payload.value("sessionID", "");
    if (name == "terminal:data") {
      e.bytes = payload["bytes"].get<int64_t>();
      data_[e.session] += payload["data"].get_ref<const std::string&>();
    } else {
      e.payload = std::move(payload);
    }
    events_.push_back(std::move(e));
    version_++;
    cv_.notify_all();
  }

  // From now on every data event waits in the publisher until release().
  void holdData() {
    std::lock_guard lk(mu_);
    holdData_ = true;
    held_ = 0;
  }
  bool waitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return held_ > 0; });
  }
  void release() {
    std::lock_guard lk(mu_);
    holdData_ = false;
    cv_.notify_all();
  }

  // Waits until `pred` holds; it is checked after every event, without the
  // recorder's lock (it may call the accessors below).
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(mu_);
    for (;;) {
      uint64_t seen = version_;
      lk.unlock();
      bool done = pred();
      lk.lock();
      if (done) return true;
      if (!cv_.wait_until(lk, deadline, [&] { return version_ != seen; })) return false;
    }
  }
  bool waitForOutput(const std::string& sid, const std::string& text, std::chrono::milliseconds timeout = kWait) {
    return waitFor([&] { return data(sid).find(text) != std::string::npos; }, timeout);
  }
  bool waitForEvent(const std::string& sid, const std::string& name, std::chrono::milliseconds timeout = kWait) {
    return waitFor([&] { return count(sid, name) > 0; }, timeout);
  }

  std::vector<Event> events(const std::string& sid = "") {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (sid.empty() || e.session == sid) out.push_back(e);
    return out;
  }
  size_t count(const std::string& sid, const std::string& name) {
    std::lock_guard lk(mu_);
    return countLocked(sid, name);
  }
  std::string data(const std::string& sid) {
    std::lock_guard lk(mu_);
    return data_[sid];
  }
  std::vector<int64_t> dataSizes(const std::string& sid) {
    std::lock_guard lk(mu_);
    std::vector<int64_t> out;
    for (const auto& e : events_)
      if (e.session == sid && e.name == "terminal:data") out.push_back(e.bytes);
    return out;
  }
  size_t total() {
    std::lock_guard lk(mu_);
    return events_.size();
  }

 private:
  size_t countLocked(const std::string& sid, const std::string& name) const {
    size_t n = 0;
    for (const auto& e : events_)
      if (e.session == sid && e.name == name) n++;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::map<std::string, std::string> data_;
  uint64_t version_ = 0;
  bool holdData_ = false;
  int held_ = 0;
};

// A scripted SSH back end and the starter that hands it out.
class FakeRemote {
 public:
  class Backend : public sessionBackend {
   public:
    explicit Backend(FakeRemote* r) : r_(r) {}
    Status Close() override {
      std::lock_guard lk(r_->mu);
      r_->closes++;
      r_->cv.notify_all();
      return ok();
    }
    std::shared_ptr<DoneChannel> Done() override { return done; }
    Status Input(std::string_view data) override {
      std::lock_guard lk(r_->mu);
      r_->input.append(data);
      r_->cv.notify_all();
      return ok();
    }
    Status Resize(int cols, int rows) override {
      std::lock_guard lk(r_->mu);
      r_->resizes.push_back({cols, rows});
      return ok();
    }
    std::shared_ptr<DoneChannel> done = std::make_shared<DoneChannel>();

   private:
    FakeRemote* r_;
  };

  // The starter: records its arguments, waits while `gate` is closed (or
  // until the context ends), then fails with `failWith` or hands out a new
  // Backend.
  backendStarter starter() {
    return [this](const Context& ctx, const models::Profile& p, secret::Store*, const std::string& knownHosts,
                  int cols, int rows, OutputSender out,
                  const ssh::ConnectSurroundings&, const ShellRequest&) -> Result<std::shared_ptr<sessionBackend>> {
      std::unique_lock lk(mu);
      starts++;
      startedProfile = p.ID;
      startedKnownHosts = knownHosts;
      output = out;
      cv.notify_all();
      uint64_t hook = 0;
      lk.unlock();
      hook = ctx.onCancel([this] {
        std::lock_guard l(mu);
        cv.notify_all();
      });
      lk.lock();
      cv.wait(lk, [&] { return gateOpen || ctx.cancelled(); });
      lk.unlock();
      if (hook) ctx.removeCallback(hook);
      lk.lock();
      // The size is read when the gate opens: the manager read it before
      // calling, so record what the call carried.
      startCols = cols;
      startRows = rows;
      if (failWith) return fail(*failWith);
      backend = std::make_shared<Backend>(this);
      return std::shared_ptr<sessionBackend>(backend);
    };
  }

  void open() {
    std::lock_guard lk(mu);
    gateOpen = true;
    cv.notify_all();
  }
  bool waitStarted(int n = 1) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] { return starts >= n; });
  }
  bool waitClosed() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] { return closes > 0; });
  }

  std::mutex mu;
  std::condition_variable cv;
  bool gateOpen = true;
  std::optional<Error> failWith;
  int starts = 0;
  int closes = 0;
  std::string startedProfile, startedKnownHosts;
  int startCols = 0, startRows = 0;
  OutputSender output;
  std::shared_ptr<Backend> backend;
  std::string input;
  std::vector<std::pair<int, int>> resizes;
};

// A private data folder, its store, a recorder and a manager over them.
// SHELL is /bin/sh unless a test says otherwise.
class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_.emplace("SHELL", "/bin/sh");
    auto st = config::Store::NewStore(dir.path() + "/data");
    ASSERT_TRUE(st) << st.error().message;
    store = std::move(*st);
  }
  void TearDown() override {
    manager.reset();
    shell_.reset();
  }

  Manager& mgr(backendStarter startSSH = nullptr) {
    if (!manager)
      manager = std::make_unique<Manager>(app::terminalEnvironment(store.get(), nullptr), rec.emitter(),
                                          std::move(startSSH));
    return *manager;
  }

  void setDefaultShell(const std::string& shell) {
    auto s = store->GetSettings();
    ASSERT_TRUE(s);
    s->DefaultShell = shell;
    ASSERT_TRUE(store->UpdateSettings(*s));
  }

  std::string logDir() const { return store->LogDir(); }
  // The log file of a session (empty when there is none).
  std::string logPath(const std::string& sid) const {
    for (const auto& name : listDir(logDir()))
      if (name.find(sid) != std::string::npos) return logDir() + "/" + name;
    return "";
  }

  TempDir dir;
  std::optional<EnvGuard> shell_;
  std::unique_ptr<config::Store> store;
  Recorder rec;
  std::unique_ptr<Manager> manager;
};

}  // namespace vt::terminal::testing
