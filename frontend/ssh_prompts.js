// Questions of SSH connection attempts: keyboard-interactive rounds (one-time
// codes and the like), key passphrases, and host keys. The back end sends
// one event per question ("ssh:prompt", "ssh:hostkey"); the page shows one
// dialog at a time, in arrival order, and answers by the question's id.
// "ssh:prompt-closed" withdraws a question that ended without an answer
// (the attempt was closed, or five minutes passed). Answers live only in the
// dialog's fields and are cleared as soon as they have been handed over.

import { showToast } from './core/ui.js';
import { $ } from './core/util.js';
import { callBridge } from './core/bridge.js';
import { state } from './core/state.js';
import { t } from './i18n.js';

/**
 * @typedef {{ kind: 'prompt', ev: SSHPromptEvent } | { kind: 'hostkey', ev: SSHHostKeyEvent }} SSHQuestion
 */

/** @type {SSHQuestion[]} */
const queue = [];
/** @type {{ q: SSHQuestion, close: () => void } | null} */
let current = null;

/** @param {string} id */
function profileName(id) {
  const p = (state.profiles || []).find((x) => x && x.id === id);
  return p ? p.name : '';
}

/** @param {SSHPromptEvent} ev */
export function handleSSHPrompt(ev) {
  if (!ev || !ev.promptID) return;
  queue.push({ kind: 'prompt', ev });
  showNext();
}

/** @param {SSHHostKeyEvent} ev */
export function handleSSHHostKey(ev) {
  if (!ev) return;
  queue.push({ kind: 'hostkey', ev });
  showNext();
}

/** @param {{ promptID: string }} ev */
export function handleSSHPromptClosed(ev) {
  if (!ev || !ev.promptID) return;
  const i = queue.findIndex((q) => q.ev.promptID === ev.promptID);
  if (i >= 0) queue.splice(i, 1);
  if (current && current.q.ev.promptID === ev.promptID) current.close();
}

function showNext() {
  if (current || queue.length === 0) return;
  const q = /** @type {SSHQuestion} */ (queue.shift());
  if (q.kind === 'prompt') openPrompt(q);
  else openHostKey(q);
}

/**
 * The dialog's frame: texts, fields, buttons. `onAnswer` gets 'confirm',
 * 'alternate' or 'cancel'; the dialog is gone by then.
 * @param {SSHQuestion} q
 * @param {{ title: string, name: string, text: string, fields: {text: string, echo: boolean}[],
 *   remember: boolean, confirmLabel: string, alternateLabel: string, cancel: boolean }} view
 * @param {(choice: 'confirm' | 'alternate' | 'cancel', answers: string[], remember: boolean) => void} onAnswer
 */
function openDialog(q, view, onAnswer) {
  const overlay = $('sshPromptOverlay');
  $('sshPromptTitle').textContent = view.title;
  $('sshPromptName').textContent = view.name;
  $('sshPromptName').hidden = !view.name;
  $('sshPromptText').textContent = view.text;
  $('sshPromptText').hidden = !view.text;
  const box = $('sshPromptFields');
  box.textContent = '';
  /** @type {HTMLInputElement[]} */
  const inputs = [];
  for (const f of view.fields) {
    const label = document.createElement('label');
    const span = document.createElement('span');
    span.textContent = f.text;
    const input = document.createElement('input');
    input.type = f.echo ? 'text' : 'password';
    input.autocomplete = 'off';
    input.spellcheck = false;
    label.append(span, input);
    box.append(label);
    inputs.push(input);
  }
  $('sshPromptRememberRow').hidden = !view.remember;
  const remember = /** @type {HTMLInputElement} */ ($('sshPromptRemember'));
  remember.checked = false;
  const cancelBtn = $('sshPromptCancel');
  const confirmBtn = $('sshPromptConfirm');
  const alternateBtn = $('sshPromptAlternate');
  cancelBtn.hidden = !view.cancel;
  confirmBtn.textContent = view.confirmLabel;
  alternateBtn.hidden = !view.alternateLabel;
  alternateBtn.textContent = view.alternateLabel;

  let done = false;
  const finish = (/** @type {'confirm' | 'alternate' | 'cancel'} */ choice, /** @type {boolean} */ tell) => {
    if (done) return;
    done = true;
    cancelBtn.removeEventListener('click', onCancel);
    confirmBtn.removeEventListener('click', onConfirm);
    alternateBtn.removeEventListener('click', onAlternate);
    document.removeEventListener('keydown', onKey, true);
    const answers = inputs.map((i) => i.value);
    const keep = remember.checked;
    for (const i of inputs) i.value = '';
    box.textContent = '';
    overlay.hidden = true;
    current = null;
    if (tell) onAnswer(choice, answers, keep);
    answers.fill('');
    showNext();
  };
  const onCancel = () => finish('cancel', true);
  const onConfirm = () => finish('confirm', true);
  const onAlternate = () => finish('alternate', true);
  const onKey = (/** @type {KeyboardEvent} */ ev) => {
    if (ev.key === 'Escape' && view.cancel) {
      ev.preventDefault();
      ev.stopPropagation();
      finish('cancel', true);
    } else if (ev.key === 'Enter' && (inputs.length === 0 || inputs.includes(/** @type {any} */ (document.activeElement)))) {
      ev.preventDefault();
      ev.stopPropagation();
      finish('confirm', true);
    }
  };
  cancelBtn.addEventListener('click', onCancel);
  confirmBtn.addEventListener('click', onConfirm);
  alternateBtn.addEventListener('click', onAlternate);
  document.addEventListener('keydown', onKey, true);
  current = { q, close: () => finish('cancel', false) };
  overlay.hidden = false;
  requestAnimationFrame(() => {
    if (done) return;
    if (inputs.length) inputs[0].focus();
    else confirmBtn.focus();
  });
}

/** @param {SSHQuestion & { kind: 'prompt' }} q */
function openPrompt(q) {
  const ev = q.ev;
  const who = profileName(ev.profileID);
  const passphrase = ev.kind === 'passphrase';
  /** @type {string} */
  let text = ev.instruction || '';
  if (passphrase) {
    text = t('sshPassphraseText', { key: ev.name });
    if (ev.instruction) text += '\n' + t('sshPassphraseWrong');
  }
  const fields = (ev.prompts || []).map((p) => ({
    text: passphrase ? t('sshPassphraseField') : p.text,
    echo: !passphrase && !!p.echo,
  }));
  openDialog(q, {
    title: passphrase ? t('sshPassphraseTitle') : (who ? t('sshPromptTitleFor', { profile: who }) : t('sshPromptTitle')),
    name: passphrase ? who : ev.name,
    text,
    fields,
    remember: passphrase && !!ev.canRemember,
    confirmLabel: t('ok'),
    alternateLabel: '',
    cancel: true,
  }, (choice, answers, keep) => {
    const call = choice === 'confirm'
      ? callBridge(keep ? 'AnswerSSHPromptRemember' : 'AnswerSSHPrompt', ev.promptID, answers)
      : callBridge('CancelSSHPrompt', ev.promptID);
    call.catch(() => {});
  });
}

/** @param {SSHQuestion & { kind: 'hostkey' }} q */
function openHostKey(q) {
  const ev = q.ev;
  const params = {
    host: ev.host, port: ev.port, type: ev.keyType, fingerprint: ev.fingerprint,
    known: ev.knownFingerprint, file: ev.knownHostsFile, line: ev.knownHostsLine,
  };
  if (ev.status === 'new') {
    openDialog(q, {
      title: t('sshHostKeyNewTitle'),
      name: profileName(ev.profileID),
      text: t('sshHostKeyNewText', params),
      fields: [],
      remember: false,
      confirmLabel: t('sshHostKeyTrust'),
      alternateLabel: '',
      cancel: true,
    }, (choice) => {
      callBridge('AnswerHostKey', ev.promptID, choice === 'confirm').catch(() => {});
    });
    return;
  }
  const changed = ev.status === 'changed';
  openDialog(q, {
    title: changed ? t('sshHostKeyChangedTitle') : t('sshHostKeyRevokedTitle'),
    name: profileName(ev.profileID),
    text: changed ? t('sshHostKeyChangedText', params) : t('sshHostKeyRevokedText', params),
    fields: [],
    remember: false,
    confirmLabel: t('ok'),
    alternateLabel: changed ? t('sshHostKeyForget') : '',
    cancel: false,
  }, (choice) => {
    if (choice !== 'alternate') return;
    callBridge('ForgetHostKey', ev.host, ev.port)
      .then(() => showToast(t('sshHostKeyForgotten', { host: ev.host, port: ev.port }), 'ok'))
      .catch((err) => showToast(String(err), 'error'));
  });
}
