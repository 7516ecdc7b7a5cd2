// The AI drawer in the real app against a local chat-completion service
// (tests/fixtures/ai_server.py on 127.0.0.1): the context that reaches the
// service is redacted as a whole, so a password split across two output
// events is caught; proposed commands are screened by the guard, refused
// when they hold a line break, and run once, only in the session the plan
// was made for. The key goes to the configured endpoint and nowhere else.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import { startEnv, launchApp, waitInPage, callBridge, screenshot, makeHome, repoRoot, withTimeout } from './harness.mjs';
import { terminalText, openLocalTab, typeInto, installCallLog, textOf } from './page_helpers.mjs';

const KEY = 'sk-e2e-9f8e7d6c5b4a39281706';
const shotDir = process.env.VANTREL_SCREENSHOT_DIR || path.join(repoRoot, 'build', 'screenshots');

let env;
let app;
let home;
let server;
let port;
let recordFile;
let answerFile;

function startServer(dir) {
  recordFile = path.join(dir, 'ai-requests.jsonl');
  answerFile = path.join(dir, 'ai-answer.txt');
  fs.writeFileSync(recordFile, '');
  server = spawn('python3', [path.join(repoRoot, 'tests', 'fixtures', 'ai_server.py'), '--record', recordFile,
    '--answer', answerFile], { stdio: ['ignore', 'pipe', 'inherit'] });
  return withTimeout(new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (d) => {
      out += d;
      const m = /PORTS (\d+) (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    server.on('exit', (code) => reject(new Error('test service ended with ' + code)));
  }), 10000, 'test service');
}

const requests = () => fs.readFileSync(recordFile, 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l));
const header = (req, name) => (req.headers.find(([k]) => k.toLowerCase() === name.toLowerCase()) || [])[1];
const userContent = (req) => JSON.parse(req.body).messages[1].content;
const setAnswer = (plan) => fs.writeFileSync(answerFile, JSON.stringify(plan));

before(async () => {
  home = makeHome();
  port = await startServer(home);
  env = await startEnv();
  app = await launchApp(env, {
    home,
    extraEnv: { SHELL: '/bin/bash', PS1: '$ ', no_proxy: '127.0.0.1', NO_PROXY: '127.0.0.1' },
  });
  await app.driver.manage().window().setRect({ width: 1360, height: 860 });
  const d = app.driver;
  const settings = (await callBridge(d, 'GetSettings')).value;
  settings.blockedCommandRuleIDs = ['rm-rf', 'rm-root-wildcard'];
  settings.ai = { enabled: true, provider: 'custom', baseURL: `http://127.0.0.1:${port}/answer`, model: 'test-model',
    maxContextBytes: 12000, apiKeyConfigured: false };
  assert.ok((await callBridge(d, 'UpdateSettings', settings)).ok);
  const stored = await callBridge(d, 'StoreAIAPIKey', KEY);
  assert.ok(stored.ok, 'the key is stored: ' + stored.value);
  await d.executeAsyncScript('const done = arguments[0]; loadSettings().then(() => done(), (e) => done(String(e)));');
  assert.equal(await d.executeScript('return aiSettingsReady();'), true);
});

after(async () => {
  await app?.quit();
  await env?.stop();
  if (server) server.kill('SIGTERM');
});

const planRows = (d) => d.executeScript(`
  const plans = document.querySelectorAll('#aiMessages .ai-plan');
  const plan = plans[plans.length - 1];
  if (!plan) return null;
  return Array.from(plan.querySelectorAll('.ai-command')).map((row) => ({
    cls: row.className, code: row.querySelector('code').textContent,
    note: row.querySelector('.ai-command-note').textContent,
    button: row.querySelector('button').textContent, disabled: row.querySelector('button').disabled }));`);

async function ask(d, text) {
  const count = requests().length;
  await d.executeScript(`document.getElementById('aiPrompt').value = arguments[0];
    document.getElementById('aiSend').click();`, text);
  await waitInPage(d, 'return !state.aiPending && state.aiMessages.length > 0;', 15000, 'the answer');
  return requests().slice(count);
}

const sentInputs = (d) => d.executeScript(
  'return window.__calls.filter((c) => c.m === "TerminalInput").map((c) => c.args[1]);');

test('a plan from a local shell: redacted context, guard marks, one run', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  await d.executeScript(`window.__aiEvents = [];
    window.vantrelRuntime.subscribe('terminal:data', (p) => { if (p.sessionID === arguments[0]) window.__aiEvents.push(p.data); });`, id);
  // The password's name and value arrive in two output events half a second
  // apart; neither the typed line nor either event holds the whole secret.
  await typeInto(d, `A=hunt; B=er2xyz; printf 'db passw'; sleep 0.5; printf "ord=$A$B\\n"; ` +
    `K=b3BlbnNzaC1r; printf -- "-----BEGIN OPENSSH PRIVATE KEY-----\\n\${K}ZXktdjEAAAAA\\n-----END OPENSSH PRIVATE KEY-----\\n"; ` +
    `printf 'Authorization: Bearer %s\\n' abcdef$((1+1))TOKEN; echo DONE-$((40+2))\n`);
  await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((r) => r.trim() === 'DONE-42');`,
    10000, 'the output', id);
  const events = await d.executeScript('return window.__aiEvents;');
  const first = events.findIndex((e) => e.includes('db passw'));
  assert.ok(first >= 0 && !events[first].includes('ord=hunter2xyz'), 'the name ends one event');
  assert.ok(events.slice(first + 1).some((e) => e.startsWith('ord=hunter2xyz')), 'the value starts a later one');

  setAnswer({
    summary: 'Clean up, then greet.',
    commands: [
      { command: 'rm -rf /', reason: 'wipe everything', risk: 'high' },
      { command: 'echo AI-$((40+2))', reason: 'say hello', risk: 'low' },
      { command: 'echo one\necho two', reason: 'two lines', risk: 'low' },
    ],
  });
  await installCallLog(d);
  await d.executeScript('document.getElementById("aiToggle").click();');
  await waitInPage(d, 'return !document.getElementById("aiDrawer").hidden;', 5000, 'the drawer');
  const sent = await ask(d, 'clean up and say hello');
  assert.equal(sent.length, 1);
  const req = sent[0];
  assert.equal(req.path, '/answer/v1/chat/completions');
  assert.equal(header(req, 'Authorization'), 'Bearer ' + KEY);
  const context = userContent(req);
  assert.match(context, /^User instruction:\nclean up and say hello\n\nSelected session:\nID: /);
  assert.match(context, /db password=\[redacted\]/);
  for (const secret of ['hunter2xyz', 'b3BlbnNzaC1rZXktdjEAAAAA', 'abcdef2TOKEN']) {
    assert.ok(!context.includes(secret), `${secret} reached the service`);
  }
  assert.match(context, /\[redacted-private-key\]/);
  assert.match(context, /Authorization: Bearer \[redacted\]/);

  assert.ok((await textOf(d, 'aiMessages')).includes('Clean up, then greet.'));
  let rows = await planRows(d);
  assert.equal(rows.length, 3);
  assert.match(rows[0].cls, /\bblocked\b/);
  assert.equal(rows[0].note, 'Blocked: rm -rf / rm -fr');
  assert.equal(rows[0].disabled, true);
  assert.equal(rows[1].note, 'say hello · low risk');
  assert.equal(rows[1].disabled, false);
  assert.match(rows[2].cls, /\bunsafe\b/);
  assert.equal(rows[2].disabled, true);

  // Neither the blocked nor the two-line command runs, whatever calls it.
  await d.executeAsyncScript(`const done = arguments[0];
    const m = state.aiMessages.find((x) => x.plan);
    Promise.all([executeAICommand(m.id, 0), executeAICommand(m.id, 2)]).then(() => done(), () => done());`);
  assert.deepEqual(await sentInputs(d), []);
  assert.equal(await d.executeScript('return document.getElementById("appDialogOverlay").hidden;'), true);

  await screenshot(d, path.join(shotDir, 'ai-drawer-en.png'));
  await d.executeScript('document.getElementById("languageToggle").click();');
  rows = await planRows(d);
  assert.equal(rows[1].button, '在终端中执行');
  await screenshot(d, path.join(shotDir, 'ai-drawer-zh.png'));
  await d.executeScript('document.getElementById("languageToggle").click();');

  await d.executeScript(`document.querySelectorAll('#aiMessages .ai-command')[1].querySelector('button').click();`);
  await waitInPage(d, 'return !document.getElementById("appDialogOverlay").hidden;', 5000, 'the confirmation');
  assert.equal(await textOf(d, 'appDialogMessage'), `Run this command in "${await d.executeScript(
    'return sessionTabLabel(state.sessions.get(arguments[0]));', id)}"?\n\necho AI-$((40+2))`);
  await d.executeScript('document.getElementById("appDialogConfirm").click();');
  await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((r) => r.trim() === 'AI-42');`,
    10000, 'the command\'s output', id);
  rows = await planRows(d);
  assert.equal(rows[1].button, 'Sent');
  assert.equal(rows[1].disabled, true);
  assert.equal(await textOf(d, 'status'), 'AI commands sent to terminal');
  assert.deepEqual(await sentInputs(d), ['echo AI-$((40+2))\r']);
});

test('a plan command goes only onto an empty shell line, as the question shows it', async () => {
  const d = app.driver;
  const id = await d.executeScript('return activeSession().id;');
  const label = await d.executeScript('return sessionTabLabel(activeSession());');
  setAnswer({ summary: 'Greet.', commands: [{ command: 'echo CLEAN-$((40+2))', reason: '', risk: 'low' },
    { command: 'echo LATER-$((40+2))', reason: '', risk: 'low' }] });
  await ask(d, 'greet');
  const run = (index) => d.executeScript(`const plans = document.querySelectorAll('#aiMessages .ai-plan');
    plans[plans.length - 1].querySelectorAll('.ai-command button')[arguments[0]].click();`, index);

  // Text the user left on the line is cleared (Ctrl+U) before the command.
  await typeInto(d, 'echo LEFT');
  await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((r) => /[$#] echo LEFT$/.test(r));`,
    5000, 'the typed text', id);
  await d.executeScript('window.__calls.length = 0;');
  await run(0);
  await waitInPage(d, 'return !document.getElementById("appDialogOverlay").hidden;', 5000, 'the confirmation');
  assert.equal(await textOf(d, 'appDialogMessage'), `Run this command in "${label}"?\n\necho CLEAN-$((40+2))`);
  await screenshot(d, path.join(shotDir, 'ai-confirm-command.png'));
  await d.executeScript('document.getElementById("appDialogConfirm").click();');
  await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((r) => r.trim() === 'CLEAN-42');`,
    10000, 'the command\'s output', id);
  assert.deepEqual(await sentInputs(d), ['\x15echo CLEAN-$((40+2))\r']);

  // After a history recall the guard cannot know the line: nothing is sent,
  // and the status line says why.
  await d.executeScript('activeSession().term.focus();');
  await d.actions().sendKeys(Key.ARROW_UP).perform();
  await waitInPage(d, 'return activeSession().lineUncertain === true;', 5000, 'the recall');
  await d.executeScript('window.__calls.length = 0;');
  await run(1);
  await waitInPage(d, 'return document.getElementById("status").textContent === arguments[0];', 5000,
    'the refusal', 'The terminal\'s command line may hold text the command guard cannot see: clear it (Ctrl+C) and run the command again.');
  assert.equal(await d.executeScript('return document.getElementById("appDialogOverlay").hidden;'), true);
  assert.deepEqual(await sentInputs(d), []);
  await d.executeScript('document.getElementById("languageToggle").click();');
  await run(1);
  await waitInPage(d, 'return document.getElementById("status").textContent === arguments[0];', 5000,
    'the refusal in Chinese', '终端命令行上可能有命令守卫看不到的文字：请先清空（Ctrl+C），再执行该命令。');
  await d.executeScript('document.getElementById("languageToggle").click();');
  await d.executeScript('activeSession().term.focus();');
  await d.actions().keyDown(Key.CONTROL).sendKeys('c').keyUp(Key.CONTROL).perform();
  await waitInPage(d, 'return activeSession().lineUncertain === false;', 5000, 'the line cleared');
});

test('a plan runs only in the session it was made for, and failures show in the conversation', async () => {
  const d = app.driver;
  const first = await d.executeScript('return state.sessionOrder[0];');
  await d.executeScript(`const s = document.getElementById('aiSessionSelect'); s.value = arguments[0];
    s.dispatchEvent(new Event('change'));`, first);
  setAnswer({ summary: 'Say it again.', commands: [{ command: 'echo AGAIN-$((40+2))', reason: '', risk: 'low' }] });
  await ask(d, 'again');
  const second = await openLocalTab(d);
  await d.executeScript('window.__calls.length = 0;');

  const run = () => d.executeScript(`const rows = document.querySelectorAll('#aiMessages .ai-plan');
    rows[rows.length - 1].querySelector('.ai-command button').click();`);
  await d.executeScript(`const s = document.getElementById('aiSessionSelect'); s.value = arguments[0];
    s.dispatchEvent(new Event('change'));`, second);
  await run();
  await waitInPage(d, 'return document.getElementById("status").textContent.startsWith("This plan was made for");',
    5000, 'the other-session notice');
  assert.equal(await d.executeScript('return document.getElementById("appDialogOverlay").hidden;'), true);

  await d.executeAsyncScript('const done = arguments[1]; closeSession(arguments[0]).then(() => done(), () => done());', first);
  await run();
  await waitInPage(d, 'return document.getElementById("status").textContent === arguments[0];', 5000,
    'the closed-session notice', 'The session this plan was made for is closed; nothing was sent.');
  assert.deepEqual(await sentInputs(d), []);

  // The service refuses the key: the error stands in place of an answer,
  // and the key is not quoted back even though the service echoes it.
  const settings = (await callBridge(d, 'GetSettings')).value;
  settings.ai.baseURL = `http://127.0.0.1:${port}/echo401`;
  assert.ok((await callBridge(d, 'UpdateSettings', settings)).ok);
  await d.executeAsyncScript('const done = arguments[0]; loadSettings().then(() => done(), (e) => done(String(e)));');
  await ask(d, 'anything');
  const last = await d.executeScript('return state.aiMessages[state.aiMessages.length - 1].text;');
  assert.match(last, /^AI API request failed at http:\/\/127\.0\.0\.1:\d+\/echo401\/v1\/chat\/completions: API key is invalid/);
  assert.ok(!last.includes(KEY));
});

test('the key reaches only the configured endpoint, never config.json or the process log', async () => {
  const all = requests();
  assert.ok(all.length >= 3);
  for (const req of all) {
    assert.equal(req.port, port);
    assert.match(req.path, /^\/(answer|echo401)\/v1\/chat\/completions$/);
    assert.ok(!req.body.includes(KEY));
  }
  const dataDir = path.join(home, '.config', 'skarrow');
  const config = fs.readFileSync(path.join(dataDir, 'config.json'), 'utf8');
  assert.ok(!config.includes(KEY));
  assert.match(config, /"apiKeyConfigured": false/);
  const log = fs.readFileSync(path.join(dataDir, 'logs', 'vantrel-terminal.log'), 'utf8');
  assert.ok(!log.includes(KEY));
  assert.ok(!fs.existsSync(path.join(dataDir, 'ai-secret.json')));
});

test('output tail: cleaned per chunk, redacted as a whole, cut on character boundaries', async () => {
  const d = app.driver;
  const result = await d.executeScript(`
    const saved = state.settings;
    try {
      state.settings = normalizeSettings(Object.assign({}, saved, { ai: Object.assign({}, saved.ai, { maxContextBytes: 500 }) }));
      const feed = (...chunks) => { const s = { terminalOutputTail: '' }; for (const c of chunks) appendTerminalOutputTail(s, c); return s; };
      const redactions = [
        ['password = hunter2 ok', 'password = [redacted] ok'],
        ['MY_API_KEY=abc123', 'MY_API_KEY=[redacted]'],
        ['token: xyz', 'token: [redacted]'],
        ['key sk-abcdefghijklmnop1234 end', 'key [redacted-key] end'],
        ['pk-short', 'pk-short'],
        ['eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV', '[redacted-token]'],
        ['-----BEGIN RSA PRIVATE KEY-----\\nMIIEpAIB\\nQQ==\\n-----END RSA PRIVATE KEY-----\\nafter', '[redacted-private-key]\\nafter'],
        ['before\\n-----BEGIN PRIVATE KEY-----\\nMIIEpAIB', 'before\\n[redacted-private-key]'],
        ['MIIEpAIB\\nQQ==\\n-----END OPENSSH PRIVATE KEY-----\\nafter', '[redacted-private-key]\\nafter'],
        ["curl -H 'Authorization: Bearer abc.def'", "curl -H 'Authorization: Bearer [redacted]'"],
      ].map(([input, want]) => ({ input, want, got: redactTerminalContext(input) }));
      const long = feed('x'.repeat(7000), 'END');
      const emoji = feed('a' + '\\u{1F600}'.repeat(600) + 'z');
      const emojiContext = aiTerminalContext(emoji);
      return {
        redactions,
        longContext: aiTerminalContext(long),
        longTail: long.terminalOutputTail.length,
        emojiStart: emojiContext.charCodeAt(0).toString(16),
        emojiLength: emojiContext.length,
        ansi: aiTerminalContext(feed('\\x1b[1;3', '1mred\\x1b[0m\\r\\n')),
        split: aiTerminalContext(feed('db passw', 'ord=hunter2 next')),
      };
    } finally {
      state.settings = saved;
    }`);
  for (const r of result.redactions) assert.equal(r.got, r.want, r.input);
  assert.equal(result.longContext.length, 1000, 'a limit below 1000 still keeps 1000 characters');
  assert.ok(result.longContext.endsWith('xEND'));
  assert.ok(result.longTail <= 1000 + 4096);
  assert.equal(result.emojiStart, 'd83d', 'the context starts on a whole character');
  assert.equal(result.emojiLength, 999);
  assert.equal(result.ansi, 'red\n');
  assert.equal(result.split, 'db password=[redacted] next');
});

test('redaction: common secret shapes are caught, ordinary text is left alone', async () => {
  const d = app.driver;
  const cases = [
    // [what the terminal showed, what the service may see]
    ['{"password": "hunter2", "user": "bob"}', '{"password": "[redacted]", "user": "bob"}'],
    ['{"db_password":"two words"}', '{"db_password":"[redacted]"}'],
    ["password: 'a b c' end", "password: '[redacted]' end"],
    ['export AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY', 'export AWS_SECRET_ACCESS_KEY=[redacted]'],
    ['aws_secret_access_key = wJalrXUtnFEMI/K7MDENG', 'aws_secret_access_key = [redacted]'],
    ['push with ghp_' + 'A1b2C3d4E5'.repeat(4) + ' now', 'push with [redacted-token] now'],
    ['github_pat_11ABCDEFG0aBcDeFgHiJkLmN_' + 'x'.repeat(59), '[redacted-token]'],
    ['glpat-Ab3dEf6hIj9kLm2nOp5q', '[redacted-token]'],
    ['xoxb-1234567890-0987654321-AbCdEfGhIjKlMnOp', '[redacted-token]'],
    ['xoxp-1234567890-0987654321-AbCdEf', '[redacted-token]'],
    ['git clone https://bob:s3cr3t@git.example.com/r.git', 'git clone https://bob:[redacted]@git.example.com/r.git'],
    ['postgres://app:p%40ss@db:5432/x', 'postgres://app:[redacted]@db:5432/x'],
    ['mysql -u root -pS3cr3t shop', 'mysql -u root -p[redacted] shop'],
    ["mysqldump -h db -p'a b' shop", "mysqldump -h db -p'[redacted]' shop"],
    ['sshpass -p S3cr3t ssh root@h', 'sshpass -p [redacted] ssh root@h'],
    ['sshpass -pS3cr3t scp f h:', 'sshpass -p[redacted] scp f h:'],
    ['-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBGV\nx4Bz==\n=AbCd\n-----END PGP PRIVATE KEY BLOCK-----\nafter',
      '[redacted-private-key]\nafter'],
    ['lQOYBGV\n=AbCd\n-----END PGP PRIVATE KEY BLOCK-----\nafter', '[redacted-private-key]\nafter'],
    ['passphrase: correct horse battery', 'passphrase: [redacted]'],
    ['{"passphrase": "x y", "n": 1}', '{"passphrase": "[redacted]", "n": 1}'],
    // Ordinary text: nothing to take out.
    ['Enter password: \nLast login: Mon', 'Enter password: \nLast login: Mon'],
    ["Enter passphrase for key '/root/.ssh/id_ed25519': ", "Enter passphrase for key '/root/.ssh/id_ed25519': "],
    ['mysql -h db -P 3306 -p shop', 'mysql -h db -P 3306 -p shop'],
    ['https://example.com:8443/path?q=1', 'https://example.com:8443/path?q=1'],
    ['ssh -p 2222 bob@host', 'ssh -p 2222 bob@host'],
    ['max_tokens: 100, tokenizer=fast', 'max_tokens: 100, tokenizer=fast'],
    ['passwords match; password changed', 'passwords match; password changed'],
    ['ghp_short glpat- xoxb-1', 'ghp_short glpat- xoxb-1'],
  ];
  const got = await d.executeScript('return arguments[0].map(([input]) => redactTerminalContext(input));', cases);
  cases.forEach(([input, want], i) => assert.equal(got[i], want, JSON.stringify(input)));
});

test('the context is the text as the screen shows it', async () => {
  const d = app.driver;
  const cases = [
    // [raw output, screen text]
    ['\x1b[1;31mred\x1b[0m and \x1b[38;2;1;2;3mtrue\x1b[m\r\n', 'red and true\n'],
    ['\x1b]0;window title\x07prompt$ ', 'prompt$ '],
    ['a\x1b]2;t\x1b\\b\x1bPq#0\x1b\\c', 'abc'],
    ['abcX\bd\n', 'abcd\n'],
    ['typo\b \b\b \bed\n', 'tyed\n'],
    ['progress 10%\rprogress 100%\r\n', 'progress 100%\n'],
    ['old text\r\x1b[Knew\n', 'new\n'],
    ['abcdef\rXY\n', 'XYcdef\n'],
    ['\x1b(B\x1b[?2004h\x1b=ok\x07\x00\n', 'ok\n'],
    ['ab\x1b[2Dc\x1b[Cd\n', 'cbd\n'],
    ['tab\there\n', 'tab\there\n'],
  ];
  const got = await d.executeScript(`
    const one = arguments[0].map(([raw]) => screenText(raw));
    // The same output in pieces cut everywhere (inside sequences too) reaches
    // the same context.
    const saved = state.settings;
    try {
      state.settings = normalizeSettings(saved);
      const whole = arguments[0].map(([raw]) => raw).join('');
      const split = [];
      for (const step of [1, 2, 3, 7]) {
        const s = { terminalOutputTail: '' };
        for (let i = 0; i < whole.length; i += step) appendTerminalOutputTail(s, whole.slice(i, i + step));
        split.push(aiTerminalContext(s));
      }
      return { one, split };
    } finally {
      state.settings = saved;
    }`, cases);
  cases.forEach(([raw, want], i) => assert.equal(got.one[i], want, JSON.stringify(raw)));
  const joined = cases.map(([, want]) => want).join('');
  for (const text of got.split) assert.equal(text, joined);

  // From a real shell to the service: colours, a window title, backspaces
  // and a carriage return overwrite arrive as plain text. The typed lines
  // spell nothing the output should show, so the shell's echo of them
  // proves nothing by accident.
  const settings = (await callBridge(d, 'GetSettings')).value;
  settings.ai.baseURL = `http://127.0.0.1:${port}/answer`;
  assert.ok((await callBridge(d, 'UpdateSettings', settings)).ok);
  await d.executeAsyncScript('const done = arguments[0]; loadSettings().then(() => done(), (e) => done(String(e)));');
  const id = await openLocalTab(d);
  await typeInto(d, `T=TLE; O=old; W=wor\n`);
  await typeInto(d, `printf "\\033]0;TI\${T}-X\\007\\033[1;32mgreen\\033[0m \${W}ds\\n"\n`);
  await typeInto(d, `printf 'abc%s\\bd\\n' X; printf 'pro%s 10%%\\rpro%s 100%%\\n' gress gress\n`);
  await typeInto(d, `printf "\${O} text\\r\\033[Knew\\n"; echo SCREEN-$((6*7))\n`);
  await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((r) => r.trim() === 'SCREEN-42');`,
    10000, 'the output', id);
  await d.executeScript(`const s = document.getElementById('aiSessionSelect'); renderAISessionOptions(); s.value = arguments[0];
    s.dispatchEvent(new Event('change'));`, id);
  setAnswer({ summary: 'Seen.', commands: [] });
  const sent = await ask(d, 'what do you see');
  assert.equal(sent.length, 1);
  const context = userContent(sent[0]).split('Recent terminal output:\n')[1];
  const lines = context.split('\n');
  for (const want of ['green words', 'abcd', 'progress 100%', 'new', 'SCREEN-42']) {
    assert.ok(lines.includes(want), `${JSON.stringify(want)} is a line of ${JSON.stringify(context)}`);
  }
  assert.doesNotMatch(context, /[\x00-\x08\x0b-\x1f\x7f]/, 'no control character reaches the service');
  for (const gone of ['TITLE-X', 'old text', 'progress 10%', 'abcX']) {
    assert.ok(!context.includes(gone), `${gone} reached the service`);
  }
});

test('settings dialog: the key is shown, replaced and cleared through the keyring', async () => {
  const d = app.driver;
  const NEW_KEY = 'sk-e2e-replacement-5566778899';
  await d.executeScript('document.getElementById("settingsButton").click();');
  await waitInPage(d, 'return document.getElementById("settingsDialog").open && document.getElementById("aiAPIKey").value !== "";',
    10000, 'the dialog with the stored key');
  assert.equal(await d.executeScript('return document.getElementById("aiAPIKey").value;'), KEY);
  assert.equal(await textOf(d, 'aiKeyStatus'), 'API key configured');

  await d.executeScript(`document.getElementById('aiAPIKey').value = '  ' + arguments[0] + ' ';
    document.getElementById('status').textContent = ''; document.getElementById('saveSettings').click();`, NEW_KEY);
  await waitInPage(d, 'return document.getElementById("status").textContent === "Settings saved";', 15000, 'saved');
  assert.equal((await callBridge(d, 'GetAIAPIKey')).value, NEW_KEY);
  const dataDir = path.join(home, '.config', 'skarrow');
  assert.ok(!fs.readFileSync(path.join(dataDir, 'config.json'), 'utf8').includes(NEW_KEY));

  await d.executeScript('document.getElementById("settingsButton").click();');
  await waitInPage(d, 'return document.getElementById("aiAPIKey").value === arguments[0];', 10000, 'the new key', NEW_KEY);
  await d.executeScript('document.getElementById("clearAIKey").click();');
  await waitInPage(d, 'return document.getElementById("aiKeyStatus").textContent === "API key not configured";',
    10000, 'the cleared status');
  await d.executeScript('document.getElementById("cancelSettings").click();');
  assert.equal((await callBridge(d, 'GetAIAPIKey')).value, '');
  assert.equal((await callBridge(d, 'GetSettings')).value.ai.apiKeyConfigured, false);
  assert.equal(await textOf(d, 'aiDrawerStatus'), 'Configure and enable AI in Settings.');
  await d.executeScript(`document.getElementById('aiPrompt').value = 'anything';
    document.getElementById('aiSend').click();`);
  await waitInPage(d, 'return document.getElementById("status").textContent === arguments[0];', 5000,
    'the not-ready notice', 'Enable AI assistant and configure the model first.');
});
