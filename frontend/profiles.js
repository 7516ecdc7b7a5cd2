// Profile sidebar: the list of saved SSH profiles, its search, selection and
// double click to connect. The editor and the delete flow are in
// profile_editor.js.

import { callBridge } from './core/bridge.js';
import { state } from './core/state.js';
import { setStatus } from './core/ui.js';
import { $, errorText } from './core/util.js';
import { openTerminal } from './terminal/session.js';
import { t } from './i18n.js';
import { deleteProfile, openProfileDialog, renderSecretToggles } from './profile_editor.js';
import { addForwardBlock, loadForwardStatuses } from './forwards.js';
import { renderForwardRowTexts } from './forward_editor.js';
import { showDurableSessions } from './durable.js';

export async function loadProfiles() {
  const answer = await callBridge('ListProfiles');
  state.profiles = Array.isArray(answer) ? answer : [];
  renderProfiles();
  // A saved profile may have changed its forwards; their states are asked
  // for again. The list above shows meanwhile.
  await loadForwardStatuses().catch((err) => setStatus(errorText(err)));
}

/** @param {Profile} profile */
function profilePort(profile) {
  return Number(profile.port) > 0 ? Number(profile.port) : 22;
}

/** @param {Profile} profile */
function profileSearchText(profile) {
  const tags = Array.isArray(profile.tags) ? profile.tags.map((tag) => String(tag)).join(' ') : '';
  return [profile.name || '', profile.host || '', profilePort(profile), profile.username || '',
    profile.authType || '', tags].join(' ').toLowerCase();
}

/** @param {Profile | null} profile */
function profileInitials(profile) {
  const source = String((profile && (profile.name || '').trim()) || (profile && profile.host) || '').trim();
  if (!source) return 'SSH';
  const pieces = source.split(/[\s._-]+/).filter((piece) => piece !== '');
  let initials;
  if (pieces.length >= 2) {
    initials = Array.from(pieces[0])[0] + Array.from(pieces[1])[0];
  } else {
    initials = Array.from(source).slice(0, 2).join('');
  }
  return initials.toUpperCase();
}

/** @param {number | string | null | undefined} value */
export function normalizePriority(value) {
  let n = Number(value === undefined || value === null || value === '' ? 1 : value);
  if (!Number.isFinite(n) || n === 0) n = 1;
  if (n < 1) return 1;
  if (n > 10) return 10;
  return Math.floor(n + 0.5);
}

/** @param {number | string | null | undefined} value */
export function priorityLabel(value) {
  return '\u{1F31F} ' + normalizePriority(value);
}

/** @param {Profile} profile */
function profileAddress(profile) {
  return String(profile.username || '') + '@' + String(profile.host || '') + ':' + profilePort(profile);
}

/** @param {Profile} profile */
export function selectProfile(profile) {
  state.activeProfile = profile;
  $('activeTitle').textContent = String(profile.name || '');
  renderProfiles();
}

export function renderProfiles() {
  const list = $('profiles');
  if (!list) return;
  const query = String($('profileSearch').value || '').trim().toLowerCase();
  const activeID = state.activeProfile ? state.activeProfile.id : undefined;
  const rows = [];
  for (const profile of state.profiles) {
    if (!profile || typeof profile !== 'object') continue;
    if (query && !profileSearchText(profile).includes(query)) continue;
    const address = profileAddress(profile);

    const row = document.createElement('div');
    row.className = 'profile' + (activeID !== undefined && profile.id === activeID ? ' active' : '');
    row.title = String(profile.name || '') + ' · ' + address;

    const main = document.createElement('button');
    main.type = 'button';
    main.className = 'profile-main';
    main.title = t('doubleClick');
    const badge = document.createElement('span');
    badge.className = 'profile-initials';
    badge.setAttribute('aria-hidden', 'true');
    badge.textContent = profileInitials(profile);
    const text = document.createElement('span');
    text.className = 'profile-text';
    const first = document.createElement('span');
    first.className = 'profile-name-line';
    const name = document.createElement('span');
    name.className = 'profile-name';
    name.textContent = String(profile.name || '');
    const priority = document.createElement('span');
    priority.className = 'profile-priority';
    priority.title = t('priority');
    priority.textContent = priorityLabel(profile.priority);
    first.append(name, priority);
    const second = document.createElement('span');
    second.className = 'profile-address';
    second.textContent = address;
    text.append(first, second);
    main.append(badge, text);
    main.addEventListener('click', () => selectProfile(profile));
    main.addEventListener('dblclick', () => {
      state.activeProfile = profile;
      renderProfiles();
      openTerminal('ssh').catch((err) => setStatus(errorText(err)));
    });

    const actions = document.createElement('div');
    actions.className = 'profile-actions';
    const edit = document.createElement('button');
    edit.type = 'button';
    edit.dataset.edit = String(profile.id || '');
    edit.textContent = t('edit');
    edit.title = t('editTitle');
    edit.setAttribute('aria-label', t('editTitle'));
    const del = document.createElement('button');
    del.type = 'button';
    del.dataset.delete = String(profile.id || '');
    del.textContent = t('delete');
    del.title = t('deleteTitle');
    del.setAttribute('aria-label', t('deleteTitle'));
    bindProfileAction(edit, openProfileDialog, profile);
    bindProfileAction(del, deleteProfile, profile);
    actions.append(edit, del);
    if (profile.durable === true) {
      // The tmux sessions kept on the server, to attach to or end.
      const sessions = document.createElement('button');
      sessions.type = 'button';
      sessions.dataset.sessions = String(profile.id || '');
      sessions.textContent = t('durableSessions');
      sessions.title = t('durableSessionsTitle');
      sessions.setAttribute('aria-label', t('durableSessionsTitle'));
      sessions.addEventListener('click', (ev) => {
        ev.stopPropagation();
        const box = sessions.getBoundingClientRect();
        showDurableSessions(profile, box.left, box.bottom).catch((err) => setStatus(errorText(err)));
      });
      actions.prepend(sessions);
    }

    row.append(main, actions);
    addForwardBlock(row, profile);
    bindCollapsedRowLabel(row);
    rows.push(row);
  }
  hideProfileRowLabel();
  list.replaceChildren(...rows);
  // The editor's show/hide buttons and forward rows carry translated texts too.
  renderSecretToggles();
  renderForwardRowTexts();
}

// In the collapsed sidebar only the badges show; the row's tooltip text is
// then shown in a floating label beside the sidebar while the row is
// pointed at or holds the focus.
/** @param {HTMLElement} row */
function bindCollapsedRowLabel(row) {
  const show = () => showProfileRowLabel(row);
  row.addEventListener('mouseenter', show);
  row.addEventListener('focusin', show);
  row.addEventListener('mouseleave', hideProfileRowLabel);
  row.addEventListener('focusout', hideProfileRowLabel);
}

export function profileRowLabel() {
  let label = $('profileRowLabel');
  if (!label) {
    label = document.createElement('div');
    label.id = 'profileRowLabel';
    label.className = 'profile-row-label';
    label.setAttribute('aria-hidden', 'true');
    label.hidden = true;
    $('app').appendChild(label);
  }
  return label;
}

/** @param {HTMLElement} row */
function showProfileRowLabel(row) {
  if (!$('sidebar').classList.contains('collapsed')) return;
  const label = profileRowLabel();
  const rect = row.getBoundingClientRect();
  label.textContent = row.title;
  label.style.top = Math.round(rect.top + rect.height / 2) + 'px';
  label.hidden = false;
}

function hideProfileRowLabel() {
  const label = $('profileRowLabel');
  if (label) label.hidden = true;
}

// Edit and Delete run the editor's functions on the row's profile.
/**
 * @param {HTMLButtonElement} button
 * @param {(profile: Profile) => unknown} fn
 * @param {Profile} profile
 */
function bindProfileAction(button, fn, profile) {
  button.addEventListener('click', () => {
    Promise.resolve().then(() => fn(profile)).catch((err) => setStatus(errorText(err)));
  });
}
