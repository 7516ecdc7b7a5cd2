// Bridge methods of transfers. Each call returns when its transfer has
// ended; progress reaches the page meanwhile as "transfer:progress" events,
// whose transfer id is what CancelTransfer takes. Shutdown closes every
// connection, which ends a transfer still running on one.
#include "app/app.h"
#include "sftpclient/service.h"

namespace vt::app {

Result<std::vector<std::string>> App::UploadFile(std::string profileID, std::string localPath,
                                                 std::string remotePath) {
  return sftp_->UploadFile(Context::background(), profileID, localPath, remotePath);
}

Result<std::vector<std::string>> App::UploadPathRecursive(std::string profileID, std::string localPath,
                                                          std::string remotePath, bool overwrite) {
  return sftp_->UploadPathRecursive(Context::background(), profileID, localPath, remotePath, overwrite);
}

Result<std::vector<std::string>> App::DownloadFile(std::string profileID, std::string remotePath,
                                                   std::string localPath) {
  return sftp_->DownloadFile(Context::background(), profileID, remotePath, localPath);
}

Result<std::vector<std::string>> App::DownloadPathRecursive(std::string profileID, std::string remotePath,
                                                            std::string localPath, bool overwrite) {
  return sftp_->DownloadPathRecursive(Context::background(), profileID, remotePath, localPath, overwrite);
}

Result<std::vector<std::string>> App::CopyRemotePathRecursive(std::string profileID, std::string source,
                                                              std::string target, bool overwrite) {
  return sftp_->CopyRemotePathRecursive(Context::background(), profileID, source, target, overwrite);
}

Result<std::vector<std::string>> App::MoveRemotePath(std::string profileID, std::string source, std::string target,
                                                     bool overwrite) {
  return sftp_->MoveRemotePath(Context::background(), profileID, source, target, overwrite);
}

Status App::CancelTransfer(std::string transferID) { return sftp_->CancelTransfer(transferID); }

}  // namespace vt::app
