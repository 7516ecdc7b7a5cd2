/*
 * Builds the application object that the page talks to and wires its services together. The
 * constructor makes the terminal, file, AI and forwarding services over one configuration store
 * and one secret store, then fills the method table through which the page's calls arrive. Events
 * go the other way: services hold an emitter that ends in emit, which reaches the page only once
 * Startup has supplied the shell context. Shutdown ends open questions first, then closes
 * forwards, terminals and file connections.
 */
#include "app/app.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "app/terminal_env.h"

#include "ai/key_store.h"
#include "ai/service.h"
#include "base/log.h"
#include "config/store.h"
#include "localfile/service.h"
#include "secret/secret.h"
#include "ssh/client_config.h"
#include "ssh/forward.h"
#include "sftpclient/service.h"
#include "ssh/prompt_broker.h"
#include "terminal/manager.h"
#include "terminal/ssh_terminal.h"

namespace vt::app {

// The order of steps matters: sshDialer and makeForwarder copy knownHost_ when called, so the path
// must be set before them. The callbacks made here capture this or raw store pointers. The two
// stores are declared before the services in the class, so they are destroyed after them.
App::App(std::unique_ptr<config::Store> store, std::unique_ptr<secret::Store> secrets)
    : store_(std::move(store)), secrets_(std::move(secrets)) {
  dataDir_ = store_->DataDir();
  knownHost_ = store_->KnownHostsPath();
  // An unset or empty HOME leaves homeDir_ empty.
  if (const char* home = std::getenv("HOME"); home && *home) homeDir_ = home;
  prompts_ = std::make_shared<ssh::PromptBroker>(emitter());
  auto env = terminalEnvironment(store_.get(), secrets_.get());
  // Must be set before env is moved into the manager below. The session ID is passed on so that a
  // connection's questions can be tied to its tab.
  env.sshSurroundings = [this](const std::string& profileID, const std::string& sessionID) {
    return sshSurroundings(profileID, sessionID);
  };
  terminal::SSHTerminalOptions sshOptions;
  // The same options serve the starter and the remote runner, so tabs and remote commands reach a
  // server through the same jump hosts.
  sshOptions.dialer = sshDialer();
  terminal_ = std::make_unique<terminal::Manager>(std::move(env), emitter(), terminal::sshTerminalStarter(sshOptions));
  terminal_->setRemoteRunner(terminal::sshCommandRunner(sshOptions));
  config::Store* st = store_.get();
  sftp_ = std::make_unique<sftpclient::Service>([st](const std::string& id) { return st->GetProfile(id); },
                                                secrets_.get(), knownHost_, emitter());
  sftp_->setDialer(sshDialer());
  // The file panel's connections belong to no tab, hence the empty session ID.
  sftp_->setSurroundings([this](const std::string& profileID) { return sshSurroundings(profileID, ""); });
  char cwd[PATH_MAX];
  // When getcwd fails, for example because the folder was removed, the service gets an empty
  // string instead of a path.
  local_ = localfile::NewService(::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string());
  ai_ = ai::Service::NewService();
  aiKeys_ = std::make_unique<ai::KeyStore>(secrets_.get(), dataDir_);
  forwards_ = makeForwarder();
  restore_ = std::make_unique<RestoreStore>(dataDir_);
  restore_->removeLeftovers();
  registerMethods();
}

// An explicit stop is needed because members are destroyed in reverse order: knownHost_ and
// homeDir_ are declared after forwards_ and would go before it.
App::~App() {
  // The forwards' threads call back into this object (their status events);
  // they end before anything of it goes.
  if (forwards_) forwards_->stopAll();
}

// Each call builds a new dialer. Profiles are looked up by ID only when the dialer asks for them,
// so edits to a jump host's profile need no new dialer.
ssh::Dialer App::sshDialer() {
  config::Store* st = store_.get();
  secret::Store* secrets = secrets_.get();
  std::string knownHosts = knownHost_;
  // Every jump host is configured as it would be for a connection of its
  // own: its stored secret, its user, the same host trust, its own
  // questions (a one-time code, a passphrase, a new host key).
  return ssh::jumpDialer([st](const std::string& id) { return st->GetProfile(id); },
                         [this, secrets, knownHosts](const models::Profile& hop) {
                           return ssh::SSHClientConfig(secrets, knownHosts, hop, sshSurroundings(hop.ID, ""));
                         });
}

// Only the configuration store can make this fail; its error is passed on before a secret store is
// made.
Result<std::unique_ptr<App>> App::NewApp(const std::string& dataDir) {
  auto store = config::Store::NewStore(dataDir);
  if (!store) return fail(store.error());
  auto secrets = std::make_unique<secret::KeyringStore>("skarrow");
  return std::make_unique<App>(std::move(*store), std::move(secrets));
}

// The context is borrowed, not owned, and stays set after Shutdown, so it has to outlive the last
// event.
void App::Startup(ShellContext* ctx) {
  ctx_.store(ctx);
}

void App::Shutdown() {
  // Questions still open end first: the attempts waiting on them give up.
  if (prompts_) prompts_->cancelAll();
  // No listening socket outlives the window.
  if (forwards_) forwards_->stopAll();
  // Comes after cancelAll, so that no connection attempt is still waiting for an answer when its
  // session is closed.
  if (terminal_) terminal_->CloseAll();
  if (sftp_) sftp_->CloseAll();
}

void App::emit(const std::string& name, Json payload) {
  // Loaded once into a local, so the null check and the call use the same pointer even if another
  // thread runs Startup meanwhile.
  ShellContext* ctx = ctx_.load();
  if (!ctx) return;
  ctx->publish(name, payload);
}

Emitter App::emitter() {
  // The context is looked up at each event, so emitters handed out in the constructor begin to
  // publish after Startup. They must not be called once the App is gone.
  return [this](const std::string& name, Json payload) { emit(name, std::move(payload)); };
}

bool App::aiKeyConfigured() {
  // Read at every start: an attribute search, so a locked keyring is not
  // asked to unlock just to learn that a key exists.
  return secrets_ && aiKeys_->Configured();
}

// The strings are the names the page calls by, so renaming a C++ method must leave its string
// alone. A new bridge method needs an entry here or in one of the group functions called at the
// end.
void App::registerMethods() {
  methods_.add("ListProfiles", this, &App::ListProfiles);
  methods_.add("CreateProfile", this, &App::CreateProfile);
  methods_.add("UpdateProfile", this, &App::UpdateProfile);
  methods_.add("DeleteProfile", this, &App::DeleteProfile);
  methods_.add("GetSettings", this, &App::GetSettings);
  methods_.add("UpdateSettings", this, &App::UpdateSettings);

  methods_.add("StoreSecret", this, &App::StoreSecret);
  methods_.add("DeleteSecret", this, &App::DeleteSecret);
  methods_.add("GetProfileSecret", this, &App::GetProfileSecret);
  methods_.add("TestConnection", this, &App::TestConnection);
  methods_.add("ListSSHConfigHosts", this, &App::ListSSHConfigHosts);
  methods_.add("ImportSSHConfigHosts", this, &App::ImportSSHConfigHosts);

  methods_.add("OpenTerminal", this, &App::OpenTerminal);
  methods_.add("TerminalInput", this, &App::TerminalInput);
  methods_.add("ResizeTerminal", this, &App::ResizeTerminal);
  methods_.add("CloseTerminal", this, &App::CloseTerminal);
  methods_.add("ReconnectTerminal", this, &App::ReconnectTerminal);
  methods_.add("TerminalForegroundProgram", this, &App::TerminalForegroundProgram);
  methods_.add("AttachTerminal", this, &App::AttachTerminal);
  methods_.add("TerminalRestoreState", this, &App::TerminalRestoreState);
  methods_.add("ListDurableSessions", this, &App::ListDurableSessions);
  methods_.add("EndDurableSession", this, &App::EndDurableSession);
  methods_.add("CloseWindow", this, &App::CloseWindow);

  methods_.add("ListDir", this, &App::ListDir);
  methods_.add("RenameRemotePath", this, &App::RenameRemotePath);
  methods_.add("MkdirRemote", this, &App::MkdirRemote);
  methods_.add("DeleteRemotePathRecursive", this, &App::DeleteRemotePathRecursive);
  methods_.add("ReadSmallFile", this, &App::ReadSmallFile);
  methods_.add("WriteSmallFile", this, &App::WriteSmallFile);

  methods_.add("UploadFile", this, &App::UploadFile);
  methods_.add("UploadPathRecursive", this, &App::UploadPathRecursive);
  methods_.add("DownloadFile", this, &App::DownloadFile);
  methods_.add("DownloadPathRecursive", this, &App::DownloadPathRecursive);
  methods_.add("CopyRemotePathRecursive", this, &App::CopyRemotePathRecursive);
  methods_.add("MoveRemotePath", this, &App::MoveRemotePath);
  methods_.add("CancelTransfer", this, &App::CancelTransfer);
  methods_.add("PickUploadFile", this, &App::PickUploadFile);
  methods_.add("PickDownloadPath", this, &App::PickDownloadPath);
  methods_.add("OpenExternalURL", this, &App::OpenExternalURL);
  methods_.add("PickKeyFile", this, &App::PickKeyFile);

  methods_.add("ListLocalDir", this, &App::ListLocalDir);
  methods_.add("DeleteLocalPathRecursive", this, &App::DeleteLocalPathRecursive);
  methods_.add("RenameLocalPath", this, &App::RenameLocalPath);
  methods_.add("MkdirLocal", this, &App::MkdirLocal);
  methods_.add("CopyLocalPathRecursive", this, &App::CopyLocalPathRecursive);
  methods_.add("MoveLocalPath", this, &App::MoveLocalPath);
  methods_.add("ReadLocalSmallFile", this, &App::ReadLocalSmallFile);
  methods_.add("WriteLocalSmallFile", this, &App::WriteLocalSmallFile);
  methods_.add("GetLocalQuickPaths", this, &App::GetLocalQuickPaths);

  // These groups add to the same table from functions of their own.
  registerAIMethods();
  registerSSHMethods();
  registerForwardMethods();
  registerRestoreMethods();
}

}  // namespace vt::app
