// The idle lock in the real app: typing into a terminal keeps the page
// awake while terminal output does not; once locked, no key reaches a
// session, the focus stays in the lock panel and dialogs left open
// underneath cannot be used; an old unsalted password hash is accepted once
// and replaced by the salted form.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import { startEnv, launchApp, waitInPage, sleep, makeHome, callBridge, screenshot, repoRoot } from './harness.mjs';
import { terminalText, openLocalTab, typeInto, installCallLog, textOf } from './page_helpers.mjs';

let env;
let app;
before(async () => {
  env = await startEnv();
  app = await launchApp(env, { home: makeHome(), extraEnv: { SHELL: '/bin/bash', PS1: '$ ' } });
  await app.driver.manage().window().setRect({ width: 1360, height: 860 });
});
after(async () => {
  await app?.quit();
  await env?.stop();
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
