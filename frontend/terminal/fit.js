// Fitting a session's grid to its space: the cell size, the grid that fits,
// and the resize sent to the back end once the size has settled.

import { callBridge } from '../core/bridge.js';
import { state } from '../core/state.js';
import { $ } from '../core/util.js';
import { tabSessions } from './panes.js';
import { activeSession, isPendingSessionID } from './session.js';
import { terminalLook } from './appearance.js';
import { measuredCellSize } from './xterm_internals.js';

const RESIZE_DEBOUNCE_MS = 120;
const REPEATED_FIT_DELAY_MS = 160;
const MIN_GRID_COLS = 40;
const MIN_GRID_ROWS = 10;

const terminalInset = { top: 16, right: 16, bottom: 10, left: 16 };

// ---------------------------------------------------------------------------
// Fitting the grid

/** @param {Session} session */
function terminalCellSize(session) {
  const cell = session.term ? measuredCellSize(session.term) : null;
  if (cell) return cell;
  // Renderer not ready (or internals changed): measure a probe instead.
  const look = terminalLook();
  const probe = document.createElement('span');
  probe.textContent = 'W';
  probe.style.cssText = 'position:absolute;visibility:hidden;white-space:nowrap;line-height:normal;' +
    'font-size:' + look.fontSize + 'px;font-family:' + look.fontFamily.replace(/"/g, "'");
  session.host.appendChild(probe);
  const rect = probe.getBoundingClientRect();
  probe.remove();
  return { width: Math.max(6, rect.width || 8), height: Math.max(14, rect.height || 15) };
}

/** @param {Session} session */
export function terminalGridSize(session) {
  let width = 0;
  let height = 0;
  const root = session.term && session.term.element;
  if (root) {
    const rect = root.getBoundingClientRect();
    width = rect.width;
    height = rect.height;
  } else {
    const rect = session.host.getBoundingClientRect();
    let w = rect.width;
    let h = rect.height;
    if (!(w > 0 && h > 0)) {
      w = session.host.clientWidth;
      h = session.host.clientHeight;
    }
    if (!(w > 0 && h > 0)) {
      w = $('terminalHosts').clientWidth;
      h = $('terminalHosts').clientHeight;
    }
    width = Math.max(0, w - terminalInset.left - terminalInset.right);
    height = Math.max(0, h - terminalInset.top - terminalInset.bottom);
  }
  const cell = terminalCellSize(session);
  return {
    cols: Math.max(MIN_GRID_COLS, Math.floor(width / cell.width) || 0),
    rows: Math.max(MIN_GRID_ROWS, Math.floor(height / cell.height) || 0),
  };
}

// Every pane of the shown tab fits its own space.
function resizeActiveTerminal() {
  const active = activeSession();
  if (!active || (active.type === 'ssh' && active.activePanel !== 'ssh')) return;
  for (const session of active.tab ? tabSessions(active.tab) : [active]) fitSession(session);
}

/** @param {Session} session */
function fitSession(session) {
  if (!session.term || session.disposed) return;
  const size = terminalGridSize(session);
  if (session.term.cols !== size.cols || session.term.rows !== size.rows) {
    session.term.resize(size.cols, size.rows);
  }
  if (size.cols === session.lastCols && size.rows === session.lastRows) return;
  session.lastCols = size.cols;
  session.lastRows = size.rows;
  queueBackendResize(session, size);
}

/**
 * @param {Session} session
 * @param {{ cols: number, rows: number }} size
 */
function queueBackendResize(session, size) {
  session.pendingResize = { cols: size.cols, rows: size.rows };
  if (session.resizeTimer) clearTimeout(session.resizeTimer);
  session.resizeTimer = setTimeout(() => {
    session.resizeTimer = 0;
    const wanted = session.pendingResize;
    // Under a temporary id the back end knows no session; the real id's
    // arrival resets lastCols/lastRows, so the size is sent then.
    if (session.disposed || !wanted || isPendingSessionID(session.id)) return;
    callBridge('ResizeTerminal', session.id, wanted.cols, wanted.rows).catch(() => {});
  }, RESIZE_DEBOUNCE_MS);
}

export function scheduleTerminalResize() {
  if (state.resizeFrame) cancelAnimationFrame(state.resizeFrame);
  state.resizeFrame = requestAnimationFrame(() => {
    state.resizeFrame = 0;
    resizeActiveTerminal();
  });
}

export function scheduleRepeatedTerminalResize() {
  scheduleTerminalResize();
  setTimeout(scheduleTerminalResize, REPEATED_FIT_DELAY_MS);
}
