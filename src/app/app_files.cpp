// Bridge methods of the remote pane. The page's calls carry no deadline of
// their own: connecting is bounded (connect, handshake, SFTP start), each
// call is bounded once connected (kRemoteCallDeadline, service.h), and
// shutdown closes every connection, which ends every request still waiting
// on one.
#include "app/app.h"
#include "sftpclient/service.h"

namespace vt::app {

Result<std::vector<models::FileEntry>> App::ListDir(std::string profileID, std::string path) {
  return sftp_->ListDir(Context::background(), profileID, path);
}

Status App::RenameRemotePath(std::string profileID, std::string oldPath, std::string newPath) {
  return sftp_->RenameRemotePath(Context::background(), profileID, oldPath, newPath);
}

Status App::MkdirRemote(std::string profileID, std::string path) {
  return sftp_->MkdirRemote(Context::background(), profileID, path);
}

Status App::DeleteRemotePathRecursive(std::string profileID, std::string path) {
  return sftp_->DeleteRemotePathRecursive(Context::background(), profileID, path);
}

Result<std::string> App::ReadSmallFile(std::string profileID, std::string path) {
  return sftp_->ReadSmallFile(Context::background(), profileID, path, sftpclient::kSmallFileLimit);
}

Status App::WriteSmallFile(std::string profileID, std::string path, std::string content) {
  return sftp_->WriteSmallFile(Context::background(), profileID, path, content, sftpclient::kSmallFileLimit);
}

}  // namespace vt::app
