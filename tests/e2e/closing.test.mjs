// Closing things in the real app without throwing work away: a local tab
// whose shell runs a program asks (an idle shell never does, and the
// setting turns the question off); unsaved editor text asks Save, Discard or
// Cancel when its tab or the window closes; the window's close button asks
// while sessions are connected, naming how many, and still closes when the
// page does not answer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { startEnv, launchApp, waitInPage, waitUntil, sleep, makeHome, callBridge, repoRoot, screenshot } from './harness.mjs';
import { openLocalTab, typeInto, terminalText, openSshProfileTab, installCallLog } from './page_helpers.mjs';
import { Sshd, TEST_USER, testUserPassword, liveServerMissing } from './sshd.mjs';

const whyNoServer = liveServerMissing();
const live = { skip: whyNoServer || false };

let env;
let app;
let d;
let sshd;
let workDir = '';

before(async () => {
  env = await startEnv();
  app = await launchApp(env, { home: makeHome(), extraEnv: { SHELL: '/bin/bash', PS1: '$ ' } });
  d = app.driver;
  await d.manage().window().setRect({ width: 1360, height: 860 });
  workDir = path.join(app.home, 'work');
  fs.mkdirSync(workDir, { recursive: true });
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

// ---------------------------------------------------------------------------
// Helpers

// The app's visible top-level windows (a GTK window also has an unmapped
// leader of the same title).
function appWindows() {
  const x = (args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: env.display }, encoding: 'utf8' });
  let found;
  try {
    found = x(['search', '--onlyvisible', '--name', '^Vantrel Terminal$']).split('\n').filter(Boolean);
  } catch {
    return []; // xdotool answers 1 when nothing matches
  }
  // A tooltip the web view shows (a file row's full time, a tab's name)
  // is a small window of the same title: not an app window.
  return found.filter((w) => {
    try {
      const size = /Geometry: (\d+)x(\d+)/.exec(x(['getwindowgeometry', w]));
      return !size || (Number(size[1]) >= 400 && Number(size[2]) >= 300);
    } catch {
      return false; // gone meanwhile
    }
  });
}

// The window manager's close button.
function pressWindowClose() {
  const windows = appWindows();
  const describe = (w) => {
    try {
      const x = (args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: env.display }, encoding: 'utf8' }).trim();
      return w + ' pid ' + x(['getwindowpid', w]) + ' ' + x(['getwindowgeometry', w]).replace(/\s+/g, ' ');
    } catch {
      return w + ' (gone)';
    }
  };
  assert.equal(windows.length, 1, 'one app window: ' + windows.map(describe).join('; '));
  execFileSync('python3', [path.join(repoRoot, 'tests', 'e2e', 'close_window.py'), windows[0]],
    { env: { ...process.env, DISPLAY: env.display } });
}

const dialogOpen = () => d.executeScript('return !document.getElementById("appDialogOverlay").hidden;');

async function dialogShown() {
  await waitInPage(d, 'return !document.getElementById("appDialogOverlay").hidden;', 10000, 'a question');
  return d.executeScript(`const v = (id) => document.getElementById(id);
    return { title: v('appDialogTitle').textContent, message: v('appDialogMessage').textContent,
      buttons: ['appDialogCancel', 'appDialogAlternate', 'appDialogConfirm']
        .filter((id) => !v(id).hidden).map((id) => v(id).textContent) };`);
}

// Clicks one of the question's buttons: 'cancel', 'alternate' or 'confirm',
// and waits until that question is gone (closed, or followed by the next).
async function answer(which) {
  const id = { cancel: 'appDialogCancel', alternate: 'appDialogAlternate', confirm: 'appDialogConfirm' }[which];
  const asked = await d.executeScript('return document.getElementById("appDialogMessage").textContent;');
  await d.findElement(By.id(id)).click();
  await waitInPage(d, `return document.getElementById("appDialogOverlay").hidden ||
    document.getElementById("appDialogMessage").textContent !== arguments[0];`, 5000, 'question answered', asked);
}

async function clickTabClose(id) {
  await d.findElement(By.css(`.session-tab-close[data-session-id="${id}"]`)).click();
}

const tabOpen = (id) => d.executeScript('return state.sessions.has(arguments[0]);', id);

async function setAskBeforeClosing(on) {
  await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
    callBridge('UpdateSettings', Object.assign(normalizeSettings(state.settings), { askBeforeClosing: arguments[0] }))
      .then(() => loadSettings()).then(() => done(true), (e) => done(String(e)));`, on);
}

// Runs a program in the foreground of a fresh local tab and waits until the
// terminal belongs to it.
async function tabRunning(command, program) {
  const id = await openLocalTab(d);
  await typeInto(d, command + '\n');
  await waitUntil(async () => (await callBridge(d, 'TerminalForegroundProgram', id)).value === program, 10000,
    `${program} in the foreground`);
  return id;
}

// Opens a local file in the editor of an SSH tab's file panel and types
// into it with real keys.
async function editLocalFile(sessionID, name, content, typed) {
  const file = path.join(workDir, name);
  fs.writeFileSync(file, content);
  const opened = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const [id, file, name] = arguments;
    openSftpEntry(state.sessions.get(id), 'local', { path: file, name, isDir: false })
      .then(() => done(''), (e) => done(errorText(e)));`, sessionID, file, name);
  assert.equal(opened, '');
  await waitInPage(d, 'return document.getElementById("sftpEditor").value === arguments[0];', 5000, 'file in the editor',
    content);
  await d.executeScript('const a = document.getElementById("sftpEditor"); a.focus(); a.setSelectionRange(a.value.length, a.value.length);');
  await d.findElement(By.id('sftpEditor')).sendKeys(typed);
  await waitInPage(d, 'return document.getElementById("sftpEditorPanel").classList.contains("modified");', 5000,
    'editor modified');
  return file;
}

const openSsh = (name) => openSshProfileTab(d, { name, port: sshd.port, username: TEST_USER,
  password: testUserPassword(), files: true });

// ---------------------------------------------------------------------------
// Tabs

test('closing a local tab asks only while a program holds its foreground, and not with the setting off', async () => {
  // An idle shell closes at once.
  const idle = await openLocalTab(d);
  await clickTabClose(idle);
  await waitUntil(async () => !(await tabOpen(idle)), 5000, 'idle tab closed');
  assert.equal(await dialogOpen(), false, 'no question for an idle shell');

  for (const [command, program] of [['sleep 100', 'sleep'], ['vim -n -u NONE', 'vim']]) {
    const id = await tabRunning(command, program);
    await clickTabClose(id);
    const question = await dialogShown();
    assert.deepEqual(question, {
      title: 'Close tab',
      message: `"${program}" is still running in this tab. Close the tab and end it?`,
      buttons: ['Cancel', 'Close'],
    });
    await answer('cancel');
    assert.equal(await tabOpen(id), true, 'Cancel keeps the tab');
    assert.equal((await callBridge(d, 'TerminalForegroundProgram', id)).value, program, 'and its program');

    await clickTabClose(id);
    await dialogShown();
    await answer('confirm');
    await waitUntil(async () => !(await tabOpen(id)), 5000, 'tab closed');
  }

  // Switched off: no question even with a program running.
  await setAskBeforeClosing(false);
  try {
    const id = await tabRunning('sleep 100', 'sleep');
    await clickTabClose(id);
    await waitUntil(async () => !(await tabOpen(id)), 5000, 'tab closed without asking');
    assert.equal(await dialogOpen(), false);
  } finally {
    await setAskBeforeClosing(true);
  }
});

test('the settings dialog switches the close questions and they stay switched', async () => {
  await d.executeScript('document.getElementById("settingsButton").click();');
  await waitInPage(d, 'return document.getElementById("settingsDialog").open;', 5000, 'settings open');
  assert.equal(await d.executeScript('return document.getElementById("askBeforeClosing").checked;'), true);
  await d.executeScript('document.getElementById("askBeforeClosing").click(); document.getElementById("saveSettings").click();');
  await waitInPage(d, 'return !document.getElementById("settingsDialog").open;', 5000, 'settings saved');
  assert.equal((await callBridge(d, 'GetSettings')).value.askBeforeClosing, false);
  await d.executeScript('document.getElementById("settingsButton").click();');
  await waitInPage(d, 'return document.getElementById("settingsDialog").open;', 5000, 'settings open');
  assert.equal(await d.executeScript('return document.getElementById("askBeforeClosing").checked;'), false);
  await d.executeScript('document.getElementById("cancelSettings").click();');
  await setAskBeforeClosing(true);
});

test('closing an SSH tab with unsaved editor text asks Save, Discard or Cancel', live, async () => {
  for (const [choice, expected] of [['confirm', 'one\ntwo SAVED'], ['alternate', 'one\n']]) {
    const id = await openSsh('Closing test');
    const file = await editLocalFile(id, `close-${choice}.txt`, 'one\n', 'two SAVED');

    await clickTabClose(id);
    const question = await dialogShown();
    assert.deepEqual(question, {
      title: 'Unsaved changes',
      message: `The editor holds unsaved changes to close-${choice}.txt. Save them before closing?`,
      buttons: ['Cancel', 'Discard', 'Save'],
    });
    await screenshot(d, path.join(repoRoot, 'build-lock', 'screenshots', 'close-unsaved.png'));
    await answer('cancel');
    assert.equal(await tabOpen(id), true, 'Cancel keeps the tab');
    assert.equal(await d.executeScript('return document.getElementById("sftpEditor").value;'), 'one\ntwo SAVED');

    await clickTabClose(id);
    await dialogShown();
    await answer(choice);
    await waitUntil(async () => !(await tabOpen(id)), 10000, 'tab closed');
    assert.equal(fs.readFileSync(file, 'utf8'), expected);
  }
});

// ---------------------------------------------------------------------------
// The window (last: the app ends here)

test('the window asks about unsaved text, connected sessions and running transfers, naming how many, and closes when told', live, async () => {
  await openLocalTab(d); // an idle shell: not counted
  await openSsh('Closing test');
  const last = await openSsh('Closing test');
  await editLocalFile(last, 'window.txt', 'keep\n', 'more');
  // Transfers as the back end reports them: one running (shown in both tabs
  // of its profile, counted once) and one done.
  await d.executeScript(`const profileID = state.sessions.get(arguments[0]).profileID;
    handleTransferProgress({ transferID: 'run-1', profileID, operation: 'upload', status: 'running', path: '/tmp/a',
      done: 1, total: 10 });
    handleTransferProgress({ transferID: 'done-1', profileID, operation: 'upload', status: 'done', path: '/tmp/b',
      done: 10, total: 10 });`, last);
  await installCallLog(d);

  // Unsaved text first; Cancel keeps everything.
  pressWindowClose();
  let question = await dialogShown();
  assert.equal(question.message, 'The editor holds unsaved changes to window.txt. Save them before closing?');
  await answer('cancel');
  await sleep(1000);
  assert.equal(appWindows().length, 1, 'the window stays');

  // Discard, then the open work, named with counts; Cancel keeps the window.
  pressWindowClose();
  await dialogShown();
  await answer('alternate');
  question = await dialogShown();
  await screenshot(d, path.join(repoRoot, 'build-lock', 'screenshots', 'close-window.png'));
  assert.deepEqual(question, {
    title: 'Close Vantrel Terminal',
    message: 'Still open: connected sessions: 2, running transfers: 1. Close the window and end them?',
    buttons: ['Cancel', 'Close'],
  });
  await answer('cancel');
  await sleep(1000);
  assert.equal(appWindows().length, 1, 'the window stays');
  // The window stayed, so nothing was dropped: the text is asked about again.
  assert.equal(await d.executeScript('return document.getElementById("sftpEditor").value;'), 'keep\nmore');
  await d.executeScript('toggleLanguage();');
  pressWindowClose();
  question = await dialogShown();
  assert.deepEqual(question.buttons, ['取消', '不保存', '保存']);
  assert.equal(question.message, '编辑器中 window.txt 有未保存的修改。关闭前要保存吗？');
  await answer('alternate');
  question = await dialogShown();
  assert.equal(question.message, '仍在进行：已连接的会话 2 个，正在进行的传输 1 个。关闭窗口并结束它们吗？');
  await d.executeScript('toggleLanguage();');
  await answer('cancel');
  assert.equal(await d.executeScript('return window.__calls.filter((c) => c.m === "CloseWindow").length;'), 0);

  pressWindowClose();
  await dialogShown();
  await answer('alternate');
  await dialogShown();
  // Clicked after this script has answered: the window goes with the click.
  await d.executeScript('setTimeout(() => document.getElementById("appDialogConfirm").click(), 100);');
  await waitUntil(() => appWindows().length === 0, 10000, 'the window closed');
});

test('an idle shell closes the window at once, and a page that does not answer cannot keep it open', async () => {
  await app.quit();
  // [the page hangs, close pressed twice, the wait for an answer runs out]
  for (const [hang, twice, timedOut] of [[false, false, false], [true, false, true], [true, true, false]]) {
    app = await launchApp(env, { home: makeHome(), extraEnv: { SHELL: '/bin/bash', PS1: '$ ' } });
    d = app.driver;
    await openLocalTab(d);
    if (hang) {
      // The page's script thread stops answering for a minute.
      await d.executeScript(`window.vantrelRuntime.provide('closeRequest', () => {
        const end = Date.now() + 60000; while (Date.now() < end) {} return 'held'; });`);
    }
    pressWindowClose();
    // A second press while the first is unanswered: the user means it.
    if (twice) pressWindowClose();
    await waitUntil(() => appWindows().length === 0, 20000, 'the window closed');
    // Closed by the page's own answer, by the second press, or by the wait
    // for an answer running out.
    const log = fs.readFileSync(path.join(app.home, '.config', 'skarrow', 'logs', 'vantrel-terminal.log'), 'utf8');
    assert.equal(log.includes('the page did not answer the close request'), timedOut, log);
    await app.quit();
  }
  app = null;
});
