// Which local paths a desktop drop names: the page uploads exactly these, so
// a path of another machine, a half-decoded name or a comment line must never
// become one.
#include <gtest/gtest.h>

#include "shell/bridge_drop.h"

namespace vt::shell {
namespace {

using Paths = std::vector<std::string>;

// One row of a table: `list` is the dropped text and `want` the exact result, order and duplicates
// included, because the vectors are compared element by element. `what` is printed only when its
// row fails.
struct Case {
  const char* what;
  std::string list;
  Paths want;
};

TEST(DropPaths, LocalFileURIsBecomeDecodedAbsolutePaths) {
  const Case cases[] = {
      {"one file, CRLF ended", "file:///home/u/report.txt\r\n", {"/home/u/report.txt"}},
      {"several, in order, LF only", "file:///b\nfile:///a/\n", {"/b", "/a/"}},
      {"percent-decoding of blanks and UTF-8", "file:///tmp/my%20file%E2%9C%93.txt\r\n", {"/tmp/my file\u2713.txt"}},
      {"a literal percent sign", "file:///tmp/100%25\r\n", {"/tmp/100%"}},
      {"localhost and this machine's name are local",
       "file://localhost/etc/hosts\r\nfile://WorkStation/srv/x\r\n",
       {"/etc/hosts", "/srv/x"}},
      {"comments and blank lines are skipped", "# dragged from a file manager\r\n\r\nfile:///x\r\n", {"/x"}},
      {"the same path twice is dropped once", "file:///x\r\nfile:///x\r\n", {"/x"}},
      {"last line without an end", "file:///no-newline", {"/no-newline"}},
  };
  // The machine name is passed in lower case while a row above spells the host WorkStation, so
  // that row passes only if host names are compared without regard to case.
  for (const auto& c : cases) EXPECT_EQ(localPathsFromURIList(c.list, "workstation"), c.want) << c.what;
}

TEST(DropPaths, AnythingThatIsNotAWholeLocalPathIsLeftOut) {
  const Case cases[] = {
      {"another machine's file", "file://fileserver/home/u/a.txt\r\nfile:///mine\r\n", {"/mine"}},
      {"web and remote-share addresses", "https://example.org/a.txt\r\nsftp://h/x\r\nsmb://h/share/x\r\n", {}},
      {"an escaped slash would change the path", "file:///a%2Fb\r\n", {}},
      {"an escaped NUL would cut the path", "file:///a%00b\r\n", {}},
      {"a relative file URI", "file:a.txt\r\n", {}},
      {"nothing at all", "", {}},
  };
  // A rejected line must not take its neighbours with it: the first row loses the fileserver line
  // and still yields /mine. EXPECT keeps the loop going, so one failing row does not hide the
  // later ones.
  for (const auto& c : cases) EXPECT_EQ(localPathsFromURIList(c.list, "workstation"), c.want) << c.what;
}

TEST(DropPaths, PayloadCarriesPathsAndViewPosition) {
  Json p = dropPayload({"/a b", "/c"}, 412, 300);
  EXPECT_EQ(p, Json::parse(R"({"paths": ["/a b", "/c"], "x": 412, "y": 300})"));
  // With no paths the key must still hold an empty array; a null would compare unequal.
  EXPECT_EQ(dropPayload({}, 0, 0)["paths"], Json::array());
}

}  // namespace
}  // namespace vt::shell
