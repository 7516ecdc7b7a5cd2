// The file-dialog bridge methods as the page calls them: the default name
// reaches the window's save dialog, a cancelled dialog is an empty text (not
// an error), and before the window is there the call fails instead of
// waiting for a dialog that will never show.
#include <gtest/gtest.h>

#include "app/app.h"
#include "config/store.h"
#include "fixtures/memory_secrets.h"
#include "fixtures/process.h"

namespace vt::app {
namespace {

class Dialogs : public ShellContext {
 public:
  void publish(const std::string&, const Json&) override {}
  Result<std::string> pickUploadFile() override { return answer; }
  Result<std::string> pickDownloadPath(const std::string& defaultName) override {
    askedName = defaultName;
    return answer;
  }
  Status openExternalURL(const std::string& url) override {
    opened.push_back(url);
    return ok();
  }
  Result<std::string> answer = std::string();
  std::string askedName = "(not asked)";
  std::vector<std::string> opened;
};

class DialogsBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = config::Store::NewStore(data.path());
    ASSERT_TRUE(store.has_value());
    app = std::make_unique<App>(std::move(*store), std::make_unique<vt::testing::MemorySecrets>());
  }
  Result<Json> call(const std::string& name, Json args) {
    return app->methods().dispatch(name, args, [](const std::string&) {});
  }
  vt::testing::TempDir data{"vt-app-data"};
  Dialogs shell;  // outlives the app that holds it
  std::unique_ptr<App> app;
};

TEST_F(DialogsBridge, BeforeTheWindowThereIsNoDialog) {
  for (auto [name, args] : {std::pair{"PickUploadFile", Json::array()}, {"PickDownloadPath", Json::array({"a"})}}) {
    auto r = call(name, args);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "the window is not ready");
  }
  EXPECT_EQ(shell.askedName, "(not asked)");
}

TEST_F(DialogsBridge, ChosenCancelledAndFailedAnswers) {
  app->Startup(&shell);
  shell.answer = std::string("/home/u/Downloads/report 2024.txt");
  auto r = call("PickDownloadPath", Json::array({"report 2024.txt"}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, Json("/home/u/Downloads/report 2024.txt"));
  EXPECT_EQ(shell.askedName, "report 2024.txt");

  shell.answer = std::string();
  r = call("PickUploadFile", Json::array());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, Json(""));

  shell.answer = fail("a file dialog is already open");
  r = call("PickUploadFile", Json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "a file dialog is already open");

  // The page passes exactly the default name; nothing else reaches a dialog.
  EXPECT_FALSE(call("PickDownloadPath", Json::array()));
  EXPECT_FALSE(call("PickUploadFile", Json::array({"x"})));
}

// Only web and mail addresses reach the desktop; everything that could run
// a program, read a local file or pass for another address stays here.
TEST_F(DialogsBridge, OnlyWebAndMailAddressesAreHandedToTheDesktop) {
  app->Startup(&shell);
  struct Case {
    std::string url;
    bool handedOn;
  } cases[] = {
      {"https://example.com/a?b=1#c", true},
      {"HTTP://Example.com", true},
      {"mailto:ops@example.com", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>", false},
      {"ssh://host", false},
      {"vantrel://app/index.html", false},
      {"https://", false},
      {"https:///etc/passwd", false},
      {"mailto:", false},
      {"https://exa mple.com", false},
      {"https://example.com/\n--option", false},
      {"https://example.com/\x1b[2J", false},
      {"", false},
      {"https://example.com/" + std::string(5000, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 60));
    shell.opened.clear();
    auto r = call("OpenExternalURL", Json::array({c.url}));
    EXPECT_EQ(r.has_value(), c.handedOn);
    EXPECT_EQ(shell.opened.size(), c.handedOn ? 1u : 0u);
  }
}

}  // namespace
}  // namespace vt::app
