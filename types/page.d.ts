// The shapes of the page's own records, shared by its scripts. The records
// themselves are made in the page (a tab's session in terminal/session.js,
// its file browser state, the transfer cards ...); these declarations let
// the type check follow them from module to module.

type XTerminal = import('@xterm/xterm').Terminal;
type XBufferLine = import('@xterm/xterm').IBufferLine;

/** The two sides of a tab's file panel. */
type FileSide = 'local' | 'remote';

/** The settings as the page keeps them (normalizeSettings): lists are never null. */
interface PageSettings extends Omit<AppSettings, 'blockedCommandRuleIDs'> {
  blockedCommandRuleIDs: string[];
}

/** Where the cursor stood when typing on an empty line began. */
interface CursorMark {
  row: number;
  col: number;
  cols: number;
}

/**
 * The events of the page's hub (core/events.js), by name: the arguments
 * each is emitted with.
 */
interface PageEvents {
  'sessions-changed': [];
  'session-tabs-drawn': [];
  'session-closed': [session: Session];
  'terminal-output': [session: Session, data: string];
  'tab-close-requested': [id: string];
  'file-panel-shown': [session: Session];
  'settings-changed': [];
  'layout-changed': [];
}

/** The AI assistant's model of the cursor's line (ai.js). */
interface ScreenLine {
  line: string;
  col: number;
  pending: string;
  inString: boolean;
}

interface SftpPane {
  currentPath: string;
  entries: FileEntry[];
  loading: boolean;
  selected: FileEntry | null;
  /** The number of the newest listing started; older ones are dropped. */
  listing?: number;
  /** The order of the rows; newest first until a column head is clicked. */
  sort?: FileSort;
}

type FileSortKey = 'name' | 'size' | 'modTime';

interface FileSort {
  key: FileSortKey;
  descending: boolean;
  foldersFirst: boolean;
}

interface SftpEditor {
  side: FileSide | '';
  path: string;
  name: string;
  content: string;
  savedContent?: string;
  lineEnding?: string;
}

interface FileClipboard {
  op: 'copy' | 'cut';
  side: FileSide;
  entry: FileEntry;
}

/** One card of the transfer queue. */
interface TransferRecord {
  id: string;
  operation: string;
  /** "running", "waiting", "done" or "failed". */
  status: string;
  path: string;
  sourcePath: string;
  targetPath: string;
  currentPath: string;
  done: number;
  total: number;
  error: string;
  updatedAt: number;
}

interface SftpState {
  local: SftpPane;
  remote: SftpPane;
  localQuickPaths: QuickPath[];
  clipboard: FileClipboard | null;
  editor: SftpEditor;
  transferStatus: string;
  transfers: Map<string, TransferRecord>;
  transferCleanupTimers: Map<string, number>;
}

interface PendingInput {
  text: string;
  resolve: (sent: boolean) => void;
  reject: (err: unknown) => void;
}

/** The payloads of the session events the page holds for an id it does not know yet. */
interface HeldTerminalPayloads {
  data: TerminalDataEvent;
  status: TerminalStatusEvent;
  exit: TerminalExitEvent;
}

/** A held session event (terminal/session.js earlyTerminalEvents). */
type HeldTerminalEvent = {
  [K in keyof HeldTerminalPayloads]: { kind: K; payload: HeldTerminalPayloads[K] };
}[keyof HeldTerminalPayloads];

/** A terminal tab and its back-end session (terminal/session.js createSession). */
interface Session {
  /** The back end's id, or a temporary "pending-…" one until it is known. */
  id: string;
  profileID: string;
  type: 'local' | 'ssh';
  title: string;
  subtitle: string;
  status: string;
  statusText: string | null;
  /** The last connection failure written into the terminal, so it is written once. */
  failureNoted?: string;
  /** Characters the back end holds for a durable tab while it has no connection. */
  heldInput?: number;
  /** Whether the tab has said that its server has no tmux. */
  noTmuxNoted?: boolean;
  activePanel: 'ssh' | 'sftp';
  term: XTerminal | null;
  host: HTMLDivElement;
  pendingTerminal: string[];
  flushing: boolean;
  terminalBacklogBytes: number;
  pendingInput: string[];
  pendingResize: { cols: number; rows: number } | null;
  resizeTimer: number;
  lastCols: number;
  lastRows: number;
  terminalOutputTail: string;
  /** The command guard's copy of the shell's line. */
  inputLine: string;
  /** What earlier lines left pending in the shell (an open quote, a backslash). */
  inputContinued?: string;
  lineUncertain: boolean;
  lineStart: CursorMark | null;
  sftpState: SftpState;
  inputQueue: PendingInput[];
  inputBusy: boolean;
  widgetInflight: number;
  backlogShown: boolean;
  syncOpen: boolean;
  syncOpenedAt: number;
  syncQuietTimer: number;
  repaintDue: boolean;
  awaitingDraw: boolean;
  drawWaitTimer: number;
  backlogShownAt: number;
  lastOutputAt: number;
  disposed: boolean;
  /** Closed by the user: its exit closes the tab. */
  manualClose?: boolean;
  /** A close request is asking its questions. */
  closeAsking?: boolean;
  aiScreen?: ScreenLine;
  /** The tab the session is a pane of (terminal/panes.js). */
  tab: TerminalTab | null;
  /** Names the tab's saved old text across restarts (restore.js). */
  restoreKey?: string;
  /** Where the tab was last seen: a local shell's folder, a durable SSH tab's tmux session. */
  cwd?: string;
  durableName?: string;
}

/** A split tree's node: a pane (a session), or two halves side by side ('row') or one above the other ('column'). */
type PaneNode =
  | { kind: 'pane'; session: Session }
  | { kind: 'split'; dir: 'row' | 'column'; ratio: number; a: PaneNode; b: PaneNode };

/** A terminal tab: its panes' split tree (terminal/panes.js). */
interface TerminalTab {
  id: string;
  el: HTMLDivElement;
  root: PaneNode | null;
  /** The pane the focus was last in. */
  focused: Session | null;
  /** What is typed in the focused pane goes to every pane. */
  broadcast: boolean;
}

/** A command of an AI plan as the drawer shows it. */
interface AIPlanCommand {
  command: string;
  reason: string;
  risk: string;
  blocked: boolean;
  blockedReason: string;
  unsafe: boolean;
  executed: boolean;
}

interface AIPlan {
  summary: string;
  commands: AIPlanCommand[];
}

interface AIMessage {
  id: number;
  role: 'user' | 'assistant';
  text: string;
  /** The session an assistant's answer was asked for. */
  session?: Session;
  plan?: AIPlan;
}

/** The page's state (core/state.js). */
interface PageState {
  profiles: Profile[];
  activeProfile: Profile | null;
  editingProfile: Profile | null;
  settings: PageSettings | null;
  locked: boolean;
  lockTimer: number;
  /** Whether the lock's start-up check has run (settings.js). */
  lockStartChecked?: boolean;
  lastActivityAt: number;
  sessions: Map<string, Session>;
  /** Every session, panes included, in the order opened. */
  sessionOrder: string[];
  /** The tabs in the strip's order. */
  tabs: TerminalTab[];
  /** The focused pane of the shown tab. */
  activeSessionID: string;
  locale: string;
  aiDrawerOpen: boolean;
  aiMessages: AIMessage[];
  aiPending: boolean;
  aiLastResponseID: number;
  toastTimer: number;
  resizeObserver: ResizeObserver | null;
  resizeFrame: number;
}

/** An entry of the page's context menu (showMenu). */
interface MenuEntry {
  id?: string;
  label: string;
  /** The entry's key, shown at its right. */
  shortcut?: string;
  danger?: boolean;
  action: () => unknown;
  onError?: (err: unknown) => void;
}

/** The options of the page's own dialog (showAppDialog). */
interface AppDialogOptions {
  title?: string;
  message?: string;
  /** Whether the dialog asks for a text. */
  input?: boolean;
  defaultValue?: string;
  cancelLabel?: string;
  confirmLabel?: string;
  /** A third answer beside cancel and confirm; it answers 'alternate'. */
  alternateLabel?: string;
}

/** A dialog's answer: the text (or null) with `input`, else true, false or 'alternate'. */
type AppDialogAnswer = string | boolean | null;

/**
 * A key of the page's texts (i18n.js). `t` takes only these, so a misspelt
 * key, which would show as itself, fails the type check.
 */
type TextKey = keyof typeof import('../frontend/i18n.js').translations.en;

// The text keys in index.html (types/page-elements.d.ts) are texts of the page.
type CheckedPageHTMLTextKey = IsTextKey<PageHTMLTextKey>;
type IsTextKey<K extends TextKey> = K;

/** A command as the shell will run it (guard.js): name without directories, in lower case. */
interface ShellCommand {
  name: string;
  args: string[];
  text: string;
}

/** A dangerous-command rule of the command guard (guard.js). */
interface DangerRule {
  id: string;
  label: string;
  pattern: RegExp;
  /** Catches spellings of the command that the pattern cannot. */
  widen: ((command: ShellCommand) => boolean) | null;
}

interface DangerRuleGroup {
  id: string;
  labelKey: TextKey;
  rules: DangerRule[];
}
