#pragma once
// The local pane of the file browser: lists, deletes, renames, creates,
// copies and moves files and trees on this machine with the rights of the
// user running the program, reads and writes small text files for the
// editor, and offers a few labelled starting places.
//
// The service keeps no mutable state: calls may run at the same time on
// different threads, and the file system settles races between them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/models.h"

namespace vt::localfile {

// What the bridge passes as the editor's read and write limit (5 MiB).
inline constexpr int64_t kSmallFileLimit = 5242880;

class Service {
 public:
  // `workDir` is the process working directory at start-up (empty when it
  // could not be read).
  explicit Service(std::string workDir);

  Result<std::vector<models::FileEntry>> ListDir(const std::string& path) const;
  Status DeletePathRecursive(const std::string& path) const;
  Status RenamePath(const std::string& source, const std::string& target) const;
  Status Mkdir(const std::string& path) const;
  // Both return notes on entries that were left out (special files, links
  // to directories or to nothing); an empty list when everything was copied.
  Result<std::vector<std::string>> CopyPathRecursive(const std::string& source, const std::string& target,
                                                     bool overwrite) const;
  Result<std::vector<std::string>> MovePath(const std::string& source, const std::string& target,
                                            bool overwrite) const;
  Result<std::string> ReadSmallFile(const std::string& path, int64_t limit) const;
  Status WriteSmallFile(const std::string& path, const std::string& content, int64_t limit) const;
  std::vector<models::QuickPath> QuickPaths() const;

  const std::string& workDir() const { return workDir_; }

 private:
  std::string defaultPath(const std::string& path) const;

  std::string workDir_;
};

std::unique_ptr<Service> NewService(std::string workDir);

// The type and permission text of a mode ("drwxr-xr-x", "Lrwxrwxrwx",
// "dtrwxrwxrwx", "Dcrw-rw-rw-").
std::string modeText(unsigned int mode);

}  // namespace vt::localfile
