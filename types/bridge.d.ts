// What the window shell gives the page before the page's own scripts run
// (src/shell/bridge_script.h): window.vantrelBridge, one promise-returning
// function per method of the back end's method table (src/app/app.h), and
// window.vantrelRuntime, the event subscriptions, the clipboard and the
// hand-over of the page's answers to the shell's questions.
//
// Records travel in their one JSON form (src/models/models.cpp). As answers
// they carry every field; as arguments every field may be left out (absent or
// null reads as the zero value), but a field of the wrong JSON type fails the
// call. A call with the wrong number of arguments is refused before the
// method runs. A failed call rejects with the error's text (a string).

/** A time in RFC 3339 form ("2024-05-01T12:00:00Z"). */
type RFC3339 = string;

interface Profile {
  id: string;
  name: string;
  host: string;
  port: number;
  username: string;
  /** "password", "key" or "agent". */
  authType: string;
  /** A key file read when connecting ("~/" is the home folder); the key text of the secret comes first. */
  keyPath: string;
  secretRef: string;
  proxyRef: string;
  /** The agent socket of an imported host's IdentityAgent; absent when empty. */
  identityAgent?: string;
  /** The ~/.ssh/config host a profile was imported from; absent for profiles made by hand. */
  sshConfigAlias?: string;
  /** SSH tabs run inside a tmux session of their own on the server and re-attach after a drop; absent when off. */
  durable?: boolean;
  priority: number;
  tags: string[] | null;
  /** Saved port forwards; [] when none (absent in older files). */
  forwards: Forward[];
  createdAt: RFC3339;
  updatedAt: RFC3339;
}

/** A port forward of a profile. An empty bindAddress is loopback (127.0.0.1 and ::1). */
interface Forward {
  /** Empty on save: a fresh one is given. */
  id: string;
  /** "local", "remote" or "dynamic" (SOCKS; no target). */
  kind: string;
  bindAddress: string;
  /** 1-65535; a remote forward's may be 0 (the server picks). */
  bindPort: number;
  targetHost: string;
  targetPort: number;
  autoStart: boolean;
}

/** How a forward runs now; also the payload of "forward:status". */
interface ForwardStatus {
  profileID: string;
  id: string;
  /** "listening", "stopped" or "failed". */
  state: string;
  error: string;
  /** Connections open now. */
  connections: number;
  /** Bytes that came from the server's side, and that went to it. */
  bytesIn: number;
  bytesOut: number;
}

/** What a tab is reopened with (AttachTerminal), as TerminalRestoreState reports it. */
interface TerminalRestore {
  /** The durable SSH tab's tmux session; "" when none. */
  durableName: string;
  /** A local tab's shell's current folder; "" when none. */
  cwd: string;
}

/** A durable tmux session of ours on a profile's server. */
interface DurableSession {
  name: string;
  /** Unix seconds. */
  created: number;
  /** Whether a client (a tab somewhere) is attached to it now. */
  attached: boolean;
}

/** A host of ~/.ssh/config with the values OpenSSH would use for it. */
interface SSHConfigHost {
  alias: string;
  host: string;
  port: number;
  username: string;
  identityFile: string;
  identityAgent: string;
  proxyJump: string;
  /** The profile made from it, "" when none. */
  profileID: string;
}

interface SecretPayload {
  password: string;
  privateKey: string;
  passphrase: string;
}

interface AISettings {
  enabled: boolean;
  provider: string;
  baseURL: string;
  model: string;
  maxContextBytes: number;
  /** Decided when the settings are read; ignored when they are written. */
  apiKeyConfigured: boolean;
}

interface AppSettings {
  theme: string;
  fontFamily: string;
  fontSize: number;
  scrollbackPolicy: number;
  defaultShell: string;
  dataDir: string;
  sessionLogsEnabled: boolean;
  blockedCommandRuleIDs: string[] | null;
  appLockEnabled: boolean;
  appLockTimeoutSeconds: number;
  appLockPasswordHash: string;
  askBeforeClosing: boolean;
  /** Selecting terminal text also copies it to the clipboard. */
  copyOnSelect: boolean;
  /** The window, tabs and panes reopen at start as they were. */
  restoreSessions: boolean;
  ai: AISettings;
}

interface FileEntry {
  name: string;
  path: string;
  size: number;
  mode: string;
  isDir: boolean;
  modTime: RFC3339;
}

interface QuickPath {
  label: string;
  path: string;
}

interface AICommandRequest {
  message: string;
  sessionID: string;
  sessionTitle: string;
  sessionSubtitle: string;
  terminalContext: string;
}

interface AICommand {
  command: string;
  reason: string;
  risk: string;
  blocked?: boolean;
  blockedReason?: string;
}

interface AICommandResponse {
  summary: string;
  commands: AICommand[];
  error?: string;
}

/** A record as a call's argument: any field may be left out. */
type BridgeInput<T> = { [K in keyof T]?: T[K] | null };

/**
 * Notes a copy, move or transfer answers with: "skipped …: <path>" for an
 * entry left out, "source kept…" when a move kept its source, and others on
 * what could not be kept of an entry that arrived.
 */
type TransferNotes = string[];

interface VantrelBridge {
  // Profiles and settings
  ListProfiles(): Promise<Profile[]>;
  CreateProfile(profile: BridgeInput<Profile>): Promise<Profile>;
  UpdateProfile(profile: BridgeInput<Profile>): Promise<Profile>;
  DeleteProfile(id: string): Promise<null>;
  GetSettings(): Promise<AppSettings>;
  UpdateSettings(settings: BridgeInput<AppSettings>): Promise<AppSettings>;

  // Secrets and the connection test. StoreSecret answers with the secret's
  // name ("profile:<id>" when `name` is empty).
  StoreSecret(profileID: string, name: string, payload: BridgeInput<SecretPayload>): Promise<string>;
  DeleteSecret(name: string): Promise<null>;
  GetProfileSecret(profileID: string): Promise<SecretPayload>;
  TestConnection(profile: BridgeInput<Profile>, payload: BridgeInput<SecretPayload>): Promise<null>;
  ListSSHConfigHosts(): Promise<SSHConfigHost[]>;
  ImportSSHConfigHosts(aliases: string[]): Promise<Profile[]>;

  // Questions of connection attempts ("ssh:prompt", "ssh:hostkey"): one
  // answer per prompt; AnswerSSHPromptRemember also keeps a passphrase in
  // the keyring. ForgetHostKey removes the host's lines from the program's
  // own known_hosts (never from the user's).
  AnswerSSHPrompt(promptID: string, answers: string[]): Promise<null>;
  AnswerSSHPromptRemember(promptID: string, answers: string[]): Promise<null>;
  CancelSSHPrompt(promptID: string): Promise<null>;
  AnswerHostKey(promptID: string, trust: boolean): Promise<null>;
  ForgetHostKey(host: string, port: number): Promise<null>;

  // Port forwards of a profile, on a connection of their own.
  StartForwards(profileID: string): Promise<null>;
  StopForwards(profileID: string): Promise<null>;
  ListForwards(): Promise<ForwardStatus[]>;

  // Terminal sessions. OpenTerminal answers with the new session's id;
  // `kind` is "local" or "ssh" (then `profileID` names the profile).
  OpenTerminal(profileID: string, kind: string, cols: number, rows: number): Promise<string>;
  TerminalInput(sessionID: string, text: string): Promise<null>;
  ResizeTerminal(sessionID: string, cols: number, rows: number): Promise<null>;
  CloseTerminal(sessionID: string): Promise<null>;
  ReconnectTerminal(sessionID: string): Promise<null>;
  /** The program in the foreground when it is not the shell, else "". */
  TerminalForegroundProgram(sessionID: string): Promise<string>;
  /** OpenTerminal for a reopened tab: an SSH tab attaches to (or makes again) the named tmux session, a local tab starts in `cwd` when it is a folder. */
  AttachTerminal(profileID: string, kind: string, cols: number, rows: number, restore: Partial<TerminalRestore>): Promise<string>;
  TerminalRestoreState(sessionID: string): Promise<TerminalRestore>;
  /** Our tmux sessions on the profile's server, oldest first. */
  ListDurableSessions(profileID: string): Promise<DurableSession[]>;
  EndDurableSession(profileID: string, name: string): Promise<null>;
  CloseWindow(): Promise<null>;

  // What the next start reopens: the page's layout (an empty object when
  // nothing is kept or restoring is off) and the old text of local tabs.
  LoadWindowState(): Promise<SavedLayout | Record<string, never>>;
  SaveWindowState(layout: SavedLayout): Promise<null>;
  SaveScrollback(key: string, text: string): Promise<null>;
  LoadScrollback(key: string): Promise<string>;

  // Remote files
  ListDir(profileID: string, path: string): Promise<FileEntry[]>;
  RenameRemotePath(profileID: string, oldPath: string, newPath: string): Promise<null>;
  MkdirRemote(profileID: string, path: string): Promise<null>;
  DeleteRemotePathRecursive(profileID: string, path: string): Promise<null>;
  ReadSmallFile(profileID: string, path: string): Promise<string>;
  WriteSmallFile(profileID: string, path: string, content: string): Promise<null>;

  // Transfers: each answers when its transfer has ended; "transfer:progress"
  // events report on it meanwhile.
  UploadFile(profileID: string, localPath: string, remotePath: string): Promise<TransferNotes>;
  UploadPathRecursive(profileID: string, localPath: string, remotePath: string, overwrite: boolean): Promise<TransferNotes>;
  DownloadFile(profileID: string, remotePath: string, localPath: string): Promise<TransferNotes>;
  DownloadPathRecursive(profileID: string, remotePath: string, localPath: string, overwrite: boolean): Promise<TransferNotes>;
  CopyRemotePathRecursive(profileID: string, source: string, target: string, overwrite: boolean): Promise<TransferNotes>;
  MoveRemotePath(profileID: string, source: string, target: string, overwrite: boolean): Promise<TransferNotes>;
  CancelTransfer(transferID: string): Promise<null>;
  /** The window's file dialogs: the chosen path, "" when cancelled. */
  PickUploadFile(): Promise<string>;
  PickDownloadPath(defaultName: string): Promise<string>;
  /**
   * Opens an http, https or mailto address in the desktop's default
   * browser or mail program. Refused for any other scheme, and unless the
   * page asked for the same address as a new window (window.open) from a
   * user's click moments before.
   */
  OpenExternalURL(url: string): Promise<null>;
  PickKeyFile(): Promise<string>;

  // Local files
  ListLocalDir(path: string): Promise<FileEntry[]>;
  DeleteLocalPathRecursive(path: string): Promise<null>;
  RenameLocalPath(source: string, target: string): Promise<null>;
  MkdirLocal(path: string): Promise<null>;
  CopyLocalPathRecursive(source: string, target: string, overwrite: boolean): Promise<TransferNotes>;
  MoveLocalPath(source: string, target: string, overwrite: boolean): Promise<TransferNotes>;
  ReadLocalSmallFile(path: string): Promise<string>;
  WriteLocalSmallFile(path: string, content: string): Promise<null>;
  GetLocalQuickPaths(): Promise<QuickPath[]>;

  // The AI assistant
  StoreAIAPIKey(key: string): Promise<null>;
  DeleteAIAPIKey(): Promise<null>;
  /** Whether a usable key is stored. */
  GetAIAPIKeyStatus(): Promise<boolean>;
  GetAIAPIKey(): Promise<string>;
  RequestAICommand(request: BridgeInput<AICommandRequest>): Promise<AICommandResponse>;
}

type BridgeMethodName = keyof VantrelBridge;

/** A pane of a saved tab (restore.js). */
interface SavedPane {
  kind: 'pane';
  type: 'local' | 'ssh';
  profileID: string;
  /** Names the local tab's old text (SaveScrollback). */
  scrollbackKey?: string;
  cwd?: string;
  durableName?: string;
}

type SavedNode = SavedPane | { kind: 'split'; dir: 'row' | 'column'; ratio: number; a: SavedNode; b: SavedNode };

/** The page's layout as saved for the next start (restore.js). */
interface SavedLayout {
  version: number;
  sidebarCollapsed: boolean;
  /** Index into `tabs` of the tab shown. */
  activeTab: number;
  tabs: { root: SavedNode; focused: number }[];
}

// Event payloads, by event name.
interface TerminalDataEvent {
  sessionID: string;
  /** The output, made valid UTF-8. */
  data: string;
  /** The output's length in bytes before that. */
  bytes: number;
}

interface TerminalStatusEvent {
  sessionID: string;
  /** "connecting", "running", "reconnecting", "reconnected", "failed" ... */
  status: string;
  message: string;
  /** The reconnect attempt; left out when 0. */
  attempt?: number;
}

interface TerminalExitEvent {
  sessionID: string;
  code: number;
  error: string;
}

interface TransferProgressEvent {
  transferID: string;
  profileID: string;
  /** "upload", "download" or "copy". */
  operation: string;
  path: string;
  sourcePath?: string;
  targetPath?: string;
  currentPath?: string;
  done: number;
  total: number;
  /** "running", "done" or "failed". */
  status: string;
  error?: string;
}

/** Local paths dropped onto the window, at (x, y) in the view. */
interface WindowDropEvent {
  paths: string[];
  x: number;
  y: number;
}

/** One round of questions of a connection attempt. */
interface SSHPromptEvent {
  promptID: string;
  profileID: string;
  /** The tab's session, "" for the file panel and the port forwards. */
  sessionID: string;
  /** "passphrase" or "keyboard-interactive". */
  kind: string;
  /** Server texts, control characters escaped; for a passphrase the key. */
  name: string;
  /** For a passphrase: non-empty after a wrong answer. */
  instruction: string;
  /** echo false: a secret (password field). */
  prompts: { text: string; echo: boolean }[];
  /** Passphrases: whether the answer may be kept in the keyring. */
  canRemember: boolean;
}

/** A host key: "new" asks (promptID set); "changed" and "revoked" only tell. */
interface SSHHostKeyEvent {
  promptID: string;
  profileID: string;
  host: string;
  port: number;
  keyType: string;
  /** "SHA256:..." as OpenSSH prints it. */
  fingerprint: string;
  status: string;
  knownFingerprint: string;
  knownHostsFile: string;
  knownHostsLine: number;
}

interface BridgeEvents {
  'ssh:prompt': SSHPromptEvent;
  'ssh:prompt-closed': { promptID: string };
  'ssh:hostkey': SSHHostKeyEvent;
  'terminal:data': TerminalDataEvent;
  'terminal:status': TerminalStatusEvent;
  'terminal:exit': TerminalExitEvent;
  /** A durable tab without a connection holds what is typed: the bytes held now (0 once sent after the re-attach). */
  'terminal:held': { sessionID: string; bytes: number };
  /** Something the tab should say once, in the page's language: "no-tmux" (the server has no tmux; a plain shell runs). */
  'terminal:notice': { sessionID: string; code: string };
  'transfer:progress': TransferProgressEvent;
  'window:drop': WindowDropEvent;
  /** A forward's state or error changed, or (at most once a second) its counts. */
  'forward:status': ForwardStatus;
}

/**
 * What the window shell asks of the page, by name, as the functions the page
 * hands over with vantrelRuntime.provide. A question without a function, or
 * one whose function throws, has the shell's default answer (0, 'close').
 */
interface ShellQuestions {
  /**
   * Characters received and not yet drawn, per session id (or one number
   * for all). The shell holds back a session's output while its figure is
   * large.
   */
  backlog: () => Record<string, number> | number;
  /**
   * 'held' while the page asks its questions before the window closes (it
   * calls CloseWindow itself when the user agrees), 'close' when the window
   * may close at once.
   */
  closeRequest: () => 'held' | 'close';
}

interface VantrelRuntime {
  /** Calls `fn` with each payload of event `name`; returns the unsubscribe. */
  subscribe<K extends keyof BridgeEvents>(name: K, fn: (payload: BridgeEvents[K]) => void): () => void;
  /** Puts text on the system clipboard (or the primary selection); answers true. */
  clipboardWrite(text: string, selection?: 'clipboard' | 'primary'): Promise<boolean>;
  /** The system clipboard's (or primary selection's) text ("" when it holds none). */
  clipboardRead(selection?: 'clipboard' | 'primary'): Promise<string>;
  /** Answers the shell's question `name` with `fn` from now on. */
  provide<K extends keyof ShellQuestions>(name: K, fn: ShellQuestions[K]): void;
}

interface Window {
  // Absent when the page runs outside the window shell.
  readonly vantrelBridge?: Readonly<VantrelBridge>;
  readonly vantrelRuntime?: Readonly<VantrelRuntime>;
}
