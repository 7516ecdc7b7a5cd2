// A tab's calls through the whole transport into a real App: 200 resizes
// sent without waiting, as a window being dragged sends them, leave the
// terminal at the last size, in a local shell and over SSH.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "app/app.h"
#include "app/shell_context.h"
#include "config/store.h"
#include "fixtures/process.h"
#include "fixtures/memory_secrets.h"
#include "fixtures/sshd.h"
#include "secret/secret.h"
#include "shell/bridge_transport.h"

namespace vt::shell {
namespace {

using namespace std::chrono_literals;
constexpr auto kResizeWait = 30s;

using Secrets = vt::testing::MemorySecrets;

// Stands in for the window: events and answers, as the page would get them.
class ResizePage : public app::ShellContext {
 public:
  void publish(const std::string& name, const Json& payload) override {
    std::lock_guard lk(mu_);
    std::string sid = payload.value("sessionID", "");
    if (name == "terminal:data") data_[sid] += payload["data"].get<std::string>();
    if (name == "terminal:status") statuses_[sid].push_back(payload["status"].get<std::string>());
    // The test server is new to the app: a person would trust it.
    if (name == "ssh:hostkey" && payload.value("promptID", "") != "") hostKeyPrompts_.push_back(payload["promptID"]);
    cv_.notify_all();
  }
  // The first-use question about the server's key, once it has come.
  std::string waitHostKeyPrompt() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !hostKeyPrompts_.empty(); });
    return hostKeyPrompts_.empty() ? std::string() : hostKeyPrompts_.front();
  }
  BridgeTransport::Hooks hooks() {
    BridgeTransport::Hooks h;
    h.settle = [this](uint64_t, int64_t id, bool ok, std::string value) {
      std::lock_guard lk(mu_);
      if (!ok) failures_.push_back(value);
      answers_++;
      cv_.notify_all();
    };
    h.logError = [this](const std::string& line) {
      std::lock_guard lk(mu_);
      failures_.push_back(line);
    };
    return h;
  }
  bool waitOutput(const std::string& sid, const std::string& text) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kResizeWait, [&] { return data_[sid].find(text) != std::string::npos; });
  }
  bool waitStatus(const std::string& sid, const std::string& status) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kResizeWait, [&] {
      auto& l = statuses_[sid];
      return std::find(l.begin(), l.end(), status) != l.end();
    });
  }
  bool waitAnswers(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kResizeWait, [&] { return answers_ >= n; });
  }
  std::string data(const std::string& sid) {
    std::lock_guard lk(mu_);
    return data_[sid];
  }
  std::vector<std::string> failures() {
    std::lock_guard lk(mu_);
    return failures_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> data_;
  std::map<std::string, std::vector<std::string>> statuses_;
  std::vector<std::string> hostKeyPrompts_;
  std::vector<std::string> failures_;
  int answers_ = 0;
};

class ResizeOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SHELL", "/bin/sh", 1);
    auto store = config::Store::NewStore(dir_.path() + "/data");
    ASSERT_TRUE(store) << store.error().message;
    auto secrets = std::make_unique<Secrets>();
    secrets_ = secrets.get();
    app_ = std::make_unique<app::App>(std::move(*store), std::move(secrets));
    app_->Startup(&page_);
    transport_ = std::make_unique<BridgeTransport>(app_->methods(), page_.hooks());
  }
  void TearDown() override {
    transport_.reset();
    if (app_) app_->Shutdown();
    app_.reset();
  }

  void call(const std::string& method, Json args) {
    transport_->onMessage(1, Json{{"t", "call"}, {"id", nextID_++}, {"m", method}, {"a", std::move(args)}}.dump());
  }

  // Sends 200 resizes alternating between two sizes and then `stty size`,
  // none waiting for the one before; the terminal must end at the last.
  // Each round ends at a size of its own, so a round cannot pass on what an
  // earlier one left.
  void resizeAndCheck(const std::string& sid) {
    for (int round = 0; round < 5; round++) {
      SCOPED_TRACE(round);
      int cols = 90 + round, rows = 40 + round;
      for (int i = 0; i < 200; i++) call("ResizeTerminal", i % 2 ? Json{sid, cols, rows} : Json{sid, 100, 30});
      std::string mark = "SIZE-" + std::to_string(round);
      call("TerminalInput", {sid, "stty size; echo 'SI''ZE-" + std::to_string(round) + "'\n"});
      ASSERT_TRUE(page_.waitAnswers(nextID_ - 1));
      ASSERT_TRUE(page_.waitOutput(sid, mark + "\r\n")) << page_.data(sid);
      std::string want = std::to_string(rows) + " " + std::to_string(cols) + "\r\n" + mark + "\r\n";
      EXPECT_NE(page_.data(sid).find(want), std::string::npos) << page_.data(sid);
    }
    EXPECT_TRUE(page_.failures().empty()) << page_.failures().front();
  }

  vt::testing::TempDir dir_;
  ResizePage page_;
  Secrets* secrets_ = nullptr;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<BridgeTransport> transport_;
  int nextID_ = 1;
};

TEST_F(ResizeOrder, LocalShellEndsAtTheLastSize) {
  auto sid = app_->OpenTerminal("", "local", 80, 24);
  ASSERT_TRUE(sid) << sid.error().message;
  resizeAndCheck(*sid);
}

TEST_F(ResizeOrder, SSHShellEndsAtTheLastSize) {
  vt::testing::Sshd server;
  if (auto why = server.start(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(secrets_->Set("profile:pw", models::SecretPayload{vt::testing::testUserPassword(), "", ""}));
  models::Profile p;
  p.Name = "test server";
  p.Host = "127.0.0.1";
  p.Port = server.port();
  p.Username = vt::testing::kTestUser;
  p.AuthType = "password";
  p.SecretRef = "profile:pw";
  auto made = app_->CreateProfile(p);
  ASSERT_TRUE(made) << made.error().message;
  auto sid = app_->OpenTerminal(made->ID, "ssh", 80, 24);
  ASSERT_TRUE(sid) << sid.error().message;
  std::string prompt = page_.waitHostKeyPrompt();
  ASSERT_FALSE(prompt.empty()) << "no question about the new host key";
  ASSERT_TRUE(app_->AnswerHostKey(prompt, true));
  ASSERT_TRUE(page_.waitStatus(*sid, "running")) << page_.data(*sid);
  resizeAndCheck(*sid);
}

}  // namespace
}  // namespace vt::shell
