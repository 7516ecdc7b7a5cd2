// Bridge methods of the local pane: direct calls into the local file
// service, with the editor's size limit added.
#include "app/app.h"
#include "localfile/service.h"

namespace vt::app {

// Unlike the remote pane's calls, these take no profile ID and no Context, so nothing here can
// cancel one under way. Errors reach the page as the service gives them.
Result<std::vector<models::FileEntry>> App::ListLocalDir(std::string path) { return local_->ListDir(path); }

Status App::DeleteLocalPathRecursive(std::string path) { return local_->DeletePathRecursive(path); }

Status App::RenameLocalPath(std::string source, std::string target) { return local_->RenamePath(source, target); }

Status App::MkdirLocal(std::string path) { return local_->Mkdir(path); }

// The overwrite choice is the page's and goes through unchanged.
Result<std::vector<std::string>> App::CopyLocalPathRecursive(std::string source, std::string target, bool overwrite) {
  return local_->CopyPathRecursive(source, target, overwrite);
}

Result<std::vector<std::string>> App::MoveLocalPath(std::string source, std::string target, bool overwrite) {
  return local_->MovePath(source, target, overwrite);
}

// The limit is fixed here, so the page cannot ask for a larger file.
Result<std::string> App::ReadLocalSmallFile(std::string path) {
  return local_->ReadSmallFile(path, localfile::kSmallFileLimit);
}

// Uses the same limit as reading, so the editor's two directions agree on size.
Status App::WriteLocalSmallFile(std::string path, std::string content) {
  return local_->WriteSmallFile(path, content, localfile::kSmallFileLimit);
}

Result<std::vector<models::QuickPath>> App::GetLocalQuickPaths() { return local_->QuickPaths(); }

}  // namespace vt::app
