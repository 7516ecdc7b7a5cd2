// The window as it was at the last close: the tabs, their split panes, the
// shown tab and focused panes, and the sidebar are saved while they change
// (and a local tab's old text while output comes), then rebuilt at start.
// Local tabs start new shells in their folders below their old text; SSH
// tabs connect again, durable ones to their tmux sessions. Nothing is saved
// or rebuilt while the setting is off.

import { callBridge, hasBridgeMethod } from './core/bridge.js';
import { on } from './core/events.js';
import { state } from './core/state.js';
import { setStatus } from './core/ui.js';
import { $, errorText } from './core/util.js';
import { scheduleRepeatedTerminalResize } from './terminal/fit.js';
import { appendTerminal } from './terminal/output.js';
import { newTab, restoreTabTree, tabSessions } from './terminal/panes.js';
import { closeSessionLocal, connectSession, createSession, isPendingSessionID, pendingSessionID } from './terminal/session.js';
import { renderActiveSession, renderSessionTabs, setActiveSession } from './terminal/tabs.js';
import { t } from './i18n.js';
import { normalizeSettings } from './settings.js';

const LAYOUT_VERSION = 1;
// A change is saved this long after it (tabs opened, closed, focused).
const SAVE_DELAY_MS = 250;
// Folders and old text are looked at this often: a killed program loses at
// most about this much.
const POLL_MS = 1000;
// A tab's old text keeps at most this many lines (the back end also cuts it
// to 1 MiB).
const MAX_SCROLLBACK_LINES = 5000;
const MAX_SCROLLBACK_ROWS = 2 * MAX_SCROLLBACK_LINES;
// While a tab is still drawing a burst its text is saved at most this often.
const BUSY_SAVE_MS = 5000;
// Limits of what a saved file may ask to rebuild.
const MAX_TABS = 64;
const MAX_PANES_PER_TAB = 16;

let saveTimer = 0;
let pollTimer = 0;
// While the saved tabs are being rebuilt nothing is saved, so a failure half
// way leaves the file as it was.
let restoring = true;
let lastSavedLayout = '';
let polling = false;
/** @type {WeakMap<Session, number>} when each tab's old text was last saved */
const scrollbackSavedAt = new WeakMap();

function restoreOn() {
  return normalizeSettings(state.settings).restoreSessions;
}

function newKey() {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return Date.now().toString(16) + '-' + Math.random().toString(16).slice(2, 14);
}

/** @param {Session} session */
function scrollbackKey(session) {
  if (!session.restoreKey) session.restoreKey = newKey();
  return session.restoreKey;
}

// ---------------------------------------------------------------------------
// The layout as saved

/**
 * @param {Session} session
 * @returns {SavedPane}
 */
function savedPane(session) {
  /** @type {SavedPane} */
  const pane = { kind: 'pane', type: session.type, profileID: session.profileID };
  if (session.type === 'local') {
    pane.scrollbackKey = scrollbackKey(session);
    if (session.cwd) pane.cwd = session.cwd;
  } else if (session.durableName) {
    pane.durableName = session.durableName;
  }
  return pane;
}

/**
 * @param {PaneNode} node
 * @returns {SavedNode}
 */
function savedNode(node) {
  if (node.kind === 'pane') return savedPane(node.session);
  return { kind: 'split', dir: node.dir, ratio: node.ratio, a: savedNode(node.a), b: savedNode(node.b) };
}

/** @returns {SavedLayout} */
export function currentLayout() {
  const tabs = [];
  let activeTab = -1;
  const active = state.sessions.get(state.activeSessionID);
  for (const tab of state.tabs) {
    if (!tab.root) continue;
    const panes = tabSessions(tab);
    if (active && active.tab === tab) activeTab = tabs.length;
    tabs.push({ root: savedNode(tab.root), focused: Math.max(0, tab.focused ? panes.indexOf(tab.focused) : 0) });
  }
  return {
    version: LAYOUT_VERSION,
    sidebarCollapsed: $('sidebar').classList.contains('collapsed'),
    activeTab: Math.max(0, activeTab),
    tabs,
  };
}

// ---------------------------------------------------------------------------
// Saving

// A local tab's text as it reads on screen: wrapped rows joined into their
// lines, the last MAX_SCROLLBACK_LINES lines. The normal screen's buffer,
// not a full-screen program's.
/** @param {Session} session */
export function scrollbackText(session) {
  const term = session.term;
  if (!term) return '';
  const buf = term.buffer.normal;
  /** @type {string[]} */
  const lines = [];
  // Only the rows that can hold the lines kept are read (a full scroll-back
  // is 50,000 rows); the first may continue a line begun above, which is
  // then cut.
  for (let i = Math.max(0, buf.length - MAX_SCROLLBACK_ROWS); i < buf.length; i++) {
    const line = buf.getLine(i);
    if (!line) continue;
    const text = line.translateToString(false);
    if (line.isWrapped && lines.length) lines[lines.length - 1] += text;
    else lines.push(text);
  }
  const out = lines.map((l) => l.replace(/\s+$/, ''));
  while (out.length && out[out.length - 1] === '') out.pop();
  return out.slice(-MAX_SCROLLBACK_LINES).join('\n');
}

function scheduleSave() {
  if (saveTimer) clearTimeout(saveTimer);
  saveTimer = window.setTimeout(() => {
    saveTimer = 0;
    saveLayout().catch(() => {});
  }, SAVE_DELAY_MS);
}

async function saveLayout() {
  if (restoring || !restoreOn() || !hasBridgeMethod('SaveWindowState')) return;
  const layout = currentLayout();
  const text = JSON.stringify(layout);
  if (text === lastSavedLayout) return;
  await callBridge('SaveWindowState', layout);
  lastSavedLayout = text;
}

// Where each open tab stands now (a shell's folder moves with every cd, and
// nothing in the page hears of it).
async function refreshPlaces() {
  if (!hasBridgeMethod('TerminalRestoreState')) return;
  const sessions = Array.from(state.sessions.values()).filter((s) => !isPendingSessionID(s.id));
  await Promise.all(sessions.map(async (session) => {
    if (session.type === 'ssh' && session.durableName) return;
    try {
      const place = await callBridge('TerminalRestoreState', session.id);
      if (!place) return;
      if (session.type === 'local' && place.cwd) session.cwd = String(place.cwd);
      if (session.type === 'ssh' && place.durableName) session.durableName = String(place.durableName);
    } catch (_) {
      // A session that has just ended: its tab goes with it.
    }
  }));
}

// Old text of local tabs that had output since their last save. Output
// drawn just after a save still counts (it is drawn a moment after it came).
async function saveScrollbacks() {
  if (!hasBridgeMethod('SaveScrollback') || !normalizeSettings(state.settings).sessionLogsEnabled) return;
  const now = performance.now();
  const due = Array.from(state.sessions.values()).filter((s) => {
    if (s.type !== 'local' || !s.term || s.disposed) return false;
    const saved = scrollbackSavedAt.get(s);
    if (saved !== undefined && s.lastOutputAt + POLL_MS < saved) return false;
    // Output still waiting to be drawn: the text is not what it will be.
    const drawing = s.terminalBacklogBytes > 0 || now - s.lastOutputAt < POLL_MS / 4;
    return !drawing || saved === undefined || now - saved >= BUSY_SAVE_MS;
  });
  for (const session of due) {
    scrollbackSavedAt.set(session, now);
    await callBridge('SaveScrollback', scrollbackKey(session), scrollbackText(session)).catch(() => {});
  }
}

async function poll() {
  if (polling || restoring || !restoreOn()) return;
  polling = true;
  try {
    await refreshPlaces();
    await saveLayout();
    await saveScrollbacks();
  } catch (_) {
    // Tried again at the next round.
  } finally {
    polling = false;
  }
}

// Saves now (the window is closing).
export async function saveRestoreStateNow() {
  if (restoring || !restoreOn()) return;
  try {
    await refreshPlaces();
    await saveLayout();
    for (const session of state.sessions.values()) scrollbackSavedAt.delete(session);
    await saveScrollbacks();
  } catch (_) {
    // The last periodic save stands.
  }
}

export function startRestoreSaving() {
  on('sessions-changed', scheduleSave);
  on('layout-changed', scheduleSave);
  on('settings-changed', () => {
    if (!restoreOn()) lastSavedLayout = '';
    else scheduleSave();
  });
  if (!pollTimer) pollTimer = window.setInterval(() => { poll(); }, POLL_MS);
}

// ---------------------------------------------------------------------------
// Rebuilding

/**
 * @param {unknown} value
 * @returns {string}
 */
function text(value) {
  return typeof value === 'string' ? value : '';
}

// The saved tree without what cannot be rebuilt (an SSH profile since
// deleted, an unknown kind), or null when nothing is left.
/**
 * @param {unknown} raw
 * @param {number} depth
 * @returns {SavedNode | null}
 */
function cleanNode(raw, depth) {
  if (!raw || typeof raw !== 'object' || depth > MAX_PANES_PER_TAB) return null;
  const node = /** @type {Record<string, unknown>} */ (raw);
  if (node.kind === 'pane') {
    if (node.type === 'local') {
      /** @type {SavedPane} */
      const pane = { kind: 'pane', type: 'local', profileID: '' };
      if (text(node.scrollbackKey)) pane.scrollbackKey = text(node.scrollbackKey);
      if (text(node.cwd)) pane.cwd = text(node.cwd);
      return pane;
    }
    if (node.type === 'ssh' && state.profiles.some((p) => p.id === node.profileID)) {
      /** @type {SavedPane} */
      const pane = { kind: 'pane', type: 'ssh', profileID: text(node.profileID) };
      if (text(node.durableName)) pane.durableName = text(node.durableName);
      return pane;
    }
    return null;
  }
  if (node.kind !== 'split') return null;
  const a = cleanNode(node.a, depth + 1);
  const b = cleanNode(node.b, depth + 1);
  if (!a || !b) return a || b;
  const ratio = Number(node.ratio);
  return {
    kind: 'split',
    dir: node.dir === 'column' ? 'column' : 'row',
    ratio: Number.isFinite(ratio) ? Math.min(0.9, Math.max(0.1, ratio)) : 0.5,
    a,
    b,
  };
}

/** @param {SavedNode} node @param {SavedPane[]} out */
function leaves(node, out) {
  if (node.kind === 'pane') out.push(node);
  else {
    leaves(node.a, out);
    leaves(node.b, out);
  }
  return out;
}

/** @param {SavedPane} pane */
function paneTitles(pane) {
  if (pane.type === 'local') return { title: t('localTitle'), subtitle: '' };
  const profile = state.profiles.find((p) => p.id === pane.profileID);
  const port = profile && Number(profile.port) > 0 ? Number(profile.port) : 22;
  return {
    title: String((profile && profile.name) || ''),
    subtitle: profile ? String(profile.username || '') + '@' + String(profile.host || '') + ':' + port : '',
  };
}

/**
 * One saved tab made again: its panes' widgets in the saved tree. Returns
 * its sessions paired with what they were.
 * @param {SavedNode} root
 * @param {number} focused
 * @returns {{ tab: TerminalTab, panes: { session: Session, saved: SavedPane }[] }}
 */
function buildTab(root, focused) {
  const tab = newTab();
  /** @type {{ session: Session, saved: SavedPane }[]} */
  const panes = [];
  /** @param {SavedNode} node @returns {PaneNode} */
  const make = (node) => {
    if (node.kind === 'pane') {
      const session = createSession(pendingSessionID(), {
        type: node.type,
        profileID: node.profileID,
        ...paneTitles(node),
        into: tab,
      });
      if (node.scrollbackKey) session.restoreKey = node.scrollbackKey;
      if (node.cwd) session.cwd = node.cwd;
      if (node.durableName) session.durableName = node.durableName;
      panes.push({ session, saved: node });
      return { kind: 'pane', session };
    }
    const a = make(node.a);
    const b = make(node.b);
    return { kind: 'split', dir: node.dir, ratio: node.ratio, a, b };
  };
  // Panes are made in reading order, which is also the order of `focused`.
  const tree = make(root);
  restoreTabTree(tab, tree);
  const list = tabSessions(tab);
  tab.focused = list[Math.min(Math.max(0, focused | 0), list.length - 1)] || null;
  return { tab, panes };
}

// Stripped of everything but printable text and line ends: the file is
// only ever shown, never run as terminal commands.
/** @param {string} old */
function oldTextForTerminal(old) {
  return old.replace(/[\x00-\x09\x0b-\x1f\x7f\x9b]/g, '').replace(/\n/g, '\r\n');
}

/** @param {Session} session @param {SavedPane} saved */
async function reopenPane(session, saved) {
  let old = '';
  if (saved.type === 'local' && saved.scrollbackKey && hasBridgeMethod('LoadScrollback')) {
    old = await callBridge('LoadScrollback', saved.scrollbackKey).catch(() => '');
  }
  let shown = old ? oldTextForTerminal(String(old)) + '\r\n' : '';
  // A blank row below the line: a shell that redraws its prompt one row up
  // as the pane takes its size clears that row, not the line.
  shown += '\x1b[2m── ' + t('sessionRestored') + ' ──\x1b[0m\r\n\r\n';
  appendTerminal(session, shown);
  /** @type {TerminalRestore | null} */
  let restore = null;
  if (saved.type === 'local' && saved.cwd) restore = { cwd: saved.cwd, durableName: '' };
  if (saved.type === 'ssh' && saved.durableName) restore = { cwd: '', durableName: saved.durableName };
  await connectSession(session, saved.profileID, saved.type, restore);
}

/** Whether the start's reopening of the last run's tabs is over. */
export function restoreFinished() {
  return !restoring;
}

/**
 * Rebuilds the saved window; `setSidebarCollapsed` puts the sidebar as it
 * was. Called once, after settings and profiles have loaded.
 * @param {(collapsed: boolean) => void} setSidebarCollapsed
 */
export async function restoreWindowState(setSidebarCollapsed) {
  try {
    if (!restoreOn() || !hasBridgeMethod('LoadWindowState')) return;
    // A window that starts locked opens its shells once the password is
    // given: behind the lock nothing runs that the person has not seen.
    while (state.locked) await new Promise((resolve) => setTimeout(resolve, 200));
    const layout = /** @type {Partial<SavedLayout>} */ (await callBridge('LoadWindowState'));
    if (!layout || layout.version !== LAYOUT_VERSION) return;
    if (typeof layout.sidebarCollapsed === 'boolean') setSidebarCollapsed(layout.sidebarCollapsed);
    const saved = Array.isArray(layout.tabs) ? layout.tabs.slice(0, MAX_TABS) : [];
    /** @type {{ tab: TerminalTab, panes: { session: Session, saved: SavedPane }[] }[]} */
    const built = [];
    let shown = -1;
    for (let i = 0; i < saved.length; i++) {
      const entry = saved[i];
      const root = entry ? cleanNode(entry.root, 0) : null;
      if (!root || leaves(root, []).length > MAX_PANES_PER_TAB) continue;
      if (i === layout.activeTab || shown < 0) shown = built.length;
      built.push(buildTab(root, Number(entry.focused) || 0));
    }
    if (!built.length) return;
    const tabShown = built[shown].tab;
    if (tabShown.focused) setActiveSession(tabShown.focused.id);
    renderSessionTabs();
    renderActiveSession();
    scheduleRepeatedTerminalResize();
    // The panes' grids fit their places before the shells learn their sizes.
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const all = built.flatMap((b) => b.panes);
    await Promise.all(all.map(({ session, saved: pane }) => reopenPane(session, pane).catch((err) => {
      setStatus(t('restoreFailed', { reason: errorText(err) }));
      if (state.sessions.get(session.id) === session) closeSessionLocal(session.id);
    })));
  } finally {
    restoring = false;
    scheduleSave();
  }
}
