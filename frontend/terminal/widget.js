// The xterm.js widget of a session: made with the page's look, wired to the
// input path, the clipboard keys and the drawing report.

import { setStatus } from '../core/ui.js';
import { errorText } from '../core/util.js';
import { handleTerminalKey, showTerminalContextMenu, watchPastes } from './clipboard.js';
import { terminalGridSize } from './fit.js';
import { sendTerminalReply, sendTypedInput, watchUserInput } from './input.js';
import { resumeAfterDraw } from './output.js';
import { coalesceTextAreaSync, coalesceViewportSync, skipIdleSelectionRedraw } from './xterm_internals.js';
import { terminalLook } from './appearance.js';
import { attachLinks, terminalLinkHandler } from './links.js';
import { watchSelection } from './clipboard.js';
import { Terminal } from '../vendor/xterm/xterm.mjs';
import { Unicode11Addon } from '../vendor/xterm/addon-unicode11.mjs';
import { t } from '../i18n.js';

/** @param {Session} session */
export function createTerminalWidget(session) {
  if (typeof Terminal !== 'function') {
    session.host.classList.add('terminal-fallback');
    session.host.textContent = t('xtermFailed');
    return;
  }
  const size = terminalGridSize(session);
  const look = terminalLook();
  const term = new Terminal({
    cols: size.cols,
    rows: size.rows,
    cursorBlink: true,
    // The pty already turns a program's line feed into CR LF; a bare line
    // feed only arrives from programs in raw mode (curses, `stty raw`), and
    // there it must keep the cursor's column.
    convertEol: false,
    scrollback: look.scrollback,
    fontFamily: look.fontFamily,
    fontSize: look.fontSize,
    theme: look.theme,
    // Search highlights are decorations, and the Unicode 11 width tables
    // are set through the unicode API; both sit behind this switch.
    allowProposedApi: true,
    // OSC 8 hyperlinks: opened on Ctrl+click after the address is shown.
    linkHandler: terminalLinkHandler(),
  });
  session.term = term;
  term.attachCustomKeyEventHandler((ev) => handleTerminalKey(session, ev));
  // Emoji and other wide characters take two cells, as the shell and the
  // programs on the other side count them.
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  term.open(session.host);
  attachLinks(session);
  watchSelection(session);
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
