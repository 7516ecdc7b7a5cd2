// Placeholder until the keyring store lands.
#include "secret/secret.h"

namespace vt::secret {
KeyringStore::KeyringStore(std::string service) : service_(std::move(service)) {}
Status KeyringStore::Set(const std::string&, const models::SecretPayload&) { return fail("not implemented"); }
Result<models::SecretPayload> KeyringStore::Get(const std::string&) { return fail("secret not found in keyring"); }
Status KeyringStore::Delete(const std::string&) { return fail("secret not found in keyring"); }
}  // namespace vt::secret
