// The sidebar's import of ~/.ssh/config: a preview of the hosts the back end
// found (with the values OpenSSH would use), each with a box to tick, and
// the import of the ticked ones. The back end only reads the file.

import { callBridge } from './core/bridge.js';
import { setStatus } from './core/ui.js';
import { $, errorText } from './core/util.js';
import { t } from './i18n.js';
import { loadProfiles } from './profiles.js';

/** @type {SSHConfigHost[]} */
let shownHosts = [];

export function bindSSHConfigImport() {
  $('importSSHConfig').addEventListener('click', () => {
    openSSHConfigImport().catch((err) => setStatus(errorText(err)));
  });
  $('cancelSSHConfig').addEventListener('click', () => $('sshConfigDialog').close());
  $('sshConfigForm').addEventListener('submit', (ev) => {
    ev.preventDefault();
    importTickedHosts().catch((err) => setStatus(errorText(err)));
  });
}

/** @param {SSHConfigHost} h */
function hostSummary(h) {
  const port = Number(h.port) > 0 && Number(h.port) !== 22 ? ':' + h.port : '';
  const parts = [(h.username ? h.username + '@' : '') + h.host + port];
  parts.push(h.identityFile ? t('keyAuth') + ' ' + h.identityFile : t('agentAuth'));
  if (h.proxyJump) parts.push(t('viaJump', { jump: h.proxyJump }));
  return parts.join(' · ');
}

export async function openSSHConfigImport() {
  const answer = await callBridge('ListSSHConfigHosts');
  shownHosts = Array.isArray(answer) ? answer : [];
  const list = $('sshConfigHosts');
  list.replaceChildren();
  if (shownHosts.length === 0) {
    const empty = document.createElement('p');
    empty.className = 'note';
    empty.textContent = t('importSSHConfigEmpty');
    list.appendChild(empty);
  }
  for (const h of shownHosts) {
    const row = document.createElement('label');
    row.className = 'check ssh-config-host';
    row.dataset.alias = h.alias;
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.value = h.alias;
    // Hosts not imported yet are offered ticked; imported ones to refresh.
    box.checked = !h.profileID;
    const name = document.createElement('strong');
    name.textContent = h.alias;
    const detail = document.createElement('span');
    detail.className = 'note';
    detail.textContent = hostSummary(h) + (h.profileID ? ' · ' + t('importedAlready') : '');
    row.append(box, name, detail);
    list.appendChild(row);
  }
  $('runSSHConfigImport').disabled = shownHosts.length === 0;
  const dialog = $('sshConfigDialog');
  if (!dialog.open) dialog.showModal();
}

async function importTickedHosts() {
  const boxes = /** @type {NodeListOf<HTMLInputElement>} */ (document.querySelectorAll('#sshConfigHosts input[type="checkbox"]'));
  const aliases = Array.from(boxes).filter((b) => b.checked).map((b) => b.value);
  if (aliases.length === 0) {
    setStatus(t('importSSHConfigNothing'));
    return;
  }
  const made = await callBridge('ImportSSHConfigHosts', aliases);
  $('sshConfigDialog').close();
  await loadProfiles();
  setStatus(t('importSSHConfigDone', { count: Array.isArray(made) ? made.length : 0 }));
}
