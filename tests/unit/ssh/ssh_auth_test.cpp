// Choosing the one authentication method and decoding private keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixtures/process.h"
#include "fixtures/sshd.h"
#include "secret/secret.h"
#include "ssh/client_config.h"

namespace {

using vt::models::Profile;
using vt::ssh::AuthMethod;
using vt::ssh::decodePrivateKey;
using vt::ssh::sshAuthMethods;
using vt::testing::ClientKey;
using vt::testing::makeClientKey;

// Protects two of the generated keys, and is also offered for an unprotected key, which must be
// refused.
constexpr const char* kPhrase = "correct horse battery";

// Holds one set of generated keys for the whole suite, since making them means running ssh-keygen
// several times. The tests only read them; one that changed a key or its file would affect those
// that run after it.
class SshKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves dir_ empty, which SetUp later reads as the sign to skip each test.
    if (::access("/usr/bin/ssh-keygen", X_OK) != 0) return;
    dir_ = vt::testing::makeTempDir("vt-keys");
    ed25519_ = makeClientKey(dir_, "ed25519", "ed25519");
    ecdsa_ = makeClientKey(dir_, "ecdsa", "ecdsa");
    // The RSA keys are written as PEM and PKCS#8 explicitly; without a format argument the keys
    // come out in OpenSSH's own format.
    rsaPem_ = makeClientKey(dir_, "rsa_pem", "rsa", "", "PEM");
    rsaPkcs8_ = makeClientKey(dir_, "rsa_pkcs8", "rsa", "", "PKCS8");
    ed25519Pass_ = makeClientKey(dir_, "ed25519_pass", "ed25519", kPhrase);
    rsaPemPass_ = makeClientKey(dir_, "rsa_pem_pass", "rsa", kPhrase, "PEM");
  }
  static void TearDownTestSuite() { vt::testing::removeTree(dir_); }
  void SetUp() override {
    // An empty dir_ means ssh-keygen is absent; an empty private text means it was there but
    // produced no key.
    if (dir_.empty() || ed25519_.privateText.empty()) GTEST_SKIP() << "ssh-keygen is needed to make test keys";
  }

  // With no path the profile names no key at all, so the key text must then be passed separately
  // or the choice fails with "private key is required".
  static Profile keyProfile(const std::string& keyPath = "") {
    Profile p;
    p.AuthType = "key";
    p.KeyPath = keyPath;
    return p;
  }

  // Static because GoogleTest builds a new fixture object for each test, while the keys must
  // outlive them all.
  static inline std::string dir_;
  static inline ClientKey ed25519_, ecdsa_, rsaPem_, rsaPkcs8_, ed25519Pass_, rsaPemPass_;
};

TEST_F(SshKeys, DecodesCommonFormats) {
  struct Case {
    const char* what;
    // Points at the static keys above, which stay in place for the whole suite.
    const ClientKey* key;
    std::string passphrase;
    std::string err;  // empty: decodes
  };
  // A missing passphrase and a wrong one give different errors, so a caller can tell when to ask
  // for one and when to ask again. A passphrase given for an unprotected key is an error too and
  // is not silently ignored.
  const std::vector<Case> cases = {
      {"ed25519, OpenSSH format", &ed25519_, "", ""},
      {"ecdsa, OpenSSH format", &ecdsa_, "", ""},
      {"RSA, PEM", &rsaPem_, "", ""},
      {"RSA, PKCS#8", &rsaPkcs8_, "", ""},
      {"ed25519 with passphrase", &ed25519Pass_, kPhrase, ""},
      {"RSA PEM with passphrase", &rsaPemPass_, kPhrase, ""},
      {"protected key, no passphrase", &ed25519Pass_, "", "ssh: this private key is passphrase protected"},
      {"protected PEM key, no passphrase", &rsaPemPass_, "", "ssh: this private key is passphrase protected"},
      {"wrong passphrase", &ed25519Pass_, "wrong phrase", "ssh: decryption password incorrect"},
      {"wrong PEM passphrase", &rsaPemPass_, "wrong phrase", "ssh: decryption password incorrect"},
      {"passphrase for a plain key", &ed25519_, kPhrase, "ssh: key is not password protected"},
  };
  for (const auto& c : cases) {
    auto k = decodePrivateKey(c.key->privateText, c.passphrase);
    if (c.err.empty()) {
      ASSERT_TRUE(k) << c.what << ": " << k.error().message;
      // libssh also has key objects holding just the public half; this makes sure that the private
      // part was loaded.
      EXPECT_TRUE(ssh_key_is_private(k->get())) << c.what;
    } else {
      ASSERT_FALSE(k) << c.what;
      EXPECT_EQ(k.error().message, c.err) << c.what;
    }
  }
}

TEST_F(SshKeys, TextThatIsNoPrivateKey) {
  // Without a BEGIN line the text counts as no key, and that includes the one-line public key
  // below. Text with a BEGIN line of the wrong kind gets another error, which names the label.
  EXPECT_EQ(decodePrivateKey("just some text", "").error().message, "ssh: no key found");
  EXPECT_EQ(decodePrivateKey(ed25519_.publicLine, "").error().message, "ssh: no key found");
  EXPECT_EQ(decodePrivateKey("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "").error().message,
            "ssh: unsupported key type \"PUBLIC KEY\"");
  // A damaged body: the armour is right, the content is not.
  std::string broken = ed25519_.privateText;
  // Overwrites the first 40 characters after the BEGIN line with as many others, so the armour and
  // line lengths stay right. "A" is a valid base64 character, so the failure comes from the
  // decoded content and not from the alphabet.
  broken.replace(broken.find('\n') + 1, 40, std::string(40, 'A'));
  auto k = decodePrivateKey(broken, "");
  ASSERT_FALSE(k);
  // The damaged key text contains a run of A's, so finding "AAAA" in the message would mean that
  // the error quotes the key body.
  EXPECT_EQ(k.error().message.find("AAAA"), std::string::npos);
}

TEST_F(SshKeys, ChoosesExactlyOneMethod) {
  const std::string missing = dir_ + "/no-such-key";
  struct Case {
    const char* what;
    Profile profile;
    std::string password, key, passphrase;
    std::string err;  // empty: succeeds
    // The default only fills in rows that expect an error, where the kind is not compared.
    AuthMethod::Kind kind = AuthMethod::Kind::Password;
  };
  Profile pw;
  pw.AuthType = "password";
  Profile empty;
  Profile odd;
  odd.AuthType = "Key";  // only exactly "key" selects a key
  // AuthType alone decides the kind: the other kind's credential is ignored, even if it is the
  // only one given. The row with a pasted key and a missing KeyPath can succeed only if the path
  // is never opened. "~nobody/..." is opened literally, as a relative path, because just a leading
  // "~/" is expanded.
  const std::vector<Case> cases = {
      {"password", pw, "secret", "", "", "", AuthMethod::Kind::Password},
      {"empty auth type means password", empty, "secret", "", "", "", AuthMethod::Kind::Password},
      {"other spelling means password", odd, "secret", "", "", "", AuthMethod::Kind::Password},
      {"password kind ignores a pasted key", pw, "", ed25519_.privateText, "", "password is required"},
      {"pasted key", keyProfile(), "", ed25519_.privateText, "", "", AuthMethod::Kind::PublicKey},
      {"pasted key wins over KeyPath, file not read", keyProfile(missing), "", ed25519_.privateText, "", "",
       AuthMethod::Kind::PublicKey},
      {"key from KeyPath", keyProfile(rsaPem_.privatePath), "", "", "", "", AuthMethod::Kind::PublicKey},
      {"key from KeyPath with passphrase", keyProfile(ed25519Pass_.privatePath), "", "", kPhrase, "",
       AuthMethod::Kind::PublicKey},
      {"key kind ignores a password", keyProfile(), "secret", "", "", "private key is required"},
      {"missing key file", keyProfile(missing), "", "", "", "open " + missing + ": No such file or directory"},
      {"another user's ~ is not expanded", keyProfile("~nobody/id_ed25519"), "", "", "",
       "open ~nobody/id_ed25519: No such file or directory"},
      {"wrong passphrase", keyProfile(), "", ed25519Pass_.privateText, "nope", "ssh: decryption password incorrect"},
  };
  for (const auto& c : cases) {
    auto m = sshAuthMethods(c.password, c.key, c.passphrase, c.profile);
    if (c.err.empty()) {
      ASSERT_TRUE(m) << c.what << ": " << m.error().message;
      // Exactly one method, so a refused key is not followed by an attempt with the password.
      ASSERT_EQ(m->size(), 1u) << c.what;
      EXPECT_EQ(m->front().kind, c.kind) << c.what;
      if (c.kind == AuthMethod::Kind::Password) {
        EXPECT_EQ(m->front().password, c.password);
      } else {
        // The key is already decoded at this point, so a bad key or passphrase is reported before
        // there is any connection.
        EXPECT_TRUE(m->front().key) << c.what;
      }
    } else {
      ASSERT_FALSE(m) << c.what;
      EXPECT_EQ(m.error().message, c.err) << c.what;
    }
  }
}

// "~/" in KeyPath is the home folder (an imported IdentityFile, or a path
// typed in the editor, often starts so).
TEST_F(SshKeys, KeyPathInTheHomeFolder) {
  // Uses the key's own folder as HOME: for /tmp/k/ed25519, HOME becomes /tmp/k and KeyPath becomes
  // "~/ed25519".
  const std::string path = ed25519_.privatePath;
  const size_t slash = path.rfind('/');
  const char* oldHome = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards oldHome is only
  // tested for null, to tell an unset HOME from an empty one.
  const std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", path.substr(0, slash).c_str(), 1);
  // Both lookups run while HOME is changed, and HOME is put back before the first ASSERT, since a
  // failing ASSERT leaves the test and would pass the changed HOME on to later ones.
  auto m = sshAuthMethods("", "", "", keyProfile("~/" + path.substr(slash + 1)));
  auto missing = sshAuthMethods("", "", "", keyProfile("~/no-such-key"));
  if (oldHome) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->front().kind, AuthMethod::Kind::PublicKey);
  ASSERT_FALSE(missing);
  // The error names the expanded path, so the user sees which file was really looked for.
  EXPECT_EQ(missing.error().message, "open " + path.substr(0, slash) + "/no-such-key: No such file or directory");
}

TEST_F(SshKeys, ErrorsNeverQuoteSecrets) {
  const std::string phrase = "s3cr3t-phrase-xyz";
  std::vector<std::string> errors;
  // The phrase takes three routes to an error: as a passphrase for a key without one, as a wrong
  // passphrase, and as part of the key text itself. Finding "BEGIN" would mean that the key's
  // armour was quoted.
  errors.push_back(decodePrivateKey(ed25519_.privateText, phrase).error().message);
  errors.push_back(decodePrivateKey(ed25519Pass_.privateText, phrase).error().message);
  errors.push_back(decodePrivateKey("garbage " + phrase, "").error().message);
  for (const auto& e : errors) {
    EXPECT_EQ(e.find(phrase), std::string::npos) << e;
    EXPECT_EQ(e.find("BEGIN"), std::string::npos) << e;
  }
}

TEST(SshClientConfig, SecretComesFromTheStoreOnlyWhenReferenced) {
  // Stands in for the keyring and counts the reads, so the test can show when the store is left
  // alone.
  struct FakeStore : vt::secret::Store {
    int gets = 0;
    vt::Status Set(const std::string&, const vt::models::SecretPayload&) override { return vt::ok(); }
    vt::Result<vt::models::SecretPayload> Get(const std::string& n) override {
      gets++;
      // One name behaves like an entry that has been deleted; any other name returns a payload
      // with just a password.
      if (n == "profile:gone") return vt::fail("secret not found in keyring");
      return vt::models::SecretPayload{"from-store", "", ""};
    }
    vt::Status Delete(const std::string&) override { return vt::ok(); }
  } store;

  Profile p;
  p.AuthType = "password";
  p.Username = "";
  // No reference: empty payload, store untouched, so the password is missing.
  auto c = vt::ssh::SSHClientConfig(&store, "/tmp/kh", p);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "password is required");
  EXPECT_EQ(store.gets, 0);

  p.SecretRef = "profile:x";
  c = vt::ssh::SSHClientConfig(&store, "/tmp/kh", p);
  ASSERT_TRUE(c) << c.error().message;
  // One read for one configuration, although a payload can hold more than one secret.
  EXPECT_EQ(store.gets, 1);
  EXPECT_EQ(c->user, "");  // sent as stored, also when empty
  ASSERT_EQ(c->auth.size(), 1u);
  EXPECT_EQ(c->auth[0].password, "from-store");
  // The configuration comes with its host key check already set, so a caller does not have to add
  // one.
  EXPECT_TRUE(c->hostKeyCallback);
  EXPECT_EQ(c->timeout, std::chrono::seconds(5));

  p.SecretRef = "profile:gone";
  c = vt::ssh::SSHClientConfig(&store, "/tmp/kh", p);
  ASSERT_FALSE(c);
  // The store's own message is passed on as it is. It is not replaced by "password is required",
  // which would hide that the saved secret has gone.
  EXPECT_EQ(c.error().message, "secret not found in keyring");
}

}  // namespace
