// The session tabs and the regions around the terminal: the tab strip, the
// session's header and title, and which of terminal, file panel and splash
// is on screen.

import { emit } from '../core/events.js';
import { state } from '../core/state.js';
import { setStatus } from '../core/ui.js';
import { $, errorText, shortID } from '../core/util.js';
import { scheduleRepeatedTerminalResize } from './fit.js';
import { activeTab, setBroadcast, tabSessions } from './panes.js';
import { activeSession, closeSession, isPendingSessionID } from './session.js';
import { t } from '../i18n.js';
import { heldInputCount } from '../durable.js';

// The title shown for a session. Local tabs follow the page language.
/** @param {Session} session */
function sessionDisplayTitle(session) {
  return session.type === 'local' ? t('localTitle') : session.title;
}

/** @param {string | null | undefined} subtitle */
export function sessionHost(subtitle) {
  const match = /@([^:]+)(?::\d+)?$/.exec(String(subtitle || ''));
  return match ? match[1] : '';
}

/** @param {Session} session */
export function sessionTabLabel(session) {
  let label = sessionDisplayTitle(session);
  const host = sessionHost(session.subtitle);
  if (host) label += ' · ' + host;
  if (session.profileID) {
    // Counted by tabs: the panes of one tab share its number.
    const same = state.tabs.filter((tab) => tabSessions(tab).some((s) => s.profileID === session.profileID));
    if (same.length > 1 && session.tab) label += ' #' + (same.indexOf(session.tab) + 1);
  }
  return label;
}

// "Session <first 8 characters of the id>"; empty under a temporary id.
/** @param {Session} session */
function sessionIDText(session) {
  return isPendingSessionID(session.id) ? '' : t('session', { id: shortID(session.id) });
}

/** @type {Record<string, TextKey>} */
const STATUS_WORDS = {
  connecting: 'statusConnecting',
  running: 'statusRunning',
  reconnecting: 'statusReconnecting',
  reconnected: 'statusReconnected',
  failed: 'statusFailed',
  closed: 'statusClosed',
  exited: 'statusExited',
};

// A session's state as the tab band shows it, in the page's language.
/** @param {string} status */
export function statusWord(status) {
  const key = STATUS_WORDS[status];
  return key ? t(key) : status;
}

/** @param {Session} session */
export function sessionStatusText(session) {
  return session.statusText || sessionIDText(session);
}

/** @param {Session} session */
function sessionTooltip(session) {
  return [sessionDisplayTitle(session), session.subtitle || '', session.id]
    .join(' · ')
    .replace(/\s*·\s*·\s*/g, ' · ');
}

// ---------------------------------------------------------------------------
// Tabs and regions

export function renderSessionTabs() {
  state.sessionOrder = state.sessionOrder.filter((id) => state.sessions.has(id));
  $('sessionTabsBar').hidden = state.sessionOrder.length === 0;
  const strip = $('sessionTabs');
  const shown = activeTab();
  const tabs = [];
  for (const record of state.tabs) {
    // A tab shows its focused pane.
    const session = record.focused;
    if (!session || !state.sessions.has(session.id)) continue;
    const id = session.id;
    const panes = tabSessions(record).length;
    const tab = document.createElement('button');
    tab.type = 'button';
    tab.className = 'session-tab' + (record === shown ? ' active' : '') + (record.broadcast ? ' broadcast' : '');
    tab.title = sessionTooltip(session);
    tab.dataset.sessionId = id;
    tab.dataset.tabId = record.id;

    const label = document.createElement('span');
    label.className = 'session-tab-title';
    label.textContent = sessionTabLabel(session);
    const close = document.createElement('span');
    close.className = 'session-tab-close';
    close.dataset.sessionId = id;
    close.setAttribute('role', 'button');
    close.setAttribute('aria-label', t('closeTabTitle'));
    close.textContent = '×';
    const status = document.createElement('span');
    status.className = 'session-tab-status';
    status.textContent = statusWord(session.status);
    if (panes > 1) {
      const count = document.createElement('span');
      count.className = 'session-tab-panes';
      count.textContent = t('paneCount', { count: panes });
      status.append(' · ', count);
    }
    if (heldInputCount(session) > 0) {
      const held = document.createElement('span');
      held.className = 'session-tab-held';
      held.textContent = t('inputHeldMark');
      held.title = t('inputHeld', { count: heldInputCount(session) });
      status.append(' · ', held);
    }
    if (record.broadcast) {
      const mark = document.createElement('span');
      mark.className = 'session-tab-broadcast';
      mark.textContent = t('broadcastOn');
      status.append(' · ', mark);
    }
    tab.append(label, close, status);

    tab.addEventListener('click', (ev) => {
      const closeMark = /** @type {HTMLElement | null} */ (/** @type {Element} */ (ev.target).closest('.session-tab-close'));
      if (closeMark) requestCloseTab(/** @type {string} */ (closeMark.dataset.sessionId));
      else setActiveSession(/** @type {string} */ (tab.dataset.sessionId));
    });
    tabs.push(tab);
  }
  strip.replaceChildren(...tabs);
  const active = strip.querySelector('.session-tab.active');
  if (active && typeof active.scrollIntoView === 'function') active.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  emit('session-tabs-drawn');
}

// Closes the tab of the session `id` with all its panes. Whoever listens
// asks first where closing would lose work.
/** @param {string} id */
export function requestCloseTab(id) {
  if (emit('tab-close-requested', id)) return;
  const session = state.sessions.get(id);
  const panes = session && session.tab ? tabSessions(session.tab) : session ? [session] : [];
  for (const pane of panes) closeSession(pane.id).catch((err) => setStatus(errorText(err)));
}

// Broadcast on or off for the shown tab.
export function toggleBroadcast() {
  const tab = activeTab();
  if (!tab) return;
  setBroadcast(tab, !tab.broadcast);
  setStatus(t(tab.broadcast ? 'broadcastStarted' : 'broadcastStopped'));
  renderSessionTabs();
  renderActiveSession();
}

/** @param {string} id */
export function setActiveSession(id) {
  const session = state.sessions.get(id);
  if (!session) return;
  state.activeSessionID = id;
  if (session.tab) session.tab.focused = session;
  renderSessionTabs();
  renderActiveSession();
  emit('sessions-changed');
  scheduleRepeatedTerminalResize();
}

// The focus moves into the terminal only when no other control holds it
// (a field, a dialog, the AI prompt), so status events never steal it.
/** @param {Session} session */
function focusTerminalIfFree(session) {
  if (!session.term) return;
  const current = document.activeElement;
  const free = !current || current === document.body || current === document.documentElement ||
    $('terminalHosts').contains(current) || $('sessionTabsBar').contains(current) ||
    (current.closest && current.closest('#sidebar .sidebar-actions, #sessionHeader'));
  if (free) session.term.focus();
}

export function renderActiveSession() {
  const session = activeSession();
  const workspace = /** @type {Element} */ (document.querySelector('.workspace'));
  workspace.classList.toggle('no-session', !session);
  $('sessionTabsBar').hidden = state.sessionOrder.length === 0;

  if (!session) {
    $('activeTitle').textContent = t('title');
    $('sessionTitle').textContent = t('title');
    $('sessionSubtitle').textContent = '';
    $('splash').hidden = false;
    $('sessionHeader').hidden = true;
    $('panelTabs').hidden = true;
    $('reconnectTerminal').hidden = true;
    $('terminalHosts').hidden = true;
    $('sftpPanel').hidden = true;
    setStatus(t('ready'));
    return;
  }

  const title = sessionDisplayTitle(session);
  $('activeTitle').textContent = title;
  $('sessionTitle').textContent = title;
  $('sessionSubtitle').textContent = session.subtitle || sessionIDText(session);
  setStatus(sessionStatusText(session));

  const isSSH = session.type === 'ssh';
  $('splash').hidden = true;
  $('sessionHeader').hidden = false;
  $('panelTabs').hidden = !isSSH;
  $('reconnectTerminal').hidden = !(isSSH && (session.status === 'reconnecting' || session.status === 'failed'));
  for (const button of /** @type {NodeListOf<HTMLButtonElement>} */ (document.querySelectorAll('#panelTabs [data-panel]'))) {
    const panel = button.dataset.panel;
    button.textContent = t(panel === 'sftp' ? 'sftpPanel' : 'sshPanel');
    button.classList.toggle('active', panel === session.activePanel);
  }

  const tab = session.tab;
  const panes = tabSessions(tab).length;
  const broadcast = $('broadcastToggle');
  // The toggle is offered where it can do something: in a split tab, or to
  // switch it off.
  broadcast.hidden = !tab || (panes < 2 && !tab.broadcast);
  broadcast.textContent = t(tab && tab.broadcast ? 'broadcastOn' : 'broadcast');
  broadcast.title = t('broadcastTitle');
  broadcast.classList.toggle('active', !!(tab && tab.broadcast));
  broadcast.setAttribute('aria-pressed', tab && tab.broadcast ? 'true' : 'false');

  const onTerminal = !isSSH || session.activePanel !== 'sftp';
  $('terminalHosts').hidden = !onTerminal;
  $('sftpPanel').hidden = onTerminal;
  for (const other of state.tabs) other.el.classList.toggle('active', onTerminal && other === tab);
  for (const other of state.sessions.values()) {
    other.host.classList.toggle('active', onTerminal && other.tab === tab);
    other.host.classList.toggle('focused', other === session);
  }
  if (onTerminal) focusTerminalIfFree(session);
  else emit('file-panel-shown', session);
}
