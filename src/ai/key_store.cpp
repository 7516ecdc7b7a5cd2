#include "ai/key_store.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "ai/plan.h"
#include "base/json.h"
#include "secret/secret.h"

namespace vt::ai {

namespace {

void wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

Result<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return notFound();
    return fail(sysError("open " + path, err));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      wipe(out);
      return fail(sysError("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // A key file is a few hundred bytes; anything huge is not one.
    if (out.size() > (1u << 20)) {
      ::close(fd);
      wipe(out);
      return fail("read " + path + ": file too large");
    }
  }
  explicit_bzero(buf, sizeof buf);
  ::close(fd);
  return out;
}

bool blank(const std::string& s) { return trimSpace(s).empty(); }

}  // namespace

bool isKeyMissing(const Error& e) { return e.is(ErrorKind::NotFound) || e.message == secret::kNotFoundText; }

KeyStore::KeyStore(secret::Store* secrets, std::string dataDir) : secrets_(secrets), dataDir_(std::move(dataDir)) {}

std::string KeyStore::legacyPath() const { return dataDir_ + "/" + kLegacyKeyFileName; }

Result<models::SecretPayload> KeyStore::readLegacy() const {
  auto text = readSmallFile(legacyPath());
  if (!text) return fail(text.error());
  auto j = parseJSON(*text);
  wipe(*text);
  // The parser's message quotes the text it read, which is the key.
  if (!j) return fail("AI key file " + legacyPath() + " is not valid JSON");
  models::SecretPayload p;
  if (!models::fromJSON(*j, p)) return fail("AI key file " + legacyPath() + " is not valid JSON");
  return p;
}

Status KeyStore::removeLegacy() const {
  if (::unlink(legacyPath().c_str()) != 0 && errno != ENOENT) return fail(sysError("remove " + legacyPath(), errno));
  return ok();
}

Status KeyStore::Store(const std::string& key) {
  std::string k = trimSpace(key);
  if (k.empty()) return fail("AI API key is required");
  models::SecretPayload p;
  p.Password = std::move(k);
  Status st = secrets_->Set(kKeySecretName, p);
  wipe(p.Password);
  if (!st) return st;
  return removeLegacy();
}

Status KeyStore::Delete() {
  Status fromKeyring = secrets_->Delete(kKeySecretName);
  Status fromFile = removeLegacy();
  if (!fromKeyring && !isKeyMissing(fromKeyring.error())) return fromKeyring;
  return fromFile;
}

Result<models::SecretPayload> KeyStore::Payload() {
  auto legacy = readLegacy();
  if (legacy && !blank(legacy->Password)) return legacy;
  auto stored = secrets_->Get(kKeySecretName);
  if (!stored) return stored;
  if (!blank(stored->Password)) return stored;
  if (!legacy) return fail(legacy.error());
  return models::SecretPayload{};
}

bool KeyStore::Usable() {
  auto p = Payload();
  return p && !blank(p->Password);
}

Result<std::string> KeyStore::Get() {
  auto p = Payload();
  if (!p) {
    if (isKeyMissing(p.error())) return std::string();
    return fail(p.error());
  }
  return p->Password;
}

bool KeyStore::Configured() {
  if (auto legacy = readLegacy(); legacy && !blank(legacy->Password)) return true;
  // An item that can be read without an unlock prompt is read, so one whose
  // password is empty does not count; one behind a locked collection is
  // taken on trust rather than asking for the keyring password at start.
  auto peek = secrets_->Peek(kKeySecretName);
  if (!peek) return false;
  if (!*peek) return true;
  bool usable = !blank((*peek)->Password);
  wipe((*peek)->Password);
  return usable;
}

std::string cutContext(std::string_view text, int64_t maxBytes) {
  if (maxBytes < 0) maxBytes = 0;
  if (text.size() <= static_cast<uint64_t>(maxBytes)) return std::string(text);
  size_t start = text.size() - static_cast<size_t>(maxBytes);
  // Continuation bytes (10xxxxxx) belong to the character before the cut.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) start++;
  return std::string(text.substr(start));
}

}  // namespace vt::ai
