// A session's output on its way to the widget: the drawing passes with their
// time budgets, the repaint bracket that keeps a flood from repainting at
// every frame, the backlog shown on the status line and reported to the
// window shell.

import { emit } from '../core/events.js';
import { state } from '../core/state.js';
import { setStatus } from '../core/ui.js';
import { $, formatBytes } from '../core/util.js';
import { flushPendingInput } from './input.js';
import { earlyTerminalEvents, holdEarlyTerminalEvent } from './session.js';
import { renderSessionTabs, sessionStatusText } from './tabs.js';
import { parseNextWriteAtOnce } from './xterm_internals.js';
import { t } from '../i18n.js';

const DRAW_BUDGET_CHARS = 512 * 1024;
// A pass hands output to the widget, which parses it before the pass goes
// on (see parseNextWriteAtOnce), until this much time has gone; then the
// pass yields and the next one is posted. The script thread is shared by
// every tab: a keystroke's echo for another tab, which arrives as an event
// from the window shell, waits for the step under way to end, so the steps
// of a flood are kept short. Left to itself the widget parses in steps of
// 12 ms and more, and the echo then waits for one such step to arrive and
// for another to be parsed.
const DRAW_BUDGET_MS = 4;
// A flood in a tab that is not on screen shows nothing while it lasts; its
// passes are shorter still, so a tab that is being looked at and typed in
// has the thread whenever it needs it.
const HIDDEN_DRAW_BUDGET_MS = 2;
// While another tab is in interactive use (its output was written at once
// within this time), such a tab also leaves the thread idle after each pass
// for HIDDEN_IDLE_FACTOR times as long as the pass took. The idle time goes
// to the processes of the echo's way (the shell, the back end, the window
// shell), which share the machine's cores with the flood, and keeps the
// script thread's queue short when the echo comes; nobody watching the
// other tab waits for its flood, which the back end slows down at its
// source.
const INTERACTIVE_PRIORITY_MS = 1000;
const HIDDEN_IDLE_FACTOR = 3;
const BACKLOG_WARNING_CHARS = 2 * 1024 * 1024;

// Pieces handed to xterm.js in one write call. The widget does some work
// per write call (viewport and render bookkeeping), so small chunks are
// joined; and it parses one call whole before it yields, so large ones are
// cut to keep each parse step short.
const WIDGET_WRITE_SLICE = 32 * 1024;
// Characters handed to the widget that it has not parsed yet. Passes stop
// feeding at this mark: the rest waits in `pendingTerminal` (where the
// backlog warning sees it) instead of piling up inside xterm.js, which
// discards data past 50 MB.
const WIDGET_INFLIGHT_LIMIT = 1024 * 1024;
// While a backlog waits, the widget repaints at most this often instead of
// at every frame: each repaint of the DOM renderer costs about as much as
// parsing several hundred kilobytes here, so painting every frame of a flood
// would spend most of the script thread on pictures nobody can read. The
// page brackets the backlog's writes in the terminal's synchronized-output
// mode (DEC private mode 2026, which xterm.js honours) and closes the bracket
// every BACKLOG_REPAINT_INTERVAL_MS and once the output goes quiet.
const BACKLOG_REPAINT_INTERVAL_MS = 200;
const YIELDING_REPAINT_INTERVAL_MS = 600;
// How long after a keystroke such a pane holds its repaint back: about the
// time an echo takes to come back and be drawn.
const ECHO_WAIT_MS = 50;
// A stream of output keeps the bracket open across passes that empty the
// queue: it closes once no new output has come for this long (or at the
// repaint interval), not at every pass, which under a steady stream would
// repaint at every frame again. A pass that takes at least
// STREAM_PASS_CHARS counts as part of a stream; interactive output (echo,
// a full-screen program's redraw) stays below it and is drawn at once.
const OUTPUT_QUIET_MS = 40;
const STREAM_PASS_CHARS = 64 * 1024;
// Output that arrives after a quiet spell of at least this long, with
// nothing waiting or being drawn, is written to the widget at once rather
// than at the next animation frame: it is a keystroke's echo, a prompt or a
// full-screen program's redraw, which someone is waiting for, and the widget
// then draws it in the coming frame. Output that follows more closely is a
// stream and goes through the frame-paced passes with their budgets.
const INTERACTIVE_QUIET_MS = 16;
// The backlog text stays on the status line while the backlog lasts; its
// figure is renewed this often rather than at every pass, since each new
// text repaints the window's whole lower edge along with the terminal.
const BACKLOG_STATUS_INTERVAL_MS = 250;
const SYNC_OUTPUT_BEGIN = '\x1b[?2026h';
const SYNC_OUTPUT_END = '\x1b[?2026l';

// ---------------------------------------------------------------------------
// Output

/** @param {TerminalDataEvent} payload */
export function handleTerminalData(payload) {
  if (!payload) return;
  const id = String(payload.sessionID || '');
  const session = state.sessions.get(id);
  if (!session) {
    holdEarlyTerminalEvent('data', id, payload);
    return;
  }
  if (session.type === 'ssh' && session.status === 'connecting') {
    session.status = 'running';
    session.statusText = null;
    flushPendingInput(session);
    renderSessionTabs();
  }
  appendTerminal(session, typeof payload.data === 'string' ? payload.data : '');
}

/**
 * @param {Session} session
 * @param {string} data
 */
export let appendTerminal = function appendTerminal(session, data) {
  emit('terminal-output', session, data);
  if (session.term) {
    if (!data) return;
    const now = performance.now();
    const quiet = now - session.lastOutputAt >= INTERACTIVE_QUIET_MS;
    session.lastOutputAt = now;
    session.pendingTerminal.push(data);
    session.terminalBacklogBytes += data.length;
    if (quiet && widgetIdle(session) && data.length < STREAM_PASS_CHARS) {
      lastInteractive.at = now;
      lastInteractive.id = session.id;
      flushTerminalOutput(session);
    } else {
      scheduleTerminalFlush(session);
    }
  } else {
    session.host.appendChild(document.createTextNode(data));
    session.host.scrollTop = session.host.scrollHeight;
  }
};

// The session whose output was last written at once, and when.
const lastInteractive = { at: -Infinity, id: '' };

// When a key was last typed (or text pasted) into a session.
let lastTypedAt = -Infinity;
export function noteTypedInput() {
  lastTypedAt = performance.now();
}

// Nothing of the session's output is waiting, being parsed or held for a
// repaint: a pass run now writes only the newest chunk.
/** @param {Session} session */
function widgetIdle(session) {
  return !session.flushing && session.pendingTerminal.length === 1 && session.widgetInflight === 0 &&
    !session.syncOpen && !session.repaintDue && !session.awaitingDraw;
}

// The first pass of a stream waits for the next animation frame, so what
// comes meanwhile is written with it. Later ones do not: the repaint
// bracket is open and shows nothing before its interval, and a widget that
// is not on screen shows nothing either, so a frame's wait would only
// leave the parser idle.
/** @param {Session} session */
function scheduleTerminalFlush(session) {
  if (session.flushing) return;
  session.flushing = true;
  if (!session.syncOpen && terminalDrawable(session) && typeof requestAnimationFrame === 'function') {
    requestAnimationFrame(() => flushTerminalOutput(session));
  } else {
    runPassSoon(session);
  }
}

// Runs a drawing pass after a zero delay. A posted message is used rather
// than a timer: nested zero-delay timers are held back to 4 ms each here,
// which would leave a third of the script thread idle between passes of a
// backlog. Timers and frames still run between the messages.
const passChannel = typeof MessageChannel === 'function' ? new MessageChannel() : null;
/** @type {Session[]} */
const passQueue = [];
if (passChannel) {
  passChannel.port2.onmessage = () => {
    const session = passQueue.shift();
    if (session) flushTerminalOutput(session);
  };
}

// A session with little waiting (an echo, a prompt, a full-screen program's
// redraw that came too close after other output to be written at once)
// goes before the sessions that work off a flood, one pass at a time.
/** @param {Session} session */
function runPassSoon(session) {
  if (passChannel) {
    if (session.terminalBacklogBytes < STREAM_PASS_CHARS) {
      let at = 0;
      while (at < passQueue.length && passQueue[at].terminalBacklogBytes < STREAM_PASS_CHARS) at++;
      passQueue.splice(at, 0, session);
    } else {
      passQueue.push(session);
    }
    passChannel.port1.postMessage(0);
  } else {
    setTimeout(() => flushTerminalOutput(session), 0);
  }
}

// Whether the session's widget is on screen now.
/** @param {Session} session */
function terminalDrawable(session) {
  // Every pane of the shown tab is on screen, focused or not.
  return document.visibilityState !== 'hidden' &&
    session.host.classList.contains('active') && !$('terminalHosts').hidden;
}

// One drawing pass: at most DRAW_BUDGET_CHARS characters, parsed by the
// widget within DRAW_BUDGET_MS (HIDDEN_DRAW_BUDGET_MS off screen).
/** @param {Session} session */
export let flushTerminalOutput = function flushTerminalOutput(session) {
  if (session.disposed || !session.term) {
    session.flushing = false;
    return;
  }
  const start = performance.now();
  // Repaint bracket: opened while a backlog waits or a stream arrives,
  // closed every BACKLOG_REPAINT_INTERVAL_MS and once the output goes quiet.
  const drawable = terminalDrawable(session);
  // A pane beside the focused one is on screen, but while another session
  // is in interactive use it yields like a tab off screen, and its flood is
  // repainted less often: each repaint holds the thread as long as a few
  // echoes take.
  const yielding = (!drawable || session.id !== state.activeSessionID) &&
    lastInteractive.id !== session.id && start - lastInteractive.at < INTERACTIVE_PRIORITY_MS;
  const repaintInterval = drawable && yielding ? YIELDING_REPAINT_INTERVAL_MS : BACKLOG_REPAINT_INTERVAL_MS;
  // Nor does it repaint while a keystroke's echo is on its way elsewhere.
  const echoAwaited = yielding && drawable && start - lastTypedAt < ECHO_WAIT_MS;
  if (session.syncOpen && start - session.syncOpenedAt >= repaintInterval && !echoAwaited) session.repaintDue = true;
  if (session.repaintDue || session.awaitingDraw) {
    // Feeding pauses around a repaint (see endRepaintBracket); the widget's
    // write callback or its drawing report starts the next pass.
    session.flushing = false;
    if (session.repaintDue && session.widgetInflight === 0) endRepaintBracket(session);
    showBacklogState(session, start);
    return;
  }
  const out = widgetOutput(session);
  clearTimeout(session.syncQuietTimer);
  session.syncQuietTimer = 0;
  const backlogged = session.pendingTerminal.length > 1 || session.widgetInflight > 0 ||
    session.terminalBacklogBytes >= STREAM_PASS_CHARS;
  // The widget's write callbacks run inside this pass when it parses at
  // once: they must not start another pass meanwhile.
  session.flushing = true;
  if (!session.syncOpen && backlogged && !session.term.modes.synchronizedOutputMode) {
    out.put(SYNC_OUTPUT_BEGIN);
    session.syncOpen = true;
    session.syncOpenedAt = start;
  }
  const budget = drawable && !yielding ? DRAW_BUDGET_MS : HIDDEN_DRAW_BUDGET_MS;
  let written = 0;
  while (session.pendingTerminal.length > 0 && written < DRAW_BUDGET_CHARS &&
         performance.now() - start < budget && out.hasRoom()) {
    // A large event is taken a slice at a time, so the budget is checked
    // between its slices; the rest stays first in line.
    let chunk = session.pendingTerminal[0];
    const end = sliceEnd(chunk, 0);
    if (end < chunk.length) {
      session.pendingTerminal[0] = chunk.slice(end);
      chunk = chunk.slice(0, end);
    } else {
      session.pendingTerminal.shift();
    }
    written += chunk.length;
    session.terminalBacklogBytes = Math.max(0, session.terminalBacklogBytes - chunk.length);
    out.put(chunk);
  }
  out.end();
  session.flushing = false;
  if (session.syncOpen && session.pendingTerminal.length === 0) {
    session.syncQuietTimer = setTimeout(() => closeRepaintBracket(session), OUTPUT_QUIET_MS);
  }
  if (session.pendingTerminal.length > 0 && session.widgetInflight < WIDGET_INFLIGHT_LIMIT) {
    session.flushing = true;
    const end = performance.now();
    if (yielding) {
      setTimeout(() => flushTerminalOutput(session), Math.max(1, HIDDEN_IDLE_FACTOR * (end - start)));
    } else {
      runPassSoon(session);
    }
  }
  // Otherwise the widget's write callback starts the next pass.
  showBacklogState(session, start);
};

// The backlog text on the status line while more than
// BACKLOG_WARNING_CHARS wait, and the session's own text once they are gone.
/**
 * @param {Session} session
 * @param {number} now
 */
function showBacklogState(session, now) {
  const selected = state.activeSessionID === session.id;
  if (session.pendingTerminal.length > 0 && session.terminalBacklogBytes > BACKLOG_WARNING_CHARS && selected &&
      (!session.backlogShown || now - session.backlogShownAt >= BACKLOG_STATUS_INTERVAL_MS)) {
    setStatus(t('outputBacklog', { size: formatBytes(session.terminalBacklogBytes) }));
    session.backlogShown = true;
    session.backlogShownAt = now;
  }
  if (session.backlogShown && session.terminalBacklogBytes <= BACKLOG_WARNING_CHARS) {
    // The backlog has drained: the status line goes back to the session's text.
    session.backlogShown = false;
    if (selected) setStatus(sessionStatusText(session));
  }
}

// Shows what the widget holds once the output has gone quiet (a pass that
// runs first decides for itself).
/** @param {Session} session */
function closeRepaintBracket(session) {
  session.syncQuietTimer = 0;
  if (!session.syncOpen || session.disposed || !session.term || session.pendingTerminal.length > 0) return;
  endRepaintBracket(session);
}

// Ends the bracket so that the widget repaints, and holds further output
// back until it has: a repaint is the longest single piece of work on the
// script thread (rows rebuilt, laid out and painted), and parsing output
// right before it would add to that stall, while output parsed right after
// the close in the same step would be held back from the very repaint the
// close asks for. Passes stop feeding when the repaint falls due; the
// close is written once the widget has parsed everything it holds, and
// feeding starts again when the widget reports the drawing. A widget that
// cannot draw now (a tab in the background, a hidden window) is not waited
// for, and no wait lasts longer than one repaint interval.
/** @param {Session} session */
function endRepaintBracket(session) {
  session.repaintDue = false;
  session.syncOpen = false;
  clearTimeout(session.syncQuietTimer);
  session.syncQuietTimer = 0;
  writeToWidget(session, SYNC_OUTPUT_END);
  if (!terminalDrawable(session)) {
    if (session.pendingTerminal.length > 0 && !session.flushing) {
      session.flushing = true;
      runPassSoon(session);
    }
    return;
  }
  session.awaitingDraw = true;
  clearTimeout(session.drawWaitTimer);
  session.drawWaitTimer = setTimeout(() => resumeAfterDraw(session), BACKLOG_REPAINT_INTERVAL_MS);
}

/** @param {Session} session */
export function resumeAfterDraw(session) {
  if (!session.awaitingDraw) return;
  session.awaitingDraw = false;
  clearTimeout(session.drawWaitTimer);
  session.drawWaitTimer = 0;
  if (!session.disposed && session.pendingTerminal.length > 0 && !session.flushing) {
    // A posted pass runs after the repaint that is under way.
    session.flushing = true;
    runPassSoon(session);
  }
}

// Where a pass puts its text: the widget's write queue, in writes of about
// WIDGET_WRITE_SLICE characters, held to WIDGET_INFLIGHT_LIMIT characters
// that the widget has not parsed yet.
/** @param {Session} session */
function widgetOutput(session) {
  /** @type {string[]} */
  let batch = [];
  let size = 0;
  const flush = () => {
    if (batch.length === 0) return;
    writeToWidget(session, batch.length === 1 ? batch[0] : batch.join(''));
    batch = [];
    size = 0;
  };
  return {
    /** @param {string} text */
    put(text) {
      // A text of a slice or more goes on by itself: joining it to the
      // small ones before it would copy it whole.
      if (text.length >= WIDGET_WRITE_SLICE) {
        flush();
        writeToWidget(session, text);
        return;
      }
      batch.push(text);
      size += text.length;
      if (size >= WIDGET_WRITE_SLICE) flush();
    },
    hasRoom: () => session.widgetInflight + size < WIDGET_INFLIGHT_LIMIT,
    end: flush,
  };
}

// Where the slice of `text` that starts at `from` ends: WIDGET_WRITE_SLICE
// characters on, or one more to keep a surrogate pair whole.
/**
 * @param {string} text
 * @param {number} from
 */
function sliceEnd(text, from) {
  let end = Math.min(text.length, from + WIDGET_WRITE_SLICE);
  if (end < text.length) {
    const code = text.charCodeAt(end - 1);
    if (code >= 0xd800 && code <= 0xdbff) end++;
  }
  return end;
}

// Only called for a session that has its widget.
/**
 * @param {Session} session
 * @param {string} chunk
 */
function writeToWidget(session, chunk) {
  let i = 0;
  while (i < chunk.length) {
    const end = sliceEnd(chunk, i);
    const piece = end - i === chunk.length ? chunk : chunk.slice(i, end);
    const size = piece.length;
    if (session.widgetInflight === 0) parseNextWriteAtOnce(/** @type {XTerminal} */ (session.term));
    session.widgetInflight += size;
    /** @type {XTerminal} */ (session.term).write(piece, () => {
      session.widgetInflight -= size;
      if (session.disposed) return;
      if (session.repaintDue) {
        if (session.widgetInflight === 0) endRepaintBracket(session);
        return;
      }
      if (!session.flushing && session.pendingTerminal.length > 0 &&
          session.widgetInflight < WIDGET_INFLIGHT_LIMIT) {
        scheduleTerminalFlush(session);
      }
    });
    i = end;
  }
}

// Characters received from the back end and not yet drawn, per session id
// (output held for an id the page does not know yet counts for that id);
// ids without any are left out. The window shell asks for it and holds back
// a session's new output while its figure is large, so a flood slows the
// program that prints instead of filling the page's memory, and the other
// tabs keep flowing.
/** @returns {Record<string, number>} */
export function pageBacklog() {
  /** @type {Record<string, number>} */
  const backlog = {};
  for (const [id, session] of state.sessions) {
    if (session.terminalBacklogBytes > 0) backlog[id] = session.terminalBacklogBytes;
  }
  for (const [id, list] of earlyTerminalEvents) {
    let chars = 0;
    for (const ev of list) {
      if (ev.kind === 'data' && typeof ev.payload.data === 'string') chars += ev.payload.data.length;
    }
    if (chars > 0) backlog[id] = (backlog[id] || 0) + chars;
  }
  return backlog;
}

// For the end-to-end tests: wraps one of this module's functions to watch
// its calls (and puts it back). The page itself never calls it.
/**
 * @param {string} name
 * @param {unknown} fn
 */
export function replaceForTests(name, fn) {
  if (name === 'flushTerminalOutput') flushTerminalOutput = /** @type {typeof flushTerminalOutput} */ (fn);
  else if (name === 'appendTerminal') appendTerminal = /** @type {typeof appendTerminal} */ (fn);
  else throw new Error('terminal/output.js cannot replace ' + name);
}
