// Terminal view: one tab and one xterm.js widget per session, joined to the
// back end's session through OpenTerminal / TerminalInput / ResizeTerminal /
// CloseTerminal / ReconnectTerminal and the three terminal events.
'use strict';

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
const RESIZE_DEBOUNCE_MS = 120;
const REPEATED_FIT_DELAY_MS = 160;
const MIN_GRID_COLS = 40;
const MIN_GRID_ROWS = 10;
const TERMINAL_MENU_MARGIN = 220;
const TERMINAL_FONT_FAMILY = '"JetBrains Mono", Menlo, Consolas, monospace';
const TERMINAL_FONT_SIZE = 13;
const terminalInset = { top: 16, right: 16, bottom: 10, left: 16 };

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
// Early events held for ids whose OpenTerminal answer has not arrived yet.
const EARLY_EVENT_LIMIT_CHARS = 64 * 1024 * 1024;

const PENDING_PREFIX = 'pending-';

// Events that name a session id the page does not know yet. The back end
// publishes a session's first status (and sometimes output) before the
// OpenTerminal answer carrying its id reaches the page; they are held while
// an OpenTerminal call runs and replayed once the id is known.
const earlyTerminalEvents = new Map();
let earlyTerminalChars = 0;
let openTerminalCalls = 0;

function isPendingSessionID(id) {
  return String(id).startsWith(PENDING_PREFIX);
}

function activeSession() {
  return state.sessions.get(state.activeSessionID) || null;
}

function newSftpState() {
  const pane = (path) => ({ currentPath: path, entries: [], loading: false, selected: null });
  return {
    local: pane(''),
    remote: pane('.'),
    localQuickPaths: [],
    clipboard: null,
    editor: { side: '', path: '', name: '', content: '' },
    transferStatus: '',
    transfers: new Map(),
    transferCleanupTimers: new Map(),
  };
}

// The title shown for a session. Local tabs follow the page language.
function sessionDisplayTitle(session) {
  return session.type === 'local' ? t('localTitle') : session.title;
}

function sessionHost(subtitle) {
  const match = /@([^:]+)(?::\d+)?$/.exec(String(subtitle || ''));
  return match ? match[1] : '';
}

function sessionTabLabel(session) {
  let label = sessionDisplayTitle(session);
  const host = sessionHost(session.subtitle);
  if (host) label += ' · ' + host;
  if (session.profileID) {
    const same = state.sessionOrder
      .map((id) => state.sessions.get(id))
      .filter((s) => s && s.profileID === session.profileID);
    if (same.length > 1) label += ' #' + (same.indexOf(session) + 1);
  }
  return label;
}

// "Session <first 8 characters of the id>"; empty under a temporary id.
function sessionIDText(session) {
  return isPendingSessionID(session.id) ? '' : t('session', { id: shortID(session.id) });
}

function sessionStatusText(session) {
  return session.statusText || sessionIDText(session);
}

function sessionTooltip(session) {
  return [sessionDisplayTitle(session), session.subtitle || '', session.id]
    .join(' · ')
    .replace(/\s*·\s*·\s*/g, ' · ');
}

// ---------------------------------------------------------------------------
// Opening

async function openTerminal(type) {
  const kind = type === 'ssh' ? 'ssh' : 'local';
  let profileID = '';
  let title = t('localTitle');
  let subtitle = '';
  if (kind === 'ssh') {
    const profile = state.activeProfile;
    if (!profile) {
      setStatus(t('selectProfile'));
      return;
    }
    profileID = String(profile.id || '');
    title = String(profile.name || '');
    const port = Number(profile.port) > 0 ? Number(profile.port) : 22;
    subtitle = String(profile.username || '') + '@' + String(profile.host || '') + ':' + port;
  }
  const connectingText = t('connecting', { name: title });
  setStatus(connectingText);

  const tempID = PENDING_PREFIX + Date.now() + '-' + Math.random().toString(16).slice(2);
  const session = createSession(tempID, { type: kind, profileID, title, subtitle });
  session.statusText = connectingText;
  renderSessionTabs();
  renderActiveSession();
  callPageFunction('renderAIControls');
  scheduleRepeatedTerminalResize();

  const size = terminalGridSize(session);
  openTerminalCalls++;
  let realID;
  try {
    realID = await callBridge('OpenTerminal', profileID, kind, size.cols, size.rows);
    if (typeof realID !== 'string' || realID === '') throw 'invalid session id from OpenTerminal';
  } catch (err) {
    finishOpenTerminalCall();
    closeSessionLocal(tempID);
    throw err;
  }

  if (state.sessions.get(tempID) !== session) {
    // The tab was closed while the call ran: close the session it created.
    earlyTerminalEvents.delete(realID);
    finishOpenTerminalCall();
    callBridge('CloseTerminal', realID).catch(() => {});
    return;
  }

  replacePendingSessionID(tempID, realID);
  session.status = kind === 'ssh' ? 'connecting' : 'running';
  // No text of its own: the session's "Session <id>" text is shown, drawn
  // in the page's current language (see sessionStatusText).
  session.statusText = null;
  session.lastCols = 0;
  session.lastRows = 0;
  renderSessionTabs();
  renderActiveSession();
  scheduleTerminalResize();

  replayEarlyTerminalEvents(session);
  finishOpenTerminalCall();
  // Keys typed into a local tab before its id arrived.
  if (kind === 'local' && state.sessions.get(realID) === session) flushPendingInput(session);
}

function finishOpenTerminalCall() {
  openTerminalCalls = Math.max(0, openTerminalCalls - 1);
  if (openTerminalCalls === 0) {
    earlyTerminalEvents.clear();
    earlyTerminalChars = 0;
  }
}

function holdEarlyTerminalEvent(kind, id, payload) {
  if (openTerminalCalls === 0 || !id) return;
  const size = kind === 'data' && typeof payload.data === 'string' ? payload.data.length : 0;
  if (earlyTerminalChars + size > EARLY_EVENT_LIMIT_CHARS) return;
  earlyTerminalChars += size;
  let list = earlyTerminalEvents.get(id);
  if (!list) {
    list = [];
    earlyTerminalEvents.set(id, list);
  }
  list.push({ kind, payload });
}

// Replays held events in arrival order. A held status that repeats the status
// the page has just set is skipped, so the tab keeps its "Session ..." text.
function replayEarlyTerminalEvents(session) {
  const list = earlyTerminalEvents.get(session.id);
  if (!list) return;
  earlyTerminalEvents.delete(session.id);
  for (const { kind, payload } of list) {
    if (state.sessions.get(session.id) !== session) return;
    if (kind === 'data') handleTerminalData(payload);
    else if (kind === 'status') {
      if (payload.status && String(payload.status) === session.status) continue;
      handleTerminalStatus(payload);
    } else if (kind === 'exit') handleTerminalExit(payload);
  }
}

function createSession(id, opts) {
  const host = document.createElement('div');
  host.id = 'terminal-' + id;
  host.className = 'terminal-host';
  host.tabIndex = 0;
  $('terminalHosts').appendChild(host);

  const session = {
    id,
    profileID: opts.profileID || '',
    type: opts.type,
    title: opts.title,
    subtitle: opts.subtitle || '',
    status: 'connecting',
    statusText: null,
    activePanel: 'ssh',
    term: null,
    host,
    pendingTerminal: [],
    flushing: false,
    terminalBacklogBytes: 0,
    pendingInput: [],
    pendingResize: null,
    resizeTimer: 0,
    lastCols: 0,
    lastRows: 0,
    terminalOutputTail: '',
    inputLine: '',
    // The shell may hold text the guard has not seen (history recall, Tab
    // completion, cursor movement): an Enter then also checks the screen.
    lineUncertain: false,
    // Where the cursor stood when typing on an empty line began (the end of
    // the prompt), or null.
    lineStart: null,
    sftpState: newSftpState(),
    // Page-internal bookkeeping.
    inputQueue: [],
    inputBusy: false,
    widgetInflight: 0,
    backlogShown: false,
    syncOpen: false,
    syncOpenedAt: 0,
    syncQuietTimer: 0,
    repaintDue: false,
    awaitingDraw: false,
    drawWaitTimer: 0,
    backlogShownAt: 0,
    lastOutputAt: -Infinity,
    disposed: false,
  };
  state.sessions.set(id, session);
  state.sessionOrder.push(id);
  state.activeSessionID = id;

  $('splash').hidden = true;
  $('terminalHosts').hidden = false;
  for (const other of $('terminalHosts').children) other.classList.toggle('active', other === host);
  createTerminalWidget(session);
  return session;
}

function createTerminalWidget(session) {
  if (typeof window.Terminal !== 'function') {
    session.host.classList.add('terminal-fallback');
    session.host.textContent = t('xtermFailed');
    return;
  }
  const size = terminalGridSize(session);
  const term = new window.Terminal({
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

// xterm.js 6 brings its scroll bar in line with the buffer on every line
// that scrolls: during a flood that is tens of thousands of scroll-position
// writes per second, which in this web view costs more than parsing the
// output itself. One update per animation frame shows exactly the same, so
// the widget's per-line sync is folded into one per frame. This reaches into
// the widget's internals; when they are not there (another xterm.js
// version) the widget keeps its own behaviour.
function coalesceViewportSync(term) {
  runOncePerFrame(term._core && term._core._viewport, '_sync');
}

// The widget moves its hidden input field to the cursor (where an input
// method shows its composition) after every cursor move: during a flood,
// hundreds of style changes a second, each a relayout. Once per animation
// frame puts it in the same place.
function coalesceTextAreaSync(term) {
  runOncePerFrame(term._core, '_syncTextArea');
}

// Makes owner[name] (a method without arguments) run at most once per
// animation frame; the frame's run sees the latest state.
function runOncePerFrame(owner, name) {
  if (!owner || typeof owner[name] !== 'function') return;
  const run = owner[name].bind(owner);
  let frame = 0;
  owner[name] = () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      try {
        run();
      } catch (_) {
        // The widget was disposed in between: nothing left to update.
      }
    });
  };
}

// xterm.js 6 redraws the selection after every line that scrolls, and a
// selection redraw repaints every row at once, even when nothing is
// selected and even inside a synchronized-output bracket. During a flood
// that is a full repaint at every frame. Redrawing is needed only while a
// selection exists, and once more after it is gone (to take its highlight
// away); every other request is dropped. Internals again: without them the
// widget keeps its own behaviour.
function skipIdleSelectionRedraw(term) {
  const selection = term._core && term._core._selectionService;
  if (!selection || typeof selection.refresh !== 'function' || !('hasSelection' in selection)) return;
  const refresh = selection.refresh.bind(selection);
  let shown = false;
  selection.refresh = (...args) => {
    const has = !!selection.hasSelection;
    if (!has && !shown) return;
    shown = has;
    refresh(...args);
  };
}

function replacePendingSessionID(oldID, newID) {
  const session = state.sessions.get(oldID);
  if (!session) return;
  state.sessions.delete(oldID);
  session.id = newID;
  state.sessions.set(newID, session);
  session.host.id = 'terminal-' + newID;
  state.sessionOrder = state.sessionOrder.map((id) => (id === oldID ? newID : id));
  if (state.activeSessionID === oldID) state.activeSessionID = newID;
  renderSessionTabs();
  renderActiveSession();
  callPageFunction('renderAIControls');
}

// ---------------------------------------------------------------------------
// Input

// Sends typed, pasted or proposed text to a session through the command
// guard. Completes with true when the guard let it through (sent or held),
// false when the guard refused it. The guard judges the text as the user gave
// it; `prepare`, when given, then turns the allowed text into the form the
// session receives (a paste's line breaks and markers). `how` tells where
// the text comes from: { raw } for keys (raw is what the widget produced,
// `text` the guard's view of it), { paste: true } for pasted text.
async function sendInput(id, text, prepare, how) {
  if (!id) return false;
  const session = state.sessions.get(id) || null;
  const walk = session ? followLineCertainty(session, how && how.raw !== undefined ? how.raw : text, how || {}) : null;
  if (walk && walk.checkScreen) {
    const shown = shownLineBlocked(session);
    if (shown) {
      await showBlockedCommand(shown);
      return false;
    }
  }
  if (session && !session.lineStart && session.inputLine === '' && !session.lineUncertain && walk.typesOnLine) {
    session.lineStart = cursorMark(session);
  }
  let verdict = guardTerminalInput(session, text);
  if (verdict && typeof verdict.then === 'function') verdict = await verdict;
  if (!verdict || !verdict.allowed) return false;
  if (session) {
    session.lineUncertain = walk.uncertainAfter;
    if (walk.endsLine) session.lineStart = null;
  }
  let data = verdict.text === undefined ? text : verdict.text;
  if (prepare) data = prepare(data);

  if (!session) {
    await callBridge('TerminalInput', id, data);
    return true;
  }
  const notReady = session.type === 'ssh' &&
    (session.status === 'connecting' || session.status === 'reconnecting' || session.status === 'failed');
  if (notReady || isPendingSessionID(session.id)) {
    session.pendingInput.push(data);
    if (session.type === 'ssh') setStatus(session.statusText || t('connectionPending'));
    return true;
  }
  await queueTerminalInput(session, data);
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
function guardViewOfKeys(data) {
  let view = '';
  let last = 0;
  const keep = (text) => {
    for (const c of text) {
      const code = c.codePointAt(0);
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
      const code = c.codePointAt(0);
      const control = code < 32 || code === 127;
      if (control && !FOLLOWED_CONTROLS.has(c) && (how.raw !== undefined || (c === '\t' && !bracketed))) {
        uncertain = true;
      }
    }
  }
  return { checkScreen, uncertainAfter: uncertain, endsLine, typesOnLine };
}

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
function shownCommandLines(session) {
  const term = session.term;
  if (!term || !term.buffer || !term.buffer.active) return [];
  const buffer = term.buffer.active;
  const cursorRow = buffer.baseY + buffer.cursorY;
  let first = cursorRow;
  while (first > 0 && buffer.getLine(first) && buffer.getLine(first).isWrapped) first--;
  let last = cursorRow;
  while (buffer.getLine(last + 1) && buffer.getLine(last + 1).isWrapped) last++;
  const read = (fromRow, fromCol) => {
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
function shownLineBlocked(session) {
  for (const line of shownCommandLines(session)) {
    if (blockedCommandMatch(line)) return line;
  }
  return '';
}

function sendTypedInput(session, data) {
  return sendInput(session.id, guardViewOfKeys(data), () => data, { raw: data });
}

// The widget's answers to the program (device attributes, cursor position,
// mode, focus and mouse reports) go to the session as they are, past the
// guard and its line: nobody typed them. A session that is not ready drops
// them; the program that asked is gone.
function sendTerminalReply(session, data) {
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
function watchUserInput(term) {
  const service = term._core && term._core.coreService;
  if (!service || typeof service.onUserInput !== 'function') {
    return (data) => !TERMINAL_REPORT.test(data);
  }
  let marked = false;
  service.onUserInput(() => {
    marked = true;
  });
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
function resetTrackedLine(session) {
  if (session.pendingInput.length > 0) return;
  session.inputLine = '';
  session.inputContinued = '';
  session.lineUncertain = false;
  session.lineStart = null;
}

// Keystrokes of one session reach the back end in the order typed: one
// TerminalInput call at a time per session; what is typed while a call runs
// is joined into the next call.
function queueTerminalInput(session, text) {
  return new Promise((resolve, reject) => {
    session.inputQueue.push({ text, resolve, reject });
    pumpTerminalInput(session);
  });
}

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

function flushPendingInput(session) {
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
function resumeSessionInput() {
  for (const session of state.sessions.values()) {
    if (session.type !== 'ssh' || session.status === 'running' || session.status === 'reconnected') {
      flushPendingInput(session);
    }
    pumpTerminalInput(session);
  }
}

// ---------------------------------------------------------------------------
// Output

function handleTerminalData(payload) {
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

function appendTerminal(session, data) {
  callPageFunction('appendTerminalOutputTail', session, data);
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
}

// The session whose output was last written at once, and when.
const lastInteractive = { at: -Infinity, id: '' };

// Nothing of the session's output is waiting, being parsed or held for a
// repaint: a pass run now writes only the newest chunk.
function widgetIdle(session) {
  return !session.flushing && session.pendingTerminal.length === 1 && session.widgetInflight === 0 &&
    !session.syncOpen && !session.repaintDue && !session.awaitingDraw;
}

// The first pass of a stream waits for the next animation frame, so what
// comes meanwhile is written with it. Later ones do not: the repaint
// bracket is open and shows nothing before its interval, and a widget that
// is not on screen shows nothing either, so a frame's wait would only
// leave the parser idle.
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
function terminalDrawable(session) {
  return state.activeSessionID === session.id && document.visibilityState !== 'hidden' &&
    session.host.classList.contains('active') && !$('terminalHosts').hidden;
}

// One drawing pass: at most DRAW_BUDGET_CHARS characters, parsed by the
// widget within DRAW_BUDGET_MS (HIDDEN_DRAW_BUDGET_MS off screen).
function flushTerminalOutput(session) {
  if (session.disposed || !session.term) {
    session.flushing = false;
    return;
  }
  const start = performance.now();
  // Repaint bracket: opened while a backlog waits or a stream arrives,
  // closed every BACKLOG_REPAINT_INTERVAL_MS and once the output goes quiet.
  if (session.syncOpen && start - session.syncOpenedAt >= BACKLOG_REPAINT_INTERVAL_MS) session.repaintDue = true;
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
  const drawable = terminalDrawable(session);
  const budget = drawable ? DRAW_BUDGET_MS : HIDDEN_DRAW_BUDGET_MS;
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
    if (!drawable && lastInteractive.id !== session.id &&
        end - lastInteractive.at < INTERACTIVE_PRIORITY_MS) {
      setTimeout(() => flushTerminalOutput(session), Math.max(1, HIDDEN_IDLE_FACTOR * (end - start)));
    } else {
      runPassSoon(session);
    }
  }
  // Otherwise the widget's write callback starts the next pass.
  showBacklogState(session, start);
}

// The backlog text on the status line while more than
// BACKLOG_WARNING_CHARS wait, and the session's own text once they are gone.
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

function resumeAfterDraw(session) {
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
function widgetOutput(session) {
  let batch = [];
  let size = 0;
  const flush = () => {
    if (batch.length === 0) return;
    writeToWidget(session, batch.length === 1 ? batch[0] : batch.join(''));
    batch = [];
    size = 0;
  };
  return {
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
function sliceEnd(text, from) {
  let end = Math.min(text.length, from + WIDGET_WRITE_SLICE);
  if (end < text.length) {
    const code = text.charCodeAt(end - 1);
    if (code >= 0xd800 && code <= 0xdbff) end++;
  }
  return end;
}

function writeToWidget(session, chunk) {
  let i = 0;
  while (i < chunk.length) {
    const end = sliceEnd(chunk, i);
    const piece = end - i === chunk.length ? chunk : chunk.slice(i, end);
    const size = piece.length;
    if (session.widgetInflight === 0) parseNextWriteAtOnce(session.term);
    session.widgetInflight += size;
    session.term.write(piece, () => {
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

// The widget parses a write in a task of its own after a zero-delay timer,
// and then goes on through everything queued for up to 12 ms: under a
// flood in one tab, another tab's echo waits behind such steps, and the
// page has no say in their length. Written to an empty queue right after
// a keystroke, though, the widget parses at once (its own way to keep
// typing quick). The page asks for that for every write made while nothing
// of the session waits in the widget, so a write is parsed inside the pass
// that makes it: the pass's budget then bounds the step, and a quiet tab's
// output is parsed when it arrives. Internals again: without them the
// widget keeps its own scheduling, and WIDGET_INFLIGHT_LIMIT bounds what
// waits there.
function parseNextWriteAtOnce(term) {
  const queue = term._core && term._core._writeBuffer;
  if (queue && typeof queue.handleUserInput === 'function') queue.handleUserInput();
}

// ---------------------------------------------------------------------------
// Status and exit

function terminalStatusText(payload) {
  const status = String(payload.status || '');
  const message = String(payload.message || '').trim();
  if (status === 'reconnecting') return (t('reconnecting') + ' ' + message).trim();
  if (status === 'reconnected') return t('reconnected');
  if (status === 'failed') return t('reconnectFailed') + ': ' + message;
  return message || status || '';
}

function handleTerminalStatus(payload) {
  if (!payload) return;
  const id = String(payload.sessionID || '');
  const session = state.sessions.get(id);
  if (!session) {
    holdEarlyTerminalEvent('status', id, payload);
    return;
  }
  if (payload.status) session.status = String(payload.status);
  session.statusText = terminalStatusText(payload);
  // The shell the guard's line described is gone with the connection.
  if (session.status === 'reconnecting' || session.status === 'failed' || session.status === 'reconnected') {
    resetTrackedLine(session);
  }
  if (session.status === 'reconnected' || session.status === 'running') flushPendingInput(session);
  renderSessionTabs();
  if (state.activeSessionID === session.id) {
    renderActiveSession();
    setStatus(session.statusText);
  }
}

function handleTerminalExit(payload) {
  if (!payload) return;
  const id = String(payload.sessionID || '');
  const session = state.sessions.get(id);
  if (!session) {
    holdEarlyTerminalEvent('exit', id, payload);
    return;
  }
  const error = payload.error ? String(payload.error) : '';
  session.status = error ? 'failed' : 'closed';
  const code = payload.code === undefined || payload.code === null ? 0 : payload.code;
  session.statusText = error || 'Exited with ' + code;
  resetTrackedLine(session);
  if (session.type === 'local' || session.manualClose) {
    closeSessionLocal(session.id);
  } else {
    renderSessionTabs();
    renderActiveSession();
  }
  setStatus(session.statusText);
}

// ---------------------------------------------------------------------------
// Tabs and regions

function renderSessionTabs() {
  state.sessionOrder = state.sessionOrder.filter((id) => state.sessions.has(id));
  $('sessionTabsBar').hidden = state.sessionOrder.length === 0;
  const strip = $('sessionTabs');
  const tabs = [];
  for (const id of state.sessionOrder) {
    const session = state.sessions.get(id);
    const tab = document.createElement('button');
    tab.type = 'button';
    tab.className = 'session-tab' + (id === state.activeSessionID ? ' active' : '');
    tab.title = sessionTooltip(session);
    tab.dataset.sessionId = id;

    const label = document.createElement('span');
    label.className = 'session-tab-title';
    label.textContent = sessionTabLabel(session);
    const close = document.createElement('span');
    close.className = 'session-tab-close';
    close.dataset.sessionId = id;
    close.setAttribute('role', 'button');
    close.setAttribute('aria-label', 'Close');
    close.textContent = '×';
    const status = document.createElement('span');
    status.className = 'session-tab-status';
    status.textContent = session.status;
    tab.append(label, close, status);

    tab.addEventListener('click', (ev) => {
      const closeMark = ev.target.closest('.session-tab-close');
      if (closeMark) {
        // Asks first where closing would lose work.
        const closeTab = pageFunction('requestCloseSession') || closeSession;
        closeTab(closeMark.dataset.sessionId).catch((err) => setStatus(errorText(err)));
      } else {
        setActiveSession(tab.dataset.sessionId);
      }
    });
    tabs.push(tab);
  }
  strip.replaceChildren(...tabs);
  const active = strip.querySelector('.session-tab.active');
  if (active && typeof active.scrollIntoView === 'function') active.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  callPageFunction('renderAISessionOptions');
}

function setActiveSession(id) {
  if (!state.sessions.has(id)) return;
  state.activeSessionID = id;
  renderSessionTabs();
  renderActiveSession();
  callPageFunction('renderAIControls');
  scheduleRepeatedTerminalResize();
}

// The focus moves into the terminal only when no other control holds it
// (a field, a dialog, the AI prompt), so status events never steal it.
function focusTerminalIfFree(session) {
  if (!session.term) return;
  const current = document.activeElement;
  const free = !current || current === document.body || current === document.documentElement ||
    $('terminalHosts').contains(current) || $('sessionTabsBar').contains(current) ||
    (current.closest && current.closest('#sidebar .sidebar-actions, #sessionHeader'));
  if (free) session.term.focus();
}

function renderActiveSession() {
  const session = activeSession();
  const workspace = document.querySelector('.workspace');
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
  for (const button of document.querySelectorAll('#panelTabs [data-panel]')) {
    const panel = button.dataset.panel;
    button.textContent = t(panel === 'sftp' ? 'sftpPanel' : 'sshPanel');
    button.classList.toggle('active', panel === session.activePanel);
    // The file panel's button works once the file browser is part of the page.
    button.disabled = panel === 'sftp' && !pageFunction('switchPanel');
  }

  const onTerminal = !isSSH || session.activePanel !== 'sftp';
  $('terminalHosts').hidden = !onTerminal;
  $('sftpPanel').hidden = onTerminal;
  for (const host of $('terminalHosts').children) {
    host.classList.toggle('active', onTerminal && host === session.host);
  }
  if (onTerminal) focusTerminalIfFree(session);
  else callPageFunction('renderSftpPanel');
}

// ---------------------------------------------------------------------------
// Fitting the grid

function terminalCellSize(session) {
  try {
    const cell = session.term._core._renderService.dimensions.css.cell;
    if (cell.width > 0 && cell.height > 0) return { width: cell.width, height: cell.height };
  } catch (_) {
    // Renderer not ready (or internals changed): measure a probe instead.
  }
  const probe = document.createElement('span');
  probe.textContent = 'W';
  probe.style.cssText = 'position:absolute;visibility:hidden;white-space:nowrap;line-height:normal;' +
    'font-size:' + TERMINAL_FONT_SIZE + 'px;font-family:' + TERMINAL_FONT_FAMILY.replace(/"/g, "'");
  session.host.appendChild(probe);
  const rect = probe.getBoundingClientRect();
  probe.remove();
  return { width: Math.max(6, rect.width || 8), height: Math.max(14, rect.height || 15) };
}

function terminalGridSize(session) {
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

function resizeActiveTerminal() {
  const session = activeSession();
  if (!session || !session.term || (session.type === 'ssh' && session.activePanel !== 'ssh')) return;
  const size = terminalGridSize(session);
  if (session.term.cols !== size.cols || session.term.rows !== size.rows) {
    session.term.resize(size.cols, size.rows);
  }
  if (size.cols === session.lastCols && size.rows === session.lastRows) return;
  session.lastCols = size.cols;
  session.lastRows = size.rows;
  queueBackendResize(session, size);
}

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

function scheduleTerminalResize() {
  if (state.resizeFrame) cancelAnimationFrame(state.resizeFrame);
  state.resizeFrame = requestAnimationFrame(() => {
    state.resizeFrame = 0;
    resizeActiveTerminal();
  });
}

function scheduleRepeatedTerminalResize() {
  scheduleTerminalResize();
  setTimeout(scheduleTerminalResize, REPEATED_FIT_DELAY_MS);
}

// ---------------------------------------------------------------------------
// Closing and reconnecting

async function closeSession(id) {
  const session = state.sessions.get(id);
  if (!session) return;
  session.manualClose = true;
  // A temporary id names no back-end session yet; openTerminal closes the
  // session when its answer arrives and finds the tab gone.
  const call = isPendingSessionID(session.id)
    ? Promise.resolve()
    : callBridge('CloseTerminal', session.id).catch(() => {});
  closeSessionLocal(session.id);
  setStatus(t('closed'));
  await call;
}

function closeSessionLocal(id) {
  const session = state.sessions.get(id);
  if (!session) return;
  session.disposed = true;
  if (session.resizeTimer) clearTimeout(session.resizeTimer);
  session.resizeTimer = 0;
  for (const timer of session.sftpState.transferCleanupTimers.values()) clearTimeout(timer);
  session.sftpState.transferCleanupTimers.clear();
  callPageFunction('disposeTransferQueue', session);
  session.pendingTerminal = [];
  session.terminalBacklogBytes = 0;
  clearTimeout(session.syncQuietTimer);
  clearTimeout(session.drawWaitTimer);
  if (session.term) {
    try {
      session.term.dispose();
    } catch (_) {
      // A widget that fails to dispose is dropped all the same.
    }
    session.term = null;
  }
  session.host.remove();
  state.sessions.delete(id);
  state.sessionOrder = state.sessionOrder.filter((x) => x !== id);

  let reselected = false;
  if (state.activeSessionID === id) {
    const next = state.sessionOrder.length ? state.sessionOrder[state.sessionOrder.length - 1] : '';
    state.activeSessionID = next;
    reselected = !!next;
    if (!next) {
      $('terminalHosts').hidden = true;
      $('sftpPanel').hidden = true;
      $('sessionHeader').hidden = true;
      $('splash').hidden = false;
    }
  }
  renderSessionTabs();
  renderActiveSession();
  callPageFunction('renderAIControls');
  if (reselected) scheduleRepeatedTerminalResize();
}

async function reconnectActiveSession() {
  const session = activeSession();
  if (!session || session.type !== 'ssh') return;
  session.status = 'reconnecting';
  session.statusText = t('reconnecting');
  resetTrackedLine(session);
  renderSessionTabs();
  renderActiveSession();
  setStatus(session.statusText);
  await callBridge('ReconnectTerminal', session.id);
}

// ---------------------------------------------------------------------------
// Keys, clipboard and the terminal menu

function handleTerminalKey(session, ev) {
  if (ev.type !== 'keydown') return true;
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

async function writeClipboard(text) {
  const rt = runtime();
  if (rt && typeof rt.clipboardWrite === 'function') {
    const answer = await rt.clipboardWrite(text);
    if (answer !== false) return;
  }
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

function sanitizePastedText(text) {
  return String(text === undefined || text === null ? '' : text).replace(PASTE_CONTROL_CHARACTERS, '');
}

// Line breaks become carriage returns and, while the shell has asked for
// bracketed paste, the text is wrapped in its markers: the same form a
// native paste into the widget takes, so a pasted block is not run line by
// line behind the user's back.
function preparePastedText(session, text) {
  let data = text.replace(/\r?\n/g, '\r');
  const modes = session.term && session.term.modes;
  if (modes && modes.bracketedPasteMode) data = '\x1b[200~' + data + '\x1b[201~';
  return data;
}

// Every paste ends here, whatever brought the text: the clipboard keys, the
// context menu, the widget's own paste (Shift+Insert, middle click) and a
// drop of text. The guard sees the cleaned text.
async function pasteTerminalText(session, text) {
  const clean = sanitizePastedText(text);
  if (!clean || session.disposed) return false;
  return sendInput(session.id, clean, (allowed) => preparePastedText(session, allowed), { paste: true });
}

async function pasteTerminalClipboard(session) {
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
function watchPastes(session) {
  const host = session.host;
  const clearField = () => {
    const field = session.term && session.term.textarea;
    if (field) field.value = '';
  };
  const paste = (text) => {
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
  const carriesText = (ev) => {
    const types = ev.dataTransfer ? Array.from(ev.dataTransfer.types || []) : [];
    return types.includes('text/plain') && !types.includes('Files');
  };
  host.addEventListener('dragover', (ev) => {
    if (!session.term || !carriesText(ev)) return;
    ev.preventDefault();
    ev.dataTransfer.dropEffect = 'copy';
  }, true);
  host.addEventListener('drop', (ev) => {
    if (!session.term || !carriesText(ev)) return;
    ev.preventDefault();
    paste(ev.dataTransfer.getData('text/plain'));
    session.term.focus();
  }, true);
}

function showTerminalContextMenu(session, ev) {
  ev.preventDefault();
  if (!session.term) return;
  const term = session.term;
  const refocus = () => {
    if (!session.disposed && session.term) session.term.focus();
  };
  showMenu([
    { id: 'terminal-copy', label: t('terminalCopy'), action: () => copyTerminalSelection(session).then(refocus) },
    { id: 'terminal-paste', label: t('terminalPaste'), action: () => pasteTerminalClipboard(session) },
    { id: 'terminal-select-all', label: t('terminalSelectAll'), action: () => { term.selectAll(); refocus(); } },
    { id: 'terminal-clear', label: t('terminalClear'), action: () => { term.clear(); refocus(); } },
  ], ev.clientX, ev.clientY, TERMINAL_MENU_MARGIN, TERMINAL_MENU_MARGIN);
}

// Characters received from the back end and not yet drawn, per session id
// (output held for an id the page does not know yet counts for that id);
// ids without any are left out. The window shell asks for it and holds back
// a session's new output while its figure is large, so a flood slows the
// program that prints instead of filling the page's memory, and the other
// tabs keep flowing.
window.vantrelPageBacklog = function vantrelPageBacklog() {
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
};
