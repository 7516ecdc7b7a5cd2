// What the user does to the entries of the file panel: the context menu, the
// per-tab file clipboard, rename, delete, new folder, downloads through the
// save chooser, copies and moves within and between the sides, drag and drop
// between the panes and from the desktop, and the overwrite question asked
// before anything is replaced. Every operation ends by listing the touched
// panes again.

import { callBridge, runtime } from '../core/bridge.js';
import { confirmDialog, promptDialog, setStatus, showMenu } from '../core/ui.js';
import { $, errorText } from '../core/util.js';
import {
  FILE_SIDES, fileRowsBody, fileSessionShown, loadPaneDir, openSftpEntry, paneEntryAt, renderSftpPanelFor,
  runFileTask, showSftpError,
} from './panel.js';
import {
  basename, invalidEntryNameKey, joinPath, joinRemote, normalizePath, parentPath, trimTrailingSlashes,
} from './paths.js';
import { trackTransferCall } from './transfers.js';
import { t } from '../i18n.js';

const FILE_MENU_MARGIN_X = 220;
const FILE_MENU_MARGIN_Y = 260;
const FILE_DRAG_TYPE = 'application/x-vantrel-file';
// The window shell hands over a desktop drop's local paths as the event
// "window:drop"; the page sees the same drop as a DOM drop without paths.
// The two are paired when they arrive within this time of each other.
const DESKTOP_DROP_PAIR_MS = 1000;
const TARGET_EXISTS_TEXT = 'target already exists';

// What a copy, move or transfer left out (transferOutcome).
/** @typedef {{notes: string[], skipped: string[], kept: boolean}} TransferOutcome */

// ---------------------------------------------------------------------------
// Context menu

/**
 * @param {Session} session
 * @param {FileSide} side
 * @param {FileEntry | null} entry
 */
function contextActions(session, side, entry) {
  /** @type {{id: string, key: TextKey, danger?: boolean}[]} */
  const actions = [];
  if (entry) {
    if (entry.isDir) actions.push({ id: 'enter', key: 'enterFolder' });
    else actions.push({ id: 'open', key: 'editFile' });
    if (!entry.isDir && side === 'remote') actions.push({ id: 'download', key: 'download' });
    actions.push({ id: 'copy', key: 'copy' }, { id: 'cut', key: 'cut' }, { id: 'rename', key: 'rename' },
      { id: 'delete', key: 'deletePath', danger: true });
  }
  if (session.sftpState.clipboard) actions.push({ id: 'paste', key: 'paste' });
  actions.push({ id: 'new-folder', key: 'newFolder' }, { id: 'refresh', key: 'refresh' });
  return actions;
}

/**
 * @param {Session | null} session
 * @param {FileSide} side
 * @param {FileEntry | null} entry
 * @param {number} x
 * @param {number} y
 */
export function showContextMenu(session, side, entry, x, y) {
  if (!session) return;
  const entries = contextActions(session, side, entry).map((action) => ({
    id: action.id,
    label: t(action.key),
    danger: !!action.danger,
    action: () => executeFileAction(action.id, side, entry),
    onError: (/** @type {unknown} */ err) => showSftpError(session, err),
  }));
  showMenu(entries, x, y, FILE_MENU_MARGIN_X, FILE_MENU_MARGIN_Y);
  const first = /** @type {HTMLElement | null} */ ($('contextMenu').querySelector('.context-menu-item'));
  // Opened from the keyboard: the menu takes the focus so arrows can walk it.
  if (first && document.activeElement && document.activeElement.classList &&
      document.activeElement.classList.contains('sftp-list-wrap')) first.focus();
}

/**
 * @param {string} action
 * @param {FileSide} side
 * @param {FileEntry | null} entry
 */
export async function executeFileAction(action, side, entry) {
  const session = fileSessionShown();
  if (!session) return;
  const sftp = session.sftpState;
  switch (action) {
    case 'enter':
      if (entry) await loadPaneDir(session, side, entry.path);
      return;
    case 'open':
      if (entry) await openSftpEntry(session, side, entry);
      return;
    case 'download':
      if (entry) await downloadRemoteEntry(session, entry);
      return;
    case 'copy':
    case 'cut':
      if (!entry) return;
      sftp.clipboard = { op: action, side, entry: Object.assign({}, entry) };
      setStatus(t(action === 'copy' ? 'copyDone' : 'cutDone'));
      renderSftpPanelFor(session);
      return;
    case 'paste':
      await pasteClipboard(session, side);
      return;
    case 'rename':
      if (entry) await renameEntry(session, side, entry);
      return;
    case 'delete':
      if (entry) await deleteEntry(session, side, entry);
      return;
    case 'new-folder':
      await createFolder(session, side);
      return;
    case 'refresh':
      await loadPaneDir(session, side, sftp[side].currentPath);
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Download, rename, delete, new folder

/**
 * @param {Session} session
 * @param {FileEntry} entry
 */
async function downloadRemoteEntry(session, entry) {
  const name = entry.name || basename(entry.path);
  try {
    const chosen = await callBridge('PickDownloadPath', name);
    if (chosen === undefined || chosen === null || String(chosen) === '') {
      setStatus(t('chooseDownloadCanceled'));
      return;
    }
    await transferCall(session, 'download', entry.path, String(chosen),
      () => callBridge('DownloadFile', session.profileID, entry.path, String(chosen)));
  } catch (err) {
    const text = t('downloadFailed', { message: errorText(err) });
    setStatus(text);
    // The transfer queue writes its own line for the failed transfer at the
    // next frame; the download's failure is the text that stays.
    requestAnimationFrame(() => requestAnimationFrame(() => {
      if (fileSessionShown() === session) setStatus(text);
    }));
    return;
  }
  setStatus(t('downloadDone', { name }));
  await loadPaneDir(session, 'local', session.sftpState.local.currentPath);
}

// Asks for a name; null when the user gave none (the status says why).
/**
 * @param {string} message
 * @param {string} defaultValue
 * @param {string} title
 */
async function askEntryName(message, defaultValue, title) {
  const answer = await promptDialog(message, defaultValue, { title });
  if (answer === null || answer === undefined) {
    setStatus(t('operationCanceled'));
    return null;
  }
  const name = String(answer).trim();
  if (name === '') {
    setStatus(t('nameRequired'));
    return null;
  }
  const invalid = invalidEntryNameKey(name);
  if (invalid) {
    setStatus(t(invalid));
    return null;
  }
  return name;
}

/**
 * @param {Session} session
 * @param {FileSide} side
 * @param {FileEntry} entry
 */
async function renameEntry(session, side, entry) {
  const name = await askEntryName(t('newName'), entry.name || basename(entry.path), t('rename'));
  if (name === null) return;
  const target = joinPath(side, parentPath(side, entry.path), name);
  if (side === 'local') await callBridge('RenameLocalPath', entry.path, target);
  else await callBridge('RenameRemotePath', session.profileID, entry.path, target);
  setStatus(t('operationDone'));
  await loadPaneDir(session, side, session.sftpState[side].currentPath);
}

/**
 * @param {Session} session
 * @param {FileSide} side
 * @param {FileEntry} entry
 */
async function deleteEntry(session, side, entry) {
  const yes = await confirmDialog(t('confirmDelete', { path: entry.path }), { title: t('deletePath') });
  if (!yes) {
    setStatus(t('operationCanceled'));
    return;
  }
  if (side === 'local') await callBridge('DeleteLocalPathRecursive', entry.path);
  else await callBridge('DeleteRemotePathRecursive', session.profileID, entry.path);
  setStatus(t('operationDone'));
  await loadPaneDir(session, side, session.sftpState[side].currentPath);
}

/**
 * @param {Session} session
 * @param {FileSide} side
 */
async function createFolder(session, side) {
  const name = await askEntryName(t('folderName'), '', t('newFolder'));
  if (name === null) return;
  const target = joinPath(side, session.sftpState[side].currentPath, name);
  if (side === 'local') await callBridge('MkdirLocal', target);
  else await callBridge('MkdirRemote', session.profileID, target);
  setStatus(t('operationDone'));
  await loadPaneDir(session, side, session.sftpState[side].currentPath);
}

// ---------------------------------------------------------------------------
// Clipboard, copy and move, the overwrite question

/**
 * @param {Session} session
 * @param {FileSide} side
 */
async function pasteClipboard(session, side) {
  const clip = session.sftpState.clipboard;
  if (!clip) return;
  const target = joinPath(side, session.sftpState[side].currentPath, basename(clip.entry.path));
  const outcome = await copyOrMoveWithOverwritePrompt(session, clip.side, side, clip.entry.path, target, clip.op,
    t('paste'));
  if (!outcome) return;
  setStatus(t('pasteDone'));
  // A cut whose source is still there, whole or in part, can be pasted
  // again once the user has seen what stayed.
  if (clip.op === 'cut' && !outcome.kept && session.sftpState.clipboard === clip) session.sftpState.clipboard = null;
  await refreshTouchedPanes(session, side, clip.side);
  reportTransferNotes(outcome, 'pasteDone');
}

/**
 * @param {Session} session
 * @param {FileSide} targetSide
 * @param {FileSide} sourceSide
 */
async function refreshTouchedPanes(session, targetSide, sourceSide) {
  await loadPaneDir(session, targetSide, session.sftpState[targetSide].currentPath);
  if (sourceSide !== targetSide) {
    await loadPaneDir(session, sourceSide, session.sftpState[sourceSide].currentPath);
  }
}

/**
 * @param {Session} session
 * @param {FileSide} side
 * @param {string} target
 */
function targetExistsInPane(session, side, target) {
  const wanted = normalizePath(target);
  return session.sftpState[side].entries.some((entry) => normalizePath(entry.path) === wanted);
}

/** @param {unknown} err */
function isTargetExistsError(err) {
  return errorText(err).toLowerCase().includes(TARGET_EXISTS_TEXT);
}

// Runs `operation(overwrite)`, asking once before anything is replaced: when
// the target is listed, or when the back end finds it although the listing
// did not show it. The operation's outcome when done, null when the user
// declined.
/**
 * @param {Session} session
 * @param {FileSide} targetSide
 * @param {string} target
 * @param {string} title
 * @param {(overwrite: boolean) => Promise<TransferOutcome>} operation
 * @returns {Promise<TransferOutcome | null>}
 */
async function runWithOverwritePrompt(session, targetSide, target, title, operation) {
  let overwrite = false;
  const ask = async () => {
    const yes = await confirmDialog(t('confirmOverwrite'), { title });
    if (!yes) setStatus(t('operationCanceled'));
    return !!yes;
  };
  if (targetExistsInPane(session, targetSide, target)) {
    if (!(await ask())) return null;
    overwrite = true;
  }
  try {
    return await operation(overwrite);
  } catch (err) {
    if (overwrite || !isTargetExistsError(err)) throw err;
  }
  if (!(await ask())) return null;
  return operation(true);
}

/**
 * @param {Session} session
 * @param {FileSide} sourceSide
 * @param {FileSide} targetSide
 * @param {string} source
 * @param {string} target
 * @param {'copy' | 'cut'} action
 * @param {string} title
 */
function copyOrMoveWithOverwritePrompt(session, sourceSide, targetSide, source, target, action, title) {
  return runWithOverwritePrompt(session, targetSide, target, title,
    (overwrite) => copyOrMove(session, sourceSide, targetSide, source, target, action, overwrite));
}

/**
 * @param {Session} session
 * @param {string} source
 * @param {string} target
 */
function uploadWithOverwritePrompt(session, source, target) {
  return runWithOverwritePrompt(session, 'remote', target, t('upload'), async (overwrite) =>
    transferOutcome(await transferCall(session, 'upload', source, target,
      () => callBridge('UploadPathRecursive', session.profileID, source, target, overwrite))));
}

// A bridge call that moves data, with its card in the transfer queue from
// the moment it is made (it may wait behind other transfers).
/**
 * @template T
 * @param {Session} session
 * @param {string} operation
 * @param {string} source
 * @param {string} target
 * @param {() => Promise<T>} start
 * @returns {Promise<T>}
 */
function transferCall(session, operation, source, target, start) {
  return trackTransferCall(session, operation, source, target, start);
}

// --- what a copy left out
//
// Copies, uploads, downloads and moves answer with notes: one for every
// entry that was left out ("skipped …: <path>", the path being the source
// entry's), one when a move kept its source ("source kept…"), and others on
// what could not be kept of an entry that did arrive.

const SKIPPED_NOTE = /^skipped\b[^:]*: /;
const SOURCE_KEPT_NOTE = /^source kept\b/;
const NOTE_NAMES_SHOWN = 3;

// { notes, skipped: source paths left out, kept: whether the source stayed }
/**
 * @param {unknown} answer
 * @returns {TransferOutcome}
 */
export function transferOutcome(answer) {
  const notes = Array.isArray(answer) ? answer.map((n) => String(n)) : [];
  const skipped = [];
  let kept = false;
  for (const note of notes) {
    const match = SKIPPED_NOTE.exec(note);
    if (match) skipped.push(note.slice(match[0].length));
    else if (SOURCE_KEPT_NOTE.test(note)) kept = true;
  }
  return { notes, skipped, kept };
}

// The status line after a copy: the done text, or what was left out (how
// many, and the first names) and the other notes.
/**
 * @param {TransferOutcome | null} outcome
 * @param {TextKey} doneKey
 */
export function reportTransferNotes(outcome, doneKey) {
  if (!outcome || outcome.notes.length === 0) return;
  const parts = [];
  if (outcome.skipped.length) {
    const names = outcome.skipped.slice(0, NOTE_NAMES_SHOWN).map((p) => basename(p) || p);
    if (outcome.skipped.length > NOTE_NAMES_SHOWN) names.push('…');
    parts.push(t('transferSkipped', { count: outcome.skipped.length, names: names.join(', ') }));
  }
  if (outcome.kept) parts.push(t('transferSourceKept'));
  const others = outcome.notes.filter((n) => !SKIPPED_NOTE.test(n) && !SOURCE_KEPT_NOTE.test(n));
  if (others.length) parts.push(t('transferNotes', { count: others.length, first: others[0] }));
  setStatus(t(doneKey) + ' · ' + parts.join(' · '));
}

// Removes what a move across the sides brought over: the whole source, or,
// when entries of it were left out, everything but those entries and the
// folders that hold them. A left-out path outside the source keeps it all.
/**
 * @param {Session} session
 * @param {FileSide} side
 * @param {string} source
 * @param {string[]} skipped
 */
async function removeMovedSource(session, side, source, skipped) {
  const remove = (/** @type {string} */ p) => (side === 'local'
    ? callBridge('DeleteLocalPathRecursive', p)
    : callBridge('DeleteRemotePathRecursive', session.profileID, p));
  if (skipped.length === 0) {
    await remove(source);
    return;
  }
  const prefix = trimTrailingSlashes(source) + '/';
  if (!skipped.every((p) => p.startsWith(prefix) && p.length > prefix.length)) return;
  await removeAllBut(side, session, source, skipped.map((p) => p.slice(prefix.length)), remove);
}

// Removes the entries of folder `dir` except the relative paths `keep`
// (and the folders on their way).
/**
 * @param {FileSide} side
 * @param {Session} session
 * @param {string} dir
 * @param {string[]} keep
 * @param {(path: string) => Promise<unknown>} remove
 */
async function removeAllBut(side, session, dir, keep, remove) {
  const answer = side === 'local'
    ? await callBridge('ListLocalDir', dir)
    : await callBridge('ListDir', session.profileID, dir);
  for (const entry of Array.isArray(answer) ? answer : []) {
    const name = String(entry.name);
    if (keep.includes(name)) continue;
    const below = keep.filter((p) => p.startsWith(name + '/')).map((p) => p.slice(name.length + 1));
    if (below.length === 0) await remove(String(entry.path));
    else if (entry.isDir) await removeAllBut(side, session, String(entry.path), below, remove);
  }
}

// Copies or moves, and answers with the outcome (transferOutcome).
/**
 * @param {Session} session
 * @param {FileSide} sourceSide
 * @param {FileSide} targetSide
 * @param {string} source
 * @param {string} target
 * @param {'copy' | 'cut'} action
 * @param {boolean} overwrite
 */
export async function copyOrMove(session, sourceSide, targetSide, source, target, action, overwrite) {
  const id = session.profileID;
  const move = action === 'cut';
  if (sourceSide === 'local' && targetSide === 'local') {
    return transferOutcome(await transferCall(session, 'copy', source, target,
      () => callBridge(move ? 'MoveLocalPath' : 'CopyLocalPathRecursive', source, target, overwrite)));
  }
  if (sourceSide === 'remote' && targetSide === 'remote') {
    return transferOutcome(await transferCall(session, 'copy', source, target,
      () => callBridge(move ? 'MoveRemotePath' : 'CopyRemotePathRecursive', id, source, target, overwrite)));
  }
  const outcome = sourceSide === 'local'
    ? transferOutcome(await transferCall(session, 'upload', source, target,
      () => callBridge('UploadPathRecursive', id, source, target, overwrite)))
    : transferOutcome(await transferCall(session, 'download', source, target,
      () => callBridge('DownloadPathRecursive', id, source, target, overwrite)));
  if (move) {
    // The source goes only once the copy is complete on the other side,
    // and only what arrived: entries left out stay where they were.
    await removeMovedSource(session, sourceSide, source, outcome.skipped);
    if (outcome.skipped.length) outcome.kept = true;
  }
  return outcome;
}

// ---------------------------------------------------------------------------
// Drag and drop

function clearDropTargets() {
  for (const pane of document.querySelectorAll('#sftpPanel .sftp-pane.drop-target')) {
    pane.classList.remove('drop-target');
  }
}

/**
 * @param {FileSide} side
 * @param {DragEvent} ev
 */
function handleRowDragStart(side, ev) {
  const session = fileSessionShown();
  const target = /** @type {Element} */ (ev.target);
  const row = target.closest && target.closest('tr');
  const entry = session && paneEntryAt(session, side, row);
  if (!entry || !ev.dataTransfer) return;
  ev.dataTransfer.setData(FILE_DRAG_TYPE, JSON.stringify({
    side,
    path: String(entry.path),
    name: String(entry.name || ''),
    isDir: !!entry.isDir,
  }));
  ev.dataTransfer.effectAllowed = 'copyMove';
}

// A drop carrying files from outside the page; page rows carry only the
// page's own item. WebKitGTK shows the page no file of a desktop drop, only
// the type of its address list (text/uri-list), whose content it withholds.
/** @param {DataTransfer | null} dataTransfer */
function dropHasFiles(dataTransfer) {
  if (!dataTransfer) return false;
  if (dataTransfer.files && dataTransfer.files.length > 0) return true;
  const types = Array.from(dataTransfer.types || []);
  return types.includes('Files') || types.includes('text/uri-list');
}

// The drop's data can be read only while its event is dispatched: the
// listener reads it at once and hands the rest to handlePaneDrop.
/** @param {DragEvent} ev */
function readPaneDrop(ev) {
  ev.preventDefault();
  clearDropTargets();
  const transfer = ev.dataTransfer;
  return { item: transfer ? transfer.getData(FILE_DRAG_TYPE) : '', files: dropHasFiles(transfer) };
}

/**
 * @param {FileSide} side
 * @param {{item: string, files: boolean}} drop
 */
async function handlePaneDrop(side, drop) {
  const session = fileSessionShown();
  if (!session) return;
  if (drop.item) {
    await dropPageItem(session, side, JSON.parse(drop.item));
    return;
  }
  if (!drop.files) return;
  // Paths come from the window shell; the pairing also consumes a left-pane
  // drop's paths, so they cannot be mistaken for a later drop's.
  const paths = await desktopDropPaths();
  if (side !== 'remote') return;
  if (!paths || paths.length === 0) {
    setStatus(t('unsupportedSystemDrop'));
    return;
  }
  await uploadDroppedPaths(session, paths);
}

// `item` is what handleRowDragStart put in the drag; checked, as any page
// may put a text of that type there.
/**
 * @param {Session} session
 * @param {FileSide} side
 * @param {{side: FileSide, path: string, name: string, isDir: boolean} | null} item
 */
async function dropPageItem(session, side, item) {
  if (!item || item.side === side || (item.side !== 'local' && item.side !== 'remote')) return;
  const target = joinPath(side, session.sftpState[side].currentPath, basename(item.path));
  const outcome = await copyOrMoveWithOverwritePrompt(session, item.side, side, String(item.path), target, 'copy',
    t('copy'));
  if (!outcome) return;
  setStatus(t('operationDone'));
  await refreshTouchedPanes(session, side, item.side);
  reportTransferNotes(outcome, 'operationDone');
}

/**
 * @param {Session} session
 * @param {string[]} paths
 */
async function uploadDroppedPaths(session, paths) {
  const remote = session.sftpState.remote;
  /** @type {TransferOutcome} */
  const all = { notes: [], skipped: [], kept: false };
  for (const path of paths) {
    const target = joinRemote(remote.currentPath, basename(path));
    const outcome = await uploadWithOverwritePrompt(session, path, target);
    if (!outcome) return;
    all.notes.push(...outcome.notes);
    all.skipped.push(...outcome.skipped);
  }
  setStatus(t('operationDone'));
  await loadPaneDir(session, 'remote', remote.currentPath);
  reportTransferNotes(all, 'operationDone');
}

// --- pairing a DOM drop with the window shell's "window:drop"

/** @typedef {{paths: string[], x: number, y: number, at: number}} DesktopDrop */
/**
 * @type {{lastEvent: DesktopDrop | null, waiting: {resolve: (paths: string[] | null) => void, timer: number} | null,
 *   orphanTimer: number}}
 */
const desktopDrops = {
  lastEvent: null, // { paths, x, y, at } not yet claimed by a DOM drop
  waiting: null, // { resolve, timer } of a DOM drop waiting for its paths
  orphanTimer: 0,
};

/** @param {WindowDropEvent | null | undefined} payload */
function absoluteDropPaths(payload) {
  const list = payload && Array.isArray(payload.paths) ? payload.paths : [];
  return list.map((p) => String(p)).filter((p) => p.startsWith('/'));
}

// The local paths of the DOM drop under way: those of a "window:drop" that
// came at most DESKTOP_DROP_PAIR_MS ago, or that comes within that time;
// null when none does.
/** @returns {Promise<string[] | null>} */
function desktopDropPaths() {
  const recent = desktopDrops.lastEvent;
  if (recent && performance.now() - recent.at <= DESKTOP_DROP_PAIR_MS) {
    desktopDrops.lastEvent = null;
    clearTimeout(desktopDrops.orphanTimer);
    return Promise.resolve(recent.paths);
  }
  desktopDrops.lastEvent = null;
  if (desktopDrops.waiting) finishDesktopDropWait(null);
  return new Promise((resolve) => {
    const timer = setTimeout(() => finishDesktopDropWait(null), DESKTOP_DROP_PAIR_MS);
    desktopDrops.waiting = { resolve, timer };
  });
}

/** @param {string[] | null} paths */
function finishDesktopDropWait(paths) {
  const waiting = desktopDrops.waiting;
  if (!waiting) return;
  desktopDrops.waiting = null;
  clearTimeout(waiting.timer);
  waiting.resolve(paths);
}

/** @param {WindowDropEvent} payload */
function handleWindowDrop(payload) {
  const paths = absoluteDropPaths(payload);
  if (desktopDrops.waiting) {
    finishDesktopDropWait(paths);
    return;
  }
  const x = Number(payload && payload.x);
  const y = Number(payload && payload.y);
  desktopDrops.lastEvent = { paths, x, y, at: performance.now() };
  // Should the web view never report the drop itself, the drop point
  // decides: a drop on the remote list uploads as a paired one would.
  clearTimeout(desktopDrops.orphanTimer);
  desktopDrops.orphanTimer = setTimeout(() => {
    const pending = desktopDrops.lastEvent;
    if (!pending || pending.paths !== paths) return;
    desktopDrops.lastEvent = null;
    uploadOrphanDrop(pending);
  }, DESKTOP_DROP_PAIR_MS + 50);
}

/** @param {DesktopDrop} drop */
function uploadOrphanDrop(drop) {
  if (!Number.isFinite(drop.x) || !Number.isFinite(drop.y) || drop.paths.length === 0) return;
  const hit = document.elementFromPoint(drop.x, drop.y);
  const wrap = hit && hit.closest && hit.closest('.sftp-list-wrap[data-pane="remote"]');
  const session = fileSessionShown();
  if (!wrap || !session) return;
  runFileTask(session, () => uploadDroppedPaths(session, drop.paths));
}

/** @param {FileSide} side */
function bindDropZone(side) {
  const wrap = /** @type {HTMLElement} */ (document.querySelector('.sftp-list-wrap[data-pane="' + side + '"]'));
  const pane = /** @type {Element} */ (wrap.closest('.sftp-pane'));
  const body = fileRowsBody(side);
  body.addEventListener('dragstart', (ev) => handleRowDragStart(side, ev));
  body.addEventListener('dragend', clearDropTargets);
  const over = (/** @type {DragEvent} */ ev) => {
    ev.preventDefault();
    if (ev.dataTransfer) ev.dataTransfer.dropEffect = 'copy';
    pane.classList.add('drop-target');
  };
  wrap.addEventListener('dragenter', over);
  wrap.addEventListener('dragover', over);
  wrap.addEventListener('dragleave', (ev) => {
    // Moving between the area's own rows keeps the ring.
    if (ev.relatedTarget && wrap.contains(/** @type {Node} */ (ev.relatedTarget))) return;
    pane.classList.remove('drop-target');
  });
  wrap.addEventListener('drop', (ev) => {
    const drop = readPaneDrop(ev);
    const session = fileSessionShown();
    runFileTask(session, () => handlePaneDrop(side, drop));
  });
}

export function bindFileActions() {
  for (const side of FILE_SIDES) bindDropZone(side);
  const rt = runtime();
  if (rt && typeof rt.subscribe === 'function') rt.subscribe('window:drop', handleWindowDrop);
  document.addEventListener('drop', clearDropTargets);
}
