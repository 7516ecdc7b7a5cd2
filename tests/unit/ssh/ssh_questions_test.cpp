// Questions of connection attempts: the prompt broker on its own, then real
// OpenSSH servers that ask for a one-time code (PAM with pam_oath), a key
// behind a passphrase, an SSH agent, and host keys judged against the user's
// own known_hosts files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "fixtures/process.h"
#include "fixtures/sshd.h"
#include "ssh/client_config.h"
#include "ssh/host_trust.h"
#include "ssh/prompt_broker.h"

namespace questions_test {

using namespace std::chrono_literals;
using vt::Context;
using vt::ErrorKind;
using vt::Json;
using vt::models::Profile;
using vt::ssh::ConnectSurroundings;
using vt::ssh::HostKeyQuestion;
using vt::ssh::PromptBroker;
using vt::ssh::PromptQuestion;
using vt::ssh::PromptReply;
using vt::testing::readFile;
using vt::testing::Sshd;
using vt::testing::writeFile;

// ---- the broker

struct Events {
  // Guards list: the broker emits from the threads that ask while the test thread reads.
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> list;
  vt::Emitter emitter() {
    // The emitter keeps a bare pointer to this object, so Events has to outlive the broker. The
    // tests get that by declaring ev first, since locals are destroyed in reverse order.
    return [this](const std::string& name, Json j) {
      std::lock_guard lk(mu);
      list.emplace_back(name, std::move(j));
    };
  }
  // Counts what has come so far and does not wait. Call it once the events in question must have
  // been emitted, for instance after the asking threads are joined.
  size_t count(const std::string& name) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& e : list) n += e.first == name;
    return n;
  }
  // The payload of the n-th event of that name, once it has come.
  Json wait(const std::string& name, size_t n = 0) {
    // Polls 2000 times with 5 ms between, so it gives up after about ten seconds instead of
    // hanging the run.
    for (int i = 0; i < 2000; i++) {
      {
        // The lock ends with this inner block, before the sleep. Held through the sleep, it would
        // keep the emitter from adding the very event that is awaited.
        std::lock_guard lk(mu);
        // Moves on only for events of the wanted name, because && skips seen++ for the others.
        // With n = 1 the first match compares 0 with 1 and is passed over, and the second compares
        // 1 with 1 and is returned.
        size_t seen = 0;
        for (auto& e : list)
          if (e.first == name && seen++ == n) return e.second;
      }
      std::this_thread::sleep_for(5ms);
    }
    // A null Json means that time ran out, which callers can test with is_null().
    return Json();
  }
};

// A question with one prompt whose answer is not echoed. Two calls with the same text give
// identical questions, and another prompt text makes a different one.
PromptQuestion otpQuestion(const std::string& prompt = "Code: ") {
  PromptQuestion q;
  q.kind = "keyboard-interactive";
  q.name = "login";
  q.instruction = "Enter the code";
  q.prompts = {{prompt, false}};
  return q;
}

// ask() blocks until its question is settled, so each asker runs on a thread of its own while the
// test thread plays the person at the dialog.
TEST(PromptBroker, ConcurrentIdenticalQuestionsOfOneProfileAskOnce) {
  Events ev;
  auto broker = std::make_shared<PromptBroker>(ev.emitter());
  auto tab1 = broker->prompter("p1", "s1");
  auto tab2 = broker->prompter("p1", "s2");
  // Starting as failures, the results cannot pass for answers if a thread never stores one.
  vt::Result<PromptReply> r1 = vt::fail("unset"), r2 = vt::fail("unset");
  std::thread a([&] { r1 = tab1->ask(Context::background(), otpQuestion()); });
  // Waiting here before starting the second tab fixes who asks first: the event must carry session
  // s1, which is checked below.
  Json first = ev.wait("ssh:prompt");
  ASSERT_FALSE(first.is_null());
  std::thread b([&] { r2 = tab2->ask(Context::background(), otpQuestion()); });
  // Another profile, or another question, is a dialog of its own.
  auto other = broker->prompter("p2", "s3");
  vt::Result<PromptReply> r3 = vt::fail("unset");
  std::thread c([&] { r3 = other->ask(Context::background(), otpQuestion()); });
  // Index 1 is the second prompt event. As tab2 joins the open question and emits none, this one
  // belongs to p2.
  Json third = ev.wait("ssh:prompt", 1);
  ASSERT_FALSE(third.is_null());
  // Both tabs of p1 wait on one question, p2 on its own.
  while (broker->waiting() != 3) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(broker->pending(), 2u);

  EXPECT_EQ(first["profileID"], "p1");
  EXPECT_EQ(first["sessionID"], "s1");
  EXPECT_EQ(first["kind"], "keyboard-interactive");
  EXPECT_EQ(first["prompts"], Json::parse(R"([{"text":"Code: ","echo":false}])"));
  // The answer may go out only after the loop above has seen three waiters. If tab2 had not joined
  // yet, the first question would be gone and tab2 would open a new one that nobody answers.
  ASSERT_TRUE(broker->answer(first["promptID"].get<std::string>(), {"123456"}));
  // The threads write r1 and r2 by reference, so both must be joined before the results are read.
  a.join();
  b.join();
  // gtest evaluates the streamed text only on failure. If r1 is good at that point, r2 must be the
  // one with an error, so error() is read from a failed result.
  ASSERT_TRUE(r1 && r2) << (r1 ? "r2: " + r2.error().message : "r1: " + r1.error().message) ;
  EXPECT_EQ(r1->answers, std::vector<std::string>{"123456"});
  EXPECT_EQ(r2->answers, std::vector<std::string>{"123456"});
  EXPECT_EQ(ev.count("ssh:prompt"), 2u) << "the second tab joined the first question";
  // Answered once: a second answer finds nothing.
  EXPECT_FALSE(broker->answer(first["promptID"].get<std::string>(), {"x"}));

  // Cancelling goes by prompt ID just as answering does, and it reaches the asker as a Canceled
  // error, not as an empty answer.
  ASSERT_TRUE(broker->cancel(third["promptID"].get<std::string>()));
  c.join();
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().is(ErrorKind::Canceled));
  EXPECT_EQ(broker->pending(), 0u);
}

TEST(PromptBroker, TheAttemptsEndOrSilenceEndTheWait) {
  Events ev;
  // A short limit stands in for the five minutes.
  auto broker = std::make_shared<PromptBroker>(ev.emitter(), 200ms);
  auto p = broker->prompter("p1", "s1");

  // The attempt's context ends: the wait ends and the dialog is withdrawn.
  Context ctx = Context::background().child();
  vt::Result<PromptReply> r = vt::fail("unset");
  // The ask has to run on another thread so that this one can cancel the context in the middle of
  // the wait.
  std::thread t([&] { r = p->ask(ctx, otpQuestion()); });
  Json asked = ev.wait("ssh:prompt");
  ctx.cancel();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Canceled));
  // The closing event names the same prompt ID as the opening one, which is how a listener knows
  // which dialog to take down.
  EXPECT_EQ(ev.wait("ssh:prompt-closed")["promptID"], asked["promptID"]);

  // Nobody answers.
  auto late = p->ask(Context::background(), otpQuestion("Other: "));
  // This ask runs on the test thread itself and comes back when the 200 ms limit has passed.
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(ErrorKind::Canceled));
  // A timeout and a cancelled context share the kind Canceled, so the message is what tells them
  // apart.
  EXPECT_NE(late.error().message.find("no answer"), std::string::npos) << late.error().message;
  // One closing event came from the cancelled context and one from the timeout.
  EXPECT_EQ(ev.count("ssh:prompt-closed"), 2u);
  EXPECT_EQ(broker->pending(), 0u);

  // A host key refused by the person.
  std::thread h([&] {
    HostKeyQuestion q;
    q.host = "h";
    q.port = 22;
    q.status = "new";
    auto yes = p->askHostKey(Context::background(), q);
    // This tests the Result, not the bool within it: a refusal comes back as a failure, not as a
    // success that holds false.
    EXPECT_FALSE(yes);
  });
  // Host key questions have an event name and an answering call of their own, but are matched by
  // promptID like the others.
  Json hk = ev.wait("ssh:hostkey");
  ASSERT_TRUE(broker->answerHostKey(hk["promptID"].get<std::string>(), false));
  h.join();
}

TEST(PromptBroker, ServerTextsAreShownWithControlCharactersEscaped) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"Verification code: ", "Verification code: "},
      {"two\nlines\tand tab", "two\nlines\tand tab"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
      {"cr\rover", "cr\\x0Dover"},
      {"c1 \xC2\x9B" "31m", "c1 \\u009B31m"},
      {"del\x7f", "del\\x7F"},
      {"中文 ok", "中文 ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(vt::ssh::escapeServerText(c.in), c.out) << c.in;

  Events ev;
  // Nobody answers here, so the short limit is what lets the ask below return on this same thread.
  auto broker = std::make_shared<PromptBroker>(ev.emitter(), 100ms);
  PromptQuestion q = otpQuestion("\x1b[31mCode:");
  q.name = "n\x1b";
  (void)broker->prompter("p", "s")->ask(Context::background(), q);
  // The ask has already ended, so its event is in the list and this returns without a real wait.
  // It shows that the escaping is applied on the way to the dialog, to the name as well as to the
  // prompt text.
  Json j = ev.wait("ssh:prompt");
  EXPECT_EQ(j["name"], "n\\x1B");
  EXPECT_EQ(j["prompts"][0]["text"], "\\x1B[31mCode:");
}

// ---- real servers

// Answers questions by a script and records them.
class ScriptedPrompter : public vt::ssh::Prompter {
 public:
  // Left empty, it stands for a person who cancels: ask() then fails with Canceled.
  std::function<vt::Result<PromptReply>(const PromptQuestion&)> onAsk;
  // Accepts any host key unless a test replaces it.
  std::function<bool(const HostKeyQuestion&)> onHostKey = [](const HostKeyQuestion&) { return true; };
  std::vector<PromptQuestion> asked;
  // hostKeys holds the keys the prompter was asked to decide on, told those it was merely informed
  // of. Tests compare the two to see whether the person was given a choice.
  std::vector<HostKeyQuestion> hostKeys, told;

  vt::Result<PromptReply> ask(const Context&, const PromptQuestion& q) override {
    // Recorded before the script runs, so a question that ends in a cancel counts too.
    asked.push_back(q);
    if (!onAsk) return vt::fail("nobody here", ErrorKind::Canceled);
    return onAsk(q);
  }
  vt::Result<bool> askHostKey(const Context&, const HostKeyQuestion& q) override {
    hostKeys.push_back(q);
    return onHostKey(q);
  }
  void tellHostKey(const HostKeyQuestion& q) override { told.push_back(q); }
};

// Fits questions with a single prompt, as the reply holds exactly one answer.
PromptReply answer(std::string a, bool remember = false) {
  PromptReply r;
  r.answers = {std::move(a)};
  r.remember = remember;
  return r;
}

// Gets the expected fingerprint from ssh-keygen, so the code under test is not compared with
// itself. Output such as "256 SHA256:abc name (ED25519)" is cut from "SHA256:" to the next space,
// giving "SHA256:abc". Without that mark the result is "?", which matches no real fingerprint.
std::string opensshFingerprintOf(const std::string& keyField) {
  std::string dir = vt::testing::makeTempDir("vt-fp");
  writeFile(dir + "/k.pub", keyField + "\n", 0600);
  auto r = vt::testing::runCommand({"ssh-keygen", "-l", "-E", "sha256", "-f", dir + "/k.pub"});
  vt::testing::removeTree(dir);
  auto b = r.output.find("SHA256:");
  return b == std::string::npos ? "?" : r.output.substr(b, r.output.find(' ', b) - b);
}

// One sshd and two client keys serve the whole suite, while each test gets a data folder of its
// own for known_hosts files. OtpTest derives from this class, so gtest runs the suite set-up and
// tear-down again for it, over the same static members.
class QuestionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Sshd();
    // start() returns the reason it could not run, or an empty string on success. The reason is
    // kept so that SetUp can skip each test with it.
    skip_ = server_->start();
    if (!skip_.empty()) return;
    keys_ = vt::testing::makeTempDir("vt-qkeys");
    plain_ = vt::testing::makeClientKey(keys_, "plain", "ed25519");
    // "right horse" is the passphrase the encrypted-key test has to supply. Change both together.
    locked_ = vt::testing::makeClientKey(keys_, "locked", "ed25519", "right horse");
    server_->authorize(plain_.publicLine);
    server_->authorize(locked_.publicLine);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    vt::testing::removeTree(keys_);
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    data_ = vt::testing::makeTempDir("vt-qdata");
    // The "own" folder is not created here. The first-use test expects the key to be recorded all
    // the same, so recording has to create the folder.
    knownHosts_ = data_ + "/own/known_hosts";
    userKnownHosts_ = data_ + "/user_known_hosts";
  }
  void TearDown() override { vt::testing::removeTree(data_); }

  static Profile profile(int port, const std::string& authType) {
    Profile p;
    p.ID = "profile-1";
    p.Host = "127.0.0.1";
    p.Port = port;
    p.Username = vt::testing::kTestUser;
    p.AuthType = authType;
    return p;
  }

  // Runs one attempt through TestSSHConnection. The application's own known_hosts goes in with the
  // target, and the user's file comes in through around. Tests that log in by key pass an empty
  // password first to reach the key argument.
  vt::Status connect(const Profile& p, const ConnectSurroundings& around, const std::string& password = "",
                     const std::string& key = "", const std::string& passphrase = "") {
    return vt::ssh::TestSSHConnection(Context::background(), password, key, passphrase,
                                      vt::ssh::TestConnectionTarget{p, knownHosts_}, around);
  }

  // Leaves home, runtimeDir and agentSocket unset. Tests about agents fill in the ones they need.
  ConnectSurroundings around(std::shared_ptr<ScriptedPrompter> prompter) {
    ConnectSurroundings a;
    a.prompter = std::move(prompter);
    a.userKnownHosts = {userKnownHosts_};
    return a;
  }

  std::string hostField(int port) const { return "[127.0.0.1]:" + std::to_string(port); }

  vt::testing::HangGuard guard_{180};
  std::string data_, knownHosts_, userKnownHosts_;
  static inline Sshd* server_ = nullptr;
  static inline std::string skip_, keys_;
  static inline vt::testing::ClientKey plain_, locked_;
};

TEST_F(QuestionsTest, FirstUseAsksWithTheFingerprintAndOnlyTrustRecords) {
  auto prompter = std::make_shared<ScriptedPrompter>();
  prompter->onHostKey = [](const HostKeyQuestion&) { return false; };
  Profile p = profile(server_->port(), "key");
  auto st = connect(p, around(prompter), "", plain_.privateText);
  ASSERT_FALSE(st);
  // Refusing a new key counts as Canceled, unlike a changed or revoked key, which gives
  // ErrorKind::HostKey.
  EXPECT_TRUE(st.error().is(ErrorKind::Canceled)) << st.error().message;
  ASSERT_EQ(prompter->hostKeys.size(), 1u);
  const auto& q = prompter->hostKeys[0];
  EXPECT_EQ(q.status, "new");
  EXPECT_EQ(q.host, "127.0.0.1");
  EXPECT_EQ(q.port, server_->port());
  EXPECT_EQ(q.keyType, "ssh-ed25519");
  EXPECT_EQ(q.fingerprint, opensshFingerprintOf(server_->hostPublicKey()));
  EXPECT_EQ(readFile(knownHosts_), "") << "a refused key is not recorded";

  prompter->onHostKey = [](const HostKeyQuestion&) { return true; };
  ASSERT_TRUE(connect(p, around(prompter), "", plain_.privateText));
  EXPECT_EQ(readFile(knownHosts_), hostField(server_->port()) + " " + server_->hostPublicKey() + "\n");
  // Known now: no more questions.
  ASSERT_TRUE(connect(p, around(prompter), "", plain_.privateText));
  // One question came from the refused attempt and one from the accepted attempt. The third
  // connect added none.
  EXPECT_EQ(prompter->hostKeys.size(), 2u);
}

TEST_F(QuestionsTest, TheUsersKnownHostsAreTrustedButNeverWritten) {
  auto prompter = std::make_shared<ScriptedPrompter>();
  Profile p = profile(server_->port(), "key");
  const std::string userLine = hostField(server_->port()) + " " + server_->hostPublicKey() + "\n";
  writeFile(userKnownHosts_, "# mine\n" + userLine, 0600);
  ASSERT_TRUE(connect(p, around(prompter), "", plain_.privateText));
  EXPECT_TRUE(prompter->hostKeys.empty());
  // A key found in the user's file is not copied into the application's own file either.
  EXPECT_EQ(readFile(knownHosts_), "");
  EXPECT_EQ(readFile(userKnownHosts_), "# mine\n" + userLine);

  // The user's file holds another key for the host: refused, and the
  // person is shown both fingerprints and where the old key is.
  auto other = vt::testing::makeClientKey(data_, "other", "ed25519");
  // Cuts the trailing comment from the public key line: "ssh-ed25519 KEY other" becomes
  // "ssh-ed25519 KEY", the form a known_hosts entry and the fingerprint helper take.
  const std::string otherField = other.publicLine.substr(0, other.publicLine.rfind(' '));
  writeFile(userKnownHosts_, "# mine\n" + hostField(server_->port()) + " " + otherField + "\n", 0600);
  auto st = connect(p, around(prompter), "", plain_.privateText);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::HostKey));
  EXPECT_TRUE(prompter->hostKeys.empty()) << "a changed key is never asked about";
  ASSERT_EQ(prompter->told.size(), 1u);
  const auto& q = prompter->told[0];
  EXPECT_EQ(q.status, "changed");
  EXPECT_EQ(q.knownFingerprint, opensshFingerprintOf(otherField));
  EXPECT_EQ(q.fingerprint, opensshFingerprintOf(server_->hostPublicKey()));
  EXPECT_EQ(q.knownHostsFile, userKnownHosts_);
  EXPECT_EQ(q.knownHostsLine, 2);
  EXPECT_NE(st.error().message.find(userKnownHosts_ + " line 2"), std::string::npos) << st.error().message;

  // Revoked in the user's file.
  writeFile(userKnownHosts_, "@revoked * " + server_->hostPublicKey() + "\n", 0600);
  st = connect(p, around(prompter), "", plain_.privateText);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::HostKey));
  // told still holds the report from the changed key, so the revoked one is at index 1.
  ASSERT_EQ(prompter->told.size(), 2u);
  EXPECT_EQ(prompter->told[1].status, "revoked");
}

TEST_F(QuestionsTest, ForgettingTheOldKeyMakesTheNextAttemptAskAgain) {
  auto prompter = std::make_shared<ScriptedPrompter>();
  Profile p = profile(server_->port(), "key");
  auto other = vt::testing::makeClientKey(data_, "other", "ed25519");
  const std::string otherField = other.publicLine.substr(0, other.publicLine.rfind(' '));
  ::mkdir((data_ + "/own").c_str(), 0700);
  // Lines for other hosts and patterns stay.
  const std::string keep = "[10.0.0.1]:2222 " + otherField + "\n*.example " + otherField + "\n";
  writeFile(knownHosts_, keep + hostField(server_->port()) + " " + otherField + "\n", 0600);
  auto st = connect(p, around(prompter), "", plain_.privateText);
  ASSERT_FALSE(st);
  ASSERT_EQ(prompter->told.size(), 1u);
  EXPECT_EQ(prompter->told[0].knownHostsLine, 3);

  auto n = vt::ssh::forgetKnownHost(knownHosts_, "127.0.0.1", server_->port());
  ASSERT_TRUE(n);
  // The result is the number of entries removed.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(readFile(knownHosts_), keep);
  ASSERT_TRUE(connect(p, around(prompter), "", plain_.privateText));
  // With the stale entry gone the key is no longer "changed" but "new", so the person is asked
  // again, and the default script accepts.
  ASSERT_EQ(prompter->hostKeys.size(), 1u);
  EXPECT_EQ(prompter->hostKeys[0].status, "new");
  // A file that does not exist is no error: nothing was removed, so the count is 0.
  EXPECT_EQ(*vt::ssh::forgetKnownHost(data_ + "/none", "127.0.0.1", 22), 0);
}

TEST_F(QuestionsTest, AnEncryptedKeyAsksForItsPassphraseUntilItIsRight) {
  // The host key is known beforehand, which leaves the passphrase as the one thing to ask about.
  writeFile(userKnownHosts_, hostField(server_->port()) + " " + server_->hostPublicKey() + "\n", 0600);
  struct Case {
    const char* what;
    std::string stored;                 // the passphrase in the keyring
    std::vector<std::string> answers;   // given in turn
    bool remember;
    size_t questions;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"none stored, right at once", "", {"right horse"}, false, 1, true},
      {"none stored, wrong then right, remembered", "", {"wrong", "right horse"}, true, 2, true},
      {"a wrong one stored", "stale", {"right horse"}, false, 1, true},
      {"the right one stored asks nothing", "right horse", {}, false, 0, true},
      {"cancelled", "", {}, false, 1, false},
  };
  for (const auto& c : cases) {
    auto prompter = std::make_shared<ScriptedPrompter>();
    size_t next = 0;
    prompter->onAsk = [&](const PromptQuestion&) -> vt::Result<PromptReply> {
      // Cancelling once the script has run out also ends the loop of repeated questions if a right
      // passphrase were not accepted.
      if (next >= c.answers.size()) return vt::fail("cancelled", ErrorKind::Canceled);
      return answer(c.answers[next++], c.remember);
    };
    std::vector<std::string> kept;
    auto a = around(prompter);
    a.rememberPassphrase = [&](const std::string& pass) {
      kept.push_back(pass);
      return vt::ok();
    };
    Profile p = profile(server_->port(), "key");
    // This test gives the key as a path, not as text, and the question is expected to show that
    // path as its name.
    p.KeyPath = locked_.privatePath;
    auto st = connect(p, a, "", "", c.stored);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.what << ": " << (st ? "" : st.error().message);
    // A wrong stored passphrase is tried silently: "stale" costs no question by itself, and the
    // single question is the one that follows it. The right one stored gives 0.
    ASSERT_EQ(prompter->asked.size(), c.questions) << c.what;
    for (size_t i = 0; i < prompter->asked.size(); i++) {
      const auto& q = prompter->asked[i];
      EXPECT_EQ(q.kind, "passphrase");
      EXPECT_EQ(q.name, locked_.privatePath);
      EXPECT_TRUE(q.canRemember);
      ASSERT_EQ(q.prompts.size(), 1u);
      EXPECT_FALSE(q.prompts[0].echo);
      // After a wrong answer (or a wrong stored one) the question says so.
      EXPECT_EQ(q.instruction.empty(), i == 0 && c.stored.empty()) << c.what;
    }
    // Only a passphrase that proved right is remembered, and only when asked.
    EXPECT_EQ(kept, c.remember ? std::vector<std::string>{"right horse"} : std::vector<std::string>{}) << c.what;
    if (!c.ok) {
      EXPECT_TRUE(st.error().is(ErrorKind::Canceled)) << c.what;
    }
  }
  // Without anyone to ask, the old error stays.
  Profile p = profile(server_->port(), "key");
  p.KeyPath = locked_.privatePath;
  auto st = connect(p, ConnectSurroundings{}, "", "", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "ssh: this private key is passphrase protected");
}

// An ssh-agent of the test's own, in the foreground on a socket of its own.
class Agent {
 public:
  explicit Agent(const std::string& socket) : socket_(socket) {
    // -D keeps ssh-agent from forking into the background, so the pid stored here is the agent
    // itself and the destructor stops the right process.
    pid_ = vt::testing::spawnProcess({"/usr/bin/ssh-agent", "-D", "-a", socket}, {}, "", socket + ".log").pid;
    // Waits up to five seconds for the socket to appear. If it does not, nothing is reported here,
    // and the failure shows when add() returns false.
    for (int i = 0; i < 500 && ::access(socket.c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(10ms);
  }
  ~Agent() { vt::testing::stopProcess(pid_); }
  bool add(const std::string& keyPath) {
    // The socket is handed to this one command, so the test's own environment stays as it is and
    // several agents can be used side by side.
    auto r = vt::testing::runCommand({"ssh-add", keyPath}, "", 10s, {"SSH_AUTH_SOCK=" + socket_});
    return r.exitCode == 0;
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

TEST_F(QuestionsTest, AgentLoginsUseTheAgentsKeysThenTheDefaultFiles) {
  writeFile(userKnownHosts_, hostField(server_->port()) + " " + server_->hostPublicKey() + "\n", 0600);
  // A home folder inside the test data keeps the default key files under the test's control.
  const std::string home = data_ + "/home";
  ::mkdir(home.c_str(), 0700);
  ::mkdir((home + "/.ssh").c_str(), 0700);
  const std::string runtime = data_ + "/run";
  ::mkdir(runtime.c_str(), 0700);

  // A key that only the agent holds: the file is moved away after ssh-add.
  auto agentKey = vt::testing::makeClientKey(data_, "agent_only", "ed25519");
  server_->authorize(agentKey.publicLine);
  Agent agent(data_ + "/agent.sock");
  ASSERT_TRUE(agent.add(agentKey.privatePath));
  // With the file gone from its old path, a successful login must have used the agent's copy of
  // the key.
  ASSERT_EQ(::rename(agentKey.privatePath.c_str(), (data_ + "/moved_away").c_str()), 0);

  auto prompter = std::make_shared<ScriptedPrompter>();
  Profile p = profile(server_->port(), "agent");
  {
    auto a = around(prompter);
    a.home = home;
    a.agentSocket = data_ + "/agent.sock";
    auto st = connect(p, a);
    EXPECT_TRUE(st) << st.error().message;
  }
  // Found under the runtime folder when SSH_AUTH_SOCK is not set (a
  // program started from a desktop launcher).
  {
    // This agent is stopped at the end of the block. The last block needs that, because it
    // searches the same runtime folder and expects to find no agent.
    Agent desktop(runtime + "/ssh-agent.socket");
    ASSERT_TRUE(desktop.add(data_ + "/moved_away"));
    auto a = around(prompter);
    a.home = home;
    a.runtimeDir = runtime;
    auto st = connect(p, a);
    EXPECT_TRUE(st) << st.error().message;
  }
  // An agent without a key the server takes: the default key file.
  {
    Agent empty(data_ + "/empty.sock");
    // The link has the name of a default ECDSA key file but leads to an Ed25519 key, so the login
    // also shows that the name does not have to match the key type.
    ASSERT_EQ(::symlink(plain_.privatePath.c_str(), (home + "/.ssh/id_ecdsa").c_str()), 0);
    auto a = around(prompter);
    a.home = home;
    a.agentSocket = data_ + "/empty.sock";
    auto st = connect(p, a);
    EXPECT_TRUE(st) << st.error().message;
    ::unlink((home + "/.ssh/id_ecdsa").c_str());
  }
  // No agent anywhere and no default key.
  {
    auto a = around(prompter);
    a.home = home;
    a.runtimeDir = runtime;
    auto st = connect(p, a);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("no SSH agent found"), std::string::npos) << st.error().message;
  }
  EXPECT_TRUE(prompter->asked.empty());
}

TEST_F(QuestionsTest, APasswordProfileAnswersTheServersPasswordQuestionItself) {
  // The system's own "sshd" PAM stack (pam_unix) asks for the password
  // through keyboard-interactive; password logins proper are off.
  Sshd pam;
  pam.setExtraConfig("UsePAM yes\nKbdInteractiveAuthentication yes\nPasswordAuthentication no\n");
  if (auto why = pam.start(); !why.empty()) GTEST_SKIP() << why;
  writeFile(userKnownHosts_, hostField(pam.port()) + " " + pam.hostPublicKey() + "\n", 0600);
  auto prompter = std::make_shared<ScriptedPrompter>();
  Profile p = profile(pam.port(), "password");
  auto st = connect(p, around(prompter), vt::testing::testUserPassword());
  EXPECT_TRUE(st) << st.error().message;
  EXPECT_TRUE(prompter->asked.empty()) << "the stored password answered without asking";
  // Also with nobody to ask.
  st = connect(p, ConnectSurroundings{}, vt::testing::testUserPassword());
  EXPECT_TRUE(st) << st.error().message;
  // A wrong password is not asked about either: the login fails.
  st = connect(p, around(prompter), "not the password");
  ASSERT_FALSE(st);
  EXPECT_TRUE(prompter->asked.empty());
}

// ---- one-time codes: sshd with a PAM stack of its own holding pam_oath

class OtpTest : public QuestionsTest {
 protected:
  // Shared by both sides: pam_oath reads it from the users file and oathtool computes codes from
  // it, so they agree as long as both use this constant.
  static constexpr const char* kSecret = "3132333435363738393031323334353637383930";

  void SetUp() override {
    QuestionsTest::SetUp();
    // GTEST_SKIP returns only from the function it stands in. Without this check the rest would
    // run on after the base class had skipped, with no data folder set.
    if (IsSkipped()) return;
    if (::access("/usr/bin/oathtool", X_OK) != 0 || !pamOathInstalled())
      GTEST_SKIP() << "one-time code tests need libpam-oath and oathtool (scripts/test-prereqs.sh)";
    // The process ID keeps the names of test runs going on at the same time apart, since both
    // files lie in system folders.
    name_ = "vantrel-otp-" + std::to_string(::getpid());
    program_ = "/usr/local/sbin/" + name_;
    pam_ = "/etc/pam.d/" + name_;
    ::unlink(program_.c_str());
    // sshd takes its PAM service name from the name it is started under. Starting it through this
    // link makes it read the test's file in /etc/pam.d and leaves the system's own sshd stack
    // alone.
    ASSERT_EQ(::symlink("/usr/sbin/sshd", program_.c_str()), 0);
    // HOTP/T30 marks time-based codes that change every 30 seconds, and "-" stands for no PIN.
    // pam_oath writes used codes back to this file, so a new file for each test starts with no
    // code used.
    writeFile(data_ + "/users.oath", std::string("HOTP/T30 ") + vt::testing::kTestUser + " - " + kSecret + "\n",
              0600);
    writeFile(pam_,
              "auth requisite pam_oath.so usersfile=" + data_ + "/users.oath window=4\n"
              "account required pam_permit.so\nsession required pam_permit.so\n",
              0644);
    sshd_ = std::make_unique<Sshd>();
    sshd_->setProgram(program_);
    // The comma in AuthenticationMethods demands both methods in that order, so the key alone
    // gives only partial success.
    sshd_->setExtraConfig(
        "UsePAM yes\nKbdInteractiveAuthentication yes\nPasswordAuthentication no\n"
        "AuthenticationMethods publickey,keyboard-interactive\n");
    if (auto why = sshd_->start(); !why.empty()) GTEST_SKIP() << why;
    sshd_->authorize(plain_.publicLine);
    writeFile(userKnownHosts_, hostField(sshd_->port()) + " " + sshd_->hostPublicKey() + "\n", 0600);
  }
  void TearDown() override {
    // The server stops first, while its program link, PAM file and users file still exist.
    sshd_.reset();
    // gtest calls TearDown even when SetUp skipped, and these names may not have been set by then.
    if (!pam_.empty()) ::unlink(pam_.c_str());
    if (!program_.empty()) ::unlink(program_.c_str());
    QuestionsTest::TearDown();
  }
  static bool pamOathInstalled() {
    for (const char* dir : {"/lib/x86_64-linux-gnu/security", "/usr/lib/x86_64-linux-gnu/security", "/lib/security",
                            "/usr/lib/security"})
      if (::access((std::string(dir) + "/pam_oath.so").c_str(), R_OK) == 0) return true;
    return false;
  }
  // The code depends on the current time, so call this when the server asks and not ahead of time.
  // The line end that oathtool prints is removed, as the answer has to be the bare digits.
  static std::string code() {
    auto r = vt::testing::runCommand({"oathtool", "--totp", kSecret});
    std::string c = r.output;
    while (!c.empty() && (c.back() == '\n' || c.back() == '\r')) c.pop_back();
    return c;
  }

  std::string name_, program_, pam_;
  std::unique_ptr<Sshd> sshd_;
};

TEST_F(OtpTest, KeyFirstThenTheCodeAndAWrongCodeFailsClearly) {
  Profile p = profile(sshd_->port(), "key");
  struct Case {
    const char* what;
    // A function and not a string, so that the code is computed at the moment of the question.
    std::function<std::string()> give;
    bool ok;
  };
  // The wrong code is a fixed "000000", unless that happens to be the valid code at that moment.
  // Then "111111" is sent, so the case cannot pass the check by chance.
  const std::vector<Case> cases = {
      {"right code", [] { return code(); }, true},
      {"wrong code", [] { return std::string("000000") == code() ? "111111" : "000000"; }, false},
  };
  for (const auto& c : cases) {
    auto prompter = std::make_shared<ScriptedPrompter>();
    prompter->onAsk = [&](const PromptQuestion&) -> vt::Result<PromptReply> { return answer(c.give()); };
    auto st = connect(p, around(prompter), "", plain_.privateText);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.what << ": " << (st ? "" : st.error().message);
    // One question per attempt, never a silent retry.
    ASSERT_EQ(prompter->asked.size(), 1u) << c.what;
    const auto& q = prompter->asked[0];
    EXPECT_EQ(q.kind, "keyboard-interactive");
    ASSERT_EQ(q.prompts.size(), 1u);
    EXPECT_FALSE(q.prompts[0].echo);
    EXPECT_NE(q.prompts[0].text.find("One-time password"), std::string::npos) << q.prompts[0].text;
    if (!c.ok) {
      // The error has to name both methods, which shows that the key was accepted first and that
      // the login failed at the code.
      EXPECT_NE(st.error().message.find("attempted methods [publickey keyboard-interactive]"), std::string::npos)
          << st.error().message;
      EXPECT_NE(st.error().message.find("refused the keyboard-interactive answers"), std::string::npos)
          << st.error().message;
    }
    // pam_oath refuses a code used once already; the next case waits for
    // a fresh one only when it needs a right one.
  }
  // Nobody to ask: the key alone is not enough, and the error says what
  // the server wants.
  auto st = connect(p, ConnectSurroundings{}, "", plain_.privateText);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("requires further methods"), std::string::npos) << st.error().message;
  EXPECT_NE(st.error().message.find("keyboard-interactive"), std::string::npos) << st.error().message;
}

TEST_F(OtpTest, TheAgentsKeyThenTheCode) {
  // A test of its own: a fresh users file, so the code is not one pam_oath
  // has seen used already.
  Agent agent(data_ + "/otp-agent.sock");
  // SetUp has authorized this key on the OTP server, so the agent can satisfy the publickey half.
  ASSERT_TRUE(agent.add(plain_.privatePath));
  auto prompter = std::make_shared<ScriptedPrompter>();
  prompter->onAsk = [&](const PromptQuestion&) -> vt::Result<PromptReply> { return answer(code()); };
  auto a = around(prompter);
  a.agentSocket = data_ + "/otp-agent.sock";
  auto st = connect(profile(sshd_->port(), "agent"), a);
  EXPECT_TRUE(st) << st.error().message;
  // The single question is the one for the code. The agent's key must not cause any.
  EXPECT_EQ(prompter->asked.size(), 1u);
}

}  // namespace questions_test
