#pragma once
// What the next start reopens: the window's place and size, the page's
// layout (tabs, panes, sidebar; kept as the page wrote it), and the old
// scroll-back of local tabs. Everything lives in the folder "restore" of the
// data directory (mode 0700), each file mode 0600 and replaced whole by a
// rename, so a process killed in the middle of a write leaves the previous
// version in place.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace vt::app {

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
};

Json toJSON(const WindowGeometry& g);
Status fromJSON(const Json& j, WindowGeometry& g);

// The page's saved layout, opaque to the back end: any JSON object.
struct PageLayout {
  Json value = Json::object();
};

Json toJSON(const PageLayout& l);
Status fromJSON(const Json& j, PageLayout& l);

class RestoreStore {
 public:
  // A tab's old text is cut to its last this many bytes (at a line start),
  // so one busy tab cannot make the folder large.
  static constexpr size_t kMaxScrollbackBytes = 1 << 20;
  // A layout larger than this is refused: no real window has that many panes.
  static constexpr size_t kMaxLayoutBytes = 1 << 20;
  // Old text not written for this long is not shown again (the same age
  // after which session logs go).
  static constexpr std::chrono::seconds kMaxScrollbackAge{std::chrono::hours(24 * 30)};

  explicit RestoreStore(std::string dataDir);

  const std::string& dir() const { return dir_; }

  Status saveLayout(const PageLayout& layout);
  Status saveWindow(const WindowGeometry& g);
  // The saved layout; an empty object when there is none (or it is damaged).
  PageLayout layout();
  std::optional<WindowGeometry> window();

  // `key` names a tab's text: 1 to 64 letters, digits and "-".
  Status saveScrollback(const std::string& key, std::string_view text);
  // The saved text; empty when there is none or it is too old.
  Result<std::string> loadScrollback(const std::string& key);
  // Removes the texts whose keys are not in `keep`.
  Status pruneScrollback(const std::set<std::string>& keep);
  // Removes the temporary files of writes that a killed process left
  // behind; called once at start, before anything is written.
  void removeLeftovers();
  // Removes everything saved (restoring switched off).
  Status clear();

  // The tail of `text` that fits `limit` bytes, starting at a line start
  // when one is in reach and never inside a UTF-8 sequence.
  static std::string_view tail(std::string_view text, size_t limit);
  static bool validKey(const std::string& key);

 private:
  Result<Json> readDoc();
  Status writeDoc(const Json& doc);
  std::string scrollbackPath(const std::string& key) const;

  std::string dir_;
  std::mutex mu_;  // one writer of state.json at a time
};

// The keys of local panes named in a saved layout (their "scrollbackKey").
std::set<std::string> scrollbackKeys(const Json& layout);

}  // namespace vt::app
