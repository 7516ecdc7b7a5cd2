/*
 * Keeps profiles and settings in memory and mirrors them to one JSON file. NewStore fills in
 * defaults and then loads the file over them, creating it when it is missing. Each change takes
 * the exclusive lock, alters the state and calls persistLocked, which encodes everything and hands
 * the bytes to writeFileDurably. Reads copy under the shared lock, so they wait while a change is
 * being written to disk. The mutex covers threads of this process, and a file lock covers other
 * instances during the write.
 */
#include "config/store.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/json.h"
#include "base/paths.h"
#include "base/uuid.h"

namespace vt::config {
namespace {

constexpr const char* kConfigFileName = "config.json";
constexpr int64_t kDefaultFontSize = 13;
constexpr int64_t kDefaultScrollback = 50000;
constexpr int64_t kDefaultLockTimeout = 300;
constexpr int64_t kDefaultMaxContextBytes = 12000;
constexpr int64_t kMaxContextBytesLimit = 200000;

// White space as the Unicode White_Space property has it (what a user may
// type or paste as "blank"): ASCII blanks, NEL, NBSP and the separators.
bool isSpaceRune(gunichar c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// An empty string counts as blank, which lets CreateProfile test for missing and white-space-only
// values at once. Invalid or cut-off UTF-8 makes the text non-blank, and is caught before
// g_utf8_next_char, which needs a valid character.
bool isBlank(const std::string& s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !isSpaceRune(c)) return false;
    p = g_utf8_next_char(p);
  }
  return true;
}

Status writeAll(int fd, const std::string& data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write " + path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return ok();
}

// Replaces `path` with `data` so that, whatever happens (crash, power loss,
// another instance writing at the same moment), the file holds either its
// old content or the whole new one, never a truncated mix.
//
// The bytes go to `path` + ".tmp", which is flushed to disk before it is
// renamed over the document, and the folder is flushed after the rename.
// Several instances of the program share the data directory; the temporary
// file is locked (and truncated only under the lock) so one instance cannot
// truncate it while another is about to rename it into place.
Status writeFileDurably(const std::string& path, const std::string& dir, const std::string& data) {
  const std::string tmp = path + ".tmp";
  int fd = -1;
  for (;;) {
    // Opened without O_TRUNC, because another instance may hold the lock and still be filling this
    // very file.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(sysError("open " + tmp, errno));
    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      return fail(sysError("lock " + tmp, err));
    }
    // The file we locked must still be the one named tmp: another writer
    // may have renamed it over the document while we waited.
    struct stat a {}, b {};
    // Device and inode together identify the file. If the previous lock holder has renamed it
    // away, the name is missing or points to a newer file, so the loop opens and locks again.
    if (::fstat(fd, &a) == 0 && ::stat(tmp.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) break;
    ::close(fd);
  }
  // The Error argument is built before this closes the descriptor, so close cannot disturb the
  // errno it was made from. The temporary file stays behind, and the next writer truncates and
  // reuses it.
  auto failWith = [&](Error e) {
    ::close(fd);  // also releases the lock
    return fail(std::move(e));
  };
  if (::ftruncate(fd, 0) != 0) return failWith(sysError("truncate " + tmp, errno));
  // A stale temporary file may carry other permission bits.
  if (::fchmod(fd, 0600) != 0) return failWith(sysError("chmod " + tmp, errno));
  if (auto st = writeAll(fd, data, tmp); !st) return failWith(st.error());
  // The data must reach the disk before the rename; otherwise a crash could leave the new name
  // pointing at incomplete content.
  if (::fsync(fd) != 0) return failWith(sysError("sync " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failWith(sysError("rename " + tmp + " " + path, errno));
  // Make the rename itself durable. Some file systems cannot sync a folder
  // (EINVAL); the document is in place either way.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    int rc = ::fsync(dfd);
    // Saved before close, which may change errno.
    int err = errno;
    ::close(dfd);
    if (rc != 0 && err != EINVAL) return failWith(sysError("sync " + dir, err));
  }
  ::close(fd);
  return ok();
}

// A missing or null "meta" leaves out unset, and load then supplies the default. An empty object
// gives a set but empty map, which load keeps. Entries are collected in a local map, so a bad
// value leaves out unchanged.
Status decodeMeta(const Json& doc, std::optional<std::map<std::string, std::string>>& out) {
  if (!doc.is_object()) return ok();
  auto it = doc.find("meta");
  if (it == doc.end() || it->is_null()) return ok();
  if (!it->is_object())
    return fail("json: cannot unmarshal " + jsonTypeName(*it) + " into field diskState.meta of type map[string]string");
  std::map<std::string, std::string> meta;
  for (auto e = it->begin(); e != it->end(); ++e) {
    std::string v;
    if (auto st = decodeValue(e.value(), v, "field diskState.meta of type string"); !st) return st;
    meta[e.key()] = std::move(v);
  }
  out = std::move(meta);
  return ok();
}

std::map<std::string, std::string> defaultMeta() { return {{"storage", "json-v1"}}; }

}  // namespace

// Clamps to 1..10: 0 and negative values become 1, and 42 becomes 10. An unset priority therefore
// ranks with the lowest.
int64_t Store::normalizePriority(int64_t priority) {
  if (priority <= 0) return 1;
  if (priority > 10) return 10;
  return priority;
}

models::AISettings Store::defaultAISettings() {
  models::AISettings ai;
  ai.Enabled = false;
  ai.Provider = "custom";
  ai.BaseURL = kDefaultAIBaseURL;
  ai.Model = "";
  ai.MaxContextBytes = kDefaultMaxContextBytes;
  ai.APIKeyConfigured = false;
  return ai;
}

models::AppSettings Store::defaultSettings(const std::string& dir) {
  models::AppSettings s;
  s.Theme = "dark";
  s.FontFamily = "JetBrains Mono, Menlo, Consolas, monospace";
  s.FontSize = kDefaultFontSize;
  s.ScrollbackPolicy = kDefaultScrollback;
  s.DefaultShell = "";
  s.DataDir = dir;
  s.BlockedCommandRuleIDs = std::vector<std::string>{};
  s.AppLockEnabled = false;
  s.AppLockTimeoutSeconds = kDefaultLockTimeout;
  s.AppLockPasswordHash = "";
  s.AskBeforeClosing = true;
  s.AI = defaultAISettings();
  return s;
}

// Used on both reading and saving, so values outside the limits are corrected either way: a
// context size of 0 becomes 12000 and 500000 becomes 200000.
models::AISettings Store::normalizeAISettings(models::AISettings ai) {
  if (ai.Provider.empty()) ai.Provider = "custom";
  if (ai.BaseURL.empty()) ai.BaseURL = kDefaultAIBaseURL;
  if (ai.MaxContextBytes <= 0) ai.MaxContextBytes = kDefaultMaxContextBytes;
  if (ai.MaxContextBytes > kMaxContextBytesLimit) ai.MaxContextBytes = kMaxContextBytesLimit;
  // The flag is cleared whatever came in, so neither GetSettings nor UpdateSettings passes on a
  // caller's value.
  ai.APIKeyConfigured = false;
  return ai;
}

Result<std::unique_ptr<Store>> Store::NewStore(const std::string& dir) {
  std::string d = dir;
  if (d.empty()) {
    auto cfg = userConfigDir();
    if (!cfg) return fail(cfg.error());
    d = joinPath(*cfg, "skarrow");
  }
  if (auto st = mkdirAll(d, 0700); !st) return fail(st.error());
  // The constructor is private, which rules out std::make_unique here.
  auto s = std::unique_ptr<Store>(new Store());
  s->dataDir = d;
  s->path = joinPath(d, kConfigFileName);
  // The defaults must be in place before load, which writes them out when the file is missing and
  // leaves them standing when it is empty.
  s->state.settings = defaultSettings(d);
  s->state.meta = defaultMeta();
  if (auto st = s->load(); !st) return fail(st.error());
  return s;
}

Status Store::load() {
  // Not shared yet; the lock only keeps persistLocked's contract.
  std::unique_lock lk(mu);
  auto data = readFile(path);
  if (!data) {
    // The first start writes the defaults at once, so a directory that cannot be written to makes
    // NewStore fail here and not at the first change.
    if (data.error().is(ErrorKind::NotFound)) return persistLocked();
    return fail(data.error());
  }
  if (data->empty()) return ok();  // defaults are served; nothing written yet
  auto doc = parseJSON(*data);
  if (!doc) return fail(doc.error());
  // Decoding goes into a separate object, and state is replaced only after every part has
  // succeeded.
  diskState fresh;
  Status st = ObjectReader(*doc, "diskState")
                  .field("profiles", fresh.profiles)
                  .field("settings", fresh.settings)
                  .status();
  if (!st) return st;
  if (auto m = decodeMeta(*doc, fresh.meta); !m) return m;
  // An empty DataDir replaces the whole settings group with defaults, not just that one field.
  if (fresh.settings.DataDir.empty()) fresh.settings = defaultSettings(dataDir);
  if (!fresh.meta) fresh.meta = defaultMeta();
  state = std::move(fresh);
  return ok();
}

// The caller must hold mu exclusively, since the state is read here without locking. The folder is
// created again if it has disappeared, and an encoding error returns before the file is touched.
Status Store::persistLocked() {
  if (auto st = mkdirAll(dataDir, 0700); !st) return st;
  Json doc = Json::object();
  doc["profiles"] = encodeList(state.profiles);
  doc["settings"] = models::toJSON(state.settings);
  if (state.meta && !state.meta->empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : *state.meta) m[k] = v;  // sorted by key
    doc["meta"] = std::move(m);
  }
  auto bytes = dumpJSON(doc, 2);
  if (!bytes) return fail(bytes.error());
  return writeFileDurably(path, dataDir, *bytes);
}

// These getters need no lock: dataDir is set in NewStore before the store is handed out and does
// not change afterwards.
std::string Store::DataDir() const { return dataDir; }
std::string Store::KnownHostsPath() const { return joinPath(dataDir, "known_hosts"); }
std::string Store::LogDir() const { return joinPath(dataDir, "logs"); }

// Only the copy is made under the lock; lower-casing and sorting work on that copy and do not hold
// up writers.
Result<std::vector<models::Profile>> Store::ListProfiles() const {
  std::vector<models::Profile> out;
  {
    std::shared_lock lk(mu);
    if (state.profiles) out = *state.profiles;
  }
  struct Key {
    int64_t priority;
    std::string name;
  };
  // Keys are computed once per profile instead of in every comparison. The sort moves indexes, not
  // profiles, so keys[i] keeps belonging to out[i].
  std::vector<Key> keys;
  keys.reserve(out.size());
  for (const auto& p : out) keys.push_back({normalizePriority(p.Priority), models::lowerUnicode(p.Name)});
  std::vector<size_t> idx(out.size());
  for (size_t i = 0; i < idx.size(); i++) idx[i] = i;
  // Compares clamped priorities, so stored values 42 and 10 tie and the name decides. Profiles "b"
  // with 5, "a" with 0 and "C" with 20 come out as C, b, a. Full ties keep their stored order.
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    if (keys[a].priority != keys[b].priority) return keys[a].priority > keys[b].priority;
    return keys[a].name < keys[b].name;
  });
  std::vector<models::Profile> sorted;
  sorted.reserve(out.size());
  // Moving out of the copy is fine because each index occurs exactly once.
  for (size_t i : idx) sorted.push_back(std::move(out[i]));
  return sorted;
}

Result<models::Profile> Store::GetProfile(const std::string& id) const {
  std::shared_lock lk(mu);
  // The returned copy is made before the lock is released, so no reference into the list escapes.
  if (state.profiles)
    for (const auto& p : *state.profiles)
      if (p.ID == id) return p;
  return notFound();
}

Result<models::Profile> Store::CreateProfile(models::Profile p) {
  if (isBlank(p.Name)) return fail("profile name is required");
  // An ID supplied by the caller is kept; a new one is made only when it is blank.
  if (isBlank(p.ID)) p.ID = newUUID();
  if (p.Port == 0) p.Port = 22;
  if (p.AuthType.empty()) p.AuthType = "password";
  p.Priority = normalizePriority(p.Priority);

  std::unique_lock lk(mu);
  Time now = Time::now();
  p.CreatedAt = now;
  p.UpdatedAt = now;
  // The list is null until the first profile, so it must exist before push_back.
  if (!state.profiles) state.profiles.emplace();
  state.profiles->push_back(p);
  if (auto st = persistLocked(); !st) return fail(st.error());
  return p;
}

Result<models::Profile> Store::UpdateProfile(models::Profile p) {
  if (p.ID.empty()) return fail("profile id is required");
  std::unique_lock lk(mu);
  if (!state.profiles) return notFound();
  auto it = std::find_if(state.profiles->begin(), state.profiles->end(),
                         [&](const models::Profile& q) { return q.ID == p.ID; });
  if (it == state.profiles->end()) return notFound();
  // A caller that leaves the creation time at zero keeps the stored one, while a non-zero value
  // replaces it. UpdatedAt is set here whatever the caller sent.
  if (p.CreatedAt.isZero()) p.CreatedAt = it->CreatedAt;
  if (p.Port == 0) p.Port = 22;
  p.Priority = normalizePriority(p.Priority);
  p.UpdatedAt = Time::now();
  *it = p;
  if (auto st = persistLocked(); !st) return fail(st.error());
  return p;
}

Status Store::DeleteProfile(const std::string& id) {
  std::unique_lock lk(mu);
  if (!state.profiles) return notFound();
  auto it = std::find_if(state.profiles->begin(), state.profiles->end(),
                         [&](const models::Profile& q) { return q.ID == id; });
  if (it == state.profiles->end()) return notFound();
  // Deleting the last profile leaves an empty list, not a null one.
  state.profiles->erase(it);
  return persistLocked();
}

Result<models::AppSettings> Store::GetSettings() const {
  models::AppSettings s;
  {
    std::shared_lock lk(mu);
    s = state.settings;
  }
  // Gaps are filled in the copy alone; the stored settings stay as they were until the next
  // UpdateSettings.
  if (s.DataDir.empty()) s.DataDir = dataDir;
  s.AI = normalizeAISettings(std::move(s.AI));
  return s;
}

// Replaces the settings as a whole, so callers should start from GetSettings and send back every
// field. Numbers that are zero or negative fall back to defaults, for example font size 0 to 13,
// and the returned copy shows the values actually stored.
Result<models::AppSettings> Store::UpdateSettings(models::AppSettings s) {
  if (s.FontSize <= 0) s.FontSize = kDefaultFontSize;
  if (s.ScrollbackPolicy <= 0) s.ScrollbackPolicy = kDefaultScrollback;
  if (!s.BlockedCommandRuleIDs) s.BlockedCommandRuleIDs = std::vector<std::string>{};
  if (s.AppLockTimeoutSeconds <= 0) s.AppLockTimeoutSeconds = kDefaultLockTimeout;
  s.AI = normalizeAISettings(std::move(s.AI));
  // The directory was fixed when the store was opened, so a different value from the caller is
  // overwritten.
  s.DataDir = dataDir;

  std::unique_lock lk(mu);
  state.settings = s;
  if (auto st = persistLocked(); !st) return fail(st.error());
  return s;
}

}  // namespace vt::config
