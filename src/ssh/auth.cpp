#include "ssh/auth.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/paths.h"
#include "ssh/prompt.h"

namespace vt::ssh {

namespace {

// Reads an SSH string at `pos` of `b`.
bool readString(const std::string& b, size_t& pos, std::string& out) {
  if (b.size() < pos + 4) return false;
  uint32_t n = (uint32_t(uint8_t(b[pos])) << 24) | (uint32_t(uint8_t(b[pos + 1])) << 16) |
               (uint32_t(uint8_t(b[pos + 2])) << 8) | uint32_t(uint8_t(b[pos + 3]));
  pos += 4;
  if (n > b.size() - pos) return false;
  out = b.substr(pos, n);
  pos += n;
  return true;
}

struct KeyArmor {
  std::string label;   // "OPENSSH PRIVATE KEY", "RSA PRIVATE KEY", ...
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
    static const std::string magic("openssh-key-v1\0", 15);
    std::string cipher;
    size_t pos = magic.size();
    if (!raw || raw->compare(0, magic.size(), magic) != 0 || !readString(*raw, pos, cipher))
      return fail("ssh: cannot decode private key");
    a.encrypted = cipher != "none";
    return a;
  }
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

std::string expandHomePath(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return path;
  return std::string(home) + path.substr(1);
}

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
  return std::shared_ptr<ssh_key_struct>(key, ssh_key_free);
}

namespace {

bool isSocket(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Key text that wipes itself when the last method holding it goes.
std::shared_ptr<std::string> secretText(std::string text) {
  return std::shared_ptr<std::string>(new std::string(std::move(text)), [](std::string* t) {
    if (!t->empty()) explicit_bzero(t->data(), t->size());
    delete t;
  });
}

// Decodes `text`, asking for the passphrase while it is missing or wrong.
std::function<Result<std::shared_ptr<ssh_key_struct>>(const Context&)> askingLoader(
    std::shared_ptr<std::string> text, std::string label, std::string firstTry, const AuthSurroundings& env) {
  auto first = secretText(std::move(firstTry));
  return [text, label, first, prompter = env.prompter, remember = env.rememberPassphrase](
             const Context& ctx) -> Result<std::shared_ptr<ssh_key_struct>> {
    if (!first->empty()) {
      if (auto key = decodePrivateKey(*text, *first)) return key;
    }
    bool wrong = !first->empty();
    for (;;) {
      PromptQuestion q;
      q.kind = "passphrase";
      q.name = label;
      q.instruction = wrong ? "wrong passphrase" : "";
      q.prompts = {PromptField{"Passphrase", false}};
      q.canRemember = static_cast<bool>(remember);
      auto reply = prompter->ask(ctx, q);
      if (!reply) return fail("ssh: no passphrase for " + label + ": " + reply.error().message, reply.error().kind);
      std::string pass = reply->answers.empty() ? std::string() : reply->answers.front();
      const bool keep = reply->remember;
      reply->wipe();
      auto key = decodePrivateKey(*text, pass);
      if (key && keep && remember) (void)remember(pass);
      if (!pass.empty()) explicit_bzero(pass.data(), pass.size());
      if (key) return key;
      wrong = true;
    }
  };
}

}  // namespace

std::string findAgentSocket(const std::string& configured, const AuthSurroundings& env) {
  if (!configured.empty()) return configured;
  if (!env.agentSocket.empty()) return env.agentSocket;
  if (env.runtimeDir.empty()) return "";
  for (const char* name : {"gcr/ssh", "keyring/ssh", "ssh-agent.socket", "openssh_agent"}) {
    std::string p = env.runtimeDir + "/" + name;
    if (isSocket(p)) return p;
  }
  return "";
}

Result<std::vector<AuthMethod>> sshAuthMethods(const std::string& password, const std::string& privateKey,
                                               const std::string& passphrase, const models::Profile& profile) {
  return sshAuthMethods(password, privateKey, passphrase, profile, AuthSurroundings{});
}

Result<std::vector<AuthMethod>> sshAuthMethods(const std::string& password, const std::string& privateKey,
                                               const std::string& passphrase, const models::Profile& profile,
                                               const AuthSurroundings& env) {
  AuthMethod m;
  if (profile.AuthType == "agent") {
    std::vector<AuthMethod> out;
    // The socket an imported ~/.ssh/config names (IdentityAgent) comes first.
    std::string sock = findAgentSocket(profile.IdentityAgent, env);
    if (!sock.empty()) {
      m.kind = AuthMethod::Kind::Agent;
      m.agentSocket = sock;
      m.label = sock;
      out.push_back(std::move(m));
    }
    // As OpenSSH does: the default key files when the agent has no key the
    // server takes. Read only when they are tried.
    if (!env.home.empty()) {
      for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
        std::string path = env.home + "/.ssh/" + name;
        if (::access(path.c_str(), R_OK) != 0) continue;
        AuthMethod k;
        k.kind = AuthMethod::Kind::PublicKey;
        k.label = path;
        AuthSurroundings noRemember = env;
        noRemember.rememberPassphrase = nullptr;
        k.loadKey = [path, noRemember](const Context& ctx) -> Result<std::shared_ptr<ssh_key_struct>> {
          auto file = readFile(path);
          if (!file) return fail(file.error());
          auto text = secretText(std::move(*file));
          auto armor = inspectKey(*text);
          if (!armor) return fail(path + ": " + armor.error().message);
          if (!armor->encrypted) return decodePrivateKey(*text, "");
          if (!noRemember.prompter) return fail("ssh: " + path + " is passphrase protected");
          return askingLoader(text, path, "", noRemember)(ctx);
        };
        out.push_back(std::move(k));
      }
    }
    if (out.empty())
      return fail(
          "no SSH agent found: SSH_AUTH_SOCK is not set and no agent socket is under $XDG_RUNTIME_DIR "
          "(gcr/ssh, keyring/ssh, ssh-agent.socket, openssh_agent); start ssh-agent or the desktop's key agent");
    return out;
  }
  if (profile.AuthType == "key") {
    std::string keyText = privateKey;
    if (keyText.empty() && !profile.KeyPath.empty()) {
      auto file = readFile(expandHomePath(profile.KeyPath));
      if (!file) return fail(file.error());
      keyText = std::move(*file);
    }
    if (keyText.empty()) return fail("private key is required");
    auto key = decodePrivateKey(keyText, passphrase);
    if (!key && env.prompter) {
      auto armor = inspectKey(keyText);
      if (armor && armor->encrypted) {
        // Missing or wrong: asked for when the server is ready for the key.
        m.kind = AuthMethod::Kind::PublicKey;
        m.label = profile.KeyPath.empty() ? "the profile's key" : profile.KeyPath;
        m.loadKey = askingLoader(secretText(std::move(keyText)), m.label, passphrase, env);
        return std::vector<AuthMethod>{std::move(m)};
      }
    }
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

}  // namespace vt::ssh
