// The xterm.js widget of a session: made with the page's look, wired to the
// input path, the clipboard keys and the drawing report.

import { setStatus } from '../core/ui.js';
import { errorText } from '../core/util.js';
import { handleTerminalKey, showTerminalContextMenu, watchPastes } from './clipboard.js';
import { terminalGridSize } from './fit.js';
import { sendTerminalReply, sendTypedInput, watchUserInput } from './input.js';
import { resumeAfterDraw } from './output.js';
import { coalesceTextAreaSync, coalesceViewportSync, skipIdleSelectionRedraw } from './xterm_internals.js';
import { Terminal } from '../vendor/xterm/xterm.mjs';
import { t } from '../i18n.js';

export const TERMINAL_FONT_FAMILY = '"JetBrains Mono", Menlo, Consolas, monospace';
export const TERMINAL_FONT_SIZE = 13;

/** @param {Session} session */
export function createTerminalWidget(session) {
  if (typeof Terminal !== 'function') {
    session.host.classList.add('terminal-fallback');
    session.host.textContent = t('xtermFailed');
    return;
  }
  const size = terminalGridSize(session);
  const term = new Terminal({
    cols: size.cols,
    rows: size.rows,
    cursorBlink: true,
    // The pty already turns a program's line feed into CR LF; a bare line
    // feed only arrives from programs in raw mode (curses, `stty raw`), and
    // there it must keep the cursor's column.
    convertEol: false,
    scrollback: 50000,
    fontFamily: TERMINAL_FONT_FAMILY,
    fontSize: TERMINAL_FONT_SIZE,
    theme: {
      background: '#06111f',
      foreground: '#f8fbff',
      cursor: '#ffa600',
      selectionBackground: '#476788',
    },
  });
  session.term = term;
  term.attachCustomKeyEventHandler((ev) => handleTerminalKey(session, ev));
  term.open(session.host);
  term.onRender(() => {
    if (session.awaitingDraw && !term.modes.synchronizedOutputMode) resumeAfterDraw(session);
  });
  coalesceViewportSync(term);
  skipIdleSelectionRedraw(term);
  coalesceTextAreaSync(term);
  const typed = watchUserInput(term);
  term.onData((data) => {
    const sent = typed(data) ? sendTypedInput(session, data) : sendTerminalReply(session, data);
    sent.catch((err) => setStatus(errorText(err)));
  });
  session.host.addEventListener('contextmenu', (ev) => showTerminalContextMenu(session, ev));
  watchPastes(session);
}
