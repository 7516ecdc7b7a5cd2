// Searching a terminal's scroll-back: the search bar over the active
// terminal, and a search of our own over xterm.js's buffer.
//
// The buffer is read in slices of a few milliseconds from the newest line
// upwards, so the newest match shows as soon as its slice is read and typing
// never waits for a whole 50,000-line scan. Matches are numbered from the
// newest (1) to the oldest; Enter steps to older ones, Shift+Enter to newer.
// A line wrapped over several rows is searched as one line.

import { on } from '../core/events.js';
import { $ } from '../core/util.js';
import { activeSession } from './session.js';
import { t } from '../i18n.js';

// Time one slice of the scan may hold the page's script thread.
const SLICE_BUDGET_MS = 8;
// Rows read between two looks at the clock.
const ROWS_PER_CLOCK_CHECK = 128;
// Typing pauses this long before a new scan starts.
const INPUT_DEBOUNCE_MS = 40;
// Matches past this count are counted but not highlighted: each highlight is
// a decoration xterm.js keeps and redraws.
export const MAX_HIGHLIGHTS = 1000;
// Matches past this count are not kept (the count then shows "N+").
export const MAX_MATCHES = 100000;

const HIGHLIGHT_COLOR = '#7a5c00';
const CURRENT_COLOR = '#ffa600';

/**
 * A match: where it starts (buffer row and cell column) and how many cells
 * it covers, across rows when its line is wrapped.
 * @typedef {{ row: number, col: number, cells: number }} SearchMatch
 */

/**
 * @typedef {{
 *   session: Session | null,
 *   query: string,
 *   caseSensitive: boolean,
 *   regex: boolean,
 *   matches: SearchMatch[],
 *   current: number,
 *   done: boolean,
 *   truncated: boolean,
 *   invalid: boolean,
 *   generation: number,
 *   timer: number,
 *   dirty: boolean,
 *   anchor: import('../vendor/xterm/xterm.mjs').IMarker | null,
 *   anchorLine: number,
 *   highlights: import('../vendor/xterm/xterm.mjs').IDecoration[],
 *   currentMark: import('../vendor/xterm/xterm.mjs').IDecoration | null,
 *   writeWatch: import('../vendor/xterm/xterm.mjs').IDisposable | null,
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
  anchor: null,
  anchorLine: 0,
  highlights: [],
  currentMark: null,
  writeWatch: null,
};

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
 * The text of the wrapped line on rows first..last (the last row trimmed).
 * @param {import('../vendor/xterm/xterm.mjs').IBuffer} buffer
 * @param {number} first
 * @param {number} last
 */
function logicalLineText(buffer, first, last) {
  if (first === last) {
    const line = buffer.getLine(first);
    return line ? line.translateToString(true) : '';
  }
  let text = '';
  for (let row = first; row <= last; row++) {
    const line = buffer.getLine(row);
    if (line) text += line.translateToString(row === last);
  }
  return text;
}

/**
 * Scans rows [0, from] of `buffer` upwards for the matches of `match`,
 * within `budgetMs`; appends them newest first. Returns the row to go on
 * from (-1 when the top was reached).
 * @param {import('../vendor/xterm/xterm.mjs').IBuffer} buffer
 * @param {number} cols
 * @param {(line: string) => Array<[number, number]>} match
 * @param {number} from  the lowest row not yet read
 * @param {SearchMatch[]} out
 * @param {number} budgetMs
 * @param {number} limit
 */
export function scanRows(buffer, cols, match, from, out, budgetMs, limit) {
  const started = performance.now();
  let last = from;
  let row = from;
  let counter = 0;
  while (row >= 0) {
    const line = buffer.getLine(row);
    // A wrapped row belongs to the line that starts above it.
    if (line && line.isWrapped && row > 0) {
      row--;
      continue;
    }
    const text = logicalLineText(buffer, row, last);
    const found = text ? match(text) : [];
    if (found.length > 0) {
      const units = unitPositions(buffer, row, last, cols);
      // Newest first: within a line, the rightmost match first.
      for (let i = found.length - 1; i >= 0 && out.length < limit; i--) {
        const [start, end] = found[i];
        const a = units[start];
        const b = units[Math.min(end, units.length) - 1];
        if (!a || !b) continue;
        const cells = (b.row - a.row) * cols + b.col + b.width - a.col;
        out.push({ row: a.row, col: a.col, cells: Math.max(1, cells) });
      }
      if (out.length >= limit) return -1;
    }
    row--;
    last = row;
    if (++counter % ROWS_PER_CLOCK_CHECK === 0 && performance.now() - started >= budgetMs) break;
  }
  return row;
}

// ---------------------------------------------------------------------------
// The search bar

function bar() {
  return $('terminalSearch');
}

export function searchBarOpen() {
  return !bar().hidden;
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
  startSearch();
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
  disposeHighlights();
  if (search.writeWatch) search.writeWatch.dispose();
  search.writeWatch = null;
  if (search.anchor) search.anchor.dispose();
  search.anchor = null;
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

// New output moves nothing already found (rows are re-based on the anchor
// below) but may hold new matches: the next step scans again.
/** @param {Session} session */
function watchWrites(session) {
  if (search.writeWatch || !session.term) return;
  search.writeWatch = session.term.onWriteParsed(() => {
    search.dirty = true;
  });
}

// How far the rows found have moved up since the scan, as lines left the
// top of the scroll-back.
function rowShift() {
  if (!search.anchor || search.anchor.isDisposed) return 0;
  return search.anchor.line - search.anchorLine;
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

/** @param {{ keep?: boolean, step?: number }} [options] keep: stay on the match shown, then take `step` */
function startSearch(options = {}) {
  const session = search.session;
  if (!session || !session.term) return;
  const term = session.term;
  const previous = options.keep && search.current >= 0 ? shifted(search.matches[search.current]) : null;
  search.generation++;
  const generation = search.generation;
  if (search.timer) clearTimeout(search.timer);
  search.timer = 0;
  disposeHighlights();
  if (search.anchor) search.anchor.dispose();
  search.anchor = null;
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
  const cols = term.cols;
  const bottom = buffer.length - 1;
  // Rows are counted from the top of the scroll-back, which moves as old
  // lines are dropped; a marker on the newest row tells how far.
  search.anchor = term.registerMarker(bottom - (buffer.baseY + buffer.cursorY));
  search.anchorLine = search.anchor ? search.anchor.line : bottom;
  let next = bottom;
  let highlighted = 0;
  const step = () => {
    if (generation !== search.generation || session.disposed) return;
    const started = performance.now();
    if (!search.done) {
      const before = search.matches.length;
      next = scanRows(buffer, cols, match, next, search.matches, SLICE_BUDGET_MS, MAX_MATCHES);
      if (search.matches.length >= MAX_MATCHES) search.truncated = true;
      search.done = next < 0;
      if (!previous && before === 0 && search.matches.length > 0) {
        search.current = 0;
        showCurrent();
      }
    }
    if (previous && search.done && search.current < 0 && search.matches.length > 0) {
      // A new scan after new output stays on the match the user was on,
      // then takes the step that asked for the scan.
      const total = search.matches.length;
      search.current = (nearestMatch(previous) + (options.step || 0) + total) % total;
      showCurrent();
    }
    // Highlights go in by the slice too: thousands at once would hold the
    // thread as long as a whole scan.
    const wanted = Math.min(search.matches.length, MAX_HIGHLIGHTS);
    while (highlighted < wanted && performance.now() - started < SLICE_BUDGET_MS) {
      const upTo = Math.min(wanted, highlighted + 50);
      addHighlights(highlighted, upTo);
      highlighted = upTo;
    }
    renderCount();
    search.timer = !search.done || highlighted < wanted ? window.setTimeout(step, 0) : 0;
  };
  step();
}

/** @param {SearchMatch | undefined} m */
function shifted(m) {
  if (!m) return null;
  return { row: m.row + rowShift(), col: m.col, cells: m.cells };
}

// The match at or nearest above `where` (matches are newest first).
/** @param {SearchMatch} where */
function nearestMatch(where) {
  const list = search.matches;
  for (let i = 0; i < list.length; i++) {
    const m = list[i];
    if (m.row < where.row || (m.row === where.row && m.col <= where.col)) return i;
  }
  return list.length - 1;
}

/**
 * @param {number} from
 * @param {number} to
 */
function addHighlights(from, to) {
  const session = search.session;
  if (!session || !session.term) return;
  const term = session.term;
  const buffer = term.buffer.active;
  const shift = rowShift();
  for (let i = from; i < to; i++) {
    const d = decorate(term, buffer, search.matches[i], shift, HIGHLIGHT_COLOR);
    if (d) search.highlights.push(d);
  }
}

/**
 * @param {XTerminal} term
 * @param {import('../vendor/xterm/xterm.mjs').IBuffer} buffer
 * @param {SearchMatch} m
 * @param {number} shift
 * @param {string} color
 */
function decorate(term, buffer, m, shift, color) {
  const row = m.row + shift;
  if (row < 0) return null;
  const marker = term.registerMarker(row - (buffer.baseY + buffer.cursorY));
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
  const m = shifted(search.matches[search.current]);
  const term = session.term;
  if (search.currentMark) search.currentMark.dispose();
  search.currentMark = null;
  if (!m || m.row < 0) return;
  term.select(m.col, m.row, m.cells);
  const buffer = term.buffer.active;
  if (m.row < buffer.viewportY || m.row >= buffer.viewportY + term.rows) {
    term.scrollToLine(Math.max(0, m.row - Math.floor(term.rows / 2)));
  }
  search.currentMark = decorate(term, buffer, search.matches[search.current], rowShift(), CURRENT_COLOR);
}

/** @param {1 | -1} direction 1: older, -1: newer */
export function stepSearch(direction) {
  if (!search.session) return;
  if (search.dirty) {
    // New output since the scan: scan again, staying on the match shown;
    // the step is taken once the scan has found it again.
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
