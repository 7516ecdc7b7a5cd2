// Failures in words a person can act on. The back end reports a failed
// connection in the forms of its SSH and network layers (src/ssh/dial.h,
// src/ssh/handshake.h), a port forward that cannot listen or connect in a
// few fixed forms, and a missing keyring in one fixed sentence
// (src/secret/keyring.h); this module recognises those forms, gives each a
// kind, and says it in the page's language. The back end's own text always
// stays as the detail, so nothing of it is lost.

import { jumpErrorText, t } from '../i18n.js';

/**
 * @typedef {'refused' | 'unresolved' | 'timeout' | 'unreachable' | 'handshakeTimeout' | 'hostKeyChanged' |
 *   'hostKeyRevoked' | 'hostKeyRefused' | 'wrongPassword' | 'keyRefused' | 'agentRefused' |
 *   'codeRefused' | 'moreAuth' | 'noKeyring' | 'jumpLoop' | 'forwardInUse' | 'forwardPrivileged' |
 *   'forwardNotHere' | 'forwardListen' | 'remoteForwardRefused' | 'forwardTargetRefused'} FailureKind
 * @typedef {{ kind: FailureKind, params: Record<string, string> }} Failure
 */

// "[publickey password]" → "publickey, password".
/** @param {string} list */
function methodList(list) {
  return list.trim().split(/\s+/).filter(Boolean).join(', ');
}

/**
 * The kind of a back-end failure text, with what its plain words need;
 * null for a text that is none of the known forms.
 * @param {string} text
 * @returns {Failure | null}
 */
export function classifyFailure(text) {
  const s = String(text || '');
  let m;
  if (s.includes('no keyring answers on the session bus')) return { kind: 'noKeyring', params: {} };
  if ((m = /the ProxyJump hosts of ~\/\.ssh\/config form a loop: (.*)$/.exec(s))) {
    return { kind: 'jumpLoop', params: { chain: m[1] } };
  }
  // A forward's listening socket: "127.0.0.1:5432 is already in use",
  // "cannot listen on 10.9.9.9:80: Permission denied".
  if ((m = /(\S+:\d+) is already in use/.exec(s))) return { kind: 'forwardInUse', params: { address: m[1] } };
  if ((m = /cannot listen on (\S+:(\d+)): (.*)$/.exec(s))) {
    const reason = m[3].trim();
    if (/permission denied/i.test(reason) && Number(m[2]) < 1024) {
      return { kind: 'forwardPrivileged', params: { address: m[1] } };
    }
    if (/cannot assign requested address/i.test(reason)) return { kind: 'forwardNotHere', params: { address: m[1] } };
    return { kind: 'forwardListen', params: { address: m[1], reason } };
  }
  if (/the server refused remote forwarding/.test(s)) return { kind: 'remoteForwardRefused', params: {} };
  if ((m = /the server refused forwarding to (\S+:\d+)/.exec(s))) {
    return { kind: 'forwardTargetRefused', params: { address: m[1] } };
  }
  // dial tcp 127.0.0.1:1: connect: connection refused
  if ((m = /dial tcp (\S+): connect: connection refused/i.exec(s))) {
    return { kind: 'refused', params: { address: m[1] } };
  }
  if ((m = /dial tcp (\S+): connect: (?:network is unreachable|no route to host)/i.exec(s))) {
    return { kind: 'unreachable', params: { address: m[1] } };
  }
  // dial tcp: lookup NAME: i/o timeout is a slow resolver, not a host.
  if ((m = /dial tcp: lookup (\S+): (?!i\/o timeout|operation was canceled)/.exec(s))) {
    return { kind: 'unresolved', params: { host: m[1] } };
  }
  if ((m = /dial tcp(?::? lookup)? (\S+?):? i\/o timeout/.exec(s))) {
    return { kind: 'timeout', params: { address: m[1] } };
  }
  if (/handshake failed: timed out after/.test(s)) return { kind: 'handshakeTimeout', params: {} };
  if (/handshake failed: .*key is revoked/.test(s)) return { kind: 'hostKeyRevoked', params: {} };
  if (/handshake failed: .*key mismatch/.test(s)) return { kind: 'hostKeyChanged', params: {} };
  if (/handshake failed: .*(?:knownhosts:|host key)/i.test(s)) return { kind: 'hostKeyRefused', params: {} };
  // ssh: unable to authenticate, attempted methods [password], no supported
  // methods remain; the server accepts [publickey password]
  if ((m = /unable to authenticate, attempted methods \[([^\]]*)\], ([^;]*)(?:; the server accepts \[([^\]]*)\])?/.exec(s))) {
    const attempted = methodList(m[1]);
    const accepted = methodList(m[3] || '');
    const params = { methods: accepted || '?' };
    if (/further methods/.test(m[2])) return { kind: 'moreAuth', params };
    if (/keyboard-interactive/.test(attempted)) return { kind: 'codeRefused', params };
    if (/agent/.test(attempted)) return { kind: 'agentRefused', params };
    if (/publickey/.test(attempted)) return { kind: 'keyRefused', params };
    return { kind: 'wrongPassword', params };
  }
  return null;
}

/** @type {Record<FailureKind, TextKey>} */
const KEYS = {
  refused: 'failRefused',
  unresolved: 'failUnresolved',
  timeout: 'failTimeout',
  unreachable: 'failUnreachable',
  handshakeTimeout: 'failHandshakeTimeout',
  hostKeyChanged: 'failHostKeyChanged',
  hostKeyRevoked: 'failHostKeyRevoked',
  hostKeyRefused: 'failHostKeyRefused',
  wrongPassword: 'failWrongPassword',
  keyRefused: 'failKeyRefused',
  agentRefused: 'failAgentRefused',
  codeRefused: 'failCodeRefused',
  moreAuth: 'failMoreAuth',
  noKeyring: 'failNoKeyring',
  jumpLoop: 'failJumpLoop',
  forwardInUse: 'failForwardInUse',
  forwardPrivileged: 'failForwardPrivileged',
  forwardNotHere: 'failForwardNotHere',
  forwardListen: 'failForwardListen',
  remoteForwardRefused: 'failRemoteForwardRefused',
  forwardTargetRefused: 'failForwardTargetRefused',
};

/**
 * The plain words for a failure text, or null when it is of no known form.
 * @param {string} text
 * @returns {string | null}
 */
export function plainFailure(text) {
  const f = classifyFailure(text);
  if (!f) return null;
  let plain = t(KEYS[f.kind], f.params);
  // Without the server's list the parenthesis would say nothing.
  if (f.params.methods === '?') plain = plain.replace(/\s*[(（][^()（）]*\?[)）]\s*$/, '');
  return plain;
}

/**
 * A failure text for the status line and dialogs: the plain words followed
 * by the back end's own text, or the text alone when it is of no known form.
 * @param {string} text
 */
export function explainFailure(text) {
  const s = String(text || '');
  // A jump chain that cannot be built says so whole, in the page's words.
  const jump = jumpErrorText(s);
  if (jump !== s) return jump;
  const plain = plainFailure(s);
  return plain ? plain + ' — ' + s : s;
}
