// AI drawer: the user picks a session, describes a task, and gets back a
// plan of shell commands from the AI service. Each command can be sent once
// to the session the plan was made for, through the page's input path and
// so through the command guard. For context the page keeps a cleaned tail
// of every session's output; it is redacted as a whole when a request is
// sent, so a secret split across two output chunks is still caught.
'use strict';

// Prefixes that API services put in front of secret and public keys.
const AI_KEY_PREFIXES = ['sk', 'pk'];
// Output kept beyond the context limit, so that a name cut off at the front
// of the context ("password=") is still there to redact the value after it.
const AI_TAIL_MARGIN = 4096;

const AI_ANSI_PATTERN = /\x1b\[[0-?]*[ -/]*[@-~]/g;
const AI_PRIVATE_KEY_BLOCK = /-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----[\s\S]*?(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|$)/g;
// The end of a key whose beginning is no longer in the tail.
const AI_PRIVATE_KEY_END = /[A-Za-z0-9+/=:,\s-]*-----END [A-Z0-9 ]*PRIVATE KEY-----/g;
const AI_AUTH_HEADER = /(\bauthorization[ \t]*[:=][ \t]*(?:[A-Za-z][A-Za-z0-9-]*[ \t]+)?)[^\s"']+/gi;
const AI_NAMED_SECRET = /((?:api[_-]?key|token|secret|password|passwd|pwd)\s*[:=]\s*)[^\s]+/gi;
const AI_PREFIXED_KEY = new RegExp(String.raw`\b(?:${AI_KEY_PREFIXES.join('|')})-[A-Za-z0-9_-]{16,}\b`, 'g');
const AI_WEB_TOKEN = /\b[A-Za-z0-9_-]{24,}\.[A-Za-z0-9_-]{24,}\.[A-Za-z0-9_-]{16,}\b/g;
// A line break would run several commands; other control characters put the
// guard's idea of the line and the shell's out of step.
const AI_UNSAFE_COMMAND = /[\x00-\x1f\x7f-\x9f]/;

function stripANSI(text) {
  return String(text === undefined || text === null ? '' : text).replace(AI_ANSI_PATTERN, '');
}

function redactTerminalContext(text) {
  return String(text === undefined || text === null ? '' : text)
    .replace(AI_PRIVATE_KEY_BLOCK, '[redacted-private-key]')
    .replace(AI_PRIVATE_KEY_END, '[redacted-private-key]')
    .replace(AI_AUTH_HEADER, '$1[redacted]')
    .replace(AI_NAMED_SECRET, '$1[redacted]')
    .replace(AI_PREFIXED_KEY, '[redacted-key]')
    .replace(AI_WEB_TOKEN, '[redacted-token]');
}

// The last `count` UTF-16 units of `text`, never starting on the second half
// of a surrogate pair.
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

function appendTerminalOutputTail(session, data) {
  if (!session || !data) return;
  const keep = aiContextLimit() + AI_TAIL_MARGIN;
  // A flood only needs its end cleaned.
  const piece = data.length > keep ? data.slice(-keep) : data;
  const cleaned = stripANSI(piece).replace(/\r/g, '');
  session.terminalOutputTail = lastCharacters((session.terminalOutputTail || '') + cleaned, keep);
}

// The context sent with a request: the whole tail cleaned again (an escape
// sequence may have been split between chunks) and redacted, then cut to
// the limit.
function aiTerminalContext(session) {
  const text = redactTerminalContext(stripANSI(session.terminalOutputTail || ''));
  return lastCharacters(text, aiContextLimit());
}

function aiSettingsReady() {
  const ai = normalizeSettings(state.settings).ai;
  return ai.enabled && !!ai.baseURL && !!ai.model && ai.apiKeyConfigured;
}

function aiSessionAlive(session) {
  return !!session && state.sessions.get(session.id) === session;
}

function selectedAISession() {
  const select = $('aiSessionSelect');
  const value = select ? select.value : '';
  if (value && state.sessions.has(value)) return state.sessions.get(value);
  return activeSession();
}

function renderAISessionOptions() {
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

function updateAIStatus() {
  const status = $('aiDrawerStatus');
  if (status) status.textContent = t(aiSettingsReady() ? 'aiReadyStatus' : 'aiDisabledStatus');
  const blocked = state.aiPending || !selectedAISession();
  $('aiSend').disabled = blocked;
  $('aiPrompt').disabled = blocked;
}

function renderAIControls() {
  const drawer = $('aiDrawer');
  if (!drawer) return;
  drawer.hidden = !state.aiDrawerOpen;
  renderAISessionOptions();
  renderAIMessages();
  updateAIStatus();
}

function aiCommandNote(command) {
  if (command.blocked) return t('aiBlocked') + ': ' + command.blockedReason;
  if (command.unsafe) return t('aiCommandUnsafe');
  return [command.reason, command.risk].filter((part) => part).join(' · ');
}

function renderAIPlan(message) {
  const plan = message.plan;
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
function normalizeAIPlan(response) {
  const answer = response && typeof response === 'object' ? response : {};
  const list = Array.isArray(answer.commands) ? answer.commands : [];
  const commands = [];
  for (const item of list) {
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

async function submitAIMessage(ev) {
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
function aiLineKnown(session) {
  if (!session.lineUncertain) return true;
  setStatus(t('aiLineNotEmpty'));
  return false;
}

async function executeAICommand(messageID, index) {
  const message = state.aiMessages.find((m) => m.id === messageID && m.plan);
  if (!message) return;
  if (!selectedAISession()) {
    setStatus(t('aiSelectSessionFirst'));
    return;
  }
  const command = message.plan.commands[index];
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

function toggleAIDrawer(open) {
  state.aiDrawerOpen = typeof open === 'boolean' ? open : !state.aiDrawerOpen;
  renderAIControls();
  scheduleRepeatedTerminalResize();
  if (state.aiDrawerOpen) {
    requestAnimationFrame(() => {
      if (state.aiDrawerOpen) $('aiPrompt').focus();
    });
  }
}
