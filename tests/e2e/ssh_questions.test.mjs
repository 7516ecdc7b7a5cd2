// Questions of SSH connections in the real app, as the user meets them: the
// first connection to a server shows its key's fingerprint and waits for
// "Trust"; a changed key is refused with both fingerprints and the line of
// the old one, which the dialog can remove; an encrypted key asks for its
// passphrase (again after a wrong one) and can keep it in the keyring.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startEnv, launchApp, waitInPage, callBridge, sleep } from './harness.mjs';
import { Sshd, TEST_USER, testUserPassword, liveServerMissing, makeClientKey } from './sshd.mjs';

const whyNoServer = liveServerMissing();

let env;
let app;
let d;
let sshd;
let keysDir;
before(async () => {
  env = await startEnv();
  app = await launchApp(env, { extraEnv: { SHELL: '/bin/bash' } });
  d = app.driver;
  await d.manage().window().setRect({ width: 1360, height: 860 });
  if (!whyNoServer) {
    // Not in the app's ~/.ssh/known_hosts: its first connection asks.
    sshd = new Sshd({ trusted: false });
    await sshd.start();
    keysDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-e2e-qkeys-'));
  }
});
after(async () => {
  await app?.quit();
  await env?.stop();
  await sshd?.dispose();
  if (keysDir) fs.rmSync(keysDir, { recursive: true, force: true });
});

// Makes (or finds) a profile and opens its tab without waiting for it.
async function openTab(name, profile, secret) {
  const r = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const [name, profile, secret] = arguments;
    (async () => {
      let p = state.profiles.find((x) => x.name === name);
      if (!p) {
        p = await callBridge('CreateProfile', Object.assign({ name, host: '127.0.0.1', priority: 1 }, profile));
        await callBridge('StoreSecret', String(p.id), '', secret);
        await loadProfiles();
      }
      selectProfile(state.profiles.find((x) => x.id === p.id));
      await openTerminal('ssh');
      return { id: activeSession().id, profileID: p.id };
    })().then(done, (e) => done({ error: errorText(e) }));`, name, profile, secret);
  if (r.error !== undefined) throw new Error(r.error);
  return r;
}

// The open question as shown: title, texts, fields, buttons.
const dialogNow = `const o = document.getElementById('sshPromptOverlay');
  if (o.hidden) return null;
  return {
    title: document.getElementById('sshPromptTitle').textContent,
    name: document.getElementById('sshPromptName').textContent,
    text: document.getElementById('sshPromptText').textContent,
    fields: Array.from(document.querySelectorAll('#sshPromptFields input')).map((i) => i.type),
    remember: !document.getElementById('sshPromptRememberRow').hidden,
    confirm: document.getElementById('sshPromptConfirm').textContent,
    alternate: document.getElementById('sshPromptAlternate').hidden ? '' : document.getElementById('sshPromptAlternate').textContent,
  };`;

async function waitDialog(what, pred = () => true) {
  const end = Date.now() + 20000;
  while (Date.now() < end) {
    const now = await d.executeScript(dialogNow);
    if (now && pred(now)) return now;
    await sleep(50);
  }
  throw new Error('no dialog: ' + what);
}

const sessionStatus = (id) => d.executeScript('const s = state.sessions.get(arguments[0]); return s ? s.status : "";', id);

test('the first connection asks with the key fingerprint; Cancel ends the attempt, Trust connects', { skip: whyNoServer || false }, async () => {
  const secret = { password: testUserPassword() };
  const profile = { port: sshd.port, username: TEST_USER, authType: 'password' };
  const first = await openTab('first use', profile, secret);
  const shown = await waitDialog('host key question');
  assert.equal(shown.title, 'Unknown host');
  assert.match(shown.text, new RegExp(`127\\.0\\.0\\.1:${sshd.port}`));
  assert.ok(shown.text.includes(sshd.hostFingerprint()), shown.text);
  assert.ok(shown.text.includes('ssh-ed25519'), shown.text);
  assert.equal(shown.confirm, 'Trust');
  assert.equal(await sessionStatus(first.id), 'connecting');
  await d.executeScript('document.getElementById("sshPromptCancel").click();');
  await waitInPage(d, 'const s = state.sessions.get(arguments[0]); return !!s && s.status !== "connecting";', 20000,
    'the cancelled attempt ends', first.id);
  assert.notEqual(await sessionStatus(first.id), 'running');

  const second = await openTab('first use', profile, secret);
  await waitDialog('host key question again');
  await d.executeScript('document.getElementById("sshPromptConfirm").click();');
  await waitInPage(d, 'const s = state.sessions.get(arguments[0]); return !!s && s.status === "running";', 30000,
    'trusted tab running', second.id);
  const own = fs.readFileSync(path.join(app.home, '.config', 'skarrow', 'known_hosts'), 'utf8');
  assert.ok(own.includes(`[127.0.0.1]:${sshd.port} ${sshd.hostPublicKey()}`), own);
  // The user's own file is never written.
  assert.ok(!fs.readFileSync(path.join(app.home, '.ssh', 'known_hosts'), 'utf8').includes(`:${sshd.port} `));
});

test('a changed key is refused with both fingerprints; removing the old line makes the next attempt ask', { skip: whyNoServer || false }, async () => {
  const oldFingerprint = sshd.hostFingerprint();
  await sshd.replaceHostKey();
  const profile = { port: sshd.port, username: TEST_USER, authType: 'password' };
  const tab = await openTab('first use', profile, { password: testUserPassword() });
  const shown = await waitDialog('changed key alert', (x) => x.title === 'Host key changed');
  assert.ok(shown.text.includes(sshd.hostFingerprint()), shown.text);
  assert.ok(shown.text.includes(oldFingerprint), shown.text);
  assert.match(shown.text, /known_hosts, line 1/);
  assert.deepEqual(shown.fields, []);
  assert.equal(shown.alternate, 'Remove old key');
  await waitInPage(d, 'const s = state.sessions.get(arguments[0]); return !!s && s.status !== "connecting";', 20000,
    'refused at once', tab.id);
  assert.notEqual(await sessionStatus(tab.id), 'running');

  await d.executeScript('document.getElementById("sshPromptAlternate").click();');
  const own = path.join(app.home, '.config', 'skarrow', 'known_hosts');
  const end = Date.now() + 10000;
  while (Date.now() < end && fs.readFileSync(own, 'utf8').includes(`:${sshd.port} `)) await sleep(50);
  assert.ok(!fs.readFileSync(own, 'utf8').includes(`:${sshd.port} `));

  const again = await openTab('first use', profile, { password: testUserPassword() });
  const asked = await waitDialog('asked as a new host', (x) => x.title === 'Unknown host');
  assert.ok(asked.text.includes(sshd.hostFingerprint()));
  await d.executeScript('document.getElementById("sshPromptConfirm").click();');
  await waitInPage(d, 'const s = state.sessions.get(arguments[0]); return !!s && s.status === "running";', 30000,
    'new key trusted', again.id);
});

test('an encrypted key asks for its passphrase, again after a wrong one, and can remember it', { skip: whyNoServer || false }, async () => {
  const key = makeClientKey(keysDir, 'locked', { passphrase: 'correct horse' });
  sshd.authorize(key.publicLine);
  const profile = { port: sshd.port, username: TEST_USER, authType: 'key', keyPath: key.path };
  const tab = await openTab('locked key', profile, {});

  const first = await waitDialog('passphrase question', (x) => x.title === 'Key passphrase');
  assert.deepEqual(first.fields, ['password']);
  assert.ok(first.text.includes(key.path), first.text);
  assert.ok(first.remember);
  await d.executeScript(`document.querySelector('#sshPromptFields input').value = 'wrong';
    document.getElementById('sshPromptConfirm').click();`);
  const second = await waitDialog('asked again', (x) => x.title === 'Key passphrase' && x.text.includes('wrong'));
  assert.deepEqual(second.fields, ['password']);
  await d.executeScript(`document.querySelector('#sshPromptFields input').value = 'correct horse';
    document.getElementById('sshPromptRemember').checked = true;
    document.getElementById('sshPromptConfirm').click();`);
  await waitInPage(d, 'const s = state.sessions.get(arguments[0]); return !!s && s.status === "running";', 30000,
    'key tab running', tab.id);
  const stored = await callBridge(d, 'GetProfileSecret', tab.profileID);
  assert.equal(stored.ok, true);
  assert.equal(stored.value.passphrase, 'correct horse');

  // Remembered: the next tab asks nothing.
  const next = await openTab('locked key', profile, {});
  await waitInPage(d, 'const s = state.sessions.get(arguments[0]); return !!s && s.status === "running";', 30000,
    'second key tab running', next.id);
  assert.equal(await d.executeScript(dialogNow), null);
});

// One-time codes: an sshd whose PAM stack holds pam_oath asks, after the key,
// for a counter-based code (HOTP, so each attempt has a fresh code without
// waiting for the clock). Runs under a name of its own so PAM reads that stack.
const OATH_SECRET = '3132333435363738393031323334353637383930';
function pamOathMissing() {
  if (whyNoServer) return whyNoServer;
  const dirs = ['/lib/x86_64-linux-gnu/security', '/usr/lib/x86_64-linux-gnu/security', '/lib/security', '/usr/lib/security'];
  if (!fs.existsSync('/usr/bin/oathtool') || !dirs.some((dir) => fs.existsSync(path.join(dir, 'pam_oath.so')))) {
    return 'one-time code tests need libpam-oath and oathtool (scripts/test-prereqs.sh)';
  }
  return '';
}
const hotp = (counter) => execFileSync('oathtool', ['--hotp', '-c', String(counter), OATH_SECRET], { encoding: 'utf8' }).trim();

test('a one-time code is asked in a password field after the key, and asked again when the tab reconnects', { skip: pamOathMissing() || false }, async () => {
  const name = `vantrel-otp-e2e-${process.pid}`;
  const program = `/usr/local/sbin/${name}`;
  const stack = `/etc/pam.d/${name}`;
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-e2e-oath-'));
  let otp;
  try {
    fs.rmSync(program, { force: true });
    fs.symlinkSync('/usr/sbin/sshd', program);
    fs.writeFileSync(path.join(dataDir, 'users.oath'), `HOTP ${TEST_USER} - ${OATH_SECRET}\n`, { mode: 0o600 });
    fs.writeFileSync(stack, `auth requisite pam_oath.so usersfile=${dataDir}/users.oath window=4\n` +
      'account required pam_permit.so\nsession required pam_permit.so\n', { mode: 0o644 });
    otp = new Sshd({
      program,
      firstConfig: ['UsePAM yes', 'KbdInteractiveAuthentication yes', 'PasswordAuthentication no',
        'AuthenticationMethods publickey,keyboard-interactive'],
    });
    await otp.start();
    const key = makeClientKey(keysDir, 'otp');
    otp.authorize(key.publicLine);
    const tab = await openTab('one-time code', { port: otp.port, username: TEST_USER, authType: 'key', keyPath: key.path }, {});

    const fieldText = 'return document.getElementById("sshPromptFields").textContent;';
    const answer = async (code) => {
      await d.executeScript(`document.querySelector('#sshPromptFields input').value = arguments[0];
        document.getElementById('sshPromptConfirm').click();`, code);
    };
    const first = await waitDialog('one-time code question', (x) => x.title === 'Server question · one-time code');
    assert.deepEqual(first.fields, ['password']);
    assert.match(await d.executeScript(fieldText), /One-time password/);
    assert.equal(first.remember, false);
    await answer(hotp(0));
    await waitInPage(d, 'const s = state.sessions.get(arguments[0]); return !!s && s.status === "running";', 30000,
      'tab running after the code', tab.id);

    // The drop: the reconnection cannot reuse the code, so it asks once more.
    await otp.restart();
    await waitDialog('asked again on reconnect', (x) => x.title === 'Server question · one-time code');
    assert.notEqual(await sessionStatus(tab.id), 'running');
    await answer(hotp(1));
    await waitInPage(d, 'const s = state.sessions.get(arguments[0]); return !!s && s.status === "reconnected";', 60000,
      'tab reconnected after the second code', tab.id);
    assert.equal(await d.executeScript(dialogNow), null);
  } finally {
    await otp?.dispose();
    fs.rmSync(stack, { force: true });
    fs.rmSync(program, { force: true });
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
});
