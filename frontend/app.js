// Page shell: the page state, the bridge accessors, the status line, the
// toast, the version labels, the generic dialog, the sidebar toggle, the
// page-wide keys and the start-up sequence that binds every handler.
// The other page scripts (i18n, guard, settings, profiles, terminal ...)
// are classic scripts loaded before this one; they share these globals.
'use strict';

const APP_VERSION = '1.0';
const TOAST_MS = 3200;

/** @type {PageState} */
const state = {
  profiles: [],
  activeProfile: null,
  editingProfile: null,
  settings: null,
  locked: false,
  lockTimer: 0,
  lastActivityAt: Date.now(),
  sessions: new Map(),
  sessionOrder: [],
  activeSessionID: '',
  locale: storedLocale(),
  aiDrawerOpen: false,
  aiMessages: [],
  aiPending: false,
  aiLastResponseID: 0,
  toastTimer: 0,
  resizeObserver: null,
  resizeFrame: 0,
};

// An element of the page by id: of its own type for an id in index.html
// (types/page-elements.d.ts), else an HTMLElement or null.
/**
 * @template {keyof PageElements} K
 * @overload
 * @param {K} id
 * @returns {PageElements[K]}
 */
/**
 * @overload
 * @param {string} id
 * @returns {HTMLElement | null}
 */
/** @param {string} id */
function $(id) {
  return document.getElementById(id);
}

// The one way into the back end's method table.
function backend() {
  return window.vantrelBridge || null;
}

function runtime() {
  return window.vantrelRuntime || null;
}

// True when the back end offers the named method. Parts of the back end that
// are not there yet simply lack their methods; the page must not call them.
/** @param {BridgeMethodName} name */
function hasBridgeMethod(name) {
  const table = backend();
  return !!table && typeof table[name] === 'function';
}

// Calls a bridge method; a missing method or a synchronous throw becomes a
// rejected promise like any other failure.
/**
 * @template {BridgeMethodName} M
 * @param {M} name
 * @param {Parameters<VantrelBridge[M]>} args
 * @returns {Promise<Awaited<ReturnType<VantrelBridge[M]>>>}
 */
function callBridge(name, ...args) {
  const table = backend();
  if (!table || typeof table[name] !== 'function') {
    return Promise.reject('bridge method is not available: ' + name);
  }
  try {
    // Still a call on the table: the cast's parentheses keep `this`.
    return Promise.resolve(
      /** @type {(...a: Parameters<VantrelBridge[M]>) => ReturnType<VantrelBridge[M]>} */ (table[name])(...args));
  } catch (err) {
    return Promise.reject(err);
  }
}

// A page-script function defined by another page script, or null when that
// script is not part of this build. Found by name, so unchecked: its
// arguments and its answer are whatever the caller makes of them.
/**
 * @param {string} name
 * @returns {((...args: any[]) => any) | null}
 */
function pageFunction(name) {
  const fn = /** @type {Record<string, unknown>} */ (/** @type {unknown} */ (window))[name];
  return typeof fn === 'function' ? /** @type {(...args: any[]) => any} */ (fn) : null;
}

/**
 * @param {string} name
 * @param {...unknown} args
 */
function callPageFunction(name, ...args) {
  const fn = pageFunction(name);
  return fn ? fn(...args) : undefined;
}

// ---------------------------------------------------------------------------
// Helpers

// The text shown for a failure: an error object's message, else the value.
/** @param {unknown} err */
function errorText(err) {
  if (err && typeof err === 'object' && 'message' in err && typeof err.message === 'string' && err.message !== '') {
    return err.message;
  }
  return String(err);
}

/** @param {number | null | undefined} value */
function formatBytes(value) {
  const n = Number(value === undefined || value === null ? 0 : value) || 0;
  if (n < 1024) return n + ' B';
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
  if (n < 1024 * 1024 * 1024) return (n / (1024 * 1024)).toFixed(1) + ' MB';
  return (n / (1024 * 1024 * 1024)).toFixed(1) + ' GB';
}

/** @param {string | null | undefined} id */
function shortID(id) {
  return String(id === undefined || id === null ? '' : id).slice(0, 8);
}

/** @param {unknown} value */
function escapeHTML(value) {
  if (value === undefined || value === null) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// ---------------------------------------------------------------------------
// Status line, toast, version

/** @param {string | null | undefined} text */
function setStatus(text) {
  const el = $('status');
  if (!el) return;
  const value = text === undefined || text === null ? '' : String(text);
  // Writing the same text again still costs a layout and a repaint. A line
  // too long for the bar can be read whole in its tooltip.
  if (el.textContent !== value) {
    el.textContent = value;
    el.title = value;
  }
}

/**
 * @param {string} message
 * @param {'ok' | 'error'} kind
 */
function showToast(message, kind) {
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

function renderVersion() {
  for (const el of document.querySelectorAll('[data-app-version]')) {
    el.textContent = 'v' + APP_VERSION;
  }
}

// ---------------------------------------------------------------------------
// Translations applied to the document

function applyI18n() {
  document.documentElement.lang = state.locale === 'zh' ? 'zh-CN' : 'en';
  document.title = t('title');
  // The attributes hold text keys (index.html's are checked with the texts).
  for (const el of /** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('[data-i18n]'))) {
    el.textContent = t(/** @type {TextKey} */ (el.dataset.i18n));
  }
  for (const el of /** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('[data-i18n-title]'))) {
    const text = t(/** @type {TextKey} */ (el.dataset.i18nTitle));
    el.title = text;
    if (el.hasAttribute('aria-label')) el.setAttribute('aria-label', text);
  }
  for (const el of /** @type {NodeListOf<HTMLInputElement | HTMLTextAreaElement>} */ (document.querySelectorAll('[data-i18n-placeholder]'))) {
    el.placeholder = t(/** @type {TextKey} */ (el.dataset.i18nPlaceholder));
  }
  const lang = $('languageToggle');
  if (lang) lang.textContent = t('langButton');

  callPageFunction('renderProfiles');
  renderSessionTabs();
  renderActiveSession();
  callPageFunction('renderDangerRules');
  callPageFunction('renderAIControls');
  renderVersion();
}

function toggleLanguage() {
  state.locale = state.locale === 'zh' ? 'en' : 'zh';
  storeLocale(state.locale);
  applyI18n();
}

// ---------------------------------------------------------------------------
// Generic dialog. One question at a time: a request made while a question is
// open waits until the open one is answered.

let appDialogQueue = Promise.resolve();

/**
 * @param {AppDialogOptions} [options]
 * @returns {Promise<AppDialogAnswer>}
 */
function showAppDialog(options) {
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
function confirmDialog(message, options) {
  return showAppDialog(Object.assign({}, options || {}, { message, input: false }));
}

/**
 * @param {string} message
 * @param {string | null} [defaultValue]
 * @param {AppDialogOptions} [options]
 */
function promptDialog(message, defaultValue, options) {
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
// Sidebar, context menu, page-wide keys

function toggleSidebar() {
  const sidebar = $('sidebar');
  const collapsed = !sidebar.classList.contains('collapsed');
  sidebar.classList.toggle('collapsed', collapsed);
  $('app').classList.toggle('sidebar-collapsed', collapsed);
  $('toggleSidebar').textContent = collapsed ? '›' : '‹';
  scheduleRepeatedTerminalResize();
}

function hideContextMenu() {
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
function showMenu(entries, x, y, marginX, marginY) {
  const menu = $('contextMenu');
  menu.replaceChildren();
  for (const entry of entries) {
    const item = document.createElement('button');
    item.type = 'button';
    item.className = 'context-menu-item' + (entry.danger ? ' danger' : '');
    item.setAttribute('role', 'menuitem');
    if (entry.id) item.dataset.action = entry.id;
    item.textContent = entry.label;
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

/** @param {KeyboardEvent} ev */
function handleDocumentKeydown(ev) {
  const key = typeof ev.key === 'string' ? ev.key : '';
  if ((ev.ctrlKey || ev.metaKey) && !ev.altKey && key.toLowerCase() === 'k') {
    ev.preventDefault();
    const search = $('profileSearch');
    search.focus();
    search.select();
    return;
  }
  if (key === 'Escape') {
    hideContextMenu();
    if (document.activeElement === $('profileSearch')) $('profileSearch').blur();
  }
}

/** @param {MouseEvent} ev */
function handleDocumentClick(ev) {
  const menu = $('contextMenu');
  if (menu && !menu.hidden && !menu.contains(/** @type {Node | null} */ (ev.target))) hideContextMenu();
}

// Binds `handler` to `event` of element `id` when the page script that
// implements it is present; otherwise the control is disabled, so a part of
// the program that is not built yet never calls into nothing.
/**
 * @param {string} id
 * @param {string} event
 * @param {string} fnName
 * @param {(ev: Event) => unknown[]} [argsFn]
 */
function bindOptional(id, event, fnName, argsFn) {
  const el = $(id);
  if (!el) return;
  const fn = pageFunction(fnName);
  if (!fn) {
    if ('disabled' in el) el.disabled = true;
    return;
  }
  el.addEventListener(event, (/** @type {Event} */ ev) => {
    Promise.resolve()
      .then(() => fn(...(argsFn ? argsFn(ev) : [])))
      .catch((err) => setStatus(errorText(err)));
  });
}

// ---------------------------------------------------------------------------
// Start-up

function subscribeBridgeEvents() {
  const rt = runtime();
  if (!rt || typeof rt.subscribe !== 'function') return;
  rt.subscribe('terminal:data', handleTerminalData);
  rt.subscribe('terminal:status', handleTerminalStatus);
  rt.subscribe('terminal:exit', handleTerminalExit);
  rt.subscribe('transfer:progress', (payload) => callPageFunction('handleTransferProgress', payload));
}

function watchSizes() {
  window.addEventListener('resize', () => scheduleRepeatedTerminalResize());
  if (typeof ResizeObserver === 'function') {
    state.resizeObserver = new ResizeObserver(() => scheduleTerminalResize());
    state.resizeObserver.observe($('terminalHosts'));
  }
}

function startPage() {
  // 1-2. Events and size watching.
  subscribeBridgeEvents();
  watchSizes();

  // 3. Profile editor (its script binds the form's own controls).
  bindOptional('newProfile', 'click', 'openProfileDialog', () => [null]);
  callPageFunction('bindProfileEditor');

  // 4. Terminal buttons and the profile search.
  $('localTerminal').addEventListener('click', () => {
    openTerminal('local').catch((err) => setStatus(errorText(err)));
  });
  $('reconnectTerminal').addEventListener('click', () => {
    reconnectActiveSession().catch((err) => setStatus(errorText(err)));
  });
  $('profileSearch').addEventListener('input', () => callPageFunction('renderProfiles'));

  // 5. AI drawer.
  const aiReady = !!pageFunction('toggleAIDrawer') && hasBridgeMethod('RequestAICommand');
  if (aiReady) {
    bindOptional('aiToggle', 'click', 'toggleAIDrawer');
    bindOptional('aiClose', 'click', 'toggleAIDrawer', () => [false]);
    bindOptional('aiForm', 'submit', 'submitAIMessage', (ev) => [ev]);
    bindOptional('aiSessionSelect', 'change', 'updateAIStatus');
  } else {
    $('aiToggle').disabled = true;
  }

  // 6. Settings dialog and lock.
  bindOptional('settingsButton', 'click', 'openSettingsDialog');
  callPageFunction('bindSettingsDialog');

  // 7. User activity for the idle lock.
  for (const name of ['pointerdown', 'keydown', 'wheel', 'touchstart']) {
    document.addEventListener(name, () => callPageFunction('noteActivity'), { passive: true, capture: true });
  }

  // 8. Language and sidebar.
  $('languageToggle').addEventListener('click', toggleLanguage);
  $('toggleSidebar').addEventListener('click', toggleSidebar);

  // 9. Panel buttons and the file browser.
  for (const button of /** @type {NodeListOf<HTMLButtonElement>} */ (document.querySelectorAll('#panelTabs [data-panel]'))) {
    button.addEventListener('click', () => {
      Promise.resolve()
        .then(() => callPageFunction('switchPanel', button.dataset.panel))
        .catch((err) => setStatus(errorText(err)));
    });
  }
  callPageFunction('bindFileBrowser');

  // 10. Page-wide keys and clicks.
  document.addEventListener('keydown', handleDocumentKeydown);
  document.addEventListener('click', handleDocumentClick);
  window.addEventListener('blur', hideContextMenu);
  // The splash shows the address; the window only ever shows this page.
  $('splashLink').href = PRODUCT_URL;
  $('splashLink').textContent = PRODUCT_URL.replace(/^https?:\/\//, '');
  $('splashLink').addEventListener('click', (ev) => ev.preventDefault());

  // 11. Labels, language, regions without a session.
  renderVersion();
  applyI18n();
  renderActiveSession();

  // 12. Settings and profiles load side by side.
  const loadSettings = pageFunction('loadSettings');
  if (loadSettings && hasBridgeMethod('GetSettings')) {
    Promise.resolve().then(loadSettings).catch((err) => setStatus(errorText(err)));
  }
  const loadProfiles = pageFunction('loadProfiles');
  if (loadProfiles && hasBridgeMethod('ListProfiles')) {
    Promise.resolve().then(loadProfiles).catch((err) => setStatus(errorText(err)));
  }
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', startPage);
} else {
  startPage();
}
