// The chat-completion client against a real HTTP service on 127.0.0.1
// (tests/fixtures/ai_server.py) that records every request it gets.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ai/service.h"
#include "fixtures/ai_server.h"

namespace vt::ai {
namespace {

using testing::AIServer;

constexpr const char* kKey = "sk-test-0123456789abcdef";

class AIClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new AIServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server->ready()) << "the test service did not start";
    server->clear();
  }
  models::AISettings settings(const std::string& mode) {
    models::AISettings s;
    s.Enabled = true;
    s.Provider = "custom";
    s.BaseURL = server->base(mode);
    s.Model = "test-model";
    return s;
  }
  models::AICommandRequest request() { return {"show the files", "sid-1", "Local", "", "$ ls\nfile\n"}; }
  Result<models::AICommandResponse> ask(const std::string& mode, std::chrono::milliseconds limit = Service::kRequestLimit) {
    Service svc(limit);
    return svc.RequestCommand(Context::background(), settings(mode), kKey, request());
  }
  std::string endpoint(const std::string& mode) { return server->base(mode) + "/v1/chat/completions"; }

  static AIServer* server;
};
AIServer* AIClient::server = nullptr;

TEST_F(AIClient, GoodPlanAndTheRequestThatAskedForIt) {
  for (const char* mode : {"plan", "fenced"}) {
    SCOPED_TRACE(mode);
    server->clear();
    auto r = ask(mode);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->Summary, "List the files, then show the disk usage.");
    ASSERT_EQ(r->Commands->size(), 2u);
    EXPECT_EQ((*r->Commands)[0].Command, "ls -la");
    EXPECT_EQ((*r->Commands)[1].Risk, "medium");

    auto reqs = server->requests();
    ASSERT_EQ(reqs.size(), 1u);
    const Json& got = reqs[0];
    EXPECT_EQ(got["method"], "POST");
    EXPECT_EQ(got["path"], std::string("/") + mode + "/v1/chat/completions");
    EXPECT_EQ(AIServer::header(got, "Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(AIServer::header(got, "Content-Type"), "application/json");
    EXPECT_EQ(AIServer::header(got, "Expect"), "(none)");
    // Only the client's own defaults besides the two headers above.
    for (const auto& kv : got["headers"]) {
      std::string name = kv[0];
      EXPECT_TRUE(name == "Host" || name == "User-Agent" || name == "Accept" || name == "Content-Length" ||
                  name == "Authorization" || name == "Content-Type")
          << name;
    }
    EXPECT_EQ(got["body"].get<std::string>(), chatRequestBody("test-model", request()));
  }
}

TEST_F(AIClient, ErrorTextsForBadAnswers) {
  const std::string keyHint =
      "API key is invalid or does not belong to this API base URL; verify the key and provider address. ";
  struct Case {
    const char* mode;
    std::string want;  // the whole text, or its start when it ends with "*"
  } cases[] = {
      {"nonjson", "AI API did not return OpenAI-compatible JSON from " + endpoint("nonjson") + ": definitely not json"},
      {"nochoices", "AI API returned no choices"},
      // Only the first 4 MiB are read, so the answer is cut inside its
      // content and is not JSON; its first 500 bytes are quoted.
      {"huge", "AI API did not return OpenAI-compatible JSON from " + endpoint("huge") +
                   R"(: {"choices":[{"message":{"role":"assistant","content":"aaaa*)"},
      {"status401", "AI API request failed at " + endpoint("status401") + ": " + keyHint +
                        R"({"error": {"message": "request refused with 401", "type": "test_error", "code": 401}})"},
      {"status429", "AI API request failed at " + endpoint("status429") +
                        R"(: {"error": {"message": "request refused with 429", "type": "test_error", "code": 429}})"},
      {"status500", "AI API request failed at " + endpoint("status500") +
                        R"(: {"error": {"message": "request refused with 500", "type": "test_error", "code": 500}})"},
      {"empty401", "AI API request failed at " + endpoint("empty401") + ": " + keyHint + "empty response"},
      {"html502", "AI API request failed at " + endpoint("html502") +
                      ": received HTML instead of JSON; use an OpenAI-compatible base URL or full chat completions endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto r = ask(c.mode);
    ASSERT_FALSE(r.has_value());
    if (c.want.back() == '*') {
      std::string head = c.want.substr(0, c.want.size() - 1);
      EXPECT_EQ(r.error().message.substr(0, head.size()), head);
      EXPECT_EQ(r.error().message.substr(r.error().message.size() - 4), "a...");
    } else {
      EXPECT_EQ(r.error().message, c.want);
    }
  }
}

TEST_F(AIClient, KeyNeverInErrorTextsNorEndpointCredentials) {
  // The service quotes the Authorization header back in its error.
  auto r = ask("echo401");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.find(kKey), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("Bearer [redacted]"), std::string::npos) << r.error().message;

  auto s = settings("status500");
  s.BaseURL = "http://user:hunter2@127.0.0.1:" + std::to_string(server->port()) + "/status500";
  Service svc;
  auto withUser = svc.RequestCommand(Context::background(), s, kKey, request());
  ASSERT_FALSE(withUser.has_value());
  EXPECT_EQ(withUser.error().message.find("hunter2"), std::string::npos) << withUser.error().message;
  EXPECT_EQ(withUser.error().message.rfind("AI API request failed at " + endpoint("status500") + ": ", 0), 0u)
      << withUser.error().message;
}

TEST_F(AIClient, RedirectElsewhereCarriesNoKey) {
  auto r = ask("redirect");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["port"], server->port());
  EXPECT_EQ(AIServer::header(reqs[0], "Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(reqs[1]["port"], server->otherPort());
  EXPECT_EQ(reqs[1]["path"], "/plan/v1/chat/completions");
  EXPECT_EQ(AIServer::header(reqs[1], "Authorization"), "(none)");
  EXPECT_EQ(reqs[1]["body"].dump().find(kKey), std::string::npos);
}

TEST_F(AIClient, SlowAnswerEndsAtTheLimitOrWhenCancelled) {
  auto start = std::chrono::steady_clock::now();
  auto r = ask("slow", std::chrono::milliseconds(700));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout)) << r.error().message;
  EXPECT_EQ(r.error().message.rfind("Post \"" + endpoint("slow") + "\": ", 0), 0u) << r.error().message;
  EXPECT_LT(took, std::chrono::seconds(4));

  Service svc;
  Context ctx = Context::background();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.cancel();
  });
  start = std::chrono::steady_clock::now();
  auto c = svc.RequestCommand(ctx, settings("slow"), kKey, request());
  took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "Post \"" + endpoint("slow") + "\": context canceled");
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST_F(AIClient, ChecksComeFirstAndSendNothing) {
  struct Case {
    const char* name;
    void (*change)(models::AISettings&, std::string& key, models::AICommandRequest&);
    const char* want;
  } cases[] = {
      {"disabled (checked before the key)", [](auto& s, auto& k, auto&) { s.Enabled = false; k = ""; },
       "AI assistant is disabled"},
      {"blank key", [](auto&, auto& k, auto&) { k = "  "; }, "AI API key is not configured"},
      {"blank base URL", [](auto& s, auto&, auto& r) { s.BaseURL = " "; r.Message = ""; }, "AI API base URL is required"},
      {"blank model", [](auto& s, auto&, auto& r) { s.Model = "\t"; r.Message = ""; }, "AI model name is required"},
      {"blank instruction", [](auto&, auto&, auto& r) { r.Message = " \n"; }, "AI instruction is required"},
      {"no scheme", [](auto& s, auto&, auto&) { s.BaseURL = "127.0.0.1/plan"; }, "AI API base URL is invalid: 127.0.0.1/plan"},
  };
  Service svc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings("plan");
    std::string key = kKey;
    auto req = request();
    c.change(s, key, req);
    auto r = svc.RequestCommand(Context::background(), s, key, req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
  }
  // A key with a line break would start a header line of its own.
  auto r = svc.RequestCommand(Context::background(), settings("plan"), "sk-a\r\nX-Injected: 1", request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.find("X-Injected"), std::string::npos);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(AIClient, ConcurrentRequestsShareTheClient) {
  Service svc;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 6; i++) {
    threads.emplace_back([&] {
      for (int k = 0; k < 3; k++)
        if (svc.RequestCommand(Context::background(), settings("plan"), kKey, request())) good++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 18);
  EXPECT_EQ(server->requests().size(), 18u);
}

}  // namespace
}  // namespace vt::ai
