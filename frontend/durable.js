// Durable SSH tabs in the page: what the back end says about them (input
// held while disconnected, a server without tmux), the question on closing
// one (keep its tmux session running or end it) and the profile's list of
// detached sessions to attach to again.

import { callBridge, hasBridgeMethod } from './core/bridge.js';
import { state } from './core/state.js';
import { setStatus, showAppDialog, showMenu } from './core/ui.js';
import { errorText } from './core/util.js';
import { appendTerminal } from './terminal/output.js';
import { isPendingSessionID, openTerminal } from './terminal/session.js';
import { renderActiveSession, renderSessionTabs } from './terminal/tabs.js';
import { t } from './i18n.js';

const MENU_MARGIN_X = 280;
const MENU_MARGIN_Y = 240;

/** @param {{ sessionID: string, bytes: number }} payload */
export function handleTerminalHeld(payload) {
  if (!payload) return;
  const session = state.sessions.get(String(payload.sessionID || ''));
  if (!session) return;
  const bytes = Number(payload.bytes) > 0 ? Number(payload.bytes) : 0;
  session.heldInput = bytes;
  // The tab carries the mark; the status line keeps the connection's state.
  renderSessionTabs();
  if (state.activeSessionID === session.id) renderActiveSession();
}

/** @param {{ sessionID: string, code: string }} payload */
export function handleTerminalNotice(payload) {
  if (!payload) return;
  const session = state.sessions.get(String(payload.sessionID || ''));
  if (!session) return;
  if (String(payload.code) === 'no-tmux' && !session.noTmuxNoted) {
    session.noTmuxNoted = true;
    appendTerminal(session, '\r\n\x1b[33m' + t('noTmuxNotice').replace(/[\x00-\x1f\x7f]+/g, ' ') + '\x1b[0m\r\n');
  }
}

// What a tab holds while it waits for its connection: the page's own queue
// of typed text (see terminal/input.js) and what the back end holds.
/** @param {Session} session */
export function heldInputCount(session) {
  const page = Array.isArray(session.pendingInput) ? session.pendingInput.reduce((n, s) => n + String(s).length, 0) : 0;
  const waiting = session.status === 'reconnecting' || session.status === 'connecting';
  return (waiting ? page : 0) + (Number(session.heldInput) || 0);
}

// The tmux session behind an SSH tab, "" when it has none (not durable, no
// tmux on the server, or a back end that cannot tell).
/** @param {Session} session */
async function durableName(session) {
  if (!session || session.type !== 'ssh' || isPendingSessionID(session.id)) return '';
  if (!hasBridgeMethod('TerminalRestoreState')) return '';
  try {
    const answer = await callBridge('TerminalRestoreState', session.id);
    return answer && answer.durableName ? String(answer.durableName) : '';
  } catch (_) {
    return '';
  }
}

// Asked before a durable tab closes: 'keep' (its tmux session runs on),
// 'end' (closed with the tab) or 'cancel'; 'plain' for any other tab.
/** @param {Session} session @returns {Promise<{ choice: 'plain' | 'keep' | 'end' | 'cancel', name: string }>} */
export async function askDurableClose(session) {
  const name = await durableName(session);
  if (!name) return { choice: 'plain', name: '' };
  const answer = await showAppDialog({
    title: t('durableCloseTitle'),
    message: t('durableCloseText', { host: session.subtitle || session.title }),
    confirmLabel: t('durableKeep'),
    alternateLabel: t('durableEnd'),
    input: false,
  });
  if (answer === true) return { choice: 'keep', name };
  if (answer === 'alternate') return { choice: 'end', name };
  return { choice: 'cancel', name };
}

/**
 * @param {string} profileID
 * @param {string} name
 */
export async function endDurableSession(profileID, name) {
  await callBridge('EndDurableSession', profileID, name);
  setStatus(t('durableEnded'));
}

/** @param {number} seconds */
function startedText(seconds) {
  const when = new Date(seconds * 1000);
  return when.toLocaleString(state.locale === 'zh' ? 'zh-CN' : 'en', { dateStyle: 'short', timeStyle: 'short' });
}

// The profile's detached sessions as a menu: attach to one in a new tab, or
// end one.
/**
 * @param {Profile} profile
 * @param {number} x
 * @param {number} y
 */
export async function showDurableSessions(profile, x, y) {
  const profileID = String(profile.id || '');
  const label = String(profile.name || profile.host || '');
  setStatus(t('durableSessionsLoading', { name: label }));
  const list = await callBridge('ListDurableSessions', profileID);
  const detached = (Array.isArray(list) ? list : []).filter((s) => s && !s.attached);
  setStatus('');
  /** @type {MenuEntry[]} */
  const entries = [];
  for (const item of detached) {
    const time = startedText(Number(item.created) || 0);
    entries.push({
      id: 'attach:' + item.name,
      label: t('durableAttachItem', { time }),
      action: async () => {
        state.activeProfile = profile;
        await openTerminal('ssh', undefined, { durableName: String(item.name) });
      },
    });
  }
  for (const item of detached) {
    const time = startedText(Number(item.created) || 0);
    entries.push({
      id: 'end:' + item.name,
      label: t('durableEndItem', { time }),
      danger: true,
      action: () => endDurableSession(profileID, String(item.name)),
    });
  }
  if (entries.length === 0) {
    entries.push({ id: 'none', label: t('durableSessionsNone', { name: label }), action: () => {} });
  }
  showMenu(entries, x, y, MENU_MARGIN_X, MENU_MARGIN_Y);
}

/** @param {unknown} err */
export function durableError(err) {
  setStatus(errorText(err));
}
