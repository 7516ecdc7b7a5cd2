#pragma once
// App: the one bridge object. Its public methods listed in registerMethods()
// are what the page can call; Startup and Shutdown belong to the window shell.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/methods.h"
#include "app/restore_store.h"
#include "app/shell_context.h"
#include "base/emitter.h"
#include "base/error.h"
#include "models/models.h"
#include "ssh/jump.h"

namespace vt::config { class Store; }
namespace vt::secret { class Store; }
namespace vt::terminal { class Manager; }
namespace vt::sftpclient { class Service; }
namespace vt::localfile { class Service; }
namespace vt::ai { class Service; class KeyStore; }
namespace vt::ssh { class PromptBroker; struct ConnectSurroundings; class Forwarder; }

namespace vt::app {

class App {
 public:
  // Builds the services in order: configuration store (its error is ours),
  // secret store, session manager. `dataDir` empty means the default.
  static Result<std::unique_ptr<App>> NewApp(const std::string& dataDir = "");
  // For tests: an App over services made elsewhere.
  App(std::unique_ptr<config::Store> store, std::unique_ptr<secret::Store> secrets);
  ~App();

  void Startup(ShellContext* ctx);
  void Shutdown();
  // Publishes through the shell; dropped before Startup.
  void emit(const std::string& name, Json payload);
  Emitter emitter();

  const MethodTable& methods() const { return methods_; }

  // --- bridge methods: profiles and settings
  Result<std::vector<models::Profile>> ListProfiles();
  Result<models::Profile> CreateProfile(models::Profile p);
  Result<models::Profile> UpdateProfile(models::Profile p);
  Status DeleteProfile(std::string id);
  Result<models::AppSettings> GetSettings();
  Result<models::AppSettings> UpdateSettings(models::AppSettings s);

  // --- bridge methods: secrets and connection test
  Result<std::string> StoreSecret(std::string id, std::string name, models::SecretPayload payload);
  Status DeleteSecret(std::string name);
  Result<models::SecretPayload> GetProfileSecret(std::string id);
  Status TestConnection(models::Profile p, models::SecretPayload payload);

  // --- bridge methods: the hosts of ~/.ssh/config (read, never written)
  Result<std::vector<models::SSHConfigHost>> ListSSHConfigHosts();
  // A profile per host name (and per jump host it goes through); a host
  // imported before updates its profile.
  Result<std::vector<models::Profile>> ImportSSHConfigHosts(std::vector<std::string> aliases);

  // --- bridge methods: questions of connection attempts ("ssh:prompt",
  // "ssh:hostkey") and the recorded host keys
  Status AnswerSSHPrompt(std::string promptID, std::vector<std::string> answers);
  // The same for a passphrase the person asked to keep in the keyring.
  Status AnswerSSHPromptRemember(std::string promptID, std::vector<std::string> answers);
  Status CancelSSHPrompt(std::string promptID);
  Status AnswerHostKey(std::string promptID, bool trust);
  // Removes the host's lines from the program's own known_hosts (never from
  // the user's files), so that the next connection asks as for a new host.
  Status ForgetHostKey(std::string host, int64_t port);

  // What SSH connections of a profile (and a tab, when sessionID is given)
  // use of the user's SSH set-up, and whom they ask.
  ssh::ConnectSurroundings sshSurroundings(const std::string& profileID, const std::string& sessionID);

  // --- bridge methods: port forwards ("forward:status" events)
  // Starts the profile's forwards on a connection of their own; their
  // listeners are bound before it answers, the connection is made behind.
  Status StartForwards(std::string profileID);
  // Closes the profile's listeners, its live forwarded connections and the
  // forwards' connection.
  Status StopForwards(std::string profileID);
  // One status per forward of every profile, stopped ones too.
  Result<std::vector<models::ForwardStatus>> ListForwards();

  // --- bridge methods: terminal sessions
  Result<std::string> OpenTerminal(std::string profileID, std::string kind, int cols, int rows);
  Status TerminalInput(std::string sessionID, std::string text);
  Status ResizeTerminal(std::string sessionID, int cols, int rows);
  Status CloseTerminal(std::string sessionID);
  Status ReconnectTerminal(std::string sessionID);
  // The program holding a terminal's foreground when it is not the shell;
  // empty while the shell is idle (and always for SSH sessions).
  Result<std::string> TerminalForegroundProgram(std::string sessionID);
  // OpenTerminal for a tab being reopened: an SSH tab attaches to its
  // durable tmux session, a local tab's shell starts in its folder.
  Result<std::string> AttachTerminal(std::string profileID, std::string kind, int cols, int rows,
                                     models::TerminalRestore restore);
  // What AttachTerminal needs to reopen the tab later.
  Result<models::TerminalRestore> TerminalRestoreState(std::string sessionID);
  // The durable tmux sessions of ours on a profile's server, and ending one.
  Result<std::vector<models::DurableSession>> ListDurableSessions(std::string profileID);
  Status EndDurableSession(std::string profileID, std::string name);
  // Closes the window without asking the page again: the page's answer to
  // a close request that it held for its questions.
  Status CloseWindow();

  // --- bridge methods: what the next start reopens (see RestoreStore). The
  // layout is the page's own; an empty object when nothing is saved or
  // restoring is off.
  Result<PageLayout> LoadWindowState();
  Status SaveWindowState(PageLayout layout);
  // A local tab's old text, under a key the page chose for the tab.
  Status SaveScrollback(std::string key, std::string text);
  Result<std::string> LoadScrollback(std::string key);
  // The window's saved place and size (none while restoring is off), and
  // the window shell's report of them.
  std::optional<WindowGeometry> savedWindowGeometry();
  Status saveWindowGeometry(const WindowGeometry& g);

  // --- bridge methods: remote files (the remote pane and its editor)
  Result<std::vector<models::FileEntry>> ListDir(std::string profileID, std::string path);
  Status RenameRemotePath(std::string profileID, std::string oldPath, std::string newPath);
  Status MkdirRemote(std::string profileID, std::string path);
  Status DeleteRemotePathRecursive(std::string profileID, std::string path);
  Result<std::string> ReadSmallFile(std::string profileID, std::string path);
  Status WriteSmallFile(std::string profileID, std::string path, std::string content);

  // --- bridge methods: transfers (each returns when its transfer ends;
  // they answer with notes on entries skipped and on modes or times not
  // kept)
  Result<std::vector<std::string>> UploadFile(std::string profileID, std::string localPath, std::string remotePath);
  Result<std::vector<std::string>> UploadPathRecursive(std::string profileID, std::string localPath,
                                                       std::string remotePath, bool overwrite);
  Result<std::vector<std::string>> DownloadFile(std::string profileID, std::string remotePath,
                                                std::string localPath);
  Result<std::vector<std::string>> DownloadPathRecursive(std::string profileID, std::string remotePath,
                                                         std::string localPath, bool overwrite);
  Result<std::vector<std::string>> CopyRemotePathRecursive(std::string profileID, std::string source,
                                                           std::string target, bool overwrite);
  Result<std::vector<std::string>> MoveRemotePath(std::string profileID, std::string source, std::string target,
                                                  bool overwrite);
  Status CancelTransfer(std::string transferID);
  // The window's file dialogs: the chosen path, empty when cancelled.
  Result<std::string> PickUploadFile();
  Result<std::string> PickDownloadPath(std::string defaultName);
  // Opens an http, https or mailto address in the desktop's browser (see
  // checkExternalURL), right after a click in the window.
  Status OpenExternalURL(std::string url);
  // A private key file for the profile editor; empty when cancelled.
  Result<std::string> PickKeyFile();

  // --- bridge methods: local files (the local pane and its editor)
  Result<std::vector<models::FileEntry>> ListLocalDir(std::string path);
  Status DeleteLocalPathRecursive(std::string path);
  Status RenameLocalPath(std::string source, std::string target);
  Status MkdirLocal(std::string path);
  // Copy and move answer with notes on entries left out (special files).
  Result<std::vector<std::string>> CopyLocalPathRecursive(std::string source, std::string target, bool overwrite);
  Result<std::vector<std::string>> MoveLocalPath(std::string source, std::string target, bool overwrite);
  Result<std::string> ReadLocalSmallFile(std::string path);
  Status WriteLocalSmallFile(std::string path, std::string content);
  Result<std::vector<models::QuickPath>> GetLocalQuickPaths();

  // --- bridge methods: the AI assistant's key and requests
  Status StoreAIAPIKey(std::string key);
  Status DeleteAIAPIKey();
  Result<bool> GetAIAPIKeyStatus();
  Result<std::string> GetAIAPIKey();
  Result<models::AICommandResponse> RequestAICommand(models::AICommandRequest req);

  // Services, shared by every call; set before the window opens.
  config::Store* store() { return store_.get(); }
  secret::Store* secrets() { return secrets_.get(); }
  // Connections to profiles, through their jump hosts, configured from the
  // stored profiles and secrets. Handed to the terminal, the file panel and
  // the connection test.
  ssh::Dialer sshDialer();
  terminal::Manager* terminal() { return terminal_.get(); }
  sftpclient::Service* sftp() { return sftp_.get(); }
  localfile::Service* localFiles() { return local_.get(); }
  ai::Service* ai() { return ai_.get(); }
  const std::string& dataDir() const { return dataDir_; }
  const std::string& knownHost() const { return knownHost_; }
  // The user's home folder, whose .ssh/config is read: $HOME when the App is
  // made. Tests point it at a folder of their own.
  const std::string& homeDir() const { return homeDir_; }
  void setHomeDir(std::string dir) { homeDir_ = std::move(dir); }

 private:
  void registerMethods();
  void registerAIMethods();
  void registerSSHMethods();
  void registerForwardMethods();
  std::unique_ptr<ssh::Forwarder> makeForwarder();
  // Starts the profile's autoStart forwards that are not running (a tab of
  // it opened).
  void autoStartForwards(const std::string& profileID);
  void registerRestoreMethods();
  bool restoreOn();
  bool scrollbackOn();
  // Whether an AI key is stored (fills "apiKeyConfigured" of settings).
  bool aiKeyConfigured();

  std::atomic<ShellContext*> ctx_{nullptr};
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<secret::Store> secrets_;
  std::unique_ptr<terminal::Manager> terminal_;
  std::unique_ptr<sftpclient::Service> sftp_;
  std::unique_ptr<localfile::Service> local_;
  std::unique_ptr<ai::Service> ai_;
  std::unique_ptr<ai::KeyStore> aiKeys_;
  std::shared_ptr<ssh::PromptBroker> prompts_;
  std::unique_ptr<ssh::Forwarder> forwards_;
  std::unique_ptr<RestoreStore> restore_;
  std::string dataDir_;
  std::string knownHost_;
  std::string homeDir_;
  std::mutex importMu_;
  MethodTable methods_;
};

// Whether `url` may be handed to the desktop: http and https addresses
// with a host, and mailto addresses; nothing with blanks or control
// characters, nothing longer than 4096 bytes.
Status checkExternalURL(const std::string& url);

}  // namespace vt::app
