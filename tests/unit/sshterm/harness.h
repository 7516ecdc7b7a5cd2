#pragma once
// Helpers for the SSH shell back-end tests: a throwaway OpenSSH server shared
// by a test suite, an in-memory secret store, a reader of a session's output
// queue, an event recorder that stands in for the page, and counters of this
// process's connections and threads (to catch leaks).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/emitter.h"
#include "base/json.h"
#include "fixtures/keyring.h"
#include "fixtures/loopback_port.h"
#include "fixtures/memory_secrets.h"
#include "fixtures/process.h"
#include "fixtures/sshd.h"
#include "fixtures/tcp_relay.h"
#include "models/models.h"
#include "secret/secret.h"
#include "terminal/backend.h"
#include "terminal/reconnect.h"

namespace vt::terminal::sshtest {

using namespace std::chrono_literals;
using vt::testing::SilentServer;
using Clock = std::chrono::steady_clock;

// Generous: sshd logins on a loaded two-core machine are slow.
inline constexpr auto kWait = std::chrono::milliseconds(20000);

using vt::testing::MemorySecrets;

// Takes everything put on an output queue, as a real output loop would;
// can be paused to let the queue fill up.
class QueueReader {
 public:
  explicit QueueReader(std::shared_ptr<OutputQueue> q) : q_(std::move(q)) {
    t_ = std::thread([this] {
      for (;;) {
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return !paused_ || stop_; });
          if (stop_) return;
        }
        auto b = q_->popFor(std::chrono::milliseconds(20));
        if (!b) {
          if (q_->drained()) return;
          continue;
        }
        std::lock_guard lk(mu_);
        text_ += *b;
        sizes_.push_back(b->size());
        cv_.notify_all();
      }
    });
  }
  ~QueueReader() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    q_->close();
    t_.join();
  }
  void pause() {
    std::lock_guard lk(mu_);
    paused_ = true;
  }
  void resume() {
    {
      std::lock_guard lk(mu_);
      paused_ = false;
    }
    cv_.notify_all();
  }
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  std::vector<size_t> sizes() {
    std::lock_guard lk(mu_);
    return sizes_;
  }

 private:
  std::shared_ptr<OutputQueue> q_;
  std::thread t_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::vector<size_t> sizes_;
  bool paused_ = false, stop_ = false;
};

// Stands in for the page: every event in arrival order with its arrival
// time; data events are appended per session.
class Recorder {
 public:
  struct Event {
    std::string name;
    std::string session;
    Json payload;  // null for data events
    Clock::time_point at;
  };

  Emitter emitter() {
    return [this](const std::string& name, Json payload) { record(name, std::move(payload)); };
  }
  void record(const std::string& name, Json payload) {
    std::lock_guard lk(mu_);
    Event e;
    e.name = name;
    e.session = payload.value("sessionID", "");
    e.at = Clock::now();
    if (name == "terminal:data") {
      data_[e.session] += payload["data"].get_ref<const std::string&>();
      bytes_[e.session] += payload["bytes"].get<int64_t>();
    } else {
      e.payload = std::move(payload);
    }
    events_.push_back(std::move(e));
    cv_.notify_all();
  }

  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, pred);
  }
  bool waitForOutput(const std::string& sid, const std::string& text, std::chrono::milliseconds timeout = kWait) {
    return waitFor([&] { return data_[sid].find(text) != std::string::npos; }, timeout);
  }
  // Waits for a status event with this status (and message, when given).
  bool waitForStatus(const std::string& sid, const std::string& status, const std::string& message = "",
                     std::chrono::milliseconds timeout = kWait) {
    return waitFor([&] { return findLocked(sid, status, message) != nullptr; }, timeout);
  }
  bool waitForExit(const std::string& sid, std::chrono::milliseconds timeout = kWait) {
    return waitFor([&] { return countLocked(sid, "terminal:exit") > 0; }, timeout);
  }
  // Events without a session ("ssh:hostkey") are kept under sid "".
  bool waitForEvent(const std::string& sid, const std::string& name, std::chrono::milliseconds timeout = kWait) {
    return waitFor([&] { return countLocked(sid, name) > 0; }, timeout);
  }

  // (status, message, attempt) of every status event of the session.
  struct Status3 {
    std::string status, message;
    int64_t attempt = 0;
    bool operator==(const Status3&) const = default;
  };
  std::vector<Status3> statuses(const std::string& sid) {
    std::lock_guard lk(mu_);
    std::vector<Status3> out;
    for (const auto& e : events_)
      if (e.session == sid && e.name == "terminal:status")
        out.push_back({e.payload["status"], e.payload["message"], e.payload.value("attempt", int64_t(0))});
    return out;
  }
  std::vector<Event> events(const std::string& sid) {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.session == sid) out.push_back(e);
    return out;
  }
  // Arrival time of the first status event matching.
  Clock::time_point timeOf(const std::string& sid, const std::string& status, const std::string& message) {
    std::lock_guard lk(mu_);
    const Event* e = findLocked(sid, status, message);
    return e ? e->at : Clock::time_point{};
  }
  size_t count(const std::string& sid, const std::string& name) {
    std::lock_guard lk(mu_);
    return countLocked(sid, name);
  }
  size_t total() {
    std::lock_guard lk(mu_);
    return events_.size();
  }
  std::string data(const std::string& sid) {
    std::lock_guard lk(mu_);
    return data_[sid];
  }
  int64_t bytes(const std::string& sid) {
    std::lock_guard lk(mu_);
    return bytes_[sid];
  }

 private:
  const Event* findLocked(const std::string& sid, const std::string& status, const std::string& message) const {
    for (const auto& e : events_)
      if (e.session == sid && e.name == "terminal:status" && e.payload["status"] == status &&
          (message.empty() || e.payload["message"] == message))
        return &e;
    return nullptr;
  }
  size_t countLocked(const std::string& sid, const std::string& name) const {
    size_t n = 0;
    for (const auto& e : events_)
      if (e.session == sid && e.name == name) n++;
    return n;
  }

  // Recursive: wait predicates may call the readers below.
  std::recursive_mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Event> events_;
  std::map<std::string, std::string> data_;
  std::map<std::string, int64_t> bytes_;
};

// A reconnection clock whose waits pass at once: the loop's schedule and its
// 10-minute limit in virtual time. Records every wait.
class VirtualClock : public ReconnectClock {
 public:
  Clock::time_point now() override {
    std::lock_guard lk(mu_);
    return t_;
  }
  bool wait(Clock::duration d, const Signal& stop) override {
    if (stop.fired()) return false;
    std::lock_guard lk(mu_);
    t_ += d;
    waits_.push_back(d);
    return true;
  }
  std::vector<Clock::duration> waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  Clock::time_point t_ = Clock::time_point{} + std::chrono::hours(1);
  std::vector<Clock::duration> waits_;
};

// Established TCP connections of this process to 127.0.0.1:port.
inline int connectionsTo(int port) {
  std::vector<std::string> inodes;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[256];
      std::string p = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = ::readlink(p.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string t(target, static_cast<size_t>(n));
      if (t.starts_with("socket:[")) inodes.push_back(t.substr(8, t.size() - 9));
    }
    ::closedir(d);
  }
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  int count = 0;
  std::ifstream in("/proc/self/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
    ss >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
    if (st != "01" || !remote.ends_with(want)) continue;
    for (const auto& i : inodes)
      if (i == inode) count++;
  }
  return count;
}

// A port on 127.0.0.1 that nobody listens on.
inline int deadPort() { return testing::unusedLoopbackPort(); }

inline int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') n++;
    ::closedir(d);
  }
  return n;
}

// Polls `pred` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// One throwaway sshd for a whole test suite, with the test user's password
// and an authorized ed25519 key.
class ServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::Sshd();
    if (!suiteServerConfig_.empty()) server_->setExtraConfig(suiteServerConfig_);
    skip_ = server_->start();
    if (!skip_.empty()) return;
    keys_ = testing::makeTempDir("vt-sshterm-keys");
    key_ = testing::makeClientKey(keys_, "id_ed25519", "ed25519");
    server_->authorize(key_.publicLine);
    password_ = testing::testUserPassword();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    testing::removeTree(keys_);
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    data_ = testing::makeTempDir("vt-sshterm-data");
    knownHosts_ = data_ + "/known_hosts";
    (void)secrets_.Set("profile:pw", models::SecretPayload{password_, "", ""});
    (void)secrets_.Set("profile:key", models::SecretPayload{"", key_.privateText, ""});
    (void)secrets_.Set("profile:wrong", models::SecretPayload{"not the password", "", ""});
  }
  void TearDown() override { testing::removeTree(data_); }

  // sshd_config lines for the suite's server, set by a suite before this
  // one's set-up runs.
  static inline std::string suiteServerConfig_;

  // A password profile for the suite's server (or `port`).
  static models::Profile profile(int port = 0, const std::string& secretRef = "profile:pw") {
    models::Profile p;
    p.Name = "test server";
    p.Host = "127.0.0.1";
    p.Port = port ? port : server_->port();
    p.Username = testing::kTestUser;
    p.AuthType = "password";
    p.SecretRef = secretRef;
    return p;
  }
  static models::Profile keyProfile() {
    models::Profile p = profile(0, "profile:key");
    p.AuthType = "key";
    return p;
  }

  testing::HangGuard guard_{240};
  std::string data_, knownHosts_;
  MemorySecrets secrets_;
  static inline testing::Sshd* server_ = nullptr;
  static inline std::string skip_, keys_, password_;
  static inline testing::ClientKey key_;
};

}  // namespace vt::terminal::sshtest
