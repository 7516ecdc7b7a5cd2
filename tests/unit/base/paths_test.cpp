#include "base/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace vt {
namespace {

TEST(CleanPath, Lexical) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"a/b", "a/b"},       {"a//b/", "a/b"},
      {"/a/./b", "/a/b"}, {"/a/b/../c", "/a/c"}, {"/../a", "/a"},     {"../a", "../a"},
      {"a/../..", ".."},  {"a/..", "."},         {"//x///y//", "/x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(JoinPath, Elements) {
  EXPECT_EQ(joinPath("/home/u/.config", "skarrow"), "/home/u/.config/skarrow");
  EXPECT_EQ(joinPath("/cfg/", "skarrow"), "/cfg/skarrow");
  EXPECT_EQ(joinPath("", "x"), "x");
  EXPECT_EQ(joinPath("/d", ""), "/d");
  EXPECT_EQ(joinPath("", ""), "");
}

// Sets (or unsets, for nullopt) HOME and XDG_CONFIG_HOME for one test.
class ConfigDirEnv : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* v = getenv(k);
      saved_.push_back({k, v ? std::optional<std::string>(v) : std::nullopt});
    }
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }
  static void set(const char* k, std::optional<std::string> v) {
    if (v) setenv(k, v->c_str(), 1);
    else unsetenv(k);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ConfigDirEnv, Lookup) {
  struct Case {
    const char* name;
    std::optional<std::string> home, xdg;
    std::optional<std::string> want;  // nullopt: the lookup fails
    const char* err;
  } cases[] = {
      {"xdg wins", "/h", "/x/cfg", "/x/cfg", nullptr},
      {"home fallback", "/h", std::nullopt, "/h/.config", nullptr},
      {"empty xdg counts as unset", "/h", "", "/h/.config", nullptr},
      {"relative xdg fails", "/h", "cfg", std::nullopt, "path in $XDG_CONFIG_HOME is relative"},
      {"neither", std::nullopt, std::nullopt, std::nullopt, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"empty home", "", std::nullopt, std::nullopt, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"xdg without home", std::nullopt, "/x", "/x", nullptr},
  };
  for (const auto& c : cases) {
    set("HOME", c.home);
    set("XDG_CONFIG_HOME", c.xdg);
    auto r = userConfigDir();
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      EXPECT_EQ(r.error().message, c.err) << c.name;
    }
  }
}

}  // namespace
}  // namespace vt
