// Start-up and shutdown of the real binary, run directly (no WebDriver).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { startEnv, makeHome, runAppDirect, appBinary, sleep } from './harness.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env?.stop(); });

const detailed = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d\.\d{6} [\w.-]+:\d+: /;

test('without any configuration directory the error goes to the TMPDIR log and the exit status is 1', async () => {
  const res = await runAppDirect({ display: env.display, env: { PATH: process.env.PATH, TMPDIR: '' } });
  assert.equal(res.code, 1, res.stderr);
  const log = fs.readFileSync('/tmp/skarrow/logs/vantrel-terminal.log', 'utf8').trimEnd().split('\n');
  // The last two lines of this run: the start line and the store's error.
  assert.match(log.at(-2), /starting Vantrel Terminal, log=\/tmp\/skarrow\/logs\/vantrel-terminal\.log$/);
  assert.match(log.at(-1), detailed);
  assert.match(log.at(-1), /XDG_CONFIG_HOME|HOME/);
  assert.ok(!log.at(-1).includes('stopping'));
});

test('an invalid config.json stops start-up with status 1 and is left byte for byte', async () => {
  const home = makeHome();
  const dir = path.join(home, '.config', 'skarrow');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const bad = '{"profiles": [ {"id": "x", } \n';
  fs.writeFileSync(path.join(dir, 'config.json'), bad, { mode: 0o600 });
  const res = await runAppDirect({ display: env.display, env: { PATH: process.env.PATH, HOME: home } });
  assert.equal(res.code, 1, res.stderr);
  assert.equal(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'), bad);
  const log = fs.readFileSync(path.join(dir, 'logs', 'vantrel-terminal.log'), 'utf8');
  assert.ok(!log.includes('stopping Vantrel Terminal'), log);
});

test('a log folder that cannot be made leaves one short line on standard error', async () => {
  const res = await runAppDirect({
    display: env.display,
    env: { PATH: process.env.PATH, XDG_CONFIG_HOME: '/proc/vantrel-no-such-dir' },
  });
  const first = res.stderr.split('\n')[0];
  assert.match(first, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d create log directory: .+/);
  assert.equal(res.code, 1);
});

test('a fresh start writes the default config.json; two instances append to one log', async () => {
  const home = makeHome();
  const e = { PATH: process.env.PATH, HOME: home, DISPLAY: env.display };
  const a = spawn(appBinary, [], { env: e, stdio: 'ignore' });
  const b = spawn(appBinary, [], { env: e, stdio: 'ignore' });
  const ends = [a, b].map((c) => new Promise((res) => c.on('exit', (code) => res(code))));
  await sleep(3000);
  a.kill('SIGTERM');
  b.kill('SIGTERM');
  assert.deepEqual(await Promise.all(ends), [0, 0]);
  const dir = path.join(home, '.config', 'skarrow');
  const cfg = JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'));
  assert.equal(cfg.profiles, null);
  assert.deepEqual(cfg.meta, { storage: 'json-v1' });
  assert.equal(cfg.settings.dataDir, dir);
  assert.equal(fs.statSync(path.join(dir, 'config.json')).mode & 0o777, 0o600);
  const lines = fs.readFileSync(path.join(dir, 'logs', 'vantrel-terminal.log'), 'utf8').trimEnd().split('\n');
  assert.equal(lines.filter((l) => l.includes('starting Vantrel Terminal')).length, 2);
  assert.equal(lines.filter((l) => l.includes('stopping Vantrel Terminal')).length, 2);
  for (const l of lines) assert.match(l, detailed);
});
