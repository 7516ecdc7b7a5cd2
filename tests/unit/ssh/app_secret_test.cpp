// Bridge methods StoreSecret, DeleteSecret, GetProfileSecret and
// TestConnection over a real configuration store and a recording secret store.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "app/app.h"
#include "config/store.h"
#include "fixtures/process.h"
#include "fixtures/sshd.h"
#include "secret/secret.h"

namespace {

using vt::ErrorKind;
using vt::models::Profile;
using vt::models::SecretPayload;

// Keeps secrets in a map in place of the keyring and notes the names it is asked to write or read,
// so a test can check what was stored and also whether the store was touched at all.
class RecordingStore : public vt::secret::Store {
 public:
  vt::Status Set(const std::string& name, const SecretPayload& p) override {
    std::lock_guard lk(mu);
    // Noted before the failure switch is looked at, so a refused write still appears in `sets`
    // while `items` stays as it was.
    sets.push_back(name);
    if (failSet) return vt::fail("keyring is unavailable");
    items[name] = p;
    return vt::ok();
  }
  vt::Result<SecretPayload> Get(const std::string& name) override {
    std::lock_guard lk(mu);
    // Misses are noted too. An empty `gets` therefore proves that no lookup was tried, not merely
    // that none succeeded.
    gets.push_back(name);
    auto it = items.find(name);
    if (it == items.end()) return vt::fail(vt::secret::kNotFoundText);
    return it->second;
  }
  vt::Status Delete(const std::string& name) override {
    std::lock_guard lk(mu);
    // erase returns the number of entries removed, so 0 means the name was unknown and becomes the
    // not-found error.
    if (!items.erase(name)) return vt::fail(vt::secret::kNotFoundText);
    return vt::ok();
  }

  std::mutex mu;
  std::map<std::string, SecretPayload> items;
  std::vector<std::string> sets, gets;
  bool failSet = false;
};

class AppSecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vt::testing::makeTempDir("vt-app");
    auto store = vt::config::Store::NewStore(dir_ + "/skarrow");
    ASSERT_TRUE(store) << store.error().message;
    auto rec = std::make_unique<RecordingStore>();
    // The raw pointer has to be taken before the move below, which leaves `rec` empty.
    secrets_ = rec.get();
    app_ = std::make_unique<vt::app::App>(std::move(*store), std::move(rec));
  }
  void TearDown() override {
    // The App goes before the directory is removed, since its configuration store was opened
    // inside it. This also destroys the recording store, so `secrets_` must not be used
    // afterwards.
    app_.reset();
    vt::testing::removeTree(dir_);
  }

  // Saves a password profile that has no SecretRef yet and returns the saved copy, whose ID the
  // tests go on to use. The check is an EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  Profile makeProfile(const std::string& name = "box") {
    Profile p;
    p.Name = name;
    p.Host = "127.0.0.1";
    p.Port = 22;
    p.Username = "me";
    p.AuthType = "password";
    auto made = app_->CreateProfile(p);
    EXPECT_TRUE(made) << made.error().message;
    return *made;
  }
  // Reads the profile back from the configuration store, because a copy a test already holds does
  // not follow later changes. The id must exist: the result is dereferenced without a check.
  Profile reload(const std::string& id) { return *app_->store()->GetProfile(id); }

  std::string dir_;
  // Not owned: it points into the store that `app_` holds and is valid only as long as `app_` is.
  RecordingStore* secrets_ = nullptr;
  std::unique_ptr<vt::app::App> app_;
};

TEST_F(AppSecretTest, StoreSecretNamesTheItemAndPointsTheProfileAtIt) {
  Profile p = makeProfile();
  auto name = app_->StoreSecret(p.ID, "", SecretPayload{"pw", "", ""});
  ASSERT_TRUE(name) << name.error().message;
  // An empty item name is replaced by "profile:" plus the profile id.
  EXPECT_EQ(*name, "profile:" + p.ID);
  EXPECT_EQ(secrets_->items.at(*name).Password, "pw");
  EXPECT_EQ(reload(p.ID).SecretRef, *name);
}

TEST_F(AppSecretTest, StoreSecretUnderAnOwnNameKeepsItUntrimmed) {
  Profile p = makeProfile();
  auto name = app_->StoreSecret(p.ID, " shared key ", SecretPayload{"", "KEY", "phrase"});
  ASSERT_TRUE(name);
  // The returned name, the stored item and the profile's reference must all keep the blanks;
  // trimming only one of them would leave the reference pointing at nothing.
  EXPECT_EQ(*name, " shared key ");
  EXPECT_EQ(secrets_->items.at(" shared key ").PrivateKey, "KEY");
  EXPECT_EQ(reload(p.ID).SecretRef, " shared key ");
}

TEST_F(AppSecretTest, StoreSecretWithoutAProfileStillStores) {
  Profile other = makeProfile();
  auto name = app_->StoreSecret("no-such-id", "", SecretPayload{"pw", "", ""});
  ASSERT_TRUE(name);
  // The id is not required to exist: the name is built from it all the same, and the only real
  // profile keeps its empty reference.
  EXPECT_EQ(*name, "profile:no-such-id");
  EXPECT_TRUE(secrets_->items.contains("profile:no-such-id"));
  EXPECT_EQ(reload(other.ID).SecretRef, "");

  auto bare = app_->StoreSecret("", "", SecretPayload{"pw", "", ""});
  ASSERT_TRUE(bare);
  // With both the id and the name empty, only the prefix is left as the item name.
  EXPECT_EQ(*bare, "profile:");
}

TEST_F(AppSecretTest, StoreSecretFailureChangesNothing) {
  Profile p = makeProfile();
  secrets_->failSet = true;
  auto name = app_->StoreSecret(p.ID, "", SecretPayload{"pw", "", ""});
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message, "keyring is unavailable");
  // The reference may change only once the write has succeeded; otherwise the profile would name
  // an item that was never stored.
  EXPECT_EQ(reload(p.ID).SecretRef, "");
}

TEST_F(AppSecretTest, GetProfileSecret) {
  auto empty = app_->GetProfileSecret("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "profile id is required");

  auto missing = app_->GetProfileSecret("no-such-id");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));

  // No reference: three empty fields, and the keyring is not asked.
  Profile bare = makeProfile("bare");
  auto none = app_->GetProfileSecret(bare.ID);
  ASSERT_TRUE(none);
  // The joined text is empty only if all three fields are.
  EXPECT_EQ(none->Password + none->PrivateKey + none->Passphrase, "");
  EXPECT_TRUE(secrets_->gets.empty());

  Profile p = makeProfile("with");
  ASSERT_TRUE(app_->StoreSecret(p.ID, "", SecretPayload{"pw", "k", "ph"}));
  auto got = app_->GetProfileSecret(p.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Password, "pw");
  EXPECT_EQ(got->PrivateKey, "k");
  EXPECT_EQ(got->Passphrase, "ph");

  // The item removed behind the program's back.
  secrets_->items.clear();
  // The profile still carries its reference, so this lookup does reach the store, and the store's
  // own not-found text comes back.
  auto gone = app_->GetProfileSecret(p.ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "secret not found in keyring");
}

TEST_F(AppSecretTest, DeleteSecretPassesTheStoreResult) {
  ASSERT_TRUE(app_->StoreSecret("", "n", SecretPayload{"pw", "", ""}));
  EXPECT_TRUE(app_->DeleteSecret("n"));
  // The first call removed the item, so the second meets an unknown name and its error must come
  // through unchanged.
  auto again = app_->DeleteSecret("n");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "secret not found in keyring");
}

TEST_F(AppSecretTest, CallsThroughTheBridgeTable) {
  Profile p = makeProfile();
  // Arguments go by position: profile id, item name, secret. The secret names only the password;
  // the two omitted fields come back as empty strings below.
  vt::Json args = vt::Json::array({p.ID, "", {{"password", "pw"}}});
  auto r = app_->methods().dispatch("StoreSecret", args, [](const std::string&) {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "profile:" + p.ID);
  auto g = app_->methods().dispatch("GetProfileSecret", vt::Json::array({p.ID}), [](const std::string&) {});
  ASSERT_TRUE(g);
  // Comparing the dumped text also pins the field names, their order and the presence of the empty
  // fields.
  EXPECT_EQ(g->dump(), R"({"password":"pw","privateKey":"","passphrase":""})");
}

TEST_F(AppSecretTest, TestConnectionUsesTheGivenSecretAndRecordsTheHost) {
  vt::testing::HangGuard guard(60);
  vt::testing::Sshd sshd;
  if (auto why = sshd.start(); !why.empty()) GTEST_SKIP() << why;
  Profile p;  // unsaved: the editor's form values
  p.Host = "127.0.0.1";
  p.Port = sshd.port();
  p.Username = vt::testing::kTestUser;
  p.AuthType = "password";
  // No such item exists; the reference is there so that any attempt to follow it would show up in
  // `gets`.
  p.SecretRef = "profile:ignored";
  auto st = app_->TestConnection(p, SecretPayload{vt::testing::testUserPassword(), "", ""});
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(secrets_->gets.empty()) << "the keyring was consulted";
  // The whole file is compared, so exactly one entry may have been written, and it was written
  // without any host key question being answered here.
  EXPECT_EQ(vt::testing::readFile(app_->knownHost()),
            "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + sshd.hostPublicKey() + "\n");

  auto bad = app_->TestConnection(p, SecretPayload{"wrong", "", ""});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("unable to authenticate"), std::string::npos);
}

// A server that accepts the connection and never answers: the test gives up
// after its 8 seconds (the handshake's own bound is longer).
TEST_F(AppSecretTest, TestConnectionEndsAfterEightSeconds) {
  vt::testing::HangGuard guard(60);
  // Nothing ever calls accept. The kernel completes the TCP connection from the listen backlog, so
  // the client connects and then waits for a greeting that does not come.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the system picks a free one; getsockname below reads
  // it back for the profile.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

  Profile p;
  p.Host = "127.0.0.1";
  p.Port = ntohs(a.sin_port);
  p.Username = "u";
  p.AuthType = "password";
  auto t0 = std::chrono::steady_clock::now();
  auto st = app_->TestConnection(p, SecretPayload{"pw", "", ""});
  auto took = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Timeout));
  EXPECT_EQ(st.error().message, "connection test timed out after 8s");
  // The lower bound shows that the test really waited, with 100 ms of tolerance under 8 s; the
  // upper one leaves 3 s for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(7900));
  EXPECT_LT(took, std::chrono::seconds(11));
}

}  // namespace
