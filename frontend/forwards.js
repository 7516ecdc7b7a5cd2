// Port forwards in the sidebar: under each profile that has forwards, one
// compact line per forward ("L 8080 → db:5432") with its state and live
// connection count, its failure in plain words, and one start/stop control
// for the profile. The states come from ListForwards at load and then from
// "forward:status" events; a forward the back end has not reported on is
// stopped. The editor's part is in forward_editor.js.

import { callBridge, hasBridgeMethod } from './core/bridge.js';
import { explainFailure, plainFailure } from './core/plain_errors.js';
import { state } from './core/state.js';
import { setStatus } from './core/ui.js';
import { errorText, formatBytes } from './core/util.js';
import { t } from './i18n.js';

/** @typedef {'local' | 'remote' | 'dynamic'} ForwardKind */

/** @type {Record<ForwardKind, string>} */
const KIND_LETTER = { local: 'L', remote: 'R', dynamic: 'D' };

/** @type {Map<string, ForwardStatus>} by statusKey */
const statuses = new Map();
/** @type {Map<string, 'starting' | 'stopping'>} by profile id: a start or stop under way */
const pending = new Map();
/** @type {Map<string, string>} by profile id: why the last start failed as a whole */
const startErrors = new Map();

/**
 * @param {string} profileID
 * @param {string} forwardID
 */
function statusKey(profileID, forwardID) {
  return profileID + '\n' + forwardID;
}

/** @param {unknown} kind @returns {ForwardKind} */
export function forwardKind(kind) {
  return kind === 'remote' || kind === 'dynamic' ? kind : 'local';
}

/** @param {Profile | null | undefined} profile @returns {Forward[]} */
export function profileForwards(profile) {
  return profile && Array.isArray(profile.forwards) ? profile.forwards.filter((f) => f && typeof f === 'object') : [];
}

// "host:port", with an IPv6 address in brackets.
/**
 * @param {string} host
 * @param {number | string} port
 */
export function hostPort(host, port) {
  const h = String(host || '');
  return (h.includes(':') ? '[' + h + ']' : h) + ':' + port;
}

// Where a forward listens, as written on its line: the port alone for the
// loopback default, the address with it when one was chosen.
/** @param {Forward} f */
function listenText(f) {
  const port = Number(f.bindPort) || 0;
  // A remote forward's port 0 is the server's choice.
  if (port === 0 && forwardKind(f.kind) === 'remote') {
    return f.bindAddress ? f.bindAddress + ' (' + t('forwardAnyPort') + ')' : t('forwardAnyPort');
  }
  return f.bindAddress ? hostPort(f.bindAddress, port) : String(port);
}

/**
 * The compact form of a forward: "L 8080 → db:5432", "R 0.0.0.0:9000 →
 * localhost:3000", "D 1080".
 * @param {Forward} f
 */
export function forwardSummary(f) {
  const kind = forwardKind(f.kind);
  const head = KIND_LETTER[kind] + ' ' + listenText(f);
  return kind === 'dynamic' ? head : head + ' → ' + hostPort(f.targetHost, Number(f.targetPort) || 0);
}

// The same in a sentence, for the line's tooltip.
/** @param {Forward} f */
function forwardSentence(f) {
  const kind = forwardKind(f.kind);
  const listen = listenText(f);
  const target = hostPort(f.targetHost, Number(f.targetPort) || 0);
  if (kind === 'dynamic') return t('forwardTitleDynamic', { listen });
  return t(kind === 'remote' ? 'forwardTitleRemote' : 'forwardTitleLocal', { listen, target });
}

/**
 * The last known state of a forward; a forward never reported on is stopped.
 * @param {string} profileID
 * @param {string} forwardID
 * @returns {ForwardStatus}
 */
export function forwardStatusOf(profileID, forwardID) {
  return statuses.get(statusKey(profileID, forwardID)) ||
    { profileID, id: forwardID, state: 'stopped', error: '', connections: 0, bytesIn: 0, bytesOut: 0 };
}

// Running: some forward of the profile listens. Its control then stops
// them; otherwise (all stopped, or all failed) it starts them again.
/** @param {Profile} profile */
function forwardsRunning(profile) {
  const id = String(profile.id || '');
  return profileForwards(profile).some((f) => forwardStatusOf(id, String(f.id || '')).state === 'listening');
}

// ---------------------------------------------------------------------------
// States from the back end

/** @param {unknown} s @returns {s is ForwardStatus} */
function isStatus(s) {
  return !!s && typeof s === 'object' && typeof (/** @type {ForwardStatus} */ (s)).profileID === 'string' &&
    typeof (/** @type {ForwardStatus} */ (s)).id === 'string';
}

// Every forward's state at once, at start-up and after the profiles are
// loaded again (a saved profile may have changed its forwards).
export async function loadForwardStatuses() {
  if (!hasBridgeMethod('ListForwards')) return;
  const list = await callBridge('ListForwards');
  statuses.clear();
  for (const s of Array.isArray(list) ? list : []) {
    if (isStatus(s)) statuses.set(statusKey(s.profileID, s.id), s);
  }
  for (const profile of state.profiles) if (profile && profile.id) updateForwardBlock(String(profile.id));
}

/** @param {ForwardStatus} payload */
export function handleForwardStatus(payload) {
  if (!isStatus(payload)) return;
  statuses.set(statusKey(payload.profileID, payload.id), payload);
  updateForwardBlock(payload.profileID);
}

// ---------------------------------------------------------------------------
// Start and stop

/** @param {Profile} profile */
export async function toggleForwards(profile) {
  const id = String(profile.id || '');
  if (!id || pending.has(id)) return;
  const name = String(profile.name || profile.host || id);
  const stop = forwardsRunning(profile);
  pending.set(id, stop ? 'stopping' : 'starting');
  startErrors.delete(id);
  updateForwardBlock(id);
  try {
    await callBridge(stop ? 'StopForwards' : 'StartForwards', id);
    setStatus(t(stop ? 'forwardsStopped' : 'forwardsStarted', { name }));
  } catch (err) {
    const text = err && typeof err === 'object' && 'message' in err ? String(err.message) : String(err);
    if (!stop) startErrors.set(id, text);
    setStatus(stop ? errorText(err) : t('forwardsStartFailed', { name, message: errorText(err) }));
  } finally {
    pending.delete(id);
    updateForwardBlock(id);
  }
}

// ---------------------------------------------------------------------------
// The sidebar's block

/**
 * Adds the forwards block to a profile's row, unless the profile has no
 * forwards. Its contents are filled again by updateForwardBlock, which the
 * status events call without drawing the whole list again.
 * @param {HTMLElement} row
 * @param {Profile} profile
 */
export function addForwardBlock(row, profile) {
  if (profileForwards(profile).length === 0) return;
  const block = document.createElement('div');
  block.className = 'profile-forwards';
  block.dataset.profileId = String(profile.id || '');
  const head = document.createElement('div');
  head.className = 'forwards-head';
  const label = document.createElement('span');
  label.className = 'forwards-label';
  const toggle = document.createElement('button');
  toggle.type = 'button';
  toggle.className = 'forwards-toggle';
  toggle.addEventListener('click', (ev) => {
    ev.stopPropagation();
    // The row's profile as last loaded: the block outlives a reload only
    // until the list is drawn again.
    const current = state.profiles.find((p) => p && p.id === profile.id) || profile;
    toggleForwards(current).catch((err) => setStatus(errorText(err)));
  });
  head.append(label, toggle);
  const lines = document.createElement('div');
  lines.className = 'forward-lines';
  block.append(head, lines);
  row.classList.add('has-forwards');
  row.append(block);
  fillForwardBlock(block, profile);
}

/** @param {string} profileID */
function updateForwardBlock(profileID) {
  const profile = state.profiles.find((p) => p && String(p.id) === profileID);
  if (!profile) return;
  const list = document.getElementById('profiles');
  if (!list) return;
  for (const block of /** @type {NodeListOf<HTMLElement>} */ (list.querySelectorAll('.profile-forwards'))) {
    if (block.dataset.profileId === profileID) fillForwardBlock(block, profile);
  }
}

/**
 * @param {HTMLElement} block
 * @param {Profile} profile
 */
function fillForwardBlock(block, profile) {
  const id = String(profile.id || '');
  const name = String(profile.name || profile.host || id);
  const label = /** @type {HTMLElement} */ (block.querySelector('.forwards-label'));
  const toggle = /** @type {HTMLButtonElement} */ (block.querySelector('.forwards-toggle'));
  const lines = /** @type {HTMLElement} */ (block.querySelector('.forward-lines'));
  label.textContent = t('forwardsHeading');

  const busy = pending.get(id);
  const running = forwardsRunning(profile);
  // The button stays the same element, so it keeps the focus while counts change.
  toggle.disabled = !!busy;
  toggle.textContent = busy ? t(busy === 'stopping' ? 'forwardsStopping' : 'forwardsStarting')
    : t(running ? 'forwardsStop' : 'forwardsStart');
  const title = t(running ? 'forwardsStopTitle' : 'forwardsStartTitle', { name });
  toggle.title = title;
  toggle.setAttribute('aria-label', title);
  toggle.classList.toggle('running', running);
  // The collapsed sidebar shows only the badge: it gets a mark instead.
  block.parentElement?.classList.toggle('forwarding', running);

  const forwards = profileForwards(profile);
  const shown = forwards.map((f) => forwardStatusOf(id, String(f.id || '')));
  /** @param {ForwardStatus} status */
  const errorOf = (status) => (status.error && status.state !== 'stopped' ? status.error : '');
  // A failure of the connection is every forward's: said once, below them
  // all; a forward's own failure is said below its line.
  /** @type {Map<string, number>} */
  const times = new Map();
  for (const status of shown) if (errorOf(status)) times.set(errorOf(status), (times.get(errorOf(status)) || 0) + 1);
  /** @type {string[]} */
  const shared = [...times.keys()].filter((text) => (times.get(text) || 0) > 1);
  const rows = [];
  forwards.forEach((f, i) => {
    const status = shown[i];
    const st = status.state === 'listening' || status.state === 'failed' ? status.state : 'stopped';
    const line = document.createElement('div');
    line.className = 'forward-line ' + st;
    line.dataset.forwardId = String(f.id || '');
    line.title = forwardSentence(f);
    const dot = document.createElement('span');
    dot.className = 'forward-dot';
    dot.setAttribute('aria-hidden', 'true');
    const summary = document.createElement('span');
    summary.className = 'forward-summary';
    summary.textContent = forwardSummary(f);
    // A listening forward shows its open connections; the others their state.
    const stateText = document.createElement('span');
    stateText.className = 'forward-state';
    const stateWord = t(st === 'listening' ? 'forwardStateListening' : st === 'failed' ? 'forwardStateFailed' : 'forwardStateStopped');
    if (st === 'listening') {
      const count = Math.max(0, Number(status.connections) || 0);
      stateText.textContent = t('forwardConnections', { count });
      stateText.title = stateWord + ' · ' +
        t('forwardTraffic', { count, in: formatBytes(status.bytesIn), out: formatBytes(status.bytesOut) });
    } else {
      stateText.textContent = stateWord;
    }
    line.append(dot, summary, stateText);
    rows.push(line);
    const error = errorOf(status);
    if (error && !shared.includes(error)) rows.push(errorLine(error));
  });
  for (const text of shared) rows.push(errorLine(text));
  // A start that failed as a whole (the connection, the login) says why once,
  // unless a forward says the same already.
  const whole = startErrors.get(id);
  if (whole && !busy && !times.has(whole)) rows.push(errorLine(whole));
  lines.replaceChildren(...rows);
}

// A failure in plain words, the back end's own text in the tooltip.
/** @param {string} text */
function errorLine(text) {
  const line = document.createElement('div');
  line.className = 'forward-error';
  line.textContent = plainFailure(text) || text;
  line.title = explainFailure(text);
  return line;
}
