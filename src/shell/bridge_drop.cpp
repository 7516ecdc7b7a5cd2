/*
 * Turns a dropped URI list into local paths and packs them with the drop point as JSON. GLib
 * splits the list and decodes each URI; the host check and the duplicate check then decide which
 * paths stay. A URI that fails is skipped without ending the list.
 */
#include "shell/bridge_drop.h"

#include <glib.h>

#include <algorithm>

namespace vt::shell {
namespace {

bool sameHost(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return g_ascii_tolower(x) == g_ascii_tolower(y); });
}

}  // namespace

std::vector<std::string> localPathsFromURIList(std::string_view uriList, std::string_view hostName) {
  std::vector<std::string> paths;
  // GLib wants a terminated text; a NUL inside the list ends it there.
  std::string text(uriList);
  gchar** uris = g_uri_list_extract_uris(text.c_str());
  if (!uris) return paths;
  for (gchar** u = uris; *u; u++) {
    gchar* host = nullptr;
    GError* err = nullptr;
    // A URI that cannot be decoded gives a null path, while a null host counts as local below, so
    // the path test is what rejects it.
    gchar* path = g_filename_from_uri(*u, &host, &err);
    if (err) g_error_free(err);
    bool local = host == nullptr || *host == 0 || sameHost(host, "localhost") || (!hostName.empty() && sameHost(host, hostName));
    if (path && local && g_path_is_absolute(path)) {
      std::string p(path);
      if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(std::move(p));
    }
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  return paths;
}

Json dropPayload(const std::vector<std::string>& paths, int x, int y) {
  Json list = Json::array();
  for (const auto& p : paths) list.push_back(p);
  return Json{{"paths", std::move(list)}, {"x", x}, {"y", y}};
}

}  // namespace vt::shell
