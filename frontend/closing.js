// Closing a tab or the window without throwing work away: unsaved editor
// text is saved, dropped or kept open by the user's choice, and (unless the
// setting is off) a tab whose shell runs a program, or the window while
// sessions are connected or transfers run, asks first. An idle shell never
// asks.

import { callBridge, hasBridgeMethod } from './core/bridge.js';
import { on } from './core/events.js';
import { state } from './core/state.js';
import { confirmDialog, setStatus, showAppDialog } from './core/ui.js';
import { errorText } from './core/util.js';
import { editorIsModified, saveSftpFile } from './files/panel.js';
import { basename } from './files/paths.js';
import { tabSessions } from './terminal/panes.js';
import { closeSession, isPendingSessionID } from './terminal/session.js';
import { askDurableClose, endDurableSession } from './durable.js';
import { t } from './i18n.js';
import { saveRestoreStateNow } from './restore.js';
import { normalizeSettings } from './settings.js';

function askBeforeClosingOn() {
  return normalizeSettings(state.settings).askBeforeClosing;
}

// The program in a local tab's foreground when it is not the shell; empty
// when the shell is idle, for SSH tabs, and when the back end cannot tell
// (a question that cannot be answered must not keep a tab open).
/** @param {Session | null | undefined} session */
async function foregroundProgram(session) {
  if (!session || session.type === 'ssh' || isPendingSessionID(session.id)) return '';
  if (!hasBridgeMethod('TerminalForegroundProgram')) return '';
  try {
    const name = await callBridge('TerminalForegroundProgram', session.id);
    return name ? String(name) : '';
  } catch (_) {
    return '';
  }
}

// Unsaved editor text of one tab: Save, Discard or Cancel. True when the
// tab may go (saved or discarded), false when it stays.
/** @param {Session} session */
async function settleUnsavedEdits(session) {
  const editor = session && session.sftpState ? session.sftpState.editor : null;
  if (!editor || !editorIsModified(editor)) return true;
  const name = editor.name || basename(editor.path);
  const answer = await showAppDialog({
    title: t('unsavedChanges'),
    message: t('unsavedOnClose', { name }),
    confirmLabel: t('save'),
    alternateLabel: t('discard'),
    input: false,
  });
  if (answer === 'alternate') return true;
  if (answer !== true) {
    setStatus(t('operationCanceled'));
    return false;
  }
  // A failed save leaves the tab open with its text (the error is on the
  // status line).
  return (await saveSftpFile(session)) === true && !editorIsModified(session.sftpState.editor);
}

// The tab's close mark.
/** @param {string} id */
async function requestCloseSession(id) {
  const session = state.sessions.get(id);
  if (!session || session.closeAsking) return;
  session.closeAsking = true;
  try {
    if (!(await settleUnsavedEdits(session))) return;
    if (askBeforeClosingOn()) {
      const program = await foregroundProgram(session);
      if (program && state.sessions.get(id) === session) {
        const yes = await confirmDialog(t('closeTabRunning', { program }),
          { title: t('closeTabTitle'), confirmLabel: t('closeAnyway') });
        if (!yes) {
          setStatus(t('operationCanceled'));
          return;
        }
      }
    }
    // A durable tab's shell lives on in tmux: keep it, or end it with the
    // tab (the tab goes first, so its connection does not bring it back).
    const durable = await askDurableClose(session);
    if (durable.choice === 'cancel') {
      setStatus(t('operationCanceled'));
      return;
    }
    if (state.sessions.get(id) === session) await closeSession(id);
    if (durable.choice === 'end') {
      await endDurableSession(session.profileID, durable.name).catch((err) => setStatus(errorText(err)));
    }
  } finally {
    session.closeAsking = false;
  }
}

// A tab closes pane by pane, each with its questions; a "no" keeps the
// panes not yet closed.
/** @param {string} id a session of the tab */
async function requestCloseTab(id) {
  const session = state.sessions.get(id);
  if (!session) return;
  const panes = session.tab ? tabSessions(session.tab) : [session];
  for (const pane of panes) {
    await requestCloseSession(pane.id);
    if (state.sessions.get(pane.id) === pane && !pane.manualClose) return;
  }
}

// What closing the window would end: connected SSH sessions, local tabs
// running a program, and transfers still running (a transfer shows in every
// tab of its profile, so it is counted once).
async function openWork() {
  let sessions = 0;
  let programs = 0;
  const transfers = new Set();
  const all = Array.from(state.sessions.values());
  const names = await Promise.all(all.map((session) => foregroundProgram(session)));
  all.forEach((session, i) => {
    if (session.type === 'ssh') {
      if (session.status === 'running' || session.status === 'reconnected') sessions++;
    } else if (names[i]) {
      programs++;
    }
    const list = session.sftpState && session.sftpState.transfers;
    if (list) {
      for (const [key, record] of list) {
        if (record.status !== 'done' && record.status !== 'failed') transfers.add(key);
      }
    }
  });
  return { sessions, programs, transfers: transfers.size };
}

/** @param {{sessions: number, programs: number, transfers: number}} work */
function openWorkText(work) {
  const parts = [];
  if (work.sessions) parts.push(t('closeCountSessions', { count: work.sessions }));
  if (work.programs) parts.push(t('closeCountPrograms', { count: work.programs }));
  if (work.transfers) parts.push(t('closeCountTransfers', { count: work.transfers }));
  return parts.join(t('closeListSeparator'));
}

// True when the window may close.
async function askWindowClose() {
  for (const id of state.sessionOrder.slice()) {
    const session = state.sessions.get(id);
    if (session && !(await settleUnsavedEdits(session))) return false;
  }
  if (!askBeforeClosingOn()) return true;
  const work = await openWork();
  if (!work.sessions && !work.programs && !work.transfers) return true;
  const yes = await confirmDialog(t('closeWindowBusy', { what: openWorkText(work) }),
    { title: t('closeWindowTitle'), confirmLabel: t('closeAnyway') });
  if (!yes) setStatus(t('operationCanceled'));
  return !!yes;
}

let windowCloseAsking = false;

// Called by the window shell when the window's close button is pressed.
// Answers 'held' while the page asks its questions (it then calls
// CloseWindow when the user agrees), 'close' when the window may close at
// once. While locked the window closes without questions: they would show
// what the lock hides, and the lock must not keep anyone from quitting.
export function handleWindowCloseRequest() {
  // What the next start reopens is saved first (the window may close at
  // once); a save that hangs holds the close for a second at most, the
  // periodic save having kept nearly the same.
  const saved = Promise.race([saveRestoreStateNow(), new Promise((resolve) => setTimeout(resolve, 1000))]);
  if (state.locked || !hasBridgeMethod('CloseWindow')) return 'close';
  if (windowCloseAsking) return 'held';
  windowCloseAsking = true;
  Promise.all([askWindowClose(), saved])
    .then(([go]) => (go ? callBridge('CloseWindow') : undefined))
    .catch((err) => setStatus(errorText(err)))
    .finally(() => { windowCloseAsking = false; });
  return 'held';
}

// A tab's close mark comes here first.
on('tab-close-requested', (id) => {
  requestCloseTab(id).catch((err) => setStatus(errorText(err)));
});
