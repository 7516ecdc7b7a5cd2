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
// Every operation's error when nothing holds the Secret Service's name on the
// session bus (and the bus could not start one). The page recognises this
// text to say it in the user's language.
inline constexpr const char* kNoSecretService =
    "no keyring answers on the session bus (org.freedesktop.secrets): install gnome-keyring and log in again";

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
