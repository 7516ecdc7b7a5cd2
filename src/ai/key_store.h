#pragma once
// The AI service's key: kept in the keyring under one secret name, never in
// config.json. Earlier installations kept it in a file in the data
// directory; that file is still read, and removed once the key is stored
// again or cleared.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "models/models.h"

namespace vt::secret { class Store; }

namespace vt::ai {

inline constexpr const char* kKeySecretName = "ai:openai-compatible";
inline constexpr const char* kLegacyKeyFileName = "ai-secret.json";

class KeyStore {
 public:
  KeyStore(secret::Store* secrets, std::string dataDir);

  // Stores the trimmed key; a blank one is refused and changes nothing.
  Status Store(const std::string& key);
  // Removes the key from the keyring and the legacy file. A key that is not
  // there is no error; any other failure is, so a keyring that could not
  // delete never looks cleared.
  Status Delete();
  // A non-blank key can be read (this may ask to unlock the keyring).
  bool Usable();
  // The key as found; empty when there is none anywhere.
  Result<std::string> Get();
  // Where the key is: the legacy file first, then the keyring. A missing
  // key is a not-found error (the file's or the keyring's).
  Result<models::SecretPayload> Payload();
  // Whether a key is stored, learnt without reading the keyring's secret,
  // so it never asks to unlock it: true when the legacy file holds a key or
  // a keyring item of the key's name exists (its content unchecked).
  bool Configured();

  std::string legacyPath() const;

 private:
  Result<models::SecretPayload> readLegacy() const;
  Status removeLegacy() const;

  secret::Store* secrets_;
  std::string dataDir_;
};

// Whether an error says the key is simply not there.
bool isKeyMissing(const Error& e);

// The end of `text` that fits in `maxBytes`, starting on a character
// boundary so the cut never leaves half a UTF-8 sequence.
std::string cutContext(std::string_view text, int64_t maxBytes);

}  // namespace vt::ai
