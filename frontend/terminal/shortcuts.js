// The keys a terminal user reaches for, wherever the focus is: search,
// zoom, opening, closing and moving between tabs. The terminal's own key
// handler asks here first; keys it takes never reach the shell.

import { state } from '../core/state.js';
import { setStatus } from '../core/ui.js';
import { errorText } from '../core/util.js';
import { handleZoomKey } from './appearance.js';
import { openTerminalSearch } from './search.js';
import { activeSession, openTerminal } from './session.js';
import { paneInDirection } from './panes.js';
import { requestCloseTab, setActiveSession, toggleBroadcast } from './tabs.js';

// Shown beside the terminal menu's entries.
export const SHORTCUTS = {
  copy: 'Ctrl+Shift+C',
  paste: 'Ctrl+Shift+V',
  search: 'Ctrl+Shift+F',
  zoomIn: 'Ctrl+=',
  zoomOut: 'Ctrl+-',
  zoomReset: 'Ctrl+0',
  splitRight: 'Ctrl+Shift+D',
  splitDown: 'Ctrl+Shift+E',
  broadcast: 'Ctrl+Shift+B',
};

const PANE_DIRECTIONS = /** @type {const} */ ({ ArrowLeft: 'left', ArrowRight: 'right', ArrowUp: 'up', ArrowDown: 'down' });

// The tabs in the strip's order, each by its focused pane.
function tabOrder() {
  return state.tabs.map((tab) => (tab.focused ? tab.focused.id : '')).filter((id) => state.sessions.has(id));
}

/** @param {number} step  +1 the next tab, -1 the one before (both wrap) */
function moveTab(step) {
  const order = tabOrder();
  if (order.length < 2) return;
  const session = activeSession();
  const at = state.tabs.findIndex((tab) => session && tab === session.tab);
  setActiveSession(order[(at + step + order.length) % order.length]);
}

/** @param {number} index from 0 */
function pickTab(index) {
  const order = tabOrder();
  if (index < order.length) setActiveSession(order[index]);
}

function closeActiveTab() {
  const session = activeSession();
  if (session) requestCloseTab(session.id);
}

// Alt+arrows belong to the shell (word moves) unless the tab is split.
/** @param {string} key */
function paneMove(key) {
  const direction = PANE_DIRECTIONS[/** @type {keyof typeof PANE_DIRECTIONS} */ (key)];
  const session = activeSession();
  if (!direction || !session || !session.tab || session.tab.root === null || session.tab.root.kind !== 'split') return null;
  return () => {
    const next = paneInDirection(session, direction);
    if (next) setActiveSession(next.id);
  };
}

/**
 * Handles `ev` when it is one of the shortcuts: true when it was (the
 * event's default is then prevented).
 * @param {KeyboardEvent} ev
 */
export function handleShortcut(ev) {
  if (ev.type !== 'keydown' || ev.defaultPrevented || ev.metaKey) return false;
  const key = typeof ev.key === 'string' ? ev.key : '';
  const lower = key.toLowerCase();
  /** @type {(() => unknown) | null} */
  let run = null;
  if (ev.ctrlKey && ev.shiftKey && !ev.altKey) {
    if (lower === 'f') run = () => openTerminalSearch();
    else if (lower === 't') run = () => openTerminal('local');
    else if (lower === 'w') run = closeActiveTab;
    else if (lower === 'd' && activeSession()) run = () => openTerminal('local', 'row');
    else if (lower === 'e' && activeSession()) run = () => openTerminal('local', 'column');
    else if (lower === 'b') run = toggleBroadcast;
    else if (key === 'Tab') run = () => moveTab(-1);
  } else if (ev.ctrlKey && !ev.shiftKey && !ev.altKey) {
    if (key === 'Tab' || key === 'PageDown') run = () => moveTab(1);
    else if (key === 'PageUp') run = () => moveTab(-1);
    else if (handleZoomKey(ev)) return true;
  } else if (ev.altKey && !ev.ctrlKey && !ev.shiftKey && /^Digit[1-9]$/.test(String(ev.code))) {
    // By the key's place, so Alt+1 is the first tab on any layout.
    const index = Number(String(ev.code).slice(5)) - 1;
    run = () => pickTab(index);
  } else if (ev.altKey && !ev.ctrlKey && !ev.shiftKey) {
    run = paneMove(key);
  }
  if (!run) return false;
  ev.preventDefault();
  Promise.resolve()
    .then(run)
    .catch((err) => setStatus(errorText(err)));
  return true;
}
