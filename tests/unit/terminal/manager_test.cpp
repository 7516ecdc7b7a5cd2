// The session manager: opening, closing, errors, the bridge methods, and SSH
// sessions through the starter seam.
#include <unistd.h>

#include <regex>
#include <thread>

#include "app/app.h"
#include "app/shell_context.h"
#include "secret/secret.h"
#include "harness.h"

namespace vt::terminal::testing {
namespace {

// Whether this process still has `path` open.
bool fileIsOpen(const std::string& path) {
  // Each entry in /proc/self/fd is a link to what that descriptor has open. The comparison is on
  // the link's text, so `path` must be absolute and spelled as the kernel resolves it.
  for (const auto& fd : listDir("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor can be closed between the listing and this read, by another thread or by the
    // listing itself. The error code makes that a skipped entry instead of an exception.
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + fd, ec);
    if (!ec && target.string() == path) return true;
  }
  return false;
}

// ---- the bridge methods

class FakeShell : public app::ShellContext {
 public:
  explicit FakeShell(Recorder& rec) : rec_(rec) {}
  void publish(const std::string& name, const Json& payload) override { rec_.record(name, payload); }

 private:
  // Held by reference, so the recorder must outlive the shell; the tests declare it first.
  Recorder& rec_;
};

// Every operation fails, so the bridge tests depend on no keyring of the machine and would show it
// if a local terminal needed a secret.
class NoSecrets : public secret::Store {
 public:
  Status Set(const std::string&, const models::SecretPayload&) override { return fail("no keyring in this test"); }
  Result<models::SecretPayload> Get(const std::string&) override { return fail("no keyring in this test"); }
  Status Delete(const std::string&) override { return fail("no keyring in this test"); }
};

// Drives the terminal through the dispatcher by method name and JSON arguments, as a caller of the
// bridge would, and checks the published events and the exact error texts.
TEST(BridgeTest, TerminalMethods) {
  TempDir dir;
  EnvGuard shell("SHELL", "/bin/sh");
  Recorder rec;
  FakeShell fake(rec);
  auto st = config::Store::NewStore(dir.path());
  ASSERT_TRUE(st);
  std::string logDir = (*st)->LogDir();
  app::App a(std::move(*st), std::make_unique<NoSecrets>());
  // The app gets a plain pointer to `fake`. Since `fake` and `rec` are declared before `a`, they
  // are destroyed after it.
  a.Startup(&fake);
  auto call = [&](const std::string& name, Json args) { return a.methods().dispatch(name, args, nullptr); };

  // Zero and negative sizes become 120 x 32.
  auto id = call("OpenTerminal", Json::array({"", "local", 0, -1}));
  ASSERT_TRUE(id) << id.error().message;
  std::string sid = id->get<std::string>();
  // The fixed 4 and the [89ab] digit are the version and variant marks of a random (version 4)
  // UUID.
  EXPECT_TRUE(std::regex_match(sid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  auto events = rec.events(sid);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].name, "terminal:status");
  EXPECT_EQ(events[0].payload.dump(),
            Json({{"sessionID", sid}, {"status", "running"}, {"message", "connected"}}).dump());

  ASSERT_TRUE(call("TerminalInput", Json::array({sid, "stty size; echo \"\xe2\x9c\x93\"\n"})));
  // stty prints rows before columns, so 120 x 32 reads "32 120". The terminal's echo of the typed
  // command cannot match: there a quote follows the check mark, not a line end.
  EXPECT_TRUE(rec.waitForOutput(sid, "32 120\r\n\xe2\x9c\x93\r\n")) << rec.data(sid);
  ASSERT_TRUE(call("ResizeTerminal", Json::array({sid, 90, 30})));
  ASSERT_TRUE(call("TerminalInput", Json::array({sid, "stty size\n"})));
  // The leading line end ties the match to the start of a line, so only stty's own answer for 90
  // columns by 30 rows fits.
  EXPECT_TRUE(rec.waitForOutput(sid, "\r\n30 90\r\n")) << rec.data(sid);

  struct Case {
    const char* method;
    Json args;
    std::string want;
  } errors[] = {
      {"TerminalInput", Json::array({"nope", "x"}), "terminal session not found"},
      {"ResizeTerminal", Json::array({"nope", 80, 24}), "terminal session not found"},
      {"CloseTerminal", Json::array({"nope"}), "file does not exist"},
      {"ReconnectTerminal", Json::array({"nope"}), "terminal session not found"},
      {"ReconnectTerminal", Json::array({sid}), "only ssh sessions can reconnect"},
      {"OpenTerminal", Json::array({"", "telnet", 80, 24}), "unsupported terminal type \"telnet\""},
  };
  // `sid` is still open here, which is why reconnecting it fails for its kind, while "nope" fails
  // as not found.
  for (const auto& c : errors) {
    auto r = call(c.method, c.args);
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error().message, c.want) << c.method;
  }

  size_t before = rec.total();
  ASSERT_TRUE(call("CloseTerminal", Json::array({sid})));
  auto again = call("CloseTerminal", Json::array({sid}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "file does not exist");
  // An event that must not come can only be given time to come; 100 ms is that time.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.total(), before) << "closing publishes nothing";
  a.Shutdown();
}

// A local tab reopened in its folder, and what reopening needs of a tab.
TEST(BridgeTest, ReopenedLocalTabStartsInItsFolder) {
  TempDir dir;
  EnvGuard shell("SHELL", "/bin/sh");
  Recorder rec;
  FakeShell fake(rec);
  auto st = config::Store::NewStore(dir.path());
  ASSERT_TRUE(st);
  app::App a(std::move(*st), std::make_unique<NoSecrets>());
  a.Startup(&fake);
  auto call = [&](const std::string& name, Json args) { return a.methods().dispatch(name, args, nullptr); };
  // The space in the name shows that the folder is handed over as one path and is not split into
  // words.
  const std::string folder = dir.path() + "/work dir";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

  auto id = call("AttachTerminal", Json::array({"", "local", 80, 24, Json{{"cwd", folder}}}));
  ASSERT_TRUE(id) << id.error().message;
  std::string sid = id->get<std::string>();
  // The terminal echoes the typed line, but there the marker reads D''ONE. The shell drops the
  // empty quotes, so "DONE" appears only once the commands before it have run.
  ASSERT_TRUE(call("TerminalInput", Json::array({sid, "pwd; echo \"$PWD\"; echo D''ONE\n"})));
  ASSERT_TRUE(rec.waitForOutput(sid, "DONE")) << rec.data(sid);
  EXPECT_NE(rec.data(sid).find(folder + "\r\n" + folder + "\r\n"), std::string::npos) << rec.data(sid);
  // The shell's folder as it is now, not as it started.
  ASSERT_TRUE(call("TerminalInput", Json::array({sid, "cd /tmp; echo M''OVED\n"})));
  // Without this wait the state could be asked for before the shell has carried out the cd, and
  // would still name the old folder.
  ASSERT_TRUE(rec.waitForOutput(sid, "MOVED"));
  auto state = call("TerminalRestoreState", Json::array({sid}));
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->dump(), Json({{"durableName", ""}, {"cwd", "/tmp"}}).dump());

  // A folder that is not one: the usual start, no error. An empty restore:
  // a fresh tab.
  for (const std::string& cwd : {dir.path() + "/missing", std::string("relative/dir"), std::string("")}) {
    // Three cases: a missing folder, a relative path and an empty one. These sessions are left
    // open and end with the Shutdown below.
    auto other = call("AttachTerminal", Json::array({"", "local", 80, 24, Json{{"cwd", cwd}}}));
    EXPECT_TRUE(other) << cwd;
  }
  // Durable names are for SSH tabs, and only of our shape.
  auto bad = call("AttachTerminal", Json::array({"", "local", 80, 24, Json{{"durableName", "vantrel-0011223344556677"}}}));
  // The name itself is well formed here, so the refusal is about the kind of the tab.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "only ssh tabs attach to a durable session");
  // No profile "p" exists either. Expecting the message about the name fixes that the name is
  // checked before a missing profile is reported.
  bad = call("AttachTerminal", Json::array({"p", "ssh", 80, 24, Json{{"durableName", "x; reboot"}}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "not a durable session name");
  a.Shutdown();
}

// ---- open and close

TEST_F(TerminalTest, SessionLogIsNamedByTimeAndIdWithPrivateModes) {
  auto a = mgr().Open("", "local", 80, 24);
  auto b = mgr().Open("", "local", 80, 24);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto files = listDir(logDir());
  ASSERT_EQ(files.size(), 2u) << "two sessions, two logs, even within one second";
  for (const auto& id : {*a, *b}) {
    // Cuts off the folder and the slash after it, leaving the bare file name.
    std::string name = logPath(id).substr(logDir().size() + 1);
    EXPECT_TRUE(std::regex_match(name, std::regex("20[0-9]{6}T[0-9]{6}-" + id + "\\.log"))) << name;
    EXPECT_EQ(modeOf(logPath(id)), 0600);
  }
  EXPECT_EQ(modeOf(logDir()), 0700);
}

TEST_F(TerminalTest, CloseIsSilentAndTheSecondCloseFindsNothing) {
  auto id = mgr().Open("", "local", 80, 24);
  ASSERT_TRUE(id);
  // The sum keeps the echoed command apart from its result: the echo shows READY-$((40+2)), and
  // only the shell's output holds READY-42.
  ASSERT_TRUE(mgr().Input(*id, "echo READY-$((40+2))\n"));
  ASSERT_TRUE(rec.waitForOutput(*id, "READY-42\r\n"));
  std::this_thread::sleep_for(50ms);  // the prompt after it, if any, is out too
  std::string log = logPath(*id);
  size_t before = rec.total();

  ASSERT_TRUE(mgr().Close(*id));
  EXPECT_FALSE(fileIsOpen(log)) << "the session log is closed when Close returns";
  // Read straight after Close with no wait, so this also requires that buffered output was written
  // before Close returned.
  EXPECT_EQ(readFile(log), rec.data(*id)) << "the log holds exactly what the page got";

  auto again = mgr().Close(*id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::NotFound));
  EXPECT_EQ(again.error().message, "file does not exist");
  for (auto r : {mgr().Input(*id, "x"), mgr().Resize(*id, 80, 24)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "terminal session not found");
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.total(), before) << "no status, exit or data event after Close";
}

TEST_F(TerminalTest, CloseDuringOutputKeepsEverythingTakenInTheLog) {
  auto id = mgr().Open("", "local", 80, 24);
  ASSERT_TRUE(id);
  ASSERT_TRUE(mgr().Input(*id, "seq 1 2000000\n"));
  ASSERT_TRUE(rec.waitForOutput(*id, "\r\n20000\r\n"));
  std::string log = logPath(*id);
  ASSERT_TRUE(mgr().Close(*id));
  EXPECT_FALSE(fileIsOpen(log));
  // The page got a prefix of the log; the log has every line from 1 up to
  // where the output stopped, none lost or out of order.
  std::string published = rec.data(*id);
  std::string content = readFile(log);
  // The log may be longer than what was published: output already taken when Close came is logged
  // without reaching the page.
  EXPECT_EQ(content.substr(0, published.size()), published);
  // Skips the prompt and the echoed command, so that counting starts at seq's first line.
  size_t at = content.find("1\r\n2\r\n3\r\n");
  ASSERT_NE(at, std::string::npos);
  std::istringstream lines(content.substr(at));
  std::string line;
  long want = 1;
  // A last line without its line end sets eof and is left out, since the output may stop inside a
  // number. With "20417\r\n204" at the end, 20417 is checked and 204 is not.
  while (std::getline(lines, line) && !lines.eof()) {
    // getline removes the \n but leaves the \r that the terminal put before it.
    ASSERT_EQ(line, std::to_string(want) + "\r") << "line " << want;
    want++;
  }
  EXPECT_GT(want, 20000);
  EXPECT_EQ(rec.count(*id, "terminal:exit"), 0u);
}

TEST_F(TerminalTest, UnknownKindLeavesAnEmptyLogAndNoSession) {
  auto id = mgr().Open("", "telnet", 80, 24);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, "unsupported terminal type \"telnet\"");
  auto odd = mgr().Open("", "lo\"cal\n", 80, 24);
  ASSERT_FALSE(odd);
  // The kind is quoted with escapes, so a quote or line break in it cannot break up the message.
  EXPECT_EQ(odd.error().message, "unsupported terminal type \"lo\\\"cal\\n\"");

  // The log is created before the kind is looked at, so each refused opening leaves one empty file
  // behind.
  auto files = listDir(logDir());
  ASSERT_EQ(files.size(), 2u);
  for (const auto& name : files) {
    EXPECT_EQ(readFile(logDir() + "/" + name), "");
    std::smatch m;
    std::regex re("[0-9]{8}T[0-9]{6}-(.{36})\\.log");
    ASSERT_TRUE(std::regex_match(name, m, re)) << name;
    // A failed Open returns no ID, so it is taken from the file name to prove that no session was
    // kept under it.
    std::string discarded = m[1];
    EXPECT_TRUE(mgr().Close(discarded).error().is(ErrorKind::NotFound));
    EXPECT_EQ(mgr().Input(discarded, "x").error().message, "terminal session not found");
  }
  EXPECT_EQ(rec.total(), 0u);
}

TEST_F(TerminalTest, LogFolderThatCannotBeMadeFailsTheOpen) {
  // A file where the data folder's "logs" should be.
  std::filesystem::create_directories(std::filesystem::path(logDir()).parent_path());
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // Open.
  std::ofstream(logDir()) << "in the way";
  auto id = mgr().Open("", "local", 80, 24);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, "mkdir " + logDir() + ": Not a directory");
  EXPECT_EQ(rec.total(), 0u);
}

TEST_F(TerminalTest, CloseAllFlushesEveryLogBeforeItReturns) {
  mgr().CloseAll();  // nothing open: nothing happens
  EXPECT_EQ(rec.total(), 0u);

  std::vector<std::string> ids;
  for (int i = 0; i < 3; i++) {
    auto id = mgr().Open("", "local", 80, 24);
    ASSERT_TRUE(id);
    ids.push_back(*id);
    // Output that stays in the log buffer: less than its size, and the
    // shell keeps running.
    ASSERT_TRUE(mgr().Input(*id, "seq 1 3000; echo SEQ-DONE-$((100+" + std::to_string(i) + "))\n"));
  }
  // Each session has its own marker, 100 to 102, so output that went to the wrong session would
  // fail here. The 3000 numbers before it come to 16893 bytes with their line ends.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(rec.waitForOutput(ids[i], "SEQ-DONE-" + std::to_string(100 + i) + "\r\n"));
  std::vector<std::string> logs;
  for (const auto& id : ids) logs.push_back(logPath(id));

  mgr().CloseAll();
  for (size_t i = 0; i < ids.size(); i++) {
    EXPECT_FALSE(fileIsOpen(logs[i]));
    std::string content = readFile(logs[i]);
    EXPECT_NE(content.find("SEQ-DONE-" + std::to_string(100 + i) + "\r\n"), std::string::npos);
    std::string published = rec.data(ids[i]);
    EXPECT_EQ(content.substr(0, published.size()), published);
    EXPECT_TRUE(mgr().Close(ids[i]).error().is(ErrorKind::NotFound));
  }
}

// ---- SSH sessions through the starter seam

class SSHSeamTest : public TerminalTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the profile below is created in its `store`.
    TerminalTest::SetUp();
    models::Profile p;
    p.Name = "seam";
    p.Host = "127.0.0.1";
    auto made = store->CreateProfile(p);
    ASSERT_TRUE(made) << made.error().message;
    profileID = made->ID;
  }
  std::vector<std::pair<std::string, std::string>> statuses(const std::string& sid) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : rec.events(sid))
      if (e.name == "terminal:status") out.push_back({e.payload["status"], e.payload["message"]});
    return out;
  }

  FakeRemote remote;
  std::string profileID;
};

TEST_F(SSHSeamTest, ConnectsInTheBackgroundAndUsesTheLatestSize) {
  // Closed before the Open, so the starter waits at the gate and the session can be examined while
  // still connecting.
  remote.gateOpen = false;
  auto id = mgr(remote.starter()).Open(profileID, "ssh", 120, 32);
  ASSERT_TRUE(id) << id.error().message;
  // Makes sure the starter already has its 120 x 32, so the resize below truly falls within the
  // connecting phase.
  ASSERT_TRUE(remote.waitStarted());
  // Connecting: input is refused, a resize is kept for the connection.
  auto in = mgr().Input(*id, "ls\n");
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().message, "terminal is not connected");
  ASSERT_TRUE(mgr().Resize(*id, 100, 40));
  remote.open();

  ASSERT_TRUE(rec.waitFor([&] { return statuses(*id).size() >= 2; }));
  auto st = statuses(*id);
  EXPECT_EQ(st[0], (std::pair<std::string, std::string>{"connecting", "connecting"}));
  EXPECT_EQ(st[1].first, "running");
  EXPECT_TRUE(std::regex_match(st[1].second, std::regex("connected in [0-9]+ms"))) << st[1].second;
  {
    // The session's own threads use the fake remote too, so its fields are read under its lock.
    std::lock_guard lk(remote.mu);
    EXPECT_EQ(remote.startedProfile, profileID);
    EXPECT_EQ(remote.startedKnownHosts, store->KnownHostsPath());
    EXPECT_EQ(std::make_pair(remote.startCols, remote.startRows), std::make_pair(120, 32));
    // The resize made while connecting reaches the new back end.
    ASSERT_EQ(remote.resizes.size(), 1u);
    EXPECT_EQ(remote.resizes[0], std::make_pair(100, 40));
  }

  // Output written into the session's queue reaches the page and the log.
  ASSERT_TRUE(remote.output.send("remote says hi\r\n"));
  ASSERT_TRUE(rec.waitForOutput(*id, "remote says hi\r\n"));
  ASSERT_TRUE(mgr().Input(*id, "ls\n"));
  {
    std::lock_guard lk(remote.mu);
    EXPECT_EQ(remote.input, "ls\n");
  }

  // The end of an SSH back end is not an exit: the session goes on to
  // reconnect.
  remote.backend->done->finish(fail("connection reset by peer"));
  ASSERT_TRUE(rec.waitFor([&] { return statuses(*id).size() >= 3; }));
  EXPECT_EQ(statuses(*id)[2], (std::pair<std::string, std::string>{"reconnecting", "connection reset by peer"}));
  EXPECT_EQ(rec.count(*id, "terminal:exit"), 0u);

  std::string log = logPath(*id);
  ASSERT_TRUE(mgr().Close(*id));
  EXPECT_TRUE(remote.waitClosed());
  // Only the remote's bytes are logged: neither the input "ls" nor the status messages appear.
  EXPECT_EQ(readFile(log), "remote says hi\r\n");
}

TEST_F(SSHSeamTest, CleanEndOfTheRemoteShellReconnects) {
  auto id = mgr(remote.starter()).Open(profileID, "ssh", 80, 24);
  ASSERT_TRUE(id);
  // Waits for "running", the second status, because there is no back end to finish before the
  // connection is up.
  ASSERT_TRUE(rec.waitFor([&] { return statuses(*id).size() >= 2; }));
  remote.backend->done->finish(ok());
  ASSERT_TRUE(rec.waitFor([&] { return statuses(*id).size() >= 3; }));
  // A clean end carries no error text, so the status has a fixed message in its place.
  EXPECT_EQ(statuses(*id)[2], (std::pair<std::string, std::string>{"reconnecting", "ssh session disconnected"}));
  EXPECT_TRUE(mgr().Reconnect(*id)) << "an SSH session accepts a reconnect request";
}

TEST_F(SSHSeamTest, FailedFirstConnectionEndsTheSession) {
  struct Case {
    const char* name;
    bool withStarter;
    std::string want;
  } cases[] = {
      {"starter error", true, "dial tcp 127.0.0.1:22: connect: connection refused"},
      {"no ssh back end", false, "ssh back end not available"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's manager so that the next one is built with this case's starter.
    manager.reset();
    // Matters only to the first case. In the second there is no starter to fail, so the same text
    // has to come from the manager.
    remote.failWith = Error{ErrorKind::Generic, c.want};
    auto id = mgr(c.withStarter ? remote.starter() : nullptr).Open(profileID, "ssh", 80, 24);
    ASSERT_TRUE(id);
    ASSERT_TRUE(rec.waitForEvent(*id, "terminal:exit"));
    auto events = rec.events(*id);
    // Exactly three: connecting, failed, then the exit.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(statuses(*id)[1], (std::pair<std::string, std::string>{"failed", c.want}));
    EXPECT_EQ(events[2].payload, (Json{{"sessionID", *id}, {"code", 1}, {"error", c.want}}));
    // The page keeps the tab: the session stays until it is closed.
    EXPECT_EQ(mgr().Input(*id, "x").error().message, "terminal is not connected");
    EXPECT_TRUE(mgr().Close(*id));
  }
}

TEST_F(SSHSeamTest, ConnectionMadeAfterCloseIsDroppedSilently) {
  remote.gateOpen = false;
  auto id = mgr(remote.starter()).Open(profileID, "ssh", 80, 24);
  ASSERT_TRUE(id);
  // Without this, Close could win before any connection attempt began, and there would be no late
  // connection to drop.
  ASSERT_TRUE(remote.waitStarted());
  ASSERT_TRUE(mgr().Close(*id));
  // The starter sees the context end; pretend the connection still came up.
  remote.open();
  ASSERT_TRUE(remote.waitClosed()) << "the late connection is closed at once";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(statuses(*id).size(), 1u) << "only the first \"connecting\"";
  EXPECT_EQ(rec.count(*id, "terminal:exit"), 0u);
}

TEST_F(SSHSeamTest, MissingProfileFailsTheOpen) {
  auto id = mgr(remote.starter()).Open("no-such-profile", "ssh", 80, 24);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().is(ErrorKind::NotFound));
  EXPECT_EQ(rec.total(), 0u);
  // The profile is looked up before anything is started, so the failure comes from Open itself and
  // not as a later status.
  EXPECT_EQ(remote.starts, 0);
  auto files = listDir(logDir());
  // As with an unknown kind, the log already exists when the lookup fails, and it stays behind
  // empty.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(readFile(logDir() + "/" + files[0]), "");
}

}  // namespace
}  // namespace vt::terminal::testing
