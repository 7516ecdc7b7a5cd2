// Searching a terminal's scroll-back: the search bar over the active
// terminal, and a search of our own over xterm.js's buffer.
//
// The scroll-back's text is read once, in slices of a few milliseconds from
// the moment the bar opens (so while the word is being typed), and kept:
// rows above the live screen do not change, so later searches and later
// openings read only what is new. Each search then runs over plain strings,
// also in slices, so typing never waits for a whole 50,000-line pass.
// Matches are numbered from the newest (1) to the oldest; Enter steps to
// older ones, Shift+Enter to newer. A line wrapped over several rows is
// searched as one line.

import { on } from '../core/events.js';
import { $ } from '../core/util.js';
import { activeSession } from './session.js';
import { fastRowReader } from './xterm_internals.js';
import { terminalLook } from './appearance.js';
import { t } from '../i18n.js';

// Time one slice of the scan may hold the page's script thread.
const SLICE_BUDGET_MS = 8;
// Typing pauses this long before a new search starts.
const INPUT_DEBOUNCE_MS = 25;
// Highlights cover the matches on screen and a screen above and below
// (redrawn as the view scrolls), at most this many: each is a decoration
// xterm.js redraws, and adding or dropping a thousand at once holds the
// page for a third of a second.
export const MAX_HIGHLIGHTS = 300;
// Matches past this count are not kept (the count then shows "N+").
export const MAX_MATCHES = 100000;

// Match colours for the dark and the light scheme: the other matches in a
// muted tone the text stays readable on, the current one bright.
const HIGHLIGHT_COLORS = { dark: '#7a5c00', light: '#ffe08a' };
const CURRENT_COLORS = { dark: '#ffa600', light: '#ffb52e' };

/**
 * A match: where it starts (buffer row and cell column) and how many cells
 * it covers, across rows when its line is wrapped.
 * @typedef {{ row: number, col: number, cells: number }} SearchMatch
 */

// ---------------------------------------------------------------------------
// Matching one line

/**
 * The matcher for a query: a function giving the [start, end) string ranges
 * of every match in a line, or null for an empty or unreadable query.
 * @param {string} query
 * @param {{ caseSensitive: boolean, regex: boolean }} options
 * @returns {((line: string) => Array<[number, number]>) | null}
 */
export function lineMatcher(query, options) {
  if (!query) return null;
  if (options.regex) {
    let re;
    try {
      re = new RegExp(query, options.caseSensitive ? 'g' : 'gi');
    } catch (_) {
      return null;
    }
    return (line) => {
      /** @type {Array<[number, number]>} */
      const found = [];
      re.lastIndex = 0;
      let m;
      while ((m = re.exec(line)) !== null) {
        if (m[0].length === 0) {
          // An empty match (`^`, `x*`) marks nothing; step past it.
          re.lastIndex = m.index + 1;
          if (re.lastIndex > line.length) break;
          continue;
        }
        found.push([m.index, m.index + m[0].length]);
      }
      return found;
    };
  }
  const needle = options.caseSensitive ? query : query.toLowerCase();
  return (line) => {
    const hay = options.caseSensitive ? line : line.toLowerCase();
    /** @type {Array<[number, number]>} */
    const found = [];
    let at = hay.indexOf(needle);
    while (at >= 0) {
      found.push([at, at + needle.length]);
      at = hay.indexOf(needle, at + needle.length);
    }
    return found;
  };
}

// ---------------------------------------------------------------------------
// Reading the buffer

/**
 * Where each UTF-16 unit of a wrapped line's text sits on screen: the same
 * walk over the cells that builds the text, one entry per unit. A wide
 * character fills two cells but is one character of the text, an astral one
 * two units of one cell.
 * @param {import('../vendor/xterm/xterm.mjs').IBuffer} buffer
 * @param {number} first
 * @param {number} last
 * @param {number} cols
 */
function unitPositions(buffer, first, last, cols) {
  /** @type {Array<{ row: number, col: number, width: number }>} */
  const at = [];
  for (let row = first; row <= last; row++) {
    const line = buffer.getLine(row);
    if (!line) continue;
    for (let col = 0; col < cols; col++) {
      const cell = line.getCell(col);
      if (!cell) break;
      const width = cell.getWidth();
      if (width === 0) continue;
      const chars = cell.getChars() || ' ';
      for (let i = 0; i < chars.length; i++) at.push({ row, col, width });
    }
  }
  return at;
}

/**
 * One line of output as the search reads it: the rows it was wrapped over
 * and its text.
 * @typedef {{ first: number, last: number, text: string }} TextLine
 */

/**
 * The text of a terminal's scroll-back, kept between searches. Rows above
 * the live screen never change (until a resize rewraps them), so each is
 * read once; only lines that leave the live screen are added, and lines
 * that fall off the top of the scroll-back are skipped. Rows are kept as
 * they were numbered when read; `shift()` tells how far the numbering has
 * moved since (a marker on a row that stays put counts the dropped lines).
 */
export class TextIndex {
  /** @param {XTerminal} term */
  constructor(term) {
    this.term = term;
    this.buffer = term.buffer.normal;
    const fast = fastRowReader(term);
    /** @type {(y: number, trimRight: boolean) => string} */
    this.read = fast || ((y, trimRight) => {
      const line = this.buffer.getLine(y);
      return line ? line.translateToString(trimRight) : '';
    });
    /** @type {TextLine[]} oldest first, rows as numbered when read */
    this.lines = [];
    this.next = 0;
    this.cols = term.cols;
    const b = this.buffer;
    this.anchor = term.registerMarker(Math.max(0, b.length - 1) - (b.baseY + b.cursorY));
    this.anchorLine = this.anchor ? this.anchor.line : 0;
    this.valid = !!this.anchor;
    this.watch = term.onResize(() => {
      // Rows are rewrapped: nothing read before still stands.
      this.valid = false;
    });
  }

  shift() {
    return this.anchor && !this.anchor.isDisposed ? this.anchor.line - this.anchorLine : 0;
  }

  usable() {
    return this.valid && !!this.anchor && !this.anchor.isDisposed && this.term.cols === this.cols;
  }

  dispose() {
    this.valid = false;
    if (this.anchor) this.anchor.dispose();
    this.watch.dispose();
  }

  // Where the rows that can still change begin: the first row of the line
  // that holds the top of the live screen.
  stableEnd() {
    const b = this.buffer;
    let end = b.baseY;
    while (end > 0) {
      const line = b.getLine(end);
      if (!line || !line.isWrapped) break;
      end--;
    }
    return end;
  }

  /**
   * The line starting at row `first` (current numbering), read up to `limit`.
   * @param {number} first
   * @param {number} limit  one past the last row it may take
   */
  readLine(first, limit) {
    const b = this.buffer;
    let last = first;
    while (last + 1 < limit) {
      const next = b.getLine(last + 1);
      if (!next || !next.isWrapped) break;
      last++;
    }
    let text;
    if (first === last) {
      text = this.read(first, true);
    } else {
      text = '';
      for (let row = first; row <= last; row++) text += this.read(row, row === last);
    }
    return { first, last, text };
  }

  // Reads the stable rows not read yet, for up to `budgetMs`; true once
  // every one is.
  /** @param {number} budgetMs */
  extend(budgetMs) {
    const started = performance.now();
    const shift = this.shift();
    const end = this.stableEnd();
    let row = Math.max(this.next + shift, 0);
    let counter = 0;
    while (row < end) {
      const line = this.readLine(row, end);
      this.lines.push({ first: line.first - shift, last: line.last - shift, text: line.text });
      row = line.last + 1;
      if (++counter % 256 === 0 && performance.now() - started >= budgetMs) break;
    }
    this.next = row - shift;
    // Lines gone off the top are dropped now and then, not on every read.
    if (this.lines.length > 0 && this.lines[0].first + shift < 0 && this.lines.length > 1024) {
      let gone = 0;
      while (gone < this.lines.length && this.lines[gone].last + shift < 0) gone++;
      this.lines.splice(0, gone);
    }
    return row >= end;
  }

  // The lines that can still change (the live screen), read now, newest
  // first, in current numbering.
  liveLines() {
    const b = this.buffer;
    const end = this.stableEnd();
    /** @type {TextLine[]} */
    const out = [];
    let row = end;
    while (row < b.length) {
      const line = this.readLine(row, b.length);
      out.push(line);
      row = line.last + 1;
    }
    return out.reverse();
  }
}

/** @type {WeakMap<XTerminal, TextIndex>} */
const indexes = new WeakMap();

// The terminal's index, made anew when the old one no longer stands.
/** @param {XTerminal} term */
function indexFor(term) {
  let index = indexes.get(term);
  if (!index || !index.usable()) {
    if (index) index.dispose();
    index = new TextIndex(term);
    indexes.set(term, index);
  }
  return index;
}

/**
 * A match as found: the line (rows in the numbering the index keeps) and
 * the text range; where it sits on screen is worked out when it is shown.
 * @typedef {{ first: number, last: number, start: number, end: number, pos?: SearchMatch | null }} FoundMatch
 */

/**
 * The screen place of a match: its first cell's row (current numbering)
 * and column, and how many cells it covers.
 * @param {import('../vendor/xterm/xterm.mjs').IBuffer} buffer
 * @param {number} cols
 * @param {FoundMatch} m
 * @param {number} shift
 * @returns {SearchMatch | null}
 */
function placeOf(buffer, cols, m, shift) {
  const first = m.first + shift;
  if (first < 0) return null;
  const units = unitPositions(buffer, first, m.last + shift, cols);
  const a = units[m.start];
  const b = units[Math.min(m.end, units.length) - 1];
  if (!a || !b) return null;
  const cells = (b.row - a.row) * cols + b.col + b.width - a.col;
  return { row: a.row, col: a.col, cells: Math.max(1, cells) };
}

// ---------------------------------------------------------------------------
// The search bar

/**
 * @typedef {{
 *   session: Session | null,
 *   query: string,
 *   caseSensitive: boolean,
 *   regex: boolean,
 *   matches: FoundMatch[],
 *   current: number,
 *   done: boolean,
 *   truncated: boolean,
 *   invalid: boolean,
 *   generation: number,
 *   timer: number,
 *   dirty: boolean,
 *   index: TextIndex | null,
 *   indexTimer: number,
 *   highlights: import('../vendor/xterm/xterm.mjs').IDecoration[],
 *   currentMark: import('../vendor/xterm/xterm.mjs').IDecoration | null,
 *   writeWatch: import('../vendor/xterm/xterm.mjs').IDisposable | null,
 *   scrollWatch: import('../vendor/xterm/xterm.mjs').IDisposable | null,
 *   highlightTimer: number,
 * }} SearchState
 */

/** @type {SearchState} */
const search = {
  session: null,
  query: '',
  caseSensitive: false,
  regex: false,
  matches: [],
  current: -1,
  done: true,
  truncated: false,
  invalid: false,
  generation: 0,
  timer: 0,
  dirty: false,
  index: null,
  indexTimer: 0,
  highlights: [],
  currentMark: null,
  writeWatch: null,
  scrollWatch: null,
  highlightTimer: 0,
};

function bar() {
  return $('terminalSearch');
}

/** @param {Session | null} [session] */
export function openTerminalSearch(session = activeSession()) {
  if (!session || !session.term) return;
  if (search.session !== session) clearSearch();
  search.session = session;
  bar().hidden = false;
  const input = $('terminalSearchInput');
  const selected = session.term.hasSelection() ? session.term.getSelection() : '';
  if (selected && !selected.includes('\n') && selected.length <= 200) input.value = selected;
  input.focus();
  input.select();
  watchWrites(session);
  // The scroll-back is read while the word is being typed.
  search.index = indexFor(session.term);
  buildIndex();
  startSearch();
}

// Reads the rest of the scroll-back in slices, in the background.
function buildIndex() {
  if (search.indexTimer) return;
  const step = () => {
    search.indexTimer = 0;
    const index = search.index;
    if (!index || !index.usable() || !search.session) return;
    if (!index.extend(SLICE_BUDGET_MS)) search.indexTimer = window.setTimeout(step, 0);
  };
  step();
}

export function closeTerminalSearch() {
  if (bar().hidden) return;
  const session = search.session;
  bar().hidden = true;
  clearSearch();
  search.session = null;
  if (session && session.term && !session.disposed) session.term.focus();
}

function clearSearch() {
  search.generation++;
  if (search.timer) clearTimeout(search.timer);
  search.timer = 0;
  if (search.indexTimer) clearTimeout(search.indexTimer);
  search.indexTimer = 0;
  search.index = null;
  disposeHighlights();
  if (search.writeWatch) search.writeWatch.dispose();
  search.writeWatch = null;
  if (search.scrollWatch) search.scrollWatch.dispose();
  search.scrollWatch = null;
  if (search.highlightTimer) clearTimeout(search.highlightTimer);
  search.highlightTimer = 0;
  search.matches = [];
  search.current = -1;
  search.done = true;
  search.truncated = false;
  search.invalid = false;
  search.dirty = false;
  renderCount();
}

function disposeHighlights() {
  for (const d of search.highlights) d.dispose();
  search.highlights = [];
  if (search.currentMark) search.currentMark.dispose();
  search.currentMark = null;
}

// New output may hold new matches: the next step searches again.
/** @param {Session} session */
function watchWrites(session) {
  if (search.writeWatch || !session.term) return;
  search.writeWatch = session.term.onWriteParsed(() => {
    search.dirty = true;
  });
  search.scrollWatch = session.term.onScroll(() => scheduleHighlights());
}

// Highlights follow the view once it has rested a moment.
function scheduleHighlights() {
  if (search.highlightTimer) clearTimeout(search.highlightTimer);
  search.highlightTimer = window.setTimeout(() => {
    search.highlightTimer = 0;
    highlightAroundView();
  }, 60);
}

function renderCount() {
  const count = $('terminalSearchCount');
  const input = $('terminalSearchInput');
  input.classList.toggle('invalid', search.invalid);
  if (!search.query || search.invalid) {
    count.textContent = search.invalid ? t('searchInvalid') : '';
    return;
  }
  const total = search.matches.length;
  const more = !search.done || search.truncated ? '+' : '';
  count.textContent = (total === 0 ? 0 : search.current + 1) + '/' + total + more;
}

/**
 * Adds the matches of `line` (rows in the index's numbering), newest first.
 * @param {(line: string) => Array<[number, number]>} match
 * @param {TextLine} line
 */
function collect(match, line) {
  if (!line.text) return;
  const found = match(line.text);
  for (let i = found.length - 1; i >= 0 && search.matches.length < MAX_MATCHES; i--) {
    search.matches.push({ first: line.first, last: line.last, start: found[i][0], end: found[i][1] });
  }
}

/** @param {{ keep?: boolean, step?: number }} [options] keep: stay on the match shown, then take `step` */
function startSearch(options = {}) {
  const session = search.session;
  if (!session || !session.term) return;
  const term = session.term;
  const index = (search.index = indexFor(term));
  const previous = options.keep && search.current >= 0 ? placeAt(search.current) : null;
  search.generation++;
  const generation = search.generation;
  if (search.timer) clearTimeout(search.timer);
  search.timer = 0;
  disposeHighlights();
  search.query = $('terminalSearchInput').value;
  search.matches = [];
  search.current = -1;
  search.truncated = false;
  search.dirty = false;
  const match = lineMatcher(search.query, search);
  search.invalid = !!search.query && !match;
  search.done = !match;
  renderCount();
  if (!match) {
    if (!previous) term.clearSelection();
    return;
  }
  const buffer = term.buffer.active;
  const onNormal = buffer.type === 'normal';
  // The live screen first, read now (in the numbering the index keeps);
  // then the kept lines, newest first, once the index has them all.
  const shift = onNormal ? index.shift() : 0;
  const live = onNormal ? index.liveLines() : [];
  if (!onNormal) {
    // A full-screen program's screen: no scroll-back, read as it is.
    let row = 0;
    while (row < buffer.length) {
      const line = buffer.getLine(row);
      const text = line ? line.translateToString(true) : '';
      live.push({ first: row, last: row, text });
      row++;
    }
    live.reverse();
  }
  for (const line of live) collect(match, { first: line.first - shift, last: line.last - shift, text: line.text });
  let next = index.lines.length - 1;
  const step = () => {
    if (generation !== search.generation || session.disposed) return;
    const started = performance.now();
    if (!search.done) {
      if (!onNormal) {
        search.done = true;
      } else if (index.extend(SLICE_BUDGET_MS)) {
        const floor = index.shift();
        let counter = 0;
        while (next >= 0 && search.matches.length < MAX_MATCHES) {
          const line = index.lines[next--];
          if (line.last + floor < 0) {
            next = -1;
            break;
          }
          collect(match, line);
          if (++counter % 512 === 0 && performance.now() - started >= SLICE_BUDGET_MS) break;
        }
        if (search.matches.length >= MAX_MATCHES) search.truncated = true;
        search.done = next < 0 || search.truncated;
      }
    }
    if (!previous && search.matches.length > 0 && search.current < 0) {
      search.current = 0;
      showCurrent();
    }
    if (previous && search.done && search.current < 0 && search.matches.length > 0) {
      // A new search after new output stays on the match the user was on,
      // then takes the step that asked for it.
      const total = search.matches.length;
      search.current = (nearestMatch(previous) + (options.step || 0) + total) % total;
      showCurrent();
    }
    renderCount();
    if (search.done) highlightAroundView();
    search.timer = search.done ? 0 : window.setTimeout(step, 0);
  };
  step();
}

// The screen place of match i (current numbering), worked out once.
/** @param {number} i */
function placeAt(i) {
  const m = search.matches[i];
  const session = search.session;
  if (!m || !session || !session.term) return null;
  const term = session.term;
  const shift = term.buffer.active.type === 'normal' && search.index ? search.index.shift() : 0;
  if (m.pos === undefined) {
    const at = placeOf(term.buffer.active, term.cols, m, shift);
    // Kept in the index's numbering, so it stays right as lines drop off.
    m.pos = at ? { row: at.row - shift, col: at.col, cells: at.cells } : null;
  }
  return m.pos ? { row: m.pos.row + shift, col: m.pos.col, cells: m.pos.cells } : null;
}

// The match at or nearest above `where` (matches are newest first).
/** @param {SearchMatch} where */
function nearestMatch(where) {
  const list = search.matches;
  for (let i = 0; i < list.length; i++) {
    const m = placeAt(i);
    if (m && (m.row < where.row || (m.row === where.row && m.col <= where.col))) return i;
  }
  return list.length - 1;
}

// Highlights the matches from a screen above the view to a screen below it.
function highlightAroundView() {
  const session = search.session;
  if (!session || !session.term) return;
  const term = session.term;
  for (const d of search.highlights) d.dispose();
  search.highlights = [];
  const buffer = term.buffer.active;
  const shift = buffer.type === 'normal' && search.index ? search.index.shift() : 0;
  const top = buffer.viewportY - term.rows;
  const bottom = buffer.viewportY + 2 * term.rows;
  const list = search.matches;
  // Newest first, so rows fall as the index grows: skip to the first match
  // whose line reaches above `bottom`.
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid].first + shift >= bottom) lo = mid + 1;
    else hi = mid;
  }
  for (let i = lo; i < list.length && search.highlights.length < MAX_HIGHLIGHTS; i++) {
    if (list[i].last + shift < top) break;
    if (i === search.current) continue;
    const at = placeAt(i);
    const d = at ? decorate(term, at, HIGHLIGHT_COLORS[terminalLook().themeName]) : null;
    if (d) search.highlights.push(d);
  }
}

/**
 * @param {XTerminal} term
 * @param {SearchMatch} m  in current numbering
 * @param {string} color
 */
function decorate(term, m, color) {
  if (m.row < 0) return null;
  const buffer = term.buffer.active;
  const marker = term.registerMarker(m.row - (buffer.baseY + buffer.cursorY));
  if (!marker) return null;
  const width = Math.min(m.cells, term.cols - m.col);
  const decoration = term.registerDecoration({ marker, x: m.col, width, backgroundColor: color, layer: 'bottom' });
  if (!decoration) {
    marker.dispose();
    return null;
  }
  decoration.onDispose(() => marker.dispose());
  return decoration;
}

function showCurrent() {
  const session = search.session;
  if (!session || !session.term) return;
  const term = session.term;
  if (search.currentMark) search.currentMark.dispose();
  search.currentMark = null;
  const m = placeAt(search.current);
  if (!m || m.row < 0) return;
  term.select(m.col, m.row, m.cells);
  const buffer = term.buffer.active;
  if (m.row < buffer.viewportY || m.row >= buffer.viewportY + term.rows) {
    term.scrollToLine(Math.max(0, m.row - Math.floor(term.rows / 2)));
  }
  search.currentMark = decorate(term, m, CURRENT_COLORS[terminalLook().themeName]);
  if (search.done) scheduleHighlights();
}

/** @param {1 | -1} direction 1: older, -1: newer */
export function stepSearch(direction) {
  if (!search.session) return;
  if (search.dirty) {
    // New output since the search: search again, staying on the match
    // shown; the step is taken once the search has found it again.
    startSearch({ keep: true, step: direction });
    return;
  }
  const total = search.matches.length;
  if (total === 0) return;
  search.current = (search.current + direction + total) % total;
  showCurrent();
  renderCount();
}

/** @param {'caseSensitive' | 'regex'} option */
function toggleOption(option) {
  search[option] = !search[option];
  const button = $(option === 'regex' ? 'terminalSearchRegex' : 'terminalSearchCase');
  button.setAttribute('aria-pressed', String(search[option]));
  button.classList.toggle('active', search[option]);
  startSearch();
  $('terminalSearchInput').focus();
}

export function bindTerminalSearch() {
  const input = $('terminalSearchInput');
  input.addEventListener('input', () => {
    if (search.timer) clearTimeout(search.timer);
    search.generation++;
    search.timer = window.setTimeout(() => startSearch(), INPUT_DEBOUNCE_MS);
  });
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      stepSearch(ev.shiftKey ? -1 : 1);
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      closeTerminalSearch();
    }
  });
  $('terminalSearchNext').addEventListener('click', () => stepSearch(1));
  $('terminalSearchPrev').addEventListener('click', () => stepSearch(-1));
  $('terminalSearchCase').addEventListener('click', () => toggleOption('caseSensitive'));
  $('terminalSearchRegex').addEventListener('click', () => toggleOption('regex'));
  $('terminalSearchClose').addEventListener('click', () => closeTerminalSearch());
  // The bar searches one terminal: another tab, or the file panel, ends it.
  on('sessions-changed', () => {
    if (search.session && search.session !== activeSession()) closeTerminalSearch();
  });
  on('session-closed', (session) => {
    if (search.session === session) closeTerminalSearch();
  });
  on('file-panel-shown', () => closeTerminalSearch());
}
