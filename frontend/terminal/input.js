// Input on its way to a session: through the command guard (which follows
// the shell's line as keys arrive, and reads the screen where it cannot),
// held while the session is not ready, and sent in the order typed.

import { callBridge } from '../core/bridge.js';
import { state } from '../core/state.js';
import { setStatus } from '../core/ui.js';
import { errorText } from '../core/util.js';
import { isPendingSessionID } from './session.js';
import { onUserInput } from './xterm_internals.js';
import { blockedCommandMatch, guardTerminalInput, inspectTerminalInput, showBlockedCommand } from '../guard.js';
import { noteTypedInput } from './output.js';
import { tabSessions } from './panes.js';
import { t } from '../i18n.js';
import { renderSessionTabs } from './tabs.js';

// ---------------------------------------------------------------------------
// Input

// Sends typed, pasted or proposed text to a session through the command
// guard. Completes with true when the guard let it through (sent or held),
// false when the guard refused it. The guard judges the text as the user gave
// it; `prepare`, when given, then turns the allowed text into the form the
// session receives (a paste's line breaks and markers). `how` tells where
// the text comes from: { raw } for keys (raw is what the widget produced,
// `text` the guard's view of it), { paste: true } for pasted text.
/**
 * @param {string} id
 * @param {string} text
 * @param {(allowed: string) => string} [prepare]
 * @param {{ raw?: string, paste?: boolean }} [how]
 * @returns {Promise<boolean>}
 */
export async function sendInput(id, text, prepare, how) {
  if (!id) return false;
  const session = state.sessions.get(id) || null;
  const walk = session ? followLineCertainty(session, how && how.raw !== undefined ? how.raw : text, how || {}) : null;
  if (session && walk && walk.checkScreen) {
    const shown = shownLineBlocked(session);
    if (shown) {
      await showBlockedCommand(shown);
      return false;
    }
  }
  if (session && walk && !session.lineStart && session.inputLine === '' && !session.lineUncertain && walk.typesOnLine) {
    session.lineStart = cursorMark(session);
  }
  let verdict = guardTerminalInput(session, text);
  if (verdict && 'then' in verdict) verdict = await verdict;
  if (!verdict || !verdict.allowed) return false;
  if (session && walk) {
    session.lineUncertain = walk.uncertainAfter;
    if (walk.endsLine) session.lineStart = null;
  }
  let data = verdict.text === undefined ? text : verdict.text;
  if (prepare) data = prepare(data);

  if (!session) {
    await callBridge('TerminalInput', id, data);
    return true;
  }
  await deliverInput(session, data);
  return true;
}

// Input the guard has let through: held while the session is not ready,
// queued in order otherwise.
/**
 * @param {Session} session
 * @param {string} data
 */
async function deliverInput(session, data) {
  const notReady = session.type === 'ssh' &&
    (session.status === 'connecting' || session.status === 'reconnecting' || session.status === 'failed');
  if (notReady || isPendingSessionID(session.id)) {
    session.pendingInput.push(data);
    if (session.type === 'ssh') {
      setStatus(session.statusText || t('connectionPending'));
      // Sent once the connection is back, in order: the tab says so.
      if (session.status === 'reconnecting') renderSessionTabs();
    }
    return;
  }
  await queueTerminalInput(session, data);
}

// The panes typed or pasted text goes to: every pane of a broadcasting tab
// (the focused one first), or null when the tab does not broadcast.
/**
 * @param {Session} session
 * @returns {Session[] | null}
 */
export function broadcastTargets(session) {
  const tab = session.tab;
  if (!tab || !tab.broadcast) return null;
  const panes = tabSessions(tab).filter((pane) => !pane.disposed);
  if (panes.length < 2) return null;
  return [session, ...panes.filter((pane) => pane !== session)];
}

// Sends one text to several panes: every pane's guard judges it against that
// pane's own line (and screen, where the line is uncertain) before anything
// moves, and a refusal in any pane sends nothing to any pane. Only then does
// each pane's line advance and its own form of the text (`prepare`) go out.
/**
 * @param {Session[]} sessions
 * @param {string} text
 * @param {(session: Session, allowed: string) => string} prepare
 * @param {{ raw?: string, paste?: boolean }} how
 * @returns {Promise<boolean>}
 */
export async function sendToPanes(sessions, text, prepare, how) {
  const plans = [];
  for (const session of sessions) {
    const walk = followLineCertainty(session, how.raw !== undefined ? how.raw : text, how);
    const shown = walk.checkScreen ? shownLineBlocked(session) : '';
    const verdict = shown ? null : inspectTerminalInput(session, text);
    if (shown || !verdict || !verdict.allowed) {
      await showBlockedCommand(shown || (verdict ? verdict.command : ''));
      return false;
    }
    plans.push({ session, walk, verdict });
  }
  for (const { session, walk, verdict } of plans) {
    if (!session.lineStart && session.inputLine === '' && !session.lineUncertain && walk.typesOnLine) {
      session.lineStart = cursorMark(session);
    }
    session.inputLine = verdict.line;
    session.inputContinued = verdict.continued;
    session.lineUncertain = walk.uncertainAfter;
    if (walk.endsLine) session.lineStart = null;
  }
  await Promise.all(plans.map(({ session }) => deliverInput(session, prepare(session, text))));
  return true;
}

// What keys the guard can follow. Ctrl+C, Ctrl+U, backspace and line breaks
// it follows itself; Ctrl+L only redraws. Every other control key and every
// escape sequence (cursor keys, Home, Delete, Alt+letter) may recall
// history, complete, move the cursor or edit the line out of the guard's
// sight.
const FOLLOWED_CONTROLS = new Set(['\r', '\n', '\x03', '\x15', '\x08', '\x7f', '\x0c']);
// An Alt+key prefix takes only a printable character: the Enter of Alt+Enter
// (ESC CR) must still count as an Enter.
const KEY_ESCAPE_SEQUENCE = /\x1b(?:\[[0-?]*[ -/]*[@-~]|O[@-~]|[ -~])?/g;

// Keys that put another text on the shell's line: history recall (Up, Down,
// Page Up, Page Down, Alt+<, Alt+>, Alt+., Alt+_, Ctrl+P, Ctrl+N, Ctrl+O),
// the searches (Ctrl+R, Ctrl+S), completion (Tab) and yanking (Ctrl+Y).
const LINE_REPLACING_SEQUENCE = /^\x1b(?:\[(?:1;\d+)?[AB]|O[AB]|\[[56](?:;\d+)?~|[<>._])$/;
const LINE_REPLACING_CONTROLS = new Set(['\t', '\x12', '\x13', '\x10', '\x0e', '\x0f', '\x19']);

// The guard's view of typed keys: what replaces the shell's line becomes
// Ctrl+U, which empties the guard's line, so that only text typed after it
// is tracked; other escape sequences and control keys it cannot follow
// (cursor movement, deleting a word) are left out, so their remainders never
// join the line. Either way the screen is asked at the Enter.
/** @param {string} data */
function guardViewOfKeys(data) {
  let view = '';
  let last = 0;
  const keep = (/** @type {string} */ text) => {
    for (const c of text) {
      const code = /** @type {number} */ (c.codePointAt(0));
      if (LINE_REPLACING_CONTROLS.has(c)) view += '\x15';
      else if ((code < 32 || code === 127) && !FOLLOWED_CONTROLS.has(c)) continue;
      else view += c;
    }
  };
  for (const match of data.matchAll(KEY_ESCAPE_SEQUENCE)) {
    keep(data.slice(last, match.index));
    if (LINE_REPLACING_SEQUENCE.test(match[0])) view += '\x15';
    last = match.index + match[0].length;
  }
  keep(data.slice(last));
  return view;
}

// Walks a chunk the way the shell's line goes: whether an Enter in it comes
// while the line is uncertain (checkScreen), whether the line is uncertain
// after it, whether it ends a line, and whether it types onto the line.
/**
 * @param {Session} session
 * @param {string} data
 * @param {{ raw?: string }} how
 */
function followLineCertainty(session, data, how) {
  let uncertain = !!session.lineUncertain;
  let checkScreen = false;
  let endsLine = false;
  let typesOnLine = false;
  // A pasted tab is inserted as it is inside a bracketed paste; outside one
  // the shell completes with it.
  const bracketed = !!(session.term && session.term.modes && session.term.modes.bracketedPasteMode);
  const source = how.raw !== undefined ? data.replace(KEY_ESCAPE_SEQUENCE, '\x12') : data;
  for (const c of source) {
    if (c === '\r' || c === '\n') {
      if (uncertain && !endsLine) checkScreen = true;
      uncertain = false;
      endsLine = true;
    } else if (c === '\x03') {
      uncertain = false;
      endsLine = true;
    } else {
      if (!endsLine) typesOnLine = true;
      const code = /** @type {number} */ (c.codePointAt(0));
      const control = code < 32 || code === 127;
      if (control && !FOLLOWED_CONTROLS.has(c) && (how.raw !== undefined || (c === '\t' && !bracketed))) {
        uncertain = true;
      }
    }
  }
  return { checkScreen, uncertainAfter: uncertain, endsLine, typesOnLine };
}

/**
 * @param {Session} session
 * @returns {CursorMark | null}
 */
function cursorMark(session) {
  const term = session.term;
  if (!term || !term.buffer || !term.buffer.active) return null;
  const buffer = term.buffer.active;
  return { row: buffer.baseY + buffer.cursorY, col: buffer.cursorX, cols: term.cols };
}

// Where a prompt ends: a $ # % > ❯ sign and a blank, or the search prompt
// bash shows for Ctrl+R.
const PROMPT_END = /(?:\((?:reverse-i-search|i-search|failed reverse-i-search|failed i-search)\)`[^`']*':|[$#%>❯➜»])\s/;

// The command line as the widget shows it, from the start of the cursor's
// row (wrapped rows included), read three ways: the whole line, what follows
// the place where typing began, and what follows the prompt. In a
// full-screen program (the alternate screen) the row is the program's own
// text, so only a row with a prompt counts there (a shell inside tmux).
/** @param {Session} session */
function shownCommandLines(session) {
  const term = session.term;
  if (!term || !term.buffer || !term.buffer.active) return [];
  const buffer = term.buffer.active;
  const cursorRow = buffer.baseY + buffer.cursorY;
  let first = cursorRow;
  while (first > 0 && buffer.getLine(first) && /** @type {XBufferLine} */ (buffer.getLine(first)).isWrapped) first--;
  let last = cursorRow;
  while (buffer.getLine(last + 1) && /** @type {XBufferLine} */ (buffer.getLine(last + 1)).isWrapped) last++;
  const read = (/** @type {number} */ fromRow, /** @type {number} */ fromCol) => {
    let text = '';
    for (let row = fromRow; row <= last; row++) {
      const line = buffer.getLine(row);
      if (!line) break;
      text += line.translateToString(row === last, row === fromRow ? fromCol : 0);
    }
    return text;
  };
  const whole = read(first, 0);
  const lines = [];
  const prompt = PROMPT_END.exec(whole);
  if (prompt) lines.push(whole.slice(prompt.index + prompt[0].length));
  if (buffer.type !== 'alternate') {
    lines.push(whole);
    const mark = session.lineStart;
    if (mark && mark.cols === term.cols && mark.row >= first && mark.row <= last) lines.push(read(mark.row, mark.col));
  }
  return lines.map((line) => line.trim()).filter((line) => line !== '');
}

// The shown line a switched-on rule refuses, or ''.
/** @param {Session} session */
function shownLineBlocked(session) {
  for (const line of shownCommandLines(session)) {
    if (blockedCommandMatch(line)) return line;
  }
  return '';
}

/**
 * @param {Session} session
 * @param {string} data
 */
export function sendTypedInput(session, data) {
  noteTypedInput();
  const targets = broadcastTargets(session);
  if (targets) return sendToPanes(targets, guardViewOfKeys(data), () => data, { raw: data });
  return sendInput(session.id, guardViewOfKeys(data), () => data, { raw: data });
}

// The widget's answers to the program (device attributes, cursor position,
// mode, focus and mouse reports) go to the session as they are, past the
// guard and its line: nobody typed them. A session that is not ready drops
// them; the program that asked is gone.
/**
 * @param {Session} session
 * @param {string} data
 */
export function sendTerminalReply(session, data) {
  if (session.disposed || isPendingSessionID(session.id)) return Promise.resolve(false);
  const notReady = session.type === 'ssh' &&
    (session.status === 'connecting' || session.status === 'reconnecting' || session.status === 'failed');
  if (notReady) return Promise.resolve(false);
  return queueTerminalInput(session, data).then(() => true);
}

// Reports the widget sends on its own or for the mouse. A mouse report comes
// from a person's click but carries no text for the line.
const MOUSE_REPORT = /^(?:\x1b\[<\d+;\d+;\d+[Mm]|\x1b\[M[\s\S]{3}|\x1b\[\d+;\d+;\d+M)+$/;
const TERMINAL_REPORT = new RegExp('^(?:' + [
  String.raw`\x1b\[[?>=]?[\d;]*c`, // device attributes
  String.raw`\x1b\[\??\d+;\d+(?:;\d+)?R`, // cursor position
  String.raw`\x1b\[\??\d+;\d+\$y`, // mode report
  String.raw`\x1b\[[IO]`, // focus in, out
  String.raw`\x1b\[\d+(?:;\d+)*t`, // window reports
  String.raw`\x1b\[\d*n`, // status report
  String.raw`\x1b\][\s\S]*?(?:\x07|\x1b\\)`, // colour and other OSC answers
  String.raw`\x1bP[\s\S]*?\x1b\\`, // DCS answers
  String.raw`\x1b\[<\d+;\d+;\d+[Mm]|\x1b\[M[\s\S]{3}|\x1b\[\d+;\d+;\d+M`, // mouse
].join('|') + ')+$');

// Returns a function that tells, for each piece of the widget's data, whether
// a person typed it. xterm.js marks what comes from keys, pastes and the
// mouse as user input just before handing it out; its own replies carry no
// mark. Without that hook (another xterm.js), the shape of the data decides.
/**
 * @param {XTerminal} term
 * @returns {(data: string) => boolean}
 */
export function watchUserInput(term) {
  let marked = false;
  const hooked = onUserInput(term, () => {
    marked = true;
  });
  if (!hooked) return (data) => !TERMINAL_REPORT.test(data);
  return (data) => {
    const user = marked;
    marked = false;
    return user && !MOUSE_REPORT.test(data);
  };
}

// The guard can no longer know the shell's line: a new shell after a
// reconnect, or none. Input typed while the tab is not ready is held and
// tracked from an empty line (the line it will meet in the new shell), so
// while any is held the line stays as it is.
/** @param {Session} session */
export function resetTrackedLine(session) {
  if (session.pendingInput.length > 0) return;
  session.inputLine = '';
  session.inputContinued = '';
  session.lineUncertain = false;
  session.lineStart = null;
}

// Keystrokes of one session reach the back end in the order typed: one
// TerminalInput call at a time per session; what is typed while a call runs
// is joined into the next call.
/**
 * @param {Session} session
 * @param {string} text
 * @returns {Promise<boolean>}
 */
function queueTerminalInput(session, text) {
  return new Promise((resolve, reject) => {
    session.inputQueue.push({ text, resolve, reject });
    pumpTerminalInput(session);
  });
}

/** @param {Session} session */
function pumpTerminalInput(session) {
  // While the page is locked nothing reaches a session; unlocking resumes.
  if (session.inputBusy || session.inputQueue.length === 0 || state.locked) return;
  const batch = session.inputQueue.splice(0);
  const text = batch.map((item) => item.text).join('');
  session.inputBusy = true;
  callBridge('TerminalInput', session.id, text)
    .then(
      () => batch.forEach((item) => item.resolve(true)),
      (err) => batch.forEach((item) => item.reject(err)),
    )
    .then(() => {
      session.inputBusy = false;
      pumpTerminalInput(session);
    });
}

/** @param {Session | null} session */
export function flushPendingInput(session) {
  if (!session || session.pendingInput.length === 0 || session.status === 'failed') return;
  if (isPendingSessionID(session.id) || state.locked) return;
  const held = session.pendingInput.splice(0);
  const text = held.join('');
  queueTerminalInput(session, text).catch((err) => {
    session.pendingInput.unshift(text);
    setStatus(errorText(err));
  });
}

// After unlocking: what was held or queued while locked goes on its way.
export function resumeSessionInput() {
  for (const session of state.sessions.values()) {
    if (session.type !== 'ssh' || session.status === 'running' || session.status === 'reconnected') {
      flushPendingInput(session);
    }
    pumpTerminalInput(session);
  }
}
