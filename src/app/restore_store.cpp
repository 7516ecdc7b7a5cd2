/*
 * Keeps the restore state in one folder: a JSON document with the page layout under "page" and the
 * window geometry under "window", and one text file for each scroll-back key. Saving either half
 * reads the document, replaces that half and writes the whole back, all under mu_, so that two
 * savers cannot undo each other. Scroll-back files are saved, loaded and pruned without that lock
 * and rely on the rename in replaceFile, which shows a reader the old text or the new one. The
 * keys found in a layout decide which texts pruning keeps.
 */
#include "app/restore_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/paths.h"

namespace vt::app {

namespace {

constexpr const char* kStateFile = "state.json";
constexpr const char* kScrollbackPrefix = "scrollback-";
constexpr const char* kScrollbackSuffix = ".txt";

// Writes `data` into a fresh temporary file beside `path` and renames it
// over `path`. No fsync: what must survive is a killed process (the kernel
// keeps the written pages), and this runs every second or so while output
// flows; a power cut may lose the last state, never leave half of one.
Status replaceFile(const std::string& path, std::string_view data) {
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(sysError("create " + path + ".tmp", errno));
  // The Error argument is built before the call, so errno is read before close and unlink can
  // change it.
  auto failWith = [&](Error e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(std::move(e));
  };
  // Sets the mode to exactly 0600, whatever the umask took away at creation.
  if (::fchmod(fd, 0600) != 0) return failWith(sysError("chmod " + tmpl, errno));
  size_t done = 0;
  while (done < data.size()) {
    // A write may take only part: if 60 of 100 bytes go out, the next round starts at byte 60 with
    // 40 left.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWith(sysError("write " + tmpl, errno));
    done += static_cast<size_t>(n);
  }
  // Close can report a late write error, so it is checked before the rename puts the new file over
  // the good one. failWith does not fit here, as it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail(sysError("close " + tmpl, err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail(sysError("rename " + tmpl + " " + path, err));
  }
  return ok();
}

// Walks objects and arrays at any position in the layout, so the page may arrange its tabs as it
// likes. The depth limit bounds the recursion; keys nested deeper than 64 levels are not collected
// and do not protect their texts from pruning.
void collectKeys(const Json& node, std::set<std::string>& out, int depth) {
  if (depth > 64) return;
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (it.key() == "scrollbackKey" && it->is_string()) out.insert(it->get<std::string>());
      else collectKeys(*it, out, depth + 1);
    }
  } else if (node.is_array()) {
    for (const auto& e : node) collectKeys(e, out, depth + 1);
  }
}

}  // namespace

Json toJSON(const WindowGeometry& g) {
  Json j = Json::object();
  j["x"] = g.x;
  j["y"] = g.y;
  j["width"] = g.width;
  j["height"] = g.height;
  j["maximized"] = g.maximized;
  return j;
}

Status fromJSON(const Json& j, WindowGeometry& g) {
  return ObjectReader(j, "WindowGeometry")
      .field("x", g.x)
      .field("y", g.y)
      .field("width", g.width)
      .field("height", g.height)
      .field("maximized", g.maximized)
      .status();
}

Json toJSON(const PageLayout& l) { return l.value; }

// Only the outer type is checked; the content stays the page's own and is kept as it came.
Status fromJSON(const Json& j, PageLayout& l) {
  if (!j.is_object()) return fail("layout: want an object, got " + jsonTypeName(j));
  l.value = j;
  return ok();
}

std::set<std::string> scrollbackKeys(const Json& layout) {
  std::set<std::string> out;
  collectKeys(layout, out, 0);
  return out;
}

RestoreStore::RestoreStore(std::string dataDir) : dir_(joinPath(dataDir, "restore")) {}

// The key becomes part of a file name, so separators and dots are refused: "../x" fails at its
// first character. Without dots a key also cannot contain ".tmp-", which removeLeftovers takes as
// the mark of a temporary file.
bool RestoreStore::validKey(const std::string& key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key) {
    const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!fine) return false;
  }
  return true;
}

std::string RestoreStore::scrollbackPath(const std::string& key) const {
  return joinPath(dir_, kScrollbackPrefix + key + kScrollbackSuffix);
}

Result<Json> RestoreStore::readDoc() {
  auto text = readFile(joinPath(dir_, kStateFile));
  if (!text) return fail(text.error());
  Json doc = Json::parse(*text, nullptr, false);
  // Parsing runs without exceptions and marks bad text as discarded. Such a document counts as
  // empty, so the next save replaces it.
  if (doc.is_discarded() || !doc.is_object()) return Json::object();
  return doc;
}

Status RestoreStore::writeDoc(const Json& doc) {
  // Made at every write, because clear() removes the folder itself.
  if (auto made = mkdirAll(dir_, 0700); !made) return made;
  return replaceFile(joinPath(dir_, kStateFile), doc.dump(1));
}

Status RestoreStore::saveLayout(const PageLayout& layout) {
  std::string text = layout.value.dump();
  // Measured on the compact form and before the lock, so an oversized layout leaves the stored one
  // untouched. The file is somewhat larger, being written with indentation.
  if (text.size() > kMaxLayoutBytes) return fail("layout too large to keep: " + std::to_string(text.size()) + " bytes");
  std::lock_guard lk(mu_);
  auto doc = readDoc();
  Json next = doc ? *doc : Json::object();
  next["page"] = layout.value;
  return writeDoc(next);
}

Status RestoreStore::saveWindow(const WindowGeometry& g) {
  std::lock_guard lk(mu_);
  auto doc = readDoc();
  Json next = doc ? *doc : Json::object();
  next["window"] = toJSON(g);
  return writeDoc(next);
}

PageLayout RestoreStore::layout() {
  std::lock_guard lk(mu_);
  PageLayout out;
  auto doc = readDoc();
  if (!doc) return out;
  auto it = doc->find("page");
  if (it != doc->end() && it->is_object()) out.value = *it;
  return out;
}

std::optional<WindowGeometry> RestoreStore::window() {
  std::lock_guard lk(mu_);
  auto doc = readDoc();
  if (!doc) return std::nullopt;
  auto it = doc->find("window");
  if (it == doc->end()) return std::nullopt;
  WindowGeometry g;
  // A size of zero or less counts as no saved geometry, the same as a record that does not decode.
  if (!fromJSON(*it, g) || g.width <= 0 || g.height <= 0) return std::nullopt;
  return g;
}

// Returns a view into `text`, at most `limit` bytes from its end, so the caller must keep the text
// alive. For "ab\ncdefg" a limit of 5 or 6 gives "cdefg", and a limit of 4 gives "defg", as no
// line starts there.
std::string_view RestoreStore::tail(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t from = text.size() - limit;
  // Begin at the next line when one starts within the part kept; otherwise
  // at least not inside a multi-byte character.
  if (text[from - 1] == '\n') return text.substr(from);
  size_t nl = text.find('\n', from);
  // A newline that is the very last byte does not count, since cutting after it would leave
  // nothing: "abcdef\n" with a limit of 3 gives "ef\n".
  if (nl != std::string_view::npos && nl + 1 < text.size()) return text.substr(nl + 1);
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) from++;
  // The bytes skipped are UTF-8 continuation bytes (10xxxxxx). If the cut falls after the first
  // byte of a three-byte character, its other two are dropped as well.
  return text.substr(from);
}

Status RestoreStore::saveScrollback(const std::string& key, std::string_view text) {
  if (!validKey(key)) return fail("invalid scroll-back key");
  if (auto made = mkdirAll(dir_, 0700); !made) return made;
  return replaceFile(scrollbackPath(key), tail(text, kMaxScrollbackBytes));
}

Result<std::string> RestoreStore::loadScrollback(const std::string& key) {
  if (!validKey(key)) return fail("invalid scroll-back key");
  const std::string path = scrollbackPath(key);
  struct stat st{};
  // A key without a file is an ordinary case and gives an empty text, not an error.
  if (::stat(path.c_str(), &st) != 0) return std::string();
  // Each save renames a new file into place, so the modification time is that of the last save.
  const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
  if (age > kMaxScrollbackAge) {
    ::unlink(path.c_str());
    return std::string();
  }
  auto text = readFile(path);
  // The file can vanish between stat and this read, as pruning takes no lock; that too reads as
  // empty.
  if (!text) return text.error().is(ErrorKind::NotFound) ? Result<std::string>(std::string()) : fail(text.error());
  return std::string(tail(*text, kMaxScrollbackBytes));
}

Status RestoreStore::pruneScrollback(const std::set<std::string>& keep) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) return ok();  // nothing saved yet
  const std::string prefix = kScrollbackPrefix;
  const std::string suffix = kScrollbackSuffix;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // A temporary file such as "scrollback-ab12.txt.tmp-Q1w2E3" does not end in the suffix, so
    // pruning leaves a save in progress alone.
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    // "scrollback-ab12.txt" has 19 characters; less 11 for the prefix and 4 for the suffix, the 4
    // of "ab12" remain.
    const std::string key = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!keep.contains(key)) ::unlink(it->path().c_str());
  }
  return ok();
}

// Deletes temporary files that a killed process left before its rename. Call it while no
// scroll-back is being saved: saveScrollback does not take mu_, and its temporary file would match
// too.
void RestoreStore::removeLeftovers() {
  std::lock_guard lk(mu_);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().find(".tmp-") != std::string::npos) ::unlink(it->path().c_str());
  }
}

Status RestoreStore::clear() {
  std::lock_guard lk(mu_);
  std::error_code ec;
  // A folder that does not exist is no error here, so clearing twice succeeds.
  std::filesystem::remove_all(dir_, ec);
  if (ec) return fail(sysError("remove " + dir_, ec.value()));
  return ok();
}

}  // namespace vt::app
