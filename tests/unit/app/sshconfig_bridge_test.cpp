// ListSSHConfigHosts and ImportSSHConfigHosts over a real configuration
// store and a ~/.ssh/config in a throwaway home: profiles made per host and
// per jump host, a second import updating them, a ProxyJump loop refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "app/app.h"
#include "config/store.h"
#include "fixtures/memory_secrets.h"
#include "fixtures/process.h"

namespace vt::app {
namespace {

// Gives the App a throwaway home directory, so the tests read the config they wrote and not the
// one of the user running them. The .ssh directory exists from the start, the config file only
// after writeConfig.
class SSHConfigBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = config::Store::NewStore(data.path());
    ASSERT_TRUE(store.has_value());
    app = std::make_unique<App>(std::move(*store), std::make_unique<vt::testing::MemorySecrets>());
    app->setHomeDir(home.path());
    ::mkdir(home.sub(".ssh").c_str(), 0700);
  }
  void writeConfig(const std::string& text) {
    ASSERT_TRUE(vt::testing::writeFile(home.sub(".ssh/config"), text, 0600));
  }
  // Looks for the exact alias the import recorded. When there is none, the test is marked as
  // failed and goes on with an empty profile, so the later checks still run.
  models::Profile byAlias(const std::string& alias) {
    auto all = app->ListProfiles();
    EXPECT_TRUE(all.has_value());
    for (const auto& p : all.value_or(std::vector<models::Profile>{}))
      if (p.SSHConfigAlias == alias) return p;
    ADD_FAILURE() << "no profile for " << alias;
    return {};
  }
  vt::testing::TempDir home{"vt-home"};
  vt::testing::TempDir data{"vt-data"};
  std::unique_ptr<App> app;
};

TEST_F(SSHConfigBridge, ImportMakesProfilesWithTheirJumpHostsAndUpdatesOnASecondImport) {
  // Three routes in one file: bastion is reached directly, app through bastion, and chain through
  // two hops, the first of which has no Host block of its own.
  const std::string config =
      "Host bastion\n"
      "  HostName 127.0.0.1\n"
      "  Port 2201\n"
      "  User ops\n"
      "Host app\n"
      "  HostName 10.0.0.7\n"
      "  User deploy\n"
      "  IdentityFile ~/.ssh/id_app\n"
      "  IdentityAgent /run/agent.sock\n"
      "  ProxyJump bastion\n"
      "Host chain\n"
      "  ProxyJump root@edge:2022,bastion\n";
  writeConfig(config);

  auto listed = app->ListSSHConfigHosts();
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  // The hosts come in the order of the file, so index 0 is bastion, 1 is app and 2 is chain.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[1].Alias, "app");
  EXPECT_EQ((*listed)[1].Host, "10.0.0.7");
  // The "~" is resolved against the home set in SetUp.
  EXPECT_EQ((*listed)[1].IdentityFile, home.path() + "/.ssh/id_app");
  EXPECT_EQ((*listed)[1].ProxyJump, "bastion");
  // Empty as long as no profile has been made from this host.
  EXPECT_EQ((*listed)[1].ProfileID, "");

  auto imported = app->ImportSSHConfigHosts({"app"});
  ASSERT_TRUE(imported.has_value()) << imported.error().message;
  EXPECT_EQ(imported->size(), 2u);  // the jump host came along
  auto bastion = byAlias("bastion");
  auto target = byAlias("app");
  EXPECT_EQ(bastion.Name, "bastion");
  // The bastion block names no key file, so its login goes through the agent; app has an
  // IdentityFile and gets "key".
  EXPECT_EQ(bastion.AuthType, "agent");
  EXPECT_EQ(bastion.Host, "127.0.0.1");
  EXPECT_EQ(bastion.Port, 2201);
  EXPECT_EQ(bastion.Username, "ops");
  EXPECT_EQ(bastion.ProxyRef, "");
  EXPECT_EQ(target.AuthType, "key");
  EXPECT_EQ(target.KeyPath, home.path() + "/.ssh/id_app");
  EXPECT_EQ(target.IdentityAgent, "/run/agent.sock");
  // The route is held as the ID of the jump host's profile, not as its alias, so renaming a
  // profile does not break it.
  EXPECT_EQ(target.ProxyRef, bastion.ID);

  // The user renames the profile; the config changes; a second import
  // updates the same profiles and keeps the user's name.
  target.Name = "my app";
  ASSERT_TRUE(app->UpdateProfile(target).has_value());
  std::string changed = config;
  // Both addresses are 8 characters long, and the old one appears once in the text.
  changed.replace(changed.find("10.0.0.7"), 8, "10.0.0.8");
  writeConfig(changed);
  // Here bastion is both asked for by name and needed as the jump host of app; it must still end
  // up as one profile, hence the count of 2 below.
  imported = app->ImportSSHConfigHosts({"app", "bastion"});
  ASSERT_TRUE(imported.has_value()) << imported.error().message;
  auto all = app->ListProfiles();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
  auto again = byAlias("app");
  // The profile was found again by its alias, since its name is no longer "app".
  EXPECT_EQ(again.ID, target.ID);
  EXPECT_EQ(again.Name, "my app");
  EXPECT_EQ(again.Host, "10.0.0.8");
  EXPECT_EQ(byAlias("bastion").ID, bastion.ID);

  listed = app->ListSSHConfigHosts();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)[0].ProfileID, bastion.ID);
  EXPECT_EQ((*listed)[1].ProfileID, target.ID);
  EXPECT_EQ((*listed)[2].ProfileID, "");

  // Two hops: the target goes through the last, the last through the
  // first; the bastion reached directly keeps its own route.
  imported = app->ImportSSHConfigHosts({"chain"});
  ASSERT_TRUE(imported.has_value()) << imported.error().message;
  // A hop written with user and port keeps its full text as the alias, and its user, host and port
  // are taken from that text.
  auto edge = byAlias("root@edge:2022");
  EXPECT_EQ(edge.Username, "root");
  EXPECT_EQ(edge.Port, 2022);
  EXPECT_EQ(edge.Host, "edge");
  // The alias of a later hop includes the hops before it. So this profile, reached through edge,
  // stays apart from the plain "bastion", although both have the same name and address. The route
  // reads chain, then viaEdge, then edge.
  auto viaEdge = byAlias("root@edge:2022,bastion");
  EXPECT_EQ(viaEdge.Name, "bastion");
  EXPECT_EQ(viaEdge.Host, "127.0.0.1");
  EXPECT_EQ(viaEdge.ProxyRef, edge.ID);
  EXPECT_EQ(byAlias("chain").ProxyRef, viaEdge.ID);
  EXPECT_EQ(byAlias("bastion").ProxyRef, "");

  // Nothing was written to the user's file.
  EXPECT_EQ(vt::testing::readFile(home.sub(".ssh/config")), changed);
}

// The loop is spelled out in the error so the user can find it in the file. "x.wild" fits the
// pattern "*.wild", but a pattern is no host to choose, so it is reported as missing. An empty
// choice is an error too.
TEST_F(SSHConfigBridge, RefusedImports) {
  writeConfig(
      "Host a\n  ProxyJump b\n"
      "Host b\n  ProxyJump a\n"
      "Host *.wild\n  User x\n");
  struct Case {
    std::vector<std::string> aliases;
    const char* textHas;
  } cases[] = {
      {{"a"}, "a → b → a"},
      {{"x.wild"}, "no host x.wild"},
      {{}, "no hosts chosen"},
  };
  for (const auto& c : cases) {
    auto r = app->ImportSSHConfigHosts(c.aliases);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(c.textHas), std::string::npos) << r.error().message;
  }
}

// The .ssh directory is there but holds no config. That is a normal state and gives an empty list,
// not an error.
TEST_F(SSHConfigBridge, NoConfigFileListsNothing) {
  auto listed = app->ListSSHConfigHosts();
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace vt::app
