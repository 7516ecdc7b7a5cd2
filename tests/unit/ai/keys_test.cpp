// The AI key's storage and the assembly of each request, through the bridge
// methods of App: a secret store in memory that can be made to fail, the
// legacy key file, the real keyring for the existence check, and the test
// service for what a request carries.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "ai/key_store.h"
#include "app/app.h"
#include "config/store.h"
#include "fixtures/ai_server.h"
#include "fixtures/keyring.h"
#include "fixtures/process.h"
#include "secret/keyring.h"
#include "secret/secret.h"

namespace vt::app {
namespace {

using vt::testing::AIServer;
using vt::testing::readFile;
using vt::testing::TempDir;
using vt::testing::writeFile;

constexpr const char* kKey = "sk-vantrel-secret-key-1234";

// Secrets in memory; Get calls are counted, and each operation can be made
// to fail as a locked keyring would.
class FakeSecrets : public secret::Store {
 public:
  Status Set(const std::string& name, const models::SecretPayload& p) override {
    std::lock_guard lk(mu);
    if (failing) return fail("keyring is locked");
    items[name] = p;
    return ok();
  }
  Result<models::SecretPayload> Get(const std::string& name) override {
    std::lock_guard lk(mu);
    gets++;
    if (failing) return fail("keyring is locked");
    auto it = items.find(name);
    if (it == items.end()) return fail(secret::kNotFoundText);
    return it->second;
  }
  Status Delete(const std::string& name) override {
    std::lock_guard lk(mu);
    if (failing) return fail("keyring is locked");
    if (!items.erase(name)) return fail(secret::kNotFoundText);
    return ok();
  }
  // Answers without reading the secret, as the keyring's search does.
  Result<bool> Exists(const std::string& name) override {
    std::lock_guard lk(mu);
    return items.count(name) > 0;
  }
  // As the keyring: an unlocked item is read without a prompt (not counted
  // in `gets`), a locked one only reported.
  Result<std::optional<models::SecretPayload>> Peek(const std::string& name) override {
    std::lock_guard lk(mu);
    auto it = items.find(name);
    if (it == items.end()) return fail(secret::kNotFoundText);
    if (failing) return std::optional<models::SecretPayload>();
    return std::optional<models::SecretPayload>(it->second);
  }
  std::mutex mu;
  std::map<std::string, models::SecretPayload> items;
  bool failing = false;
  int gets = 0;
};

class AIKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = config::Store::NewStore(dir.path());
    ASSERT_TRUE(store.has_value());
    auto sec = std::make_unique<FakeSecrets>();
    secrets = sec.get();
    app = std::make_unique<App>(std::move(*store), std::move(sec));
  }
  std::string legacyFile() const { return dir.sub("ai-secret.json"); }
  std::string configText() const { return readFile(dir.sub("config.json")); }

  TempDir dir{"vt-ai-keys"};
  FakeSecrets* secrets = nullptr;
  std::unique_ptr<App> app;
};

TEST_F(AIKeys, StoreTrimsRefusesBlankAndNeverWritesConfig) {
  ASSERT_TRUE(app->StoreAIAPIKey(std::string("  ") + kKey + "\n").has_value());
  EXPECT_EQ(*app->GetAIAPIKey(), kKey);
  EXPECT_TRUE(*app->GetAIAPIKeyStatus());

  auto blank = app->StoreAIAPIKey(" \t ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message, "AI API key is required");
  EXPECT_EQ(*app->GetAIAPIKey(), kKey);

  auto settings = app->GetSettings();
  ASSERT_TRUE(settings.has_value());
  EXPECT_TRUE(settings->AI.APIKeyConfigured);
  ASSERT_TRUE(app->UpdateSettings(*settings).has_value());
  std::string config = configText();
  EXPECT_NE(config.find("\"apiKeyConfigured\": false"), std::string::npos) << config;
  EXPECT_EQ(config.find(kKey), std::string::npos);
}

TEST_F(AIKeys, NothingStored) {
  EXPECT_EQ(*app->GetAIAPIKey(), "");
  EXPECT_FALSE(*app->GetAIAPIKeyStatus());
  EXPECT_FALSE(app->GetSettings()->AI.APIKeyConfigured);
  EXPECT_TRUE(app->DeleteAIAPIKey().has_value());
}

TEST_F(AIKeys, LegacyFileIsUsedThenReplacedAndRemoved) {
  ASSERT_TRUE(writeFile(legacyFile(), R"({"password":"sk-legacy","privateKey":"","passphrase":""})", 0600));
  EXPECT_EQ(*app->GetAIAPIKey(), "sk-legacy");
  EXPECT_TRUE(app->GetSettings()->AI.APIKeyConfigured);

  ASSERT_TRUE(app->StoreAIAPIKey("sk-new").has_value());
  EXPECT_NE(::access(legacyFile().c_str(), F_OK), 0);
  EXPECT_EQ(*app->GetAIAPIKey(), "sk-new");

  // Clearing removes a legacy file that came back too.
  ASSERT_TRUE(writeFile(legacyFile(), R"({"password":"sk-legacy"})", 0600));
  ASSERT_TRUE(app->DeleteAIAPIKey().has_value());
  EXPECT_NE(::access(legacyFile().c_str(), F_OK), 0);
  EXPECT_EQ(*app->GetAIAPIKey(), "");
}

TEST_F(AIKeys, DeleteReportsAKeyringThatKeepsTheKey) {
  ASSERT_TRUE(app->StoreAIAPIKey(kKey).has_value());
  secrets->failing = true;
  auto st = app->DeleteAIAPIKey();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "keyring is locked");
  EXPECT_TRUE(app->GetSettings()->AI.APIKeyConfigured);

  // A keyring that fails is reported by the readers too, not taken for "no key".
  auto got = app->GetAIAPIKey();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "keyring is locked");
  EXPECT_FALSE(*app->GetAIAPIKeyStatus());
  auto stored = app->StoreAIAPIKey("sk-other");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message, "keyring is locked");
}

TEST_F(AIKeys, SettingsLearnOfTheKeyWithoutReadingIt) {
  ASSERT_TRUE(app->StoreAIAPIKey(kKey).has_value());
  secrets->gets = 0;
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(app->GetSettings()->AI.APIKeyConfigured);
    EXPECT_TRUE(app->UpdateSettings(*app->GetSettings())->AI.APIKeyConfigured);
  }
  EXPECT_EQ(secrets->gets, 0);
}

TEST_F(AIKeys, ContextIsCutAtCharacterBoundaries) {
  struct Case {
    std::string text;
    int64_t max;
    std::string want;
  } cases[] = {
      {"short", 12000, "short"},
      {"ab\xE2\x82\xAC" "cd", 5, "\xE2\x82\xAC" "cd"},
      {"ab\xE2\x82\xAC" "cd", 4, "cd"},
      {"\xF0\x9F\x98\x80", 3, ""},
      {std::string(13000, 'x') + "END", 12000, std::string(11997, 'x') + "END"},
  };
  for (const auto& c : cases) EXPECT_EQ(ai::cutContext(c.text, c.max), c.want) << c.max;
}

class AIRequests : public AIKeys {
 protected:
  static void SetUpTestSuite() { server = new AIServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    AIKeys::SetUp();
    ASSERT_TRUE(server->ready());
    server->clear();
  }
  void configure(bool enabled, int64_t maxBytes) {
    auto s = *app->GetSettings();
    s.AI.Enabled = enabled;
    s.AI.BaseURL = server->base("plan");
    s.AI.Model = "m";
    s.AI.MaxContextBytes = maxBytes;
    ASSERT_TRUE(app->UpdateSettings(s).has_value());
  }
  std::string sentContext() {
    auto reqs = server->requests();
    if (reqs.empty()) return "(nothing sent)";
    auto body = Json::parse(reqs.back()["body"].get<std::string>());
    std::string user = body["messages"][1]["content"];
    return user.substr(user.find("Recent terminal output:\n") + 24);
  }
  static AIServer* server;
};
AIServer* AIRequests::server = nullptr;

TEST_F(AIRequests, MissingKeyComesBeforeDisabledAssistant) {
  configure(false, 12000);
  models::AICommandRequest req{"list", "s", "t", "", ""};
  auto r = app->RequestAICommand(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "AI API key is not configured");
  ASSERT_TRUE(app->StoreAIAPIKey(kKey).has_value());
  r = app->RequestAICommand(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "AI assistant is disabled");
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(AIRequests, ContextIsCutToTheSettingAndTheKeyGoesOnlyToTheEndpoint) {
  ASSERT_TRUE(app->StoreAIAPIKey(kKey).has_value());
  configure(true, 12000);
  std::string longContext = "HEAD" + std::string(12000, 'y') + "\xE2\x82\xAC";
  auto r = app->RequestAICommand({"list", "s", "t", "", longContext});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  std::string sent = sentContext();
  EXPECT_EQ(sent.size(), 12000u);
  EXPECT_EQ(sent, longContext.substr(longContext.size() - 12000));

  // The method table's JSON path: a cut that lands inside a character.
  configure(true, 4);
  auto viaTable = app->methods().dispatch(
      "RequestAICommand",
      Json::parse(R"([{"message":"list","sessionID":"s","terminalContext":"ab\u20accd"}])"),
      [](const std::string&) {});
  ASSERT_TRUE(viaTable.has_value()) << viaTable.error().message;
  EXPECT_EQ(sentContext(), "cd");
  EXPECT_EQ((*viaTable)["commands"][0]["command"], "ls -la");

  for (const auto& req : server->requests())
    EXPECT_EQ(AIServer::header(req, "Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(configText().find(kKey), std::string::npos);
}

// ------------------------------------------------------------ real keyring

bool lockLoginCollection() {
  GError* err = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!conn) {
    if (err) g_error_free(err);
    return false;
  }
  const gchar* paths[] = {"/org/freedesktop/secrets/collection/login", nullptr};
  GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                            "org.freedesktop.Secret.Service", "Lock",
                                            g_variant_new("(^ao)", paths), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                            nullptr, &err);
  g_object_unref(conn);
  if (err) g_error_free(err);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

// Items that other programs (or a half-finished store) leave behind: present
// in the keyring, yet no key that a request could send.
TEST(AIKeyring, AnItemWithoutAPasswordIsNoConfiguredKey) {
  auto& kr = vt::testing::PrivateKeyring::shared();
  if (!kr.ready()) GTEST_SKIP() << kr.skipReason();
  TempDir dir("vt-ai-keyring-empty");
  auto store = config::Store::NewStore(dir.path());
  ASSERT_TRUE(store.has_value());
  App app(std::move(*store), std::make_unique<secret::KeyringStore>("skarrow"));

  struct Case {
    const char* what;
    std::string value;
    bool configured;
  };
  const Case cases[] = {
      {"an empty password", R"({"password":""})", false},
      {"a password of blanks", R"({"password":"  \t"})", false},
      {"no password at all", R"({"privateKey":"","passphrase":""})", false},
      {"an empty value", "", false},
      {"a value that is no payload", "sk-plain-text", false},
      {"a real key", std::string(R"({"password":")") + kKey + "\"}", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(secret::keyring::set("skarrow", ai::kKeySecretName, "AI key", c.value).has_value()) << c.what;
    EXPECT_EQ(app.GetSettings()->AI.APIKeyConfigured, c.configured) << c.what;
    EXPECT_EQ(*app.GetAIAPIKeyStatus(), c.configured) << c.what;
  }
  ASSERT_TRUE(app.DeleteAIAPIKey().has_value());
}

TEST(AIKeyring, ExistenceIsLearntWithoutUnlocking) {
  auto& kr = vt::testing::PrivateKeyring::shared();
  if (!kr.ready()) GTEST_SKIP() << kr.skipReason();
  TempDir dir("vt-ai-keyring");
  auto store = config::Store::NewStore(dir.path());
  ASSERT_TRUE(store.has_value());
  App app(std::move(*store), std::make_unique<secret::KeyringStore>("skarrow"));

  EXPECT_FALSE(app.GetSettings()->AI.APIKeyConfigured);
  EXPECT_TRUE(app.DeleteAIAPIKey().has_value()) << "nothing stored is no error";
  ASSERT_TRUE(app.StoreAIAPIKey(kKey).has_value());
  EXPECT_EQ(*app.GetAIAPIKey(), kKey);

  // With the collection locked, reading the key would need an unlock
  // prompt; learning that it exists must not.
  ASSERT_TRUE(lockLoginCollection());
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  std::thread([&app, answer] { answer->set_value(app.GetSettings()->AI.APIKeyConfigured); }).detach();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "GetSettings waited on the keyring";
  EXPECT_TRUE(future.get());
}

}  // namespace
}  // namespace vt::app
