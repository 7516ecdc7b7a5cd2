// Transfer queue: the cards at the bottom of an SSH tab's file panel, one per
// transfer, built from the back end's "transfer:progress" events, and the
// one-line progress text on the status line. Every tab of the transfer's
// profile keeps its own list; a finished or failed card leaves 8 seconds
// after its last event.
//
// Events are cheap to take and expensive to draw: a tree of 5,000 small files
// sends about two events per file, so each event only updates the records,
// and the status line and the cards are drawn at most once per animation
// frame, from the newest state.

import { on } from '../core/events.js';
import { state } from '../core/state.js';
import { setStatus } from '../core/ui.js';
import { $, formatBytes } from '../core/util.js';
import { activeSession } from '../terminal/session.js';
import { t } from '../i18n.js';

const TRANSFER_CLEANUP_MS = 8000;
const TRANSFER_STATUS_RANK = { running: 0, waiting: 1, failed: 2, done: 3 };
// The back end runs this many transfer calls at once (its transfer
// workers); later ones wait in order until one of them ends. The page
// keeps the same queue, so a transfer that waits shows as waiting.
const TRANSFER_CALL_WORKERS = 4;

// The redraw waiting for the next frame: whether the selected tab's status
// line and its cards are to be drawn again.
const transferRedraw = { frame: 0, status: false, cards: false };

/** @param {unknown} value */
function transferText(value) {
  return value === undefined || value === null ? '' : String(value);
}

/** @param {unknown} value */
function transferNumber(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

// The last component of a path ("/srv/a/" gives "a"), or '' when it has none.
/** @param {string} path */
function transferBaseName(path) {
  const parts = transferText(path).split('/').filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : '';
}

// ---------------------------------------------------------------------------
// Texts and numbers of a record

/** @param {string} status */
function transferStatusClass(status) {
  if (status === 'done') return 'done';
  if (status === 'failed') return 'failed';
  if (status === 'waiting') return 'waiting';
  return 'running';
}

/** @param {TransferRecord} record */
function transferStatusRank(record) {
  return TRANSFER_STATUS_RANK[transferStatusClass(record.status)];
}

/** @param {string} status */
function transferStatusLabel(status) {
  const cls = transferStatusClass(status);
  if (cls === 'done') return t('transferDone');
  if (cls === 'failed') return t('transferFailed');
  if (cls === 'waiting') return t('transferWaiting');
  return t('transferRunning');
}

/** @param {string} operation */
function transferOperationLabel(operation) {
  if (operation === 'upload' || operation === 'download' || operation === 'copy') return t(operation);
  return transferText(operation) || 'transfer';
}

/** @param {TransferRecord} record */
function transferPercent(record) {
  const total = transferNumber(record.total);
  if (total <= 0) return record.status === 'done' ? 100 : 0;
  const percent = Math.round((transferNumber(record.done) / total) * 100);
  return Math.min(100, Math.max(0, percent));
}

/** @param {TransferRecord} record */
function transferShownPath(record) {
  return record.currentPath || record.path || record.targetPath || record.sourcePath || '';
}

/** @param {TransferRecord} record */
function transferSizeText(record) {
  const total = transferNumber(record.total);
  if (total > 0) {
    return formatBytes(record.done) + ' / ' + formatBytes(total) + ' · ' + transferPercent(record) + '%';
  }
  return formatBytes(record.done);
}

/** @param {TransferRecord} record */
function transferStatusText(record) {
  let text = transferOperationLabel(record.operation) + ' ' + transferStatusLabel(record.status) + ': ' +
    formatBytes(record.done);
  if (transferNumber(record.total) > 0) text += ' / ' + formatBytes(record.total);
  return text;
}

// ---------------------------------------------------------------------------
// Events

/** @param {Partial<TransferProgressEvent>} event */
function transferKey(event) {
  const id = transferText(event.transferID);
  if (id) return id;
  return transferText(event.profileID) + ':' + (transferText(event.operation) || 'transfer') + ':' +
    transferText(event.path);
}

// Applies one event to a tab's list and returns the record.
/**
 * @param {Session} session
 * @param {Partial<TransferProgressEvent>} event
 */
function updateTransferProgress(session, event) {
  const sftp = session.sftpState;
  const key = transferKey(event);
  /** @type {Partial<TransferRecord>} */
  const stored = sftp.transfers.get(key) || {};
  const pick = (/** @type {keyof TransferProgressEvent & keyof TransferRecord} */ name) =>
    transferText(event[name]) || transferText(stored[name]);
  const record = {
    id: key,
    operation: pick('operation') || 'transfer',
    status: pick('status') || 'running',
    path: pick('path'),
    sourcePath: pick('sourcePath'),
    targetPath: pick('targetPath'),
    currentPath: transferText(event.currentPath) || transferText(event.path) || transferText(stored.currentPath),
    done: transferNumber(event.done),
    total: transferNumber(event.total),
    error: transferText(event.error),
    updatedAt: Date.now(),
  };
  // A key keeps its first place in the map.
  sftp.transfers.set(key, record);
  sftp.transferStatus = transferStatusText(record);

  const pending = sftp.transferCleanupTimers.get(key);
  if (pending) {
    clearTimeout(pending);
    sftp.transferCleanupTimers.delete(key);
  }
  if (record.status === 'done' || record.status === 'failed') {
    const timer = setTimeout(() => {
      if (sftp.transferCleanupTimers.get(key) !== timer) return;
      sftp.transferCleanupTimers.delete(key);
      sftp.transfers.delete(key);
      if (!session.disposed && state.activeSessionID === session.id) scheduleTransferRedraw(false);
    }, TRANSFER_CLEANUP_MS);
    sftp.transferCleanupTimers.set(key, timer);
  }
  return record;
}

// ---------------------------------------------------------------------------
// Transfer calls the page made, before the back end reports on them
//
// A transfer call gets its card at once, from what the page knows (the
// operation and both paths): "running" while it is among the first
// TRANSFER_CALL_WORKERS calls still under way, "waiting" behind them. The
// call's first event takes the card over (same profile, operation and
// paths); a call that ends without any event (local copies, a move the
// server did as a rename, a failure before the first byte) takes its card
// with it.

/**
 * @typedef {{key: string, session: Session, profileID: string, operation: string, sourcePath: string,
 *   targetPath: string, adopted: boolean, transferID?: string}} TransferCall
 */
/** @type {{list: TransferCall[], next: number}} */
const transferCalls = { list: [], next: 0 };

/** @param {number} index */
function transferCallStatus(index) {
  return index < TRANSFER_CALL_WORKERS ? 'running' : 'waiting';
}

// Brings the cards of calls not yet taken over up to date with their place
// in the queue; redraws the selected tab when one changed.
function refreshTransferCallCards() {
  let redraw = false;
  transferCalls.list.forEach((call, index) => {
    if (call.adopted || call.session.disposed) return;
    const record = call.session.sftpState.transfers.get(call.key);
    const status = transferCallStatus(index);
    if (record && record.status !== status) {
      record.status = status;
      redraw = redraw || call.session === activeSession();
    }
  });
  if (redraw) scheduleTransferRedraw(false);
}

// Runs `start` (which makes the bridge call) with a card for it in the tab
// that made it. `operation` is what the back end reports ("upload",
// "download" or "copy"); returns the call's promise.
/**
 * @template T
 * @param {Session} session
 * @param {string} operation
 * @param {string} sourcePath
 * @param {string} targetPath
 * @param {() => Promise<T>} start
 * @returns {Promise<T>}
 */
export function trackTransferCall(session, operation, sourcePath, targetPath, start) {
  const call = {
    key: 'call-' + (++transferCalls.next),
    session,
    profileID: transferText(session.profileID),
    operation,
    sourcePath: transferText(sourcePath),
    targetPath: transferText(targetPath),
    adopted: false,
  };
  transferCalls.list.push(call);
  session.sftpState.transfers.set(call.key, {
    id: call.key,
    operation,
    status: transferCallStatus(transferCalls.list.length - 1),
    path: call.targetPath,
    sourcePath: call.sourcePath,
    targetPath: call.targetPath,
    currentPath: call.targetPath,
    done: 0,
    total: 0,
    error: '',
    updatedAt: Date.now(),
  });
  if (session === activeSession()) scheduleTransferRedraw(false);
  const ended = () => {
    const index = transferCalls.list.indexOf(call);
    if (index >= 0) transferCalls.list.splice(index, 1);
    if (!call.adopted && session.sftpState.transfers.get(call.key)) {
      session.sftpState.transfers.delete(call.key);
      if (session === activeSession()) scheduleTransferRedraw(false);
    }
    refreshTransferCallCards();
  };
  let promise;
  try {
    promise = Promise.resolve(start());
  } catch (err) {
    promise = Promise.reject(err);
  }
  promise.then(ended, ended);
  return promise;
}

// The first event of a call hands its card over to the event's own record.
// Later events of a transfer already matched pass by, so a second call with
// the same paths keeps its own card until its own transfer reports.
/** @param {Partial<TransferProgressEvent>} event */
function adoptTransferCall(event) {
  const id = transferText(event.transferID);
  if (!id || transferCalls.list.some((c) => c.transferID === id)) return;
  const call = transferCalls.list.find((c) => !c.adopted && c.profileID === transferText(event.profileID) &&
    c.operation === transferText(event.operation) && c.sourcePath === transferText(event.sourcePath) &&
    c.targetPath === transferText(event.targetPath));
  if (!call) return;
  call.adopted = true;
  call.transferID = id;
  if (!call.session.disposed && call.session.sftpState) call.session.sftpState.transfers.delete(call.key);
}

// The handler of "transfer:progress".
/** @param {TransferProgressEvent | null | undefined} payload */
export function handleTransferProgress(payload) {
  /** @type {Partial<TransferProgressEvent>} */
  const event = payload && typeof payload === 'object' ? payload : {};
  const profileID = transferText(event.profileID);
  // Local terminal tabs have no profile and never match.
  if (!profileID) return;
  adoptTransferCall(event);
  for (const session of state.sessions.values()) {
    if (!session.disposed && session.sftpState && session.profileID === profileID) {
      updateTransferProgress(session, event);
    }
  }
  const selected = activeSession();
  if (selected && selected.profileID === profileID) scheduleTransferRedraw(true);
}

// ---------------------------------------------------------------------------
// Drawing

/** @param {boolean} status */
function scheduleTransferRedraw(status) {
  transferRedraw.status = transferRedraw.status || status;
  transferRedraw.cards = true;
  if (transferRedraw.frame) return;
  transferRedraw.frame = requestAnimationFrame(() => {
    const drawStatus = transferRedraw.status;
    transferRedraw.frame = 0;
    transferRedraw.status = false;
    transferRedraw.cards = false;
    const session = activeSession();
    if (!session || !session.sftpState) return;
    if (drawStatus) setStatus(session.sftpState.transferStatus);
    if (transferPanelShown(session)) renderTransfers(session);
  });
}

/** @param {Session} session */
function transferPanelShown(session) {
  const panel = $('sftpPanel');
  return session.type === 'ssh' && session.activePanel === 'sftp' && !!panel && !panel.hidden;
}

/** @param {Session} session */
function sortedTransfers(session) {
  // Map order is first appearance; the sort is stable, so equal times keep it.
  return Array.from(session.sftpState.transfers.values()).sort((a, b) =>
    transferStatusRank(a) - transferStatusRank(b) || b.updatedAt - a.updatedAt);
}

// Draws a tab's queue (the selected tab when none is given). Cards are kept
// per transfer key and updated in place, so a bar's width moves smoothly
// instead of jumping with a new element every frame.
/** @param {Session | null} [session] */
export let renderTransfers = function renderTransfers(session) {
  const tab = session || activeSession();
  const section = $('transferQueue');
  const list = $('transferList');
  const summary = $('transferQueueSummary');
  if (!section || !list || !summary) return;
  watchTransferQueuePlace(section);
  const records = tab && tab.sftpState ? sortedTransfers(tab) : [];
  if (!records.length) {
    section.hidden = true;
    summary.textContent = t('transferEmpty');
    list.replaceChildren();
    return;
  }
  section.hidden = false;
  const counts = { running: 0, waiting: 0, done: 0, failed: 0 };
  for (const record of records) counts[transferStatusClass(record.status)]++;
  const text = t(counts.waiting ? 'transferSummaryWaiting' : 'transferSummary', counts);
  if (summary.textContent !== text) summary.textContent = text;

  /** @type {Map<string | undefined, HTMLElement>} */
  const existing = new Map();
  for (const card of /** @type {HTMLCollectionOf<HTMLElement>} */ (list.children)) existing.set(card.dataset.key, card);
  const cards = records.map((record) => renderTransferItem(record, existing.get(record.id)));
  // Only move what is out of place.
  cards.forEach((card, i) => {
    if (list.children[i] !== card) list.insertBefore(card, list.children[i] || null);
  });
  while (list.children.length > cards.length) /** @type {Element} */ (list.lastElementChild).remove();
};

// The queue floats over the bottom of the panel, placed against the window
// (see style.css): it follows the panel's box, and the panes leave it its
// height plus the panel's gap, or nothing while it is hidden. Only a change
// of the panel's box or of the queue's height reaches the page's layout, not
// every new figure on a card.
const TRANSFER_QUEUE_INSET = { side: 16, bottom: 14, gap: 10 };
/** @type {ResizeObserver[] | null} */
let transferQueueObservers = null;
/** @param {HTMLElement} section */
function watchTransferQueuePlace(section) {
  const panel = $('sftpPanel');
  if (transferQueueObservers || !panel || typeof ResizeObserver !== 'function') return;
  const place = () => {
    const box = panel.getBoundingClientRect();
    if (!box.width) return;  // the panel is hidden, and the queue with it
    const { side, bottom } = TRANSFER_QUEUE_INSET;
    section.style.setProperty('--transfer-queue-left', `${box.left + side}px`);
    section.style.setProperty('--transfer-queue-width', `${Math.max(0, box.width - 2 * side)}px`);
    section.style.setProperty('--transfer-queue-bottom', `${Math.max(0, window.innerHeight - box.bottom) + bottom}px`);
  };
  const room = () => {
    const height = section.hidden ? 0 : section.offsetHeight;
    panel.style.setProperty('--transfer-queue-space', height ? `${height + TRANSFER_QUEUE_INSET.gap}px` : '0px');
  };
  transferQueueObservers = [new ResizeObserver(place), new ResizeObserver(room)];
  transferQueueObservers[0].observe(panel);
  transferQueueObservers[1].observe(section);
  // The panel moves without changing size when the window's height changes
  // under a panel of fixed height; the window's own resize covers that.
  window.addEventListener('resize', place);
  place();
}

/**
 * @param {Element} el
 * @param {string} text
 */
function setTransferText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// One card for a record; `card` is the record's card from the last drawing,
// updated in place when given. Its parts are there: the card is built
// with them.
/**
 * @param {TransferRecord} record
 * @param {HTMLElement} [card]
 */
function renderTransferItem(record, card) {
  let el = card;
  if (!el) {
    el = document.createElement('div');
    el.innerHTML =
      '<div class="transfer-row"><strong class="transfer-operation"></strong><span class="transfer-state"></span></div>' +
      '<div class="transfer-path"></div>' +
      '<div class="transfer-progress-bar" role="progressbar" aria-valuemin="0" aria-valuemax="100">' +
      '<div class="transfer-progress-fill"></div></div>' +
      '<div class="transfer-meta"><span class="transfer-size"></span><span class="transfer-error"></span></div>';
  }
  const cls = transferStatusClass(record.status);
  el.className = 'transfer-item ' + cls;
  el.dataset.key = record.id;
  setTransferText(/** @type {Element} */ (el.querySelector('.transfer-operation')), transferOperationLabel(record.operation));
  setTransferText(/** @type {Element} */ (el.querySelector('.transfer-state')), transferStatusLabel(record.status));

  const shown = transferShownPath(record);
  const pathEl = /** @type {HTMLElement} */ (el.querySelector('.transfer-path'));
  setTransferText(pathEl, transferBaseName(shown) || shown || record.operation || 'transfer');
  if (pathEl.title !== shown) pathEl.title = shown;

  const percent = transferPercent(record);
  const bar = /** @type {HTMLElement} */ (el.querySelector('.transfer-progress-bar'));
  if (bar.getAttribute('aria-valuenow') !== String(percent)) {
    bar.setAttribute('aria-valuenow', String(percent));
    /** @type {HTMLElement} */ (bar.firstElementChild).style.width = percent + '%';
  }
  setTransferText(/** @type {Element} */ (el.querySelector('.transfer-size')), transferSizeText(record));
  setTransferText(/** @type {Element} */ (el.querySelector('.transfer-error')), record.error);
  return el;
}

// The queue ends with its tab: pending removals are cancelled and the list
// dropped. Takes the tab or its id.
/** @param {Session | string} sessionOrID */
function disposeTransferQueue(sessionOrID) {
  const session = typeof sessionOrID === 'object' && sessionOrID
    ? sessionOrID
    : state.sessions.get(sessionOrID);
  if (!session || !session.sftpState) return;
  for (const timer of session.sftpState.transferCleanupTimers.values()) clearTimeout(timer);
  session.sftpState.transferCleanupTimers.clear();
  session.sftpState.transfers.clear();
  session.sftpState.transferStatus = '';
}

// For the end-to-end tests: wraps one of this module's functions to watch
// its calls (and puts it back). The page itself never calls it.
/**
 * @param {string} name
 * @param {unknown} fn
 */
export function replaceForTests(name, fn) {
  if (name === 'renderTransfers') renderTransfers = /** @type {typeof renderTransfers} */ (fn);
  else throw new Error('files/transfers.js cannot replace ' + name);
}

on('session-closed', (session) => disposeTransferQueue(session));
