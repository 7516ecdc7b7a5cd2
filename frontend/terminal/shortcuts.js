// The keys a terminal user reaches for, wherever the focus is: search,
// zoom, opening, closing and moving between tabs. The terminal's own key
// handler asks here first; keys it takes never reach the shell.

import { emit } from '../core/events.js';
import { state } from '../core/state.js';
import { setStatus } from '../core/ui.js';
import { errorText } from '../core/util.js';
import { handleZoomKey } from './appearance.js';
import { openTerminalSearch } from './search.js';
import { activeSession, closeSession, openTerminal } from './session.js';
import { setActiveSession } from './tabs.js';

// Shown beside the terminal menu's entries.
export const SHORTCUTS = {
  copy: 'Ctrl+Shift+C',
  paste: 'Ctrl+Shift+V',
  search: 'Ctrl+Shift+F',
  zoomIn: 'Ctrl+=',
  zoomOut: 'Ctrl+-',
  zoomReset: 'Ctrl+0',
};

/** @param {number} step  +1 the next tab, -1 the one before (both wrap) */
function moveTab(step) {
  const order = state.sessionOrder.filter((id) => state.sessions.has(id));
  if (order.length < 2) return;
  const at = order.indexOf(state.activeSessionID);
  setActiveSession(order[(at + step + order.length) % order.length]);
}

/** @param {number} index from 0 */
function pickTab(index) {
  const order = state.sessionOrder.filter((id) => state.sessions.has(id));
  if (index < order.length) setActiveSession(order[index]);
}

function closeActiveTab() {
  const session = activeSession();
  if (!session) return;
  // Whoever listens asks first where closing would lose work.
  if (!emit('tab-close-requested', session.id)) closeSession(session.id).catch((err) => setStatus(errorText(err)));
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
    else if (key === 'Tab') run = () => moveTab(-1);
  } else if (ev.ctrlKey && !ev.shiftKey && !ev.altKey) {
    if (key === 'Tab' || key === 'PageDown') run = () => moveTab(1);
    else if (key === 'PageUp') run = () => moveTab(-1);
    else if (handleZoomKey(ev)) return true;
  } else if (ev.altKey && !ev.ctrlKey && !ev.shiftKey && /^Digit[1-9]$/.test(String(ev.code))) {
    // By the key's place, so Alt+1 is the first tab on any layout.
    const index = Number(String(ev.code).slice(5)) - 1;
    run = () => pickTab(index);
  }
  if (!run) return false;
  ev.preventDefault();
  Promise.resolve()
    .then(run)
    .catch((err) => setStatus(errorText(err)));
  return true;
}
