#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <functional>
#include <optional>

#include "models/models.h"

namespace vt::models {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD
constexpr int64_t kT = 1709288430;    // 2024-03-01T10:20:30Z

template <class T>
std::string enc(const T& v) {
  auto s = dumpJSON(toJSON(v));
  EXPECT_TRUE(s.has_value());
  return s.value_or("");
}

template <class T>
Result<T> dec(const std::string& text) {
  auto j = parseJSON(text);
  if (!j) return fail(j.error());
  T v{};
  if (auto st = fromJSON(*j, v); !st) return fail(st.error());
  return v;
}

Profile sampleProfile() {
  Profile p;
  p.ID = "6f1c2d3e-0000-4000-8000-000000000001";
  p.Name = "prod";
  p.Host = "10.0.0.1";
  p.Port = 2222;
  p.Username = "root";
  p.AuthType = "key";
  p.KeyPath = "";
  p.SecretRef = "profile:6f1c";
  p.ProxyRef = "px";
  p.Priority = 7;
  p.Tags = std::vector<std::string>{"db", "eu"};
  p.Forwards = std::vector<Forward>{{"f1", "local", "", 5432, "db.internal", 5432, true}};
  p.CreatedAt = Time::fromUnix(kT, 500000000);
  p.UpdatedAt = Time::fromUnix(kT + 60);
  return p;
}

AppSettings sampleSettings() {
  AppSettings s;
  s.Theme = "dark";
  s.FontFamily = "Mono";
  s.FontSize = 13;
  s.ScrollbackPolicy = 50000;
  s.DefaultShell = "/bin/zsh";
  s.DataDir = "/d";
  s.BlockedCommandRuleIDs = std::vector<std::string>{"rm-rf"};
  s.AppLockEnabled = true;
  s.AppLockTimeoutSeconds = 300;
  s.AppLockPasswordHash = "ab";
  s.AI = {true, "openai", "https://x/v1", "m", 12000, true};
  return s;
}

// Exact encoded form of every record: key order, omitted keys, null versus [].
TEST(RecordJSON, ExactForms) {
  Profile bare;
  bare.ID = "i";
  Profile imported = bare;  // made from ~/.ssh/config: two more keys, only then
  imported.IdentityAgent = "/run/a.sock";
  imported.SSHConfigAlias = "web";
  Profile durable = bare;  // the key only when on: older files read it as off
  durable.Durable = true;
  Profile emptyTags = bare;
  emptyTags.Tags = std::vector<std::string>{};
  AppSettings defaults;  // zero values, list never filled
  AICommand plain{"ls", "look", "low", false, ""};
  AICommand blocked{"rm -rf /", "", "high", true, "wipes"};
  AICommandResponse noCommands{"nothing", std::nullopt, ""};
  AICommandResponse withCommands{"s", std::vector<AICommand>{plain}, "AI failed"};
  TransferProgressEvent bareTransfer{"t", "p", "upload", "/a", "", "", "", 5, 0, "running", ""};
  TransferProgressEvent fullTransfer{"t", "p", "copy", "/a", "/src", "/dst", "/a", 5, 10, "failed", "boom"};

  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"profile", enc(sampleProfile()),
       R"({"id":"6f1c2d3e-0000-4000-8000-000000000001","name":"prod","host":"10.0.0.1","port":2222,)"
       R"("username":"root","authType":"key","keyPath":"","secretRef":"profile:6f1c","proxyRef":"px",)"
       R"("priority":7,"tags":["db","eu"],)"
       R"("forwards":[{"id":"f1","kind":"local","bindAddress":"","bindPort":5432,"targetHost":"db.internal","targetPort":5432,"autoStart":true}],)"
       R"("createdAt":"2024-03-01T10:20:30.5Z","updatedAt":"2024-03-01T10:21:30Z"})"},
      {"profile never tagged, zero times", enc(bare),
       R"({"id":"i","name":"","host":"","port":0,"username":"","authType":"","keyPath":"","secretRef":"",)"
       R"("proxyRef":"","priority":0,"tags":null,"forwards":[],"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
      {"imported profile", enc(imported).substr(0, enc(imported).find("\"priority\"")),
       R"({"id":"i","name":"","host":"","port":0,"username":"","authType":"","keyPath":"","secretRef":"",)"
       R"("proxyRef":"","identityAgent":"/run/a.sock","sshConfigAlias":"web",)"},
      {"durable profile", enc(durable).substr(enc(durable).find("\"proxyRef\"")),
       R"("proxyRef":"","durable":true,"priority":0,"tags":null,"forwards":[],"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
      {"reopened tab", enc(TerminalRestore{"vantrel-00112233445566ff", "/home/u"}),
       R"({"durableName":"vantrel-00112233445566ff","cwd":"/home/u"})"},
      {"durable session", enc(DurableSession{"vantrel-00112233445566ff", 1700000000, true}),
       R"({"name":"vantrel-00112233445566ff","created":1700000000,"attached":true})"},
      {"profile emptied tags", enc(emptyTags).substr(enc(emptyTags).find("\"tags\"")),
       R"("tags":[],"forwards":[],"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
      {"forward status", enc(ForwardStatus{"p", "f", "failed", "boom", 2, 10, 20}),
       R"({"profileID":"p","id":"f","state":"failed","error":"boom","connections":2,"bytesIn":10,"bytesOut":20})"},
      {"secret payload", enc(SecretPayload{"pw", "", ""}), R"({"password":"pw","privateKey":"","passphrase":""})"},
      {"settings", enc(sampleSettings()),
       R"({"theme":"dark","fontFamily":"Mono","fontSize":13,"scrollbackPolicy":50000,"defaultShell":"/bin/zsh",)"
       R"("dataDir":"/d","sessionLogsEnabled":true,"blockedCommandRuleIDs":["rm-rf"],"appLockEnabled":true,"appLockTimeoutSeconds":300,)"
       R"("appLockPasswordHash":"ab","askBeforeClosing":true,"copyOnSelect":false,"restoreSessions":true,"ai":{"enabled":true,"provider":"openai","baseURL":"https://x/v1","model":"m",)"
       R"("maxContextBytes":12000,"apiKeyConfigured":true}})"},
      {"settings zero", enc(defaults),
       R"({"theme":"","fontFamily":"","fontSize":0,"scrollbackPolicy":0,"defaultShell":"","dataDir":"",)"
       R"("sessionLogsEnabled":true,"blockedCommandRuleIDs":null,"appLockEnabled":false,"appLockTimeoutSeconds":0,"appLockPasswordHash":"",)"
       R"("askBeforeClosing":true,"copyOnSelect":false,"restoreSessions":true,"ai":{"enabled":false,"provider":"","baseURL":"","model":"","maxContextBytes":0,"apiKeyConfigured":false}})"},
      {"file entry UTC", enc(FileEntry{"a.txt", "/x/a.txt", 12, "-rw-r--r--", false, Time::fromUnix(kT)}),
       R"({"name":"a.txt","path":"/x/a.txt","size":12,"mode":"-rw-r--r--","isDir":false,"modTime":"2024-03-01T10:20:30Z"})"},
      {"file entry with offset", enc(FileEntry{"d", "/d", 0, "drwxr-xr-x", true, Time{kT, 0, 7200}}),
       R"({"name":"d","path":"/d","size":0,"mode":"drwxr-xr-x","isDir":true,"modTime":"2024-03-01T12:20:30+02:00"})"},
      {"quick path", enc(QuickPath{"Home", "/root"}), R"({"label":"Home","path":"/root"})"},
      {"ai request", enc(AICommandRequest{"m", "s", "t", "u@h:22", "ctx"}),
       R"({"message":"m","sessionID":"s","sessionTitle":"t","sessionSubtitle":"u@h:22","terminalContext":"ctx"})"},
      {"ai command plain", enc(plain), R"({"command":"ls","reason":"look","risk":"low"})"},
      {"ai command blocked", enc(blocked),
       R"({"command":"rm -rf /","reason":"","risk":"high","blocked":true,"blockedReason":"wipes"})"},
      {"ai response without commands is []", enc(noCommands), R"({"summary":"nothing","commands":[]})"},
      {"ai response with error", enc(withCommands),
       R"({"summary":"s","commands":[{"command":"ls","reason":"look","risk":"low"}],"error":"AI failed"})"},
      {"terminal data", enc(TerminalDataEvent{"s1", "hi", 2}), R"({"sessionID":"s1","data":"hi","bytes":2})"},
      {"status attempt 0 omitted", enc(TerminalStatusEvent{"s1", "running", "connected in 5ms", 0}),
       R"({"sessionID":"s1","status":"running","message":"connected in 5ms"})"},
      {"status with attempt", enc(TerminalStatusEvent{"s1", "reconnecting", "retry", 3}),
       R"({"sessionID":"s1","status":"reconnecting","message":"retry","attempt":3})"},
      {"exit code 0 keeps empty error", enc(TerminalExitEvent{"s1", 0, ""}),
       R"({"sessionID":"s1","code":0,"error":""})"},
      {"exit with error", enc(TerminalExitEvent{"s1", 1, "EOF"}), R"({"sessionID":"s1","code":1,"error":"EOF"})"},
      {"transfer omits empty paths and error", enc(bareTransfer),
       R"({"transferID":"t","profileID":"p","operation":"upload","path":"/a","done":5,"total":0,"status":"running"})"},
      {"transfer full", enc(fullTransfer),
       R"({"transferID":"t","profileID":"p","operation":"copy","path":"/a","sourcePath":"/src","targetPath":"/dst",)"
       R"("currentPath":"/a","done":5,"total":10,"status":"failed","error":"boom"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RecordJSON, InvalidUTF8IsReplacedPerByteAndBytesCountsRaw) {
  // A batch ending inside "€" (E2 82 AC), and the next batch starting with
  // its last byte.
  std::string first = "ok\xE2\x82";
  std::string second = "\xAC!";
  TerminalDataEvent a{"s", first, static_cast<int64_t>(first.size())};
  TerminalDataEvent b{"s", second, static_cast<int64_t>(second.size())};
  EXPECT_EQ(enc(a), "{\"sessionID\":\"s\",\"data\":\"ok" + R + R + "\",\"bytes\":4}");
  EXPECT_EQ(enc(b), "{\"sessionID\":\"s\",\"data\":\"" + R + "!\",\"bytes\":2}");

  // Any text field, not only terminal data, is repaired when encoded.
  Profile p;
  p.Name = "caf\xE9";
  EXPECT_NE(enc(p).find("\"name\":\"caf" + R + "\""), std::string::npos);
  FileEntry e{"\xFF\xFE", "/t/\xFF\xFE", 0, "-rw-------", false, Time{}};
  EXPECT_NE(enc(e).find("\"name\":\"" + R + R + "\",\"path\":\"/t/" + R + R + "\""), std::string::npos);
}

class LocalZone : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "<+0930>-9:30", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, FileEntryCarriesLocalOffsetProfileTimesEndInZ) {
  FileEntry e{"f", "/f", 1, "-rw-r--r--", false, Time::fromUnix(kT).local()};
  EXPECT_NE(enc(e).find(R"("modTime":"2024-03-01T19:50:30+09:30")"), std::string::npos) << enc(e);
  Profile p = sampleProfile();
  p.CreatedAt = Time::now();
  p.UpdatedAt = Time::now();
  Json j = toJSON(p);
  EXPECT_EQ(j["createdAt"].get<std::string>().back(), 'Z');
  EXPECT_EQ(j["updatedAt"].get<std::string>().back(), 'Z');
}

TEST(RecordJSON, TimeWithoutRFC3339FormIsSentAsZeroTime) {
  FileEntry e{"odd", "/odd", 0, "-rw-r--r--", false, Time::fromUnix(300000000000LL)};  // year ~11476
  EXPECT_NE(enc(e).find(R"("modTime":"0001-01-01T00:00:00Z")"), std::string::npos);
}

TEST(RecordDecode, ProfileRules) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    std::function<void(const Profile&)> check;
  } cases[] = {
      {"absent keys give zero values", "{}", true,
       [](const Profile& p) {
         EXPECT_EQ(p.ID, "");
         EXPECT_EQ(p.Port, 0);
         EXPECT_FALSE(p.Tags.has_value());
         EXPECT_TRUE(p.CreatedAt.isZero());
       }},
      {"unknown keys ignored", R"({"id":"x","color":"red","nested":{"a":[1,2]},"port":22})", true,
       [](const Profile& p) {
         EXPECT_EQ(p.ID, "x");
         EXPECT_EQ(p.Port, 22);
       }},
      {"null tags and times stay zero", R"({"tags":null,"createdAt":null})", true,
       [](const Profile& p) {
         EXPECT_FALSE(p.Tags.has_value());
         EXPECT_TRUE(p.CreatedAt.isZero());
       }},
      {"empty tags kept as a list", R"({"tags":[]})", true,
       [](const Profile& p) {
         ASSERT_TRUE(p.Tags.has_value());
         EXPECT_TRUE(p.Tags->empty());
       }},
      {"time with offset keeps it", R"({"createdAt":"2024-03-01T12:20:30+02:00"})", true,
       [](const Profile& p) {
         EXPECT_EQ(p.CreatedAt.sec, kT);
         EXPECT_EQ(p.CreatedAt.offset, 7200);
       }},
      {"port as string fails", R"({"port":"22"})", false, nullptr},
      {"fractional priority fails", R"({"priority":1.5})", false, nullptr},
      {"tags as string fails", R"({"tags":"a,b"})", false, nullptr},
      {"tag of wrong type fails", R"({"tags":["a",1]})", false, nullptr},
      {"time not RFC 3339 fails", R"({"createdAt":"yesterday"})", false, nullptr},
      {"time as number fails", R"({"updatedAt":1700000000})", false, nullptr},
      {"record as list fails", "[]", false, nullptr},
  };
  for (const auto& c : cases) {
    auto p = dec<Profile>(c.json);
    ASSERT_EQ(p.has_value(), c.ok) << c.name << (p ? "" : ": " + p.error().message);
    if (c.ok) c.check(*p);
  }
}

TEST(RecordDecode, PortAsStringNamesTheField) {
  auto p = dec<Profile>(R"({"name":"a","port":"22"})");
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().message.find("port"), std::string::npos) << p.error().message;
}

TEST(RecordDecode, NestedAndListRecords) {
  auto s = dec<AppSettings>(R"({"theme":"t","ai":{"model":"m","extra":1}})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->AI.Model, "m");
  EXPECT_EQ(s->AI.MaxContextBytes, 0);
  EXPECT_FALSE(s->BlockedCommandRuleIDs.has_value());
  EXPECT_FALSE(dec<AppSettings>(R"({"ai":"on"})").has_value());
  EXPECT_FALSE(dec<AppSettings>(R"({"ai":{"enabled":"yes"}})").has_value());
  EXPECT_FALSE(dec<AppSettings>(R"({"appLockEnabled":1})").has_value());

  auto r = dec<AICommandResponse>(R"({"summary":"s","commands":[{"command":"ls"},null]})");
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->Commands.has_value());
  ASSERT_EQ(r->Commands->size(), 2u);
  EXPECT_EQ((*r->Commands)[0].Command, "ls");
  EXPECT_EQ((*r->Commands)[1].Command, "");
  EXPECT_FALSE(dec<AICommandResponse>(R"({"commands":[{"blocked":"no"}]})").has_value());
}

TEST(RecordDecode, EncodedFormsReadBackUnchanged) {
  // What the store writes and the page sends back must survive a round trip.
  std::string forms[] = {
      enc(sampleProfile()),
      enc(sampleSettings()),
      enc(FileEntry{"a", "/a", 3, "-rw-r--r--", false, Time{kT, 123, -18000}}),
      enc(AICommandResponse{"s", std::vector<AICommand>{{"ls", "r", "low", true, "x"}}, "e"}),
      enc(TransferProgressEvent{"t", "p", "download", "/a", "/s", "/t", "/a", 1, 2, "done", ""}),
      enc(TerminalStatusEvent{"s", "reconnecting", "m", 2}),
  };
  EXPECT_EQ(enc(*dec<Profile>(forms[0])), forms[0]);
  EXPECT_EQ(enc(*dec<AppSettings>(forms[1])), forms[1]);
  EXPECT_EQ(enc(*dec<FileEntry>(forms[2])), forms[2]);
  EXPECT_EQ(enc(*dec<AICommandResponse>(forms[3])), forms[3]);
  EXPECT_EQ(enc(*dec<TransferProgressEvent>(forms[4])), forms[4]);
  EXPECT_EQ(enc(*dec<TerminalStatusEvent>(forms[5])), forms[5]);
  Profile imported = sampleProfile();
  imported.IdentityAgent = "/run/a.sock";
  imported.SSHConfigAlias = "web";
  EXPECT_EQ(enc(*dec<Profile>(enc(imported))), enc(imported));
}

}  // namespace
}  // namespace vt::models
