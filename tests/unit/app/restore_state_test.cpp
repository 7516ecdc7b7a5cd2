// What the next start reopens: the saved layout and window geometry, the
// local tabs' old text, their file modes and limits, and the setting that
// turns all of it off.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "app/app.h"
#include "app/restore_store.h"
#include "base/paths.h"
#include "config/store.h"
#include "fixtures/process.h"
#include "secret/secret.h"

namespace vt::app {
namespace {

// Gives the permission bits with setuid, setgid and sticky, but without the file type. A missing
// file gives 0, which no test here expects, so a comparison fails instead of passing by accident.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A failed stat counts as "not there", whatever the reason.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Holds a plain pane and a split with one pane of each type. The keys are k1 and k2; the ssh pane
// has a durable name and no scrollback key.
Json sampleLayout() {
  return Json::parse(R"({"version":1,"sidebarCollapsed":true,"activeTab":1,"tabs":[
    {"root":{"kind":"pane","type":"local","profileID":"","scrollbackKey":"k1","cwd":"/tmp"},"focused":0},
    {"root":{"kind":"split","dir":"row","ratio":0.3,
      "a":{"kind":"pane","type":"ssh","profileID":"p","durableName":"vt-1"},
      "b":{"kind":"pane","type":"local","profileID":"","scrollbackKey":"k2"}},"focused":1}]})");
}

// The window and the page's layout share one file, state.json, yet are saved by separate calls.
// Each save must therefore carry over the half it does not set.
TEST(RestoreStore, LayoutAndWindowAreKeptApartAndReadBackWithPrivateModes) {
  vt::testing::TempDir tmp;
  RestoreStore store(tmp.path());
  EXPECT_TRUE(store.layout().value.empty()) << "nothing saved yet";
  EXPECT_FALSE(store.window().has_value());

  ASSERT_TRUE(store.saveWindow({10, 20, 1200, 800, false}));
  // The order matters: the layout is saved between two window saves, so the last one would wipe it
  // if it wrote only its own part.
  ASSERT_TRUE(store.saveLayout({sampleLayout()}));
  // Each write keeps what the other wrote.
  ASSERT_TRUE(store.saveWindow({30, 40, 1300, 900, true}));
  EXPECT_EQ(store.layout().value, sampleLayout());
  auto w = store.window();
  ASSERT_TRUE(w.has_value());
  // Compares all five fields at once; the values of the first save differ in each of them, so a
  // stale field would show.
  EXPECT_EQ(std::tie(w->x, w->y, w->width, w->height, w->maximized), std::make_tuple(30, 40, 1300, 900, true));

  EXPECT_EQ(modeOf(store.dir()), 0700u);
  EXPECT_EQ(modeOf(store.dir() + "/state.json"), 0600u);
  // The search goes down into the split to find k2, and the ssh pane adds nothing to the set.
  EXPECT_EQ(scrollbackKeys(sampleLayout()), (std::set<std::string>{"k1", "k2"}));
}

// An unreadable state must not stop the program from starting: it counts as nothing saved, for the
// layout and the window alike. A window of size 0 by 0 is treated the same way.
TEST(RestoreStore, ADamagedOrForeignFileRestoresNothing) {
  struct Case {
    const char* name;
    const char* content;
  } cases[] = {
      {"cut off mid-write", R"({"page":{"version":1,"tabs":[)"},
      {"not an object", "[1,2]"},
      {"window without a size", R"({"window":{"x":1,"y":2,"width":0,"height":0}})"},
      {"fields of the wrong type", R"({"page":[],"window":{"width":"wide"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, since the save at the end of the loop leaves a good file
    // behind.
    vt::testing::TempDir tmp;
    RestoreStore store(tmp.path());
    // No save has run yet, so the directory for the hand-written file is made here.
    ASSERT_TRUE(vt::mkdirAll(store.dir(), 0700));
    vt::testing::writeFile(store.dir() + "/state.json", c.content);
    EXPECT_TRUE(store.layout().value.empty());
    EXPECT_FALSE(store.window().has_value());
    // And the next save replaces it.
    ASSERT_TRUE(store.saveLayout({sampleLayout()}));
    EXPECT_EQ(store.layout().value, sampleLayout());
  }
}

// The limit counts bytes from the end. The text "first line\nsecond\nthird" has 23: with limit 11
// the cut falls at offset 12, inside "second", and moves on to "third" at 18. With limit 12 it
// falls at offset 11, a line start, and "second" stays. If no line starts within the limit, the
// cut stays where it is, apart from moving to a whole character.
TEST(RestoreStore, TailKeepsWholeLinesAndWholeCharacters) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::string want;
  } cases[] = {
      {"fits", "a\nb\n", 10, "a\nb\n"},
      {"cut at the next line start", "first line\nsecond\nthird", 11, "third"},
      {"cut just at a line start", "first line\nsecond\nthird", 12, "second\nthird"},
      {"no line start in reach", "abcdefgh", 3, "fgh"},
      // "é" is two bytes; a cut between them moves past the second.
      {"never inside a character", "xx\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RestoreStore::tail(c.text, c.limit), c.want);
  }
}

TEST(RestoreStore, ScrollbackIsPrivateBoundedPrunedAndForgottenWhenOld) {
  vt::testing::TempDir tmp;
  RestoreStore store(tmp.path());
  // The key becomes part of a file name, so an empty key and one with a slash, dot or space is
  // refused, on loading as well as on saving.
  for (const char* bad : {"", "../x", "a/b", "a.b", "k k"}) {
    EXPECT_FALSE(store.saveScrollback(bad, "text")) << bad;
    EXPECT_FALSE(store.loadScrollback(bad)) << bad;
  }
  // One more rule for keys: 65 characters are too many.
  EXPECT_FALSE(store.saveScrollback(std::string(65, 'a'), "text"));
  // A good key with nothing saved is an empty text and not an error; the "?" would show up if it
  // were one.
  EXPECT_EQ(store.loadScrollback("none").value_or("?"), "");

  std::string big;
  // Stops with the first line that takes the text over the limit, so saving has to drop something.
  for (int i = 0; big.size() <= RestoreStore::kMaxScrollbackBytes; i++) big += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(store.saveScrollback("big", big));
  ASSERT_TRUE(store.saveScrollback("keep", "old text"));
  auto got = store.loadScrollback("big");
  ASSERT_TRUE(got);
  EXPECT_LE(got->size(), RestoreStore::kMaxScrollbackBytes);
  // The kept part starts at a line start and is the end of the original: the oldest lines go, the
  // newest stay.
  EXPECT_TRUE(got->starts_with("line ")) << got->substr(0, 20);
  EXPECT_TRUE(big.ends_with(*got));
  EXPECT_EQ(modeOf(store.dir() + "/scrollback-big.txt"), 0600u);

  // Only the keys a layout names stay.
  ASSERT_TRUE(store.pruneScrollback({"keep"}));
  EXPECT_FALSE(exists(store.dir() + "/scrollback-big.txt"));
  EXPECT_EQ(store.loadScrollback("keep").value_or(""), "old text");

  // Text not written for longer than session logs are kept is not shown.
  const std::string path = store.dir() + "/scrollback-keep.txt";
  // One hour past the allowed age, so that the time the test itself takes cannot matter.
  const auto old = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() -
                                                        RestoreStore::kMaxScrollbackAge - std::chrono::hours(1));
  // The two entries are the access and the modification time, in that order.
  struct timeval times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
  EXPECT_EQ(store.loadScrollback("keep").value_or("?"), "");
  // Expired text is not just held back: its file is gone after the load.
  EXPECT_FALSE(exists(path));

  // A write a killed process left half done goes at the next start.
  vt::testing::writeFile(store.dir() + "/state.json.tmp-abc123", "{");
  store.removeLeftovers();
  EXPECT_FALSE(exists(store.dir() + "/state.json.tmp-abc123"));
}

// Fails every call, so what follows must work on a machine without any keyring, reading and saving
// the settings included.
class NoKeyring : public secret::Store {
 public:
  Status Set(const std::string&, const models::SecretPayload&) override { return fail("no keyring here"); }
  Result<models::SecretPayload> Get(const std::string&) override { return fail("no keyring here"); }
  Status Delete(const std::string&) override { return fail("no keyring here"); }
};

// Through the bridge: the settings decide what is kept and handed back.
TEST(RestoreBridge, SettingsDecideWhatIsKeptAndReturned) {
  vt::testing::TempDir tmp;
  auto store = config::Store::NewStore(tmp.path() + "/data");
  ASSERT_TRUE(store);
  App app(std::move(*store), std::make_unique<NoKeyring>());
  auto call = [&](const std::string& name, Json args) { return app.methods().dispatch(name, args, nullptr); };
  // Starts from the current settings and changes two switches, leaving the rest as it was. A
  // failed ASSERT leaves this lambda only, not the test around it.
  auto settings = [&](bool restore, bool logs) {
    auto s = app.GetSettings();
    ASSERT_TRUE(s);
    s->RestoreSessions = restore;
    s->SessionLogsEnabled = logs;
    ASSERT_TRUE(app.UpdateSettings(*s));
  };

  ASSERT_TRUE(call("SaveScrollback", {"k1", "one"}));
  ASSERT_TRUE(call("SaveScrollback", {"gone", "closed tab"}));
  // Saving the layout is what prunes: it names k1 and k2, so the text under "gone" is removed
  // here, though it was saved without trouble.
  ASSERT_TRUE(call("SaveWindowState", {sampleLayout()}));
  ASSERT_TRUE(app.saveWindowGeometry({5, 6, 1100, 700, false}));
  EXPECT_EQ(*call("LoadWindowState", Json::array()), sampleLayout());
  EXPECT_EQ(*call("LoadScrollback", {"k1"}), "one");
  EXPECT_EQ(*call("LoadScrollback", {"gone"}), "") << "a tab missing from the saved layout loses its text";
  EXPECT_TRUE(app.savedWindowGeometry().has_value());
  EXPECT_FALSE(call("SaveWindowState", {Json::array()})) << "a layout is an object";
  EXPECT_FALSE(call("SaveScrollback", {"../config", "x"}));

  // Session logs off: the tabs' old text is neither kept nor shown; the
  // layout stays.
  settings(true, false);
  EXPECT_EQ(*call("LoadScrollback", {"k1"}), "");
  // The save reports success but keeps nothing, as the empty answer for k2 shows once logs are on
  // again.
  ASSERT_TRUE(call("SaveScrollback", {"k2", "two"}));
  settings(true, true);
  EXPECT_EQ(*call("LoadScrollback", {"k1"}), "") << "switching logs off removed it";
  EXPECT_EQ(*call("LoadScrollback", {"k2"}), "");
  EXPECT_EQ(*call("LoadWindowState", Json::array()), sampleLayout());

  // Restoring off: everything kept goes, nothing new is kept.
  settings(false, true);
  // With restoring off, the layout is an empty object, the same answer as for nothing saved.
  EXPECT_EQ(*call("LoadWindowState", Json::array()), Json::object());
  ASSERT_TRUE(call("SaveWindowState", {sampleLayout()}));
  ASSERT_TRUE(app.saveWindowGeometry({5, 6, 1100, 700, false}));
  EXPECT_FALSE(app.savedWindowGeometry().has_value());
  // Switching back on brings nothing back: the old state was removed, and the two saves made while
  // it was off were dropped although they succeeded.
  settings(true, true);
  EXPECT_EQ(*call("LoadWindowState", Json::array()), Json::object());
  EXPECT_FALSE(app.savedWindowGeometry().has_value());
}

}  // namespace
}  // namespace vt::app
