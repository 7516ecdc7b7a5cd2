// What every region shows through: the status line, the toast, the version
// labels, the generic dialog, the context menu and the binding of controls.

import { state } from './state.js';
import { $, errorText } from './util.js';
import { t } from '../i18n.js';

const APP_VERSION = '1.0';
const TOAST_MS = 3200;

// ---------------------------------------------------------------------------
// Status line, toast, version

/** @param {string | null | undefined} text */
export let setStatus = function setStatus(text) {
  const el = $('status');
  if (!el) return;
  const value = text === undefined || text === null ? '' : String(text);
  // Writing the same text again still costs a layout and a repaint. A line
  // too long for the bar can be read whole in its tooltip.
  if (el.textContent !== value) {
    el.textContent = value;
    el.title = value;
  }
};

/**
 * @param {string} message
 * @param {'ok' | 'error'} kind
 */
export function showToast(message, kind) {
  const toast = $('toast');
  if (!toast) return;
  if (state.toastTimer) clearTimeout(state.toastTimer);
  toast.textContent = message === undefined || message === null ? '' : String(message);
  toast.className = 'toast ' + (kind === 'error' ? 'error' : 'ok');
  toast.hidden = false;
  // The lock overlay and the modal dialogs sit in the top layer, where no
  // z-index reaches; the toast enters it anew, above them.
  if (toast.showPopover) {
    if (toast.matches(':popover-open')) toast.hidePopover();
    toast.showPopover();
  }
  state.toastTimer = setTimeout(() => {
    toast.hidden = true;
    if (toast.hidePopover && toast.matches(':popover-open')) toast.hidePopover();
    state.toastTimer = 0;
  }, TOAST_MS);
}

export function renderVersion() {
  for (const el of document.querySelectorAll('[data-app-version]')) {
    el.textContent = 'v' + APP_VERSION;
  }
}

// ---------------------------------------------------------------------------
// Generic dialog. One question at a time: a request made while a question is
// open waits until the open one is answered.

let appDialogQueue = Promise.resolve();

/**
 * @param {AppDialogOptions} [options]
 * @returns {Promise<AppDialogAnswer>}
 */
export function showAppDialog(options) {
  const opts = options || {};
  /** @type {() => Promise<AppDialogAnswer>} */
  const run = () => new Promise((resolve) => openAppDialog(opts, resolve));
  const answer = appDialogQueue.then(run, run);
  appDialogQueue = answer.then(() => undefined, () => undefined);
  return answer;
}

/**
 * @param {string} message
 * @param {AppDialogOptions} [options]
 */
export function confirmDialog(message, options) {
  return showAppDialog(Object.assign({}, options || {}, { message, input: false }));
}

/**
 * @param {string} message
 * @param {string | null} [defaultValue]
 * @param {AppDialogOptions} [options]
 */
export function promptDialog(message, defaultValue, options) {
  return showAppDialog(Object.assign({}, options || {}, {
    message,
    input: true,
    defaultValue: defaultValue === undefined || defaultValue === null ? '' : defaultValue,
  }));
}

/**
 * @param {AppDialogOptions} opts
 * @param {(answer: AppDialogAnswer) => void} resolve
 */
function openAppDialog(opts, resolve) {
  const overlay = $('appDialogOverlay');
  const titleEl = $('appDialogTitle');
  const messageEl = $('appDialogMessage');
  const input = $('appDialogInput');
  const cancelBtn = $('appDialogCancel');
  const confirmBtn = $('appDialogConfirm');
  const closeBtn = $('appDialogClose');
  // An optional third answer beside cancel and confirm ("Discard" beside
  // "Save"); choosing it resolves the dialog with 'alternate'.
  const alternateBtn = $('appDialogAlternate');
  const inputMode = opts.input === true;
  const present = (/** @type {unknown} */ v) => v !== undefined && v !== null && v !== '';

  titleEl.textContent = present(opts.title) ? String(opts.title) : t('dialogTitle');
  messageEl.textContent = present(opts.message) ? String(opts.message) : '';
  input.hidden = !inputMode;
  input.value = inputMode && present(opts.defaultValue) ? String(opts.defaultValue) : '';
  cancelBtn.textContent = present(opts.cancelLabel) ? String(opts.cancelLabel) : t('cancel');
  confirmBtn.textContent = present(opts.confirmLabel) ? String(opts.confirmLabel) : t('ok');
  const alternate = !inputMode && present(opts.alternateLabel) && !!alternateBtn;
  if (alternateBtn) {
    alternateBtn.hidden = !alternate;
    alternateBtn.textContent = alternate ? String(opts.alternateLabel) : '';
  }

  const previousFocus = /** @type {(Element & HTMLOrSVGElement) | null} */ (document.activeElement);
  let done = false;

  const finish = (/** @type {boolean | 'alternate'} */ confirmed) => {
    if (done) return;
    done = true;
    cancelBtn.removeEventListener('click', onCancel);
    closeBtn.removeEventListener('click', onCancel);
    confirmBtn.removeEventListener('click', onConfirm);
    if (alternateBtn) alternateBtn.removeEventListener('click', onAlternate);
    overlay.removeEventListener('click', onOverlayClick);
    document.removeEventListener('keydown', onKey, true);
    overlay.hidden = true;
    let answer;
    if (inputMode) answer = confirmed ? input.value : null;
    else answer = confirmed;
    // Give the focus back to where it was (usually the terminal).
    if (previousFocus && previousFocus !== document.body && document.contains(previousFocus) &&
        typeof previousFocus.focus === 'function') {
      previousFocus.focus();
    }
    resolve(answer);
  };
  const onCancel = () => finish(false);
  const onConfirm = () => finish(true);
  const onAlternate = () => finish('alternate');
  const onOverlayClick = (/** @type {MouseEvent} */ ev) => {
    if (ev.target === overlay) finish(false);
  };
  const onKey = (/** @type {KeyboardEvent} */ ev) => {
    if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      finish(false);
    } else if (ev.key === 'Enter' && inputMode && document.activeElement === input) {
      ev.preventDefault();
      ev.stopPropagation();
      finish(true);
    }
  };

  cancelBtn.addEventListener('click', onCancel);
  closeBtn.addEventListener('click', onCancel);
  confirmBtn.addEventListener('click', onConfirm);
  if (alternate) alternateBtn.addEventListener('click', onAlternate);
  overlay.addEventListener('click', onOverlayClick);
  // Capture phase: the dialog sees the key even where a widget would stop it.
  document.addEventListener('keydown', onKey, true);
  overlay.hidden = false;

  requestAnimationFrame(() => {
    if (done) return;
    if (inputMode) {
      input.focus();
      input.select();
    } else {
      confirmBtn.focus();
    }
  });
}

// ---------------------------------------------------------------------------
// Context menu and controls

export function hideContextMenu() {
  const menu = $('contextMenu');
  if (!menu) return;
  menu.hidden = true;
  menu.replaceChildren();
}

// Fills the page's single context menu with entries {label, action, danger}
// and shows it at (x, y), kept `margin` pixels clear of the right and bottom
// edges. Each entry hides the menu before its action runs.
/**
 * @param {MenuEntry[]} entries
 * @param {number} x
 * @param {number} y
 * @param {number} marginX
 * @param {number} marginY
 */
export function showMenu(entries, x, y, marginX, marginY) {
  const menu = $('contextMenu');
  menu.replaceChildren();
  for (const entry of entries) {
    const item = document.createElement('button');
    item.type = 'button';
    item.className = 'context-menu-item' + (entry.danger ? ' danger' : '');
    item.setAttribute('role', 'menuitem');
    if (entry.id) item.dataset.action = entry.id;
    item.textContent = entry.label;
    if (entry.shortcut) {
      const keys = document.createElement('span');
      keys.className = 'context-menu-shortcut';
      keys.textContent = entry.shortcut;
      item.append(keys);
    }
    item.addEventListener('click', (ev) => {
      ev.stopPropagation();
      hideContextMenu();
      Promise.resolve()
        .then(() => entry.action())
        .catch((err) => (entry.onError ? entry.onError(err) : setStatus(errorText(err))));
    });
    menu.appendChild(item);
  }
  menu.style.left = Math.max(0, Math.min(x, window.innerWidth - marginX)) + 'px';
  menu.style.top = Math.max(0, Math.min(y, window.innerHeight - marginY)) + 'px';
  menu.hidden = false;
}

// Binds `fn` to `event` of element `id`; `argsFn` turns the event into the
// arguments. A failure, thrown or rejected, goes to the status line.
// (The `[] | unknown[]` bound makes `() => [false]` a tuple, not a boolean[].)
/**
 * @template {[] | unknown[]} A
 * @overload
 * @param {keyof PageElements} id
 * @param {string} event
 * @param {(...args: A) => unknown} fn
 * @param {(ev: Event) => A} argsFn
 * @returns {void}
 */
/**
 * @overload
 * @param {keyof PageElements} id
 * @param {string} event
 * @param {() => unknown} fn
 * @returns {void}
 */
/**
 * @param {keyof PageElements} id
 * @param {string} event
 * @param {(...args: unknown[]) => unknown} fn
 * @param {(ev: Event) => unknown[]} [argsFn]
 */
export function bindControl(id, event, fn, argsFn) {
  const el = $(id);
  if (!el) return;
  el.addEventListener(event, (ev) => {
    Promise.resolve()
      .then(() => fn(...(argsFn ? argsFn(ev) : [])))
      .catch((err) => setStatus(errorText(err)));
  });
}

// For the end-to-end tests: wraps one of this module's functions to watch
// its calls (and puts it back). The page itself never calls it.
/**
 * @param {string} name
 * @param {unknown} fn
 */
export function replaceForTests(name, fn) {
  if (name === 'setStatus') setStatus = /** @type {typeof setStatus} */ (fn);
  else throw new Error('core/ui.js cannot replace ' + name);
}
