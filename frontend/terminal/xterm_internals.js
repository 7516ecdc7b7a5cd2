// Every place the page reaches into xterm.js's private fields. Each helper
// names what it relies on and, when that is not there (another xterm.js
// version), leaves the widget's own behaviour alone or answers so that the
// caller takes its fallback. package.json pins the exact version they were
// written against.

// xterm.js 6 brings its scroll bar in line with the buffer on every line
// that scrolls: during a flood that is tens of thousands of scroll-position
// writes per second, which in this web view costs more than parsing the
// output itself. One update per animation frame shows exactly the same, so
// the widget's per-line sync is folded into one per frame. Relies on
// `_core._viewport._sync`.
/** @param {XTerminal} term */
export function coalesceViewportSync(term) {
  // @ts-expect-error _core: xterm.js's private core, not in its typings
  runOncePerFrame(term._core && term._core._viewport, '_sync');
}

// The widget moves its hidden input field to the cursor (where an input
// method shows its composition) after every cursor move: during a flood,
// hundreds of style changes a second, each a relayout. Once per animation
// frame puts it in the same place. Relies on `_core._syncTextArea`.
/** @param {XTerminal} term */
export function coalesceTextAreaSync(term) {
  // @ts-expect-error _core: xterm.js's private core, not in its typings
  runOncePerFrame(term._core, '_syncTextArea');
}

// Makes owner[name] (a method without arguments) run at most once per
// animation frame; the frame's run sees the latest state.
/**
 * @param {Record<string, () => void> | undefined} owner an object inside the widget
 * @param {string} name
 */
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
// away); every other request is dropped. Relies on
// `_core._selectionService.refresh` and its `hasSelection`.
/** @param {XTerminal} term */
export function skipIdleSelectionRedraw(term) {
  // @ts-expect-error _core: xterm.js's private core, not in its typings
  const selection = term._core && term._core._selectionService;
  if (!selection || typeof selection.refresh !== 'function' || !('hasSelection' in selection)) return;
  const refresh = selection.refresh.bind(selection);
  let shown = false;
  selection.refresh = (/** @type {unknown[]} */ ...args) => {
    const has = !!selection.hasSelection;
    if (!has && !shown) return;
    shown = has;
    refresh(...args);
  };
}

// The widget parses a write in a task of its own after a zero-delay timer,
// and then goes on through everything queued for up to 12 ms: under a
// flood in one tab, another tab's echo waits behind such steps, and the
// page has no say in their length. Written to an empty queue right after
// a keystroke, though, the widget parses at once (its own way to keep
// typing quick). The page asks for that for every write made while nothing
// of the session waits in the widget, so a write is parsed inside the pass
// that makes it: the pass's budget then bounds the step, and a quiet tab's
// output is parsed when it arrives. Relies on
// `_core._writeBuffer.handleUserInput`; without it the widget keeps its own
// scheduling, and WIDGET_INFLIGHT_LIMIT bounds what waits there.
/** @param {XTerminal} term */
export function parseNextWriteAtOnce(term) {
  // @ts-expect-error _core: xterm.js's private core, not in its typings
  const queue = term._core && term._core._writeBuffer;
  if (queue && typeof queue.handleUserInput === 'function') queue.handleUserInput();
}

// xterm.js marks what comes from keys, pastes and the mouse as user input
// just before handing it out as data; its own replies carry no mark.
// Calls `listener` at each mark. Relies on `_core.coreService.onUserInput`;
// answers false (and never calls `listener`) without it.
/**
 * @param {XTerminal} term
 * @param {() => void} listener
 */
export function onUserInput(term, listener) {
  // @ts-expect-error _core: xterm.js's private core, not in its typings
  const service = term._core && term._core.coreService;
  if (!service || typeof service.onUserInput !== 'function') return false;
  service.onUserInput(listener);
  return true;
}

// The size of one cell as the renderer lays it out, or null before the
// renderer has measured. Relies on `_core._renderService.dimensions.css.cell`;
// null without it.
/**
 * @param {XTerminal} term
 * @returns {{ width: number, height: number } | null}
 */
export function measuredCellSize(term) {
  try {
    // @ts-expect-error _core: xterm.js's private core, not in its typings
    const cell = term._core._renderService.dimensions.css.cell;
    if (cell.width > 0 && cell.height > 0) return { width: cell.width, height: cell.height };
  } catch (_) {
    return null;
  }
  return null;
}

// Reading many rows as text, fast. The public translateToString builds each
// row cell by cell out of small strings, about 20 µs for a 120-column row
// in this web view: a 50,000-row scroll-back takes a second. This reads the
// codes straight from the row's cell array (three 32-bit words per cell,
// the first holding the code point in its low 21 bits, a "combined" flag in
// bit 21 and the width above bit 22) and lets the native decoder make the
// string. A row holding combined characters (accents typed as two code
// points) takes the public call. Relies on `_core.buffer.lines.get(y)` and
// a row's `_data` and `length`; null when they are not there.
const CELL_WORDS = 3;
const CODE_MASK = 0x1fffff;
const COMBINED_FLAG = 0x200000;
const CONTENT_MASK = 0x3fffff;
const WIDTH_SHIFT = 22;
/** @type {TextDecoder | null} */
let utf16 = null;
let units = new Uint16Array(512);

/**
 * A reader of the normal buffer's rows (the one with the scroll-back):
 * reader(y, trimRight) gives row y's text as translateToString would. Null
 * when the internals are not there.
 * @param {XTerminal} term
 * @returns {((y: number, trimRight: boolean) => string) | null}
 */
export function fastRowReader(term) {
  let lines;
  try {
    // @ts-expect-error _core: xterm.js's private core, not in its typings
    lines = term._core.buffers.normal.lines;
    if (!lines || typeof lines.get !== 'function') return null;
    const probe = lines.get(0);
    if (!probe || !(probe._data instanceof Uint32Array) || typeof probe.length !== 'number') return null;
    if (!utf16) utf16 = new TextDecoder('utf-16le');
  } catch (_) {
    return null;
  }
  const decoder = /** @type {TextDecoder} */ (utf16);
  const publicBuffer = term.buffer.normal;
  return (y, trimRight) => {
    const line = lines.get(y);
    if (!line) return '';
    const data = /** @type {Uint32Array} */ (line._data);
    let end = Math.min(line.length, Math.floor(data.length / CELL_WORDS));
    if (trimRight) {
      while (end > 0 && (data[(end - 1) * CELL_WORDS] & CONTENT_MASK) === 0) end--;
    }
    if (units.length < end * 2) units = new Uint16Array(end * 2);
    let n = 0;
    for (let x = 0; x < end;) {
      const word = data[x * CELL_WORDS];
      if (word & COMBINED_FLAG) {
        const row = publicBuffer.getLine(y);
        return row ? row.translateToString(trimRight) : '';
      }
      const cp = word & CODE_MASK;
      if (cp === 0) {
        units[n++] = 32;
      } else if (cp < 0x10000) {
        units[n++] = cp;
      } else {
        const v = cp - 0x10000;
        units[n++] = 0xd800 + (v >> 10);
        units[n++] = 0xdc00 + (v & 0x3ff);
      }
      x += ((word >>> WIDTH_SHIFT) & 3) || 1;
    }
    return n === 0 ? '' : decoder.decode(units.subarray(0, n));
  };
}
