// Jump hosts in the real app: two OpenSSH servers on 127.0.0.1, one the jump
// host (its debug log shows the forwarding it opens) and one the target. A
// profile made in the editor with the jump host chosen opens a tab whose
// shell runs on the target; a choice that would loop back is refused in the
// editor with the profiles named.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';
import { Select } from 'selenium-webdriver/lib/select.js';
import { startEnv, launchApp, waitInPage, callBridge } from './harness.mjs';
import { terminalText, textOf, typeInto } from './page_helpers.mjs';
import { Sshd, TEST_USER, testUserPassword, liveServerMissing } from './sshd.mjs';

const whyNoServer = liveServerMissing();
const live = { skip: whyNoServer || false };

let env;
let app;
let d;
let jump;
let target;
before(async () => {
  env = await startEnv();
  app = await launchApp(env, { extraEnv: { SHELL: '/bin/bash' } });
  d = app.driver;
  await d.manage().window().setRect({ width: 1360, height: 860 });
  if (!whyNoServer) {
    jump = new Sshd({ extraConfig: ['AllowTcpForwarding yes', 'LogLevel DEBUG1'] });
    target = new Sshd();
    await jump.start();
    await target.start();
  }
});
after(async () => {
  await app?.quit();
  await env?.stop();
  await jump?.dispose();
  await target?.dispose();
});

async function fill(id, text) {
  const el = await d.findElement(By.id(id));
  await el.clear();
  if (text !== '') await el.sendKeys(text);
}

const profileByName = (name) => d.executeScript('return state.profiles.find((p) => p.name === arguments[0]) || null;', name);

async function rowOf(name) {
  const row = await d.executeScript(`return [...document.querySelectorAll('#profiles .profile')]
    .find((r) => r.querySelector('.profile-name').textContent === arguments[0]) || null;`, name);
  if (!row) throw new Error('no row named ' + name);
  return row;
}

let jumpID = '';
let targetID = '';

test('a profile with a jump host chosen in the editor opens a tab on the target', live, async () => {
  // The jump host's own profile, as the bridge stores it.
  const made = await callBridge(d, 'CreateProfile', {
    name: 'Bastion', host: '127.0.0.1', port: jump.port, username: TEST_USER, authType: 'password', keyPath: '',
    priority: 1, tags: [],
  });
  assert.ok(made.value && made.value.id, JSON.stringify(made));
  jumpID = made.value.id;
  await callBridge(d, 'StoreSecret', jumpID, '', { password: testUserPassword(), privateKey: '', passphrase: '' });
  await d.executeScript('return loadProfiles();');

  await d.findElement(By.id('newProfile')).click();
  await waitInPage(d, 'return document.getElementById("profileDialog").open;', 5000, 'editor open');
  // The choice: none by default, then the other profiles.
  assert.deepEqual(await d.executeScript(`const s = document.getElementById('proxyRef');
    return [s.value, [...s.options].map((o) => [o.value, o.textContent])];`),
  ['', [['', 'None (connect directly)'], [jumpID, 'Bastion']]]);
  await fill('name', 'Behind bastion');
  await fill('host', '127.0.0.1');
  await fill('port', String(target.port));
  await fill('username', TEST_USER);
  await fill('password', testUserPassword());
  await new Select(await d.findElement(By.id('proxyRef'))).selectByValue(jumpID);
  await d.findElement(By.id('saveProfile')).click();
  await waitInPage(d, 'return !document.getElementById("profileDialog").open && state.profiles.length === 2;', 10000, 'saved');
  const saved = await profileByName('Behind bastion');
  targetID = saved.id;
  assert.equal(saved.proxyRef, jumpID);

  const before = await d.executeScript('return state.sessionOrder.slice();');
  await d.actions().doubleClick(await (await rowOf('Behind bastion')).findElement(By.css('.profile-main'))).perform();
  const id = await waitInPage(d, `const known = arguments[0];
    const id = state.sessionOrder.find((x) => !known.includes(x) && !x.startsWith('pending-'));
    return id && state.sessions.get(id).status === 'running' ? id : null;`, 30000, 'SSH tab running', before);
  await waitInPage(d, `return ${terminalText}(arguments[0]).trim() !== '';`, 15000, 'remote prompt', id);
  // The server the shell runs on names its own port.
  await typeInto(d, 'echo "a""t:${SSH_CONNECTION##* }"\n');
  const want = `at:${target.port}`;
  await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((l) => l.trim() === arguments[1]);`,
    15000, want, id, want);
  assert.match(jump.log(), new RegExp(`direct_tcpip: originator \\S+ port \\d+, target 127\\.0\\.0\\.1 port ${target.port}\\b`));
});

test('a jump host that would loop back is refused in the editor, naming the profiles, in both languages', live, async () => {
  const jumpProfile = await profileByName('Bastion');
  await d.executeScript('openProfileDialog(arguments[0]);', jumpProfile);
  await waitInPage(d, 'return document.getElementById("profileDialog").open;', 5000, 'editor open');
  // A profile is never offered as its own jump host.
  assert.deepEqual(await d.executeScript(`return [...document.getElementById('proxyRef').options].map((o) => o.value);`),
    ['', targetID]);
  await new Select(await d.findElement(By.id('proxyRef'))).selectByValue(targetID);
  await d.findElement(By.id('saveProfile')).click();
  await waitInPage(d, 'return !document.getElementById("profileTestStatus").hidden;', 5000, 'refusal shown');
  assert.equal(await textOf(d, 'profileTestStatus'),
    'These jump hosts form a loop: "Bastion" → "Behind bastion" → "Bastion"');
  assert.equal(await d.executeScript('return document.getElementById("profileDialog").open;'), true);
  assert.equal((await profileByName('Bastion')).proxyRef || '', '', 'nothing was saved');

  await d.executeScript('if (state.locale !== "zh") document.getElementById("languageToggle").click();');
  await d.findElement(By.id('saveProfile')).click();
  await waitInPage(d, 'return document.getElementById("profileTestStatus").textContent.startsWith("这些跳板机");', 5000, 'Chinese text');
  assert.equal(await textOf(d, 'profileTestStatus'), '这些跳板机构成了循环："Bastion" → "Behind bastion" → "Bastion"');
  await d.executeScript('if (state.locale !== "en") document.getElementById("languageToggle").click();');
  await d.findElement(By.id('cancelProfile')).click();
});

test('a tab whose jump host profile was deleted says so in the page language', live, async () => {
  await callBridge(d, 'DeleteProfile', jumpID);
  await d.executeScript('return loadProfiles();');
  await d.executeScript('if (state.locale !== "zh") document.getElementById("languageToggle").click();');
  try {
    await d.actions().doubleClick(await (await rowOf('Behind bastion')).findElement(By.css('.profile-main'))).perform();
    await waitInPage(d, 'return document.getElementById("status").textContent.includes(arguments[0]);', 20000,
      'the missing jump host named', '"Behind bastion" 的跳板机已不存在，请另选一个');
  } finally {
    await d.executeScript('if (state.locale !== "en") document.getElementById("languageToggle").click();');
  }
});

test('a jump host seen for the first time asks about its own key, named as its profile, before the target is reached', live, async () => {
  // Not in the app's known_hosts: the hop's question comes through the page.
  const fresh = new Sshd({ extraConfig: ['AllowTcpForwarding yes'], trusted: false });
  await fresh.start();
  try {
    const hop = await callBridge(d, 'CreateProfile', {
      name: 'New bastion', host: '127.0.0.1', port: fresh.port, username: TEST_USER, authType: 'password', keyPath: '',
      priority: 1, tags: [],
    });
    await callBridge(d, 'StoreSecret', hop.value.id, '', { password: testUserPassword(), privateKey: '', passphrase: '' });
    const behind = await callBridge(d, 'CreateProfile', {
      name: 'Behind new bastion', host: '127.0.0.1', port: target.port, username: TEST_USER, authType: 'password',
      keyPath: '', priority: 1, tags: [], proxyRef: hop.value.id,
    });
    await callBridge(d, 'StoreSecret', behind.value.id, '', { password: testUserPassword(), privateKey: '', passphrase: '' });
    await d.executeScript('return loadProfiles();');

    const before = await d.executeScript('return state.sessionOrder.slice();');
    await d.actions().doubleClick(await (await rowOf('Behind new bastion')).findElement(By.css('.profile-main'))).perform();
    const shown = await waitInPage(d, `const o = document.getElementById('sshPromptOverlay');
      return o.hidden ? null : { title: document.getElementById('sshPromptTitle').textContent,
        name: document.getElementById('sshPromptName').textContent,
        text: document.getElementById('sshPromptText').textContent };`, 20000, 'the jump host question');
    assert.equal(shown.title, 'Unknown host');
    assert.equal(shown.name, 'New bastion');
    assert.ok(shown.text.includes(fresh.hostFingerprint()), shown.text);
    assert.ok(shown.text.includes(`127.0.0.1:${fresh.port}`), shown.text);
    await d.executeScript('document.getElementById("sshPromptConfirm").click();');
    const id = await waitInPage(d, `const known = arguments[0];
      const id = state.sessionOrder.find((x) => !known.includes(x) && !x.startsWith('pending-'));
      return id && state.sessions.get(id).status === 'running' ? id : null;`, 30000, 'tab behind the new jump host running', before);
    await typeInto(d, 'echo "a""t:${SSH_CONNECTION##* }"\n');
    const want = `at:${target.port}`;
    await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((l) => l.trim() === arguments[1]);`,
      15000, want, id, want);
  } finally {
    await fresh.dispose();
  }
});
