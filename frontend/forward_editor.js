// The profile editor's list of port forwards: one row per forward (kind,
// where it listens, where it leads, whether a tab starts it), checked in the
// page before the profile is saved. The rows' fields carry no form names, so
// the editor's FormData never sees them; readForwardRows gives the list
// the profile is saved with.

import { $ } from './core/util.js';
import { t } from './i18n.js';
import { forwardKind, hostPort } from './forwards.js';

/**
 * What a row holds, as typed.
 * @typedef {{ kind: string, bindAddress: string, bindPort: string, targetHost: string, targetPort: string,
 *   autoStart: boolean }} ForwardFields
 * @typedef {'bindAddress' | 'bindPort' | 'targetHost' | 'targetPort'} ForwardField
 * @typedef {{ index: number, field: ForwardField, message: string }} ForwardProblem
 */

/** @type {import('./forwards.js').ForwardKind[]} */
const KINDS = ['local', 'remote', 'dynamic'];
/** @type {Record<import('./forwards.js').ForwardKind, TextKey>} */
const KIND_TEXT = { local: 'forwardKindLocal', remote: 'forwardKindRemote', dynamic: 'forwardKindDynamic' };

// Once a save was refused, the rows are checked again at every change, so a
// message goes away as soon as its field is right.
let problemsShown = false;
// Told the first problem ('' for none) after every check.
/** @type {(first: string) => void} */
let problemsChecked = () => {};

/** @param {(first: string) => void} fn */
export function onForwardProblemsChecked(fn) {
  problemsChecked = fn;
}

export function bindForwardEditor() {
  const add = $('addForward');
  if (!add) return;
  add.addEventListener('click', () => {
    const row = addForwardRow(null);
    /** @type {HTMLInputElement | null} */ (row.querySelector('[data-fw="bindPort"]'))?.focus();
  });
}

/** @param {Forward[]} forwards */
export function fillForwardRows(forwards) {
  problemsShown = false;
  $('forwardRows').replaceChildren();
  for (const f of forwards) addForwardRow(f);
  updateEmptyNote();
}

function updateEmptyNote() {
  $('forwardsNone').hidden = $('forwardRows').children.length > 0;
}

/**
 * @param {HTMLElement} row
 * @param {string} name
 */
function rowField(row, name) {
  return /** @type {HTMLInputElement | HTMLSelectElement} */ (row.querySelector('[data-fw="' + name + '"]'));
}

/**
 * A labelled field of a row.
 * @param {string} cls
 * @param {HTMLElement} control
 */
function labelled(cls, control) {
  const label = document.createElement('label');
  label.className = 'field ' + cls;
  const span = document.createElement('span');
  span.className = 'fw-label';
  label.append(span, control);
  return label;
}

/**
 * @param {string} name
 * @param {string} value
 * @param {string} [mode]
 */
function textInput(name, value, mode) {
  const input = document.createElement('input');
  input.type = 'text';
  input.dataset.fw = name;
  input.value = value;
  input.autocomplete = 'off';
  input.spellcheck = false;
  if (mode) input.inputMode = mode;
  return input;
}

/**
 * Adds a row for `f` (a new, empty local forward when null) and answers it.
 * @param {Forward | null} f
 */
export function addForwardRow(f) {
  const row = document.createElement('div');
  row.className = 'forward-row';
  row.dataset.forwardId = f ? String(f.id || '') : '';

  const kind = document.createElement('select');
  kind.dataset.fw = 'kind';
  for (const k of KINDS) {
    const option = document.createElement('option');
    option.value = k;
    kind.append(option);
  }
  kind.value = forwardKind(f && f.kind);
  const port = (/** @type {number | undefined} */ n) => (f && (Number(n) > 0 || (n === 0 && forwardKind(f.kind) === 'remote')) ? String(n) : '');
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'icon-button fw-remove';
  remove.textContent = '×';
  remove.addEventListener('click', () => {
    row.remove();
    updateEmptyNote();
    if (problemsShown) checkForwardRows();
  });
  const auto = document.createElement('label');
  auto.className = 'check fw-auto';
  const autoBox = document.createElement('input');
  autoBox.type = 'checkbox';
  autoBox.dataset.fw = 'autoStart';
  autoBox.checked = !!(f && f.autoStart);
  const autoText = document.createElement('span');
  autoText.className = 'fw-auto-text';
  auto.append(autoBox, autoText);
  const open = document.createElement('p');
  open.className = 'note fw-open';
  open.hidden = true;
  const problem = document.createElement('p');
  problem.className = 'fw-problem';
  problem.setAttribute('role', 'alert');
  problem.hidden = true;

  row.append(
    labelled('fw-kind', kind),
    labelled('fw-bind-address', textInput('bindAddress', f ? String(f.bindAddress || '') : '')),
    labelled('fw-bind-port', textInput('bindPort', port(f ? f.bindPort : undefined), 'numeric')),
    remove,
    labelled('fw-target-host', textInput('targetHost', f ? String(f.targetHost || '') : '')),
    labelled('fw-target-port', textInput('targetPort', port(f ? f.targetPort : undefined), 'numeric')),
    auto, open, problem,
  );
  kind.addEventListener('change', () => {
    renderForwardRow(row);
    if (problemsShown) checkForwardRows();
  });
  row.addEventListener('input', () => {
    updateOpenNote(row);
    if (problemsShown) checkForwardRows();
  });
  $('forwardRows').append(row);
  renderForwardRow(row);
  updateEmptyNote();
  return row;
}

// Texts of every row in the page's language (called with the rest of the
// profile list at every change of language).
export function renderForwardRowTexts() {
  const rows = $('forwardRows');
  if (!rows) return;
  for (const row of /** @type {HTMLCollectionOf<HTMLElement>} */ (rows.children)) renderForwardRow(row);
  if (problemsShown) checkForwardRows();
}

// Labels, hints and which fields show follow the row's kind: a local or
// SOCKS forward listens on this computer, a remote one on the server; a
// SOCKS proxy has no target.
/** @param {HTMLElement} row */
function renderForwardRow(row) {
  const kind = forwardKind(rowField(row, 'kind').value);
  const select = /** @type {HTMLSelectElement} */ (rowField(row, 'kind'));
  for (const option of select.options) option.textContent = t(KIND_TEXT[forwardKind(option.value)]);
  const labels = /** @type {NodeListOf<HTMLElement>} */ (row.querySelectorAll('.fw-label'));
  const [kindLabel, addressLabel, portLabel, targetLabel, targetPortLabel] = labels;
  kindLabel.textContent = t('forwardKind');
  addressLabel.textContent = t(kind === 'remote' ? 'forwardListenServer' : kind === 'dynamic' ? 'forwardSocksHere' : 'forwardListenHere');
  portLabel.textContent = t('forwardPort');
  targetLabel.textContent = t(kind === 'remote' ? 'forwardTargetFromHere' : 'forwardTargetViaServer');
  targetPortLabel.textContent = t('forwardPort');
  /** @type {HTMLInputElement} */ (rowField(row, 'bindAddress')).placeholder = t(kind === 'remote' ? 'forwardOnlyServer' : 'forwardOnlyHere');
  /** @type {HTMLInputElement} */ (rowField(row, 'bindPort')).placeholder = kind === 'remote' ? t('forwardServerPicks') : '';
  /** @type {HTMLInputElement} */ (rowField(row, 'targetHost')).placeholder = t('forwardTargetPlaceholder');
  for (const cls of ['fw-target-host', 'fw-target-port']) {
    const field = /** @type {HTMLElement} */ (row.querySelector('.' + cls));
    field.hidden = kind === 'dynamic';
    /** @type {HTMLInputElement} */ (field.querySelector('input')).disabled = kind === 'dynamic';
  }
  /** @type {HTMLElement} */ (row.querySelector('.fw-auto-text')).textContent = t('forwardAutoStart');
  const remove = /** @type {HTMLElement} */ (row.querySelector('.fw-remove'));
  remove.title = t('removeForward');
  remove.setAttribute('aria-label', t('removeForward'));
  updateOpenNote(row);
}

// The one line that says a forward is open to other machines, shown while
// its listening address is not a loopback one.
/** @param {HTMLElement} row */
function updateOpenNote(row) {
  const kind = forwardKind(rowField(row, 'kind').value);
  const open = /** @type {HTMLElement} */ (row.querySelector('.fw-open'));
  const address = stripBrackets(rowField(row, 'bindAddress').value.trim());
  open.hidden = isLoopback(address);
  open.textContent = open.hidden ? '' : t(kind === 'remote' ? 'forwardOpenServer' : 'forwardOpenHere');
}

/** @param {string} s */
function stripBrackets(s) {
  return /^\[.*\]$/.test(s) ? s.slice(1, -1) : s;
}

// Empty is the loopback default; "localhost", 127.0.0.0/8 and ::1 are
// loopback too.
/** @param {string} address */
export function isLoopback(address) {
  const a = stripBrackets(String(address || '').trim()).toLowerCase();
  return a === '' || a === 'localhost' || a === '::1' || /^127(\.\d{1,3}){3}$/.test(a) || /^::ffff:127(\.\d{1,3}){3}$/.test(a);
}

/** @param {string} s */
function isIPv4(s) {
  return /^\d{1,3}(\.\d{1,3}){3}$/.test(s) && s.split('.').every((p) => Number(p) <= 255);
}

/** @param {string} s */
function isIPv6(s) {
  return s.includes(':') && /^[0-9a-fA-F:.]+(%[A-Za-z0-9_.-]+)?$/.test(s) && (s.match(/::/g) || []).length <= 1;
}

/** @param {string} s */
function isHostName(s) {
  return s.length <= 253 && /^[A-Za-z0-9_]([A-Za-z0-9_-]{0,62})(\.[A-Za-z0-9_]([A-Za-z0-9_-]{0,62}))*\.?$/.test(s) && !/^[\d.]+$/.test(s);
}

/** @param {string} s */
function isAddressOrName(s) {
  return isIPv4(s) || isIPv6(s) || isHostName(s);
}

// A port as typed: its number, or null when it is not a whole number in
// range (`min` 0 where the server may pick).
/**
 * @param {string} text
 * @param {number} min
 */
function parsePort(text, min) {
  const s = String(text || '').trim();
  if (!/^\d{1,5}$/.test(s)) return null;
  const n = Number(s);
  return n >= min && n <= 65535 ? n : null;
}

/**
 * What is wrong with a list of forwards as typed, one problem per field at
 * most, in the page's language; [] when the list can be saved.
 * @param {ForwardFields[]} list
 * @returns {ForwardProblem[]}
 */
export function forwardProblems(list) {
  /** @type {ForwardProblem[]} */
  const problems = [];
  // Listening places taken so far: "here" (local and SOCKS) or "server".
  /** @type {{ side: string, port: number, address: string }[]} */
  const taken = [];
  const everywhere = (/** @type {string} */ a) => a === '0.0.0.0' || a === '::';
  list.forEach((f, index) => {
    const kind = forwardKind(f.kind);
    const add = (/** @type {ForwardField} */ field, /** @type {string} */ message) => problems.push({ index, field, message });
    const address = stripBrackets(String(f.bindAddress || '').trim()).toLowerCase();
    if (address !== '' && !isAddressOrName(address)) add('bindAddress', t('forwardAddressBad', { value: f.bindAddress.trim() }));
    const portText = String(f.bindPort || '').trim();
    const port = parsePort(portText, kind === 'remote' ? 0 : 1);
    if (portText === '') add('bindPort', t('forwardPortMissing'));
    else if (port === null) add('bindPort', t(kind === 'remote' ? 'forwardRemotePortBad' : 'forwardPortBad', { value: portText }));
    else if (port !== 0) {
      // Two forwards on one port of the same side clash when they listen
      // on the same address, or one of them on every address.
      const side = kind === 'remote' ? 'server' : 'here';
      const clash = taken.some((o) => o.side === side && o.port === port &&
        (o.address === address || everywhere(o.address) || everywhere(address) || (isLoopback(o.address) && isLoopback(address))));
      if (clash) add('bindPort', t('forwardDuplicate', { where: address ? hostPort(address, port) : String(port) }));
      taken.push({ side, port, address });
    }
    if (kind === 'dynamic') return;
    const host = stripBrackets(String(f.targetHost || '').trim());
    if (host === '') add('targetHost', t('forwardTargetHostMissing'));
    else if (!isAddressOrName(host)) add('targetHost', t('forwardTargetHostBad', { value: f.targetHost.trim() }));
    const targetText = String(f.targetPort || '').trim();
    if (targetText === '') add('targetPort', t('forwardTargetPortMissing'));
    else if (parsePort(targetText, 1) === null) add('targetPort', t('forwardPortBad', { value: targetText }));
  });
  return problems;
}

/** @returns {HTMLElement[]} */
function rows() {
  return /** @type {HTMLElement[]} */ ([...$('forwardRows').children]);
}

/** @param {HTMLElement} row @returns {ForwardFields} */
function rowFields(row) {
  return {
    kind: rowField(row, 'kind').value,
    bindAddress: rowField(row, 'bindAddress').value,
    bindPort: rowField(row, 'bindPort').value,
    targetHost: rowField(row, 'targetHost').value,
    targetPort: rowField(row, 'targetPort').value,
    autoStart: /** @type {HTMLInputElement} */ (rowField(row, 'autoStart')).checked,
  };
}

/**
 * Checks the rows and shows each problem under its row, its field marked;
 * answers the first problem's text, '' when there is none.
 * @param {boolean} [focus] puts the focus on the first field with a problem
 */
export function checkForwardRows(focus = false) {
  const all = rows();
  const problems = forwardProblems(all.map(rowFields));
  all.forEach((row, index) => {
    const mine = problems.filter((p) => p.index === index);
    const box = /** @type {HTMLElement} */ (row.querySelector('.fw-problem'));
    box.textContent = mine.map((p) => p.message).join('\n');
    box.hidden = mine.length === 0;
    for (const name of ['bindAddress', 'bindPort', 'targetHost', 'targetPort']) {
      rowField(row, name).classList.toggle('invalid', mine.some((p) => p.field === name));
    }
  });
  const first = problems.length ? problems[0].message : '';
  if (first) problemsShown = true;
  if (first && focus) rowField(all[problems[0].index], problems[0].field).focus();
  problemsChecked(first);
  return first;
}

/**
 * The forwards as the profile stores them (call checkForwardRows first).
 * @returns {Forward[]}
 */
export function readForwardRows() {
  return rows().map((row) => {
    const f = rowFields(row);
    const kind = forwardKind(f.kind);
    const dynamic = kind === 'dynamic';
    return {
      id: row.dataset.forwardId || '',
      kind,
      bindAddress: stripBrackets(f.bindAddress.trim()),
      bindPort: Number(f.bindPort.trim()) || 0,
      targetHost: dynamic ? '' : stripBrackets(f.targetHost.trim()),
      targetPort: dynamic ? 0 : Number(f.targetPort.trim()) || 0,
      autoStart: f.autoStart,
    };
  });
}
