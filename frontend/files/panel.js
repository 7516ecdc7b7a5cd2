// File panel of an SSH tab: the local pane (left) and the server's pane
// (right) with their path bars and listings, walking directories, the
// floating editor for small text files and the date format. The path
// helpers are in paths.js; what the user does to entries (menu, clipboard,
// drag and drop) is in actions.js. Each tab keeps its own browser state
// (sftpState, made with the tab in terminal/session.js).

import { callBridge } from '../core/bridge.js';
import { on } from '../core/events.js';
import { state } from '../core/state.js';
import { confirmDialog, hideContextMenu, setStatus } from '../core/ui.js';
import { $, errorText, formatBytes } from '../core/util.js';
import { bindFileActions, executeFileAction, showContextMenu } from './actions.js';
import { basename, parentPath } from './paths.js';
import { renderTransfers } from './transfers.js';
import { scheduleRepeatedTerminalResize } from '../terminal/fit.js';
import { activeSession } from '../terminal/session.js';
import { renderActiveSession } from '../terminal/tabs.js';
import { t } from '../i18n.js';

/** @type {FileSide[]} */
export const FILE_SIDES = ['local', 'remote'];

// ---------------------------------------------------------------------------
// Dates and icons

/** @type {Map<string, Intl.DateTimeFormat>} */
const fileDateFormats = new Map();

/** @param {string} locale */
function fileDateFormat(locale) {
  let format = fileDateFormats.get(locale);
  if (!format) {
    format = locale === 'zh'
      ? new Intl.DateTimeFormat('zh-CN', { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false })
      : new Intl.DateTimeFormat('en-US', { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: true });
    fileDateFormats.set(locale, format);
  }
  return format;
}

/** @type {Map<string, Intl.DateTimeFormat>} */
const shortDateFormats = new Map();

// The short form of a time for a narrow pane: hours and minutes for a time
// of today, the date otherwise.
/**
 * @param {string | null | undefined} value
 * @param {Date} [now]
 */
export function formatShortDate(value, now = new Date()) {
  if (value === undefined || value === null || value === '') return '';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return '';
  const zh = state.locale === 'zh';
  const today = date.getFullYear() === now.getFullYear() && date.getMonth() === now.getMonth() &&
    date.getDate() === now.getDate();
  const key = (zh ? 'zh' : 'en') + (today ? '-time' : date.getFullYear() === now.getFullYear() ? '-day' : '-year');
  let format = shortDateFormats.get(key);
  if (!format) {
    const locale = zh ? 'zh-CN' : 'en-US';
    format = today
      ? new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit', hour12: false })
      : date.getFullYear() === now.getFullYear()
        ? new Intl.DateTimeFormat(locale, { month: 'short', day: 'numeric' })
        : new Intl.DateTimeFormat(locale, { year: 'numeric', month: '2-digit', day: '2-digit' });
    shortDateFormats.set(key, format);
  }
  return format.format(date);
}

/** @param {string | null | undefined} value */
export function formatDate(value) {
  if (value === undefined || value === null || value === '') return '';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return '';
  return fileDateFormat(state.locale === 'zh' ? 'zh' : 'en').format(date);
}

const IMAGE_SUFFIXES = ['.png', '.jpg', '.jpeg', '.gif', '.webp', '.svg', '.ico'];
const ARCHIVE_SUFFIXES = ['.zip', '.gz', '.tar', '.tgz', '.rar', '.7z'];
const CODE_SUFFIXES = ['js', 'ts', 'go', 'py', 'java', 'c', 'cpp', 'h', 'hpp', 'rs', 'sh', 'css', 'html', 'vue',
  'json', 'yml', 'yaml', 'xml'].map((ext) => '.' + ext);

/** @param {FileEntry | null} entry */
export function fileIconClass(entry) {
  if (entry && entry.isDir) return 'folder-icon';
  const name = String((entry && entry.name) || '').toLowerCase();
  const endsWithAny = (/** @type {string[]} */ list) => list.some((suffix) => name.endsWith(suffix));
  if (endsWithAny(IMAGE_SUFFIXES)) return 'image-icon';
  if (endsWithAny(ARCHIVE_SUFFIXES)) return 'archive-icon';
  if (endsWithAny(CODE_SUFFIXES)) return 'code-icon';
  return 'document-icon';
}

// ---------------------------------------------------------------------------
// Line endings. A text area turns CR LF and CR into LF; the file's own style
// is noted when it is opened and put back when it is saved, so saving
// changes only the lines that were edited.

/** @param {string} text */
function detectLineEnding(text) {
  const match = /\r\n|\r|\n/.exec(text);
  return match ? match[0] : '\n';
}

/**
 * @param {string} text
 * @param {string} ending
 */
function withLineEnding(text, ending) {
  const lf = String(text).replace(/\r\n|\r/g, '\n');
  return ending === '\n' ? lf : lf.split('\n').join(ending);
}

// ---------------------------------------------------------------------------
// Panel switching and listing

// The session whose file panel is on screen, or null.
export function fileSessionShown() {
  const session = activeSession();
  return session && session.type === 'ssh' && session.activePanel === 'sftp' ? session : null;
}

/**
 * @param {Session} session
 * @param {string} text
 */
function setSessionStatus(session, text) {
  session.statusText = text;
  setStatus(text);
}

/** @param {string | undefined} panel */
export async function switchPanel(panel) {
  const session = activeSession();
  if (!session || session.type !== 'ssh') return;
  session.activePanel = panel === 'sftp' ? 'sftp' : 'ssh';
  hideContextMenu();
  renderActiveSession();
  if (session.activePanel === 'sftp') {
    try {
      await ensureSftpLoaded(session);
    } catch (err) {
      showSftpError(session, err);
    }
  } else {
    scheduleRepeatedTerminalResize();
  }
}

/** @param {Session} session */
async function ensureSftpLoaded(session) {
  if (!session || session.type !== 'ssh') return;
  const sftp = session.sftpState;
  if (sftp.localQuickPaths.length === 0) {
    const answer = await callBridge('GetLocalQuickPaths');
    sftp.localQuickPaths = Array.isArray(answer) ? answer : [];
    if (sftp.local.currentPath === '' && sftp.localQuickPaths.length) {
      sftp.local.currentPath = String(sftp.localQuickPaths[0].path || '');
    }
  }
  const loads = [];
  for (const side of FILE_SIDES) {
    const pane = sftp[side];
    if (pane.entries.length === 0 && !pane.loading) loads.push(loadPaneDir(session, side, pane.currentPath || '.'));
  }
  // Both listings run to their end; the first failure is reported after.
  const results = await Promise.allSettled(loads);
  const failed = results.find((r) => r.status === 'rejected');
  if (failed) throw failed.reason;
}

/**
 * @param {Session} session
 * @param {FileSide} side
 * @param {string} target
 */
export async function loadPaneDir(session, side, target) {
  if (!session || session.type !== 'ssh') return;
  const pane = session.sftpState[side];
  const raw = target === undefined || target === null || target === '' ? '.' : String(target);
  const path = raw.trim();
  if (path === '') {
    setStatus(t('pathRequired'));
    return;
  }
  // The newest listing of a pane wins: one started earlier (the panel's
  // first listing still running when the user enters a path) is dropped
  // when it ends, whatever it brought.
  const listing = (pane.listing || 0) + 1;
  pane.listing = listing;
  pane.loading = true;
  renderSftpPanelFor(session);
  let answer;
  try {
    answer = side === 'local'
      ? await callBridge('ListLocalDir', path)
      : await callBridge('ListDir', session.profileID, path);
  } catch (err) {
    if (pane.listing !== listing) return;
    pane.loading = false;
    renderSftpPanelFor(session);
    throw err;
  }
  if (pane.listing !== listing) return;
  pane.currentPath = path;
  pane.entries = sortEntries(Array.isArray(answer) ? answer : [], paneSort(pane));
  pane.selected = null;
  pane.loading = false;
  if (!session.disposed) setSessionStatus(session, t('directoryLoaded', { path }));
  renderSftpPanelFor(session);
}

// ---------------------------------------------------------------------------
// Sorting

/** @type {Record<FileSortKey, boolean>} a first click on a column sorts this way (true: descending) */
const FIRST_DESCENDING = { name: false, size: true, modTime: true };

/** @param {SftpPane} pane */
function paneSort(pane) {
  if (!pane.sort) pane.sort = { key: 'modTime', descending: true, foldersFirst: false };
  return pane.sort;
}

// Names as people read them: letters without regard to case, runs of digits
// as numbers ("file2" before "file10"). Written out because this web view's
// Intl.Collator compares code units.
/**
 * @param {string} a
 * @param {string} b
 */
export function naturalCompare(a, b) {
  const x = a.toLowerCase();
  const y = b.toLowerCase();
  let i = 0;
  let j = 0;
  while (i < x.length && j < y.length) {
    const cx = x.charCodeAt(i);
    const cy = y.charCodeAt(j);
    const dx = cx >= 48 && cx <= 57;
    const dy = cy >= 48 && cy <= 57;
    if (dx && dy) {
      let ei = i;
      while (ei < x.length && x.charCodeAt(ei) >= 48 && x.charCodeAt(ei) <= 57) ei++;
      let ej = j;
      while (ej < y.length && y.charCodeAt(ej) >= 48 && y.charCodeAt(ej) <= 57) ej++;
      // Leading zeros aside, the longer run is the larger number.
      const nx = x.slice(i, ei).replace(/^0+(?=\d)/, '');
      const ny = y.slice(j, ej).replace(/^0+(?=\d)/, '');
      if (nx.length !== ny.length) return nx.length - ny.length;
      if (nx !== ny) return nx < ny ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    if (cx !== cy) return cx - cy;
    i++;
    j++;
  }
  if (x.length - i !== y.length - j) return (x.length - i) - (y.length - j);
  return a < b ? -1 : a > b ? 1 : 0;
}

/**
 * The entries in the pane's order: by the chosen column (names as people
 * read them, numbers in order), folders first when asked, ties by name.
 * Newest first unless chosen otherwise.
 * @param {FileEntry[]} entries
 * @param {FileSort} sort
 */
export function sortEntries(entries, sort) {
  const time = (/** @type {FileEntry} */ e) => {
    const t = Date.parse(String(e.modTime || ''));
    return Number.isNaN(t) ? 0 : t;
  };
  const sign = sort.descending ? -1 : 1;
  /** @type {(a: FileEntry, b: FileEntry) => number} */
  const byKey = sort.key === 'name'
    ? (a, b) => naturalCompare(String(a.name || ''), String(b.name || ''))
    : sort.key === 'size'
      ? (a, b) => (Number(a.size) || 0) - (Number(b.size) || 0)
      : (a, b) => time(a) - time(b);
  return entries.slice().sort((a, b) => {
    if (sort.foldersFirst && !!a.isDir !== !!b.isDir) return a.isDir ? -1 : 1;
    return sign * byKey(a, b) || naturalCompare(String(a.name || ''), String(b.name || ''));
  });
}

/**
 * A click on a column's head: sorts by it, the other way on a second click.
 * @param {FileSide} side
 * @param {FileSortKey} key
 */
function sortPaneBy(side, key) {
  const session = fileSessionShown();
  if (!session) return;
  const pane = session.sftpState[side];
  const sort = paneSort(pane);
  if (sort.key === key) sort.descending = !sort.descending;
  else {
    sort.key = key;
    sort.descending = FIRST_DESCENDING[key];
  }
  pane.entries = sortEntries(pane.entries, sort);
  renderSftpPanel();
}

/** @param {FileSide} side */
function toggleFoldersFirst(side) {
  const session = fileSessionShown();
  if (!session) return;
  const pane = session.sftpState[side];
  const sort = paneSort(pane);
  sort.foldersFirst = !sort.foldersFirst;
  pane.entries = sortEntries(pane.entries, sort);
  renderSftpPanel();
}

/**
 * @param {SftpPane} pane
 * @param {FileSide} side
 */
function renderSortMarks(pane, side) {
  const sort = paneSort(pane);
  const wrap = paneListWrap(side);
  for (const th of /** @type {NodeListOf<HTMLElement>} */ (wrap.querySelectorAll('th[data-sort]'))) {
    const on = th.dataset.sort === sort.key;
    th.classList.toggle('sorted-asc', on && !sort.descending);
    th.classList.toggle('sorted-desc', on && sort.descending);
    th.setAttribute('aria-sort', on ? (sort.descending ? 'descending' : 'ascending') : 'none');
  }
  const toggle = /** @type {HTMLElement | null} */ (document.querySelector('.folders-first[data-pane="' + side + '"]'));
  if (toggle) {
    toggle.classList.toggle('active', sort.foldersFirst);
    toggle.setAttribute('aria-pressed', String(sort.foldersFirst));
  }
}

// Redraws the panel when `session` is the one on screen.
/** @param {Session | null} session */
export function renderSftpPanelFor(session) {
  if (session && fileSessionShown() === session) renderSftpPanel();
}

/**
 * @param {Session | null} session
 * @param {unknown} err
 */
export function showSftpError(session, err) {
  setStatus(errorText(err));
  renderSftpPanelFor(session || fileSessionShown());
}

// ---------------------------------------------------------------------------
// Drawing

function renderSftpPanel() {
  const session = fileSessionShown();
  if (!session) return;
  const sftp = session.sftpState;
  $('remotePaneTitle').textContent = t('remotePane') + ': ' + (session.subtitle || session.title || '');
  for (const side of FILE_SIDES) {
    const input = /** @type {HTMLInputElement} */ ($(side + 'PathInput'));
    const pane = sftp[side];
    const shown = pane.loading ? t('loading') : pane.currentPath;
    if (input.placeholder !== (pane.loading ? shown : '')) input.placeholder = pane.loading ? shown : '';
    // The field is written only when what it should show has changed, so a
    // path being typed survives redraws caused by the other pane; a field
    // the user is editing is not written at all.
    const editing = input.dataset.editing === session.id && document.activeElement === input;
    if (!editing && (input.dataset.shown !== shown || input.dataset.session !== session.id)) {
      input.value = shown;
      input.dataset.shown = shown;
      input.dataset.session = session.id;
    }
    renderPaneEntries(session, side);
    renderSortMarks(pane, side);
    const wrap = paneListWrap(side);
    const label = t(side === 'local' ? 'localPane' : 'remotePane');
    if (wrap.getAttribute('aria-label') !== label) wrap.setAttribute('aria-label', label);
  }
  renderTransfers(session);
  renderSftpEditor(session);
}

// A pane's rows, with what they were last drawn from.
/**
 * @typedef {HTMLTableSectionElement & {__entries?: FileEntry[], __session?: string, __locale?: string,
 *   __start?: number, __end?: number}} FileRowsBody
 */

/** @param {FileSide} side */
export function fileRowsBody(side) {
  return /** @type {FileRowsBody} */ ($(side + 'Entries'));
}

/** @param {FileSide} side */
function paneListWrap(side) {
  return /** @type {HTMLDivElement} */ (document.querySelector('.sftp-list-wrap[data-pane="' + side + '"]'));
}

// Long listings are drawn as a window of rows around the visible part, with
// spacer rows standing in for the rest: the web view needs seconds to lay
// out a table of ten thousand rows, and the list scrolls the same either
// way. Rows have a fixed height (style.css) so positions follow from
// indexes.
const FILE_ROW_HEIGHT = 32;
const FILE_ROWS_ALL_UP_TO = 400;
const FILE_ROWS_OVERSCAN = 40;

// The range of entry indexes to draw for the list's scroll position.
/**
 * @param {FileSide} side
 * @param {number} count
 */
function paneRowWindow(side, count) {
  if (count <= FILE_ROWS_ALL_UP_TO) return { start: 0, end: count };
  const wrap = paneListWrap(side);
  const visible = Math.ceil((wrap.clientHeight || 800) / FILE_ROW_HEIGHT);
  const first = Math.floor(wrap.scrollTop / FILE_ROW_HEIGHT);
  const start = Math.max(0, first - FILE_ROWS_OVERSCAN);
  return { start, end: Math.min(count, first + visible + FILE_ROWS_OVERSCAN) };
}

/** @param {number} height */
function spacerRow(height) {
  const row = document.createElement('tr');
  row.className = 'file-spacer';
  row.setAttribute('aria-hidden', 'true');
  const cell = document.createElement('td');
  cell.colSpan = 3;
  row.appendChild(cell);
  row.style.height = height + 'px';
  return row;
}

// Rebuilds a pane's rows when its listing changed (or another tab's is
// shown, or the drawn window moved); otherwise only the selection and cut
// marks are brought up to date, which keeps a click in a long listing cheap.
/**
 * @param {Session} session
 * @param {FileSide} side
 */
function renderPaneEntries(session, side) {
  const body = fileRowsBody(side);
  const pane = session.sftpState[side];
  const range = paneRowWindow(side, pane.entries.length);
  if (body.__entries !== pane.entries || body.__session !== session.id || body.__locale !== state.locale ||
      body.__start !== range.start || body.__end !== range.end) {
    const fragment = document.createDocumentFragment();
    if (range.start > 0) fragment.appendChild(spacerRow(range.start * FILE_ROW_HEIGHT));
    for (let i = range.start; i < range.end; i++) fragment.appendChild(buildEntryRow(pane.entries[i], i));
    if (range.end < pane.entries.length) fragment.appendChild(spacerRow((pane.entries.length - range.end) * FILE_ROW_HEIGHT));
    body.replaceChildren(fragment);
    body.__entries = pane.entries;
    body.__session = session.id;
    body.__locale = state.locale;
    body.__start = range.start;
    body.__end = range.end;
  }
  markPaneRows(session, side);
}

// The drawn row of entry `index`, or null when it lies outside the window.
/**
 * @param {FileSide} side
 * @param {number} index
 */
function paneRowAt(side, index) {
  const body = fileRowsBody(side);
  const start = body.__start || 0;
  const offset = start > 0 ? 1 : 0;
  const row = body.rows[index - start + offset];
  return row && row.dataset.index === String(index) ? row : null;
}

// Scrolls the list so that entry `index` is in view (as little as needed)
// and returns its row.
/**
 * @param {Session} session
 * @param {FileSide} side
 * @param {number} index
 */
export function revealPaneRow(session, side, index) {
  const wrap = paneListWrap(side);
  const head = wrap.querySelector('thead');
  const headHeight = head ? head.offsetHeight : 0;
  const top = headHeight + index * FILE_ROW_HEIGHT;
  if (top - headHeight < wrap.scrollTop) wrap.scrollTop = top - headHeight;
  else if (top + FILE_ROW_HEIGHT > wrap.scrollTop + wrap.clientHeight) {
    wrap.scrollTop = top + FILE_ROW_HEIGHT - wrap.clientHeight;
  }
  renderPaneEntries(session, side);
  const row = paneRowAt(side, index);
  if (row && typeof row.scrollIntoView === 'function') row.scrollIntoView({ block: 'nearest' });
  return row;
}

/**
 * @param {FileEntry} entry
 * @param {number} index
 */
function buildEntryRow(entry, index) {
  const row = document.createElement('tr');
  row.className = 'file-row';
  row.draggable = true;
  row.dataset.index = String(index);
  const nameCell = document.createElement('td');
  nameCell.className = 'file-name';
  const icon = document.createElement('span');
  icon.className = 'file-icon ' + fileIconClass(entry);
  icon.setAttribute('aria-hidden', 'true');
  const label = document.createElement('span');
  label.className = 'file-label';
  label.textContent = String(entry.name === undefined || entry.name === null ? '' : entry.name);
  nameCell.append(icon, label);
  const sizeCell = document.createElement('td');
  sizeCell.className = 'file-size';
  sizeCell.textContent = entry.isDir ? '-' : formatBytes(entry.size);
  const timeCell = document.createElement('td');
  timeCell.className = 'file-time';
  const full = document.createElement('span');
  full.className = 'file-time-full';
  full.textContent = formatDate(entry.modTime);
  const short = document.createElement('span');
  short.className = 'file-time-short';
  short.textContent = formatShortDate(entry.modTime);
  timeCell.append(full, short);
  timeCell.title = full.textContent;
  row.append(nameCell, sizeCell, timeCell);
  return row;
}

/**
 * @param {Session} session
 * @param {FileSide} side
 */
function markPaneRows(session, side) {
  const body = fileRowsBody(side);
  const sftp = session.sftpState;
  const pane = sftp[side];
  const selectedPath = pane.selected ? pane.selected.path : null;
  const clip = sftp.clipboard;
  const cutPath = clip && clip.op === 'cut' && clip.side === side ? clip.entry.path : null;
  const rows = body.rows;
  for (let r = 0; r < rows.length; r++) {
    const row = rows[r];
    const index = row.dataset.index;
    if (index === undefined) continue;
    const entry = pane.entries[Number(index)];
    if (!entry) continue;
    const selected = selectedPath !== null && entry.path === selectedPath;
    const cut = cutPath !== null && entry.path === cutPath;
    if (row.classList.contains('selected') !== selected) row.classList.toggle('selected', selected);
    if (row.classList.contains('cut') !== cut) row.classList.toggle('cut', cut);
    const ariaSelected = selected ? 'true' : 'false';
    if (row.getAttribute('aria-selected') !== ariaSelected) row.setAttribute('aria-selected', ariaSelected);
  }
}

/** @param {SftpEditor} editor */
export function editorIsModified(editor) {
  return editor.path !== '' && editor.content !== editor.savedContent;
}

/** @param {Session} session */
function renderSftpEditor(session) {
  const editor = session.sftpState.editor;
  const panel = $('sftpEditorPanel');
  const open = editor.path !== '';
  panel.hidden = !open;
  $('sftpSelected').textContent = open ? editor.path : t('noFileSelected');
  $('sftpSelected').title = open ? editor.path : '';
  panel.classList.toggle('modified', editorIsModified(editor));
  const area = $('sftpEditor');
  // The text area shows the editor's content, which follows every keystroke;
  // writing it only when it differs keeps the caret and the undo history.
  if (area.value !== editor.content) area.value = editor.content;
}

// ---------------------------------------------------------------------------
// Opening and the editor

// Asks before unsaved text would be dropped. True when it may go.
/** @param {Session} session */
async function confirmDiscardEdits(session) {
  const editor = session.sftpState.editor;
  if (!editorIsModified(editor)) return true;
  const name = editor.name || basename(editor.path);
  const yes = await confirmDialog(t('discardChanges', { name }), { title: t('unsavedChanges') });
  if (!yes) setStatus(t('operationCanceled'));
  return !!yes;
}

/**
 * @param {Session | null} session
 * @param {FileSide} side
 * @param {FileEntry | null} entry
 */
export async function openSftpEntry(session, side, entry) {
  if (!session || !entry) return;
  if (entry.isDir) {
    await loadPaneDir(session, side, entry.path);
    return;
  }
  if (!(await confirmDiscardEdits(session))) return;
  const text = side === 'local'
    ? await callBridge('ReadLocalSmallFile', entry.path)
    : await callBridge('ReadSmallFile', session.profileID, entry.path);
  const raw = text === undefined || text === null ? '' : String(text);
  const sftp = session.sftpState;
  sftp[side].selected = entry;
  const content = withLineEnding(raw, '\n');
  sftp.editor = {
    side,
    path: String(entry.path),
    name: String(entry.name || basename(entry.path)),
    content,
    savedContent: content,
    lineEnding: detectLineEnding(raw),
  };
  setSessionStatus(session, t('fileLoaded', { name: sftp.editor.name }));
  renderSftpPanelFor(session);
}

// Saves the editor of `target` (a tab closing with unsaved text), else of
// the tab shown. True once the text is written.
/** @param {Session} [target] */
export async function saveSftpFile(target) {
  const session = target && target.sftpState ? target : fileSessionShown();
  if (!session) return false;
  const editor = session.sftpState.editor;
  if (editor.path === '') {
    setStatus(t('noSftpFile'));
    return false;
  }
  if (fileSessionShown() === session) editor.content = $('sftpEditor').value;
  const content = editor.content;
  const text = withLineEnding(content, editor.lineEnding || '\n');
  try {
    if (editor.side === 'local') await callBridge('WriteLocalSmallFile', editor.path, text);
    else await callBridge('WriteSmallFile', session.profileID, editor.path, text);
  } catch (err) {
    setStatus(errorText(err));
    return false;
  }
  // Typing may have gone on while the write ran: only what was written
  // counts as saved.
  if (session.sftpState.editor === editor) editor.savedContent = content;
  setStatus(t('fileSaved', { name: editor.name || basename(editor.path) }));
  if (fileSessionShown() === session) renderSftpEditor(session);
  const side = editor.side === 'local' ? 'local' : 'remote';
  try {
    await loadPaneDir(session, side, session.sftpState[side].currentPath);
  } catch (err) {
    // A tab that is closing needs the file saved, not its folder shown.
    if (!target) throw err;
  }
  return true;
}

async function closeSftpEditor() {
  const session = fileSessionShown();
  if (!session) return;
  if (!(await confirmDiscardEdits(session))) return;
  session.sftpState.editor = { side: '', path: '', name: '', content: '', savedContent: '', lineEnding: '\n' };
  renderSftpPanelFor(session);
}

function handleEditorInput() {
  const session = fileSessionShown();
  if (!session) return;
  const editor = session.sftpState.editor;
  if (editor.path === '') return;
  editor.content = $('sftpEditor').value;
  $('sftpEditorPanel').classList.toggle('modified', editorIsModified(editor));
}

// ---------------------------------------------------------------------------
// Rows, path bars and keys

/**
 * @param {Session} session
 * @param {FileSide} side
 * @param {HTMLElement | null} row
 */
export function paneEntryAt(session, side, row) {
  if (!row || !row.dataset || row.dataset.index === undefined) return null;
  return session.sftpState[side].entries[Number(row.dataset.index)] || null;
}

/**
 * @param {Session} session
 * @param {FileSide} side
 * @param {FileEntry} entry
 */
function selectPaneEntry(session, side, entry) {
  session.sftpState[side].selected = entry;
  markPaneRows(session, side);
}

/**
 * @param {Session | null} session
 * @param {() => unknown} task
 */
export function runFileTask(session, task) {
  Promise.resolve().then(task).catch((err) => showSftpError(session, err));
}

/** @param {FileSide} side */
function bindPaneList(side) {
  const wrap = paneListWrap(side);
  const body = fileRowsBody(side);
  wrap.tabIndex = 0;
  let scrollFrame = 0;
  wrap.addEventListener('scroll', () => {
    if (scrollFrame) return;
    scrollFrame = requestAnimationFrame(() => {
      scrollFrame = 0;
      const session = fileSessionShown();
      if (session && session.sftpState[side].entries.length > FILE_ROWS_ALL_UP_TO) renderPaneEntries(session, side);
    });
  }, { passive: true });
  wrap.setAttribute('role', 'listbox');

  body.addEventListener('click', (ev) => {
    const session = fileSessionShown();
    const row = /** @type {Element} */ (ev.target).closest('tr');
    const entry = session && paneEntryAt(session, side, row);
    if (!session || !entry) return;
    selectPaneEntry(session, side, entry);
  });
  body.addEventListener('dblclick', (ev) => {
    const session = fileSessionShown();
    const entry = session && paneEntryAt(session, side, /** @type {Element} */ (ev.target).closest('tr'));
    if (!session || !entry) return;
    runFileTask(session, () => openSftpEntry(session, side, entry));
  });
  wrap.addEventListener('contextmenu', (ev) => {
    ev.preventDefault();
    const session = fileSessionShown();
    if (!session) return;
    const entry = paneEntryAt(session, side, /** @type {Element} */ (ev.target).closest('tbody tr'));
    if (entry) selectPaneEntry(session, side, entry);
    showContextMenu(session, side, entry, ev.clientX, ev.clientY);
  });
  wrap.addEventListener('keydown', (ev) => handlePaneKey(side, ev));
}

/**
 * @param {Session} session
 * @param {FileSide} side
 */
function paneKeyTarget(session, side) {
  const pane = session.sftpState[side];
  const selectedPath = pane.selected ? pane.selected.path : null;
  return selectedPath === null ? -1 : pane.entries.findIndex((e) => e.path === selectedPath);
}

// The keys of a file manager's list: arrows, Home/End and Page keys move the
// selection, Enter opens, Backspace goes up, Delete asks to delete, F2
// renames; the menu key (or Shift+F10) opens the context menu.
/**
 * @param {FileSide} side
 * @param {KeyboardEvent} ev
 */
function handlePaneKey(side, ev) {
  if (ev.target !== ev.currentTarget || ev.altKey || ev.ctrlKey || ev.metaKey) return;
  const session = fileSessionShown();
  if (!session) return;
  const pane = session.sftpState[side];
  const count = pane.entries.length;
  const index = paneKeyTarget(session, side);
  const list = /** @type {HTMLElement} */ (ev.currentTarget);
  const page = Math.max(1, Math.floor(list.clientHeight / 32) - 1);
  let next = null;
  switch (ev.key) {
    case 'ArrowDown': next = index < 0 ? 0 : Math.min(count - 1, index + 1); break;
    case 'ArrowUp': next = index < 0 ? count - 1 : Math.max(0, index - 1); break;
    case 'Home': next = 0; break;
    case 'End': next = count - 1; break;
    case 'PageDown': next = index < 0 ? 0 : Math.min(count - 1, index + page); break;
    case 'PageUp': next = index < 0 ? 0 : Math.max(0, index - page); break;
    default: break;
  }
  if (next !== null) {
    ev.preventDefault();
    if (count === 0) return;
    selectPaneEntry(session, side, pane.entries[next]);
    revealPaneRow(session, side, next);
    return;
  }
  const entry = index >= 0 ? pane.entries[index] : null;
  const action = (() => {
    if (ev.key === 'Enter' && !ev.shiftKey) return entry ? 'open' : '';
    if (ev.key === 'Backspace' && !ev.shiftKey) return 'up';
    if (ev.key === 'Delete' && !ev.shiftKey) return entry ? 'delete' : '';
    if (ev.key === 'F2' && !ev.shiftKey) return entry ? 'rename' : '';
    if (ev.key === 'ContextMenu' || (ev.key === 'F10' && ev.shiftKey)) return 'menu';
    return null;
  })();
  if (action === null) return;
  ev.preventDefault();
  if (action === '') return;
  if (action === 'up') {
    runFileTask(session, () => loadPaneDir(session, side, parentPath(side, pane.currentPath)));
  } else if (action === 'open') {
    runFileTask(session, () => openSftpEntry(session, side, entry));
  } else if (action === 'menu') {
    const row = index >= 0 ? revealPaneRow(session, side, index) : null;
    const rect = (row || list).getBoundingClientRect();
    showContextMenu(session, side, entry, rect.left + 24, rect.top + rect.height / 2);
  } else {
    runFileTask(session, () => executeFileAction(action, side, entry));
  }
}

/** @param {FileSide} side */
function bindPathBar(side) {
  const buttons = /** @type {NodeListOf<HTMLButtonElement>} */ (document.querySelectorAll('#sftpPanel .path-bar button[data-pane="' + side + '"]'));
  for (const button of buttons) {
    button.addEventListener('click', () => {
      const session = fileSessionShown();
      if (!session) return;
      const pane = session.sftpState[side];
      const target = button.dataset.action === 'up' ? parentPath(side, pane.currentPath) : pane.currentPath;
      runFileTask(session, () => loadPaneDir(session, side, target));
    });
  }
  const input = /** @type {HTMLInputElement} */ ($(side + 'PathInput'));
  // From the user's first touch until Enter, Escape or leaving the field,
  // the field is the user's: redraws leave it alone. A field showing the
  // loading text is emptied first, so what is typed is not appended to it.
  const startEditing = () => {
    const session = fileSessionShown();
    if (!session) return;
    if (input.dataset.editing !== session.id && input.value === t('loading') && session.sftpState[side].loading) {
      input.value = '';
    }
    input.dataset.editing = session.id;
  };
  const stopEditing = () => {
    delete input.dataset.editing;
  };
  input.addEventListener('focus', () => {
    const session = fileSessionShown();
    if (session && session.sftpState[side].loading) startEditing();
  });
  input.addEventListener('beforeinput', startEditing);
  input.addEventListener('input', startEditing);
  input.addEventListener('blur', stopEditing);
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') {
      // Back to what the pane shows.
      stopEditing();
      delete input.dataset.shown;
      renderSftpPanelFor(fileSessionShown());
      return;
    }
    if (ev.key !== 'Enter') return;
    ev.preventDefault();
    stopEditing();
    const session = fileSessionShown();
    if (!session) return;
    // A path field emptied by the user lists the starting directory.
    const typed = input.value === '' ? '.' : input.value;
    runFileTask(session, () => loadPaneDir(session, side, typed));
  });
}

export function bindFileBrowser() {
  for (const side of FILE_SIDES) {
    bindPaneList(side);
    bindPathBar(side);
    for (const th of /** @type {NodeListOf<HTMLElement>} */ (paneListWrap(side).querySelectorAll('th[data-sort]'))) {
      th.addEventListener('click', () => sortPaneBy(side, /** @type {FileSortKey} */ (th.dataset.sort)));
    }
    const toggle = document.querySelector('.folders-first[data-pane="' + side + '"]');
    if (toggle) toggle.addEventListener('click', () => toggleFoldersFirst(side));
  }
  $('sftpEditor').addEventListener('input', handleEditorInput);
  $('sftpSave').addEventListener('click', () => {
    const session = fileSessionShown();
    runFileTask(session, saveSftpFile);
  });
  $('sftpEditorClose').addEventListener('click', () => {
    const session = fileSessionShown();
    runFileTask(session, closeSftpEditor);
  });
  // Ctrl+S in the editor saves, as in any editor.
  $('sftpEditor').addEventListener('keydown', (ev) => {
    if ((ev.ctrlKey || ev.metaKey) && !ev.altKey && !ev.shiftKey && String(ev.key).toLowerCase() === 's') {
      ev.preventDefault();
      runFileTask(fileSessionShown(), saveSftpFile);
    }
  });
  bindFileActions();
}

on('file-panel-shown', () => renderSftpPanel());
