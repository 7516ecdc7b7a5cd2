// Connection set-up and host trust against a real OpenSSH server started by
// the fixture on 127.0.0.1 (and [::1]).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "fixtures/process.h"
#include "fixtures/sshd.h"
#include "fixtures/tcp_relay.h"
#include "ssh/client_config.h"
#include "ssh/handshake.h"

namespace {

using namespace std::chrono_literals;
using vt::Context;
using vt::ErrorKind;
using vt::models::Profile;
using vt::ssh::TestConnectionTarget;
using vt::ssh::TestSSHConnection;
using vt::testing::readFile;
using vt::testing::SilentServer;
using vt::testing::Sshd;
using vt::testing::writeFile;

// OpenSSH's own SHA256 fingerprint of a "type base64" key.
std::string opensshFingerprint(const std::string& keyField) {
  // ssh-keygen reads the key from a file, so the key is written out first. Asking OpenSSH keeps
  // the expected fingerprint independent of the code under test.
  std::string dir = vt::testing::makeTempDir("vt-fp");
  writeFile(dir + "/key.pub", keyField + "\n", 0600);
  auto r = vt::testing::runCommand({"ssh-keygen", "-l", "-E", "sha256", "-f", dir + "/key.pub"});
  vt::testing::removeTree(dir);
  // The output looks like "256 SHA256:... comment (ED25519)"; the fingerprint runs from "SHA256:"
  // to the next space.
  auto b = r.output.find("SHA256:");
  // Without this, substr would throw on npos; the "?" makes the comparison fail with a readable
  // message instead.
  if (b == std::string::npos) return "?";
  return r.output.substr(b, r.output.find(' ', b) - b);
}

std::string mismatchText(const std::string& type, const std::string& now, const std::string& file,
                         const std::string& recorded) {
  return "ssh: handshake failed: knownhosts: key mismatch: the server now shows the " + type + " key " +
         opensshFingerprint(now) + ", but " + file + " line 1 holds " + opensshFingerprint(recorded);
}

int openFds() {
  // The count includes "." and ".." and the descriptor opendir itself uses. That offset is the
  // same on each call, so two counts can be compared, but one alone is not the number of open
  // files.
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) n++;
    ::closedir(d);
  }
  return n;
}

mode_t modeOf(const std::string& path) {
  // Zeroed first, so a path that cannot be examined gives mode 0, which matches none of the
  // expected modes.
  struct stat st{};
  ::stat(path.c_str(), &st);
  // Keeps the permission bits and drops the file type, which st_mode also carries.
  return st.st_mode & 07777;
}

// Runs one server for the whole suite but gives each test its own data folder, so every test
// starts with an unknown host. A test that changes the server's host key must start a server of
// its own.
class SshServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Sshd();
    // start returns the reason why the server cannot run, or an empty text once it is up. Keys are
    // made only in the second case, and SetUp turns a reason into a skip.
    skip_ = server_->start();
    if (!skip_.empty()) return;
    keys_ = vt::testing::makeTempDir("vt-keys");
    ed25519_ = vt::testing::makeClientKey(keys_, "ed25519", "ed25519");
    rsaPem_ = vt::testing::makeClientKey(keys_, "rsa_pem", "rsa", "", "PEM");
    withPass_ = vt::testing::makeClientKey(keys_, "ed25519_pass", "ed25519", "open sesame");
    // These three keys are the ones the server accepts; a key made later inside a test is refused
    // unless it is authorised too.
    server_->authorize(ed25519_.publicLine);
    server_->authorize(rsaPem_.publicLine);
    server_->authorize(withPass_.publicLine);
    password_ = vt::testing::testUserPassword();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    vt::testing::removeTree(keys_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    data_ = vt::testing::makeTempDir("vt-data");
    // Not made yet: the first connection creates it.
    knownHosts_ = data_ + "/skarrow/known_hosts";
  }
  void TearDown() override { vt::testing::removeTree(data_); }

  // Port 0 stands for the suite's own server, whose port is known only once it has started.
  static Profile profile(const std::string& host = "127.0.0.1", int port = 0) {
    Profile p;
    p.Host = host;
    p.Port = port ? port : server_->port();
    p.Username = vt::testing::kTestUser;
    p.AuthType = "password";
    return p;
  }
  static Profile keyProfile(const std::string& keyPath = "") {
    Profile p = profile();
    p.AuthType = "key";
    p.KeyPath = keyPath;
    return p;
  }

  // Runs a complete connection test. An empty `kh` selects this test's known_hosts; a path given
  // there lets a test try an unusable file.
  vt::Status test(const Profile& p, const std::string& password, const std::string& key = "",
                  const std::string& passphrase = "", const std::string& kh = "") {
    return TestSSHConnection(Context::background(), password, key, passphrase,
                             TestConnectionTarget{p, kh.empty() ? knownHosts_ : kh});
  }

  // The entire expected file, one line with its newline. Tests compare for equality, so a
  // duplicate or an extra line fails them.
  std::string expectedLine(const std::string& hostField) const {
    return hostField + " " + server_->hostPublicKey() + "\n";
  }
  // The server's port is not 22, so the host field is in brackets with the port.
  std::string ourLine() const { return expectedLine("[127.0.0.1]:" + std::to_string(server_->port())); }

  vt::testing::HangGuard guard_{120};
  std::string data_, knownHosts_;
  static inline Sshd* server_ = nullptr;
  static inline std::string skip_, keys_, password_;
  static inline vt::testing::ClientKey ed25519_, rsaPem_, withPass_;
};

TEST_F(SshServerTest, FirstUseRecordsOneLineAndTheSecondWritesNothing) {
  auto st = test(profile(), password_);
  ASSERT_TRUE(st) << st.error().message << "\n" << server_->log();
  // The host was unknown, so its key is accepted and recorded. The folder did not exist before and
  // must now be private to the user, like the file.
  EXPECT_EQ(readFile(knownHosts_), ourLine());
  EXPECT_EQ(modeOf(data_ + "/skarrow"), 0700u);
  EXPECT_EQ(modeOf(knownHosts_), 0600u);

  // The key is now known, so this connection has nothing to add.
  st = test(profile(), password_);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(readFile(knownHosts_), ourLine());
}

TEST_F(SshServerTest, KeyLogins) {
  struct Case {
    const char* what;
    Profile profile;
    std::string key, passphrase;
  };
  // The second row passes no key text, so it succeeds only if the file at KeyPath is read.
  const std::vector<Case> cases = {
      {"ed25519 in OpenSSH format, pasted", keyProfile(), ed25519_.privateText, ""},
      {"RSA in PEM, from KeyPath", keyProfile(rsaPem_.privatePath), "", ""},
      {"passphrase-protected key", keyProfile(), withPass_.privateText, "open sesame"},
  };
  for (const auto& c : cases) {
    // The password is empty, so a login can succeed only through the key.
    auto st = test(c.profile, "", c.key, c.passphrase);
    EXPECT_TRUE(st) << c.what << ": " << (st ? "" : st.error().message);
  }
  // Three logins with different keys leave one line, because the file records the server's key and
  // not the user's.
  EXPECT_EQ(readFile(knownHosts_), ourLine());
}

TEST_F(SshServerTest, RefusedLoginsSayWhyWithoutTheSecret) {
  ::testing::internal::CaptureStderr();
  auto wrongPw = test(profile(), "not-the-password-42");
  // Fails while the private key is decoded, before any connection, which is why its message has no
  // "handshake failed" in front.
  auto wrongPhrase = test(keyProfile(), "", withPass_.privateText, "not-the-phrase-42");
  Profile stranger = keyProfile();
  // A valid key that was never authorised, so the refusal comes from the server and not from
  // decoding.
  auto unknownKey = test(stranger, "", vt::testing::makeClientKey(keys_, "stranger", "ed25519").privateText);
  // Ends the capture before the first ASSERT, which could leave the test with stderr still
  // redirected.
  std::string printed = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(wrongPw);
  // The server's remaining methods are named, so the page can say what
  // would work.
  EXPECT_EQ(wrongPw.error().message,
            "ssh: handshake failed: ssh: unable to authenticate, attempted methods [password], no supported "
            "methods remain; the server accepts [publickey password]");
  ASSERT_FALSE(wrongPhrase);
  EXPECT_EQ(wrongPhrase.error().message, "ssh: decryption password incorrect");
  ASSERT_FALSE(unknownKey);
  EXPECT_NE(unknownKey.error().message.find("attempted methods [publickey], no supported methods remain; the server "
                                           "accepts [publickey password]"),
            std::string::npos)
      << unknownKey.error().message;

  // Looks through the errors and everything printed for both wrong secrets and the real password.
  // The last check leaves the password itself out of its own failure text.
  for (const auto& text : {wrongPw.error().message, wrongPhrase.error().message, printed}) {
    EXPECT_EQ(text.find("not-the-password-42"), std::string::npos) << text;
    EXPECT_EQ(text.find("not-the-phrase-42"), std::string::npos) << text;
    EXPECT_EQ(text.find(password_), std::string::npos) << "the real password appears";
  }
  EXPECT_EQ(printed, "") << "libssh printed on its own";
  // The host key was judged (and recorded) before the login was refused.
  EXPECT_EQ(readFile(knownHosts_), ourLine());
}

TEST_F(SshServerTest, EmptyUserNameIsRefusedAfterTheHostKeyCheck) {
  Profile p = profile();
  p.Username = "";
  // Builds the configuration and dials directly, because TestSSHConnection refuses an empty user
  // name before it connects.
  auto cfg = vt::ssh::SSHClientConfigWithPayload(password_, "", "", knownHosts_, p);
  ASSERT_TRUE(cfg);
  auto conn = vt::ssh::dialSSH(Context::background(), vt::ssh::sshAddress("127.0.0.1", server_->port()),
                                    *cfg);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message,
            "ssh: handshake failed: ssh: unable to authenticate, attempted methods [password], empty user name");
  // The recorded line shows that the host key was checked first, although the login could not
  // succeed.
  EXPECT_EQ(readFile(knownHosts_), ourLine());
}

TEST_F(SshServerTest, ChangedHostKeyIsRefusedEveryTimeAndTheFileStaysUnchanged) {
  // A server of its own, since its host key is replaced below and the other tests rely on the
  // shared one keeping its key.
  Sshd own;
  if (auto why = own.start(); !why.empty()) GTEST_SKIP() << why;
  Profile p = profile("127.0.0.1", own.port());
  ASSERT_TRUE(test(p, password_));
  const std::string before = readFile(knownHosts_);
  ASSERT_EQ(before, "[127.0.0.1]:" + std::to_string(own.port()) + " " + own.hostPublicKey() + "\n");

  // Kept from before the replacement, since hostPublicKey returns the new key afterwards.
  const std::string recorded = own.hostPublicKey();
  ASSERT_EQ(own.replaceHostKey("ed25519"), "");
  // Twice, because a refusal that updated the file would let the second attempt through.
  for (int i = 0; i < 2; i++) {
    auto st = test(p, password_);
    ASSERT_FALSE(st);
    // Both fingerprints (as OpenSSH prints them) and where the old key is.
    EXPECT_EQ(st.error().message, mismatchText("ED25519", own.hostPublicKey(), knownHosts_, recorded));
    // The error kind lets callers recognise a host key problem without reading the message.
    EXPECT_TRUE(st.error().is(ErrorKind::HostKey));
    EXPECT_EQ(readFile(knownHosts_), before);
  }
  // A host known with another key type only is refused too.
  ASSERT_EQ(own.replaceHostKey("ecdsa"), "");
  // The file still holds the very first key. The replaced ed25519 key was never recorded, so the
  // message compares the ECDSA key with `recorded`.
  auto st = test(p, password_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, mismatchText("ECDSA", own.hostPublicKey(), knownHosts_, recorded));
  EXPECT_EQ(readFile(knownHosts_), before);

  // Removing the line by hand: the next connection trusts the new key.
  writeFile(knownHosts_, "", 0600);
  ASSERT_TRUE(test(p, password_));
  EXPECT_EQ(readFile(knownHosts_), "[127.0.0.1]:" + std::to_string(own.port()) + " " + own.hostPublicKey() + "\n");
}

TEST_F(SshServerTest, LineHashedBySshKeygenIsHonoured) {
  ::mkdir((data_ + "/skarrow").c_str(), 0700);
  // Only the public half is used, as a host key that the server does not have.
  auto other = vt::testing::makeClientKey(keys_, "other_host_key", "ed25519");
  struct Case {
    const char* what;
    std::string keyField;  // "type base64"
    bool accepted;
  };
  // publicLine ends in a comment; cutting at the last space leaves "type base64". This needs a
  // comment without spaces.
  const std::vector<Case> cases = {
      {"hashed line with the server's key", server_->hostPublicKey(), true},
      {"hashed line with another key", other.publicLine.substr(0, other.publicLine.rfind(' ')), false},
  };
  for (const auto& c : cases) {
    // Starts each case from a plain line, which the next command hashes in place, so nothing of
    // the previous case remains.
    writeFile(knownHosts_, "[127.0.0.1]:" + std::to_string(server_->port()) + " " + c.keyField + "\n", 0600);
    auto r = vt::testing::runCommand({"ssh-keygen", "-H", "-f", knownHosts_});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string hashed = readFile(knownHosts_);
    // Confirms that the line really is hashed; otherwise the test would only repeat the plain
    // case.
    ASSERT_EQ(hashed.rfind("|1|", 0), 0u) << hashed;
    auto st = test(profile(), password_);
    EXPECT_EQ(static_cast<bool>(st), c.accepted) << c.what << ": " << (st ? "" : st.error().message);
    if (!c.accepted) {
      EXPECT_EQ(st.error().message, mismatchText("ED25519", server_->hostPublicKey(), knownHosts_, c.keyField));
    }
    // An accepted host must not be added again as a plain line, which would reveal the name that
    // hashing hides.
    EXPECT_EQ(readFile(knownHosts_), hashed) << c.what << ": the file changed";
  }
}

TEST_F(SshServerTest, RevokedKeyIsRefused) {
  ::mkdir((data_ + "/skarrow").c_str(), 0700);
  // The same key is both revoked and recorded for this very host. Revocation must win, whatever
  // the ordinary line says.
  const std::string file = "@revoked * " + server_->hostPublicKey() + "\n" + ourLine();
  writeFile(knownHosts_, file, 0600);
  for (int i = 0; i < 2; i++) {
    auto st = test(profile(), password_);
    ASSERT_FALSE(st);
    // The line number is that of the @revoked entry, not of the ordinary line below it.
    EXPECT_EQ(st.error().message, "ssh: handshake failed: knownhosts: key is revoked: the ED25519 key " +
                                      opensshFingerprint(server_->hostPublicKey()) +
                                      " of the server is listed as revoked in " + knownHosts_ + " line 1");
    EXPECT_TRUE(st.error().is(ErrorKind::HostKey));
  }
  EXPECT_EQ(readFile(knownHosts_), file);
}

TEST_F(SshServerTest, UnreadableOrMalformedFileFailsEveryConnection) {
  ::mkdir((data_ + "/skarrow").c_str(), 0700);
  // The broken line is the fourth, after a comment, a blank line and a valid entry for another
  // host. It has nothing to do with this server, yet the connection fails, because the file is not
  // used in part.
  const std::string file = "# header\n\nother.example.com " + server_->hostPublicKey() + "\nnot a line\n";
  writeFile(knownHosts_, file, 0600);
  for (int i = 0; i < 2; i++) {
    auto st = test(profile(), password_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message.rfind("ssh: handshake failed: knownhosts: " + knownHosts_ + ":4: ", 0), 0u)
        << st.error().message;
  }
  // Failing to parse must not lead to the file being rewritten or extended.
  EXPECT_EQ(readFile(knownHosts_), file);

  // A folder where the file should be cannot be read.
  std::string dirAsFile = data_ + "/as-dir/known_hosts";
  ::mkdir((data_ + "/as-dir").c_str(), 0700);
  ::mkdir(dirAsFile.c_str(), 0700);
  auto st = test(profile(), password_, "", "", dirAsFile);
  ASSERT_FALSE(st);
  // The folder opens but cannot be read as a file. This must be an error and not count as an empty
  // file, which would make every host look new.
  EXPECT_EQ(st.error().message, "ssh: handshake failed: read " + dirAsFile + ": Is a directory");

  // A file where the folder should be: the folder cannot be made.
  writeFile(data_ + "/plain", "x");
  st = test(profile(), password_, "", "", data_ + "/plain/known_hosts");
  ASSERT_FALSE(st);
  // Names the folder that could not be made, not the known_hosts path inside it.
  EXPECT_EQ(st.error().message, "ssh: handshake failed: mkdir " + data_ + "/plain: Not a directory");
}

TEST_F(SshServerTest, IPv6LoopbackInBrackets) {
  if (!server_->ipv6()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  // The host carries its brackets in the profile, so adding the port gives a valid address, and
  // the recorded field does not get a second pair.
  auto st = test(profile("[::1]"), password_);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(readFile(knownHosts_), expectedLine("[::1]:" + std::to_string(server_->port())));
  // The recorded IPv6 line must be found again, or the host would count as new each time.
  ASSERT_TRUE(test(profile("[::1]"), password_));

  // A bare IPv6 literal cannot be dialled.
  st = test(profile("::1"), password_);
  ASSERT_FALSE(st);
  // Fails while the address is split, before a socket exists, so the message has no target address
  // after "dial tcp".
  EXPECT_EQ(st.error().message, "dial tcp: address ::1:" + std::to_string(server_->port()) +
                                    ": too many colons in address");
}

TEST_F(SshServerTest, HostNamesAreResolvedAndRecordedAsWritten) {
  auto st = test(profile("localhost"), password_);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(readFile(knownHosts_), expectedLine("[localhost]:" + std::to_string(server_->port())));
}

TEST_F(SshServerTest, DialSSHReturnsAnAuthenticatedSessionWithTimings) {
  auto cfg = vt::ssh::SSHClientConfigWithPayload(password_, "", "", knownHosts_, profile());
  ASSERT_TRUE(cfg);
  // Optional output, filled in by dialSSH with the time spent on each stage.
  vt::ssh::ConnectTimings t;
  auto conn = vt::ssh::dialSSH(Context::background(), vt::ssh::sshAddress("127.0.0.1", server_->port()),
                                    *cfg, &t);
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_TRUE(ssh_is_connected((*conn)->session()));
  EXPECT_GT(t.dial.count(), 0);
  // On loopback the TCP connect is far shorter than the key exchange and login, so this order is
  // stable.
  EXPECT_GT(t.handshake, t.dial);
  EXPECT_EQ((*conn)->remoteAddress(), "127.0.0.1:" + std::to_string(server_->port()));
  // Authenticated: a session channel opens.
  ssh_session s = (*conn)->session();
  // Makes the next call wait for a final result; in non-blocking mode libssh may return SSH_AGAIN
  // instead of SSH_OK.
  ssh_set_blocking(s, 1);
  ssh_channel ch = ssh_channel_new(s);
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK) << ssh_get_error(s);
  // A libssh channel belongs to its session, so it is freed while the session still exists.
  ssh_channel_free(ch);
  (*conn)->close();
  (*conn)->close();  // twice is harmless
}

TEST_F(SshServerTest, NothingStaysOpenAfterSuccessOrFailure) {
  ASSERT_TRUE(test(profile(), password_));  // warm-up: libraries open what they keep
  // Counted after the first connection, so descriptors that libraries keep for good are in both
  // numbers.
  int before = openFds();
  // Covers three ways out: a full login, a login refused after the handshake and a port that
  // refuses the connection. Several rounds make even a single leaked descriptor per attempt show
  // up.
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(test(profile(), password_));
    EXPECT_FALSE(test(profile(), "wrong"));
    EXPECT_FALSE(test(profile("127.0.0.1", 1), password_));
  }
  EXPECT_EQ(openFds(), before);
}

TEST(SshConnect, RefusedPortAndRequiredFields) {
  Profile p;
  p.Host = "127.0.0.1";
  p.Port = 1;
  p.Username = "u";
  p.AuthType = "password";
  // Nothing listens on port 1, so the dial fails first and the known_hosts path, which does not
  // exist, plays no part.
  auto st = TestSSHConnection(Context::background(), "pw", "", "", TestConnectionTarget{p, "/nonexistent/kh"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "dial tcp 127.0.0.1:1: connect: Connection refused");

  // The remaining checks must come before the dial: the profile still points at port 1, so a late
  // check would show "Connection refused" instead.
  Profile noHost = p;
  noHost.Host = "";
  EXPECT_EQ(TestSSHConnection(Context::background(), "pw", "", "", {noHost, "/x"}).error().message,
            "profile host is required");
  Profile noUser = p;
  noUser.Username = "";
  EXPECT_EQ(TestSSHConnection(Context::background(), "pw", "", "", {noUser, "/x"}).error().message,
            "username is required");
  // The profile is unchanged here; what is missing is the password argument.
  Profile noPassword = p;
  EXPECT_EQ(TestSSHConnection(Context::background(), "", "", "", {noPassword, "/x"}).error().message,
            "password is required");
}

TEST(SshConnect, StalledHandshakeEndsAtItsBound) {
  // The TCP connection succeeds but no SSH greeting follows, so only the handshake limit can end
  // the wait.
  SilentServer silent;
  // An empty profile is enough: an empty AuthType means password, and the address is passed to
  // dialSSH separately.
  auto cfg = vt::ssh::SSHClientConfigWithPayload("pw", "", "", "/nonexistent/kh", Profile{});
  ASSERT_TRUE(cfg);
  cfg->handshakeTimeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto conn = vt::ssh::dialSSH(Context::background(), "127.0.0.1:" + std::to_string(silent.port()), *cfg);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().is(ErrorKind::Timeout));
  EXPECT_EQ(conn.error().message, "ssh: handshake failed: timed out after 300ms");
  // The lower bound shows that the limit was really waited for, the upper one that nothing longer
  // took its place. The wide gap allows for a busy machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST(SshConnect, CancellingTheContextEndsAStalledHandshake) {
  SilentServer silent;
  auto cfg = vt::ssh::SSHClientConfigWithPayload("pw", "", "", "/nonexistent/kh", Profile{});
  ASSERT_TRUE(cfg);
  // A child context, so that cancelling it leaves the background context alone. The thread gets a
  // copy, and cancelling the copy must reach the dial that uses the original.
  Context ctx = Context::background().child();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto conn = vt::ssh::dialSSH(ctx, "127.0.0.1:" + std::to_string(silent.port()), *cfg);
  auto took = std::chrono::steady_clock::now() - t0;
  // Joined before the first ASSERT: an early return would destroy a thread that can still be
  // joined, which ends the program.
  canceller.join();
  ASSERT_FALSE(conn);
  // The kind separates a cancelled handshake from one that ran into its own time limit.
  EXPECT_TRUE(conn.error().is(ErrorKind::Canceled)) << conn.error().message;
  EXPECT_LT(took, 2s);

  // A context cancelled beforehand stops the dial before it starts.
  auto again = vt::ssh::dialTCP(ctx, "127.0.0.1:" + std::to_string(silent.port()), 5s);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::Canceled));
}

}  // namespace

namespace {

// A listening socket on a loopback address whose accept queue is full and
// never drained: further connection attempts get no answer at all (the
// kernel drops their SYNs), as with a black-holed route, yet nothing leaves
// the machine.
class BlackHole {
 public:
  // Takes the port from outside because a dial uses one port for all addresses of a name; the hole
  // must therefore share the port of the real server.
  BlackHole(const char* ip, int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 0) == 0;
    // Fill the queue: with a backlog of 0 one connection waits unaccepted.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connects only if the listener is up. The kernel completes this connection without an accept,
    // and it then stays in the queue.
    ok_ = ok_ && ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~BlackHole() {
    ::close(filler_);
    ::close(listener_);
  }
  // Must be checked before use: if the setup failed, the address may refuse at once instead of
  // staying silent, and the test would measure something else.
  bool ok() const { return ok_; }

 private:
  // Both stay open as long as the object lives. Without the listener, new attempts would be
  // refused at once rather than left unanswered.
  int listener_ = -1, filler_ = -1;
  bool ok_ = false;
};

}  // namespace

// A name whose first address never answers still connects through the next
// one within the connect limit, and reaches the real server there.
TEST_F(SshServerTest, DialMovesOnFromAnAddressThatNeverAnswers) {
  const int port = server_->port();
  // Uses the real server's port on another loopback address, so the dial differs only in the
  // address it tries.
  BlackHole hole("127.0.0.2", port);
  ASSERT_TRUE(hole.ok());
  // Another loopback address on which nothing listens refuses at once.
  struct Case {
    const char* name;
    // The order in which the resolver returns them. The working address is last in each row, so
    // success means that the dial went past all the others.
    std::vector<std::string> addresses;
  } cases[] = {
      {"black hole first", {"127.0.0.2", "127.0.0.1"}},
      {"refusal first", {"127.0.0.3", "127.0.0.1"}},
      {"black hole and refusal first", {"127.0.0.2", "127.0.0.3", "127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    // Replaces name lookup, so "server.test" needs no DNS, and notes each name it is asked for.
    auto resolver = [&](const std::string& host) -> vt::Result<std::vector<std::string>> {
      asked.push_back(host);
      return c.addresses;
    };
    // One limit for the whole dial. The silent first address must not use it all up, or the good
    // one would never get its turn.
    auto sock = vt::ssh::dialTCP(Context::background(), "server.test:" + std::to_string(port),
                                 vt::ssh::kConnectTimeout, resolver);
    ASSERT_TRUE(sock) << sock.error().message;
    // The name is looked up once and without its port.
    EXPECT_EQ(asked, std::vector<std::string>{"server.test"});
    // Confirms which address answered; a socket alone would not show that.
    EXPECT_EQ(vt::ssh::peerAddress(sock->fd()), "127.0.0.1:" + std::to_string(port));
    auto cfg = vt::ssh::SSHClientConfigWithPayload(password_, "", "", knownHosts_, profile());
    ASSERT_TRUE(cfg);
    // The handshake takes over the socket and gets the address used for the host key check. The
    // first row records the key, and the later rows find it known.
    auto conn = vt::ssh::sshHandshake(Context::background(), std::move(*sock), "127.0.0.1:" + std::to_string(port),
                                      *cfg);
    EXPECT_TRUE(conn) << conn.error().message;
  }
}

TEST(SshConnect, DialGivesUpAtItsLimitWhenNoAddressAnswers) {
  // A free port on 127.0.0.2 for the hole.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  // The port is still 0 from the zeroed struct, so the kernel picks a free one; getsockname then
  // reads it back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(fd);
  BlackHole hole("127.0.0.2", port);
  ASSERT_TRUE(hole.ok());

  // Both entries are silent, so no other address can end the dial early by connecting or refusing.
  auto resolver = [](const std::string&) -> vt::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.2", "127.0.0.2"};
  };
  auto t0 = std::chrono::steady_clock::now();
  auto sock = vt::ssh::dialTCP(Context::background(), "server.test:" + std::to_string(port), 700ms, resolver);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(sock);
  EXPECT_TRUE(sock.error().is(ErrorKind::Timeout));
  // The message names the address that was tried, not the host name that was asked for.
  EXPECT_EQ(sock.error().message, "dial tcp 127.0.0.2:" + std::to_string(port) + ": i/o timeout");
  // The dial must use its full 700 ms before giving up and still end soon after.
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 3s);

  // A lookup that succeeds with an empty list. There is no address to try or to name, so the error
  // carries the original host name and comes without waiting for a limit.
  auto none = [](const std::string&) -> vt::Result<std::vector<std::string>> { return std::vector<std::string>{}; };
  auto empty = vt::ssh::dialTCP(Context::background(), "server.test:22", 700ms, none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "dial tcp server.test:22: no address");
}
