// AI drawer: the user picks a session, describes a task, and gets back a
// plan of shell commands from the AI service. Each command can be sent once
// to the session the plan was made for, through the page's input path and
// so through the command guard. For context the page keeps a cleaned tail
// of every session's output; it is redacted as a whole when a request is
// sent, so a secret split across two output chunks is still caught.

import { callBridge } from './core/bridge.js';
import { on } from './core/events.js';
import { state } from './core/state.js';
import { confirmDialog, setStatus } from './core/ui.js';
import { $, errorText } from './core/util.js';
import { scheduleRepeatedTerminalResize } from './terminal/fit.js';
import { sendInput } from './terminal/input.js';
import { activeSession } from './terminal/session.js';
import { sessionTabLabel } from './terminal/tabs.js';
import { blockedCommandMatch } from './guard.js';
import { t } from './i18n.js';
import { normalizeSettings } from './settings.js';

// Prefixes that API services put in front of secret and public keys.
const AI_KEY_PREFIXES = ['sk', 'pk'];
// Output kept beyond the context limit, so that a name cut off at the front
// of the context ("password=") is still there to redact the value after it.
const AI_TAIL_MARGIN = 4096;

const AI_PRIVATE_KEY_BLOCK =
  /-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----[\s\S]*?(?:-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|$)/g;
// The end of a key whose beginning is no longer in the tail.
const AI_PRIVATE_KEY_END = /[A-Za-z0-9+/=:,\s-]*-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----/g;
const AI_AUTH_HEADER = /(\bauthorization[ \t]*[:=][ \t]*(?:[A-Za-z][A-Za-z0-9-]*[ \t]+)?)[^\s"']+/gi;
// A name that says its value is secret, as shell variables, option files,
// YAML and JSON spell it (AWS_SECRET_ACCESS_KEY=, "password": , passphrase:).
const AI_SECRET_NAME = String.raw`(?:api[_-]?key|secret[_-]?(?:access[_-]?)?key|secret|token|password|passwd|pwd|passphrase)`;
// The value ends at the line: an empty "Password:" prompt leaves the next
// line alone. A quoted value is taken whole, spaces and all.
const AI_NAMED_SECRET = new RegExp(
  String.raw`(${AI_SECRET_NAME}["']?[ \t]*[:=][ \t]*)("(?:[^"\\\n]|\\.)*"|'[^'\n]*'|[^\s"']+)`, 'gi');
// A passphrase is a phrase: an unquoted one runs to the end of its line.
const AI_PASSPHRASE_LINE = /(\bpassphrase["']?[ \t]*[:=][ \t]*)(?=[^\s"'])[^\n]*[^\s]/gi;
// user:password@ in a URL of any scheme (https, postgres, redis, ...).
const AI_URL_PASSWORD = /(\b[a-z][a-z0-9+.-]*:\/\/[^\s:/?#@]*:)[^\s/?#@]+@/gi;
// Passwords given on a command line: `mysql -pSECRET` (the value is joined
// to the option; a bare -p asks for it) and `sshpass -p SECRET`. Case
// matters: -P is a port.
const AI_MYSQL_PASSWORD = /(\b(?:mysql|mysqldump|mysqladmin|mariadb|mariadb-dump)\b[^\n|;&]*?[ \t]-p)('[^'\n]*'|"[^"\n]*"|[^\s'"]\S*)/g;
const AI_SSHPASS_PASSWORD = /(\bsshpass\b[^\n|;&]*?[ \t]-p[ \t]*)('[^'\n]*'|"[^"\n]*"|[^\s'"]\S*)/g;
const AI_PREFIXED_KEY = new RegExp(String.raw`\b(?:${AI_KEY_PREFIXES.join('|')})-[A-Za-z0-9_-]{16,}\b`, 'g');
// Tokens that say what they are by their prefix: GitHub (classic and fine
// grained), GitLab personal access tokens, Slack bot and user tokens.
const AI_SERVICE_TOKEN =
  /\b(?:gh[pousr]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{30,}|glpat-[A-Za-z0-9_-]{20,}|xox[abprs]-[A-Za-z0-9-]{10,})/g;
const AI_WEB_TOKEN = /\b[A-Za-z0-9_-]{24,}\.[A-Za-z0-9_-]{24,}\.[A-Za-z0-9_-]{16,}\b/g;
// A line break would run several commands; other control characters put the
// guard's idea of the line and the shell's out of step.
const AI_UNSAFE_COMMAND = /[\x00-\x1f\x7f-\x9f]/;

// A quoted value keeps its quotes, so the text around it still reads as
// what it was (a JSON object, a shell assignment).
/** @param {string} value */
function redactedValue(value) {
  const quote = value[0] === '"' || value[0] === "'" ? value[0] : '';
  return quote + '[redacted]' + quote;
}

/** @param {string | null | undefined} text */
export function redactTerminalContext(text) {
  return String(text === undefined || text === null ? '' : text)
    .replace(AI_PRIVATE_KEY_BLOCK, '[redacted-private-key]')
    .replace(AI_PRIVATE_KEY_END, '[redacted-private-key]')
    .replace(AI_AUTH_HEADER, '$1[redacted]')
    .replace(AI_URL_PASSWORD, '$1[redacted]@')
    .replace(AI_PASSPHRASE_LINE, '$1[redacted]')
    .replace(AI_NAMED_SECRET, (match, name, value) => name + redactedValue(value))
    .replace(AI_MYSQL_PASSWORD, (match, head, value) => head + redactedValue(value))
    .replace(AI_SSHPASS_PASSWORD, (match, head, value) => head + redactedValue(value))
    .replace(AI_PREFIXED_KEY, '[redacted-key]')
    .replace(AI_SERVICE_TOKEN, '[redacted-token]')
    .replace(AI_WEB_TOKEN, '[redacted-token]');
}

// ---------------------------------------------------------------------------
// Output as the screen shows it. The service gets text, not the byte stream
// a terminal draws from: escape sequences (colours, window titles, cursor
// keys) go, a backspace moves back and what follows overwrites, a carriage
// return starts the line again (a progress line shows its last state), and
// erasing the rest of a line erases it. The model is one line wide: the
// cursor moves within the line it is on; moves to other rows are ignored.

const AI_PRINTABLE_RUN = /[^\x00-\x1f\x7f-\x9f]+/y;
// Longest unfinished escape sequence kept for the next chunk; anything
// longer is not a sequence a terminal would act on.
const AI_PENDING_LIMIT = 256;

function newScreenLine() {
  return { line: '', col: 0, pending: '', inString: false };
}

/**
 * @param {ScreenLine} screen
 * @param {string} text
 */
function screenLineWrite(screen, text) {
  let line = screen.line;
  if (screen.col > line.length) line += ' '.repeat(screen.col - line.length);
  screen.line = line.slice(0, screen.col) + text + line.slice(screen.col + text.length);
  screen.col += text.length;
}

// Acts on the control sequence `ESC [ params final` for the cursor's line.
/**
 * @param {ScreenLine} screen
 * @param {string} params
 * @param {string} final
 */
function screenLineCSI(screen, params, final) {
  const first = params === '' ? 0 : Number.parseInt(params.split(';')[0], 10) || 0;
  const count = Math.max(1, first);
  switch (final) {
    case 'K': // erase in line
      if (first === 0) screen.line = screen.line.slice(0, screen.col);
      else if (first === 1) screen.line = ' '.repeat(Math.min(screen.col + 1, screen.line.length)) + screen.line.slice(screen.col + 1);
      else screen.line = '';
      break;
    case 'C': screen.col += count; break;
    case 'D': screen.col = Math.max(0, screen.col - count); break;
    case 'G': screen.col = count - 1; break;
    case 'P': screen.line = screen.line.slice(0, screen.col) + screen.line.slice(screen.col + count); break;
    case '@':
      if (screen.col < screen.line.length) {
        screen.line = screen.line.slice(0, screen.col) + ' '.repeat(count) + screen.line.slice(screen.col);
      }
      break;
    default: break; // colours, modes, moves to other rows
  }
}

// Feeds raw output into `screen`; returns the lines it completed, each with
// its line break. `keep` bounds the line the cursor is on.
/**
 * @param {ScreenLine} screen
 * @param {string} data
 * @param {number} keep
 */
function screenLineFeed(screen, data, keep) {
  const text = screen.pending + data;
  screen.pending = '';
  let done = '';
  let i = 0;
  const n = text.length;
  while (i < n) {
    if (screen.inString) {
      // Inside a title, clipboard or device string: it ends with BEL or ST
      // (ESC \); another ESC ends it too and starts a sequence of its own.
      while (i < n) {
        const c = text.charCodeAt(i);
        if (c === 0x07 || c === 0x9c) { i++; screen.inString = false; break; }
        if (c === 0x1b) {
          if (i + 1 >= n) { screen.pending = '\x1b'; i = n; break; }
          screen.inString = false;
          if (text[i + 1] === '\\') i += 2;
          break;
        }
        i++;
      }
      continue;
    }
    AI_PRINTABLE_RUN.lastIndex = i;
    const run = AI_PRINTABLE_RUN.exec(text);
    if (run) {
      screenLineWrite(screen, run[0]);
      i += run[0].length;
      continue;
    }
    const c = text.charCodeAt(i);
    if (c === 0x0a) {
      done += screen.line + '\n';
      screen.line = '';
      screen.col = 0;
      i++;
    } else if (c === 0x0d) {
      screen.col = 0;
      i++;
    } else if (c === 0x08) {
      screen.col = Math.max(0, Math.min(screen.col, screen.line.length) - 1);
      i++;
    } else if (c === 0x09) {
      screenLineWrite(screen, '\t');
      i++;
    } else if (c === 0x1b || c === 0x9b) {
      const start = i;
      let j = i + 1;
      if (c === 0x9b || text[j] === '[') {
        if (c === 0x1b) j++;
        const m = /([0-?]*)[ -/]*([@-~])/y;
        m.lastIndex = j;
        const seq = m.exec(text);
        if (!seq) {
          // Unfinished at the end of the chunk: kept for the next one. Not
          // a sequence at all: its introducer alone is dropped.
          if (/^[0-?]*[ -/]*$/.test(text.slice(j))) {
            screen.pending = text.slice(start);
            i = n;
          } else {
            i = j;
          }
          continue;
        }
        screenLineCSI(screen, seq[1], seq[2]);
        i = m.lastIndex;
      } else if (j >= n) {
        screen.pending = '\x1b';
        i = n;
      } else if (']PX^_'.includes(text[j])) {
        screen.inString = true;
        i = j + 1;
      } else {
        // ESC, intermediates, one final: character sets, keypad modes,
        // saved cursors.
        const m = /[ -/]*[0-~]/y;
        m.lastIndex = j;
        if (m.exec(text)) i = m.lastIndex;
        else if (/^[ -/]*$/.test(text.slice(j))) { screen.pending = text.slice(start); i = n; }
        else i = j;
      }
    } else if (c === 0x9d || c === 0x90 || c === 0x98 || c === 0x9e || c === 0x9f) {
      screen.inString = true;
      i++;
    } else {
      i++; // other control characters show nothing
    }
  }
  if (screen.pending.length > AI_PENDING_LIMIT) screen.pending = '';
  if (screen.line.length > keep) {
    const cut = screen.line.length - keep;
    screen.line = screen.line.slice(cut);
    screen.col = Math.max(0, screen.col - cut);
  }
  return done;
}

// Raw output as the screen shows it, in one piece.
/** @param {string | null | undefined} raw */
export function screenText(raw) {
  const screen = newScreenLine();
  const text = String(raw === undefined || raw === null ? '' : raw);
  return screenLineFeed(screen, text, Math.max(1, text.length)) + screen.line;
}

// The last `count` UTF-16 units of `text`, never starting on the second half
// of a surrogate pair.
/**
 * @param {string} text
 * @param {number} count
 */
function lastCharacters(text, count) {
  if (text.length <= count) return text;
  let start = text.length - count;
  const code = text.charCodeAt(start);
  if (code >= 0xdc00 && code <= 0xdfff) start++;
  return text.slice(start);
}

function aiContextLimit() {
  const ai = normalizeSettings(state.settings).ai;
  const configured = typeof ai.maxContextBytes === 'number' && ai.maxContextBytes > 0 ? ai.maxContextBytes : 12000;
  return Math.max(1000, configured);
}

// The tail holds the completed lines as the screen shows them; the line the
// cursor is on stays open in `aiScreen`, as a later carriage return or
// backspace may still change it.
/**
 * @param {Session} session
 * @param {string} data
 */
export function appendTerminalOutputTail(session, data) {
  if (!session || !data) return;
  const keep = aiContextLimit() + AI_TAIL_MARGIN;
  if (!session.aiScreen) session.aiScreen = newScreenLine();
  let piece = data;
  if (data.length > keep) {
    // A flood only needs its end, taken from a line's start where there is
    // one, so the cut does not land inside an escape sequence; everything
    // before it has scrolled out of the tail.
    const lineStart = data.indexOf('\n', data.length - keep);
    piece = lineStart >= 0 ? data.slice(lineStart + 1) : data.slice(-keep);
    session.aiScreen = newScreenLine();
    session.terminalOutputTail = '';
  }
  const lines = screenLineFeed(session.aiScreen, piece, keep);
  if (lines) session.terminalOutputTail = lastCharacters((session.terminalOutputTail || '') + lines, keep);
}

// The context sent with a request: the tail with the cursor's line,
// redacted as a whole (a secret may have come in two chunks), then cut to
// the limit.
/** @param {Session} session */
export function aiTerminalContext(session) {
  const open = session.aiScreen ? session.aiScreen.line : '';
  const text = redactTerminalContext((session.terminalOutputTail || '') + open);
  return lastCharacters(text, aiContextLimit());
}

export function aiSettingsReady() {
  const ai = normalizeSettings(state.settings).ai;
  return ai.enabled && !!ai.baseURL && !!ai.model && ai.apiKeyConfigured;
}

/**
 * @param {Session | undefined} session
 * @returns {session is Session}
 */
function aiSessionAlive(session) {
  return !!session && state.sessions.get(session.id) === session;
}

function selectedAISession() {
  const select = $('aiSessionSelect');
  const value = select ? select.value : '';
  if (value && state.sessions.has(value)) return state.sessions.get(value);
  return activeSession();
}

export function renderAISessionOptions() {
  const select = $('aiSessionSelect');
  if (!select) return;
  const previous = select.value;
  const options = [];
  for (const id of state.sessionOrder) {
    const session = state.sessions.get(id);
    if (!session) continue;
    const option = document.createElement('option');
    option.value = id;
    option.textContent = sessionTabLabel(session);
    options.push(option);
  }
  select.replaceChildren(...options);
  let chosen = '';
  if (previous && state.sessions.has(previous)) chosen = previous;
  else if (state.activeSessionID && state.sessions.has(state.activeSessionID)) chosen = state.activeSessionID;
  else if (options.length > 0) chosen = options[0].value;
  select.value = chosen;
}

export function updateAIStatus() {
  const status = $('aiDrawerStatus');
  if (status) status.textContent = t(aiSettingsReady() ? 'aiReadyStatus' : 'aiDisabledStatus');
  const blocked = state.aiPending || !selectedAISession();
  $('aiSend').disabled = blocked;
  $('aiPrompt').disabled = blocked;
}

export function renderAIControls() {
  const drawer = $('aiDrawer');
  if (!drawer) return;
  drawer.hidden = !state.aiDrawerOpen;
  renderAISessionOptions();
  renderAIMessages();
  updateAIStatus();
}

// The plan's risk level in the page's language; a level the service made up
// stays as it wrote it.
/** @type {Record<string, TextKey>} */
const RISK_TEXT = { low: 'riskLow', medium: 'riskMedium', high: 'riskHigh' };

/** @param {string} risk */
export function riskText(risk) {
  const key = RISK_TEXT[String(risk || '').trim().toLowerCase()];
  return key ? t(key) : risk;
}

/** @param {AIPlanCommand} command */
function aiCommandNote(command) {
  if (command.blocked) return t('aiBlocked') + ': ' + command.blockedReason;
  if (command.unsafe) return t('aiCommandUnsafe');
  return [command.reason, riskText(command.risk)].filter((part) => part).join(' · ');
}

// Only for a message that has a plan.
/** @param {AIMessage} message */
function renderAIPlan(message) {
  const plan = /** @type {AIPlan} */ (message.plan);
  const section = document.createElement('section');
  section.className = 'ai-plan';
  const heading = document.createElement('strong');
  heading.className = 'ai-plan-title';
  heading.textContent = t('aiCommandPlan');
  section.appendChild(heading);
  plan.commands.forEach((command, index) => {
    const row = document.createElement('div');
    row.className = 'ai-command' + (command.blocked ? ' blocked' : '') + (command.unsafe ? ' unsafe' : '');
    const code = document.createElement('code');
    code.textContent = command.command;
    const note = document.createElement('span');
    note.className = 'ai-command-note';
    note.textContent = aiCommandNote(command);
    const run = document.createElement('button');
    run.type = 'button';
    run.className = 'ai-run';
    run.textContent = t(command.executed ? 'aiCommandExecuted' : 'aiExecute');
    run.disabled = command.executed || command.blocked || command.unsafe;
    run.addEventListener('click', () => {
      Promise.resolve()
        .then(() => executeAICommand(message.id, index))
        .catch((err) => setStatus(errorText(err)));
    });
    row.append(code, note, run);
    section.appendChild(row);
  });
  const actions = document.createElement('div');
  actions.className = 'ai-plan-actions';
  const cancel = document.createElement('button');
  cancel.type = 'button';
  cancel.textContent = t('aiCancelPlan');
  cancel.addEventListener('click', () => {
    delete message.plan;
    renderAIMessages();
  });
  actions.appendChild(cancel);
  section.appendChild(actions);
  return section;
}

function renderAIMessages() {
  const list = $('aiMessages');
  if (!list) return;
  if (state.aiMessages.length === 0) {
    const empty = document.createElement('div');
    empty.className = 'ai-empty';
    empty.textContent = t('aiReadyStatus');
    list.replaceChildren(empty);
    return;
  }
  const items = state.aiMessages.map((message) => {
    const item = document.createElement('div');
    item.className = 'ai-message ' + message.role;
    item.dataset.messageId = String(message.id);
    const title = document.createElement('strong');
    title.textContent = t(message.role === 'user' ? 'aiUserLabel' : 'aiAssistantLabel');
    const body = document.createElement('div');
    body.className = 'ai-message-body';
    body.textContent = message.text;
    item.append(title, body);
    if (message.plan) item.appendChild(renderAIPlan(message));
    return item;
  });
  list.replaceChildren(...items);
  list.scrollTop = list.scrollHeight;
}

function nextAIMessageID() {
  state.aiLastResponseID += 1;
  return state.aiLastResponseID;
}

// Shapes the back end's answer into a plan, screening every command with the
// guard's rules as they are now; the service's own "blocked" is not trusted.
/**
 * @param {AICommandResponse | null | undefined} response
 * @returns {AIPlan}
 */
function normalizeAIPlan(response) {
  /** @type {Partial<AICommandResponse>} */
  const answer = response && typeof response === 'object' ? response : {};
  const list = Array.isArray(answer.commands) ? answer.commands : [];
  const commands = [];
  for (const item of list) {
    /** @type {Partial<AICommand>} */
    const raw = item && typeof item === 'object' ? item : {};
    const command = String(raw.command === undefined || raw.command === null ? '' : raw.command).trim();
    if (command === '') continue;
    const rule = blockedCommandMatch(command);
    commands.push({
      command,
      reason: raw.reason ? String(raw.reason) : '',
      risk: raw.risk ? String(raw.risk) : '',
      blocked: !!rule,
      blockedReason: rule ? rule.label : '',
      unsafe: AI_UNSAFE_COMMAND.test(command),
      executed: false,
    });
  }
  return { summary: answer.summary ? String(answer.summary) : '', commands };
}

/** @param {Event} [ev] */
export async function submitAIMessage(ev) {
  if (ev && typeof ev.preventDefault === 'function') ev.preventDefault();
  if (!aiSettingsReady()) {
    setStatus(t('aiEnableFirst'));
    return;
  }
  const session = selectedAISession();
  if (!session) {
    setStatus(t('aiSelectSessionFirst'));
    return;
  }
  const prompt = $('aiPrompt');
  const text = prompt.value.trim();
  if (text === '') return;
  prompt.value = '';
  state.aiMessages.push({ id: nextAIMessageID(), role: 'user', text });
  // The plan belongs to this session: its commands are sent nowhere else.
  /** @type {AIMessage} */
  const waiting = { id: nextAIMessageID(), role: 'assistant', text: t('aiThinking'), session };
  state.aiMessages.push(waiting);
  state.aiPending = true;
  renderAIMessages();
  updateAIStatus();
  try {
    const response = await callBridge('RequestAICommand', {
      message: text,
      sessionID: session.id,
      sessionTitle: session.title || '',
      sessionSubtitle: session.subtitle || '',
      terminalContext: aiTerminalContext(session),
    });
    const plan = normalizeAIPlan(response);
    waiting.text = plan.summary || t('aiNoCommands');
    if (plan.commands.length > 0) waiting.plan = plan;
  } catch (err) {
    waiting.text = errorText(err);
  } finally {
    state.aiPending = false;
    renderAIMessages();
    updateAIStatus();
  }
}

// The plan's session when it is still open and the drawer targets it; else
// the reason on the status line and null.
/** @param {AIMessage} message */
function aiPlanSession(message) {
  const session = message.session;
  if (!aiSessionAlive(session)) {
    setStatus(t('aiPlanSessionGone'));
    return null;
  }
  if (selectedAISession() !== session) {
    setStatus(t('aiPlanOtherSession', { session: sessionTabLabel(session) }));
    return null;
  }
  return session;
}

// Whether the guard knows what is on the session's shell line; after a
// history recall, a completion or a cursor move it does not, and a command
// is not typed onto a line that may hold anything.
/** @param {Session} session */
function aiLineKnown(session) {
  if (!session.lineUncertain) return true;
  setStatus(t('aiLineNotEmpty'));
  return false;
}

/**
 * @param {number} messageID
 * @param {number} index
 */
export async function executeAICommand(messageID, index) {
  const message = state.aiMessages.find((m) => m.id === messageID && m.plan);
  if (!message) return;
  if (!selectedAISession()) {
    setStatus(t('aiSelectSessionFirst'));
    return;
  }
  // Found with its plan.
  const command = /** @type {AIPlan} */ (message.plan).commands[index];
  if (!command || !command.command || command.blocked || command.unsafe || command.executed) return;
  let session = aiPlanSession(message);
  if (!session || !aiLineKnown(session)) return;
  // The question names the command exactly as it will be typed.
  const confirmed = await confirmDialog(t('aiConfirmExecute', {
    session: sessionTabLabel(session),
    command: command.command,
  }), {
    title: t('aiCommandPlan'),
    confirmLabel: t('aiExecute'),
  });
  if (!confirmed) return;
  // The question may have stayed open while the tab was closed or another
  // one chosen, or while something was typed.
  session = aiPlanSession(message);
  if (!session || command.executed || !aiLineKnown(session)) return;
  // A command goes only onto an empty line: text the user left there (which
  // the guard's line holds) is cleared first, or the command would be
  // appended to it.
  const clear = session.inputLine ? '\x15' : '';
  const sent = await sendInput(session.id, clear + command.command + '\r');
  if (!sent) return;
  command.executed = true;
  renderAIMessages();
  setStatus(t('aiExecuted'));
}

/** @param {boolean} [open] */
export function toggleAIDrawer(open) {
  state.aiDrawerOpen = typeof open === 'boolean' ? open : !state.aiDrawerOpen;
  renderAIControls();
  scheduleRepeatedTerminalResize();
  if (state.aiDrawerOpen) {
    requestAnimationFrame(() => {
      if (state.aiDrawerOpen) $('aiPrompt').focus();
    });
  }
}

// The drawer follows the sessions and the settings, and keeps every
// session's output tail.
on('sessions-changed', () => renderAIControls());
on('settings-changed', () => renderAIControls());
on('session-tabs-drawn', () => renderAISessionOptions());
on('terminal-output', (session, data) => appendTerminalOutputTail(session, data));
