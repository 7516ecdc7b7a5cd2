// Command guard. Every piece of input the page sends to a session passes
// through `guardTerminalInput` first (keystrokes, pastes, proposed commands).
// It rebuilds the line being typed from what the page itself sends (it never
// sees what the shell shows) and holds back an Enter whose line matches one of
// the dangerous-command rules the user has ticked in the settings.

import { state } from './core/state.js';
import { confirmDialog, setStatus } from './core/ui.js';
import { t } from './i18n.js';

// At the start of a line, after optional blanks and an optional `sudo`.
const GUARD_LINE_START = String.raw`^\s*(?:sudo\s+)?`;
// rm with a recursive-and-force option in any spelling rm accepts in one run.
const GUARD_RM_RECURSIVE_FORCE = String.raw`rm\s+(?=.*(?:-[^\s]*r[^\s]*f|-[^\s]*f[^\s]*r|--recursive\b.*--force\b|--force\b.*--recursive\b)).*`;

// `widen`, when given, sees the command as the shell will run it (see
// `readCommandLine`) and catches spellings of the same command that the
// pattern cannot: split options, global options before a subcommand, aliases
// of the subcommand.
/**
 * @param {string} id
 * @param {string} label
 * @param {string} source
 * @param {string} [flags]
 * @param {(command: ShellCommand) => boolean} [widen]
 * @returns {DangerRule}
 */
function dangerRule(id, label, source, flags, widen) {
  return { id, label, pattern: new RegExp(source, flags === undefined ? 'i' : flags), widen: widen || null };
}

// rm given both a recursive and a force option, in any spelling rm takes:
// one run (-rf, -Rf, -fr), separate words (-r -f) or long names and their
// abbreviations (--rec, --force).
/** @param {ShellCommand} command */
function rmRecursiveForce(command) {
  if (command.name !== 'rm') return false;
  const options = commandOptions(command.args);
  const recursive = options.short.has('r') || options.short.has('R') ||
    options.long.some((name) => name.length >= 1 && 'recursive'.startsWith(name));
  const force = options.short.has('f') || options.long.some((name) => name.length >= 1 && 'force'.startsWith(name));
  return recursive && force;
}

const RM_EVERYTHING_TARGETS = new Set(['/', '/*', '*', './*']);

// The tools whose rules name a subcommand, with their options that take a
// value, so `git -C dir reset` and `kubectl -n x delete` reach the subcommand.
/** @typedef {{value?: string, long?: string[]}} OptionSpec */
const GIT_GLOBAL_OPTIONS = { value: 'Cc', long: ['git-dir', 'work-tree', 'namespace', 'super-prefix', 'config-env'] };
const DOCKER_GLOBAL_OPTIONS = { value: 'Hcl', long: ['host', 'context', 'config', 'log-level', 'tlscacert', 'tlscert', 'tlskey'] };
const COMPOSE_GLOBAL_OPTIONS = {
  value: 'fp',
  long: ['file', 'project-name', 'project-directory', 'env-file', 'profile', 'ansi', 'progress', 'parallel'],
};
const KUBE_GLOBAL_OPTIONS = {
  value: 'nsv',
  long: ['namespace', 'server', 'context', 'cluster', 'user', 'kubeconfig', 'token', 'as', 'as-group', 'as-uid',
    'request-timeout', 'certificate-authority', 'client-certificate', 'client-key', 'cache-dir', 'tls-server-name',
    'kube-context', 'kube-apiserver', 'kube-token', 'kube-as-user', 'kube-as-group', 'kube-ca-file',
    'registry-config', 'repository-cache', 'repository-config', 'burst-limit', 'qps'],
};
const SYSTEMCTL_OPTIONS = {
  value: 'HMtpsnoP',
  long: ['host', 'machine', 'type', 'property', 'signal', 'lines', 'output', 'root', 'kill-whom', 'kill-value', 'what',
    'state', 'job-mode', 'message', 'reboot-argument', 'timestamp', 'image', 'preset-mode', 'when', 'drop-in'],
};

// The words after a tool's global options: [subcommand, its arguments...];
// empty when the command is another tool.
/**
 * @param {ShellCommand} command
 * @param {string} tool
 * @param {OptionSpec} options
 */
function subcommandWords(command, tool, options) {
  if (command.name !== tool) return [];
  return command.args.slice(skipOptions(command.args, 0, options));
}

/** @param {ShellCommand} command */
function dockerContainerRemoveArgs(command) {
  const words = subcommandWords(command, 'docker', DOCKER_GLOBAL_OPTIONS);
  if (words[0] === 'rm') return words.slice(1);
  if (words[0] === 'container' && (words[1] === 'rm' || words[1] === 'remove')) return words.slice(2);
  return null;
}

// The arguments after "down" of docker compose or docker-compose, else null.
/** @param {ShellCommand} command */
function composeDownArgs(command) {
  let words = null;
  if (command.name === 'docker-compose') words = command.args;
  else {
    const docker = subcommandWords(command, 'docker', DOCKER_GLOBAL_OPTIONS);
    if (docker[0] === 'compose') words = docker.slice(1);
  }
  if (!words) return null;
  const rest = words.slice(skipOptions(words, 0, COMPOSE_GLOBAL_OPTIONS));
  return rest[0] === 'down' ? rest.slice(1) : null;
}

// A flag given alone, in a run of one-letter flags that the subcommand
// accepts, or as its long name (optionally "=true").
/**
 * @param {string[]} args
 * @param {string} letter
 * @param {string} runLetters
 * @param {string} longName
 */
function hasFlag(args, letter, runLetters, longName) {
  const run = new RegExp('^-[' + runLetters + ']*' + letter + '[' + runLetters + ']*$');
  for (const word of args) {
    if (word === '--') break;
    if (run.test(word) || word === '--' + longName || word === '--' + longName + '=true') return true;
  }
  return false;
}

/** @param {ShellCommand} command */
function systemctlVerb(command) {
  return subcommandWords(command, 'systemctl', SYSTEMCTL_OPTIONS)[0] || '';
}

// The rule table, in the order of the settings checklist. Options such as
// docker rm's -f may stand right after the subcommand (its most common form)
// or after other arguments; git clean's f, d and x may come in any order
// within one option run.
/** @type {DangerRuleGroup[]} */
export const dangerCommandGroups = [
  {
    id: 'files',
    labelKey: 'dangerGroupFiles',
    rules: [
      dangerRule('rm-rf', 'rm -rf / rm -fr', GUARD_LINE_START + GUARD_RM_RECURSIVE_FORCE, undefined, rmRecursiveForce),
      dangerRule('rm-root-wildcard', 'rm -rf /, /*, *, ./*',
        GUARD_LINE_START + GUARD_RM_RECURSIVE_FORCE + String.raw`(?:^|\s)(?:\/(?:\*?)?|\*|\.\/\*)\s*$`, undefined,
        (c) => rmRecursiveForce(c) &&
          commandOptions(c.args).operands.some((word) => RM_EVERYTHING_TARGETS.has(word.replace(/\/+/g, '/')))),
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
      dangerRule('docker-system-prune', 'docker system prune', GUARD_LINE_START + String.raw`docker\s+system\s+prune\b`,
        undefined, (c) => {
          const words = subcommandWords(c, 'docker', DOCKER_GLOBAL_OPTIONS);
          return words[0] === 'system' && words[1] === 'prune';
        }),
      dangerRule('docker-volume-rm', 'docker volume rm', GUARD_LINE_START + String.raw`docker\s+volume\s+rm\b`,
        undefined, (c) => {
          const words = subcommandWords(c, 'docker', DOCKER_GLOBAL_OPTIONS);
          return words[0] === 'volume' && (words[1] === 'rm' || words[1] === 'remove');
        }),
      dangerRule('docker-rm-force', 'docker rm -f',
        GUARD_LINE_START + String.raw`docker\s+rm\s+(?:.*\s)?(?:-f|--force)\b`, undefined, (c) => {
          const args = dockerContainerRemoveArgs(c);
          return !!args && hasFlag(args, 'f', 'flv', 'force');
        }),
      dangerRule('docker-compose-down-volume', 'docker compose down -v',
        GUARD_LINE_START + String.raw`docker\s+compose\s+down\s+(?:.*\s)?(?:-v|--volumes)\b`, undefined, (c) => {
          const args = composeDownArgs(c);
          return !!args && hasFlag(args, 'v', 'v', 'volumes');
        }),
      dangerRule('kubectl-delete', 'kubectl delete', GUARD_LINE_START + String.raw`kubectl\s+delete\b`,
        undefined, (c) => subcommandWords(c, 'kubectl', KUBE_GLOBAL_OPTIONS)[0] === 'delete'),
      dangerRule('helm-uninstall', 'helm uninstall', GUARD_LINE_START + String.raw`helm\s+uninstall\b`,
        undefined, (c) => ['uninstall', 'delete', 'del', 'un'].includes(subcommandWords(c, 'helm', KUBE_GLOBAL_OPTIONS)[0])),
    ],
  },
  {
    id: 'system',
    labelKey: 'dangerGroupSystem',
    rules: [
      dangerRule('systemctl-stop-disable', 'systemctl stop / disable / mask',
        GUARD_LINE_START + String.raw`systemctl\s+(?:stop|disable|mask)\b`, undefined,
        (c) => ['stop', 'disable', 'mask'].includes(systemctlVerb(c))),
      dangerRule('service-stop', 'service ... stop', GUARD_LINE_START + String.raw`service\s+\S+\s+stop\b`),
      dangerRule('iptables-flush', 'iptables -F', GUARD_LINE_START + String.raw`iptables\s+(?:.*\s)?(?:-F|--flush)\b`),
      dangerRule('ufw-disable', 'ufw disable', GUARD_LINE_START + String.raw`ufw\s+disable\b`,
        undefined, (c) => subcommandWords(c, 'ufw', {})[0] === 'disable'),
      dangerRule('firewall-cmd', 'firewall-cmd', GUARD_LINE_START + String.raw`firewall-cmd\b`),
    ],
  },
  {
    id: 'power-user',
    labelKey: 'dangerGroupPowerUser',
    rules: [
      dangerRule('shutdown-reboot', 'shutdown / reboot / poweroff / halt',
        GUARD_LINE_START + String.raw`(?:shutdown|reboot|poweroff|halt)\b`, undefined,
        (c) => ['reboot', 'poweroff', 'halt'].includes(systemctlVerb(c))),
      dangerRule('delete-user-group', 'userdel / groupdel', GUARD_LINE_START + String.raw`(?:userdel|groupdel)\b`),
    ],
  },
  {
    id: 'repo-shell',
    labelKey: 'dangerGroupRepoShell',
    rules: [
      dangerRule('git-reset-hard', 'git reset --hard', String.raw`^\s*git\s+reset\s+--hard\b`, undefined, (c) => {
        const words = subcommandWords(c, 'git', GIT_GLOBAL_OPTIONS);
        return words[0] === 'reset' && commandOptions(words.slice(1)).long.includes('hard');
      }),
      dangerRule('git-clean-fdx', 'git clean -fdx', String.raw`^\s*git\s+clean\s+.*-(?=[^\s]*f)(?=[^\s]*d)(?=[^\s]*x)`,
        undefined, (c) => {
          const words = subcommandWords(c, 'git', GIT_GLOBAL_OPTIONS);
          if (words[0] !== 'clean') return false;
          const options = commandOptions(words.slice(1));
          const letters = new Set([...options.short].map((letter) => letter.toLowerCase()));
          return (letters.has('f') || options.long.includes('force')) && letters.has('d') && letters.has('x');
        }),
      dangerRule('fork-bomb', ':(){ :|:& };:', String.raw`:\s*\(\s*\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:`, ''),
    ],
  },
];

/** @type {Map<string, DangerRule>} */
export const dangerRulesByID = new Map();
for (const group of dangerCommandGroups) {
  for (const rule of group.rules) dangerRulesByID.set(rule.id, rule);
}

// The ticked rule ids the guard knows, in the stored order, each once.
export function selectedDangerRuleIDs() {
  const stored = state.settings && Array.isArray(state.settings.blockedCommandRuleIDs)
    ? state.settings.blockedCommandRuleIDs
    : [];
  /** @type {string[]} */
  const ids = [];
  for (const value of stored) {
    const id = String(value);
    if (dangerRulesByID.has(id) && !ids.includes(id)) ids.push(id);
  }
  return ids;
}

/** @param {string} text */
function stripTerminalPasteMarkers(text) {
  return String(text).split('\x1b[200~').join('').split('\x1b[201~').join('');
}

// ---------------------------------------------------------------------------
// Reading a line as the shell will. The guard sees text, not the shell's
// state, so it reads conservatively: everything the shell may run is checked
// (commands in $( ), backticks and <( ), grouped or after keywords), quotes
// and backslashes are removed from words as the shell removes them, and a
// line whose quote never closes is also read with that quote taken literally,
// because it may close a quote opened on an earlier line.

const SHELL_MAX_NESTING = 32;

// Decodes the escapes of a $'...' word (the ones that can spell a name).
/** @param {string} body */
function decodeAnsiCQuoted(body) {
  /** @type {Record<string, string>} */
  const simple = { n: '\n', t: '\t', r: '\r', a: '\x07', b: '\b', e: '\x1b', E: '\x1b', f: '\f', v: '\v' };
  return body.replace(/\\(x[0-9a-fA-F]{1,2}|u[0-9a-fA-F]{1,4}|U[0-9a-fA-F]{1,8}|[0-7]{1,3}|c.|.)/gs, (all, esc) => {
    const kind = esc[0];
    if (kind === 'x' || kind === 'u' || kind === 'U') {
      const code = parseInt(esc.slice(1), 16);
      return code <= 0x10ffff ? String.fromCodePoint(code) : '';
    }
    if (/[0-7]/.test(kind)) return String.fromCharCode(parseInt(esc, 8) & 0xff);
    if (kind === 'c' && esc.length === 2) return String.fromCharCode(esc.charCodeAt(1) & 0x1f);
    return Object.prototype.hasOwnProperty.call(simple, esc) ? simple[esc] : esc;
  });
}

// The end of a $(( )) or ${ } starting at `i` (the index after its opening
// characters), counting nested openers; -1 when it does not close.
/**
 * @param {string} text
 * @param {number} i
 * @param {string} open
 * @param {string} close
 * @param {number} depth
 */
function skipBalanced(text, i, open, close, depth) {
  for (; i < text.length; i++) {
    if (text[i] === '\\') i++;
    else if (text[i] === open) depth++;
    else if (text[i] === close && --depth === 0) return i + 1;
  }
  return -1;
}

// What readShellText gathers: the commands' words, where the first quote
// that never closes starts (-1: none), and what the text leaves pending.
/** @typedef {{commands: string[][], unclosedAt: number, continued: '' | 'quote' | 'backslash'}} ShellTextReading */

// Reads shell text from `i` into `out.commands` (each a list of word
// values). With `closer` ")" it stops after the parenthesis that closes a
// $( or <( and returns {end, closed}. Redirections and their targets are
// left out of the words; comments are skipped.
/**
 * @param {string} text
 * @param {number} i
 * @param {string} closer
 * @param {ShellTextReading} out
 * @param {number} depth
 * @returns {{end: number, closed: boolean}}
 */
function readShellText(text, i, closer, out, depth) {
  /** @type {string[]} */
  let words = [];
  /** @type {string | null} */
  let word = null;
  let redirectTarget = false;
  let parens = 0;
  const endWord = () => {
    if (word === null) return;
    if (redirectTarget) redirectTarget = false;
    else words.push(word);
    word = null;
  };
  const endCommand = () => {
    endWord();
    if (words.length > 0) out.commands.push(words);
    words = [];
    redirectTarget = false;
  };
  const append = (/** @type {string} */ piece) => { word = (word === null ? '' : word) + piece; };
  const unclosed = (/** @type {number} */ at) => {
    if (out.unclosedAt < 0) out.unclosedAt = at;
    if (!out.continued) out.continued = 'quote';
  };
  // A command substitution (or process substitution) from `at`, whose body
  // starts at `bodyStart`: its commands are read as commands of their own.
  const substitution = (/** @type {number} */ at, /** @type {number} */ bodyStart) => {
    if (depth >= SHELL_MAX_NESTING) {
      append(text.slice(at));
      return text.length;
    }
    const inner = readShellText(text, bodyStart, ')', out, depth + 1);
    if (!inner.closed) unclosed(at);
    append(text.slice(at, inner.end));
    return inner.end;
  };
  const backticks = (/** @type {number} */ at) => {
    let end = at + 1;
    while (end < text.length && text[end] !== '`') end += text[end] === '\\' ? 2 : 1;
    if (end >= text.length) {
      unclosed(at);
      end = text.length;
    }
    const body = text.slice(at + 1, end).replace(/\\([`$\\])/g, '$1');
    if (depth < SHELL_MAX_NESTING) {
      /** @type {ShellTextReading} */
      const inner = { commands: [], unclosedAt: -1, continued: '' };
      readShellText(body, 0, '', inner, depth + 1);
      out.commands.push(...inner.commands);
    }
    append(text.slice(at, end + 1));
    return Math.min(end + 1, text.length);
  };
  const dollar = (/** @type {number} */ at) => {
    const next = text[at + 1];
    if (next === "'") {
      let end = at + 2;
      while (end < text.length && text[end] !== "'") end += text[end] === '\\' ? 2 : 1;
      if (end >= text.length) {
        unclosed(at);
        append(decodeAnsiCQuoted(text.slice(at + 2)));
        return text.length;
      }
      append(decodeAnsiCQuoted(text.slice(at + 2, end)));
      return end + 1;
    }
    if (next === '(' && text[at + 2] === '(') {
      const end = skipBalanced(text, at + 3, '(', ')', 2);
      if (end < 0) {
        unclosed(at);
        append(text.slice(at));
        return text.length;
      }
      append(text.slice(at, end));
      return end;
    }
    if (next === '(') return substitution(at, at + 2);
    if (next === '{') {
      const end = skipBalanced(text, at + 2, '{', '}', 1);
      if (end < 0) {
        unclosed(at);
        append(text.slice(at));
        return text.length;
      }
      append(text.slice(at, end));
      return end;
    }
    append('$');
    return at + 1;
  };
  const doubleQuoted = (/** @type {number} */ at, /** @type {number} */ bodyStart) => {
    append('');
    let k = bodyStart;
    while (k < text.length) {
      const c = text[k];
      if (c === '"') return k + 1;
      if (c === '\\') {
        if (k + 1 >= text.length) {
          out.continued = out.continued || 'backslash';
          break;
        }
        const n = text[k + 1];
        if (n !== '\n') append('$`"\\'.includes(n) ? n : '\\' + n);
        k += 2;
      } else if (c === '$' && (text[k + 1] === '(' || text[k + 1] === '{')) {
        k = dollar(k);
      } else if (c === '`') {
        k = backticks(k);
      } else {
        append(c);
        k += 1;
      }
    }
    unclosed(at);
    return text.length;
  };

  while (i < text.length) {
    const c = text[i];
    const n = text[i + 1];
    if (c === '\\') {
      if (i + 1 >= text.length) {
        out.continued = out.continued || 'backslash';
        i += 1;
      } else {
        if (n !== '\n') append(n);
        i += 2;
      }
    } else if (c === "'") {
      const end = text.indexOf("'", i + 1);
      if (end < 0) {
        unclosed(i);
        append(text.slice(i + 1));
        i = text.length;
      } else {
        append(text.slice(i + 1, end));
        i = end + 1;
      }
    } else if (c === '"') {
      i = doubleQuoted(i, i + 1);
    } else if (c === '$' && n === '"') {
      i = doubleQuoted(i, i + 2);
    } else if (c === '$') {
      i = dollar(i);
    } else if (c === '`') {
      i = backticks(i);
    } else if (c === '#' && word === null) {
      while (i < text.length && text[i] !== '\n') i += 1;
    } else if ((c === '<' || c === '>') && n === '(') {
      i = substitution(i, i + 2);
    } else if (c === '<' || c === '>' || (c === '&' && n === '>')) {
      // A file descriptor number right before the operator belongs to it.
      if (word !== null && /^\d+$/.test(word) && !redirectTarget) word = null;
      else endWord();
      i += 1;
      while (i < text.length && (text[i] === '<' || text[i] === '>')) i += 1;
      if (text[i] === '&' || text[i] === '|' || text[i] === '-') i += 1;
      redirectTarget = true;
    } else if (c === '(') {
      parens += 1;
      endCommand();
      i += 1;
    } else if (c === ')') {
      endCommand();
      i += 1;
      if (parens > 0) parens -= 1;
      else if (closer === ')') return { end: i, closed: true };
    } else if (c === ';' || c === '&' || c === '|' || c === '\n' || c === '\r') {
      endCommand();
      i += 1;
    } else if (c === ' ' || c === '\t') {
      endWord();
      i += 1;
    } else {
      append(c);
      i += 1;
    }
  }
  endCommand();
  return { end: i, closed: false };
}

// Words that may stand before a command word without being one.
const SHELL_WORDS_BEFORE_COMMAND = new Set(['!', '{', '}', 'if', 'then', 'else', 'elif', 'do', 'while', 'until', 'coproc']);
const SHELL_ASSIGNMENT = /^[A-Za-z_][A-Za-z0-9_]*(?:\[[^\]]*\])?\+?=/;

// Index of the first word at or after `i` that is no option. `known.value`
// lists the one-letter options that take a value (attached, or else the next
// word), `known.long` the long ones that take the next word when written
// without "=". A "--" ends the options and is skipped.
/**
 * @param {string[]} words
 * @param {number} i
 * @param {OptionSpec} known
 */
function skipOptions(words, i, known) {
  const value = (known && known.value) || '';
  const long = (known && known.long) || [];
  while (i < words.length) {
    const word = words[i];
    if (word === '--') return i + 1;
    if (word.length < 2 || word[0] !== '-') return i;
    i += 1;
    if (word.startsWith('--')) {
      if (!word.includes('=') && long.includes(word.slice(2))) i += 1;
      continue;
    }
    for (let k = 1; k < word.length; k++) {
      if (value.includes(word[k])) {
        if (k === word.length - 1) i += 1;
        break;
      }
    }
  }
  return i;
}

// Options and operands of an argument list: one-letter options (each letter
// of a run), long option names (without dashes and value), and the rest.
/** @param {string[]} args */
function commandOptions(args) {
  /** @type {Set<string>} */
  const short = new Set();
  /** @type {string[]} */
  const long = [];
  /** @type {string[]} */
  const operands = [];
  let ended = false;
  for (const word of args) {
    if (ended || word.length < 2 || word[0] !== '-') operands.push(word);
    else if (word === '--') ended = true;
    else if (word.startsWith('--')) long.push(word.slice(2).split('=')[0].toLowerCase());
    else for (const letter of word.slice(1)) short.add(letter);
  }
  return { short, long, operands };
}

// Commands that run the command named after their own options. Each returns
// the index of that command word, or -1 when the wrapper runs nothing.
/** @type {Record<string, (words: string[], i: number) => number>} */
const COMMAND_WRAPPERS = {
  command: (words, i) => {
    const next = skipOptions(words, i, {});
    return words.slice(i, next).some((word) => /^-[^-]*[vV]/.test(word)) ? -1 : next;
  },
  builtin: (words, i) => i,
  exec: (words, i) => skipOptions(words, i, { value: 'a' }),
  env: (words, i) => {
    let next = skipOptions(words, i, { value: 'uCS', long: ['unset', 'chdir', 'split-string'] });
    while (next < words.length && SHELL_ASSIGNMENT.test(words[next])) next += 1;
    return next;
  },
  time: (words, i) => skipOptions(words, i, { value: 'fo', long: ['format', 'output'] }),
  nice: (words, i) => skipOptions(words, i, { value: 'n', long: ['adjustment'] }),
  nohup: (words, i) => skipOptions(words, i, {}),
  setsid: (words, i) => skipOptions(words, i, {}),
  ionice: (words, i) => skipOptions(words, i, { value: 'cn', long: ['class', 'classdata'] }),
  timeout: (words, i) => skipOptions(words, i, { value: 'sk', long: ['signal', 'kill-after'] }) + 1,
  stdbuf: (words, i) => skipOptions(words, i, { value: 'ioe', long: ['input', 'output', 'error'] }),
  sudo: (words, i) => {
    let next = skipOptions(words, i, {
      value: 'aCcDghpRrtTUu',
      long: ['user', 'group', 'chdir', 'chroot', 'close-from', 'host', 'prompt', 'role', 'type', 'command-timeout',
        'other-user', 'auth-type', 'login-class'],
    });
    while (next < words.length && SHELL_ASSIGNMENT.test(words[next])) next += 1;
    return next;
  },
  doas: (words, i) => skipOptions(words, i, { value: 'Cu' }),
  xargs: (words, i) => skipOptions(words, i, {
    value: 'adEILnPs',
    long: ['arg-file', 'delimiter', 'max-args', 'max-procs', 'max-chars', 'process-slot-var'],
  }),
  watch: (words, i) => skipOptions(words, i, { value: 'nq', long: ['interval', 'equexit'] }),
};

// The command a list of words runs: {name, args, text}, its name without
// directories and in lower case, its arguments as the shell passes them;
// null when it runs none.
/**
 * @param {string[]} words
 * @returns {ShellCommand | null}
 */
function commandOfWords(words) {
  let i = 0;
  for (let rounds = 0; rounds < 64 && i < words.length; rounds++) {
    while (i < words.length && (SHELL_WORDS_BEFORE_COMMAND.has(words[i]) || SHELL_ASSIGNMENT.test(words[i]))) i += 1;
    if (i >= words.length) return null;
    const name = words[i].slice(words[i].lastIndexOf('/') + 1).toLowerCase();
    const wrapper = Object.prototype.hasOwnProperty.call(COMMAND_WRAPPERS, name) ? COMMAND_WRAPPERS[name] : null;
    const next = wrapper ? wrapper(words, i + 1) : i;
    if (!wrapper || next >= words.length) {
      const args = words.slice(i + 1);
      return { name, args, text: [name, ...args].join(' ') };
    }
    if (next < 0) return null;
    i = next;
  }
  return null;
}

// Everything the guard tests for one line: `texts`, the line itself and its
// commands as plain text (SQL comments such as /**/ also read as blanks);
// `commands`, each command as the shell runs it; `continued`, "backslash"
// when the line ends in a backslash, "quote" when a quote (or $( ) is still
// open at its end, else empty.
// find runs the command after -exec (and its kin) for each file it finds,
// up to a ";" or "+" word.
/** @param {ShellCommand} command */
function findExecCommands(command) {
  if (command.name !== 'find') return [];
  /** @type {ShellCommand[]} */
  const found = [];
  const args = command.args;
  for (let i = 0; i < args.length; i++) {
    if (!['-exec', '-execdir', '-ok', '-okdir'].includes(args[i])) continue;
    let end = i + 1;
    while (end < args.length && args[end] !== ';' && args[end] !== '+') end += 1;
    const inner = commandOfWords(args.slice(i + 1, end));
    if (inner) found.push(inner);
    i = end;
  }
  return found;
}

/** @typedef {{texts: string[], commands: ShellCommand[], continued: string}} CommandLineReading */

/** @type {{line: string, reading: CommandLineReading} | {line: null, reading: null}} */
let lastCommandLineReading = { line: null, reading: null };

/**
 * @param {string} line
 * @returns {CommandLineReading}
 */
function readCommandLine(line) {
  // Enter asks twice about the same line (its rules, then what it leaves
  // pending); a pasted block asks once per line.
  if (lastCommandLineReading.line === line) return lastCommandLineReading.reading;
  const commands = [];
  let continued = '';
  let text = line;
  for (let reading = 0; reading < 16; reading++) {
    /** @type {ShellTextReading} */
    const out = { commands: [], unclosedAt: -1, continued: '' };
    readShellText(text, 0, '', out, 0);
    if (reading === 0) continued = out.continued;
    for (const words of out.commands) {
      const command = commandOfWords(words);
      if (!command) continue;
      commands.push(command);
      for (const inner of findExecCommands(command)) commands.push(inner);
    }
    if (out.unclosedAt < 0) break;
    // The same text with the quote that never closed taken literally.
    text = text.slice(0, out.unclosedAt) + '\\' + text.slice(out.unclosedAt);
  }
  const plain = [line, ...commands.map((command) => command.text)];
  const texts = [...plain];
  for (const piece of plain) {
    if (piece.includes('/*')) texts.push(piece.replace(/\/\*[\s\S]*?\*\//g, ' '));
  }
  const reading = { texts, commands, continued };
  lastCommandLineReading = { line, reading };
  return reading;
}

/**
 * @param {DangerRule} rule
 * @param {CommandLineReading} reading
 */
function dangerRuleMatches(rule, reading) {
  if (reading.texts.some((text) => rule.pattern.test(text))) return true;
  const widen = rule.widen;
  return !!widen && reading.commands.some((command) => widen(command));
}

// The first ticked rule, in the stored order, that matches the line or any
// command within it; null when none does.
/**
 * @param {string | null | undefined} command
 * @returns {DangerRule | null}
 */
export function blockedCommandMatch(command) {
  const trimmed = String(command === undefined || command === null ? '' : command).trim();
  if (trimmed === '') return null;
  const ids = selectedDangerRuleIDs();
  if (ids.length === 0) return null;
  const reading = readCommandLine(trimmed);
  for (const id of ids) {
    const rule = dangerRulesByID.get(id);
    if (rule && dangerRuleMatches(rule, reading)) return rule;
  }
  return null;
}

// What of a line Enter leaves pending in the shell: a line ending in a
// backslash continues on the next (the shell drops the backslash and the
// line break), and so does a line whose quote is still open (the line
// break is part of the quoted text). The next line is checked joined to it.
// Past a generous size the pending text is dropped rather than read again at
// every further line (each line is still checked on its own).
const GUARD_CONTINUED_LIMIT = 16384;

/** @param {string} line */
function continuedCommandText(line) {
  if (line.length > GUARD_CONTINUED_LIMIT) return '';
  const continued = readCommandLine(line).continued;
  if (continued === 'backslash') return line.slice(0, -1);
  if (continued === 'quote') return line + '\n';
  return '';
}

/** @param {string} line */
function dropLastCharacter(line) {
  if (line === '') return line;
  const last = line.charCodeAt(line.length - 1);
  const pair = last >= 0xdc00 && last <= 0xdfff && line.length >= 2 &&
    line.charCodeAt(line.length - 2) >= 0xd800 && line.charCodeAt(line.length - 2) <= 0xdbff;
  return line.slice(0, pair ? -2 : -1);
}

// Follows the session's line through the text without changing anything.
// Returns {allowed, line, command, continued}: `continued` is what earlier
// lines left pending in the shell (a backslash or an open quote at their
// end), checked joined to the next line. On a refusal, `command` is the
// refused command (trimmed), and `line` and `continued` are as they were
// before the text.
/**
 * @param {Session | null} session
 * @param {string} text
 */
export function inspectTerminalInput(session, text) {
  const before = session && typeof session.inputLine === 'string' ? session.inputLine : '';
  const continuedBefore = session && typeof session.inputContinued === 'string' ? session.inputContinued : '';
  let continued = continuedBefore;
  let line = before;
  for (const c of stripTerminalPasteMarkers(text)) {
    const code = /** @type {number} */ (c.codePointAt(0));
    if (c === '\r' || c === '\n') {
      const command = continued + line;
      if (blockedCommandMatch(command)) {
        return { allowed: false, line: before, command: command.trim(), continued: continuedBefore };
      }
      continued = continuedCommandText(command);
      line = '';
    } else if (code === 3) {
      line = '';
      continued = '';
    } else if (code === 4 && line === '') {
      // Ctrl+D on an empty continuation line makes the shell give it up.
      continued = '';
    } else if (code === 21) {
      line = '';
    } else if (code === 127 || code === 8) {
      line = dropLastCharacter(line);
    } else if (code === 27) {
      // The rest of an escape sequence is taken like any other characters.
    } else if (code >= 32 || c === '\t') {
      line += c;
    }
  }
  return { allowed: true, line, command: '', continued };
}

// Status line and dialog; completes when the user has closed the dialog.
/** @param {string} command */
export async function showBlockedCommand(command) {
  const message = t('commandBlockedMessage', { command: String(command === undefined || command === null ? '' : command).trim() });
  setStatus(message);
  await confirmDialog(message, { title: t('commandBlockedTitle'), confirmLabel: t('ok') });
}

/** @typedef {{allowed: boolean, text: string}} GuardVerdict */

// Returns {allowed, text}: whether the text may be sent, and the text to send
// (unchanged). The inspection runs to its end at once, so chunks update the
// line in the order they arrive; only a refusal returns a promise, settled
// when the dialog closes. A refused chunk is dropped whole.
/**
 * @param {Session | null} session
 * @param {string} text
 * @returns {GuardVerdict | Promise<GuardVerdict>}
 */
export let guardTerminalInput = function guardTerminalInput(session, text) {
  if (!session || text === undefined || text === null || text === '') return { allowed: true, text };
  const verdict = inspectTerminalInput(session, text);
  if (!verdict.allowed) {
    return showBlockedCommand(verdict.command).then(
      () => ({ allowed: false, text: '' }),
      () => ({ allowed: false, text: '' }),
    );
  }
  session.inputLine = verdict.line;
  session.inputContinued = verdict.continued;
  return { allowed: true, text };
};

// For the end-to-end tests: wraps one of this module's functions to watch
// its calls (and puts it back). The page itself never calls it.
/**
 * @param {string} name
 * @param {unknown} fn
 */
export function replaceForTests(name, fn) {
  if (name === 'guardTerminalInput') guardTerminalInput = /** @type {typeof guardTerminalInput} */ (fn);
  else throw new Error('guard.js cannot replace ' + name);
}
