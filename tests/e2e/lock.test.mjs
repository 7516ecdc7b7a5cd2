// The idle lock in the real app: typing into a terminal keeps the page
// awake while terminal output does not; once locked, no key reaches a
// session, the focus stays in the lock panel and dialogs left open
// underneath cannot be used; an old unsalted password hash is accepted once
// and replaced by the salted form. The overlay hides everything behind it,
// input held for a reconnecting tab waits for the unlock, wrong passwords
// cost a growing wait, and a restart with the lock on begins locked.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import { startEnv, launchApp, waitInPage, sleep, makeHome, callBridge, screenshot, repoRoot } from './harness.mjs';
import { terminalText, openLocalTab, typeInto, installCallLog, textOf, decodePNG, openSshProfileTab } from './page_helpers.mjs';
import { Sshd, TEST_USER, testUserPassword, liveServerMissing } from './sshd.mjs';

const whyNoServer = liveServerMissing();
const live = { skip: whyNoServer || false };
const appEnv = { SHELL: '/bin/bash', PS1: '$ ' };

let env;
let app;
let sshd;
before(async () => {
  env = await startEnv();
  app = await launchApp(env, { home: makeHome(), extraEnv: appEnv });
  await app.driver.manage().window().setRect({ width: 1360, height: 860 });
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

const shotDir = path.join(repoRoot, 'build-lock', 'screenshots');
const PASSWORD = 'correct horse';

// Stores lock settings through the back end and installs them in the page.
async function setLock(d, { seconds, hash }) {
  await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const [seconds, hash] = [arguments[0], arguments[1]];
    Promise.resolve(hash || hashPassword(arguments[2]))
      .then((h) => callBridge('UpdateSettings', Object.assign(normalizeSettings(state.settings),
        { appLockEnabled: true, appLockTimeoutSeconds: seconds, appLockPasswordHash: h })))
      .then(() => loadSettings()).then(() => done(true), (e) => done(String(e)));`, seconds, hash || '', PASSWORD);
}

const isLocked = (d) => d.executeScript('return state.locked && document.getElementById("lockOverlay").open;');
const focusInPanel = (d) => d.executeScript(
  'return document.activeElement ? document.getElementById("lockOverlay").contains(document.activeElement) : false;');
const terminalInputs = (d) => d.executeScript(
  'return window.__calls.filter((c) => c.m === "TerminalInput").length;');

async function unlockWith(d, text) {
  await d.executeScript('const f = document.getElementById("lockPasswordInput"); f.value = ""; f.focus();');
  await d.actions().sendKeys(text, Key.ENTER).perform();
}

let sessionID = '';

test('typing into a terminal keeps the page awake, its output does not: 10 s after the last key it locks', async () => {
  const d = app.driver;
  sessionID = await openLocalTab(d);
  await installCallLog(d);
  await setLock(d, { seconds: 10 });
  await d.executeScript(`const real = lockApp;
    lockApp = function () { window.__lockedAt = Date.now(); return real(); };`);

  // 15 s of keys that the terminal widget handles itself.
  const start = Date.now();
  let typed = 0;
  while (Date.now() - start < 15000) {
    await typeInto(d, 'a');
    typed++;
    await sleep(1500);
  }
  assert.equal(await isLocked(d), false, 'still unlocked after 15 s of typing');
  await waitInPage(d, `return ${terminalText}(arguments[0]).includes('a'.repeat(arguments[1]));`, 5000, 'typed keys echoed',
    sessionID, typed);
  await d.actions().sendKeys(...Array(typed).fill(Key.BACK_SPACE)).perform();

  // The last key starts a command that keeps printing; then nobody types.
  await typeInto(d, 'for i in $(seq 1 80); do echo tick-$i; sleep 0.2; done\n');
  const lastKeyAt = await d.executeScript('return state.lastActivityAt;');
  await waitInPage(d, 'return !!window.__lockedAt;', 15000, 'the idle lock');
  const [lockedAt, text] = await d.executeScript(`return [window.__lockedAt, ${terminalText}(arguments[0])];`, sessionID);
  assert.ok(lockedAt - lastKeyAt >= 10000, `locked ${lockedAt - lastKeyAt} ms after the last key`);
  assert.ok(lockedAt - lastKeyAt < 12000, `locked ${lockedAt - lastKeyAt} ms after the last key`);
  assert.match(text, /tick-2\d/, 'output went on while idle');
  assert.equal(await isLocked(d), true);
});

test('while locked, no key reaches a session and Tab stays in the lock panel', async () => {
  const d = app.driver;
  assert.equal(await isLocked(d), true);
  await waitInPage(d, 'return document.activeElement === document.getElementById("lockPasswordInput");', 3000, 'focus in the lock field');
  const before = await terminalInputs(d);

  // Aimed at the terminal: its focus call is refused while the page is inert.
  await typeInto(d, 'echo leaked\n');
  await d.actions().keyDown(Key.CONTROL).sendKeys('c').keyUp(Key.CONTROL).perform();
  await d.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('v').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
  await d.actions().sendKeys(Key.ESCAPE, 'x', Key.ENTER).perform();
  await waitInPage(d, 'return !document.getElementById("lockError").hidden;', 10000, 'the wrong password answered');
  assert.equal(await textOf(d, 'lockError'), 'Incorrect password');

  for (const shift of [false, false, false, true, true, true, false]) {
    if (shift) await d.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
    else await d.actions().sendKeys(Key.TAB).perform();
    assert.equal(await focusInPanel(d), true, 'focus left the lock panel');
  }
  await sleep(300);
  assert.equal(await terminalInputs(d), before, 'no TerminalInput while locked');
  assert.equal(await isLocked(d), true);

  await screenshot(d, path.join(shotDir, 'locked-en.png'));
  await d.executeScript('toggleLanguage();');
  assert.deepEqual([await textOf(d, 'lockedTitle'), await textOf(d, 'lockError')], ['Vantrel Terminal 已锁定', '密码不正确']);
  await screenshot(d, path.join(shotDir, 'locked-zh.png'));
  await d.executeScript('toggleLanguage();');

  await unlockWith(d, PASSWORD);
  await waitInPage(d, 'return !state.locked && !document.getElementById("lockOverlay").open;', 10000, 'unlocked');
  assert.equal(await terminalInputs(d), before, 'unlocking sends nothing to the session');
  await typeInto(d, 'z');
  await d.actions().sendKeys(Key.BACK_SPACE).perform();
  await waitInPage(d, 'return window.__calls.filter((c) => c.m === "TerminalInput").length > arguments[0];', 5000,
    'keys reach the session again', before);
});

test('a dialog open underneath cannot be used while locked and works again after unlocking', async () => {
  const d = app.driver;
  // Long enough that only lockApp below locks the page.
  await setLock(d, { seconds: 3600 });

  // The settings dialog (a modal of its own).
  await d.executeScript('document.getElementById("settingsButton").click();');
  await waitInPage(d, 'return document.getElementById("settingsDialog").open;', 5000, 'settings open');
  await d.executeScript('document.getElementById("cancelSettings").scrollIntoView({ block: "center" }); lockApp();');
  await waitInPage(d, 'return document.activeElement === document.getElementById("lockPasswordInput");', 3000, 'lock focused');
  const hit = await d.executeScript(`const r = document.getElementById('cancelSettings').getBoundingClientRect();
    const x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 2);
    const at = document.elementFromPoint(x, y);
    return { x, y, at: at ? at.id || at.tagName : null, covered: document.getElementById('lockOverlay').contains(at) };`);
  assert.equal(hit.covered, true, `the lock covers the dialog (${JSON.stringify(hit)})`);
  await d.actions().move({ x: hit.x, y: hit.y, origin: 'viewport' }).click().perform();
  await d.executeScript('document.getElementById("cancelSettings").focus();');
  assert.equal(await focusInPanel(d), true, 'the dialog underneath cannot take the focus');
  await d.actions().sendKeys(Key.ESCAPE).perform();
  await d.actions().sendKeys(Key.ESCAPE).perform();
  await sleep(300);
  assert.deepEqual(await d.executeScript(
    'return [document.getElementById("settingsDialog").open, state.locked, document.getElementById("lockOverlay").open];'),
  [true, true, true]);
  await unlockWith(d, PASSWORD);
  await waitInPage(d, 'return !state.locked;', 10000, 'unlocked');
  assert.equal(await d.executeScript('return document.getElementById("settingsDialog").open;'), true);
  await d.executeScript('document.getElementById("cancelSettings").click();');
  await waitInPage(d, 'return !document.getElementById("settingsDialog").open;', 3000, 'settings closed');

  // The page's own question dialog, whose keys are read in the capture phase.
  await d.executeScript('window.__answer = "none"; confirmDialog("Proceed?").then((a) => { window.__answer = a; });');
  await waitInPage(d, 'return !document.getElementById("appDialogOverlay").hidden;', 3000, 'question open');
  await d.executeScript('lockApp();');
  await waitInPage(d, 'return document.activeElement === document.getElementById("lockPasswordInput");', 3000, 'lock focused');
  await d.actions().sendKeys(Key.ESCAPE).perform();
  await d.executeScript('document.getElementById("appDialogConfirm").focus();');
  await d.actions().sendKeys(Key.ENTER).perform();
  await sleep(500);
  assert.deepEqual(await d.executeScript('return [window.__answer, document.getElementById("appDialogOverlay").hidden, state.locked];'),
    ['none', false, true]);
  await unlockWith(d, PASSWORD);
  await waitInPage(d, 'return !state.locked;', 10000, 'unlocked');
  await d.executeScript('document.getElementById("appDialogConfirm").click();');
  await waitInPage(d, 'return window.__answer === true;', 3000, 'question answered after unlocking');
});

test('an old unsalted SHA-256 hash unlocks once and is replaced by the salted form', async () => {
  const d = app.driver;
  const legacy = crypto.createHash('sha256').update('old pässword', 'utf8').digest('hex');
  await setLock(d, { seconds: 3600, hash: legacy });
  await d.executeScript('lockApp();');
  await unlockWith(d, 'wrong');
  await waitInPage(d, 'return !document.getElementById("lockError").hidden;', 10000, 'wrong password refused');
  assert.equal((await callBridge(d, 'GetSettings')).value.appLockPasswordHash, legacy, 'a failed unlock changes nothing');

  await unlockWith(d, 'old pässword');
  await waitInPage(d, 'return !state.locked;', 10000, 'unlocked with the old hash');
  const stored = await waitInPage(d, `return state.settings.appLockPasswordHash.startsWith('pbkdf2-sha256$')
    ? state.settings.appLockPasswordHash : null;`, 10000, 'hash replaced');
  assert.equal((await callBridge(d, 'GetSettings')).value.appLockPasswordHash, stored);
  assert.match(stored, /^pbkdf2-sha256\$600000\$[A-Za-z0-9+/]{22}==\$[A-Za-z0-9+/]{43}=$/);

  // The new hash holds the same password.
  await d.executeScript('lockApp();');
  await unlockWith(d, 'old pässword');
  await waitInPage(d, 'return !state.locked;', 10000, 'unlocked with the new hash');
  assert.equal((await callBridge(d, 'GetSettings')).value.appLockPasswordHash, stored, 'replaced once only');
});

test('five wrong passwords in a row, then each attempt waits 1, 2, 4 ... 30 s, shown on the panel', async () => {
  const d = app.driver;
  assert.deepEqual(await d.executeScript('return [0, 1, 4, 5, 6, 7, 8, 9, 10, 11, 60].map(lockRetryDelaySeconds);'),
    [0, 0, 0, 1, 2, 4, 8, 16, 30, 30, 30]);

  await setLock(d, { seconds: 3600 });
  await d.executeScript(`window.__verifies = 0; const real = verifyPassword;
    verifyPassword = function (...args) { window.__verifies++; return real(...args); };`);
  await d.executeScript('lockApp();');
  const panel = () => d.executeScript(`return [document.getElementById('lockError').textContent,
    document.getElementById('unlockButton').disabled];`);
  for (let n = 1; n <= 4; n++) {
    await unlockWith(d, 'wrong');
    await waitInPage(d, 'return window.__verifies === arguments[0] && !unlockRunning;', 10000, `attempt ${n}`, n);
    assert.deepEqual(await panel(), ['Incorrect password', false], `attempt ${n} costs nothing`);
  }
  await unlockWith(d, 'wrong');
  await waitInPage(d, 'return window.__verifies === 5 && !unlockRunning;', 10000, 'attempt 5');
  assert.deepEqual(await panel(), ['Too many wrong passwords. Try again in 1 s.', true]);
  // Even the right password waits: the attempt is not even checked.
  assert.equal(await d.executeScript(`const waiting = lockWaitMs(Date.now()) > 0;
    document.getElementById('lockPasswordInput').value = arguments[0]; unlockApp(); return waiting;`, PASSWORD), true);
  await sleep(200);
  assert.equal(await d.executeScript('return window.__verifies;'), 5);
  assert.equal(await isLocked(d), true);

  await waitInPage(d, 'return !document.getElementById("unlockButton").disabled;', 5000, 'the wait over');
  await unlockWith(d, 'wrong');
  await waitInPage(d, 'return window.__verifies === 6 && !unlockRunning;', 10000, 'attempt 6');
  assert.deepEqual(await panel(), ['Too many wrong passwords. Try again in 2 s.', true]);
  await d.executeScript('toggleLanguage();');
  await waitInPage(d, 'return document.getElementById("lockError").textContent.startsWith("密码错误次数过多");', 3000,
    'the wait in Chinese');
  await d.executeScript('toggleLanguage();');
  await waitInPage(d, 'return !document.getElementById("unlockButton").disabled;', 5000, 'the wait over');

  // The right password ends the count: the next wrong one costs nothing.
  await unlockWith(d, PASSWORD);
  await waitInPage(d, 'return !state.locked;', 10000, 'unlocked');
  await d.executeScript('lockApp();');
  await unlockWith(d, 'wrong');
  await waitInPage(d, 'return window.__verifies === 8 && !unlockRunning;', 10000, 'a fresh first attempt');
  assert.deepEqual(await panel(), ['Incorrect password', false]);
  await unlockWith(d, PASSWORD);
  await waitInPage(d, 'return !state.locked;', 10000, 'unlocked');
});

test('old unsalted hashes are compared in constant time, as the salted ones', async () => {
  const d = app.driver;
  const legacy = crypto.createHash('sha256').update('old pässword', 'utf8').digest('hex');
  const got = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const hash = arguments[0];
    const real = sameBytes;
    const compared = [];
    sameBytes = function (a, b) { compared.push([a.length, b.length]); return real(a, b); };
    Promise.all([verifyPassword('old pässword', hash), verifyPassword('old pässword', hash.toUpperCase()),
      verifyPassword('old password', hash), verifyPassword('', hash)])
      .then((r) => done({ ok: r.map((v) => v.ok), compared }), (e) => done({ error: String(e) }))
      .finally(() => { sameBytes = real; });`, legacy);
  assert.deepEqual(got, { ok: [true, true, false, false], compared: [[32, 32], [32, 32], [32, 32], [32, 32]] });
});

test('the locked window shows nothing of the terminals behind it', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  // Rows of bright red cells across the terminal.
  await typeInto(d, "clear; for i in $(seq 1 12); do printf '\\e[41m%*s\\e[0m\\n' 150 ''; done; echo RED-$((1+1))\n");
  await waitInPage(d, `return ${terminalText}(arguments[0]).includes('RED-2');`, 5000, 'red rows drawn', id);
  await sleep(300);
  const picture = async () => decodePNG(Buffer.from(await d.takeScreenshot(), 'base64'));
  const area = await d.executeScript(`const r = activeSession().host.getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height, ratio: window.devicePixelRatio || 1 };`);
  const unlocked = await picture();
  const red = unlocked.at((area.x + 20) * area.ratio, (area.y + 20) * area.ratio);
  assert.ok(red[0] > 150 && red[1] < 80, `the terminal shows red before locking: ${red}`);

  await d.executeScript('lockApp();');
  await waitInPage(d, 'return document.activeElement === document.getElementById("lockPasswordInput");', 3000, 'locked');
  await screenshot(d, path.join(shotDir, 'locked-over-terminal.png'));
  const locked = await picture();
  const panel = await d.executeScript(`const r = document.querySelector('#lockOverlay .lock-panel').getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };`);
  const seen = new Set();
  for (let x = area.x + 5; x < area.x + area.w - 5; x += 37) {
    for (let y = area.y + 5; y < area.y + area.h - 5; y += 23) {
      // The panel and its shadow.
      if (x >= panel.left - 100 && x <= panel.right + 100 && y >= panel.top - 100 && y <= panel.bottom + 100) continue;
      seen.add(locked.at(x * area.ratio, y * area.ratio).join(','));
    }
  }
  assert.deepEqual([...seen], ['245,247,249'], 'only the overlay colour where the terminal is');
  await unlockWith(d, PASSWORD);
  await waitInPage(d, 'return !state.locked;', 10000, 'unlocked');
});

test('input held for a reconnecting SSH tab waits while locked and goes once unlocked', live, async () => {
  const d = app.driver;
  await setLock(d, { seconds: 3600 });
  const id = await openSshProfileTab(d, { name: 'Lock test', port: sshd.port, username: TEST_USER,
    password: testUserPassword() });
  await installCallLog(d);
  const sent = () => d.executeScript(
    'return window.__calls.filter((c) => c.m === "TerminalInput" && c.args[0] === arguments[0]).length;', id);
  // The connection drops (as the page learns it); what is typed now is held.
  await d.executeScript('handleTerminalStatus({ sessionID: arguments[0], status: "reconnecting", message: "" });', id);
  const before = await sent();
  await typeInto(d, 'echo HELD-$((40+2))\n');
  await waitInPage(d, 'return state.sessions.get(arguments[0]).pendingInput.length > 0;', 5000, 'input held', id);

  await d.executeScript('lockApp();');
  await d.executeScript('handleTerminalStatus({ sessionID: arguments[0], status: "reconnected", message: "" });', id);
  await sleep(1000);
  assert.equal(await sent(), before, 'nothing reached the session while locked');
  assert.ok(!(await d.executeScript(`return ${terminalText}(arguments[0]);`, id)).includes('HELD-42'));

  await unlockWith(d, PASSWORD);
  await waitInPage(d, 'return !state.locked;', 10000, 'unlocked');
  await waitInPage(d, `return ${terminalText}(arguments[0]).includes('HELD-42');`, 10000, 'the held line ran', id);
  assert.equal(await d.executeScript('return state.sessions.get(arguments[0]).pendingInput.length;', id), 0);
});

test('with the lock on, a restart begins locked, keeps the wrong-password count, and typed keys reach no shell', async () => {
  let d = app.driver;
  await setLock(d, { seconds: 3600 });
  await openLocalTab(d);
  // Ten wrong passwords just before the window closed: a 30-second wait.
  await d.executeScript('writeLockFailures({ count: 10, at: Date.now() });');
  const home = app.home;
  await app.quit();

  app = await launchApp(env, { home, extraEnv: appEnv });
  d = app.driver;
  await d.manage().window().setRect({ width: 1360, height: 860 });
  await waitInPage(d, 'return state.locked && document.getElementById("lockOverlay").open;', 10000, 'locked at start');
  await installCallLog(d);
  assert.equal(await d.executeScript('return readLockFailures().count;'), 10);
  assert.match(await textOf(d, 'lockError'), /^Too many wrong passwords\. Try again in ([1-9]|[12][0-9]|30) s\.$/);
  await screenshot(d, path.join(shotDir, 'locked-at-start-wait.png'));

  // Keys and clicks aimed at the page behind: the button for a new shell,
  // the profile editor, the page-wide shortcuts.
  for (const id of ['localTerminal', 'newProfile']) {
    const at = await d.executeScript(`const r = document.getElementById(arguments[0]).getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`, id);
    await d.actions().move({ x: at.x, y: at.y, origin: 'viewport' }).click().perform();
  }
  await d.actions().sendKeys('echo leaked', Key.ENTER).perform();
  await d.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('t').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
  await sleep(500);
  assert.deepEqual(await d.executeScript(
    'return window.__calls.filter((c) => ["OpenTerminal", "TerminalInput", "GetProfileSecret"].includes(c.m)).length;'), 0);
  assert.deepEqual(await d.executeScript('return [state.sessions.size, state.locked, document.getElementById("profileDialog")?.open || false];'),
    [0, true, false]);

  // Not waited out here: the count is cleared as a right password would.
  await d.executeScript('writeLockFailures({ count: 0, at: 0 }); renderLockWait();');
  await unlockWith(d, PASSWORD);
  await waitInPage(d, 'return !state.locked && !document.getElementById("lockOverlay").open;', 10000, 'unlocked');
});
