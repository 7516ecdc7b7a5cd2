/*
 * Stores payloads as JSON text through the keyring layer, with the store's service name and the
 * secret's name as the key. Set serialises, hands the text over and wipes it; Get and Peek fetch,
 * parse, wipe, then decode. Delete and Exists pass straight through and handle no payload text.
 */
#include "secret/secret.h"

#include <cstring>

#include "base/json.h"
#include "secret/keyring.h"

namespace vt::secret {

namespace {

// The JSON parser quotes the text it choked on ("last read: '...'"); in a
// secret that text is part of the secret, so it is cut off.
Error decodingError(Error e) {
  // With "bad value; last read: 'abc'" only "bad value" remains; a message without the marker
  // stays whole.
  auto cut = e.message.find("; last read:");
  if (cut != std::string::npos) e.message.resize(cut);
  return e;
}

// Overwrites a buffer that held secret text before it is released.
void wipe(std::string& s) {
  // A plain memset just before release may be optimised away; explicit_bzero is not.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

Result<bool> Store::Exists(const std::string& name) {
  auto p = Get(name);
  if (p) return true;
  // Only a missing item means false; other failures stay errors, so an unreachable keyring does
  // not look like an absent secret.
  if (p.error().message == kNotFoundText || p.error().is(ErrorKind::NotFound)) return false;
  return fail(p.error());
}

Result<std::optional<models::SecretPayload>> Store::Peek(const std::string& name) {
  auto p = Get(name);
  if (!p) return fail(p.error());
  return std::optional<models::SecretPayload>(std::move(*p));
}

KeyringStore::KeyringStore(std::string service) : service_(std::move(service)) {}

std::unique_ptr<KeyringStore> KeyringStore::NewKeyringStore() { return std::make_unique<KeyringStore>("skarrow"); }

Status KeyringStore::Set(const std::string& name, const models::SecretPayload& payload) {
  auto text = dumpJSON(models::toJSON(payload));
  if (!text) return fail(text.error());
  std::string label = "Password for '" + name + "' on '" + service_ + "'";
  Status st = keyring::set(service_, name, label, *text);
  wipe(*text);
  return st;
}

Result<models::SecretPayload> KeyringStore::Get(const std::string& name) {
  auto text = keyring::get(service_, name);
  if (!text) return fail(text.error());
  auto j = parseJSON(*text);
  // Wiped before the parse result is checked, so the early error returns are covered too.
  wipe(*text);
  if (!j) return fail(decodingError(j.error()));
  models::SecretPayload p;
  if (auto st = models::fromJSON(*j, p); !st) return fail(decodingError(st.error()));
  return p;
}

Status KeyringStore::Delete(const std::string& name) { return keyring::remove(service_, name); }

Result<bool> KeyringStore::Exists(const std::string& name) { return keyring::exists(service_, name); }

Result<std::optional<models::SecretPayload>> KeyringStore::Peek(const std::string& name) {
  auto text = keyring::peek(service_, name);
  if (!text) return fail(text.error());
  // Success with an empty optional: the item exists but is locked.
  if (!*text) return std::optional<models::SecretPayload>();
  std::optional<models::SecretPayload> out(std::in_place);
  auto j = parseJSON(**text);
  wipe(**text);
  // Decoding errors are dropped here, unlike in Get.
  if (j) (void)models::fromJSON(*j, *out);
  return out;
}

}  // namespace vt::secret
