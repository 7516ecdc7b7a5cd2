// Links in terminal output: web addresses printed as text and OSC 8
// hyperlinks. Both are underlined under the pointer and open on Ctrl+click
// in the desktop's browser, through the back end, which opens nothing but
// http, https and mailto addresses and only right after a click. An OSC 8
// link's address is not on screen (the program chose the text), so it is
// shown, and confirmed, before it opens.

import { callBridge, hasBridgeMethod } from '../core/bridge.js';
import { confirmDialog, setStatus } from '../core/ui.js';
import { errorText } from '../core/util.js';
import { t } from '../i18n.js';
import { WebLinksAddon } from '../vendor/xterm/addon-web-links.mjs';

// Addresses the page hands on: the schemes a browser or mail program
// should get. Anything else (file:, javascript:, data:, custom handlers
// that run programs) stays put.
const OPENABLE_SCHEMES = /^(?:https?:\/\/|mailto:)/i;
// http(s) and mailto addresses in plain text; the ending drops punctuation
// that usually closes the sentence around the address, not the address.
const PRINTED_URL = /(?:https?:\/\/|mailto:)[^\s"'<>`{}|\\^]*[^\s"'<>`{}|\\^.,:;!?)\]]/;
// Longest address handed on; longer ones are not links a person clicks.
const MAX_URL_LENGTH = 4096;

/** @param {string} url */
export function openableURL(url) {
  const text = String(url || '');
  // eslint-disable-next-line no-control-regex
  return text.length > 0 && text.length <= MAX_URL_LENGTH && OPENABLE_SCHEMES.test(text) && !/[\x00-\x20\x7f]/.test(text);
}

// Called from inside the click's handler. The window request is the proof
// of a click the back end waits for: WebKit marks it as started by the
// user, which a script run by output could not fake. No window opens.
/** @param {string} url */
async function openURL(url) {
  if (!openableURL(url)) {
    setStatus(t('linkRefused'));
    return;
  }
  if (!hasBridgeMethod('OpenExternalURL')) return;
  window.open(url, '_blank', 'noopener');
  await callBridge('OpenExternalURL', url);
}

/** @param {MouseEvent} ev */
function withCtrl(ev) {
  return ev.ctrlKey && !ev.altKey && !ev.metaKey;
}

/** @param {HTMLElement | null | undefined} el */
function hoverTitle(el, /** @type {string} */ text) {
  if (el) el.title = text;
}

// The handler of OSC 8 hyperlinks for the terminal's options.
/** @returns {import('../vendor/xterm/xterm.mjs').ILinkHandler} */
export function terminalLinkHandler() {
  return {
    // Other schemes are underlined too (the program marked them as links)
    // but refused on click, with a word why.
    allowNonHttpProtocols: true,
    activate(ev, uri) {
      if (!withCtrl(ev)) return;
      if (!openableURL(uri)) {
        setStatus(t('linkRefused'));
        return;
      }
      confirmDialog(t('openLinkConfirm', { url: uri }))
        .then((yes) => (yes ? openURL(uri) : undefined))
        .catch((err) => setStatus(errorText(err)));
    },
    hover(ev, uri) {
      hoverTitle(/** @type {HTMLElement | null} */ (ev.target), uri + '\n' + t('linkHint'));
    },
    leave(ev) {
      hoverTitle(/** @type {HTMLElement | null} */ (ev.target), '');
    },
  };
}

// Printed addresses: the web-links addon finds and underlines them.
/** @param {Session} session */
export function attachLinks(session) {
  const term = session.term;
  if (!term || typeof WebLinksAddon !== 'function') return;
  const addon = new WebLinksAddon(
    (ev, uri) => {
      if (!withCtrl(ev)) return;
      openURL(uri).catch((err) => setStatus(errorText(err)));
    },
    {
      urlRegex: PRINTED_URL,
      hover: (ev, uri) => hoverTitle(/** @type {HTMLElement | null} */ (ev.target), uri + '\n' + t('linkHint')),
      leave: (ev) => hoverTitle(/** @type {HTMLElement | null} */ (ev.target), ''),
    },
  );
  term.loadAddon(addon);
}
