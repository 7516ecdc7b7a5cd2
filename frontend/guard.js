// Command guard. Every piece of input the page sends to a session passes
// through `guardTerminalInput` first (keystrokes, pastes, proposed commands).
// It rebuilds the line being typed from what the page itself sends (it never
// sees what the shell shows) and holds back an Enter whose line matches one of
// the dangerous-command rules the user has ticked in the settings.
'use strict';

// At the start of a line, after optional blanks and an optional `sudo`.
const GUARD_LINE_START = String.raw`^\s*(?:sudo\s+)?`;
// rm with a recursive-and-force option in any spelling rm accepts in one run.
const GUARD_RM_RECURSIVE_FORCE = String.raw`rm\s+(?=.*(?:-[^\s]*r[^\s]*f|-[^\s]*f[^\s]*r|--recursive\b.*--force\b|--force\b.*--recursive\b)).*`;

function dangerRule(id, label, source, flags) {
  return { id, label, pattern: new RegExp(source, flags === undefined ? 'i' : flags) };
}

// The rule table, in the order of the settings checklist. Options such as
// docker rm's -f may stand right after the subcommand (its most common form)
// or after other arguments; git clean's f, d and x may come in any order
// within one option run.
const dangerCommandGroups = [
  {
    id: 'files',
    labelKey: 'dangerGroupFiles',
    rules: [
      dangerRule('rm-rf', 'rm -rf / rm -fr', GUARD_LINE_START + GUARD_RM_RECURSIVE_FORCE),
      dangerRule('rm-root-wildcard', 'rm -rf /, /*, *, ./*',
        GUARD_LINE_START + GUARD_RM_RECURSIVE_FORCE + String.raw`(?:^|\s)(?:\/(?:\*?)?|\*|\.\/\*)\s*$`),
      dangerRule('delete-file', 'delete / del / erase', GUARD_LINE_START + String.raw`(?:delete|del|erase)\b`),
    ],
  },
  {
    id: 'disk',
    labelKey: 'dangerGroupDisk',
    rules: [
      dangerRule('mkfs-format', 'mkfs / format', GUARD_LINE_START + String.raw`(?:mkfs(?:\.[\w-]+)?|format)\b`),
      dangerRule('partition-tools', 'fdisk / parted', GUARD_LINE_START + String.raw`(?:fdisk|parted|sfdisk|cfdisk)\b`),
      dangerRule('dd-device-write', 'dd ... of=/dev/...', GUARD_LINE_START + String.raw`dd\s+.*\bof=\/dev\/\S+`),
    ],
  },
  {
    id: 'database',
    labelKey: 'dangerGroupDatabase',
    rules: [
      dangerRule('drop-database', 'drop database', String.raw`\bdrop\s+database\b`),
      dangerRule('drop-table', 'drop table', String.raw`\bdrop\s+table\b`),
      dangerRule('truncate-table', 'truncate table', String.raw`\btruncate\s+table\b`),
      dangerRule('delete-from', 'delete from', String.raw`\bdelete\s+from\b`),
    ],
  },
  {
    id: 'container',
    labelKey: 'dangerGroupContainer',
    rules: [
      dangerRule('docker-system-prune', 'docker system prune', GUARD_LINE_START + String.raw`docker\s+system\s+prune\b`),
      dangerRule('docker-volume-rm', 'docker volume rm', GUARD_LINE_START + String.raw`docker\s+volume\s+rm\b`),
      dangerRule('docker-rm-force', 'docker rm -f',
        GUARD_LINE_START + String.raw`docker\s+rm\s+(?:.*\s)?(?:-f|--force)\b`),
      dangerRule('docker-compose-down-volume', 'docker compose down -v',
        GUARD_LINE_START + String.raw`docker\s+compose\s+down\s+(?:.*\s)?(?:-v|--volumes)\b`),
      dangerRule('kubectl-delete', 'kubectl delete', GUARD_LINE_START + String.raw`kubectl\s+delete\b`),
      dangerRule('helm-uninstall', 'helm uninstall', GUARD_LINE_START + String.raw`helm\s+uninstall\b`),
    ],
  },
  {
    id: 'system',
    labelKey: 'dangerGroupSystem',
    rules: [
      dangerRule('systemctl-stop-disable', 'systemctl stop / disable / mask',
        GUARD_LINE_START + String.raw`systemctl\s+(?:stop|disable|mask)\b`),
      dangerRule('service-stop', 'service ... stop', GUARD_LINE_START + String.raw`service\s+\S+\s+stop\b`),
      dangerRule('iptables-flush', 'iptables -F', GUARD_LINE_START + String.raw`iptables\s+(?:.*\s)?(?:-F|--flush)\b`),
      dangerRule('ufw-disable', 'ufw disable', GUARD_LINE_START + String.raw`ufw\s+disable\b`),
      dangerRule('firewall-cmd', 'firewall-cmd', GUARD_LINE_START + String.raw`firewall-cmd\b`),
    ],
  },
  {
    id: 'power-user',
    labelKey: 'dangerGroupPowerUser',
    rules: [
      dangerRule('shutdown-reboot', 'shutdown / reboot / poweroff / halt',
        GUARD_LINE_START + String.raw`(?:shutdown|reboot|poweroff|halt)\b`),
      dangerRule('delete-user-group', 'userdel / groupdel', GUARD_LINE_START + String.raw`(?:userdel|groupdel)\b`),
    ],
  },
  {
    id: 'repo-shell',
    labelKey: 'dangerGroupRepoShell',
    rules: [
      dangerRule('git-reset-hard', 'git reset --hard', String.raw`^\s*git\s+reset\s+--hard\b`),
      dangerRule('git-clean-fdx', 'git clean -fdx', String.raw`^\s*git\s+clean\s+.*-(?=[^\s]*f)(?=[^\s]*d)(?=[^\s]*x)`),
      dangerRule('fork-bomb', ':(){ :|:& };:', String.raw`:\s*\(\s*\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:`, ''),
    ],
  },
];

const dangerRulesByID = new Map();
for (const group of dangerCommandGroups) {
  for (const rule of group.rules) dangerRulesByID.set(rule.id, rule);
}

// The ticked rule ids the guard knows, in the stored order, each once.
function selectedDangerRuleIDs() {
  const stored = state.settings && Array.isArray(state.settings.blockedCommandRuleIDs)
    ? state.settings.blockedCommandRuleIDs
    : [];
  const ids = [];
  for (const value of stored) {
    const id = String(value);
    if (dangerRulesByID.has(id) && !ids.includes(id)) ids.push(id);
  }
  return ids;
}

function stripTerminalPasteMarkers(text) {
  return String(text).split('\x1b[200~').join('').split('\x1b[201~').join('');
}

// The simple commands of a line: split at ; && || | & and line breaks, and
// the text inside $( ) and backticks taken as commands of their own, all
// outside single and double quotes. A line whose quotes do not close cannot
// be told apart this way, so it stands whole. This is no shell parser: it is
// enough that `cd x && rm -rf /` shows the rule a bare `rm -rf /` meets.
function splitShellCommands(line) {
  const pieces = [];
  // One open piece per nesting level; the innermost is last.
  const levels = [{ text: '', closer: '' }];
  let quote = '';
  const top = () => levels[levels.length - 1];
  const cut = () => {
    pieces.push(top().text);
    top().text = '';
  };
  const chars = Array.from(line);
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i];
    if (quote === "'") {
      if (c === "'") quote = '';
      top().text += c;
      continue;
    }
    if (c === '\\' && i + 1 < chars.length) {
      top().text += c + chars[++i];
      continue;
    }
    if (quote === '"') {
      if (c === '"') quote = '';
      top().text += c;
      continue;
    }
    if (c === "'" || c === '"') {
      quote = c;
      top().text += c;
    } else if (c === '$' && chars[i + 1] === '(' && chars[i + 2] !== '(') {
      levels.push({ text: '', closer: ')' });
      i++;
    } else if (c === '`' && top().closer === '`') {
      cut();
      levels.pop();
    } else if (c === '`') {
      levels.push({ text: '', closer: '`' });
    } else if (c === ')' && top().closer === ')') {
      cut();
      levels.pop();
    } else if (c === ';' || c === '&' || c === '|' || c === '\n' || c === '\r') {
      cut();
    } else {
      top().text += c;
    }
  }
  if (quote) return [line];
  while (levels.length > 0) {
    pieces.push(top().text);
    levels.pop();
  }
  return pieces.map((piece) => piece.trim()).filter((piece) => piece !== '');
}

// The first ticked rule, in the stored order, that matches the command as a
// whole or any one command within it; null when none does.
function blockedCommandMatch(command) {
  const trimmed = String(command === undefined || command === null ? '' : command).trim();
  if (trimmed === '') return null;
  const ids = selectedDangerRuleIDs();
  if (ids.length === 0) return null;
  const candidates = [trimmed];
  for (const piece of splitShellCommands(trimmed)) {
    if (piece !== trimmed) candidates.push(piece);
  }
  for (const id of ids) {
    const rule = dangerRulesByID.get(id);
    if (candidates.some((candidate) => rule.pattern.test(candidate))) return rule;
  }
  return null;
}

function dropLastCharacter(line) {
  if (line === '') return line;
  const last = line.charCodeAt(line.length - 1);
  const pair = last >= 0xdc00 && last <= 0xdfff && line.length >= 2 &&
    line.charCodeAt(line.length - 2) >= 0xd800 && line.charCodeAt(line.length - 2) <= 0xdbff;
  return line.slice(0, pair ? -2 : -1);
}

// Follows the session's line through the text without changing anything.
// Returns {allowed, line, command}: on a refusal, `command` is the refused
// line (trimmed) and `line` the session's line as it was before the text.
function inspectTerminalInput(session, text) {
  const before = session && typeof session.inputLine === 'string' ? session.inputLine : '';
  let line = before;
  for (const c of stripTerminalPasteMarkers(text)) {
    const code = c.codePointAt(0);
    if (c === '\r' || c === '\n') {
      if (blockedCommandMatch(line)) return { allowed: false, line: before, command: line.trim() };
      line = '';
    } else if (code === 3 || code === 21) {
      line = '';
    } else if (code === 127 || code === 8) {
      line = dropLastCharacter(line);
    } else if (code === 27) {
      // The rest of an escape sequence is taken like any other characters.
    } else if (code >= 32 || c === '\t') {
      line += c;
    }
  }
  return { allowed: true, line, command: '' };
}

// Status line and dialog; completes when the user has closed the dialog.
async function showBlockedCommand(command) {
  const message = t('commandBlockedMessage', { command: String(command === undefined || command === null ? '' : command).trim() });
  setStatus(message);
  await confirmDialog(message, { title: t('commandBlockedTitle'), confirmLabel: t('ok') });
}

// Returns {allowed, text}: whether the text may be sent, and the text to send
// (unchanged). The inspection runs to its end at once, so chunks update the
// line in the order they arrive; only a refusal returns a promise, settled
// when the dialog closes. A refused chunk is dropped whole.
function guardTerminalInput(session, text) {
  if (!session || text === undefined || text === null || text === '') return { allowed: true, text };
  const verdict = inspectTerminalInput(session, text);
  if (!verdict.allowed) {
    return showBlockedCommand(verdict.command).then(
      () => ({ allowed: false, text: '' }),
      () => ({ allowed: false, text: '' }),
    );
  }
  session.inputLine = verdict.line;
  return { allowed: true, text };
}
