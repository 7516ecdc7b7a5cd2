// A terminal session's life in the page: opening one (under a temporary id
// until the back end's answer names it, with the events that arrive before
// that held and replayed), its status and exit events, reconnecting and
// closing.

import { callBridge, hasBridgeMethod } from '../core/bridge.js';
import { emit } from '../core/events.js';
import { state } from '../core/state.js';
import { setStatus } from '../core/ui.js';
import { plainFailure } from '../core/plain_errors.js';
import { $, errorText } from '../core/util.js';
import { scheduleRepeatedTerminalResize, scheduleTerminalResize, terminalGridSize } from './fit.js';
import { flushPendingInput, resetTrackedLine } from './input.js';
import { appendTerminal, handleTerminalData } from './output.js';
import { addPaneToTab, placeSession, removeSession } from './panes.js';
import { renderActiveSession, renderSessionTabs, setActiveSession } from './tabs.js';
import { createTerminalWidget } from './widget.js';
import { t } from '../i18n.js';

// Early events held for ids whose OpenTerminal answer has not arrived yet.
const EARLY_EVENT_LIMIT_CHARS = 64 * 1024 * 1024;

const PENDING_PREFIX = 'pending-';

// Events that name a session id the page does not know yet. The back end
// publishes a session's first status (and sometimes output) before the
// OpenTerminal answer carrying its id reaches the page; they are held while
// an OpenTerminal call runs and replayed once the id is known.
/** @type {Map<string, HeldTerminalEvent[]>} */
export const earlyTerminalEvents = new Map();
let earlyTerminalChars = 0;
let openTerminalCalls = 0;

// A temporary id for a tab whose back-end session is not open yet.
export function pendingSessionID() {
  return PENDING_PREFIX + Date.now() + '-' + Math.random().toString(16).slice(2);
}

/** @param {string} id */
export function isPendingSessionID(id) {
  return String(id).startsWith(PENDING_PREFIX);
}

export function activeSession() {
  return state.sessions.get(state.activeSessionID) || null;
}

/** @returns {SftpState} */
function newSftpState() {
  const pane = (/** @type {string} */ path) => ({ currentPath: path, entries: [], loading: false, selected: null });
  return {
    local: pane(''),
    remote: pane('.'),
    localQuickPaths: [],
    clipboard: null,
    editor: { side: '', path: '', name: '', content: '' },
    transferStatus: '',
    transfers: new Map(),
    transferCleanupTimers: new Map(),
  };
}

// ---------------------------------------------------------------------------
// Opening

/**
 * @param {Session['type']} type 'ssh' connects to the active profile
 * @param {'row' | 'column'} [splitDir] splits the active pane instead of
 *   opening a tab: a new session of the same kind (the same profile, or a
 *   local shell) beside it ('row') or under it ('column')
 * @param {Partial<TerminalRestore>} [restore] reopens a tab: a durable SSH
 *   tab attaches to the named tmux session
 */
export async function openTerminal(type, splitDir, restore) {
  const beside = splitDir ? activeSession() : null;
  if (splitDir && !beside) return;
  const kind = beside ? beside.type : type === 'ssh' ? 'ssh' : 'local';
  let profileID = '';
  let title = t('localTitle');
  let subtitle = '';
  if (beside) {
    profileID = beside.profileID;
    title = beside.title;
    subtitle = beside.subtitle;
  } else if (kind === 'ssh') {
    const profile = state.activeProfile;
    if (!profile) {
      setStatus(t('selectProfile'));
      return;
    }
    profileID = String(profile.id || '');
    title = String(profile.name || '');
    const port = Number(profile.port) > 0 ? Number(profile.port) : 22;
    subtitle = String(profile.username || '') + '@' + String(profile.host || '') + ':' + port;
  }
  const connectingText = t('connecting', { name: title });
  setStatus(connectingText);

  const tempID = pendingSessionID();
  const split = beside && splitDir ? { beside, dir: splitDir } : null;
  const session = createSession(tempID, { type: kind, profileID, title, subtitle, split });
  session.statusText = connectingText;
  renderSessionTabs();
  renderActiveSession();
  emit('sessions-changed');
  scheduleRepeatedTerminalResize();

  // A local pane split off another starts where its neighbour's shell is
  // now, as a split in any terminal does.
  if (beside && kind === 'local' && !restore) restore = await neighbourFolder(beside);
  await connectSession(session, profileID, kind, restore || null);
}

/**
 * The folder a local pane's shell is in, as a restore that starts there;
 * undefined when it cannot be known (the pane is still starting or has
 * ended), and the new shell then starts where every new shell does.
 * @param {Session} beside
 * @returns {Promise<Partial<TerminalRestore> | undefined>}
 */
async function neighbourFolder(beside) {
  if (!hasBridgeMethod('TerminalRestoreState') || isPendingSessionID(beside.id)) return undefined;
  try {
    const place = await callBridge('TerminalRestoreState', beside.id);
    return place && place.cwd ? { cwd: String(place.cwd), durableName: '' } : undefined;
  } catch (_) {
    return undefined;
  }
}

// Starts the back-end session of a tab made by createSession, under its
// temporary id, and gives the tab the back end's id. With `restore` (a tab
// of an earlier run: its folder, or its durable session) the back end is
// asked to attach to that instead of starting afresh.
/**
 * @param {Session} session
 * @param {string} profileID
 * @param {Session['type']} kind
 * @param {Partial<TerminalRestore> | null} restore
 */
export async function connectSession(session, profileID, kind, restore) {
  const tempID = session.id;
  const size = terminalGridSize(session);
  openTerminalCalls++;
  let realID;
  try {
    realID = restore
      ? await callBridge('AttachTerminal', profileID, kind, size.cols, size.rows, restore)
      : await callBridge('OpenTerminal', profileID, kind, size.cols, size.rows);
    if (typeof realID !== 'string' || realID === '') throw 'invalid session id from OpenTerminal';
  } catch (err) {
    finishOpenTerminalCall();
    closeSessionLocal(tempID);
    throw err;
  }

  if (state.sessions.get(tempID) !== session) {
    // The tab was closed while the call ran: close the session it created.
    earlyTerminalEvents.delete(realID);
    finishOpenTerminalCall();
    callBridge('CloseTerminal', realID).catch(() => {});
    return;
  }

  replacePendingSessionID(tempID, realID);
  session.status = kind === 'ssh' ? 'connecting' : 'running';
  // No text of its own: the session's "Session <id>" text is shown, drawn
  // in the page's current language (see sessionStatusText).
  session.statusText = null;
  session.lastCols = 0;
  session.lastRows = 0;
  renderSessionTabs();
  renderActiveSession();
  scheduleTerminalResize();

  replayEarlyTerminalEvents(session);
  finishOpenTerminalCall();
  // Keys typed into a local tab before its id arrived.
  if (kind === 'local' && state.sessions.get(realID) === session) flushPendingInput(session);
}

function finishOpenTerminalCall() {
  openTerminalCalls = Math.max(0, openTerminalCalls - 1);
  if (openTerminalCalls === 0) {
    earlyTerminalEvents.clear();
    earlyTerminalChars = 0;
  }
}

/**
 * @template {keyof HeldTerminalPayloads} K
 * @param {K} kind
 * @param {string} id
 * @param {HeldTerminalPayloads[K]} payload
 */
export function holdEarlyTerminalEvent(kind, id, payload) {
  if (openTerminalCalls === 0 || !id) return;
  // The checker cannot pair `kind` with its payload's type by itself.
  const held = /** @type {HeldTerminalEvent} */ ({ kind, payload });
  const size = held.kind === 'data' && typeof held.payload.data === 'string' ? held.payload.data.length : 0;
  if (earlyTerminalChars + size > EARLY_EVENT_LIMIT_CHARS) return;
  earlyTerminalChars += size;
  let list = earlyTerminalEvents.get(id);
  if (!list) {
    list = [];
    earlyTerminalEvents.set(id, list);
  }
  list.push(held);
}

// Replays held events in arrival order. A held status that repeats the status
// the page has just set is skipped, so the tab keeps its "Session ..." text.
/** @param {Session} session */
function replayEarlyTerminalEvents(session) {
  const list = earlyTerminalEvents.get(session.id);
  if (!list) return;
  earlyTerminalEvents.delete(session.id);
  for (const { kind, payload } of list) {
    if (state.sessions.get(session.id) !== session) return;
    if (kind === 'data') handleTerminalData(payload);
    else if (kind === 'status') {
      if (payload.status && String(payload.status) === session.status) continue;
      handleTerminalStatus(payload);
    } else if (kind === 'exit') handleTerminalExit(payload);
  }
}

/**
 * @param {string} id
 * @param {{ type: Session['type'], profileID?: string, title: string, subtitle?: string,
 *   split?: { beside: Session, dir: 'row' | 'column' } | null, into?: TerminalTab | null }} opts
 *   `into` adds the pane to a tab being rebuilt (see restoreTabTree)
 * @returns {Session}
 */
export function createSession(id, opts) {
  const host = document.createElement('div');
  host.id = 'terminal-' + id;
  host.className = 'terminal-host';
  host.tabIndex = 0;

  /** @type {Session} */
  const session = {
    id,
    profileID: opts.profileID || '',
    type: opts.type,
    title: opts.title,
    subtitle: opts.subtitle || '',
    status: 'connecting',
    statusText: null,
    activePanel: 'ssh',
    term: null,
    host,
    pendingTerminal: [],
    flushing: false,
    terminalBacklogBytes: 0,
    pendingInput: [],
    pendingResize: null,
    resizeTimer: 0,
    lastCols: 0,
    lastRows: 0,
    terminalOutputTail: '',
    inputLine: '',
    // The shell may hold text the guard has not seen (history recall, Tab
    // completion, cursor movement): an Enter then also checks the screen.
    lineUncertain: false,
    // Where the cursor stood when typing on an empty line began (the end of
    // the prompt), or null.
    lineStart: null,
    sftpState: newSftpState(),
    // Page-internal bookkeeping.
    inputQueue: [],
    inputBusy: false,
    widgetInflight: 0,
    backlogShown: false,
    syncOpen: false,
    syncOpenedAt: 0,
    syncQuietTimer: 0,
    repaintDue: false,
    awaitingDraw: false,
    drawWaitTimer: 0,
    backlogShownAt: 0,
    lastOutputAt: -Infinity,
    disposed: false,
    tab: null,
  };
  state.sessions.set(id, session);
  state.sessionOrder.push(id);
  state.activeSessionID = id;

  if (opts.into) addPaneToTab(opts.into, session);
  else placeSession(session, opts.split || null);
  $('splash').hidden = true;
  $('terminalHosts').hidden = false;
  // The new pane's tab is shown before the widget is made, so that the
  // widget's first grid fits the pane.
  const tab = /** @type {TerminalTab} */ (session.tab);
  for (const other of state.tabs) other.el.classList.toggle('active', other === tab);
  for (const other of state.sessions.values()) other.host.classList.toggle('active', other.tab === tab);
  createTerminalWidget(session);
  // A click in a pane focuses it.
  host.addEventListener('focusin', () => {
    if (!session.disposed && state.activeSessionID !== session.id) setActiveSession(session.id);
  });
  return session;
}

/**
 * @param {string} oldID
 * @param {string} newID
 */
function replacePendingSessionID(oldID, newID) {
  const session = state.sessions.get(oldID);
  if (!session) return;
  state.sessions.delete(oldID);
  session.id = newID;
  state.sessions.set(newID, session);
  session.host.id = 'terminal-' + newID;
  state.sessionOrder = state.sessionOrder.map((id) => (id === oldID ? newID : id));
  if (state.activeSessionID === oldID) state.activeSessionID = newID;
  renderSessionTabs();
  renderActiveSession();
  emit('sessions-changed');
}

// ---------------------------------------------------------------------------
// Status and exit

/** @param {TerminalStatusEvent} payload */
function terminalStatusText(payload) {
  const status = String(payload.status || '');
  const message = String(payload.message || '').trim();
  if (status === 'reconnecting') return (t('reconnecting') + ' ' + (message ? errorText(message) : '')).trim();
  if (status === 'reconnected') return t('reconnected');
  if (status === 'failed') return t('reconnectFailed') + ': ' + errorText(message);
  return message || status || '';
}

// Says in the terminal itself why the connection failed, not only on the
// status line (which shows the active tab only): the plain words in red and
// the back end's text dimmed under them. A reason already written (a
// reconnection that keeps failing the same way, the exit after a failed
// status) is not repeated.
/**
 * @param {Session} session
 * @param {string} reason the back end's text
 * @param {boolean} always write it even when it is of no known form
 */
function noteFailureInTerminal(session, reason, always) {
  const text = String(reason || '').trim();
  if (!text || session.failureNoted === text) return;
  // A durable tab's screen is tmux's: lines of ours there would push its
  // lines into the scroll-back twice once the missed ones are joined. The
  // status line and the tab say it instead.
  if (!always && isDurableTab(session)) return;
  const plain = plainFailure(text);
  if (!plain && !always) return;
  session.failureNoted = text;
  const clean = (/** @type {string} */ s) => s.replace(/[\x00-\x1f\x7f]+/g, ' ');
  let line = '\r\n\x1b[1;31m' + clean(t('connectionFailedLine', { reason: plain || text })) + '\x1b[0m\r\n';
  if (plain) line += '\x1b[2m' + clean(text) + '\x1b[0m\r\n';
  appendTerminal(session, line);
}

// An SSH tab of a profile with durable tabs on, on a server that has tmux.
/** @param {Session} session */
function isDurableTab(session) {
  if (session.type !== 'ssh' || session.noTmuxNoted) return false;
  const profile = state.profiles.find((p) => p && p.id === session.profileID);
  return !!profile && profile.durable === true;
}

/** @param {TerminalStatusEvent} payload */
export function handleTerminalStatus(payload) {
  if (!payload) return;
  const id = String(payload.sessionID || '');
  const session = state.sessions.get(id);
  if (!session) {
    holdEarlyTerminalEvent('status', id, payload);
    return;
  }
  if (payload.status) session.status = String(payload.status);
  session.statusText = terminalStatusText(payload);
  if (session.type === 'ssh' && (session.status === 'failed' || session.status === 'reconnecting')) {
    noteFailureInTerminal(session, String(payload.message || ''), session.status === 'failed');
  }
  if (session.status === 'running' || session.status === 'reconnected') session.failureNoted = '';
  // The shell the guard's line described is gone with the connection.
  if (session.status === 'reconnecting' || session.status === 'failed' || session.status === 'reconnected') {
    resetTrackedLine(session);
  }
  if (session.status === 'reconnected' || session.status === 'running') flushPendingInput(session);
  renderSessionTabs();
  if (state.activeSessionID === session.id) {
    renderActiveSession();
    setStatus(session.statusText);
  }
}

/** @param {TerminalExitEvent} payload */
export function handleTerminalExit(payload) {
  if (!payload) return;
  const id = String(payload.sessionID || '');
  const session = state.sessions.get(id);
  if (!session) {
    holdEarlyTerminalEvent('exit', id, payload);
    return;
  }
  const error = payload.error ? String(payload.error) : '';
  session.status = error ? 'failed' : 'closed';
  const code = payload.code === undefined || payload.code === null ? 0 : payload.code;
  session.statusText = error ? errorText(error) : t('exitedWith', { code });
  if (error && session.type === 'ssh') noteFailureInTerminal(session, error, true);
  resetTrackedLine(session);
  if (session.type === 'local' || session.manualClose) {
    closeSessionLocal(session.id);
  } else {
    renderSessionTabs();
    renderActiveSession();
  }
  setStatus(session.statusText);
}

// ---------------------------------------------------------------------------
// Closing and reconnecting

/** @param {string} id */
export async function closeSession(id) {
  const session = state.sessions.get(id);
  if (!session) return;
  session.manualClose = true;
  // A temporary id names no back-end session yet; openTerminal closes the
  // session when its answer arrives and finds the tab gone.
  const call = isPendingSessionID(session.id)
    ? Promise.resolve()
    : callBridge('CloseTerminal', session.id).catch(() => {});
  closeSessionLocal(session.id);
  setStatus(t('closed'));
  await call;
}

/** @param {string} id */
export function closeSessionLocal(id) {
  const session = state.sessions.get(id);
  if (!session) return;
  session.disposed = true;
  if (session.resizeTimer) clearTimeout(session.resizeTimer);
  session.resizeTimer = 0;
  for (const timer of session.sftpState.transferCleanupTimers.values()) clearTimeout(timer);
  session.sftpState.transferCleanupTimers.clear();
  emit('session-closed', session);
  session.pendingTerminal = [];
  session.terminalBacklogBytes = 0;
  clearTimeout(session.syncQuietTimer);
  clearTimeout(session.drawWaitTimer);
  if (session.term) {
    try {
      session.term.dispose();
    } catch (_) {
      // A widget that fails to dispose is dropped all the same.
    }
    session.term = null;
  }
  const neighbour = removeSession(session);
  session.host.remove();
  state.sessions.delete(id);
  state.sessionOrder = state.sessionOrder.filter((x) => x !== id);

  let reselected = false;
  if (state.activeSessionID === id) {
    // A pane's neighbour in its tab takes the focus; with the tab gone, the
    // last tab's focused pane.
    const lastTab = state.tabs.length ? state.tabs[state.tabs.length - 1] : null;
    const nextSession = neighbour || (lastTab && lastTab.focused) || null;
    const next = nextSession ? nextSession.id : '';
    state.activeSessionID = next;
    reselected = !!next;
    if (!next) {
      $('terminalHosts').hidden = true;
      $('sftpPanel').hidden = true;
      $('sessionHeader').hidden = true;
      $('splash').hidden = false;
    }
  }
  renderSessionTabs();
  renderActiveSession();
  emit('sessions-changed');
  // The panes left in a tab take the closed pane's space.
  if (reselected || neighbour) scheduleRepeatedTerminalResize();
}

export async function reconnectActiveSession() {
  const session = activeSession();
  if (!session || session.type !== 'ssh') return;
  session.status = 'reconnecting';
  session.statusText = t('reconnecting');
  resetTrackedLine(session);
  renderSessionTabs();
  renderActiveSession();
  setStatus(session.statusText);
  await callBridge('ReconnectTerminal', session.id);
}
