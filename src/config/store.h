#pragma once
// Configuration store: the user's connection profiles and the application
// settings in one JSON document, "config.json", in the data directory.
//
// The in-memory state is the truth while the program runs; every change
// rewrites the whole document before the operation returns. Readers share
// the lock; writers hold it exclusively across the write of the file, so two
// writes never interleave and no reader sees a half-made change. Every
// result is a copy.
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/models.h"

namespace vt::config {

// Public base URL of the OpenAI API, the default chat-completion service.
inline constexpr const char* kDefaultAIBaseURL = "https://api.openai.com/v1";

class Store {
 public:
  // `dataDir` empty means the default: the user's configuration directory
  // joined with "skarrow". Fails when that directory cannot be determined or
  // made, or when an existing "config.json" cannot be read or decoded (the
  // file is then left untouched).
  static Result<std::unique_ptr<Store>> NewStore(const std::string& dataDir);

  std::string DataDir() const;
  std::string KnownHostsPath() const;
  std::string LogDir() const;

  // Sorted copy: priority (clamped to 1..10) highest first, then lower-cased
  // name. The stored order is never changed.
  Result<std::vector<models::Profile>> ListProfiles() const;
  Result<models::Profile> GetProfile(const std::string& id) const;
  // On a failed write the change stays in memory and the write's error is
  // returned; the file keeps its previous content.
  Result<models::Profile> CreateProfile(models::Profile p);
  Result<models::Profile> UpdateProfile(models::Profile p);
  Status DeleteProfile(const std::string& id);
  Result<models::AppSettings> GetSettings() const;
  Result<models::AppSettings> UpdateSettings(models::AppSettings s);

  static int64_t normalizePriority(int64_t priority);
  static models::AISettings normalizeAISettings(models::AISettings ai);
  static models::AppSettings defaultSettings(const std::string& dataDir);
  static models::AISettings defaultAISettings();

 private:
  // The on-disk document, keys in this order.
  struct diskState {
    NullableList<models::Profile> profiles;  // null until the first profile
    models::AppSettings settings;
    std::optional<std::map<std::string, std::string>> meta;  // omitted when empty
  };

  Store() = default;
  Status load();
  Status persistLocked();

  mutable std::shared_mutex mu;
  std::string path;
  std::string dataDir;
  diskState state;
};

}  // namespace vt::config
