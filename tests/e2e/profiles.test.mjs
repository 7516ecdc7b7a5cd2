// The profile sidebar and the profile editor in the real app, against a real
// OpenSSH server on 127.0.0.1 and the real keyring of the test's session bus:
// profiles made, tested, saved, edited, filtered and deleted through the
// page; SSH tabs opened from the list, two tabs of one profile, and a tab
// that rides out a server restart. Then the editor's own rules against a
// scripted back end (what the real one cannot be made to do on cue).
//
// Screenshots: set VANTREL_E2E_SHOTS to a folder to get pictures of the
// sidebar, the editor for both kinds of login and an SSH tab after a
// reconnection, in both languages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { Select } from 'selenium-webdriver/lib/select.js';
import { startEnv, launchApp, waitInPage, callBridge, screenshot, sleep } from './harness.mjs';
import { terminalText, textOf, typeInto } from './page_helpers.mjs';
import { Sshd, TEST_USER, testUserPassword, liveServerMissing, makeClientKey } from './sshd.mjs';

const shotsDir = process.env.VANTREL_E2E_SHOTS || '';
const whyNoServer = liveServerMissing();
const live = { skip: whyNoServer || false };

let env;
let app;
let d;
let sshd;
let keyDir;
before(async () => {
  env = await startEnv();
  app = await launchApp(env, { extraEnv: { SHELL: '/bin/bash' } });
  d = app.driver;
  await d.manage().window().setRect({ width: 1360, height: 860 });
  keyDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-e2e-keys-'));
  if (!whyNoServer) {
    sshd = new Sshd();
    await sshd.start();
  }
});
after(async () => {
  await app?.quit();
  await env?.stop();
  await sshd?.dispose();
  if (keyDir) fs.rmSync(keyDir, { recursive: true, force: true });
});

// ---------------------------------------------------------------------------
// Helpers

const configPath = () => path.join(app.home, '.config', 'skarrow', 'config.json');

// The keyring item of a profile as stored (parsed), or null when there is none.
function keyringItem(profileID) {
  const childEnv = { ...process.env };
  delete childEnv.DISPLAY; // a locked keyring would open a prompt on a display
  try {
    const out = execFileSync('secret-tool', ['lookup', 'service', 'skarrow', 'username', 'profile:' + profileID],
      { env: childEnv, timeout: 10000, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    return out ? JSON.parse(out) : null;
  } catch (err) {
    if (err.status === 1) return null; // secret-tool: no such item
    throw err;
  }
}

async function fill(id, text) {
  const el = await d.findElement(By.id(id));
  await el.clear();
  if (text !== '') await el.sendKeys(text);
}

async function click(id) {
  await d.findElement(By.id(id)).click();
}

const dialogOpen = () => d.executeScript('return document.getElementById("profileDialog").open;');

async function openNewProfile() {
  await click('newProfile');
  await waitInPage(d, 'return document.getElementById("profileDialog").open;', 5000, 'editor open');
}

// The listed rows: [name, address, active] in list order.
const rows = () => d.executeScript(`return [...document.querySelectorAll('#profiles .profile')].map((r) => [
  r.querySelector('.profile-name').textContent, r.querySelector('.profile-address').textContent,
  r.classList.contains('active')]);`);

async function rowOf(name) {
  const row = await d.executeScript(`return [...document.querySelectorAll('#profiles .profile')]
    .find((r) => r.querySelector('.profile-name').textContent === arguments[0]) || null;`, name);
  if (!row) throw new Error('no row named ' + name);
  return row;
}

// Points at a row, so its Edit and Delete buttons become clickable, and
// clicks one of them.
async function rowAction(name, which) {
  const row = await rowOf(name);
  await d.actions().move({ origin: row }).perform();
  await waitInPage(d, `return getComputedStyle(arguments[0].querySelector('.profile-actions')).opacity === '1';`,
    3000, 'action buttons shown', row);
  await row.findElement(By.css(which === 'edit' ? '[data-edit]' : '[data-delete]')).click();
}

const profileByName = (name) => d.executeScript('return state.profiles.find((p) => p.name === arguments[0]) || null;', name);

// Double-clicks a row and waits for the new SSH tab to run and show a
// prompt. Resolves with the session id.
async function openFromRow(name) {
  const before = await d.executeScript('return state.sessionOrder.slice();');
  await d.actions().doubleClick(await (await rowOf(name)).findElement(By.css('.profile-main'))).perform();
  const id = await waitInPage(d, `const known = arguments[0];
    const id = state.sessionOrder.find((x) => !known.includes(x) && !x.startsWith('pending-'));
    return id && state.sessions.get(id).status === 'running' ? id : null;`, 20000, 'SSH tab running for ' + name, before);
  await waitInPage(d, `return ${terminalText}(arguments[0]).trim() !== '';`, 15000, 'remote prompt', id);
  return id;
}

// Runs a command in the selected tab and waits for a line of output.
async function runAndSee(id, command, line, timeout = 15000) {
  await typeInto(d, command + '\n');
  await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((l) => l.trim() === arguments[1]);`,
    timeout, `"${line}" in the terminal`, id, line);
}

// Texts of the test status and of the test button whenever the status
// changes, recorded in the page.
async function watchTestStatus() {
  await d.executeScript(`
    window.__testStates = [];
    const el = document.getElementById('profileTestStatus');
    const b = document.getElementById('testProfile');
    window.__testObserver?.disconnect();
    window.__testObserver = new MutationObserver(() => window.__testStates.push(
      [el.className, el.textContent, el.hidden, b.disabled, b.textContent]));
    window.__testObserver.observe(el, { attributes: true, childList: true, characterData: true, subtree: true });`);
}

async function shot(name) {
  if (!shotsDir) return;
  await screenshot(d, path.join(shotsDir, name + '.png'));
}

async function setLanguage(locale) {
  await d.executeScript('if (state.locale !== arguments[0]) document.getElementById("languageToggle").click();', locale);
}

// Takes the same picture in English and in Chinese.
async function shotBothLanguages(name) {
  if (!shotsDir) return;
  await shot(name + '-en');
  await setLanguage('zh');
  await shot(name + '-zh');
  await setLanguage('en');
}

// ---------------------------------------------------------------------------
// Against the real server and keyring

let passwordProfileID = '';
let passwordTab = '';

test('a password profile is tested, saved with its secret in the keyring only, and opened from the list', live, async () => {
  const password = testUserPassword();
  await openNewProfile();
  // Defaults of a new profile.
  assert.deepEqual(await d.executeScript(`return ['port', 'priority', 'authType'].map((id) => document.getElementById(id).value)
    .concat([document.getElementById('priorityValue').textContent, document.getElementById('profileTestStatus').hidden]);`),
  ['22', '1', 'password', '🌟 1', true]);
  await fill('name', 'Alpha test');
  await fill('host', '127.0.0.1');
  await fill('port', String(sshd.port));
  await fill('username', TEST_USER);

  // A wrong password fails the test with the server's refusal.
  await fill('password', 'not-the-password');
  await watchTestStatus();
  await click('testProfile');
  await waitInPage(d, 'return document.getElementById("profileTestStatus").classList.contains("error");', 20000, 'test failed');
  const failed = await textOf(d, 'profileTestStatus');
  assert.match(failed, /^Connection test failed: \S/);
  assert.equal(await textOf(d, 'status'), failed);

  // The right one passes. While the test runs its button is disabled and
  // says so; afterwards it is back.
  await fill('password', password);
  await watchTestStatus();
  await click('testProfile');
  await waitInPage(d, 'return document.getElementById("profileTestStatus").classList.contains("ok");', 20000, 'test passed');
  const states = await d.executeScript('return window.__testStates;');
  assert.deepEqual(states[0], ['profile-test-status running', 'Testing connection...', false, true, 'Testing connection...']);
  assert.deepEqual(states[states.length - 1].slice(0, 3), ['profile-test-status ok', 'Connection test passed', false]);
  assert.equal(await textOf(d, 'status'), 'Connection test passed');
  assert.deepEqual(await d.executeScript('const b = document.getElementById("testProfile"); return [b.disabled, b.textContent];'),
    [false, 'Test connection']);
  // The test stored nothing.
  assert.deepEqual((await callBridge(d, 'ListProfiles')).value || [], []);

  await click('saveProfile');
  await waitInPage(d, 'return !document.getElementById("profileDialog").open && state.profiles.length === 1;', 10000, 'saved');
  const saved = await profileByName('Alpha test');
  passwordProfileID = saved.id;
  assert.deepEqual([saved.host, saved.port, saved.username, saved.authType, saved.priority, saved.secretRef],
    ['127.0.0.1', sshd.port, TEST_USER, 'password', 1, 'profile:' + saved.id]);
  assert.deepEqual(await rows(), [['Alpha test', `${TEST_USER}@127.0.0.1:${sshd.port}`, true]]);
  assert.deepEqual(await d.executeScript('return state.activeProfile.id;'), saved.id);

  assert.deepEqual(keyringItem(saved.id), { password, privateKey: '', passphrase: '' });
  const config = fs.readFileSync(configPath(), 'utf8');
  assert.ok(!config.includes(password), 'config.json holds the password');
  assert.equal(JSON.parse(config).profiles[0].secretRef, 'profile:' + saved.id);

  passwordTab = await openFromRow('Alpha test');
  await runAndSee(passwordTab, 'whoami', TEST_USER);
  assert.equal(await d.executeScript('return document.querySelector("#sessionTabs .session-tab.active .session-tab-title").textContent;'),
    'Alpha test · 127.0.0.1');
  assert.equal(await textOf(d, 'sessionSubtitle'), `${TEST_USER}@127.0.0.1:${sshd.port}`);
});

let keyProfileID = '';
let keyTab = '';

test('a key profile is made from a key file with a passphrase and opens; only the key fields are stored', live, async () => {
  const passphrase = 'key pass phrase';
  const key = makeClientKey(keyDir, 'id_e2e', { passphrase });
  sshd.authorize(key.publicLine);

  await openNewProfile();
  await fill('name', 'Beta key');
  await fill('host', '127.0.0.1');
  await fill('port', String(sshd.port));
  await fill('username', TEST_USER);
  // Text typed into the password field before the switch is not stored.
  await fill('password', 'typed before switching');
  await new Select(await d.findElement(By.id('authType'))).selectByValue('key');
  const fields = () => d.executeScript(`return [...document.querySelectorAll('#profileForm [data-auth-field]')].map((row) =>
    [row.dataset.authField, row.hidden, [...row.querySelectorAll('input, textarea')].every((f) => f.disabled)]);`);
  assert.deepEqual(await fields(),
    [['password', true, true], ['key', false, false], ['key', false, false], ['key', false, false], ['key', false, false]]);

  await d.findElement(By.id('privateKeyFile')).sendKeys(key.path);
  await waitInPage(d, 'return document.getElementById("privateKey").value === arguments[0];', 5000, 'key text loaded', key.text);
  await fill('passphrase', passphrase);

  // Show and hide the key text and the passphrase.
  const toggle = (name) => d.executeScript(`const f = document.getElementById(arguments[0]);
    const b = document.querySelector('[data-secret-toggle="' + arguments[0] + '"]');
    return [f.tagName === 'TEXTAREA' ? !f.classList.contains('masked') : f.type === 'text', b.textContent, b.title, b.getAttribute('aria-label')];`, name);
  assert.deepEqual(await toggle('privateKey'), [false, '◉', 'Show password', 'Show password']);
  await d.findElement(By.css('[data-secret-toggle="privateKey"]')).click();
  assert.deepEqual(await toggle('privateKey'), [true, '◌', 'Hide password', 'Hide password']);
  await d.findElement(By.css('[data-secret-toggle="passphrase"]')).click();
  assert.deepEqual(await toggle('passphrase'), [true, '◌', 'Hide password', 'Hide password']);
  await shotBothLanguages('editor-key');
  await d.findElement(By.css('[data-secret-toggle="privateKey"]')).click();
  assert.deepEqual(await toggle('privateKey'), [false, '◉', 'Show password', 'Show password']);

  await click('testProfile');
  await waitInPage(d, 'return document.getElementById("profileTestStatus").classList.contains("ok");', 20000, 'key test passed');

  await click('saveProfile');
  await waitInPage(d, 'return !document.getElementById("profileDialog").open && state.profiles.length === 2;', 10000, 'saved');
  const saved = await profileByName('Beta key');
  keyProfileID = saved.id;
  assert.equal(saved.authType, 'key');
  assert.equal(saved.keyPath, '', 'the key file path is not kept');
  assert.deepEqual(keyringItem(saved.id), { password: '', privateKey: key.text, passphrase });
  const config = fs.readFileSync(configPath(), 'utf8');
  for (const secret of [passphrase, key.text.split('\n')[1], key.path]) assert.ok(!config.includes(secret), 'config.json holds ' + secret);
  // Both rows, the saved one selected; same priority, so by name.
  assert.deepEqual((await rows()).map(([n, , a]) => [n, a]), [['Alpha test', false], ['Beta key', true]]);

  keyTab = await openFromRow('Beta key');
  await runAndSee(keyTab, 'whoami', TEST_USER);
});

test('the editor shows a stored profile; renaming re-sorts the list, and so does the priority slider', live, async () => {
  const before = await profileByName('Alpha test');
  await rowAction('Alpha test', 'edit');
  await waitInPage(d, 'return document.getElementById("profileDialog").open && document.getElementById("password").value !== "";', 5000, 'editor filled');
  assert.deepEqual(await d.executeScript(`return ['name', 'host', 'port', 'username', 'priority', 'authType', 'password', 'privateKey', 'passphrase']
    .map((id) => document.getElementById(id).value).concat([document.getElementById('password').type, document.getElementById('privateKey').disabled]);`),
  ['Alpha test', '127.0.0.1', String(sshd.port), TEST_USER, '1', 'password', testUserPassword(), '', '', 'password', true]);
  assert.equal(await d.executeScript('return state.editingProfile.id;'), before.id);
  await shotBothLanguages('editor-password');

  await fill('name', 'Zulu test');
  await d.findElement(By.id('name')).sendKeys(Key.ENTER); // Enter in a field submits
  await waitInPage(d, 'return !document.getElementById("profileDialog").open;', 10000, 'saved');
  await waitInPage(d, 'return state.profiles.some((p) => p.name === "Zulu test");', 5000, 'list reloaded');
  assert.deepEqual((await rows()).map(([n, , a]) => [n, a]), [['Beta key', false], ['Zulu test', true]]);
  const after = await profileByName('Zulu test');
  assert.deepEqual([after.id, after.createdAt, after.secretRef], [before.id, before.createdAt, before.secretRef]);
  assert.equal(keyringItem(after.id).password, testUserPassword());
  assert.equal(await d.executeScript('return state.editingProfile;'), null);

  // Priority 4 with the keyboard on the slider puts it first.
  await rowAction('Zulu test', 'edit');
  await waitInPage(d, 'return document.getElementById("profileDialog").open && document.getElementById("password").value !== "";', 5000, 'editor filled');
  await d.findElement(By.id('priority')).sendKeys(Key.ARROW_RIGHT, Key.ARROW_RIGHT, Key.ARROW_RIGHT);
  assert.deepEqual(await d.executeScript('return [document.getElementById("priority").value, document.getElementById("priorityValue").textContent];'),
    ['4', '🌟 4']);
  await click('saveProfile');
  await waitInPage(d, 'return !document.getElementById("profileDialog").open && state.profiles[0].name === "Zulu test";', 10000, 're-sorted');
  assert.deepEqual(await d.executeScript(`return [...document.querySelectorAll('#profiles .profile')].map((r) =>
    [r.querySelector('.profile-name').textContent, r.querySelector('.profile-priority').textContent]);`),
  [['Zulu test', '🌟 4'], ['Beta key', '🌟 1']]);
});

test('the search filters by name, host, user and login kind; Ctrl+K reaches it', live, async () => {
  // More profiles, made through the bridge, for a fuller list.
  for (const p of [
    { name: 'prod web', host: 'web-1.example.org', port: 0, username: 'deploy', authType: 'key', priority: 9, tags: ['prod'] },
    { name: 'db-01.example', host: '10.0.0.12', port: 5022, username: 'postgres', authType: 'password', priority: 6, tags: ['staging'] },
    { name: 'Jump_host', host: 'bastion.internal', port: 22, username: 'ops', authType: 'password', priority: 2 },
  ]) assert.deepEqual((await callBridge(d, 'CreateProfile', p)).ok, true);
  await d.executeScript('loadProfiles();');
  await waitInPage(d, 'return document.querySelectorAll("#profiles .profile").length === 5;', 5000, 'five rows');
  const all = await d.executeScript(`return [...document.querySelectorAll('#profiles .profile')].map((r) =>
    [r.querySelector('.profile-initials').textContent, r.querySelector('.profile-name').textContent, r.querySelector('.profile-address').textContent]);`);
  assert.deepEqual(all, [
    ['PW', 'prod web', 'deploy@web-1.example.org:22'],
    ['D0', 'db-01.example', 'postgres@10.0.0.12:5022'],
    ['ZT', 'Zulu test', `${TEST_USER}@127.0.0.1:${sshd.port}`],
    ['JH', 'Jump_host', 'ops@bastion.internal:22'],
    ['BK', 'Beta key', `${TEST_USER}@127.0.0.1:${sshd.port}`],
  ]);
  await shotBothLanguages('sidebar');

  // Ctrl+K from outside the terminal focuses the search field.
  await d.executeScript('document.activeElement && document.activeElement.blur();');
  await d.actions().keyDown(Key.CONTROL).sendKeys('k').keyUp(Key.CONTROL).perform();
  assert.equal(await d.executeScript('return document.activeElement.id;'), 'profileSearch');
  const names = async (query) => {
    await d.actions().keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).perform();
    if (query) await d.actions().sendKeys(query).perform();
    else await d.actions().sendKeys(Key.BACK_SPACE).perform();
    return (await rows()).map(([n]) => n);
  };
  const cases = [
    ['BETA', ['Beta key']], // name, any case
    ['web-1.EXAMPLE', ['prod web']], // host
    ['postgres', ['db-01.example']], // user
    [' key ', ['prod web', 'Beta key']], // login kind, trimmed
    // Port 22, also when unset, and 22 anywhere else (the test server's port may hold it).
    ['22', ['prod web', 'db-01.example', ...(String(sshd.port).includes('22') ? ['Zulu test', 'Jump_host', 'Beta key'] : ['Jump_host'])]],
    ['staging', ['db-01.example']], // tag
    [TEST_USER, ['Zulu test', 'Beta key']],
    ['no such profile', []],
    ['', ['prod web', 'db-01.example', 'Zulu test', 'Jump_host', 'Beta key']],
  ];
  for (const [query, expected] of cases) assert.deepEqual(await names(query), expected, `query ${JSON.stringify(query)}`);

  // A single click only selects.
  const tabs = await d.executeScript('return state.sessionOrder.length;');
  await (await (await rowOf('prod web')).findElement(By.css('.profile-main'))).click();
  await sleep(300);
  assert.deepEqual(await d.executeScript(`return [state.activeProfile.name, document.getElementById('activeTitle').textContent,
    document.querySelector('#profiles .profile.active .profile-name').textContent, state.sessionOrder.length];`),
  ['prod web', 'prod web', 'prod web', tabs]);
});

test('two tabs of one profile are numbered #1 and #2', live, async () => {
  const second = await openFromRow('Beta key');
  const labels = await d.executeScript(`return [...document.querySelectorAll('#sessionTabs .session-tab-title')].map((e) => e.textContent);`);
  assert.deepEqual(labels, ['Alpha test · 127.0.0.1', 'Beta key · 127.0.0.1 #1', 'Beta key · 127.0.0.1 #2']);
  await runAndSee(second, 'echo second-$((20+22))', 'second-42');
});

test('a server restart: the tab shows Reconnecting... and Reconnect, holds what is typed, and reconnects', live, async () => {
  const id = await d.executeScript('return state.activeSessionID;');
  await sshd.stop();
  await waitInPage(d, 'return state.sessions.get(arguments[0]).status === "reconnecting";', 15000, 'reconnecting', id);
  assert.match(await textOf(d, 'status'), /^Reconnecting\.\.\./);
  assert.equal(await d.executeScript('return document.getElementById("reconnectTerminal").hidden;'), false);
  assert.equal(await d.executeScript('return document.querySelector("#sessionTabs .session-tab.active .session-tab-status").textContent;'), 'reconnecting');
  // Every tab of the server lost its connection.
  await waitInPage(d, 'return [...state.sessions.values()].every((s) => s.status === "reconnecting");', 15000, 'all reconnecting');

  // Typed while reconnecting: held, and the status line keeps the tab's text.
  await typeInto(d, 'echo held-$((40+2))\n');
  await waitInPage(d, 'return state.sessions.get(arguments[0]).pendingInput.join("").includes("\\r");', 5000, 'input held', id);
  assert.match(await textOf(d, 'status'), /^Reconnecting\.\.\./);

  await sshd.restart();
  await waitInPage(d, 'return state.sessions.get(arguments[0]).status === "reconnected";', 40000, 'reconnected', id);
  assert.equal(await textOf(d, 'status'), 'Reconnected');
  assert.equal(await d.executeScript('return document.getElementById("reconnectTerminal").hidden;'), true);
  await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((l) => l.trim() === 'held-42');`, 15000, 'held input ran', id);
  await runAndSee(id, 'whoami', TEST_USER);
  await shotBothLanguages('ssh-tab-reconnected');

  // The Reconnect button replaces the connection on demand.
  await waitInPage(d, 'return [...state.sessions.values()].every((s) => s.status === "reconnected");', 40000, 'all reconnected');
  await d.executeScript('setActiveSession(arguments[0]);', passwordTab);
  await sshd.stop();
  await waitInPage(d, 'return !document.getElementById("reconnectTerminal").hidden;', 15000, 'Reconnect shown');
  await sshd.restart();
  await click('reconnectTerminal');
  await waitInPage(d, 'return state.sessions.get(arguments[0]).status === "reconnected";', 40000, 'reconnected by the button', passwordTab);
  await runAndSee(passwordTab, 'echo again-$((1+1))', 'again-2');
});

test('deleting asks first, removes the profile and its keyring item, and leaves its tabs open', live, async () => {
  assert.ok(keyringItem(passwordProfileID));
  await d.executeScript('state.activeProfile = state.profiles.find((p) => p.name === "Zulu test"); renderProfiles();');

  // No: nothing happens.
  await rowAction('Zulu test', 'delete');
  await waitInPage(d, 'return !document.getElementById("appDialogOverlay").hidden;', 5000, 'confirmation');
  assert.deepEqual([await textOf(d, 'appDialogTitle'), await textOf(d, 'appDialogMessage')], ['Delete', 'Delete SSH profile "Zulu test"?']);
  await click('appDialogCancel');
  await sleep(300);
  assert.ok((await rows()).some(([n]) => n === 'Zulu test'));
  assert.ok(keyringItem(passwordProfileID));

  await rowAction('Zulu test', 'delete');
  await waitInPage(d, 'return !document.getElementById("appDialogOverlay").hidden;', 5000, 'confirmation');
  await click('appDialogConfirm');
  await waitInPage(d, 'return document.getElementById("status").textContent === "Deleted Zulu test";', 10000, 'deleted');
  assert.ok(!(await rows()).some(([n]) => n === 'Zulu test'));
  assert.equal(await d.executeScript('return state.activeProfile;'), null);
  assert.equal(keyringItem(passwordProfileID), null);
  assert.ok(!fs.readFileSync(configPath(), 'utf8').includes(passwordProfileID));
  assert.ok(await d.executeScript('return state.sessions.has(arguments[0]);', passwordTab), 'the tab stays open');
  assert.ok(keyringItem(keyProfileID), 'the other profile keeps its secret');
});

test('a name of spaces only is refused by the back end and the editor stays open with the values', async () => {
  await openNewProfile();
  await fill('name', '   ');
  await fill('host', 'h.example');
  await fill('username', 'u');
  await fill('password', 'kept');
  await click('saveProfile');
  await waitInPage(d, 'return document.getElementById("status").textContent === "profile name is required";', 5000, 'refusal');
  assert.equal(await dialogOpen(), true);
  assert.deepEqual(await d.executeScript('return ["host", "username", "password"].map((id) => document.getElementById(id).value);'),
    ['h.example', 'u', 'kept']);
  // An empty required field stops Save and Test before any call.
  await fill('host', '');
  await d.executeScript('window.__before = JSON.stringify(state.profiles); document.getElementById("status").textContent = "";');
  await click('testProfile');
  await click('saveProfile');
  await sleep(300);
  assert.equal(await textOf(d, 'status'), '');
  assert.equal(await dialogOpen(), true);
  await click('cancelProfile');
  assert.equal(await dialogOpen(), false);
  assert.equal(await d.executeScript('return state.editingProfile;'), null);
});

// ---------------------------------------------------------------------------
// The editor's rules against a scripted back end

async function withFakeBackend(answers) {
  await d.executeScript(`
    window.__realBackend = window.__realBackend || backend;
    const f = window.__fake = { calls: [] };
    const answers = arguments[0];
    const table = {};
    for (const m of ['ListProfiles', 'CreateProfile', 'UpdateProfile', 'DeleteProfile', 'GetProfileSecret', 'StoreSecret', 'TestConnection', 'PickKeyFile']) {
      table[m] = (...args) => {
        f.calls.push({ m, args });
        const a = answers[m];
        if (a && a.hold) return new Promise((resolve, reject) => { f.release = { resolve, reject }; });
        if (a && 'reject' in a) return Promise.reject(a.reject);
        if (a && 'value' in a) return Promise.resolve(a.value);
        if (m === 'CreateProfile' || m === 'UpdateProfile') return Promise.resolve({ id: 'new-id', ...args[0] });
        if (m === 'ListProfiles') return Promise.resolve(answers.list || []);
        return Promise.resolve(m === 'GetProfileSecret' ? {} : null);
      };
    }
    f.of = (m) => f.calls.filter((c) => c.m === m).map((c) => c.args);
    backend = () => table;`, answers);
}

async function realBackend() {
  await d.executeScript('if (window.__realBackend) backend = window.__realBackend; const dl = document.getElementById("profileDialog"); if (dl.open) dl.close();');
}

const stored = {
  id: 'p-1', name: 'tagged', host: 'h', port: 0, username: 'u', authType: 'key', keyPath: '/old/key',
  secretRef: 'profile:p-1', proxyRef: 'proxy-1', priority: 15, tags: ['prod'], createdAt: '2024-01-02T03:04:05Z',
  identityAgent: '/run/agent.sock', sshConfigAlias: 'tagged-host',
};

test('saving an edited profile keeps its references, key path, import alias and creation time and drops tags', async () => {
  await withFakeBackend({ GetProfileSecret: { value: { password: 'pw', privateKey: 'KEY', passphrase: 'pp' } }, list: [stored] });
  try {
    await d.executeScript('openProfileDialog(arguments[0]);', stored);
    await waitInPage(d, 'return document.getElementById("profileDialog").open;', 5000, 'editor');
    // Port 0 shows 22, priority 15 shows 10; every secret field is filled whatever the kind.
    assert.deepEqual(await d.executeScript(`return ['port', 'priority', 'authType', 'password', 'privateKey', 'passphrase', 'keyPath']
      .map((id) => document.getElementById(id).value).concat([document.getElementById('priorityValue').textContent]);`),
    ['22', '10', 'key', 'pw', 'KEY', 'pp', '/old/key', '🌟 10']);
    await d.executeScript('document.getElementById("port").value = ""; document.getElementById("saveProfile").click();');
    await waitInPage(d, 'return !document.getElementById("profileDialog").open;', 5000, 'saved');
    const [[[update]], [secretArgs]] = await d.executeScript('return [__fake.of("UpdateProfile"), __fake.of("StoreSecret")];');
    assert.deepEqual(update, {
      name: 'tagged', host: 'h', port: 22, username: 'u', authType: 'key', keyPath: '/old/key', priority: 10, tags: [],
      forwards: [], id: 'p-1', secretRef: 'profile:p-1', proxyRef: 'proxy-1', createdAt: '2024-01-02T03:04:05Z',
      identityAgent: '/run/agent.sock', sshConfigAlias: 'tagged-host',
    });
    assert.deepEqual(secretArgs, ['p-1', '', { password: '', privateKey: 'KEY', passphrase: 'pp' }]);

    // Back to the password kind: the key fields are not stored; a typed 0 is sent as 0.
    await d.executeScript('openProfileDialog(arguments[0]);', stored);
    await waitInPage(d, 'return document.getElementById("profileDialog").open;', 5000, 'editor');
    await d.executeScript(`const a = document.getElementById('authType'); a.value = 'password'; a.dispatchEvent(new Event('change'));
      document.getElementById('port').value = '0'; document.getElementById('saveProfile').click();`);
    await waitInPage(d, 'return __fake.of("StoreSecret").length === 2;', 5000, 'second save');
    assert.deepEqual(await d.executeScript('return [__fake.of("UpdateProfile")[1][0].port, __fake.of("StoreSecret")[1][2]];'),
      [0, { password: 'pw', privateKey: '', passphrase: '' }]);
  } finally {
    await realBackend();
  }
});

// Sets the login kind as the select would (a native select's open list can
// stay over the dialog and take the next click).
const chooseAuth = (value) => d.executeScript(`const a = document.getElementById('authType'); a.value = arguments[0];
  a.dispatchEvent(new Event('change'));`, value);

test('the key file chooser fills the key path, which is saved with a key profile only; the agent kind stores no key', async () => {
  await withFakeBackend({ PickKeyFile: { value: '/home/u/.ssh/id_work' } });
  try {
    await openNewProfile();
    await fill('name', 'chosen key');
    await fill('host', 'h');
    await fill('username', 'u');
    await chooseAuth('key');
    await click('chooseKeyFile');
    await waitInPage(d, 'return document.getElementById("keyPath").value === "/home/u/.ssh/id_work";', 5000, 'path filled');
    await click('saveProfile');
    await waitInPage(d, 'return __fake.of("StoreSecret").length === 1 && !document.getElementById("profileDialog").open;', 5000, 'saved');
    const [[created]] = await d.executeScript('return __fake.of("CreateProfile");');
    assert.deepEqual([created.authType, created.keyPath], ['key', '/home/u/.ssh/id_work']);

    // The agent kind: no key path, no secret text.
    await openNewProfile();
    await fill('name', 'agent');
    await fill('host', 'h');
    await fill('username', 'u');
    await fill('password', 'typed first');
    await chooseAuth('agent');
    await click('saveProfile');
    await waitInPage(d, 'return __fake.of("StoreSecret").length === 2;', 5000, 'saved agent');
    assert.deepEqual(await d.executeScript('return [__fake.of("CreateProfile")[1][0].authType, __fake.of("CreateProfile")[1][0].keyPath, __fake.of("StoreSecret")[1][2]];'),
      ['agent', '', { password: '', privateKey: '', passphrase: '' }]);
  } finally {
    await realBackend();
  }
});

test('a failed secret store keeps the editor open, and saving again updates the profile already created', async () => {
  await withFakeBackend({ StoreSecret: { reject: 'keyring is locked' } });
  try {
    await d.executeScript(`openProfileDialog(null);`);
    await waitInPage(d, 'return document.getElementById("profileDialog").open;', 5000, 'editor');
    await d.executeScript(`for (const [id, v] of [['name', 'n'], ['host', 'h'], ['username', 'u'], ['password', '']]) document.getElementById(id).value = v;
      document.getElementById('saveProfile').click();`);
    await waitInPage(d, 'return document.getElementById("status").textContent === "keyring is locked";', 5000, 'store failure');
    assert.equal(await dialogOpen(), true);
    // All three secret fields empty: a secret is still stored.
    assert.deepEqual(await d.executeScript('return __fake.of("StoreSecret")[0];'), ['new-id', '', { password: '', privateKey: '', passphrase: '' }]);
    await d.executeScript('__fake.calls.length = 0; document.getElementById("saveProfile").click();');
    await waitInPage(d, 'return __fake.of("StoreSecret").length === 1;', 5000, 'second save');
    assert.deepEqual(await d.executeScript('return [__fake.of("CreateProfile").length, __fake.of("UpdateProfile").map((a) => a[0].id)];'), [0, ['new-id']]);
  } finally {
    await realBackend();
  }
});

test('opening the editor: a failed secret fetch still opens it empty; secret fields start hidden', async () => {
  await withFakeBackend({ GetProfileSecret: { reject: 'secret service unavailable' } });
  try {
    await d.executeScript(`openProfileDialog(arguments[0]);`, { ...stored, authType: 'password' });
    await waitInPage(d, 'return document.getElementById("profileDialog").open;', 5000, 'editor');
    assert.equal(await textOf(d, 'status'), 'secret service unavailable');
    await d.executeScript(`toggleSecretVisibility('password'); toggleSecretVisibility('privateKey'); document.getElementById('profileDialog').close();`);
    await d.executeScript(`openProfileDialog(null);`);
    await waitInPage(d, 'return document.getElementById("profileDialog").open;', 5000, 'editor');
    assert.deepEqual(await d.executeScript(`return [document.getElementById('password').type, document.getElementById('privateKey').classList.contains('masked'),
      ...[...document.querySelectorAll('[data-secret-toggle]')].map((b) => b.textContent + ' ' + b.title),
      ...['password', 'privateKey', 'passphrase', 'name'].map((id) => document.getElementById(id).value), state.editingProfile];`),
    ['password', true, '◉ Show password', '◉ Show password', '◉ Show password', '', '', '', '', null]);
  } finally {
    await realBackend();
  }
});

test('a test still running when the editor closes reports on the status line; Escape closes the editor', async () => {
  await withFakeBackend({ TestConnection: { hold: true } });
  try {
    await d.executeScript(`openProfileDialog(null);`);
    await waitInPage(d, 'return document.getElementById("profileDialog").open;', 5000, 'editor');
    await d.executeScript(`for (const [id, v] of [['name', 'n'], ['host', 'h'], ['username', 'u'], ['password', 'secret']]) document.getElementById(id).value = v;
      document.getElementById('testProfile').click();`);
    await waitInPage(d, 'return !!__fake.release;', 5000, 'test call');
    assert.deepEqual(await d.executeScript('return __fake.of("TestConnection")[0];'), [
      { name: 'n', host: 'h', port: 22, username: 'u', authType: 'password', keyPath: '', proxyRef: '', priority: 1, tags: [] },
      { password: 'secret', privateKey: '', passphrase: '' }]);
    // Save and Cancel stay usable while it runs.
    assert.deepEqual(await d.executeScript('return ["testProfile", "saveProfile", "cancelProfile"].map((id) => document.getElementById(id).disabled);'),
      [true, false, false]);
    await d.findElement(By.id('name')).sendKeys(Key.ESCAPE);
    await waitInPage(d, 'return !document.getElementById("profileDialog").open;', 5000, 'closed by Escape');
    await d.executeScript('__fake.release.reject("dial tcp: connection refused");');
    await waitInPage(d, 'return document.getElementById("status").textContent === "Connection test failed: dial tcp: connection refused";', 5000, 'result');
    assert.deepEqual(await d.executeScript('const b = document.getElementById("testProfile"); return [b.disabled, b.textContent];'), [false, 'Test connection']);
  } finally {
    await realBackend();
  }
});

test('a failed delete reports its error; a failed list load keeps the rows', async () => {
  await withFakeBackend({ DeleteProfile: { reject: 'profile store is read-only' }, list: [stored] });
  try {
    await d.executeScript('loadProfiles();');
    await waitInPage(d, 'return document.querySelectorAll("#profiles .profile").length === 1;', 5000, 'one row');
    await d.executeScript('window.__deleted = deleteProfile(state.profiles[0]);');
    await waitInPage(d, 'return !document.getElementById("appDialogOverlay").hidden;', 5000, 'confirmation');
    await click('appDialogConfirm');
    await waitInPage(d, 'return document.getElementById("status").textContent === "profile store is read-only";', 5000, 'delete failure');
    await d.executeScript(`backend().ListProfiles = () => Promise.reject('config unreadable');
      loadProfiles().catch((e) => setStatus(errorText(e)));`);
    await waitInPage(d, 'return document.getElementById("status").textContent === "config unreadable";', 5000, 'load failure');
    assert.equal(await d.executeScript('return document.querySelectorAll("#profiles .profile").length;'), 1);
  } finally {
    await realBackend();
    await d.executeScript('loadProfiles();');
  }
});

test('the collapsed sidebar shows a row label beside it; the editor follows the language', async () => {
  await withFakeBackend({ list: [stored, { ...stored, id: 'p-2', name: 'second row', priority: 1 }] });
  try {
    await d.executeScript('loadProfiles();');
    await waitInPage(d, 'return document.querySelectorAll("#profiles .profile").length === 2;', 5000, 'rows');
    await click('toggleSidebar');
    // The row has to be where the pointer goes: on a busy machine the new
    // layout can take longer to settle than a fixed pause.
    await waitInPage(d, `const r = document.querySelectorAll('#profiles .profile')[1].getBoundingClientRect();
      const now = [r.left, r.top, r.width].join();
      const same = window.__rowRect === now; window.__rowRect = now;
      return document.querySelector('.app').classList.contains('sidebar-collapsed') && same;`, 5000, 'collapsed rows settled');
    const row = (await d.findElements(By.css('#profiles .profile')))[1];
    await d.actions().move({ origin: row }).perform();
    await waitInPage(d, 'const l = document.getElementById("profileRowLabel"); return l && !l.hidden;', 3000, 'row label');
    assert.deepEqual(await d.executeScript(`const l = document.getElementById('profileRowLabel'); const r = l.getBoundingClientRect();
      return [l.textContent, Math.round(r.left)];`), ['second row · u@h:22', 58]);
    await shot('sidebar-collapsed');
    await click('toggleSidebar');
    await waitInPage(d, 'return document.getElementById("profileRowLabel").hidden;', 3000, 'label hidden');

    await setLanguage('zh');
    await d.executeScript('openProfileDialog(null); toggleSecretVisibility("passphrase");');
    await waitInPage(d, 'return document.getElementById("profileDialog").open;', 5000, 'editor');
    assert.deepEqual(await d.executeScript(`return [...document.querySelectorAll('[data-secret-toggle]')].map((b) => b.title)
      .concat([document.getElementById('testProfile').textContent, document.querySelector('#profiles [data-delete]').textContent]);`),
    ['显示密码', '显示密码', '隐藏密码', '测试连接', '删除']);
  } finally {
    await setLanguage('en');
    await realBackend();
  }
});
