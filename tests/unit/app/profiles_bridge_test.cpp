// The calling contract of the method table, and the profile and settings
// methods of App over a real configuration store and a recording secret store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/app.h"
#include "app/methods.h"
#include "config/store.h"
#include "secret/secret.h"

namespace vt::app {
namespace {

// ---------------------------------------------------------------- contract

struct Target {
  int runs = 0;
  // Counts the run and keeps the columns, which lets a test tell a call that was refused from one
  // that got through. Its Status carries no value, so a success reaches the caller as JSON null.
  Status Resize(std::string id, int cols, int rows) {
    runs++;
    lastCols = cols;
    return ok();
  }
  // Runs and then fails, to separate an error the method itself returns from one the table raises
  // before calling it.
  Result<std::string> Broken(std::string id) {
    runs++;
    return fail("terminal session not found");
  }
  // Hands the record straight back, so what a test reads in the result is what the conversion from
  // JSON and back made of it.
  Result<models::Profile> Echo(models::Profile p) {
    runs++;
    return p;
  }
  Result<std::vector<models::QuickPath>> Paths() { return std::vector<models::QuickPath>{{"Home", "/root"}}; }
  int lastCols = 0;
};

// Binds a real method table to Target's member functions and collects the lines the table logs.
// The tests can then check three things for a call: its result, whether the method ran, and
// whether anything was logged.
class MethodTableContract : public ::testing::Test {
 protected:
  void SetUp() override {
    table.add("ResizeTerminal", &target, &Target::Resize);
    // The bound name need not match the C++ method: the table finds a method by this text alone,
    // and so "CloseTerminal" runs Broken.
    table.add("CloseTerminal", &target, &Target::Broken);
    table.add("CreateProfile", &target, &Target::Echo);
    table.add("GetLocalQuickPaths", &target, &Target::Paths);
  }
  Result<Json> call(const std::string& name, const char* args) {
    return table.dispatch(name, Json::parse(args), [&](const std::string& line) { logged.push_back(line); });
  }
  // Declared before the table, which is given its address; the target therefore outlives the
  // table.
  Target target;
  MethodTable table;
  std::vector<std::string> logged;
};

// A call is refused when its name is unknown, its argument list has the wrong shape or length, or
// a value does not fit the parameter. Numbers are not rounded or cut: 80.5 is no column count, and
// 4294967296 is 2^32, which would become 0 if squeezed into 32 bits.
TEST_F(MethodTableContract, RejectedCallsRunNothingAndAreLogged) {
  struct Case {
    const char* name;
    const char* method;
    const char* args;
    const char* textHas;
  } cases[] = {
      {"too few arguments", "ResizeTerminal", R"(["s", 80])", "expected 3"},
      {"too many arguments", "ResizeTerminal", R"(["s", 80, 24, 1])", "expected 3"},
      {"fractional columns", "ResizeTerminal", R"(["s", 80.5, 24])", "80.5"},
      {"columns as text", "ResizeTerminal", R"(["s", "80", 24])", "argument 2"},
      {"columns beyond int", "ResizeTerminal", R"(["s", 4294967296, 24])", "argument 2"},
      {"port as text inside a record", "CreateProfile", R"([{"name":"a","port":"22"}])", "port"},
      {"arguments not a list", "ResizeTerminal", R"({"cols":80})", "ResizeTerminal"},
      {"unknown method", "NoSuchMethod", "[]", "NoSuchMethod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is shared by the cases, so without this the count of one line would fail from the
    // second case on.
    logged.clear();
    auto r = call(c.method, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(c.textHas), std::string::npos) << r.error().message;
    ASSERT_EQ(logged.size(), 1u);
    // The log gets the same text as the caller, once for each refused call.
    EXPECT_EQ(logged[0], r.error().message);
  }
  // Checked after the loop: one method started by any of the cases would have raised the count.
  EXPECT_EQ(target.runs, 0);
}

TEST_F(MethodTableContract, MethodErrorsPassThroughUnloggedAndResultsAreJSON) {
  auto r = call("CloseTerminal", R"(["nope"])");
  // The arguments were fine and the method ran, so this is an ordinary answer for the page and not
  // a broken call. That is why the log stays empty.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "terminal session not found");
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(target.runs, 1);

  r = call("ResizeTerminal", R"(["s", 132, null])");  // null gives the zero value
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(target.lastCols, 132);

  // A field the record does not know is skipped, and a field the page leaves out keeps its
  // default: tags comes back as null, not as an empty list, and an unset time as the first day of
  // year 1.
  r = call("CreateProfile", R"([{"name":"a","port":2222,"unknown":1}])");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["port"], 2222);
  EXPECT_TRUE((*r)["tags"].is_null());
  EXPECT_EQ((*r)["createdAt"], "0001-01-01T00:00:00Z");

  r = call("GetLocalQuickPaths", "[]");
  ASSERT_TRUE(r.has_value());
  // Compared as text, which also pins the field names and shows that the record has no further
  // fields.
  EXPECT_EQ(r->dump(), R"([{"label":"Home","path":"/root"}])");
  EXPECT_TRUE(logged.empty());
}

// ---------------------------------------------------------------- profiles

bool testingWrite(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // The stream closes when the function returns, so the file is complete before the caller opens a
  // store on it.
  return static_cast<bool>(out);
}

// Records deletions; holds an AI key when told to.
class RecordingSecrets : public secret::Store {
 public:
  Status Set(const std::string&, const models::SecretPayload&) override { return ok(); }
  // Knows one name, and that one only while aiKey is set. Any other name is answered with the
  // not-found text, even after a successful Set, since Set keeps nothing.
  Result<models::SecretPayload> Get(const std::string& name) override {
    std::lock_guard lk(mu);
    if (name == "ai:openai-compatible" && aiKey) return models::SecretPayload{"key", "", ""};
    return fail(secret::kNotFoundText);
  }
  // The name is recorded before the failure is decided, so a test can see that a deletion was
  // tried even when it failed.
  Status Delete(const std::string& name) override {
    std::lock_guard lk(mu);
    deleted.push_back(name);
    if (failDeletes) return fail("keyring is locked");
    return ok();
  }
  std::mutex mu;
  bool aiKey = false;
  bool failDeletes = false;
  std::vector<std::string> deleted;
};

// Runs App over a real store in a temporary directory, with a secret store the test can steer and
// look into while App owns it.
class ProfileBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the directory would be made directly under the
    // root.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vt-app-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs the string's own buffer,
    // and the path may be copied to dir only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    auto store = config::Store::NewStore(dir);
    ASSERT_TRUE(store.has_value());
    auto sec = std::make_unique<RecordingSecrets>();
    // Taken before ownership moves into the App. The pointer is good for as long as that App
    // lives.
    secrets = sec.get();
    app = std::make_unique<App>(std::move(*store), std::move(sec));
  }
  void TearDown() override {
    // The App goes first, so that nothing still works in the directory while it is being removed.
    app.reset();
    std::error_code ec;
    // The form with an error code does not throw: a failed clean-up does not fail the test.
    std::filesystem::remove_all(dir, ec);
  }
  // Returns the profile as stored, with the ID the store gave it. If creating fails, the test is
  // marked as failed and goes on with the input, which has no ID.
  models::Profile create(const std::string& name, const std::string& secretRef) {
    models::Profile p;
    p.Name = name;
    p.SecretRef = secretRef;
    auto r = app->CreateProfile(p);
    EXPECT_TRUE(r.has_value());
    return r.value_or(p);
  }
  std::string dir;
  RecordingSecrets* secrets = nullptr;
  std::unique_ptr<App> app;
};

TEST_F(ProfileBridge, DeleteProfileRemovesItsSecret) {
  auto withSecret = create("a", "profile:a");
  auto without = create("b", "");
  auto lockedKeyring = create("c", "profile:c");

  // An empty id has an error of its own, while an unknown one is NotFound. In both cases no secret
  // may be touched.
  auto st = app->DeleteProfile("");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "profile id is required");

  st = app->DeleteProfile("no-such-id");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrorKind::NotFound));
  EXPECT_EQ(st.error().message, "file does not exist");
  EXPECT_TRUE(secrets->deleted.empty());

  ASSERT_TRUE(app->DeleteProfile(withSecret.ID).has_value());
  ASSERT_TRUE(app->DeleteProfile(without.ID).has_value());
  // Profile b has an empty secret reference, so deleting it asks the keyring for nothing; the list
  // holds the one name from a.
  EXPECT_EQ(secrets->deleted, (std::vector<std::string>{"profile:a"}));

  // A keyring failure does not keep the profile.
  secrets->failDeletes = true;
  ASSERT_TRUE(app->DeleteProfile(lockedKeyring.ID).has_value());
  // The deletion of the secret was tried, and its failure was not passed on to the caller.
  EXPECT_EQ(secrets->deleted.back(), "profile:c");
  EXPECT_TRUE(app->ListProfiles()->empty());
}

// The flag is worked out from the secret store on reading. In the second round the settings sent
// back carry it as true, and the store, asked directly past the App, must still say false.
TEST_F(ProfileBridge, ApiKeyConfiguredIsFilledInButNeverStored) {
  for (bool present : {false, true}) {
    SCOPED_TRACE(present);
    secrets->aiKey = present;
    auto got = app->GetSettings();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->AI.APIKeyConfigured, present);
    auto upd = app->UpdateSettings(*got);
    ASSERT_TRUE(upd.has_value());
    EXPECT_EQ(upd->AI.APIKeyConfigured, present);
    EXPECT_FALSE(app->store()->GetSettings()->AI.APIKeyConfigured);
  }
}

TEST_F(ProfileBridge, ProfileRoundTripThroughTheMethodTable) {
  auto noLog = [](const std::string&) {};
  auto made = app->methods().dispatch("CreateProfile", Json::parse(R"([{"name":"web","host":"h","tags":[]}])"), noLog);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  // Neither field was in the argument, so port 22 and password login were filled in on creation.
  EXPECT_EQ((*made)["port"], 22);
  EXPECT_EQ((*made)["authType"], "password");
  auto list = app->methods().dispatch("ListProfiles", Json::array(), noLog);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  // Equal as a whole, including the id and the times made on creation: the page may use the answer
  // of a create without listing again.
  EXPECT_EQ((*list)[0], *made);

  // The port given as text is refused while the argument is converted, so the unknown id "x" plays
  // no part.
  auto bad = app->methods().dispatch("UpdateProfile", Json::parse(R"([{"id":"x","port":"22"}])"), noLog);
  ASSERT_FALSE(bad.has_value());
  auto none = app->methods().dispatch("DeleteProfile", Json::array(), noLog);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(app->ListProfiles()->size(), 1u);
}

TEST_F(ProfileBridge, ForwardsKeyRoundTripAndChecksOnSave) {
  auto noLog = [](const std::string&) {};
  auto call = [&](const char* method, const char* args) {
    return app->methods().dispatch(method, Json::parse(args), noLog);
  };
  // The pieces join into one JSON text. The first forward has no id and no bind address, the
  // second has both, so made-up and given values can be told apart.
  auto made = call("CreateProfile",
                   R"([{"name":"db","host":"h","forwards":[)"
                   R"({"id":"","kind":"local","bindAddress":"","bindPort":5432,"targetHost":"db","targetPort":5432,"autoStart":true},)"
                   R"({"id":"socks","kind":"dynamic","bindAddress":"0.0.0.0","bindPort":1080,"targetHost":"","targetPort":0,"autoStart":false}]}])");
  ASSERT_TRUE(made.has_value()) << made.error().message;
  // A reference into made, used as the expected value down to the end of the test; made must not
  // be assigned anew before that.
  const Json& fwds = (*made)["forwards"];
  ASSERT_EQ(fwds.size(), 2u);
  // An empty id is replaced by a generated one, while "socks" below is kept as given.
  EXPECT_FALSE(fwds[0]["id"].get<std::string>().empty());
  EXPECT_EQ(fwds[1]["id"], "socks");
  EXPECT_EQ(fwds[1]["bindAddress"], "0.0.0.0");
  // As stored in the file, and as read back.
  auto list = call("ListProfiles", "[]");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)[0]["forwards"], fwds);
  std::ifstream file(dir + "/config.json");
  std::stringstream text;
  text << file.rdbuf();
  // Reads the file itself, past the store, so a value held just in memory would not pass.
  EXPECT_EQ(parseJSON(text.str())->at("profiles")[0]["forwards"], fwds);

  // A bad forward keeps the profile as it was.
  auto bad = (*made);
  // Changes a copy, not made itself, so fwds still holds the forwards as they were accepted.
  bad["forwards"][0]["targetHost"] = "";
  auto refused = app->methods().dispatch("UpdateProfile", Json::array({bad}), noLog);
  ASSERT_FALSE(refused.has_value());
  // The message counts from 1, so index 0 is "forward 1".
  EXPECT_EQ(refused.error().message, "forward 1: target host is required");
  EXPECT_EQ((*call("ListProfiles", "[]"))[0]["forwards"], fwds);
  EXPECT_FALSE(call("CreateProfile", R"([{"name":"x","forwards":[{"kind":"ssh","bindPort":1}]}])").has_value());

  // Every forward is listed, stopped until started.
  auto statuses = call("ListForwards", "[]");
  ASSERT_TRUE(statuses.has_value());
  ASSERT_EQ(statuses->size(), 2u);
  // The profile's generated id is spliced into the expected record, which spells out every field
  // of a forward that was never started.
  EXPECT_EQ((*statuses)[1], Json::parse(R"({"profileID":")" + (*made)["id"].get<std::string>() +
                                        R"(","id":"socks","state":"stopped","error":"","connections":0,"bytesIn":0,"bytesOut":0})"));
  // Stopping a profile with nothing running is a success, so a caller need not ask first.
  EXPECT_TRUE(call("StopForwards", Json::array({(*made)["id"]}).dump().c_str()).has_value());
  auto plain = create("plain", "");
  // Starting is different: with no forwards to start it is an error and not a silent success.
  auto none = app->StartForwards(plain.ID);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "the profile has no forwards");
}

TEST_F(ProfileBridge, ProfileOfAnOlderFileReadsAsWithoutForwards) {
  // The old App has to be gone before its file is replaced under it. The secret store went with
  // it, so the secrets pointer must not be used in the rest of this test.
  app.reset();
  ASSERT_TRUE(testingWrite(dir + "/config.json",
                           R"({"profiles":[{"id":"old","name":"old","host":"h","port":22,"username":"u",)"
                           R"("authType":"password","keyPath":"","secretRef":"","proxyRef":"","priority":0,"tags":null,)"
                           R"("createdAt":"2024-03-01T10:20:30Z","updatedAt":"2024-03-01T10:20:30Z"}]})"));
  // A second store on the same directory stands for the next start of the program, reading what
  // was on disk.
  auto store = config::Store::NewStore(dir);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  app = std::make_unique<App>(std::move(*store), std::make_unique<RecordingSecrets>());
  auto list = app->methods().dispatch("ListProfiles", Json::array(), [](const std::string&) {});
  ASSERT_TRUE(list.has_value());
  // A file without the field gives an empty list, not null, so the page can go through it without
  // a check.
  EXPECT_EQ((*list)[0]["forwards"], Json::array());
  EXPECT_TRUE(app->ListForwards()->empty());
  // Saved again unchanged otherwise, it still loads.
  auto p = app->store()->GetProfile("old");
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(app->UpdateProfile(*p).has_value());
  EXPECT_EQ(app->store()->GetProfile("old")->Name, "old");
}

}  // namespace
}  // namespace vt::app
