#pragma once
// Keyring layer under KeyringStore: items of the Secret Service identified by
// the attributes "service" and "username", reached through libsecret.
#include <optional>
#include <string>

#include "base/error.h"

namespace vt::secret::keyring {

inline constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
inline constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";
inline constexpr const char* kContentType = "text/plain; charset=utf8";

// Creates or replaces the item (service, user) with `label` and `value`.
Status set(const std::string& service, const std::string& user, const std::string& label,
           const std::string& value);
// The value of the first item (service, user); "secret not found in keyring"
// when there is none.
Result<std::string> get(const std::string& service, const std::string& user);
// Deletes the first item (service, user); "secret not found in keyring" when
// there is none.
Status remove(const std::string& service, const std::string& user);
// Whether any item (service, user) exists in any collection, locked or not.
// Asks for no unlock and reads no secret.
Result<bool> exists(const std::string& service, const std::string& user);
// The value of the first item (service, user) that can be read without an
// unlock prompt; nullopt when every such item is locked; "secret not found in
// keyring" when there is none. Asks for no unlock.
Result<std::optional<std::string>> peek(const std::string& service, const std::string& user);

}  // namespace vt::secret::keyring
