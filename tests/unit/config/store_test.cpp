/*
 * Checks a store of profiles and settings from two sides: what its calls return, and the exact
 * bytes, key order and permissions of the config.json it leaves behind. Tests that touch the disk
 * work in a fresh temporary directory, open a store there, often over a hand-written file, make a
 * change, then compare the reply, what the store serves next and what was written. Loading an
 * existing file leaves it alone, so cases about the written form have to make a change first. The
 * tests on default locations alter process-wide environment variables and rely on their fixture to
 * put them back.
 */
#include "config/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "fixtures/process.h"

namespace fs = std::filesystem;

namespace vt::config {
namespace {

using models::AppSettings;
using models::Profile;
using vt::testing::TempDir;

// Binary mode keeps the bytes untouched, so tests can compare whole files. A file that cannot be
// opened gives nullopt, which differs from the empty string an empty file gives.
std::optional<std::string> readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces earlier content but does not create parent directories. The stream is flushed and
// closed on return, so a store opened right after sees the full text.
void writeFile(const std::string& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

int modeOf(const std::string& p) {
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
  // plain private file compares equal to 0600. The -1 for a failed stat matches no real mode, so a
  // missing path fails the comparison.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

// Failures here are recorded but do not stop the test: the caller gets a null Json instead. Tests
// that index into the result therefore often assert its type or size first.
Json readDoc(const std::string& dir) {
  auto text = readFile(dir + "/config.json");
  EXPECT_TRUE(text.has_value());
  auto j = parseJSON(text.value_or(""));
  EXPECT_TRUE(j.has_value()) << (j ? "" : j.error().message);
  return j.value_or(Json());
}

// Uses EXPECT because gtest's ASSERT macros return without a value and only compile in void
// functions. On failure the pointer is null, so a test that must stop there asserts on the pointer
// itself.
std::unique_ptr<Store> mustStore(const std::string& dir) {
  auto s = Store::NewStore(dir);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

// Leaves the id empty, so CreateProfile generates one. The default priority 0 is outside the
// stored range and comes back as 1.
Profile named(const std::string& name, int64_t priority = 0) {
  Profile p;
  p.Name = name;
  p.Priority = priority;
  return p;
}

// The first-start file byte for byte: two-space indent, fixed key order, no newline at the end,
// and null rather than [] for profiles. The directory is pasted in without JSON escaping, so it
// must hold no quotes or backslashes. A new or changed default setting has to be mirrored here.
std::string defaultDocument(const std::string& dir) {
  return "{\n"
         "  \"profiles\": null,\n"
         "  \"settings\": {\n"
         "    \"theme\": \"dark\",\n"
         "    \"fontFamily\": \"JetBrains Mono, Menlo, Consolas, monospace\",\n"
         "    \"fontSize\": 13,\n"
         "    \"scrollbackPolicy\": 50000,\n"
         "    \"defaultShell\": \"\",\n"
         "    \"dataDir\": \"" + dir + "\",\n"
         "    \"sessionLogsEnabled\": true,\n"
         "    \"blockedCommandRuleIDs\": [],\n"
         "    \"appLockEnabled\": false,\n"
         "    \"appLockTimeoutSeconds\": 300,\n"
         "    \"appLockPasswordHash\": \"\",\n"
         "    \"askBeforeClosing\": true,\n"
         "    \"copyOnSelect\": false,\n"
         "    \"restoreSessions\": true,\n"
         "    \"ai\": {\n"
         "      \"enabled\": false,\n"
         "      \"provider\": \"custom\",\n"
         "      \"baseURL\": \"https://api.openai.com/v1\",\n"
         "      \"model\": \"\",\n"
         "      \"maxContextBytes\": 12000,\n"
         "      \"apiKeyConfigured\": false\n"
         "    }\n"
         "  },\n"
         "  \"meta\": {\n"
         "    \"storage\": \"json-v1\"\n"
         "  }\n"
         "}";
}

// ---------------------------------------------------------------- start-up

TEST(StoreLoad, FirstStartWritesTheDefaultDocument) {
  TempDir tmp;
  std::string dir = tmp.sub("a/b/skarrow");  // missing parents are made
  auto s = mustStore(dir);
  ASSERT_TRUE(s);
  // Comparing text rather than parsed JSON also pins the key order and the indentation.
  EXPECT_EQ(readFile(dir + "/config.json"), defaultDocument(dir));
  EXPECT_EQ(modeOf(dir + "/config.json"), 0600);
  EXPECT_EQ(modeOf(dir), 0700);
  // Parents the store had to create are as private as the data directory itself, not only the last
  // level.
  EXPECT_EQ(modeOf(tmp.sub("a/b")), 0700);
  EXPECT_FALSE(fs::exists(dir + "/config.json.tmp"));
  EXPECT_EQ(s->DataDir(), dir);
  EXPECT_EQ(s->KnownHostsPath(), dir + "/known_hosts");
  EXPECT_EQ(s->LogDir(), dir + "/logs");
}

// Each row is a file found at start-up. The loop loads it, checks what is served, then makes one
// change to see how the document is written back. A missing or empty dataDir discards all settings
// in favour of the defaults but keeps the profiles, which is why a "light" theme turns into "dark"
// in some rows.
TEST(StoreLoad, ExistingDocuments) {
  struct Case {
    const char* name;
    std::string content;  // "@DIR@" is replaced by the data directory
    bool ok;
    // What the store serves after loading.
    size_t profiles;
    const char* theme;
    const char* metaAfterWrite;  // "meta" in the file after the next change; nullptr: no key
  } cases[] = {
      {"empty file serves defaults", "", true, 0, "dark", R"({"storage":"json-v1"})"},
      {"settings without dataDir reset, profiles kept",
       R"({"profiles":[{"id":"p1","name":"one","priority":3}],"settings":{"theme":"light","fontSize":20}})", true, 1,
       "dark", R"({"storage":"json-v1"})"},
      {"settings with empty dataDir reset", R"({"profiles":null,"settings":{"theme":"light","dataDir":""}})", true,
       0, "dark", R"({"storage":"json-v1"})"},
      {"no settings at all", R"({"profiles":[{"id":"p1","name":"one"},{"id":"p2","name":"two"}]})", true, 2,
       "dark", R"({"storage":"json-v1"})"},
      {"settings kept as they stand",
       R"({"settings":{"theme":"light","dataDir":"/elsewhere","fontSize":0},"meta":{"storage":"json-v1"}})", true,
       0, "light", R"({"storage":"json-v1"})"},
      {"any meta carried along, keys sorted", R"({"settings":{"dataDir":"@DIR@"},"meta":{"z":"1","a":"2"}})", true,
       0, "", R"({"a":"2","z":"1"})"},
      {"empty meta left out", R"({"settings":{"dataDir":"@DIR@"},"meta":{}})", true, 0, "", nullptr},
      {"null document", "null", true, 0, "dark", R"({"storage":"json-v1"})"},
      {"unknown keys ignored", R"({"version":3,"settings":{"dataDir":"@DIR@","theme":"x","extra":true}})", true, 0,
       "x", R"({"storage":"json-v1"})"},
      {"invalid JSON", "{\"profiles\": [", false, 0, "", nullptr},
      {"trailing garbage", "{} {}", false, 0, "", nullptr},
      {"only white space", "\n", false, 0, "", nullptr},
      {"document is a list", "[]", false, 0, "", nullptr},
      {"port as string", R"({"profiles":[{"id":"p","port":"22"}]})", false, 0, "", nullptr},
      {"settings of wrong type", R"({"settings":[]})", false, 0, "", nullptr},
      {"meta of wrong type", R"({"meta":"json-v1"})", false, 0, "", nullptr},
      {"meta value of wrong type", R"({"meta":{"storage":1}})", false, 0, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string dir = tmp.path();
    // Rows with the marker get a non-empty dataDir, which keeps their settings from being reset.
    // Rows without it pass through unchanged.
    std::string content = std::regex_replace(c.content, std::regex("@DIR@"), dir);
    writeFile(dir + "/config.json", content);

    auto s = Store::NewStore(dir);
    ASSERT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().message);
    // Loading never writes: a refused file stays byte for byte, an accepted
    // one waits for the first change.
    EXPECT_EQ(readFile(dir + "/config.json"), content);
    // The assertion above has settled that a store exists exactly when the row is ok, so past this
    // point it can be dereferenced.
    if (!c.ok) continue;
    auto& store = **s;

    auto list = store.ListProfiles();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), c.profiles);
    auto settings = store.GetSettings();
    ASSERT_TRUE(settings.has_value());
    // Kept settings are not filled up from the defaults: with only dataDir in the file the theme
    // is served as "", while a reset serves "dark".
    EXPECT_EQ(settings->Theme, c.theme);
    // Only checked for being non-empty, because a foreign path such as /elsewhere is served as the
    // file has it.
    EXPECT_FALSE(settings->DataDir.empty());

    ASSERT_TRUE(store.CreateProfile(named("new")).has_value());
    Json doc = readDoc(dir);
    ASSERT_TRUE(doc.is_object());
    auto keys = std::vector<std::string>{};
    // Json iterates in document order, so the comparison below checks the sequence of the
    // top-level keys as well as the set. It also shows that an unknown key such as "version" is
    // dropped on the first write.
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    if (c.metaAfterWrite) {
      EXPECT_EQ(keys, (std::vector<std::string>{"profiles", "settings", "meta"}));
      // Compared as text to see the order inside meta: a file with z before a is written back with
      // a first.
      EXPECT_EQ(doc["meta"].dump(), c.metaAfterWrite);
    } else {
      EXPECT_EQ(keys, (std::vector<std::string>{"profiles", "settings"}));
    }
    // One more than was loaded, for the profile just created. A null list counts as size 0, so
    // those rows end with 1.
    EXPECT_EQ(doc["profiles"].size(), c.profiles + 1);
    EXPECT_EQ(doc["settings"]["theme"], c.theme);
  }
}

// Switches that are on unless a file says otherwise: files written before a
// switch existed keep it on (the close questions, the session logs), and
// "off" survives a restart.
TEST(StoreLoad, SwitchesAreOnUnlessSwitchedOff) {
  // The member pointer ties a JSON key to its field, so one test body serves all the switches. A
  // new switch that defaults to on needs only a row here.
  struct Switch {
    const char* key;
    bool models::AppSettings::*field;
  } switches[] = {
      {"askBeforeClosing", &models::AppSettings::AskBeforeClosing},
      {"sessionLogsEnabled", &models::AppSettings::SessionLogsEnabled},
      {"restoreSessions", &models::AppSettings::RestoreSessions},
  };
  struct Case {
    const char* name;
    const char* value;  // empty: the key is missing
    bool want;
  } cases[] = {
      {"older file without the key", "", true},
      {"null", "null", true},
      {"on", "true", true},
      {"off", "false", false},
  };
  for (const auto& sw : switches) {
    SCOPED_TRACE(sw.key);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      TempDir tmp;
      // The dataDir matters: without it the settings would be reset, and the missing-key row would
      // pass on the defaults without testing how an absent key is read.
      std::string settings = R"({"settings":{"dataDir":")" + tmp.path() + R"(","theme":"light")";
      // Splices the raw JSON value in, for example ,"askBeforeClosing":false for the off row. An
      // empty value adds nothing, and the closing braces follow in the next statement.
      if (*c.value) settings += std::string(",\"") + sw.key + "\":" + c.value;
      writeFile(tmp.sub("config.json"), settings + "}}");
      auto s = mustStore(tmp.path());
      ASSERT_TRUE(s);
      auto got = s->GetSettings();
      ASSERT_TRUE(got);
      EXPECT_EQ((*got).*sw.field, c.want);
    }

    TempDir tmp;
    {
      // The inner scope destroys the first store before the second is opened, so the value checked
      // afterwards can only have come from the file.
      auto s = mustStore(tmp.path());
      auto got = s->GetSettings();
      ASSERT_TRUE(got);
      EXPECT_TRUE((*got).*sw.field) << "a first start has it on";
      (*got).*sw.field = false;
      ASSERT_TRUE(s->UpdateSettings(*got));
    }
    auto again = mustStore(tmp.path());
    auto got = again->GetSettings();
    ASSERT_TRUE(got);
    EXPECT_FALSE((*got).*sw.field);
  }
}

TEST(StoreLoad, ResetSettingsAreTheDefaultsForThisDirectory) {
  TempDir tmp;
  // Has theme, font size and a nested AI model but no dataDir, so none of them may survive the
  // load. This rules out merging the file's values into the defaults.
  writeFile(tmp.sub("config.json"), R"({"settings":{"theme":"light","fontSize":20,"ai":{"model":"m"}}})");
  auto s = mustStore(tmp.path());
  ASSERT_TRUE(s);
  auto got = s->GetSettings();
  ASSERT_TRUE(got.has_value());
  // Comparing the serialised forms covers every field that toJSON writes, including ones added
  // later, without listing them here.
  EXPECT_EQ(dumpJSON(models::toJSON(*got)).value(), dumpJSON(models::toJSON(Store::defaultSettings(tmp.path()))).value());
}

TEST(StoreLoad, UnusableLocations) {
  TempDir tmp;
  // config.json that cannot be read as a file.
  fs::create_directory(tmp.sub("d1"));
  // A directory in place of the file makes reading fail whatever user runs the tests, which
  // removing read permission would not do for root.
  fs::create_directory(tmp.sub("d1/config.json"));
  auto s = Store::NewStore(tmp.sub("d1"));
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message.find("config.json"), std::string::npos) << s.error().message;

  // A data directory that cannot be made.
  writeFile(tmp.sub("file"), "x");
  // The parent is a regular file, so no directory can be created below it. The message has to name
  // the step that failed, here mkdir.
  s = Store::NewStore(tmp.sub("file/skarrow"));
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message.find("mkdir"), std::string::npos) << s.error().message;
}

// Default data directory from the environment.
class StoreEnv : public ::testing::Test {
 protected:
  // Keeps nullopt for a variable that was not set, as distinct from one set to an empty string, so
  // that TearDown can restore either state exactly.
  void SetUp() override {
    for (const char* k : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* v = getenv(k);
      saved_.push_back({k, v ? std::optional<std::string>(v) : std::nullopt});
    }
  }
  // Runs even when an ASSERT ended the test body early. Without it, later tests in the same
  // process would inherit this test's HOME and XDG_CONFIG_HOME.
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }
  // Name and earlier value of each variable; nullopt means it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An empty argument makes the store find its directory from the environment. The steps below go
// down the order of choice: XDG_CONFIG_HOME wins while both are set, then .config under HOME, then
// the two errors. Each step builds on the variables the one before left set.
TEST_F(StoreEnv, DefaultDataDirectory) {
  TempDir tmp;
  setenv("HOME", tmp.sub("home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", tmp.sub("xdg").c_str(), 1);
  auto s = mustStore("");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->DataDir(), tmp.sub("xdg/skarrow"));
  EXPECT_TRUE(fs::exists(tmp.sub("xdg/skarrow/config.json")));
  EXPECT_EQ(s->GetSettings()->DataDir, tmp.sub("xdg/skarrow"));

  unsetenv("XDG_CONFIG_HOME");
  s = mustStore("");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->DataDir(), tmp.sub("home/.config/skarrow"));
  EXPECT_EQ(modeOf(tmp.sub("home/.config")), 0700);

  // HOME is still set here, so this shows that a relative XDG_CONFIG_HOME is refused outright and
  // does not fall back to HOME.
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  auto bad = Store::NewStore("");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "path in $XDG_CONFIG_HOME is relative");

  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  bad = Store::NewStore("");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "neither $XDG_CONFIG_HOME nor $HOME are defined");
}

// ---------------------------------------------------------------- profiles

TEST(StoreProfiles, CreateRules) {
  // Lower-case hex only, with the version digit fixed to 4 and the variant digit limited to 8, 9,
  // a or b, as random UUIDs require.
  const std::regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  struct Case {
    const char* name;
    Profile in;
    std::string wantErr;  // empty: succeeds
    // Null in the rows that expect an error; the loop moves on before it would be called.
    std::function<void(const Profile&)> check;
  };
  // Starts from a valid profile and changes only what the row is about, so a refusal or a changed
  // value can be traced to that one field.
  auto with = [](std::function<void(Profile&)> f) {
    Profile p = named("srv");
    f(p);
    return p;
  };
  // Blank is judged differently for name and id: a blank name is refused, also when its white
  // space is not ASCII, while a blank id is replaced. Anything not blank is stored untrimmed, so "
  // Mine " keeps its spaces.
  Case cases[] = {
      {"blank name", with([](Profile& p) { p.Name = " \t\n"; }), "profile name is required", nullptr},
      {"empty name", with([](Profile& p) { p.Name = ""; }), "profile name is required", nullptr},
      {"no-break-space name", with([](Profile& p) { p.Name = "\xC2\xA0\xE3\x80\x80"; }), "profile name is required",
       nullptr},
      {"empty id gets a UUID", named("srv"), "",
       [&](const Profile& p) { EXPECT_TRUE(std::regex_match(p.ID, uuid4)) << p.ID; }},
      {"blank id gets a UUID", with([](Profile& p) { p.ID = "  "; }), "",
       [&](const Profile& p) { EXPECT_TRUE(std::regex_match(p.ID, uuid4)) << p.ID; }},
      {"id kept as sent", with([](Profile& p) { p.ID = " Mine "; }), "",
       [](const Profile& p) { EXPECT_EQ(p.ID, " Mine "); }},
      {"name kept untrimmed", with([](Profile& p) { p.Name = "  web  "; }), "",
       [](const Profile& p) { EXPECT_EQ(p.Name, "  web  "); }},
      {"port 0 becomes 22", named("srv"), "", [](const Profile& p) { EXPECT_EQ(p.Port, 22); }},
      {"port kept", with([](Profile& p) { p.Port = 2200; }), "", [](const Profile& p) { EXPECT_EQ(p.Port, 2200); }},
      {"priority 0 becomes 1", named("srv", 0), "", [](const Profile& p) { EXPECT_EQ(p.Priority, 1); }},
      {"priority -4 becomes 1", named("srv", -4), "", [](const Profile& p) { EXPECT_EQ(p.Priority, 1); }},
      {"priority 15 becomes 10", named("srv", 15), "", [](const Profile& p) { EXPECT_EQ(p.Priority, 10); }},
      {"priority 7 kept", named("srv", 7), "", [](const Profile& p) { EXPECT_EQ(p.Priority, 7); }},
      {"empty auth type is password", named("srv"), "",
       [](const Profile& p) { EXPECT_EQ(p.AuthType, "password"); }},
      {"auth type kept", with([](Profile& p) { p.AuthType = "key"; }), "",
       [](const Profile& p) { EXPECT_EQ(p.AuthType, "key"); }},
      {"sent times replaced by now in UTC", with([](Profile& p) { p.CreatedAt = p.UpdatedAt = Time{1000, 5, 3600}; }),
       "",
       [](const Profile& p) {
         // The row sent 1000 seconds with an offset of 3600. Any present-day clock is past this
         // bound, so passing it means the sent time was thrown away.
         EXPECT_GT(p.CreatedAt.sec, 1700000000);
         // Both stamps must be the same instant, so creation has to take the time once and use it
         // for both fields.
         EXPECT_TRUE(p.CreatedAt.sameInstant(p.UpdatedAt));
         EXPECT_EQ(p.CreatedAt.offset, 0);
         EXPECT_EQ(models::toJSON(p)["createdAt"].get<std::string>().back(), 'Z');
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto s = mustStore(tmp.path());
    ASSERT_TRUE(s);
    auto before = readFile(tmp.sub("config.json"));
    auto got = s->CreateProfile(c.in);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.wantErr);
      // A refused profile must leave no trace in memory, and the next check says the same of the
      // file.
      EXPECT_TRUE(s->ListProfiles()->empty());
      EXPECT_EQ(readFile(tmp.sub("config.json")), before);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    c.check(*got);
    // What was returned is what is stored and written.
    auto stored = s->GetProfile(got->ID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(models::toJSON(*stored), models::toJSON(*got));
    EXPECT_EQ(readDoc(tmp.path())["profiles"][0], models::toJSON(*got));
  }
}

TEST(StoreProfiles, DuplicateIdsAreStoredAndTheFirstWins) {
  TempDir tmp;
  auto s = mustStore(tmp.path());
  Profile a = named("first");
  a.ID = "same";
  Profile b = named("second");
  b.ID = "same";
  ASSERT_TRUE(s->CreateProfile(a).has_value());
  ASSERT_TRUE(s->CreateProfile(b).has_value());
  EXPECT_EQ(s->ListProfiles()->size(), 2u);
  // Ids are not checked for uniqueness. Lookup and deletion both act on the first match in stored
  // order, so one delete removes "first" and uncovers "second".
  EXPECT_EQ(s->GetProfile("same")->Name, "first");
  ASSERT_TRUE(s->DeleteProfile("same").has_value());
  EXPECT_EQ(s->GetProfile("same")->Name, "second");
}

TEST(StoreProfiles, UpdateRules) {
  TempDir tmp;
  auto s = mustStore(tmp.path());
  // Listing by priority would give b, c, a. The stored order a, b, c is different, so the checks
  // at the end can tell whether an update moved the profile or wrote out a sorted list.
  auto a = s->CreateProfile(named("a", 2));
  auto b = s->CreateProfile(named("b", 9));
  auto c = s->CreateProfile(named("c", 5));
  ASSERT_TRUE(a && b && c);

  // Failures change nothing, in memory or on disk.
  auto before = readFile(tmp.sub("config.json"));
  // The bad requests are copies of a stored profile with only the id altered, so the id alone can
  // be the cause of the refusal.
  Profile noID = *b;
  noID.ID = "";
  auto r = s->UpdateProfile(noID);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "profile id is required");
  Profile unknown = *b;
  unknown.ID = b->ID + "x";
  r = s->UpdateProfile(unknown);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
  EXPECT_EQ(r.error().message, "file does not exist");
  Profile upper = *b;
  for (auto& ch : upper.ID) ch = static_cast<char>(toupper(ch));
  EXPECT_FALSE(s->UpdateProfile(upper).has_value());  // ids match exactly
  EXPECT_EQ(readFile(tmp.sub("config.json")), before);

  // An update without createdAt keeps the stored one; port and priority are
  // clamped; name and auth type are taken as sent, even empty.
  Profile req;
  // Everything not set here stays at its default, which shows that an update replaces the whole
  // record instead of merging: the stored name "b" ends up empty. Creation would refuse that name
  // and would turn an empty auth type into "password".
  req.ID = b->ID;
  req.Host = "h";
  req.Priority = 40;
  auto u = s->UpdateProfile(req);
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->CreatedAt.sameInstant(b->CreatedAt));
  // Not earlier, rather than later, because both calls may fall on the same clock reading.
  EXPECT_FALSE(u->UpdatedAt.before(b->UpdatedAt));
  EXPECT_EQ(u->UpdatedAt.offset, 0);
  EXPECT_EQ(u->Port, 22);
  EXPECT_EQ(u->Priority, 10);
  EXPECT_EQ(u->Name, "");
  EXPECT_EQ(u->AuthType, "");
  EXPECT_FALSE(u->Tags.has_value());

  // A sent createdAt is kept.
  req.CreatedAt = Time::fromUnix(1600000000);
  u = s->UpdateProfile(req);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->CreatedAt.sec, 1600000000);

  // The profile keeps its place in the stored list.
  Json doc = readDoc(tmp.path());
  ASSERT_EQ(doc["profiles"].size(), 3u);
  EXPECT_EQ(doc["profiles"][0]["id"], a->ID);
  EXPECT_EQ(doc["profiles"][1]["id"], b->ID);
  EXPECT_EQ(doc["profiles"][1]["host"], "h");
  EXPECT_EQ(doc["profiles"][1]["createdAt"], "2020-09-13T12:26:40Z");
  EXPECT_EQ(doc["profiles"][2]["id"], c->ID);
}

TEST(StoreProfiles, DeleteAndGet) {
  TempDir tmp;
  auto s = mustStore(tmp.path());
  auto a = s->CreateProfile(named("a"));
  auto b = s->CreateProfile(named("b"));
  auto c = s->CreateProfile(named("c"));
  ASSERT_TRUE(a && b && c);

  // Taken after the three creations, so the comparison below shows that a failed delete leaves the
  // file's bytes alone.
  auto before = readFile(tmp.sub("config.json"));
  auto st = s->DeleteProfile("nope");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrorKind::NotFound));
  EXPECT_EQ(readFile(tmp.sub("config.json")), before);
  auto g = s->GetProfile("nope");
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().is(ErrorKind::NotFound));
  EXPECT_EQ(g.error().message, "file does not exist");

  ASSERT_TRUE(s->DeleteProfile(b->ID).has_value());
  EXPECT_FALSE(s->GetProfile(b->ID).has_value());
  Json doc = readDoc(tmp.path());
  // Removing the middle one shows that the others close up and keep their order.
  ASSERT_EQ(doc["profiles"].size(), 2u);
  EXPECT_EQ(doc["profiles"][0]["id"], a->ID);
  EXPECT_EQ(doc["profiles"][1]["id"], c->ID);

  // After the last one the file holds an empty list, not null.
  ASSERT_TRUE(s->DeleteProfile(a->ID).has_value());
  ASSERT_TRUE(s->DeleteProfile(c->ID).has_value());
  doc = readDoc(tmp.path());
  EXPECT_TRUE(doc["profiles"].is_array());
  EXPECT_TRUE(doc["profiles"].empty());
  EXPECT_TRUE(s->ListProfiles()->empty());
}

TEST(StoreProfiles, DeleteOnStoreWithNoProfiles) {
  TempDir tmp;
  auto s = mustStore(tmp.path());
  EXPECT_TRUE(s->DeleteProfile("x").error().is(ErrorKind::NotFound));
  Profile p;
  p.ID = "x";
  EXPECT_TRUE(s->UpdateProfile(p).error().is(ErrorKind::NotFound));
  // The two failed calls must not turn the initial null into an empty list. That change comes only
  // once profiles have existed, as when the last one is deleted.
  EXPECT_TRUE(readDoc(tmp.path())["profiles"].is_null());
}

// Higher priority comes first, ties go by lower-cased name. In the clamping row 25 counts as 10
// and 0 as 1, so a and b tie, then c and d, and the names decide. In the non-ASCII row both names
// start with the same letter once lower-cased, so "a" against "c" decides; lowering only ASCII
// letters would put the capital first, since its bytes are smaller.
TEST(StoreProfiles, ListOrder) {
  struct Case {
    const char* name;
    std::string profiles;  // as stored in the file
    std::vector<std::string> want;
  } cases[] = {
      {"priority then lower-cased name",
       R"([{"id":"1","name":"beta","priority":3},{"id":"2","name":"zeta","priority":10},)"
       R"({"id":"3","name":"Alpha","priority":3}])",
       {"zeta", "Alpha", "beta"}},
      {"hand-edited priorities are clamped for sorting",
       R"([{"id":"1","name":"b","priority":25},{"id":"2","name":"a","priority":10},)"
       R"({"id":"3","name":"c","priority":0},{"id":"4","name":"d","priority":1}])",
       {"a", "b", "c", "d"}},
      {"non-ASCII names", R"([{"id":"1","name":"\u00c9cole","priority":5},{"id":"2","name":"\u00e9a","priority":5}])",
       {"\xC3\xA9" "a", "\xC3\x89" "cole"}},
      {"empty", "[]", {}},
      {"null", "null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    writeFile(tmp.sub("config.json"), R"({"profiles":)" + c.profiles + R"(,"settings":{"dataDir":"/x"}})");
    auto s = mustStore(tmp.path());
    ASSERT_TRUE(s);
    auto list = s->ListProfiles();
    ASSERT_TRUE(list.has_value());
    std::vector<std::string> got;
    for (const auto& p : *list) got.push_back(p.Name);
    EXPECT_EQ(got, c.want);
    // The stored priorities and order are not touched by listing.
    if (!list->empty()) {
      auto first = s->GetProfile("1");
      ASSERT_TRUE(first.has_value());
      // Clamping is for sorting only: the row stored with 25 must still give 25 when fetched by
      // id. Each non-empty row has id 1 as its first entry, which is what index 0 relies on.
      EXPECT_EQ(models::toJSON(*first)["priority"], Json::parse(c.profiles)[0]["priority"]);
    }
  }
}

TEST(StoreProfiles, ResultsAreCopies) {
  TempDir tmp;
  auto s = mustStore(tmp.path());
  auto p = s->CreateProfile(named("orig"));
  ASSERT_TRUE(p.has_value());
  // Both ways of reading are tried, list and single lookup. If either handed out the store's own
  // object, the last lookup would show the edited name.
  auto list = s->ListProfiles();
  (*list)[0].Name = "changed";
  auto got = s->GetProfile(p->ID);
  got->Name = "changed too";
  EXPECT_EQ(s->GetProfile(p->ID)->Name, "orig");
}

// ---------------------------------------------------------------- settings

TEST(StoreSettings, UpdateRules) {
  // Each row edits the settings the store currently serves, sends them back and checks the reply.
  // Numbers of zero or below fall back to their defaults, and only maxContextBytes has an upper
  // limit, so a font size of 400 passes.
  struct Case {
    const char* name;
    std::function<void(AppSettings&)> edit;
    std::function<void(const AppSettings&)> check;
  } cases[] = {
      {"maxContextBytes above limit", [](AppSettings& s) { s.AI.MaxContextBytes = 250000; },
       [](const AppSettings& s) { EXPECT_EQ(s.AI.MaxContextBytes, 200000); }},
      {"maxContextBytes at limit", [](AppSettings& s) { s.AI.MaxContextBytes = 200000; },
       [](const AppSettings& s) { EXPECT_EQ(s.AI.MaxContextBytes, 200000); }},
      {"maxContextBytes 0", [](AppSettings& s) { s.AI.MaxContextBytes = 0; },
       [](const AppSettings& s) { EXPECT_EQ(s.AI.MaxContextBytes, 12000); }},
      {"maxContextBytes negative", [](AppSettings& s) { s.AI.MaxContextBytes = -5; },
       [](const AppSettings& s) { EXPECT_EQ(s.AI.MaxContextBytes, 12000); }},
      {"dataDir overwritten", [](AppSettings& s) { s.DataDir = "/somewhere/else"; },
       [](const AppSettings& s) { EXPECT_NE(s.DataDir, "/somewhere/else"); }},
      {"apiKeyConfigured stored false", [](AppSettings& s) { s.AI.APIKeyConfigured = true; },
       [](const AppSettings& s) { EXPECT_FALSE(s.AI.APIKeyConfigured); }},
      {"zero numbers defaulted",
       [](AppSettings& s) {
         s.FontSize = 0;
         s.ScrollbackPolicy = -1;
         s.AppLockTimeoutSeconds = 0;
       },
       [](const AppSettings& s) {
         EXPECT_EQ(s.FontSize, 13);
         EXPECT_EQ(s.ScrollbackPolicy, 50000);
         EXPECT_EQ(s.AppLockTimeoutSeconds, 300);
       }},
      {"no upper bounds", [](AppSettings& s) { s.FontSize = 400; },
       [](const AppSettings& s) { EXPECT_EQ(s.FontSize, 400); }},
      {"null rule list becomes []", [](AppSettings& s) { s.BlockedCommandRuleIDs.reset(); },
       [](const AppSettings& s) {
         ASSERT_TRUE(s.BlockedCommandRuleIDs.has_value());
         EXPECT_TRUE(s.BlockedCommandRuleIDs->empty());
       }},
      {"rule list kept", [](AppSettings& s) { s.BlockedCommandRuleIDs = std::vector<std::string>{"rm-rf", "mkfs"}; },
       [](const AppSettings& s) { EXPECT_EQ(*s.BlockedCommandRuleIDs, (std::vector<std::string>{"rm-rf", "mkfs"})); }},
      {"texts stored exactly",
       [](AppSettings& s) {
         // An empty theme is a value like any other and stays empty, unlike an empty provider or
         // base URL, which the next row shows being replaced by defaults. Spaces around texts are
         // kept too.
         s.Theme = "";
         s.FontFamily = " Fira ";
         s.DefaultShell = "/bin/fish ";
         s.AppLockEnabled = true;
         s.AppLockPasswordHash = "h";
         s.AI.Enabled = true;
         s.AI.Model = " gpt ";
         s.AI.Provider = " deepseek";
         s.AI.BaseURL = "http://x ";
       },
       [](const AppSettings& s) {
         EXPECT_EQ(s.Theme, "");
         EXPECT_EQ(s.FontFamily, " Fira ");
         EXPECT_EQ(s.DefaultShell, "/bin/fish ");
         EXPECT_TRUE(s.AppLockEnabled);
         EXPECT_EQ(s.AppLockPasswordHash, "h");
         EXPECT_TRUE(s.AI.Enabled);
         EXPECT_EQ(s.AI.Model, " gpt ");
         EXPECT_EQ(s.AI.Provider, " deepseek");
         EXPECT_EQ(s.AI.BaseURL, "http://x ");
       }},
      {"empty provider and base URL defaulted",
       [](AppSettings& s) {
         s.AI.Provider = "";
         s.AI.BaseURL = "";
       },
       [](const AppSettings& s) {
         EXPECT_EQ(s.AI.Provider, "custom");
         EXPECT_EQ(s.AI.BaseURL, "https://api.openai.com/v1");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto s = mustStore(tmp.path());
    ASSERT_TRUE(s);
    // Starting from the served settings means that only the edited fields can trigger a
    // correction.
    AppSettings req = *s->GetSettings();
    c.edit(req);
    auto got = s->UpdateSettings(req);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    c.check(*got);
    // Holds for every row, including the one that sends another path: the directory the store was
    // opened on always wins over the request.
    EXPECT_EQ(got->DataDir, tmp.path());
    // Returned, served and written forms agree.
    EXPECT_EQ(models::toJSON(*s->GetSettings()), models::toJSON(*got));
    EXPECT_EQ(readDoc(tmp.path())["settings"], models::toJSON(*got));
  }
}

TEST(StoreSettings, GetNormalisesOnlyDataDirAndAI) {
  TempDir tmp;
  // Values that an update would correct, placed straight in the file. The non-empty dataDir keeps
  // the load from resetting them.
  writeFile(tmp.sub("config.json"),
            R"({"settings":{"dataDir":"/old","fontSize":0,"blockedCommandRuleIDs":null,)"
            R"("ai":{"apiKeyConfigured":true,"maxContextBytes":999999}}})");
  auto s = mustStore(tmp.path());
  ASSERT_TRUE(s);
  auto got = s->GetSettings();
  ASSERT_TRUE(got.has_value());
  // Reading leaves this 0 and the null rule list as they are, where UpdateSettings would store 13
  // and []. Only the AI part is corrected on the way out: 999999 is cut to 200000, the key flag is
  // cleared and the missing provider becomes "custom".
  EXPECT_EQ(got->FontSize, 0);
  EXPECT_FALSE(got->BlockedCommandRuleIDs.has_value());
  EXPECT_EQ(got->DataDir, "/old");
  EXPECT_FALSE(got->AI.APIKeyConfigured);
  EXPECT_EQ(got->AI.MaxContextBytes, 200000);
  EXPECT_EQ(got->AI.Provider, "custom");
}

// ---------------------------------------------------------------- the file

TEST(StoreFile, ChangesSurviveARestart) {
  TempDir tmp;
  std::string dump;
  {
    auto s = mustStore(tmp.path());
    // Sets optional tags and a priority of its own, so the round trip covers more than default
    // values.
    Profile p = named("web", 4);
    p.Tags = std::vector<std::string>{"x"};
    ASSERT_TRUE(s->CreateProfile(p).has_value());
    ASSERT_TRUE(s->CreateProfile(named("db")).has_value());
    AppSettings st = *s->GetSettings();
    st.Theme = "light";
    ASSERT_TRUE(s->UpdateSettings(st).has_value());
    auto list = s->ListProfiles();
    ASSERT_TRUE(list.has_value());
    // Joins the JSON text of each profile in list order, then the settings. One string comparison
    // after the restart thus covers field values, timestamps and sorting together.
    for (const auto& q : *list) dump += models::toJSON(q).dump();
    dump += models::toJSON(*s->GetSettings()).dump();
  }
  auto again = mustStore(tmp.path());
  std::string after;
  auto list = again->ListProfiles();
  ASSERT_TRUE(list.has_value());
  for (const auto& q : *list) after += models::toJSON(q).dump();
  after += models::toJSON(*again->GetSettings()).dump();
  EXPECT_EQ(after, dump);
}

TEST(StoreFile, StaleTemporaryFileIsReplaced) {
  TempDir tmp;
  auto s = mustStore(tmp.path());
  // Far longer than the document to be written and readable by others. If the old file were reused
  // without being cut, leftover bytes would break the JSON, and its 0644 mode must not end up on
  // config.json.
  writeFile(tmp.sub("config.json.tmp"), std::string(100000, 'x'));
  ::chmod(tmp.sub("config.json.tmp").c_str(), 0644);
  ASSERT_TRUE(s->CreateProfile(named("p")).has_value());
  EXPECT_FALSE(fs::exists(tmp.sub("config.json.tmp")));
  EXPECT_EQ(modeOf(tmp.sub("config.json")), 0600);
  EXPECT_EQ(readDoc(tmp.path())["profiles"].size(), 1u);
}

TEST(StoreFile, FailedWriteKeepsTheChangeInMemoryAndTheFileAsItWas) {
  TempDir tmp;
  auto s = mustStore(tmp.path());
  auto before = readFile(tmp.sub("config.json"));
  // A directory at the temporary path stops it from being opened for writing, for any user, while
  // config.json itself stays readable for the comparison.
  fs::create_directory(tmp.sub("config.json.tmp"));  // the write cannot happen
  auto p = s->CreateProfile(named("p"));
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().message.find("config.json.tmp"), std::string::npos) << p.error().message;
  // The call reported an error, yet the profile is in the list: memory is changed before the write
  // and not rolled back. A caller that simply tries again would therefore add a second profile.
  EXPECT_EQ(s->ListProfiles()->size(), 1u);
  EXPECT_EQ(readFile(tmp.sub("config.json")), before);

  fs::remove(tmp.sub("config.json.tmp"));
  ASSERT_TRUE(s->CreateProfile(named("q")).has_value());
  // Each save writes the whole state, so the save for "q" also brings "p" to disk, giving two.
  EXPECT_EQ(readDoc(tmp.path())["profiles"].size(), 2u);
}

TEST(StoreFile, DataDirectoryRemovedWhileRunningIsMadeAgain) {
  TempDir tmp;
  std::string dir = tmp.sub("skarrow");
  auto s = mustStore(dir);
  // Takes the file away along with the directory. The next change has to create the directory
  // again, with the same private mode as at start-up, and write a complete document from memory.
  fs::remove_all(dir);
  ASSERT_TRUE(s->CreateProfile(named("p")).has_value());
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_EQ(readDoc(dir)["profiles"].size(), 1u);
}

TEST(StoreFile, NormalisersOnTheirOwn) {
  // Values on both sides of the limits 1 and 10, plus the largest integer. They go straight to the
  // static functions, so no store or directory is needed.
  struct Case {
    int64_t in, want;
  } cases[] = {{-100, 1}, {0, 1}, {1, 1}, {10, 10}, {11, 10}, {INT64_MAX, 10}};
  for (const auto& c : cases) EXPECT_EQ(Store::normalizePriority(c.in), c.want) << c.in;
  models::AISettings ai;
  ai.APIKeyConfigured = true;
  // One above the limit, to catch a bound that is off by one.
  ai.MaxContextBytes = 200001;
  auto n = Store::normalizeAISettings(ai);
  EXPECT_EQ(n.Provider, "custom");
  EXPECT_EQ(n.BaseURL, kDefaultAIBaseURL);
  EXPECT_EQ(n.MaxContextBytes, 200000);
  EXPECT_FALSE(n.APIKeyConfigured);
}

}  // namespace
}  // namespace vt::config
