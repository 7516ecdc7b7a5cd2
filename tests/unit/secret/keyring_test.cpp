// KeyringStore against a real Secret Service: a private gnome-keyring on a
// private D-Bus, started by the fixture (never the user's keyring).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fixtures/keyring.h"
#include "fixtures/process.h"
#include "secret/keyring.h"
#include "secret/secret.h"

namespace {

using vt::models::SecretPayload;
using vt::secret::KeyringStore;
using vt::testing::PrivateKeyring;
using vt::testing::runCommand;

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& kr = PrivateKeyring::shared();
    if (!kr.ready()) GTEST_SKIP() << "private keyring unavailable: " << kr.skipReason();
  }

  // Every test uses names of its own, so tests do not see each other's items.
  std::string name(const std::string& suffix) const {
    return "profile:" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + suffix;
  }

  static vt::testing::RunResult secretTool(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), "secret-tool");
    return runCommand(args, input, std::chrono::seconds(20), PrivateKeyring::shared().childEnv());
  }

  // Object paths of the items in the login collection with these attributes.
  static std::vector<std::string> itemsInLogin(const std::string& service, const std::string& user) {
    std::vector<std::string> out;
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&b, "{ss}", "service", service.c_str());
    g_variant_builder_add(&b, "{ss}", "username", user.c_str());
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.secrets", vt::secret::keyring::kLoginCollection,
                                              "org.freedesktop.Secret.Collection", "SearchItems",
                                              g_variant_new("(a{ss})", &b), G_VARIANT_TYPE("(ao)"),
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (r) {
      GVariantIter* it = nullptr;
      g_variant_get(r, "(ao)", &it);
      const gchar* p;
      while (g_variant_iter_next(it, "&o", &p)) out.emplace_back(p);
      g_variant_iter_free(it);
      g_variant_unref(r);
    }
    g_object_unref(c);
    return out;
  }

  vt::testing::HangGuard guard_{60};
  KeyringStore store_{"skarrow"};
};

TEST_F(KeyringTest, StoredItemHasTheAgreedShape) {
  const std::string n = name("shape");
  ASSERT_TRUE(store_.Set(n, SecretPayload{"pa55", "", ""}));

  // The exact value, as any other Secret Service client reads it.
  auto look = secretTool({"lookup", "service", "skarrow", "username", n});
  ASSERT_EQ(look.exitCode, 0) << look.output;
  EXPECT_EQ(look.output, R"({"password":"pa55","privateKey":"","passphrase":""})");

  // Label and exactly the two attributes.
  auto all = secretTool({"search", "--all", "service", "skarrow", "username", n});
  ASSERT_EQ(all.exitCode, 0);
  EXPECT_NE(all.output.find("label = Password for '" + n + "' on 'skarrow'"), std::string::npos) << all.output;
  EXPECT_NE(all.output.find("attribute.service = skarrow"), std::string::npos);
  EXPECT_NE(all.output.find("attribute.username = " + n), std::string::npos);
  size_t attrs = 0;
  for (size_t p = all.output.find("attribute."); p != std::string::npos; p = all.output.find("attribute.", p + 1))
    attrs++;
  EXPECT_EQ(attrs, 2u) << all.output;

  // In the "login" collection, which this keyring has.
  EXPECT_EQ(itemsInLogin("skarrow", n).size(), 1u);
}

TEST_F(KeyringTest, RoundTripKeepsEveryField) {
  const std::string n = name("rt");
  SecretPayload in{"pässwörd \"quoted\" \\ 密码", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n",
                   "phrase with spaces"};
  ASSERT_TRUE(store_.Set(n, in));
  auto out = store_.Get(n);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->Password, in.Password);
  EXPECT_EQ(out->PrivateKey, in.PrivateKey);
  EXPECT_EQ(out->Passphrase, in.Passphrase);
}

TEST_F(KeyringTest, StoringTwiceLeavesOneItemWithTheSecondPayload) {
  const std::string n = name("twice");
  ASSERT_TRUE(store_.Set(n, SecretPayload{"first", "", ""}));
  ASSERT_TRUE(store_.Set(n, SecretPayload{"second", "", ""}));
  EXPECT_EQ(itemsInLogin("skarrow", n).size(), 1u);
  auto out = store_.Get(n);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Password, "second");
}

TEST_F(KeyringTest, MissingItemIsNotFoundForGetAndDelete) {
  const std::string n = name("missing");
  auto g = store_.Get(n);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, "secret not found in keyring");
  auto d = store_.Delete(n);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "secret not found in keyring");
}

TEST_F(KeyringTest, DeleteRemovesTheItem) {
  const std::string n = name("del");
  ASSERT_TRUE(store_.Set(n, SecretPayload{"x", "", ""}));
  ASSERT_TRUE(store_.Delete(n));
  EXPECT_TRUE(itemsInLogin("skarrow", n).empty());
  auto g = store_.Get(n);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, "secret not found in keyring");
}

TEST_F(KeyringTest, ItemWrittenByAnotherToolIsFoundAndReplaced) {
  // The name the issue uses, kept unique per run of this test.
  const std::string n = "profile:123";
  auto st = secretTool({"store", "--label=x", "service", "skarrow", "username", n},
                       R"({"password":"from-tool","privateKey":"","passphrase":""})");
  ASSERT_EQ(st.exitCode, 0) << st.output;
  auto out = store_.Get(n);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->Password, "from-tool");

  // Storing under that name replaces the other tool's item.
  ASSERT_TRUE(store_.Set(n, SecretPayload{"ours", "", ""}));
  EXPECT_EQ(itemsInLogin("skarrow", n).size(), 1u);
  EXPECT_EQ(store_.Get(n)->Password, "ours");
  ASSERT_TRUE(store_.Delete(n));
}

TEST_F(KeyringTest, ContentThatIsNotThePayloadFailsWithoutQuotingIt) {
  const std::string n = name("garbage");
  const std::string secret = "hunter2-plain-text";
  ASSERT_EQ(secretTool({"store", "--label=x", "service", "skarrow", "username", n}, secret).exitCode, 0);
  auto g = store_.Get(n);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message.find("hunter2"), std::string::npos) << "error text quotes the secret";
  EXPECT_NE(g.error().message.find("JSON"), std::string::npos) << g.error().message;

  // A JSON value of the wrong shape is a decoding error too.
  ASSERT_EQ(secretTool({"store", "--label=x", "service", "skarrow", "username", n}, R"({"password":12345})").exitCode,
            0);
  g = store_.Get(n);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message.find("12345"), std::string::npos);
}

TEST_F(KeyringTest, ServicesDoNotSeeEachOther) {
  const std::string n = name("svc");
  ASSERT_TRUE(store_.Set(n, SecretPayload{"a", "", ""}));
  KeyringStore other("another-service");
  auto g = other.Get(n);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, "secret not found in keyring");
}

TEST_F(KeyringTest, ParallelCallsFromManyThreads) {
  constexpr int kThreads = 6, kRounds = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      KeyringStore s("skarrow");
      for (int r = 0; r < kRounds; r++) {
        std::string n = name("par-" + std::to_string(t));
        std::string pw = "pw-" + std::to_string(t) + "-" + std::to_string(r);
        if (!s.Set(n, SecretPayload{pw, "", ""})) failures++;
        auto g = s.Get(n);
        if (!g || g->Password != pw) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// A locked collection whose unlock prompt cannot be answered (no display)
// fails with the unlock error. It locks the keyring for good, so it runs in
// a child process that starts a keyring of its own.
TEST_F(KeyringTest, FailedUnlockNamesTheCollection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        const gchar* login[] = {vt::secret::keyring::kLoginCollection};
        GVariant* r = g_dbus_connection_call_sync(
            c, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
            g_variant_new("(@ao)", g_variant_new_objv(login, 1)), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
            nullptr);
        if (!r) _exit(3);
        g_variant_unref(r);
        auto g = store_.Get("profile:locked");
        auto s = store_.Set("profile:locked", SecretPayload{"x", "", ""});
        const std::string want =
            "failed to unlock correct collection '/org/freedesktop/secrets/collection/login'";
        bool good = !g && g.error().message == want && !s && s.error().message == want;
        if (!good) {
          fprintf(stderr, "get: %s\nset: %s\n", g ? "ok" : g.error().message.c_str(),
                  s ? "ok" : s.error().message.c_str());
        }
        exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

// A session bus on which nothing offers the Secret Service (and nothing can
// be started for it: the bus has no service folders). Every operation says
// what to install instead of libsecret's own words. The store runs in a
// child process: GLib keeps one session connection per process, and this
// one must be the bare bus.
TEST(NoSecretService, SaysWhatToInstall) {
  if (std::getenv("VT_NO_KEYRING_CHILD")) {
    KeyringStore store("skarrow");
    auto set = store.Set("profile:none", SecretPayload{"pw", "", ""});
    auto get = store.Get("profile:none");
    auto del = store.Delete("profile:none");
    printf("set: %s\nget: %s\ndelete: %s\n", set ? "ok" : set.error().message.c_str(),
           get ? "ok" : get.error().message.c_str(), del ? "ok" : del.error().message.c_str());
    return;
  }
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "needs dbus-daemon";
  vt::testing::TempDir dir("vt-nokeyring");
  const std::string sock = dir.sub("bus");
  ASSERT_TRUE(vt::testing::writeFile(dir.sub("bus.conf"),
                                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                     "<busconfig><type>session</type><listen>unix:path=" + sock +
                                         "</listen><auth>EXTERNAL</auth>"
                                         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n"));
  pid_t bus = vt::testing::spawnProcess({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile",
                                         "--config-file=" + dir.sub("bus.conf")},
                                        {}, "", dir.sub("dbus.log"))
                  .pid;
  for (int i = 0; i < 500 && ::access(sock.c_str(), F_OK) != 0; i++) usleep(10000);
  auto r = runCommand({"/proc/self/exe", "--gtest_filter=NoSecretService.SaysWhatToInstall"}, "",
                      std::chrono::seconds(60),
                      {"VT_NO_KEYRING_CHILD=1", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + sock, "-DISPLAY",
                       "-WAYLAND_DISPLAY"});
  vt::testing::stopProcess(bus);
  const std::string sentence = vt::secret::keyring::kNoSecretService;
  for (const char* op : {"set: ", "get: ", "delete: "})
    EXPECT_NE(r.output.find(op + sentence), std::string::npos) << r.output;
}
