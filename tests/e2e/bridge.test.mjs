// The bridge between the page and the back end, driven in the real app.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startEnv, launchApp, callBridge, waitInPage, sleep, makeHome, runAppDirect } from './harness.mjs';

let env;
let app;
before(async () => {
  env = await startEnv();
  app = await launchApp(env);
});
after(async () => {
  await app?.quit();
  await env?.stop();
});

test('the injected bridge lists the methods and a call round-trips', async () => {
  const d = app.driver;
  const names = await d.executeScript('return Object.keys(window.vantrelBridge)');
  for (const m of ['ListProfiles', 'GetSettings', 'OpenTerminal', 'TerminalInput', 'CloseTerminal']) {
    assert.ok(names.includes(m), `missing ${m}`);
  }
  assert.ok(!names.includes('Startup') && !names.includes('Shutdown'));
  const settings = await callBridge(d, 'GetSettings');
  assert.equal(settings.ok, true);
  assert.equal(typeof settings.value, 'object');
  assert.ok('dataDir' in settings.value);
});

test('calls breaking the contract are rejected with a text and logged', async () => {
  const d = app.driver;
  const cases = [
    ['OpenTerminal', ['', 'local', 80]],          // wrong argument count
    ['ResizeTerminal', ['x', 80.5, 24]],           // not an integer
    ['CreateProfile', [{ name: 'a', port: '22' }]], // port as a string
  ];
  for (const [m, args] of cases) {
    const r = await callBridge(d, m, ...args);
    assert.equal(r.ok, false, `${m} should be rejected`);
    assert.equal(typeof r.value, 'string');
    assert.ok(r.value.length > 0);
  }
  const missing = await callBridge(d, 'TerminalInput', 'no-such-session', 'x');
  assert.deepEqual(missing, { ok: false, value: 'terminal session not found' });
  const log = fs.readFileSync(path.join(app.home, '.config', 'skarrow', 'logs', 'vantrel-terminal.log'), 'utf8');
  const errorLines = log.split('\n').filter((l) => l.includes('ERROR | '));
  assert.ok(errorLines.length >= cases.length, log);
});

test('events reach a subscriber in order', async () => {
  const d = app.driver;
  await d.executeScript(`
    window.__seen = [];
    window.vantrelRuntime.subscribe('terminal:data', (p) => window.__seen.push(p));
    window.vantrelRuntime.subscribe('terminal:exit', (p) => window.__seen.push({ exit: p }));`);
  const open = await callBridge(d, 'OpenTerminal', '', 'local', 80, 24);
  assert.equal(open.ok, true, String(open.value));
  await callBridge(d, 'TerminalInput', open.value, 'printf "mark-%s\\n" one two three; exit 0\n');
  const text = await waitInPage(
    d,
    `const t = window.__seen.filter(e => e.sessionID === arguments[0]).map(e => e.data).join('');
     return window.__seen.some(e => e.exit && e.exit.sessionID === arguments[0]) ? t : null;`,
    15000,
    'session output and exit',
    open.value,
  );
  const i1 = text.lastIndexOf('mark-one'), i2 = text.lastIndexOf('mark-two'), i3 = text.lastIndexOf('mark-three');
  assert.ok(i1 >= 0 && i1 < i2 && i2 < i3, text);
});

test('the page cannot navigate to another origin or open windows', async () => {
  const d = app.driver;
  const start = await d.getCurrentUrl();
  assert.equal(start, 'vantrel://app/index.html');
  await d.executeScript('window.location.href = "http://127.0.0.1:9/"');
  await sleep(500);
  assert.equal(await d.getCurrentUrl(), start);
  const opened = await d.executeScript('return window.open("http://127.0.0.1:9/") === null');
  assert.equal(opened, true);
  assert.equal(await d.executeScript('return typeof window.vantrelBridge.ListProfiles'), 'function');
});

test('a profile created through the bridge is listed again after a restart', async () => {
  const created = await callBridge(app.driver, 'CreateProfile', {
    name: 'Build box', host: '127.0.0.1', port: 2222, username: 'ops', authType: 'password', priority: 7, tags: ['ci'],
  });
  assert.equal(created.ok, true, String(created.value));
  assert.match(created.value.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.match(created.value.createdAt, /Z$/);
  await app.quit();
  app = await launchApp(env, { home: app.home });
  const listed = await callBridge(app.driver, 'ListProfiles');
  assert.equal(listed.ok, true);
  const again = listed.value.find((p) => p.id === created.value.id);
  assert.deepEqual(again, created.value);
});

test('SIGTERM closes the window like a user: stop line last, exit status 0', async () => {
  const home = makeHome();
  const res = await runAppDirect({
    display: env.display,
    env: { PATH: process.env.PATH, HOME: home },
    afterStart: (child) => setTimeout(() => child.kill('SIGTERM'), 2500),
  });
  assert.equal(res.code, 0, res.stderr);
  const logPath = path.join(home, '.config', 'skarrow', 'logs', 'vantrel-terminal.log');
  const lines = fs.readFileSync(logPath, 'utf8').trimEnd().split('\n');
  assert.match(lines[0], /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d\.\d{6} main\.cpp:\d+: starting Vantrel Terminal, log=/);
  assert.ok(lines[0].endsWith('log=' + logPath));
  assert.match(lines.at(-1), /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d\.\d{6} main\.cpp:\d+: stopping Vantrel Terminal$/);
  for (const l of lines) assert.match(l, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d\.\d{6} [\w.-]+:\d+: /);
  assert.equal(fs.statSync(logPath).mode & 0o777, 0o600);
  assert.equal(fs.statSync(path.dirname(logPath)).mode & 0o777, 0o700);
});
