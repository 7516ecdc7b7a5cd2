// The hosts of ~/.ssh/config in the real app: a config in the app's private
// HOME (never the user's) is previewed in the sidebar's import dialog,
// imported as profiles (its jump host along with it), imported again
// without duplicates, and an imported key profile logs in to a real
// OpenSSH server on 127.0.0.1 with the key file its IdentityFile names.
// Then failed connections explained in the tab's own terminal: nothing
// listening, a name that does not resolve, a wrong password.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { startEnv, launchApp, waitInPage } from './harness.mjs';
import { terminalText, textOf, typeInto } from './page_helpers.mjs';
import { Sshd, TEST_USER, liveServerMissing, makeClientKey } from './sshd.mjs';

const whyNoServer = liveServerMissing();
const live = { skip: whyNoServer || false };

let env;
let app;
let d;
let sshd;
before(async () => {
  env = await startEnv();
  app = await launchApp(env);
  d = app.driver;
  await d.manage().window().setRect({ width: 1360, height: 860 });
  if (!whyNoServer) {
    sshd = new Sshd();
    await sshd.start();
  }
});
after(async () => {
  await app?.quit();
  await env?.stop();
  await sshd?.dispose();
});

const configPath = () => path.join(app.home, '.config', 'skarrow', 'config.json');
const storedProfiles = () => JSON.parse(fs.readFileSync(configPath(), 'utf8')).profiles || [];

// The dialog's rows: [alias, summary, ticked].
const dialogRows = () => d.executeScript(`return [...document.querySelectorAll('#sshConfigHosts .ssh-config-host')].map((r) =>
  [r.dataset.alias, r.querySelector('.note').textContent, r.querySelector('input').checked]);`);

async function openImportDialog() {
  await d.findElement(By.id('importSSHConfig')).click();
  await waitInPage(d, 'return document.getElementById("sshConfigDialog").open && document.querySelectorAll("#sshConfigHosts .ssh-config-host").length > 0;',
    10000, 'import dialog with hosts');
}

// Opens an SSH tab of a listed profile and waits until it runs or fails.
async function openProfileTab(name) {
  const before = await d.executeScript('return state.sessionOrder.slice();');
  await d.executeScript(`selectProfile(state.profiles.find((p) => p.name === arguments[0])); openTerminal('ssh');`, name);
  return waitInPage(d, `const id = state.sessionOrder.find((x) => !arguments[0].includes(x) && !x.startsWith('pending-'));
    return id && ['running', 'failed'].includes(state.sessions.get(id).status) ? id : null;`, 30000, 'tab of ' + name, before);
}

test('hosts of ~/.ssh/config are previewed, imported with their jump host, imported again without duplicates, and log in with their key file', live, async () => {
  const sshDir = path.join(app.home, '.ssh');
  fs.mkdirSync(path.join(sshDir, 'config.d'), { recursive: true, mode: 0o700 });
  const key = makeClientKey(sshDir, 'id_fixture');
  sshd.authorize(key.publicLine);
  const config = [
    'Include config.d/*',
    'Host fixture-jump',
    '  HostName 127.0.0.1',
    `  Port ${sshd.port}`,
    'Host fixture-via',
    '  HostName 10.9.9.9',
    '  ProxyJump fixture-jump',
    'Match exec "false"',
    '  User never',
    'Host *',
    `  User ${TEST_USER}`,
    '',
  ].join('\n');
  fs.writeFileSync(path.join(sshDir, 'config'), config, { mode: 0o600 });
  fs.writeFileSync(path.join(sshDir, 'config.d', 'fixture'),
    `Host fixture-key other-name\n  HostName 127.0.0.1\n  Port=${sshd.port}\n  IdentityFile ~/.ssh/id_fixture\n`);

  await openImportDialog();
  const port = sshd.port;
  assert.deepEqual(await dialogRows(), [
    ['fixture-key', `${TEST_USER}@127.0.0.1:${port} · Private key ${key.path}`, true],
    ['other-name', `${TEST_USER}@127.0.0.1:${port} · Private key ${key.path}`, true],
    ['fixture-jump', `${TEST_USER}@127.0.0.1:${port} · SSH agent`, true],
    ['fixture-via', `${TEST_USER}@10.9.9.9 · SSH agent · via fixture-jump`, true],
  ]);
  // Untick the second name of the same host and the jump host: the jump
  // host still comes along with the host that goes through it.
  for (const alias of ['other-name', 'fixture-jump']) {
    await d.findElement(By.css(`#sshConfigHosts [data-alias="${alias}"] input`)).click();
  }
  await d.findElement(By.id('runSSHConfigImport')).click();
  await waitInPage(d, 'return !document.getElementById("sshConfigDialog").open && state.profiles.length === 3;', 10000, 'imported');
  assert.equal(await textOf(d, 'status'), 'Imported 3 profile(s) from ~/.ssh/config');

  const byAlias = (list, alias) => list.find((p) => p.sshConfigAlias === alias);
  let stored = storedProfiles();
  const jump = byAlias(stored, 'fixture-jump');
  const via = byAlias(stored, 'fixture-via');
  const keyed = byAlias(stored, 'fixture-key');
  assert.deepEqual([jump.name, jump.authType, jump.host, jump.port, jump.username, jump.proxyRef],
    ['fixture-jump', 'agent', '127.0.0.1', port, TEST_USER, '']);
  assert.deepEqual([via.authType, via.host, via.proxyRef], ['agent', '10.9.9.9', jump.id]);
  assert.deepEqual([keyed.authType, keyed.keyPath, keyed.secretRef], ['key', key.path, '']);
  assert.equal(fs.readFileSync(path.join(sshDir, 'config'), 'utf8'), config, 'the config is never written');

  // A second import: the imported hosts are marked and left unticked; a
  // host ticked again updates its profile.
  await openImportDialog();
  assert.deepEqual((await dialogRows()).map(([alias, summary, ticked]) => [alias, summary.endsWith(' · imported'), ticked]), [
    ['fixture-key', true, false], ['other-name', false, true], ['fixture-jump', true, false], ['fixture-via', true, false],
  ]);
  for (const alias of ['other-name', 'fixture-via']) {
    await d.findElement(By.css(`#sshConfigHosts [data-alias="${alias}"] input`)).click();
  }
  await d.findElement(By.id('runSSHConfigImport')).click();
  await waitInPage(d, 'return !document.getElementById("sshConfigDialog").open;', 10000, 'imported again');
  stored = storedProfiles();
  assert.equal(stored.length, 3);
  assert.equal(byAlias(stored, 'fixture-via').id, via.id);
  assert.equal(byAlias(stored, 'fixture-jump').id, jump.id);

  // The key file is read when connecting; no secret was stored for it.
  const id = await openProfileTab('fixture-key');
  assert.equal(await d.executeScript('return state.sessions.get(arguments[0]).status;', id), 'running');
  await waitInPage(d, `return ${terminalText}(arguments[0]).trim() !== '';`, 15000, 'remote prompt', id);
  await typeInto(d, 'echo KEY-$((6*7))\n');
  await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((l) => l.trim() === 'KEY-42');`,
    15000, 'command output', id);
});

test('failed connections say why in the tab itself: refused, unknown name, wrong password', live, async () => {
  await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
    (async () => {
      for (const [name, host, port, password] of arguments[0]) {
        const p = await callBridge('CreateProfile', { name, host, port, username: arguments[1], authType: 'password' });
        await callBridge('StoreSecret', String(p.id), '', { password, privateKey: '', passphrase: '' });
      }
      await loadProfiles();
    })().then(done, (e) => done(String(e)));`,
  [['refused', '127.0.0.1', 1, 'x'], ['nowhere', 'nowhere.invalid', 22, 'x'], ['wrong', '127.0.0.1', sshd.port, 'not-the-password']],
  TEST_USER);

  const cases = [
    ['refused', 'Nothing answers at 127.0.0.1:1 (connection refused)', /dial tcp 127\.0\.0\.1:1: connect: connection refused/i],
    ['nowhere', 'The host name nowhere.invalid cannot be found (check its spelling, or the network and DNS)',
      /dial tcp: lookup nowhere\.invalid: /],
    ['wrong', 'Wrong user name or password (the server accepts: publickey, password)',
      /attempted methods \[password\], no supported methods remain; the server accepts \[publickey password\]/],
  ];
  for (const [name, words, detail] of cases) {
    const id = await openProfileTab(name);
    await waitInPage(d, `return ${terminalText}(arguments[0]).includes(arguments[1]);`, 30000, 'failure in the terminal of ' + name,
      id, 'Connection failed: ' + words);
    // The back end's text follows, dimmed; long lines wrap at the edge.
    const text = await d.executeScript(`return ${terminalText}(arguments[0]);`, id);
    assert.match(text.replace(/\n/g, ''), detail, name);
    assert.ok((await textOf(d, 'status')).includes(words), name);
  }

  // In Chinese the same failure reads in Chinese.
  await d.executeScript('if (state.locale !== "zh") document.getElementById("languageToggle").click();');
  try {
    const id = await openProfileTab('refused');
    await waitInPage(d, `return ${terminalText}(arguments[0]).includes(arguments[1]);`, 30000, 'Chinese failure line',
      id, '连接失败：127.0.0.1:1 没有服务应答（连接被拒绝）');
  } finally {
    await d.executeScript('if (state.locale !== "en") document.getElementById("languageToggle").click();');
  }
});
