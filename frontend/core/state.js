// The page's state: one object that every region reads and writes (profiles,
// sessions, settings, the lock, the AI drawer), and the stored language it
// starts with.

const LOCALE_STORAGE_KEY = 'vantrel-terminal-locale';

/** @type {PageState} */
export const state = {
  profiles: [],
  activeProfile: null,
  editingProfile: null,
  settings: null,
  locked: false,
  lockTimer: 0,
  lastActivityAt: Date.now(),
  sessions: new Map(),
  sessionOrder: [],
  tabs: [],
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

// The stored language, or `en` when nothing usable can be read.
export function storedLocale() {
  try {
    const value = window.localStorage.getItem(LOCALE_STORAGE_KEY);
    return value === null || value === undefined || value === '' ? 'en' : String(value);
  } catch (_) {
    return 'en';
  }
}

/** @param {string} locale */
export function storeLocale(locale) {
  try {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, locale);
  } catch (_) {
    // Storage refused (private mode, quota): the choice lasts for this run only.
  }
}
