// The pure text side of the AI client: endpoints worked out from the
// settings, the plan inside a message, the answer envelope and the short
// texts error messages quote.
#include <gtest/gtest.h>

#include "ai/plan.h"
#include "ai/service.h"

namespace vt::ai {
namespace {

models::AISettings settingsFor(const std::string& provider, const std::string& base) {
  models::AISettings s;
  s.Enabled = true;
  s.Provider = provider;
  s.BaseURL = base;
  s.Model = "m";
  return s;
}

TEST(AIEndpoint, PathFollowsProviderAndBaseURL) {
  struct Case {
    const char* provider;
    const char* base;
    const char* want;  // endpoint, or the error text
  } cases[] = {
      {"openai", "https://api.example.com/v1", "https://api.example.com/v1/chat/completions"},
      {"deepseek", "https://api.example.com", "https://api.example.com/chat/completions"},
      {"deepseek", "https://api.example.com/v1/", "https://api.example.com/chat/completions"},
      {"DeepSeek ", "https://api.example.com/beta", "https://api.example.com/beta/chat/completions"},
      {"custom", "https://api.example.com/api/", "https://api.example.com/api/v1/chat/completions"},
      {"custom", "https://api.example.com", "https://api.example.com/v1/chat/completions"},
      {"custom", "https://h.example/x/chat/completions/", "https://h.example/x/chat/completions"},
      {"deepseek", "https://h.example/chat/completions", "https://h.example/chat/completions"},
      {"custom", "  http://127.0.0.1:8080/v1?api-version=2  ", "http://127.0.0.1:8080/v1/chat/completions?api-version=2"},
      // The request keeps user information; only error texts drop it.
      {"custom", "https://u:p@h.example/v1", "https://u:p@h.example/v1/chat/completions"},
      {"custom", "", "AI API base URL is required"},
      {"custom", "api.example.com", "AI API base URL is invalid: api.example.com"},
      {"custom", "https://", "AI API base URL is invalid: https://"},
      {"custom", "ftp://files.example/v1", "AI API base URL is invalid: ftp://files.example/v1"},
      {"custom", "file:///etc/passwd", "AI API base URL is invalid: file:///etc/passwd"},
      {"custom", "ftp://user:secret@files.example/v1", "AI API base URL is invalid: ftp://files.example/v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.base);
    auto r = requestEndpoint(settingsFor(c.provider, c.base));
    EXPECT_EQ(r ? *r : r.error().message, c.want);
  }
}

TEST(AIEndpoint, DisplayFormDropsUserInformation) {
  EXPECT_EQ(endpointForDisplay("https://user:pass@h.example:8443/v1/chat/completions?x=1"),
            "https://h.example:8443/v1/chat/completions?x=1");
  EXPECT_EQ(endpointForDisplay("http://h.example/v1"), "http://h.example/v1");
}

TEST(AIPlan, ParsesFencesTrimsAndDefaults) {
  const std::string plan =
      R"({"summary":"  check  ","commands":[{"command":" ls ","reason":" r ","risk":""},)"
      R"({"command":"   ","reason":"dropped"},{"command":"rm x","risk":"HIGH","blocked":true,"blockedReason":"b"}]})";
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"plain", plan},
      {"json fence", "```json\n" + plan + "\n```"},
      {"bare fence", "  ```\n" + plan + "```  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseCommandResponse(c.content);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->Summary, "check");
    ASSERT_TRUE(r->Commands.has_value());
    ASSERT_EQ(r->Commands->size(), 2u);
    const auto& first = (*r->Commands)[0];
    EXPECT_EQ(first.Command, "ls");
    EXPECT_EQ(first.Reason, "r");
    EXPECT_EQ(first.Risk, "medium");
    const auto& second = (*r->Commands)[1];
    EXPECT_EQ(second.Risk, "HIGH");
    EXPECT_TRUE(second.Blocked);
    EXPECT_EQ(second.BlockedReason, "b");
  }
}

TEST(AIPlan, KeysMatchWithoutCaseAndUnknownOnesAreIgnored) {
  auto r = parseCommandResponse(R"({"SUMMARY":"s","Commands":[{"COMMAND":"ls","Extra":1}],"more":[1,2],"Error":"e"})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->Summary, "s");
  EXPECT_EQ(r->Error, "e");
  ASSERT_EQ(r->Commands->size(), 1u);
  EXPECT_EQ((*r->Commands)[0].Command, "ls");

  auto none = parseCommandResponse(R"({"summary":"nothing to do","commands":null})");
  ASSERT_TRUE(none.has_value());
  ASSERT_TRUE(none->Commands.has_value());
  EXPECT_TRUE(none->Commands->empty());
}

TEST(AIPlan, AnythingButOneObjectIsRefused) {
  const char* bad[] = {
      "Here is the plan: {\"summary\":\"s\"}",
      "{\"summary\":\"s\"} and more",
      "{\"summary\":5}",
      "{\"commands\":{}}",
      "{\"commands\":[\"ls\"]}",
      "{\"commands\":[{\"blocked\":\"yes\"}]}",
      "[]",
      "null",
      "",
      "```json```",
  };
  for (const char* content : bad) {
    SCOPED_TRACE(content);
    auto r = parseCommandResponse(content);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "AI response is not valid command JSON");
  }
}

TEST(AIAnswer, EnvelopeDecoding) {
  auto good = decodeChatAnswer(R"({"id":"x","Choices":[{"message":{"role":"assistant","content":"c1"}},{"message":{"content":"c2"}}]})");
  ASSERT_TRUE(good.has_value());
  ASSERT_TRUE(good->has_value());
  EXPECT_EQ(**good, "c1");

  for (const char* none : {R"({"choices":[]})", R"({"choices":null})", "{}"}) {
    auto r = decodeChatAnswer(none);
    ASSERT_TRUE(r.has_value()) << none;
    EXPECT_FALSE(r->has_value()) << none;
  }
  auto noContent = decodeChatAnswer(R"({"choices":[{}]})");
  ASSERT_TRUE(noContent.has_value() && noContent->has_value());
  EXPECT_EQ(**noContent, "");

  for (const char* bad : {"not json", R"({"choices":"x"})", R"({"choices":[{"message":"x"}]})",
                          R"({"choices":[{"message":{"content":7}}]})", "[1]", R"({"choices":[]} x)"}) {
    EXPECT_FALSE(decodeChatAnswer(bad).has_value()) << bad;
  }
}

TEST(AISummary, BodiesAndAPIErrors) {
  const std::string keyHint =
      "API key is invalid or does not belong to this API base URL; verify the key and provider address. ";
  std::string longBody(600, 'x');
  struct Case {
    const char* name;
    long status;
    std::string body;
    std::string want;
  } cases[] = {
      {"empty", 500, "  \n", "empty response"},
      {"html", 502, "  <!DOCTYPE HTML><html>", "received HTML instead of JSON; use an OpenAI-compatible base URL or full chat completions endpoint"},
      {"html tag", 500, "<html><body>x", "received HTML instead of JSON; use an OpenAI-compatible base URL or full chat completions endpoint"},
      {"long", 500, longBody, std::string(500, 'x') + "..."},
      {"short", 429, " slow down ", "slow down"},
      {"401 empty", 401, "", keyHint + "empty response"},
      {"403", 403, "no", keyHint + "no"},
      {"invalid key code", 400, R"({"code":"INVALID_API_KEY"})", keyHint + R"({"code":"INVALID_API_KEY"})"},
      {"invalid key words", 400, "Invalid API Key given", keyHint + "Invalid API Key given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarizeAPIError(c.status, c.body), c.want);
  }
}

TEST(AIRequest, BodyKeepsTheProtocolOrderAndExactPrompts) {
  models::AICommandRequest req{"list files", "sid", "Local", "me@host", "out\xff"};
  auto body = Json::parse(chatRequestBody("gpt-x ", req));
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "temperature", "response_format"}));
  EXPECT_EQ(body["model"], "gpt-x ");
  EXPECT_EQ(body["temperature"].get<double>(), 0.1);
  EXPECT_EQ(body["response_format"].dump(), R"({"type":"json_object"})");
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0].dump().substr(0, 17), R"({"role":"system",)");
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().size(), 550u);
  EXPECT_EQ(body["messages"][1]["content"],
            "User instruction:\nlist files\n\nSelected session:\nID: sid\nTitle: Local\nSubtitle: me@host\n\n"
            "Recent terminal output:\nout\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vt::ai
