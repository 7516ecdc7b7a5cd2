/*
 * Checks the path helpers: cleaning and joining as pure text, creating directories, and finding
 * the config and temp directories from environment variables. The directory test works in its own
 * fresh folder under TMPDIR or /tmp. The environment tests share a fixture that records the
 * variables before a test changes them and puts them back afterwards, because the environment
 * belongs to the whole process.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <optional>
#include <string>

namespace vt {
namespace {

// Works on the text alone, so the paths need not exist. In "a/../.." the first ".." cancels "a"
// and the second has nothing left to cancel, which leaves "..". At the root an extra ".." is
// dropped instead.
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

// Empty elements add no slash. Two empty ones give "", unlike cleanPath(""), which gives ".".
TEST(JoinPath, Elements) {
  EXPECT_EQ(joinPath("/home/u/.config", "skarrow"), "/home/u/.config/skarrow");
  EXPECT_EQ(joinPath("/cfg/", "skarrow"), "/cfg/skarrow");
  EXPECT_EQ(joinPath("", "x"), "x");
  EXPECT_EQ(joinPath("/d", ""), "/d");
  EXPECT_EQ(joinPath("", ""), "");
}

TEST(MkdirAll, MakesMissingParentsAndKeepsExistingModes) {
  const char* base = getenv("TMPDIR");
  std::string root = std::string(base && *base ? base : "/tmp") + "/vt-paths-XXXXXX";
  // mkdtemp replaces the X's inside root itself, so root holds the real name from here on.
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  // Returns the permission bits without the file type, or -1 when the path cannot be read. The
  // root is then set to 0755, because mkdtemp creates it as 0700 and a wrongly changed mode would
  // not show.
  auto modeOf = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  ::chmod(root.c_str(), 0755);

  ASSERT_TRUE(mkdirAll(root + "/a/b/c/", 0700).has_value());
  EXPECT_EQ(modeOf(root + "/a"), 0700);
  EXPECT_EQ(modeOf(root + "/a/b/c"), 0700);
  EXPECT_EQ(modeOf(root), 0755);
  EXPECT_TRUE(mkdirAll(root + "/a/b", 0700).has_value());  // already there

  std::ofstream(root + "/file") << "x";
  // The error names the part that stopped the walk, /file, not the full path asked for.
  auto st = mkdirAll(root + "/file/sub", 0700);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "mkdir " + root + "/file: Not a directory");
  // An existing path is a success just when it is a directory.
  st = mkdirAll(root + "/file", 0700);
  ASSERT_FALSE(st.has_value());

  std::filesystem::remove_all(root);
}

// Sets (or unsets, for nullopt) HOME and XDG_CONFIG_HOME for one test.
class ConfigDirEnv : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* v = getenv(k);
      // The value is copied, because the pointer from getenv may not survive a later setenv.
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

// XDG_CONFIG_HOME is taken as it is, while HOME gets "/.config" added. A relative XDG value is an
// error even with a usable HOME; an empty one falls back to HOME.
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

TEST_F(ConfigDirEnv, TempDir) {
  // Added to the saved list before the first change, so that TearDown restores TMPDIR too.
  saved_.push_back({"TMPDIR", getenv("TMPDIR") ? std::optional<std::string>(getenv("TMPDIR")) : std::nullopt});
  set("TMPDIR", "/var/tmp/x");
  EXPECT_EQ(tempDir(), "/var/tmp/x");
  set("TMPDIR", "");
  EXPECT_EQ(tempDir(), "/tmp");
  set("TMPDIR", std::nullopt);
  EXPECT_EQ(tempDir(), "/tmp");
}

}  // namespace
}  // namespace vt
