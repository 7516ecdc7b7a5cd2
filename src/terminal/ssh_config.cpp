/*
 * Turns a profile and its secrets into the settings for an SSH connection, and can try them out
 * against a host. The secrets come from the secret store or straight from the caller; both ways
 * meet in SSHClientConfigWithPayload, which picks one auth method and installs the host key check.
 * Key text is examined before libssh parses it, so that an error can name its cause. The host key
 * check keeps what it learns in the known hosts file, which it reads again at each call.
 */
#include "terminal/ssh_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"
#include "secret/secret.h"

namespace vt::terminal {

namespace {

using Clock = std::chrono::steady_clock;

// Reads until end of file, retrying after a signal. The error of a failed open is passed on as it
// is, because trustOnFirstUseCallback tells a missing file from an unreadable one by its kind.
Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(sysError("read " + path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".", so the result is never empty.
std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads an SSH string at `pos` of `b`.
bool readString(const std::string& b, size_t& pos, std::string& out) {
  // The string is a 4-byte big-endian length and then that many bytes: 00 00 00 04 followed by
  // "none" sets `out` to "none" and moves `pos` on by 8.
  if (b.size() < pos + 4) return false;
  uint32_t n = (uint32_t(uint8_t(b[pos])) << 24) | (uint32_t(uint8_t(b[pos + 1])) << 16) |
               (uint32_t(uint8_t(b[pos + 2])) << 8) | uint32_t(uint8_t(b[pos + 3]));
  pos += 4;
  // Compared by subtraction, which cannot wrap because the first check showed that `pos` is within
  // `b`; a huge length is refused here.
  if (n > b.size() - pos) return false;
  out = b.substr(pos, n);
  pos += n;
  return true;
}

struct KeyArmor {
  std::string label;   // "OPENSSH PRIVATE KEY", "RSA PRIVATE KEY", ...
  // Taken from the cipher name, the label or a header line, depending on the label.
  bool encrypted = false;
};

// Looks at the armour of a private key to tell whether it is encrypted, so
// the errors can say what is wrong (libssh only says that it failed).
Result<KeyArmor> inspectKey(const std::string& text) {
  const std::string begin = "-----BEGIN ";
  size_t b = text.find(begin);
  if (b == std::string::npos) return fail("ssh: no key found");
  size_t labelEnd = text.find("-----", b + begin.size());
  size_t eol = text.find('\n', b);
  // The label has to end on the line it began on; dashes further down do not count.
  if (labelEnd == std::string::npos || (eol != std::string::npos && labelEnd > eol)) return fail("ssh: no key found");
  KeyArmor a;
  a.label = text.substr(b + begin.size(), labelEnd - b - begin.size());
  size_t endMark = text.find("-----END ", labelEnd);
  if (endMark == std::string::npos) return fail("ssh: no key found");
  std::string body = text.substr(eol == std::string::npos ? endMark : eol + 1,
                                 endMark - (eol == std::string::npos ? endMark : eol + 1));

  if (a.label == "OPENSSH PRIVATE KEY") {
    std::string b64;
    for (char c : body)
      if (!std::isspace(static_cast<unsigned char>(c))) b64 += c;
    auto raw = knownhosts::base64Decode(b64);
    // The explicit length keeps the closing NUL, which is part of the magic and would be lost when
    // building from a plain C string.
    static const std::string magic("openssh-key-v1\0", 15);
    std::string cipher;
    size_t pos = magic.size();
    // The cipher name is the first field after the magic. Data shorter than the magic fails the
    // comparison, so readString runs only once the magic has matched.
    if (!raw || raw->compare(0, magic.size(), magic) != 0 || !readString(*raw, pos, cipher))
      return fail("ssh: cannot decode private key");
    a.encrypted = cipher != "none";
    return a;
  }
  // Tested before the general suffix below, which this label matches too; there it would be judged
  // by a header it does not carry.
  if (a.label == "ENCRYPTED PRIVATE KEY") {
    a.encrypted = true;
    return a;
  }
  if (a.label.ends_with("PRIVATE KEY")) {
    a.encrypted = body.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
    return a;
  }
  return fail("ssh: unsupported key type \"" + a.label + "\"");
}

}  // namespace

// Passphrase and key must agree: a missing passphrase and a needless one are both refused before
// libssh is called.
Result<std::shared_ptr<ssh_key_struct>> decodePrivateKey(const std::string& text, const std::string& passphrase) {
  auto armor = inspectKey(text);
  if (!armor) return fail(armor.error());
  if (armor->encrypted && passphrase.empty()) return fail("ssh: this private key is passphrase protected");
  if (!armor->encrypted && !passphrase.empty()) return fail("ssh: key is not password protected");
  ssh_key key = nullptr;
  // The passphrase is always passed (empty for a plain key) so that no
  // library falls back to asking on a terminal.
  int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase.c_str(), nullptr, nullptr, &key);
  if (rc != SSH_OK || !key) {
    if (key) ssh_key_free(key);
    return fail(armor->encrypted ? "ssh: decryption password incorrect" : "ssh: cannot decode private key");
  }
  if (!ssh_key_is_private(key)) {
    ssh_key_free(key);
    return fail("ssh: no key found");
  }
  // From here the last owner frees the key; the failure paths above free it by hand.
  return std::shared_ptr<ssh_key_struct>(key, ssh_key_free);
}

Result<std::vector<AuthMethod>> sshAuthMethods(const std::string& password, const std::string& privateKey,
                                               const std::string& passphrase, const models::Profile& profile) {
  // Every AuthType other than "key" means a password. Key text from the caller wins over KeyPath,
  // whose file is read only when that text is empty.
  AuthMethod m;
  if (profile.AuthType == "key") {
    std::string keyText = privateKey;
    if (keyText.empty() && !profile.KeyPath.empty()) {
      auto file = readWholeFile(profile.KeyPath);
      if (!file) return fail(file.error());
      keyText = std::move(*file);
    }
    if (keyText.empty()) return fail("private key is required");
    auto key = decodePrivateKey(keyText, passphrase);
    // Done before the result is checked, so the local key text is wiped after a failed decode as
    // well.
    if (!keyText.empty()) explicit_bzero(keyText.data(), keyText.size());
    if (!key) return fail(key.error());
    m.kind = AuthMethod::Kind::PublicKey;
    m.key = std::move(*key);
  } else {
    if (password.empty()) return fail("password is required");
    m.kind = AuthMethod::Kind::Password;
    m.password = password;
  }
  return std::vector<AuthMethod>{std::move(m)};
}

Result<ClientConfig> SSHClientConfigWithPayload(const std::string& password, const std::string& privateKey,
                                                const std::string& passphrase, const std::string& knownHostsPath,
                                                const models::Profile& profile) {
  auto auth = sshAuthMethods(password, privateKey, passphrase, profile);
  if (!auth) return fail(auth.error());
  ClientConfig cfg;
  cfg.user = profile.Username;
  cfg.auth = std::move(*auth);
  cfg.hostKeyCallback = trustOnFirstUseCallback(knownHostsPath);
  cfg.timeout = kConnectTimeout;
  cfg.knownHostsPath = knownHostsPath;
  return cfg;
}

Result<ClientConfig> SSHClientConfig(secret::Store* secrets, const std::string& knownHostsPath,
                                     const models::Profile& profile) {
  models::SecretPayload payload;
  // Without a SecretRef the store is not needed and may be null; a key profile can then still take
  // its key from KeyPath.
  if (!profile.SecretRef.empty()) {
    if (!secrets) return fail("secret store is not available");
    auto got = secrets->Get(profile.SecretRef);
    if (!got) return fail(got.error());
    payload = std::move(*got);
  }
  return SSHClientConfigWithPayload(payload.Password, payload.PrivateKey, payload.Passphrase, knownHostsPath,
                                    profile);
}

Status appendKnownHost(const std::string& path, const std::string& hostname, const knownhosts::PublicKey& key) {
  std::string line = knownhosts::formatLine(hostname, key) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("open " + path, errno));
  // One write in append mode: concurrent first connections to the same host
  // may both add a line, but lines never interleave.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  int werr = errno;
  if (n < 0) {
    ::close(fd);
    return fail(sysError("write " + path, werr));
  }
  if (static_cast<size_t>(n) != line.size()) {
    ::close(fd);
    return fail("write " + path + ": short write");
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return fail(sysError("close " + path, errno));
  return ok();
}

// The callback holds its own copy of `path`, so it may outlive the argument.
HostKeyCallback trustOnFirstUseCallback(const std::string& path) {
  return [path](const std::string& hostname, const std::string& /*remote*/,
                const knownhosts::PublicKey& key) -> Status {
    // The append can create the file but not its folder.
    if (auto st = mkdirAll(parentDir(path), 0700); !st) return st;
    auto text = readWholeFile(path);
    if (!text) {
      // A missing file means no host is known yet. Other read errors refuse the connection, so an
      // unreadable file is not taken for an empty one.
      if (text.error().is(ErrorKind::NotFound)) return appendKnownHost(path, hostname, key);
      return fail(text.error());
    }
    auto db = knownhosts::KnownHosts::parse(*text, path);
    if (!db) return fail(db.error());
    switch (db->check(hostname, key)) {
      case knownhosts::Verdict::Known:
        return ok();
      case knownhosts::Verdict::Revoked:
        return fail("knownhosts: key is revoked");
      // A changed key is refused and the file left alone; only an unknown host adds a line.
      case knownhosts::Verdict::Mismatch:
        return fail("knownhosts: key mismatch");
      case knownhosts::Verdict::Unknown:
        return appendKnownHost(path, hostname, key);
    }
    return fail("knownhosts: cannot judge key");
  };
}

// Logs in and opens a session channel without running a command. It uses the ordinary host key
// callback, so testing a new host can record its key.
Status TestSSHConnection(const Context& ctx, const std::string& password, const std::string& privateKey,
                         const std::string& passphrase, const TestConnectionTarget& target) {
  models::Profile p = target.profile;
  if (p.Host.empty()) return fail("profile host is required");
  if (p.Username.empty()) return fail("username is required");
  if (p.Port == 0) p.Port = 22;

  auto cfg = SSHClientConfigWithPayload(password, privateKey, passphrase, target.knownHostsPath, p);
  if (!cfg) return fail(cfg.error());
  auto conn = dialSSH(ctx, sshAddress(p.Host, p.Port), *cfg);
  if (!conn) return fail(conn.error());

  ssh_session s = (*conn)->session();
  ssh_channel ch = ssh_channel_new(s);
  if (!ch) return fail(std::string("ssh: cannot open channel: ") + ssh_get_error(s));
  // Fixed before the loop, so all the waits share one time limit.
  const auto deadline = Clock::now() + cfg->handshakeTimeout;
  int rc;
  while ((rc = ssh_channel_open_session(ch)) == SSH_AGAIN) {
    if (auto st = waitSession(ctx, s, deadline); !st) {
      ssh_channel_free(ch);
      return fail("ssh: cannot open channel: " + st.error().message, st.error().kind);
    }
  }
  if (rc != SSH_OK) {
    // Copied before the cleanup, as the text belongs to the session.
    std::string why = ssh_get_error(s);
    ssh_channel_free(ch);
    return fail("ssh: cannot open channel: " + why);
  }
  // The channel belongs to the session, so it goes before the connection is closed.
  ssh_channel_close(ch);
  ssh_channel_free(ch);
  (*conn)->close();
  return ok();
}

}  // namespace vt::terminal
