// The page's entry module: the document's translations, the sidebar toggle,
// the page-wide keys, and the start-up sequence that binds every control to
// the region that implements it.

import { handleTerminalHeld, handleTerminalNotice } from './durable.js';
import { hasBridgeMethod, provideToShell, runtime } from './core/bridge.js';
import { emit } from './core/events.js';
import { state, storeLocale } from './core/state.js';
import { bindControl, hideContextMenu, renderVersion, setStatus } from './core/ui.js';
import { $, errorText } from './core/util.js';
import { bindFileBrowser, switchPanel } from './files/panel.js';
import { handleTransferProgress } from './files/transfers.js';
import { scheduleRepeatedTerminalResize, scheduleTerminalResize } from './terminal/fit.js';
import { handleTerminalData, pageBacklog } from './terminal/output.js';
import { handleTerminalExit, handleTerminalStatus, openTerminal, reconnectActiveSession } from './terminal/session.js';
import { handleSSHHostKey, handleSSHPrompt, handleSSHPromptClosed } from './ssh_prompts.js';
import { renderActiveSession, renderSessionTabs, toggleBroadcast } from './terminal/tabs.js';
import { bindTerminalLook } from './terminal/appearance.js';
import { bindTerminalSearch } from './terminal/search.js';
import { handleShortcut } from './terminal/shortcuts.js';
import { renderAIControls, submitAIMessage, toggleAIDrawer, updateAIStatus } from './ai.js';
import { handleWindowCloseRequest } from './closing.js';
import { PRODUCT_URL, t } from './i18n.js';
import { bindProfileEditor, openProfileDialog } from './profile_editor.js';
import { loadProfiles, renderProfiles } from './profiles.js';
import { handleForwardStatus } from './forwards.js';
import { bindForwardEditor } from './forward_editor.js';
import { bindSSHConfigImport } from './ssh_config_import.js';
import { restoreWindowState, startRestoreSaving } from './restore.js';
import { bindSettingsDialog, loadSettings, noteActivity, openSettingsDialog, renderDangerRules } from './settings.js';

// ---------------------------------------------------------------------------
// Translations applied to the document

export function applyI18n() {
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

  renderProfiles();
  renderSessionTabs();
  renderActiveSession();
  renderDangerRules();
  renderAIControls();
  renderVersion();
}

export function toggleLanguage() {
  state.locale = state.locale === 'zh' ? 'en' : 'zh';
  storeLocale(state.locale);
  applyI18n();
}

// ---------------------------------------------------------------------------
// Sidebar, context menu, page-wide keys

export function toggleSidebar() {
  const sidebar = $('sidebar');
  const collapsed = !sidebar.classList.contains('collapsed');
  sidebar.classList.toggle('collapsed', collapsed);
  $('app').classList.toggle('sidebar-collapsed', collapsed);
  $('toggleSidebar').textContent = collapsed ? '›' : '‹';
  scheduleRepeatedTerminalResize();
  emit('layout-changed');
}

/** @param {boolean} collapsed */
function setSidebarCollapsed(collapsed) {
  if ($('sidebar').classList.contains('collapsed') !== collapsed) toggleSidebar();
}

/** @param {KeyboardEvent} ev */
function handleDocumentKeydown(ev) {
  const key = typeof ev.key === 'string' ? ev.key : '';
  // Outside the terminal too (the sidebar, the file panel); a dialog keeps
  // its keys.
  if (!document.querySelector('dialog[open]') && $('appDialogOverlay').hidden && handleShortcut(ev)) return;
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

// ---------------------------------------------------------------------------
// Start-up

function subscribeBridgeEvents() {
  const rt = runtime();
  if (!rt || typeof rt.subscribe !== 'function') return;
  rt.subscribe('terminal:data', handleTerminalData);
  rt.subscribe('terminal:status', handleTerminalStatus);
  rt.subscribe('terminal:exit', handleTerminalExit);
  rt.subscribe('terminal:held', handleTerminalHeld);
  rt.subscribe('terminal:notice', handleTerminalNotice);
  rt.subscribe('transfer:progress', (payload) => handleTransferProgress(payload));
  rt.subscribe('ssh:prompt', handleSSHPrompt);
  rt.subscribe('ssh:prompt-closed', handleSSHPromptClosed);
  rt.subscribe('ssh:hostkey', handleSSHHostKey);
  rt.subscribe('forward:status', handleForwardStatus);
}

function watchSizes() {
  window.addEventListener('resize', () => scheduleRepeatedTerminalResize());
  if (typeof ResizeObserver === 'function') {
    state.resizeObserver = new ResizeObserver(() => scheduleTerminalResize());
    state.resizeObserver.observe($('terminalHosts'));
  }
}

function startPage() {
  // 1-2. Events, what the window shell asks of the page, and size watching.
  subscribeBridgeEvents();
  provideToShell('backlog', pageBacklog);
  provideToShell('closeRequest', handleWindowCloseRequest);
  watchSizes();

  // 3. Profile editor (its module binds the form's own controls).
  bindControl('newProfile', 'click', openProfileDialog, () => [null]);
  bindProfileEditor();
  bindForwardEditor();
  bindSSHConfigImport();

  // 4. Terminal buttons and the profile search.
  $('localTerminal').addEventListener('click', () => {
    openTerminal('local').catch((err) => setStatus(errorText(err)));
  });
  $('reconnectTerminal').addEventListener('click', () => {
    reconnectActiveSession().catch((err) => setStatus(errorText(err)));
  });
  $('broadcastToggle').addEventListener('click', () => toggleBroadcast());
  $('profileSearch').addEventListener('input', () => renderProfiles());

  // 5. AI drawer, when the back end can answer it.
  if (hasBridgeMethod('RequestAICommand')) {
    bindControl('aiToggle', 'click', toggleAIDrawer);
    bindControl('aiClose', 'click', toggleAIDrawer, () => [false]);
    bindControl('aiForm', 'submit', submitAIMessage, (ev) => [ev]);
    bindControl('aiSessionSelect', 'change', updateAIStatus);
    // Ctrl+Enter sends; Enter alone stays a new line of the request.
    $('aiPrompt').addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' && ev.ctrlKey && !ev.altKey && !ev.shiftKey && !ev.metaKey) {
        ev.preventDefault();
        submitAIMessage(ev).catch((err) => setStatus(errorText(err)));
      }
    });
  } else {
    $('aiToggle').disabled = true;
  }

  // 6. Settings dialog and lock.
  bindControl('settingsButton', 'click', openSettingsDialog);
  bindSettingsDialog();

  // 7. User activity for the idle lock.
  for (const name of ['pointerdown', 'keydown', 'wheel', 'touchstart']) {
    document.addEventListener(name, () => noteActivity(), { passive: true, capture: true });
  }

  // 8. Language and sidebar.
  $('languageToggle').addEventListener('click', toggleLanguage);
  $('toggleSidebar').addEventListener('click', toggleSidebar);

  // 9. Panel buttons and the file browser.
  for (const button of /** @type {NodeListOf<HTMLButtonElement>} */ (document.querySelectorAll('#panelTabs [data-panel]'))) {
    button.addEventListener('click', () => {
      Promise.resolve()
        .then(() => switchPanel(button.dataset.panel))
        .catch((err) => setStatus(errorText(err)));
    });
  }
  bindFileBrowser();
  bindTerminalSearch();
  bindTerminalLook();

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

  // 12. Settings and profiles load side by side; then the tabs of the last
  // run come back (they need both), and from then on changes are saved.
  const loads = [];
  if (hasBridgeMethod('GetSettings')) {
    loads.push(Promise.resolve().then(loadSettings).catch((err) => setStatus(errorText(err))));
  }
  if (hasBridgeMethod('ListProfiles')) {
    loads.push(Promise.resolve().then(loadProfiles).catch((err) => setStatus(errorText(err))));
  }
  startRestoreSaving();
  Promise.all(loads)
    .then(() => restoreWindowState(setSidebarCollapsed))
    .catch((err) => setStatus(errorText(err)));
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', startPage);
} else {
  startPage();
}
