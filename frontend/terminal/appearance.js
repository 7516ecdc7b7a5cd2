// How terminals look: font, size, scroll-back and colour scheme from the
// settings, applied to every open terminal when the settings change, and
// the window-wide zoom keys, whose size is kept in the settings.

import { callBridge, hasBridgeMethod } from '../core/bridge.js';
import { on } from '../core/events.js';
import { state } from '../core/state.js';
import { setStatus } from '../core/ui.js';
import { $, errorText } from '../core/util.js';
import { scheduleRepeatedTerminalResize } from './fit.js';
import { t } from '../i18n.js';

export const DEFAULT_FONT_FAMILY = '"JetBrains Mono", Menlo, Consolas, monospace';
export const DEFAULT_FONT_SIZE = 13;
export const MIN_FONT_SIZE = 8;
export const MAX_FONT_SIZE = 40;
export const DEFAULT_SCROLLBACK = 50000;
export const MIN_SCROLLBACK = 1000;
export const MAX_SCROLLBACK = 200000;
// A zoom is saved once the keys have rested this long.
const ZOOM_SAVE_DELAY_MS = 600;

/** @type {Record<'dark' | 'light', import('../vendor/xterm/xterm.mjs').ITheme>} */
export const TERMINAL_THEMES = {
  dark: {
    background: '#06111f',
    foreground: '#f8fbff',
    cursor: '#ffa600',
    selectionBackground: '#476788',
  },
  // xterm.js's default palette is made for a dark ground: yellow, white and
  // the bright colours are unreadable on white, so the light scheme brings
  // its own.
  light: {
    background: '#fbfcfe',
    foreground: '#1b2430',
    cursor: '#006bff',
    cursorAccent: '#fbfcfe',
    selectionBackground: '#b7d3f5',
    selectionInactiveBackground: '#d6e4f5',
    black: '#1b2430',
    red: '#c62828',
    green: '#2e7d32',
    yellow: '#8d6e00',
    blue: '#1565c0',
    magenta: '#8e24aa',
    cyan: '#00838f',
    white: '#6b7785',
    brightBlack: '#4a5563',
    brightRed: '#e53935',
    brightGreen: '#43a047',
    brightYellow: '#a67c00',
    brightBlue: '#1e88e5',
    brightMagenta: '#ab47bc',
    brightCyan: '#0097a7',
    brightWhite: '#3b4552',
  },
};

/**
 * @param {unknown} value
 * @param {number} low
 * @param {number} high
 * @param {number} fallback
 */
function clampNumber(value, low, high, fallback) {
  const n = typeof value === 'number' && Number.isFinite(value) ? Math.round(value) : NaN;
  return Number.isFinite(n) ? Math.min(high, Math.max(low, n)) : fallback;
}

// The terminal options the settings ask for (defaults until they load).
export function terminalLook() {
  const s = state.settings;
  const family = s && s.fontFamily ? String(s.fontFamily).trim() : '';
  /** @type {'dark' | 'light'} */
  const theme = s && s.theme === 'light' ? 'light' : 'dark';
  return {
    fontFamily: family || DEFAULT_FONT_FAMILY,
    fontSize: clampNumber(s && s.fontSize, MIN_FONT_SIZE, MAX_FONT_SIZE, DEFAULT_FONT_SIZE),
    scrollback: clampNumber(s && s.scrollbackPolicy, MIN_SCROLLBACK, MAX_SCROLLBACK, DEFAULT_SCROLLBACK),
    themeName: theme,
    theme: TERMINAL_THEMES[theme],
  };
}

// Applies the look to every open terminal; unchanged options are left
// alone (setting one makes xterm.js redraw).
export function applyTerminalLook() {
  const look = terminalLook();
  $('terminalHosts').classList.toggle('light', look.themeName === 'light');
  let resized = false;
  for (const session of state.sessions.values()) {
    const term = session.term;
    if (!term || session.disposed) continue;
    if (term.options.fontFamily !== look.fontFamily) {
      term.options.fontFamily = look.fontFamily;
      resized = true;
    }
    if (term.options.fontSize !== look.fontSize) {
      term.options.fontSize = look.fontSize;
      resized = true;
    }
    if (term.options.scrollback !== look.scrollback) term.options.scrollback = look.scrollback;
    if (term.options.theme !== look.theme) term.options.theme = look.theme;
  }
  if (resized) scheduleRepeatedTerminalResize();
}

let zoomSaveTimer = 0;

/** @param {number} size */
function saveFontSize(size) {
  if (zoomSaveTimer) clearTimeout(zoomSaveTimer);
  zoomSaveTimer = window.setTimeout(() => {
    zoomSaveTimer = 0;
    if (!state.settings || !hasBridgeMethod('UpdateSettings')) return;
    // The rest of the settings as last loaded or saved: only the size moves.
    const next = { ...state.settings, fontSize: size };
    callBridge('UpdateSettings', next)
      .then((saved) => {
        if (saved && state.settings) state.settings.fontSize = Number(saved.fontSize) || size;
      })
      .catch((err) => setStatus(errorText(err)));
  }, ZOOM_SAVE_DELAY_MS);
}

// Zooms the terminal font of the whole window: +1 or -1 px, or 0 for the
// default size.
/** @param {-1 | 0 | 1} step */
export function zoomTerminals(step) {
  const current = terminalLook().fontSize;
  const size = step === 0 ? DEFAULT_FONT_SIZE : Math.min(MAX_FONT_SIZE, Math.max(MIN_FONT_SIZE, current + step));
  if (state.settings) state.settings.fontSize = size;
  else return;
  applyTerminalLook();
  setStatus(t('zoomed', { size }));
  saveFontSize(size);
}

/**
 * The zoom keys: Ctrl+= (and Ctrl++), Ctrl+- and Ctrl+0. True when the key
 * was one of them and was handled.
 * @param {KeyboardEvent} ev
 */
export function handleZoomKey(ev) {
  if (!ev.ctrlKey || ev.altKey || ev.metaKey) return false;
  const key = ev.key;
  /** @type {-1 | 0 | 1 | null} */
  let step = null;
  if (key === '=' || key === '+') step = 1;
  else if (key === '-' || key === '_') step = -1;
  else if (key === '0' || (ev.code === 'Digit0' && !ev.shiftKey)) step = 0;
  if (step === null) return false;
  ev.preventDefault();
  zoomTerminals(step);
  return true;
}

export function bindTerminalLook() {
  on('settings-changed', applyTerminalLook);
}
