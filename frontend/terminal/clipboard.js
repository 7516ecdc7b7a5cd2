// Copy and paste in a terminal: the clipboard keys, every way a paste
// arrives (all of them cleaned and guarded alike), and the terminal's
// context menu.

import { runtime } from '../core/bridge.js';
import { state } from '../core/state.js';
import { setStatus, showMenu } from '../core/ui.js';
import { errorText } from '../core/util.js';
import { broadcastTargets, sendInput, sendToPanes } from './input.js';
import { openTerminalSearch } from './search.js';
import { SHORTCUTS, handleShortcut } from './shortcuts.js';
import { t } from '../i18n.js';

const TERMINAL_MENU_MARGIN = 220;

// ---------------------------------------------------------------------------
// Keys, clipboard and the terminal menu

/**
 * @param {Session} session
 * @param {KeyboardEvent} ev
 */
export function handleTerminalKey(session, ev) {
  if (ev.type !== 'keydown') return true;
  if (handleShortcut(ev)) return false;
  if (ev.ctrlKey && ev.shiftKey && !ev.altKey && !ev.metaKey) {
    const key = typeof ev.key === 'string' ? ev.key.toLowerCase() : '';
    if (key === 'c') {
      ev.preventDefault();
      copyTerminalSelection(session).catch((err) => setStatus(errorText(err)));
      return false;
    }
    if (key === 'v') {
      ev.preventDefault();
      pasteTerminalClipboard(session).catch((err) => setStatus(errorText(err)));
      return false;
    }
  }
  return true;
}

/**
 * @param {string} text
 * @param {'clipboard' | 'primary'} [selection]
 */
async function writeClipboard(text, selection = 'clipboard') {
  const rt = runtime();
  if (rt && typeof rt.clipboardWrite === 'function') {
    const answer = await rt.clipboardWrite(text, selection);
    if (answer !== false) return;
  }
  if (selection === 'primary') return;
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    await navigator.clipboard.writeText(text);
    return;
  }
  throw t('clipboardFailed');
}

async function readClipboard() {
  const rt = runtime();
  if (rt && typeof rt.clipboardRead === 'function') {
    const text = await rt.clipboardRead();
    return text === undefined || text === null ? '' : String(text);
  }
  if (navigator.clipboard && typeof navigator.clipboard.readText === 'function') {
    return String(await navigator.clipboard.readText());
  }
  throw t('clipboardFailed');
}

/** @param {Session} session */
async function copyTerminalSelection(session) {
  const term = session.term;
  if (!term || !term.hasSelection()) {
    setStatus(t('noSelection'));
    return;
  }
  await writeClipboard(term.getSelection());
  setStatus(t('copyDone'));
}

// Pasted text keeps tab, line feed and carriage return of the control
// characters and loses every other one (C0, DEL and C1): an ESC [201~ in it
// would end a bracketed paste early and run the rest as if typed, and other
// escapes drive the shell's line editor behind the guard's back.
const PASTE_CONTROL_CHARACTERS = /[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]/g;

/** @param {string | null | undefined} text */
function sanitizePastedText(text) {
  return String(text === undefined || text === null ? '' : text).replace(PASTE_CONTROL_CHARACTERS, '');
}

// Line breaks become carriage returns and, while the shell has asked for
// bracketed paste, the text is wrapped in its markers: the same form a
// native paste into the widget takes, so a pasted block is not run line by
// line behind the user's back.
/**
 * @param {Session} session
 * @param {string} text
 */
function preparePastedText(session, text) {
  let data = text.replace(/\r?\n/g, '\r');
  const modes = session.term && session.term.modes;
  if (modes && modes.bracketedPasteMode) data = '\x1b[200~' + data + '\x1b[201~';
  return data;
}

// Every paste ends here, whatever brought the text: the clipboard keys, the
// context menu, the widget's own paste (Shift+Insert, middle click) and a
// drop of text. The guard sees the cleaned text.
/**
 * @param {Session} session
 * @param {string} text
 */
async function pasteTerminalText(session, text) {
  const clean = sanitizePastedText(text);
  if (!clean || session.disposed) return false;
  const targets = broadcastTargets(session);
  if (targets) return sendToPanes(targets, clean, preparePastedText, { paste: true });
  return sendInput(session.id, clean, (allowed) => preparePastedText(session, allowed), { paste: true });
}

/** @param {Session} session */
export async function pasteTerminalClipboard(session) {
  const text = await readClipboard();
  if (!text) return;
  const sent = await pasteTerminalText(session, text);
  if (sent) setStatus(t('pasted'));
  if (session.term && !session.disposed) session.term.focus();
}

// The widget would paste on its own (its text field's paste event, which
// a middle click's primary selection also raises) without cleaning the
// text; these listeners sit above it in the capture phase and take every
// paste, text inserted into its field by the web view and dropped text.
/** @param {Session} session */
export function watchPastes(session) {
  const host = session.host;
  const clearField = () => {
    const field = session.term && session.term.textarea;
    if (field) field.value = '';
  };
  const paste = (/** @type {string} */ text) => {
    clearField();
    pasteTerminalText(session, text).catch((err) => setStatus(errorText(err)));
  };
  host.addEventListener('paste', (ev) => {
    ev.stopImmediatePropagation();
    const text = ev.clipboardData ? ev.clipboardData.getData('text/plain') : '';
    // A middle click's paste event can come without its text; the web view
    // then inserts the selection into the field, which the next listener
    // takes.
    if (!text) return;
    ev.preventDefault();
    paste(text);
  }, true);
  host.addEventListener('beforeinput', (ev) => {
    const kind = String(ev.inputType || '');
    if (!/^insertFrom(?:Paste|Drop)/.test(kind)) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
    const text = ev.dataTransfer ? ev.dataTransfer.getData('text/plain') : ev.data;
    paste(text || '');
  }, true);
  const carriesText = (/** @type {DragEvent} */ ev) => {
    const types = ev.dataTransfer ? Array.from(ev.dataTransfer.types || []) : [];
    return types.includes('text/plain') && !types.includes('Files');
  };
  host.addEventListener('dragover', (ev) => {
    if (!session.term || !carriesText(ev)) return;
    ev.preventDefault();
    /** @type {DataTransfer} */ (ev.dataTransfer).dropEffect = 'copy';
  }, true);
  host.addEventListener('drop', (ev) => {
    if (!session.term || !carriesText(ev)) return;
    ev.preventDefault();
    paste(/** @type {DataTransfer} */ (ev.dataTransfer).getData('text/plain'));
    session.term.focus();
  }, true);
}

// Selecting text in a terminal sets the primary selection, which a middle
// click pastes anywhere on the desktop (and here, through the paste path
// above); with "copy on select" it goes to the clipboard as well. Written
// once the selection rests, not for every cell a drag passes.
const SELECTION_SETTLE_MS = 150;

/** @param {Session} session */
export function watchSelection(session) {
  const term = session.term;
  if (!term) return;
  let timer = 0;
  term.onSelectionChange(() => {
    if (timer) clearTimeout(timer);
    timer = window.setTimeout(() => {
      timer = 0;
      if (session.disposed || !term.hasSelection()) return;
      const text = term.getSelection();
      if (!text) return;
      writeClipboard(text, 'primary').catch(() => {});
      if (state.settings && state.settings.copyOnSelect) writeClipboard(text).catch((err) => setStatus(errorText(err)));
    }, SELECTION_SETTLE_MS);
  });
}

/**
 * @param {Session} session
 * @param {MouseEvent} ev
 */
export function showTerminalContextMenu(session, ev) {
  ev.preventDefault();
  if (!session.term) return;
  const term = session.term;
  const refocus = () => {
    if (!session.disposed && session.term) session.term.focus();
  };
  showMenu([
    { id: 'terminal-copy', label: t('terminalCopy'), shortcut: SHORTCUTS.copy,
      action: () => copyTerminalSelection(session).then(refocus) },
    { id: 'terminal-paste', label: t('terminalPaste'), shortcut: SHORTCUTS.paste, action: () => pasteTerminalClipboard(session) },
    { id: 'terminal-search', label: t('terminalSearchMenu'), shortcut: SHORTCUTS.search, action: () => openTerminalSearch(session) },
    { id: 'terminal-select-all', label: t('terminalSelectAll'), action: () => { term.selectAll(); refocus(); } },
    { id: 'terminal-clear', label: t('terminalClear'), action: () => { term.clear(); refocus(); } },
  ], ev.clientX, ev.clientY, TERMINAL_MENU_MARGIN, TERMINAL_MENU_MARGIN);
}
