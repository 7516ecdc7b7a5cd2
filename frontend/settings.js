// Settings: the page's normalised copy of the back end's settings.
// The settings dialog and the idle lock build on this.

import { callBridge, hasBridgeMethod } from './core/bridge.js';
import { emit } from './core/events.js';
import { state } from './core/state.js';
import { bindControl, setStatus, showToast } from './core/ui.js';
import { $, errorText } from './core/util.js';
import { resumeSessionInput } from './terminal/input.js';
import {
  DEFAULT_FONT_SIZE, DEFAULT_SCROLLBACK, MAX_FONT_SIZE, MAX_SCROLLBACK, MIN_FONT_SIZE, MIN_SCROLLBACK, terminalLook,
} from './terminal/appearance.js';
import { dangerCommandGroups, selectedDangerRuleIDs } from './guard.js';
import { t } from './i18n.js';

/** @type {Record<string, {labelKey: TextKey, baseURL: string, model: string}>} */
const aiProviderTemplates = {
  custom: { labelKey: 'aiProviderCustom', baseURL: 'https://api.openai.com/v1', model: '' },
  deepseek: { labelKey: 'aiProviderDeepSeek', baseURL: 'https://api.deepseek.com', model: 'deepseek-v4-pro' },
  openai: { labelKey: 'aiProviderOpenAI', baseURL: 'https://api.openai.com/v1', model: 'gpt-5.5' },
};

/**
 * @param {unknown} value
 * @param {number} fallback
 */
function positiveNumber(value, fallback) {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : fallback;
}

/**
 * @param {Partial<AISettings> | null | undefined} value
 * @returns {AISettings}
 */
function normalizeAISettings(value) {
  const ai = value && typeof value === 'object' ? value : {};
  const provider = ai.provider ? String(ai.provider) : 'custom';
  const template = Object.prototype.hasOwnProperty.call(aiProviderTemplates, provider)
    ? aiProviderTemplates[provider]
    : aiProviderTemplates.custom;
  return {
    provider,
    enabled: ai.enabled === true,
    baseURL: ai.baseURL ? String(ai.baseURL) : template.baseURL,
    model: ai.model ? String(ai.model) : template.model,
    maxContextBytes: positiveNumber(ai.maxContextBytes, 12000),
    apiKeyConfigured: ai.apiKeyConfigured === true,
  };
}

/**
 * @param {Partial<AppSettings> | null | undefined} value
 * @returns {PageSettings}
 */
export function normalizeSettings(value) {
  const s = value && typeof value === 'object' ? value : {};
  return {
    theme: s.theme ? String(s.theme) : 'dark',
    fontFamily: s.fontFamily ? String(s.fontFamily) : 'JetBrains Mono, Menlo, Consolas, monospace',
    fontSize: positiveNumber(s.fontSize, 13),
    scrollbackPolicy: positiveNumber(s.scrollbackPolicy, 50000),
    defaultShell: s.defaultShell ? String(s.defaultShell) : '',
    dataDir: s.dataDir ? String(s.dataDir) : '',
    blockedCommandRuleIDs: Array.isArray(s.blockedCommandRuleIDs) ? s.blockedCommandRuleIDs.slice() : [],
    appLockEnabled: s.appLockEnabled === true,
    appLockTimeoutSeconds: positiveNumber(s.appLockTimeoutSeconds, 300),
    appLockPasswordHash: s.appLockPasswordHash ? String(s.appLockPasswordHash) : '',
    // On unless switched off: settings from before the switch existed keep logging.
    sessionLogsEnabled: s.sessionLogsEnabled !== false,
    // On unless switched off: settings written before it existed keep asking.
    askBeforeClosing: s.askBeforeClosing !== false,
    copyOnSelect: s.copyOnSelect === true,
    // On unless switched off: settings written before it existed restore.
    restoreSessions: s.restoreSessions !== false,
    ai: normalizeAISettings(s.ai),
  };
}

export async function loadSettings() {
  const answer = await callBridge('GetSettings');
  state.settings = normalizeSettings(answer);
  renderDangerRules();
  emit('settings-changed');
  syncLockTimer();
  // A program start (or a reload) with the lock on begins locked: closing a
  // locked window must not be a way past the lock.
  if (!state.lockStartChecked) {
    state.lockStartChecked = true;
    if (lockArmed() && !state.locked) lockApp();
  }
}

// ---------------------------------------------------------------------------
// Settings dialog

/** @param {DangerRule} rule */
function dangerRuleLabelText(rule) {
  return rule.label;
}

export function renderDangerRules() {
  const list = $('dangerRulesList');
  if (!list) return;
  const ticked = new Set(selectedDangerRuleIDs());
  const sections = [];
  for (const group of dangerCommandGroups) {
    const section = document.createElement('section');
    section.className = 'danger-rule-group';
    section.dataset.group = group.id;
    const heading = document.createElement('h4');
    heading.textContent = t(group.labelKey);
    const grid = document.createElement('div');
    grid.className = 'danger-rule-grid';
    for (const rule of group.rules) {
      const label = document.createElement('label');
      label.className = 'danger-rule';
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.name = 'blockedCommandRuleIDs';
      box.value = rule.id;
      box.checked = ticked.has(rule.id);
      const text = document.createElement('span');
      text.textContent = dangerRuleLabelText(rule);
      label.append(box, text);
      grid.append(label);
    }
    section.append(heading, grid);
    sections.push(section);
  }
  list.replaceChildren(...sections);
}

function dangerRuleBoxes() {
  const list = $('dangerRulesList');
  return list ? Array.from(/** @type {NodeListOf<HTMLInputElement>} */ (list.querySelectorAll('input[name="blockedCommandRuleIDs"]'))) : [];
}

/** @param {boolean} ticked */
function setAllDangerRules(ticked) {
  for (const box of dangerRuleBoxes()) box.checked = !!ticked;
}

function populateLockSettings() {
  const s = normalizeSettings(state.settings);
  $('appLockEnabled').checked = s.appLockEnabled;
  $('appLockTimeoutSeconds').value = String(s.appLockTimeoutSeconds);
  $('appLockPassword').value = '';
  if ($('askBeforeClosing')) $('askBeforeClosing').checked = s.askBeforeClosing;
  if ($('restoreSessions')) $('restoreSessions').checked = s.restoreSessions;
}

function populateTerminalSettings() {
  const look = terminalLook();
  const s = normalizeSettings(state.settings);
  $('terminalFontFamily').value = s.fontFamily;
  $('terminalFontSize').value = String(look.fontSize);
  $('terminalScrollback').value = String(look.scrollback);
  $('terminalTheme').value = look.themeName;
  $('copyOnSelect').checked = s.copyOnSelect;
}

function populateSessionLogSettings() {
  const box = $('sessionLogsEnabled');
  if (box) box.checked = normalizeSettings(state.settings).sessionLogsEnabled;
}

function renderAIKeyStatus() {
  const status = $('aiKeyStatus');
  if (!status) return;
  // Kept as the element's translation key too, so a change of language
  // rewrites it like every other fixed text.
  status.dataset.i18n = normalizeSettings(state.settings).ai.apiKeyConfigured ? 'aiKeyConfigured' : 'aiKeyMissing';
  status.textContent = t(/** @type {TextKey} */ (status.dataset.i18n));
}

async function populateAISettings() {
  const ai = normalizeSettings(state.settings).ai;
  $('aiEnabled').checked = ai.enabled;
  $('aiProvider').value = Object.prototype.hasOwnProperty.call(aiProviderTemplates, ai.provider) ? ai.provider : 'custom';
  $('aiBaseURL').value = ai.baseURL;
  $('aiModel').value = ai.model;
  $('aiMaxContextBytes').value = String(ai.maxContextBytes);
  const keyField = $('aiAPIKey');
  keyField.value = '';
  // The key lives in the keyring; a build without the key methods simply
  // shows an empty field.
  if (hasBridgeMethod('GetAIAPIKey')) {
    try {
      const key = await callBridge('GetAIAPIKey');
      keyField.value = key === undefined || key === null ? '' : String(key);
    } catch (err) {
      setStatus(errorText(err));
    }
  }
  renderAIKeyStatus();
}

function applyAIProviderTemplate() {
  const template = aiProviderTemplates[$('aiProvider').value];
  if (!template) return;
  $('aiBaseURL').value = template.baseURL;
  if (template.model) $('aiModel').value = template.model;
}

export async function openSettingsDialog() {
  try {
    if (!state.settings) await loadSettings();
    renderDangerRules();
    populateLockSettings();
    populateSessionLogSettings();
    populateTerminalSettings();
    await populateAISettings();
    const dialog = $('settingsDialog');
    if (!dialog.open) dialog.showModal();
  } catch (err) {
    setStatus(errorText(err));
  }
}

function closeSettingsDialog() {
  const dialog = $('settingsDialog');
  if (dialog.open) dialog.close();
}

// The larger of `floor` and the field's number; `fallback` for an empty or
// unreadable field.
/**
 * @param {'appLockTimeoutSeconds' | 'aiMaxContextBytes' | 'terminalFontSize' | 'terminalScrollback'} id
 * @param {number} floor
 * @param {number} fallback
 * @param {number} [ceiling]
 */
function numberField(id, floor, fallback, ceiling = Infinity) {
  const raw = String($(id).value).trim();
  const value = raw === '' ? NaN : Number(raw);
  if (!Number.isFinite(value)) return fallback;
  return Math.min(ceiling, Math.max(floor, Math.round(value)));
}

/** @param {Event} [ev] */
async function saveSettingsFromDialog(ev) {
  if (ev && typeof ev.preventDefault === 'function') ev.preventDefault();
  let keyFailure = null;
  try {
    const next = normalizeSettings(state.settings);
    next.blockedCommandRuleIDs = dangerRuleBoxes().filter((box) => box.checked).map((box) => box.value);
    next.appLockEnabled = $('appLockEnabled').checked;
    next.appLockTimeoutSeconds = numberField('appLockTimeoutSeconds', 10, 300);
    if ($('sessionLogsEnabled')) next.sessionLogsEnabled = $('sessionLogsEnabled').checked;
    if ($('askBeforeClosing')) next.askBeforeClosing = $('askBeforeClosing').checked;
    if ($('restoreSessions')) next.restoreSessions = $('restoreSessions').checked;
    next.fontFamily = $('terminalFontFamily').value.trim() || next.fontFamily;
    next.fontSize = numberField('terminalFontSize', MIN_FONT_SIZE, DEFAULT_FONT_SIZE, MAX_FONT_SIZE);
    next.scrollbackPolicy = numberField('terminalScrollback', MIN_SCROLLBACK, DEFAULT_SCROLLBACK, MAX_SCROLLBACK);
    next.theme = $('terminalTheme').value === 'light' ? 'light' : 'dark';
    next.copyOnSelect = $('copyOnSelect').checked;
    next.ai = {
      enabled: $('aiEnabled').checked,
      provider: $('aiProvider').value || 'custom',
      baseURL: $('aiBaseURL').value.trim(),
      model: $('aiModel').value.trim(),
      maxContextBytes: numberField('aiMaxContextBytes', 1000, 12000),
      apiKeyConfigured: next.ai.apiKeyConfigured,
    };
    const password = $('appLockPassword').value;
    const apiKey = $('aiAPIKey').value.trim();
    if (password !== '') next.appLockPasswordHash = await hashPassword(password);
    if (next.appLockEnabled && !next.appLockPasswordHash) {
      const message = t('appLockPasswordRequired');
      setStatus(message);
      showToast(message, 'error');
      return;
    }
    state.settings = normalizeSettings(await callBridge('UpdateSettings', next));

    if (apiKey !== '' && hasBridgeMethod('StoreAIAPIKey')) {
      try {
        await callBridge('StoreAIAPIKey', apiKey);
        const stored = await callBridge('GetAIAPIKeyStatus');
        if (!stored) throw t('aiKeyMissing');
        state.settings.ai.apiKeyConfigured = true;
      } catch (err) {
        keyFailure = err;
      }
    }
  } catch (err) {
    const message = t('settingsSaveFailed', { message: errorText(err) });
    setStatus(message);
    showToast(message, 'error');
    return;
  }
  $('appLockPassword').value = '';
  closeSettingsDialog();
  syncLockTimer();
  emit('settings-changed');
  if (keyFailure !== null) {
    const message = t('aiKeySaveFailed', { message: errorText(keyFailure) });
    setStatus(message);
    showToast(message, 'error');
  } else {
    setStatus(t('settingsSaved'));
    showToast(t('settingsSaved'), 'ok');
  }
}

async function clearAIAPIKey() {
  try {
    await callBridge('DeleteAIAPIKey');
    if (state.settings) state.settings.ai.apiKeyConfigured = false;
    $('aiAPIKey').value = '';
    renderAIKeyStatus();
    emit('settings-changed');
    setStatus(t('aiKeyMissing'));
  } catch (err) {
    setStatus(errorText(err));
  }
}

// ---------------------------------------------------------------------------
// Lock password hashes. A new password is stored as
// "pbkdf2-sha256$<iterations>$<salt>$<hash>" with salt and hash in standard
// base64: salted, so equal passwords give different texts, and slow, so a
// copied config file does not give the password away cheaply. A plain
// SHA-256 in hexadecimal, as older versions wrote, is still accepted and is
// replaced by the salted form at the first unlock that proves it.

const LOCK_HASH_SCHEME = 'pbkdf2-sha256';
const LOCK_HASH_ITERATIONS = 600000;
const LOCK_SALT_BYTES = 16;
// A config file edited by hand must not freeze the page for minutes.
const LOCK_HASH_MAX_ITERATIONS = 10000000;

/** @param {Uint8Array} bytes */
function bytesToBase64(bytes) {
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text);
}

/** @param {string} text */
function base64ToBytes(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

/**
 * @param {string} text
 * @param {Uint8Array<ArrayBuffer>} salt
 * @param {number} iterations
 */
async function pbkdf2SHA256(text, salt, iterations) {
  const key = await crypto.subtle.importKey('raw', new TextEncoder().encode(String(text)), 'PBKDF2', false, ['deriveBits']);
  const bits = await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations }, key, 256);
  return new Uint8Array(bits);
}

/** @param {string} text */
async function legacyPasswordHash(text) {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(String(text)));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

/** @param {string} text */
export async function hashPassword(text) {
  const salt = crypto.getRandomValues(new Uint8Array(LOCK_SALT_BYTES));
  const hash = await pbkdf2SHA256(text, salt, LOCK_HASH_ITERATIONS);
  return [LOCK_HASH_SCHEME, String(LOCK_HASH_ITERATIONS), bytesToBase64(salt), bytesToBase64(hash)].join('$');
}

/** @param {string} hex */
function hexToBytes(hex) {
  const bytes = new Uint8Array(hex.length >> 1);
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(hex.substr(i * 2, 2), 16);
  return bytes;
}

/**
 * @param {Uint8Array} a
 * @param {Uint8Array} b
 */
export let sameBytes = function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
};

// {ok, upgrade}: whether the text is the password of the stored hash, and
// whether that hash is of the old unsalted kind that should be replaced.
/**
 * @param {string} text
 * @param {string | null | undefined} stored
 * @returns {Promise<{ok: boolean, upgrade: boolean}>}
 */
export let verifyPassword = async function verifyPassword(text, stored) {
  const hash = String(stored || '');
  const parts = hash.split('$');
  if (parts.length === 4 && parts[0] === LOCK_HASH_SCHEME) {
    const iterations = /^[1-9][0-9]*$/.test(parts[1]) ? Number(parts[1]) : 0;
    if (iterations < 1 || iterations > LOCK_HASH_MAX_ITERATIONS) return { ok: false, upgrade: false };
    let salt;
    let expected;
    try {
      salt = base64ToBytes(parts[2]);
      expected = base64ToBytes(parts[3]);
    } catch {
      return { ok: false, upgrade: false };
    }
    // Only a non-empty password is ever hashed this way (an empty field
    // keeps the old password), and WebKit refuses PBKDF2 over empty text.
    if (expected.length !== 32 || String(text) === '') return { ok: false, upgrade: false };
    const ok = sameBytes(await pbkdf2SHA256(text, salt, iterations), expected);
    return { ok, upgrade: ok && iterations < LOCK_HASH_ITERATIONS };
  }
  if (/^[0-9a-fA-F]{64}$/.test(hash)) {
    // Compared as bytes in constant time, as the salted form is: how far a
    // guess matches must not show in how long the answer takes.
    const ok = sameBytes(hexToBytes(await legacyPasswordHash(text)), hexToBytes(hash));
    return { ok, upgrade: ok };
  }
  return { ok: false, upgrade: false };
};

/** @param {string} text */
async function upgradeLockPasswordHash(text) {
  const next = normalizeSettings(state.settings);
  next.appLockPasswordHash = await hashPassword(text);
  state.settings = normalizeSettings(await callBridge('UpdateSettings', next));
}

// ---------------------------------------------------------------------------
// Idle lock

function lockArmed() {
  const s = state.settings;
  return !!s && s.appLockEnabled === true && !!s.appLockPasswordHash;
}

export function noteActivity() {
  if (!state.locked) state.lastActivityAt = Date.now();
}

function syncLockTimer() {
  if (state.lockTimer) {
    clearInterval(state.lockTimer);
    state.lockTimer = 0;
  }
  if (lockArmed()) {
    state.lastActivityAt = Date.now();
    state.lockTimer = setInterval(checkIdleLock, 1000);
  }
}

function checkIdleLock() {
  if (!lockArmed() || state.locked) return;
  // Armed, so the settings are there.
  const settings = /** @type {PageSettings} */ (state.settings);
  const limitMs = Math.max(10, Number(settings.appLockTimeoutSeconds) || 0) * 1000;
  if (Date.now() - state.lastActivityAt >= limitMs) lockApp();
}

// Elements made inert by the lock, and only those: unlocking must not wake
// what something else put to sleep.
/** @type {HTMLElement[]} */
let lockInertElements = [];

// Everything beside the lock overlay, on every level up to the body, stops
// taking pointers, keys and the focus. The modal overlay alone does not
// achieve this in WebKit: a modal dialog that was already open underneath
// still accepts the focus.
/** @param {boolean} on */
export function setPageInert(on) {
  for (const el of lockInertElements) el.inert = false;
  lockInertElements = [];
  if (!on) return;
  for (let node = /** @type {HTMLElement} */ ($('lockOverlay')); node && node.parentElement && node !== document.body; node = node.parentElement) {
    for (const sibling of /** @type {HTMLCollectionOf<HTMLElement>} */ (node.parentElement.children)) {
      if (sibling === node || sibling.inert || sibling.tagName === 'SCRIPT') continue;
      sibling.inert = true;
      lockInertElements.push(sibling);
    }
  }
}

// The overlay is a modal dialog: shown with showModal it sits in the top
// layer above every other dialog, open ones included.
export let lockApp = function lockApp() {
  state.locked = true;
  const overlay = $('lockOverlay');
  const error = $('lockError');
  error.hidden = true;
  error.textContent = '';
  $('lockPasswordInput').value = '';
  overlay.hidden = false;
  setPageInert(true);
  if (!overlay.open) overlay.showModal();
  renderLockWait();
  requestAnimationFrame(() => {
    if (state.locked) $('lockPasswordInput').focus();
  });
};

// Wrong passwords: the first few cost nothing, then every further attempt
// waits 1, 2, 4 ... up to 30 seconds. The count survives a restart of the
// program (in the web view's local storage), so restarting does not reset it.
const LOCK_FREE_ATTEMPTS = 5;
const LOCK_MAX_DELAY_SECONDS = 30;
const LOCK_FAILURES_STORAGE_KEY = 'vantrel-terminal-lock-failures';

// Seconds to wait before the next attempt after `failures` wrong passwords
// in a row.
/** @param {number} failures */
export function lockRetryDelaySeconds(failures) {
  const over = Math.floor(Number(failures) || 0) - LOCK_FREE_ATTEMPTS;
  if (over < 0) return 0;
  return Math.min(LOCK_MAX_DELAY_SECONDS, 2 ** Math.min(over, 30));
}

/** @returns {{count: number, at: number}} */
export function readLockFailures() {
  try {
    const saved = JSON.parse(window.localStorage.getItem(LOCK_FAILURES_STORAGE_KEY) || 'null');
    if (saved && Number.isInteger(saved.count) && saved.count > 0 && Number.isFinite(saved.at)) return saved;
  } catch (_) {
    // Unreadable storage counts as no failures.
  }
  return { count: 0, at: 0 };
}

/** @param {{count: number, at: number}} value */
export function writeLockFailures(value) {
  try {
    if (value.count > 0) window.localStorage.setItem(LOCK_FAILURES_STORAGE_KEY, JSON.stringify(value));
    else window.localStorage.removeItem(LOCK_FAILURES_STORAGE_KEY);
  } catch (_) {
    // Without storage the count lives as long as the page.
  }
}

// Milliseconds until the next attempt may be made (0: now).
/** @param {number} now */
export function lockWaitMs(now) {
  const failures = readLockFailures();
  const until = failures.at + lockRetryDelaySeconds(failures.count) * 1000;
  // A clock set back must not stretch the wait beyond its length.
  return Math.max(0, Math.min(until - now, lockRetryDelaySeconds(failures.count) * 1000));
}

let lockWaitTimer = 0;

// Shows the wait on the panel, counting down, with Unlock disabled until it
// is over.
export function renderLockWait() {
  clearTimeout(lockWaitTimer);
  lockWaitTimer = 0;
  const button = $('unlockButton');
  const error = $('lockError');
  const wait = state.locked ? lockWaitMs(Date.now()) : 0;
  if (wait <= 0) {
    if (!unlockRunning) button.disabled = false;
    if (error.dataset.wait === '1') {
      error.dataset.wait = '';
      error.textContent = t('unlockFailed');
    }
    return;
  }
  button.disabled = true;
  error.dataset.wait = '1';
  error.textContent = t('unlockWait', { seconds: Math.ceil(wait / 1000) });
  error.hidden = false;
  lockWaitTimer = setTimeout(renderLockWait, Math.min(1000, wait % 1000 || 1000));
}

export let unlockRunning = false;

export async function unlockApp() {
  if (!state.locked || unlockRunning) return;
  if (lockWaitMs(Date.now()) > 0) {
    renderLockWait();
    return;
  }
  unlockRunning = true;
  const input = $('lockPasswordInput');
  const button = $('unlockButton');
  const text = input.value;
  button.disabled = true;
  let verdict = { ok: false, upgrade: false };
  try {
    verdict = await verifyPassword(text, state.settings ? state.settings.appLockPasswordHash : '');
  } catch (err) {
    setStatus(errorText(err));
  } finally {
    unlockRunning = false;
    button.disabled = false;
  }
  if (!state.locked) return;
  if (!verdict.ok) {
    const failures = readLockFailures();
    writeLockFailures({ count: failures.count + 1, at: Date.now() });
    const error = $('lockError');
    error.textContent = t('unlockFailed');
    error.hidden = false;
    renderLockWait();
    input.focus();
    input.select();
    return;
  }
  writeLockFailures({ count: 0, at: 0 });
  renderLockWait();
  state.locked = false;
  const overlay = $('lockOverlay');
  // Awake first, so that closing can give the focus back to where it was.
  setPageInert(false);
  if (overlay.open) overlay.close();
  overlay.hidden = true;
  input.value = '';
  state.lastActivityAt = Date.now();
  resumeSessionInput();
  if (verdict.upgrade) {
    upgradeLockPasswordHash(text).catch((err) => setStatus(errorText(err)));
  }
}

function lockPanelFocusables() {
  return [$('lockPasswordInput'), $('unlockButton')].filter((el) => el && !el.disabled);
}

// Runs before every other key listener of the page (window, capture phase).
// While locked no key travels on: not to the page-wide shortcuts, not to a
// dialog's own key listener underneath, not to a terminal. The lock panel's
// own keys are handled here; typing into its field is the default action,
// which still happens.
/** @param {KeyboardEvent} ev */
function handleLockedKey(ev) {
  if (!state.locked) return;
  ev.stopImmediatePropagation();
  if (ev.type !== 'keydown') return;
  if (ev.key === 'Escape') {
    ev.preventDefault();
  } else if (ev.key === 'Enter' && ev.target === $('lockPasswordInput')) {
    ev.preventDefault();
    unlockApp();
  } else if (ev.key === 'Tab') {
    ev.preventDefault();
    const items = lockPanelFocusables();
    if (items.length === 0) return;
    const at = items.indexOf(/** @type {HTMLInputElement | HTMLButtonElement} */ (document.activeElement));
    const step = ev.shiftKey ? -1 : 1;
    const next = at < 0 ? 0 : (at + step + items.length) % items.length;
    items[next].focus();
  }
}

export function bindSettingsDialog() {
  const form = $('settingsForm');
  if (form) form.addEventListener('submit', (ev) => { saveSettingsFromDialog(ev); });
  bindControl('cancelSettings', 'click', closeSettingsDialog);
  bindControl('aiProvider', 'change', applyAIProviderTemplate);
  bindControl('clearAIKey', 'click', clearAIAPIKey);
  bindControl('selectAllDangerRules', 'click', setAllDangerRules, () => [true]);
  bindControl('clearDangerRules', 'click', setAllDangerRules, () => [false]);
  bindControl('unlockButton', 'click', unlockApp);
  // Without the keyring methods the key cannot be kept or cleared.
  if ($('clearAIKey') && !hasBridgeMethod('DeleteAIAPIKey')) $('clearAIKey').disabled = true;
  if ($('aiAPIKey') && !hasBridgeMethod('StoreAIAPIKey')) $('aiAPIKey').disabled = true;

  for (const type of /** @type {const} */ (['keydown', 'keypress', 'keyup'])) window.addEventListener(type, handleLockedKey, true);
  const overlay = $('lockOverlay');
  if (overlay) {
    // Escape must not close the lock; should the dialog close anyway, it
    // comes straight back while the page is locked.
    overlay.addEventListener('cancel', (ev) => ev.preventDefault());
    overlay.addEventListener('close', () => {
      if (state.locked) overlay.showModal();
    });
  }
}

// For the end-to-end tests: wraps one of this module's functions to watch
// its calls (and puts it back). The page itself never calls it.
/**
 * @param {string} name
 * @param {unknown} fn
 */
export function replaceForTests(name, fn) {
  if (name === 'lockApp') lockApp = /** @type {typeof lockApp} */ (fn);
  else if (name === 'verifyPassword') verifyPassword = /** @type {typeof verifyPassword} */ (fn);
  else if (name === 'sameBytes') sameBytes = /** @type {typeof sameBytes} */ (fn);
  else throw new Error('settings.js cannot replace ' + name);
}
