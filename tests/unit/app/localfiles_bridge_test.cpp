// The local pane's bridge methods through the method table, as the page
// calls them: JSON arguments in, JSON results or error texts out, with the
// editor's 5 MiB limit added by the bridge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "app/app.h"
#include "config/store.h"
#include "fixtures/memory_secrets.h"
#include "fixtures/process.h"

namespace vt::app {
namespace {

using vt::testing::TempDir;

// Each test gets a fresh App over an empty configuration store, and its calls go through the
// method table, so argument conversion is tested along with the method. The paths worked on live
// in a directory of their own, apart from the App's data, so a listing shows just what the test
// put there.
class LocalFilesBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = config::Store::NewStore(data.path());
    ASSERT_TRUE(store.has_value());
    app = std::make_unique<App>(std::move(*store), std::make_unique<vt::testing::MemorySecrets>());
  }
  Result<Json> call(const std::string& name, Json args) {
    // The log callback drops its line; these tests look at the result or the error text alone.
    return app->methods().dispatch(name, args, [](const std::string&) {});
  }
  TempDir data{"vt-app-data"};
  TempDir files{"vt-app-files"};
  // Declared after the two directories and so destroyed before them: the App is gone by the time
  // its data directory goes.
  std::unique_ptr<App> app;
};

TEST_F(LocalFilesBridge, EditorLimitIsFiveMebibytes) {
  // 5 * 1024 * 1024 = 5242880. The limit is inclusive, in both directions: a text of exactly that
  // size is read and written, one byte more is refused.
  std::string exact(5242880, 'a');
  ASSERT_TRUE(vt::testing::writeFile(files.sub("exact"), exact));
  ASSERT_TRUE(vt::testing::writeFile(files.sub("over"), exact + "a"));
  auto r = call("ReadLocalSmallFile", Json::array({files.sub("exact")}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->get<std::string>().size(), exact.size());
  r = call("ReadLocalSmallFile", Json::array({files.sub("over")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "file is larger than 5242880 bytes");

  // Neither "not" nor "yet" exists, so the write has to make the missing parent directories
  // itself.
  r = call("WriteLocalSmallFile", Json::array({files.sub("not/yet/there.txt"), exact}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(vt::testing::readFile(files.sub("not/yet/there.txt")).size(), exact.size());
  r = call("WriteLocalSmallFile", Json::array({files.sub("too-big.txt"), exact + "a"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "file is larger than 5242880 bytes");
}

TEST_F(LocalFilesBridge, MethodsAnswerInTheirRecords) {
  ASSERT_TRUE(call("MkdirLocal", Json::array({files.sub("d/e")})));
  ASSERT_TRUE(vt::testing::writeFile(files.sub("d/e/f.txt"), "text"));

  auto list = call("ListLocalDir", Json::array({files.sub("d")}));
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["name"], "e");
  EXPECT_EQ((*list)[0]["isDir"], true);
  EXPECT_EQ((*list)[0]["mode"], "drwxr-xr-x");

  auto copied = call("CopyLocalPathRecursive", Json::array({files.sub("d"), files.sub("c"), false}));
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(*copied, Json::array());
  // The copy above left d in place and made c, so a move with the overwrite flag false meets an
  // existing target. The refusal must leave d untouched, because the move with true needs it as
  // its source.
  auto again = call("MoveLocalPath", Json::array({files.sub("d"), files.sub("c"), false}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "target already exists: " + files.sub("c"));
  ASSERT_TRUE(call("MoveLocalPath", Json::array({files.sub("d"), files.sub("c"), true})));
  ASSERT_TRUE(call("RenameLocalPath", Json::array({files.sub("c"), files.sub("r")})));
  // The text is followed through three steps: d/e/f.txt is copied to c/e/f.txt, moved over it,
  // then renamed to r/e/f.txt.
  EXPECT_EQ(vt::testing::readFile(files.sub("r/e/f.txt")), "text");
  ASSERT_TRUE(call("DeleteLocalPathRecursive", Json::array({files.sub("r")})));
  // This runs against the real root of the machine, so the refusal has to come before any deletion
  // starts.
  auto root = call("DeleteLocalPathRecursive", Json::array({"/"}));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message, "refusing to delete root path");

  // The project entry is the working directory read when the App was made.
  char cwd[PATH_MAX];
  // Nothing in this test changes the working directory, so the value read now equals the one the
  // App read in SetUp.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  auto quick = call("GetLocalQuickPaths", Json::array());
  ASSERT_TRUE(quick) << quick.error().message;
  ASSERT_FALSE(quick->empty());
  EXPECT_EQ((*quick)[0], Json({{"label", "Project"}, {"path", cwd}}));
}

}  // namespace
}  // namespace vt::app
