#pragma once
// Remote files of a profile: one cached SFTP connection per profile, shared
// by every operation on it, and the operations of the file browser's remote
// pane (listing, rename, make directory, recursive delete, small-file read and
// write for the editor) with the path guards the transfers use too.
//
// The cache: a miss connects (profile, secret, dial, handshake with the
// host-key check, SFTP start) without holding the table's lock; a hit hands
// out the stored client. Operations share ownership of a client with the
// table, so dropping or replacing an entry never frees a connection that an
// operation still uses: that operation sees the client's closed-connection
// errors instead.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/emitter.h"
#include "base/error.h"
#include "models/models.h"
#include "sftpclient/client.h"
#include "ssh/jump.h"
#include "ssh/client_config.h"

namespace vt::secret { class Store; }

namespace vt::sftpclient {

// Bound on the SSH handshake of an SFTP connection (the TCP connect has its
// own 5 seconds, the SFTP start kStartTimeout): a server that accepts the
// connection and then stalls fails the pane's request instead of leaving it
// loading.
inline constexpr std::chrono::milliseconds kSFTPHandshakeTimeout{15000};
// Bound on each call of the remote pane (ListDir, MkdirRemote, the
// editor's reads and writes, ...) once it has its connection: the call
// ends when the server has answered nothing for this long (a long
// recursive delete goes on while answers come). A server that stops
// answering (a `stat` on a hung network mount holds
// sftp-server, while sshd still answers the keepalives) fails the call
// with kind Timeout and "the server stopped answering", and the profile's
// cached connection is dropped so that the next call connects afresh.
// Transfers have no such bound: they end when the server answers nothing
// for kReplyStallLimit (client.h).
inline constexpr std::chrono::milliseconds kRemoteCallDeadline{30000};
// The editor's limit for ReadSmallFile and WriteSmallFile.
inline constexpr int64_t kSmallFileLimit = 5242880;

// Time limits of a Service; tests shorten them.
struct ServiceOptions {
  std::chrono::milliseconds callDeadline = kRemoteCallDeadline;
  // Handed to the connections the service makes itself.
  std::chrono::milliseconds replyStallLimit = kReplyStallLimit;
};

// Reads a profile afresh by id.
using ProfileLookup = std::function<Result<models::Profile>(const std::string& id)>;
// Makes a new connection for a profile; the default dials SSH and starts the
// SFTP subsystem. Tests wrap it to line up concurrent connects.
using Connector = std::function<Result<std::shared_ptr<Client>>(const Context&, const models::Profile&)>;

// A new SFTP connection for `profile`: its secret, the dial, the handshake
// with the host-key check (bounded by kSFTPHandshakeTimeout) and the SFTP
// start. What the cache does on a miss.
// `dialer` makes the connection (through the profile's jump hosts); none:
// directly to the profile's address.
Result<std::shared_ptr<Client>> connectProfile(const Context& ctx, const models::Profile& profile,
                                               secret::Store* secrets, const std::string& knownHosts,
                                               std::chrono::milliseconds replyStallLimit = kReplyStallLimit,
                                               const ssh::Dialer& dialer = {},
                                               const ssh::ConnectSurroundings& around = {});

class Service {
 public:
  Service(ProfileLookup profiles, secret::Store* secrets, std::string knownHosts, Emitter emit,
          ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- The connection cache ----

  // The profile's client: the cached one, or a new connection on a miss. A
  // cached client whose connection has already ended counts as a miss (its
  // operations could only fail). When two callers miss at once, the first to
  // finish stores its client and the other closes its own and uses that
  // one, so nothing running on a stored client is ever cut off by a
  // newcomer.
  Result<std::shared_ptr<Client>> client(const Context& ctx, const std::string& profileID);
  // Removes the profile's entry and closes it, but only while the entry is
  // still `seen` (the client that the caller saw fail): a connection that
  // someone else has already made afresh is kept. Null `seen` drops whatever
  // is stored.
  void dropClient(const std::string& profileID, const std::shared_ptr<Client>& seen = nullptr);
  // Empties the table and closes every connection (at shutdown).
  void CloseAll();
  // Number of cached entries (for tests and diagnostics).
  size_t cachedCount() const;

  void setConnector(Connector c) { connector_ = std::move(c); }
  // How connections are made (see connectProfile); set before first use.
  void setDialer(ssh::Dialer d) { dialer_ = std::move(d); }
  // What the file panel's connections may use of the user's SSH set-up and
  // whom they ask (by profile id); without it they ask nothing.
  void setSurroundings(std::function<ssh::ConnectSurroundings(const std::string& profileID)> f) {
    surroundings_ = std::move(f);
  }

  // ---- Remote file operations (the bridge methods of the remote pane) ----

  // Names that would lead out of the folder are listed escaped and without
  // a path (escapeRemoteName).
  Result<std::vector<models::FileEntry>> ListDir(const Context& ctx, const std::string& profileID,
                                                 const std::string& path);
  Status RenameRemotePath(const Context& ctx, const std::string& profileID, const std::string& oldPath,
                          const std::string& newPath);
  Status MkdirRemote(const Context& ctx, const std::string& profileID, const std::string& path);
  Status DeleteRemotePathRecursive(const Context& ctx, const std::string& profileID, const std::string& path);
  Result<std::string> ReadSmallFile(const Context& ctx, const std::string& profileID, const std::string& path,
                                    int64_t limit);
  Status WriteSmallFile(const Context& ctx, const std::string& profileID, const std::string& path,
                        std::string_view content, int64_t limit);

  // ---- Transfers (transfers.h): each reports "transfer:progress" events
  // under an id of its own and returns when it has ended.

  // A local file to a remote file, replacing an existing one. The result
  // lists what was not kept (transfers.h, TransferNotes).
  Result<std::vector<std::string>> UploadFile(const Context& ctx, const std::string& profileID,
                                              const std::string& localPath, const std::string& remotePath);
  // A remote file to a local file, replacing an existing one; tried once
  // more on a fresh connection when the connection broke.
  Result<std::vector<std::string>> DownloadFile(const Context& ctx, const std::string& profileID,
                                                const std::string& remotePath, const std::string& localPath);
  // A file or a whole folder. Folders merge into an existing remote folder
  // (overwrite decides file by file); a new remote folder, and any local
  // one, is built beside its place and put there (swapped in over an
  // existing local one) once complete. Entries that are neither
  // files nor folders (FIFOs, sockets, devices, links to them or to
  // folders) are skipped; the result lists a note for each, and one for
  // every mode or time that could not be kept.
  Result<std::vector<std::string>> UploadPathRecursive(const Context& ctx, const std::string& profileID,
                                                       const std::string& localPath, const std::string& remotePath,
                                                       bool overwrite);
  Result<std::vector<std::string>> DownloadPathRecursive(const Context& ctx, const std::string& profileID,
                                                         const std::string& remotePath, const std::string& localPath,
                                                         bool overwrite);
  // Copies on the server (the data passes through this client). Paths are
  // compared as the server resolves them: a target equal to the source,
  // inside a source folder, or holding the source in the tree it would
  // replace is refused. A folder is built beside its target and put in
  // place (swapped in over an existing one) once complete.
  Result<std::vector<std::string>> CopyRemotePathRecursive(const Context& ctx, const std::string& profileID,
                                                           const std::string& source, const std::string& target,
                                                           bool overwrite);
  // A rename where the server can do it, else a copy and then the removal
  // of the source.
  Result<std::vector<std::string>> MoveRemotePath(const Context& ctx, const std::string& profileID,
                                                  const std::string& source, const std::string& target,
                                                  bool overwrite);
  // Ends a running transfer: it reports "failed" with the error "canceled"
  // and leaves neither a partial target nor a temporary file. A cancel that
  // comes once a file or folder is being put in place changes nothing: the
  // transfer ends as it would have, and says so.
  Status CancelTransfer(const std::string& transferID);

  const std::string& knownHosts() const { return knownHosts_; }
  const Emitter& emitter() const { return emit_; }

 private:
  Result<std::shared_ptr<Client>> connect(const Context& ctx, const std::string& profileID);
  // Runs one call of the remote pane: `op(callCtx, client)` on the
  // profile's client under the call deadline; the client is dropped when
  // the deadline ends the call.
  template <class R, class Op>
  R remoteCall(const Context& ctx, const std::string& profileID, Op&& op);

  ProfileLookup profiles_;
  secret::Store* secrets_;
  std::string knownHosts_;
  Emitter emit_;
  ServiceOptions options_;
  Connector connector_;
  ssh::Dialer dialer_;
  std::function<ssh::ConnectSurroundings(const std::string& profileID)> surroundings_;

  mutable std::mutex mu;  // guards clients only; never held while connecting
  std::map<std::string, std::shared_ptr<Client>> clients;

  // The contexts of running transfers by id, for CancelTransfer.
  friend class RunningTransfer;
  std::mutex transfersMu;
  std::map<std::string, Context> transfers;
};

// ---- Path guards and helpers, shared with the transfers ----

// Refuses "", ".", "/" and anything that cleans to them: "refusing to delete
// root path".
Status validateRemoteDestructivePath(std::string_view path);
// Removes a file, a link or a whole tree, depth first in the server's order,
// stopping at the first error. Never follows a symbolic link.
Status removeRemoteRecursive(const Context& ctx, Client& c, const std::string& path);
// Clears the way for a new target: nothing there is success; with overwrite
// unset an existing target fails "target already exists: <path>"; with it
// set the target is removed (a whole tree for a directory).
Status prepareRemoteDestination(const Context& ctx, Client& c, const std::string& target, bool overwrite);
// Whether an error says that a file does not exist.
bool isRemoteNotExist(const Error& err);
// Size of a file, or the sum over a tree (links given as the path are
// followed, links inside are counted as themselves).
Result<int64_t> remoteTreeSize(const Context& ctx, Client& c, const std::string& path);

// A listed name as the pane shows it: unchanged when it is a usable name;
// one holding "/" or NUL (or an empty one) with those written as "\x2F",
// "\x00" (and "\" as "\\"), "" as two quotes. Such an entry is listed
// without a path, so no action can reach it.
std::string escapeRemoteName(std::string_view name);

// Remote path texts, "/" separated, cleaned lexically: repeated "/" become
// one, "." components go, ".." removes the component before it (and is
// dropped at the start of an absolute path), no trailing "/" but for the
// root, "" becomes ".".
std::string cleanRemotePath(std::string_view path);
std::string joinRemotePath(std::string_view dir, std::string_view name);
// The mode text of POSIX mode bits as an SFTP server reports them, for
// example "drwxr-xr-x", "-rw-r--r--", "Lrwxrwxrwx", "prw-r--r--".
std::string remoteModeText(uint32_t mode);

}  // namespace vt::sftpclient
