// Profile editor: the modal dialog that creates or changes an SSH profile
// together with its secret, tests a connection with the entered values, and
// the delete flow of a profile row. The list itself is in profiles.js.

import { callBridge } from './core/bridge.js';
import { state } from './core/state.js';
import { confirmDialog, setStatus } from './core/ui.js';
import { $, errorText } from './core/util.js';
import { jumpErrorText, t } from './i18n.js';
import { loadProfiles, normalizePriority, priorityLabel, renderProfiles } from './profiles.js';
import { checkForwardRows, fillForwardRows, onForwardProblemsChecked, readForwardRows } from './forward_editor.js';
import { profileForwards } from './forwards.js';

/** @typedef {'password' | 'privateKey' | 'passphrase'} SecretField */
/** @type {SecretField[]} */
const SECRET_FIELDS = ['password', 'privateKey', 'passphrase'];
const SECRET_SHOWN_MARK = '◌';
const SECRET_HIDDEN_MARK = '◉';

// Every opening of the editor gets a new number. A connection test that
// finishes after the editor was opened again reports on the status line
// only, so its result never lands in the test status of another opening.
let profileEditorOpening = 0;
// The latest key-file read; an older read that finishes later is dropped.
let privateKeyFileRead = 0;
// The test status shows why the forwards could not be saved.
let forwardsRefused = false;

export function profileForm() {
  return $('profileForm');
}

/** @param {string} name */
function profileFormField(name) {
  // Each name of the form belongs to one field (no radio groups).
  return /** @type {HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement} */ (profileForm().elements.namedItem(name));
}

export function bindProfileEditor() {
  const form = profileForm();
  if (!form) return;
  $('cancelProfile').addEventListener('click', cancelProfileDialog);
  form.addEventListener('submit', (ev) => {
    // The form's own dialog submission would close the dialog before the
    // save is known to have worked.
    ev.preventDefault();
    saveProfileFromDialog().catch((err) => setStatus(errorText(err)));
  });
  $('priority').addEventListener('input', updatePriorityOutput);
  $('priority').addEventListener('change', updatePriorityOutput);
  $('testProfile').addEventListener('click', () => {
    testProfileConnection().catch((err) => setStatus(errorText(err)));
  });
  for (const button of /** @type {NodeListOf<HTMLButtonElement>} */ (document.querySelectorAll('[data-secret-toggle]'))) {
    // The attribute names a secret field; toggleSecretVisibility checks it.
    button.addEventListener('click', () => toggleSecretVisibility(/** @type {SecretField} */ (button.dataset.secretToggle)));
  }
  renderSecretToggles();
  $('authType').addEventListener('change', updateAuthFields);
  $('chooseKeyFile').addEventListener('click', () => {
    chooseKeyFile().catch((err) => setStatus(errorText(err)));
  });
  $('privateKeyFile').addEventListener('change', () => {
    loadPrivateKeyFile().catch((err) => setStatus(errorText(err)));
  });
  // A refusal of the forwards follows the rows as they are corrected (and
  // the language), and goes once they are right.
  onForwardProblemsChecked((first) => {
    if (!forwardsRefused) return;
    if (first) showForwardsRefusal(first);
    else setProfileTestStatus('', '');
  });
}

/** @param {string} problem */
function showForwardsRefusal(problem) {
  setProfileTestStatus('error', t('forwardsInvalid', { message: problem }));
  forwardsRefused = true;
}

// ---------------------------------------------------------------------------
// Opening and closing

/** @param {Profile | null} [profile] */
export async function openProfileDialog(profile) {
  const form = profileForm();
  const dialog = $('profileDialog');
  const opening = ++profileEditorOpening;
  form.reset();
  state.editingProfile = profile || null;

  if (profile) {
    profileFormField('id').value = String(profile.id || '');
    $('name').value = String(profile.name || '');
    $('host').value = String(profile.host || '');
    $('port').value = String(Number(profile.port) > 0 ? Number(profile.port) : 22);
    $('username').value = String(profile.username || '');
    $('priority').value = String(normalizePriority(profile.priority));
    const auth = String(profile.authType || '');
    $('authType').value = auth === 'key' || auth === 'agent' ? auth : 'password';
    $('keyPath').value = String(profile.keyPath || '');
    $('durable').checked = profile.durable === true;
  } else {
    $('port').value = '22';
    $('priority').value = '1';
    $('authType').value = 'password';
  }
  fillJumpHostChoice(profile && profile.id ? String(profile.id) : '', profile && profile.proxyRef ? String(profile.proxyRef) : '');
  fillForwardRows(profileForwards(profile));
  updatePriorityOutput();
  setProfileTestStatus('', '');
  for (const name of SECRET_FIELDS) setSecretVisible(name, false);
  updateAuthFields();

  if (profile && profile.id) {
    let secret = null;
    try {
      secret = await callBridge('GetProfileSecret', String(profile.id));
    } catch (err) {
      setStatus(errorText(err));
    }
    // The editor was opened again while the secret was on its way.
    if (opening !== profileEditorOpening) return;
    /** @type {Partial<SecretPayload>} */
    const s = secret && typeof secret === 'object' ? secret : {};
    for (const name of SECRET_FIELDS) $(name).value = typeof s[name] === 'string' ? s[name] : '';
  }
  if (!dialog.open) dialog.showModal();
}

function closeProfileDialog() {
  const dialog = $('profileDialog');
  if (dialog.open) dialog.close();
}

function cancelProfileDialog() {
  state.editingProfile = null;
  closeProfileDialog();
}

// ---------------------------------------------------------------------------
// Fields

// Rows of the other authentication type are hidden and their fields
// disabled, so they are neither checked nor submitted.
function updateAuthFields() {
  const chosen = $('authType').value || 'password';
  for (const row of /** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('#profileForm [data-auth-field]'))) {
    const shown = row.dataset.authField === chosen;
    row.hidden = !shown;
    const fields = /** @type {NodeListOf<HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement>} */ (row.querySelectorAll('input, textarea, select'));
    for (const field of fields) field.disabled = !shown;
  }
}

function updatePriorityOutput() {
  const slider = $('priority');
  const value = normalizePriority(slider.value);
  slider.value = String(value);
  $('priorityValue').textContent = priorityLabel(value);
}

/**
 * @param {SecretField} name
 * @returns {HTMLButtonElement | null}
 */
function secretToggleButton(name) {
  return document.querySelector('#profileForm [data-secret-toggle="' + name + '"]');
}

/** @param {SecretField} name */
function isSecretVisible(name) {
  const field = $(name);
  if (!field) return false;
  // The key text is a text area, masked by a style class; the others are
  // password fields.
  return field.tagName === 'TEXTAREA' ? !field.classList.contains('masked') : field.type !== 'password';
}

/**
 * @param {SecretField} name
 * @param {boolean} visible
 */
function setSecretVisible(name, visible) {
  const field = $(name);
  if (!field) return;
  if (field.tagName === 'TEXTAREA') field.classList.toggle('masked', !visible);
  else /** @type {HTMLInputElement} */ (field).type = visible ? 'text' : 'password';
  renderSecretToggle(name);
}

/** @param {SecretField} name */
function renderSecretToggle(name) {
  const button = secretToggleButton(name);
  if (!button) return;
  const visible = isSecretVisible(name);
  const label = t(visible ? 'hideSecret' : 'showSecret');
  button.textContent = visible ? SECRET_SHOWN_MARK : SECRET_HIDDEN_MARK;
  button.title = label;
  button.setAttribute('aria-label', label);
}

// Called at start-up and at every change of language (through renderProfiles).
export function renderSecretToggles() {
  for (const name of SECRET_FIELDS) renderSecretToggle(name);
}

/** @param {SecretField} name */
export function toggleSecretVisibility(name) {
  if (!SECRET_FIELDS.includes(name)) return;
  setSecretVisible(name, !isSecretVisible(name));
}

// The window's own file chooser for the key file the back end reads when
// connecting: the page learns only the path.
async function chooseKeyFile() {
  const opening = profileEditorOpening;
  const path = await callBridge('PickKeyFile');
  if (opening !== profileEditorOpening || typeof path !== 'string' || path === '') return;
  $('keyPath').value = path;
}

// Reads the chosen key file in the page and puts its text into the key
// field. The page never learns the file's path, and nothing keeps it.
async function loadPrivateKeyFile() {
  const input = $('privateKeyFile');
  const file = input.files && input.files[0];
  if (!file) return;
  const read = ++privateKeyFileRead;
  let text;
  try {
    text = await file.text();
  } catch (err) {
    setStatus(errorText(err));
    return;
  }
  if (read !== privateKeyFileRead) return;
  $('privateKey').value = text;
}

/** @param {Profile} p */
function profileLabel(p) {
  return String(p.name || p.host || p.id || '');
}

// The jump-host choice: every other profile, by name. A stored reference to
// a profile that is gone stays selected and says so, so that opening and
// saving the profile does not quietly connect it directly.
/**
 * @param {string} selfID
 * @param {string} current
 */
function fillJumpHostChoice(selfID, current) {
  const select = /** @type {HTMLSelectElement} */ ($('proxyRef'));
  while (select.options.length > 1) select.remove(1);
  const others = state.profiles.filter((p) => p && p.id && String(p.id) !== selfID);
  others.sort((a, b) => profileLabel(a).localeCompare(profileLabel(b)));
  for (const p of others) {
    const option = document.createElement('option');
    option.value = String(p.id);
    option.textContent = profileLabel(p);
    select.append(option);
  }
  if (current && !others.some((p) => String(p.id) === current)) {
    const option = document.createElement('option');
    option.value = current;
    option.textContent = t('jumpHostMissing', { id: current });
    select.append(option);
  }
  select.value = current;
}

// Why the chosen jump host cannot work, before anything is dialled: its
// chain comes back to the profile being edited, or names a profile that is
// gone. '' when it can.
/**
 * @param {string} selfID
 * @param {string} selfName
 * @param {string} ref
 * @param {boolean} [loopsOnly]
 */
function jumpChainProblem(selfID, selfName, ref, loopsOnly = false) {
  /** @type {Map<string, Profile>} */
  const byID = new Map();
  for (const p of state.profiles) if (p && p.id) byID.set(String(p.id), p);
  const quote = (/** @type {string} */ n) => '"' + n + '"';
  const names = [quote(selfName)];
  const seen = new Set([selfID]);
  let from = selfName;
  while (ref) {
    if (seen.has(ref)) {
      const back = byID.get(ref);
      names.push(quote(ref === selfID || !back ? selfName : profileLabel(back)));
      return t('jumpHostLoop', { names: names.join(' → ') });
    }
    const p = byID.get(ref);
    if (!p) return loopsOnly ? '' : t('jumpHostMissingError', { name: quote(from) });
    seen.add(ref);
    from = profileLabel(p);
    names.push(quote(from));
    ref = p.proxyRef ? String(p.proxyRef) : '';
  }
  return '';
}

// ---------------------------------------------------------------------------
// Records from the form

// The Profile and the SecretPayload from the enabled fields of the form. Only
// the chosen authentication type's secret fields carry text.
/** @param {HTMLFormElement} form */
function profilePayloadFromForm(form) {
  const data = new FormData(form);
  const text = (/** @type {string} */ name) => {
    const value = data.get(name);
    return typeof value === 'string' ? value : '';
  };
  const authType = text('authType') || 'password';
  const portText = text('port').trim();
  /** @type {BridgeInput<Profile>} */
  const profile = {
    name: text('name').trim(),
    host: text('host').trim(),
    port: portText === '' ? 22 : Number(portText),
    username: text('username').trim(),
    authType,
    keyPath: authType === 'key' ? text('keyPath').trim() : '',
    proxyRef: text('proxyRef'),
    priority: normalizePriority(text('priority')),
    tags: [],
    forwards: readForwardRows(),
  };
  // Only when on, as the stored form has it: a profile saved without it
  // has durable tabs off.
  if (data.get('durable') === 'on') profile.durable = true;
  const secret = {
    password: authType === 'password' ? text('password') : '',
    privateKey: authType === 'key' ? text('privateKey') : '',
    passphrase: authType === 'key' ? text('passphrase') : '',
  };
  return { profile, secret, authType };
}

// ---------------------------------------------------------------------------
// Test, save, delete

/**
 * @param {string} kind
 * @param {string | null | undefined} message
 */
function setProfileTestStatus(kind, message) {
  const el = $('profileTestStatus');
  forwardsRefused = false;
  const text = message === undefined || message === null ? '' : String(message);
  el.textContent = text;
  el.className = 'profile-test-status' + (text && kind ? ' ' + kind : '');
  el.hidden = text === '';
}

async function testProfileConnection() {
  const form = profileForm();
  if (!form.reportValidity()) return;
  const { profile, secret } = profilePayloadFromForm(form);
  // The test is of the login alone; forwards half typed must not fail it.
  delete profile.forwards;
  const editingID = state.editingProfile ? String(state.editingProfile.id || '') : '';
  const problem = jumpChainProblem(editingID, String(profile.name || ''), profile.proxyRef || '');
  if (problem) {
    setProfileTestStatus('error', t('testConnectionFailed', { message: problem }));
    setStatus(problem);
    return;
  }
  const button = $('testProfile');
  const opening = profileEditorOpening;
  const remembered = button.textContent;
  const running = t('testingConnection');
  button.disabled = true;
  button.textContent = running;
  setProfileTestStatus('running', running);
  setStatus(running);

  const report = (/** @type {string} */ kind, /** @type {string} */ message) => {
    if (opening === profileEditorOpening) setProfileTestStatus(kind, message);
    setStatus(message);
  };
  try {
    await callBridge('TestConnection', profile, secret);
    report('ok', t('testConnectionOK'));
  } catch (err) {
    report('error', t('testConnectionFailed', { message: jumpErrorText(errorText(err)) }));
  } finally {
    button.disabled = false;
    button.textContent = remembered || t('testConnection');
  }
}

async function saveProfileFromDialog() {
  const form = profileForm();
  const forwardProblem = checkForwardRows(true);
  if (forwardProblem) {
    showForwardsRefusal(forwardProblem);
    setStatus(t('forwardsInvalid', { message: forwardProblem }));
    return;
  }
  const { profile, secret } = profilePayloadFromForm(form);
  const editing = state.editingProfile;
  // A loop is refused here; a jump host that is gone is kept (the choice
  // says so), so other changes can still be saved.
  const problem = jumpChainProblem(editing ? String(editing.id || '') : '', String(profile.name || ''), profile.proxyRef || '', true);
  if (problem) {
    setProfileTestStatus('error', problem);
    setStatus(problem);
    return;
  }
  let stored;
  try {
    if (editing) {
      profile.id = String(editing.id || '');
      profile.secretRef = editing.secretRef ? String(editing.secretRef) : '';
      // What the editor does not show stays as it was.
      if (editing.identityAgent) profile.identityAgent = String(editing.identityAgent);
      if (editing.sshConfigAlias) profile.sshConfigAlias = String(editing.sshConfigAlias);
      if (editing.createdAt) profile.createdAt = editing.createdAt;
      stored = await callBridge('UpdateProfile', profile);
    } else {
      stored = await callBridge('CreateProfile', profile);
    }
    if (!stored || typeof stored !== 'object' || !stored.id) throw 'invalid profile from the back end';
    // A profile saved above stays saved when this fails; the dialog stays
    // open, so saving again stores the secret.
    await callBridge('StoreSecret', String(stored.id), '', secret);
  } catch (err) {
    // A profile just created is edited from now on, so a second Save does
    // not create it twice.
    if (stored && stored.id && !editing) state.editingProfile = stored;
    setStatus(errorText(err));
    return;
  }

  closeProfileDialog();
  form.reset();
  state.editingProfile = null;
  await loadProfiles();
  state.activeProfile = state.profiles.find((p) => p && p.id === stored.id) || stored;
  renderProfiles();
}

/** @param {Profile} profile */
export async function deleteProfile(profile) {
  const name = String(profile.name || '');
  const yes = await confirmDialog(t('deleteConfirm', { name }), { title: t('deleteTitle') });
  if (!yes) return;
  if (state.activeProfile && state.activeProfile.id === profile.id) {
    state.activeProfile = null;
  }
  try {
    await callBridge('DeleteProfile', String(profile.id || ''));
    await loadProfiles();
    setStatus(t('deleted', { name }));
  } catch (err) {
    setStatus(errorText(err));
  }
}
