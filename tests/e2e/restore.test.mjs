// Restore after a restart, in the real app: the program is killed (SIGKILL,
// no chance to save at the end) and started again over the same home. The
// window keeps its place and size, the sidebar its state, the tabs their
// order, split panes, shown tab and focused pane; local tabs start in the
// folders their shells were in, below their old text and a line saying
// the session was restored. With the setting off nothing comes back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import { startEnv, launchApp, makeHome, waitInPage, sleep, appBinary, screenshot } from './harness.mjs';
import { terminalText, openLocalTab, openSshProfileTab, splitRight, typeInto } from './page_helpers.mjs';
import { Sshd, TEST_USER, testUserPassword, liveServerMissing } from './sshd.mjs';

const whyNoServer = liveServerMissing();

const APP_ENV = { SHELL: '/bin/bash', PS1: '$ ' };
const RESTORED_LINE = 'Session restored: the text above is from before the restart';

let env;
/** @type {Awaited<ReturnType<typeof launchApp>> | null} */
let app = null;
before(async () => {
  env = await startEnv();
});
after(async () => {
  await app?.quit();
  await env?.stop();
});

// The app's own process for this home (launched by WebDriver through the
// home's wrapper script, which execs it).
function appPid(home) {
  const real = fs.realpathSync(appBinary);
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) !== real) continue;
      const environ = fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      if (environ.includes(`HOME=${home}`)) return Number(entry);
    } catch {
      // A process that ended or is not ours.
    }
  }
  return 0;
}

async function killApp(home) {
  const pid = appPid(home);
  assert.ok(pid > 0, 'the app process was found');
  process.kill(pid, 'SIGKILL');
  for (let i = 0; i < 100 && fs.existsSync(`/proc/${pid}`); i++) await sleep(50);
  await app.quit();
  app = null;
}

const restoreDir = (home) => path.join(home, '.config', 'skarrow', 'restore');

function readSaved(home) {
  try {
    return JSON.parse(fs.readFileSync(path.join(restoreDir(home), 'state.json'), 'utf8'));
  } catch {
    return null;
  }
}

async function waitFor(fn, timeoutMs, what, seen = () => '') {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (fn()) return;
    await sleep(100);
  }
  assert.fail('timed out waiting for ' + what + ' ' + seen());
}

// Each test ends its app, also when it fails.
async function endApp() {
  await app?.quit();
  app = null;
}

async function runAndWait(d, id, command, mark) {
  await typeInto(d, `${command}; echo ${mark}-$((40+2))\n`);
  await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((r) => r.trim() === arguments[1]);`,
    10000, mark, id, `${mark}-42`);
}

// Every tab as the page holds it: its tree with each pane's kind, and which
// tab and pane have the focus.
const shapeOf = (d) => d.executeScript(`
  const node = (n) => n.kind === 'pane' ? { type: n.session.type, id: n.session.id }
    : { dir: n.dir, ratio: Math.round(n.ratio * 100) / 100, a: node(n.a), b: node(n.b) };
  const shown = activeSession();
  return {
    tabs: state.tabs.map((t) => ({ root: node(t.root), focused: tabSessions(t).indexOf(t.focused) })),
    activeTab: shown ? state.tabs.indexOf(shown.tab) : -1,
    sidebarCollapsed: document.getElementById('sidebar').classList.contains('collapsed'),
    pending: state.sessionOrder.filter((id) => id.startsWith('pending-')).length,
  };`);

test('after SIGKILL: window, sidebar, tabs, splits and focus come back; local tabs in their folders below their old text', async (t) => {
  t.after(endApp);
  const home = makeHome();
  const dirA = path.join(home, 'work', 'alpha');
  const dirB = path.join(home, 'work', 'beta two');
  fs.mkdirSync(dirA, { recursive: true });
  fs.mkdirSync(dirB, { recursive: true });

  app = await launchApp(env, { home, extraEnv: APP_ENV });
  let d = app.driver;
  await d.manage().window().setRect({ x: 40, y: 30, width: 1240, height: 780 });

  const a = await openLocalTab(d);
  await runAndWait(d, a, `cd ${dirA}`, 'OLD-A');
  const b1 = await openLocalTab(d);
  await runAndWait(d, b1, 'echo first pane', 'OLD-B1');
  const b2 = await splitRight(d);
  await runAndWait(d, b2, `cd '${dirB}'`, 'OLD-B2');
  await d.executeScript(`const tab = activeSession().tab; tab.root.ratio = 0.3; layoutTab(tab); emit('layout-changed');`);
  await d.executeScript('document.getElementById("toggleSidebar").click();');
  const before = await shapeOf(d);
  assert.equal(before.activeTab, 1);
  assert.equal(before.tabs[1].focused, 1);

  // Saved without any close: the folders, the old text and the geometry.
  await waitFor(() => {
    const saved = readSaved(home);
    const text = JSON.stringify(saved || {});
    if (!saved || !saved.window || !text.includes(dirA) || !text.includes(dirB) || !text.includes('"sidebarCollapsed":true')) return false;
    const files = fs.readdirSync(restoreDir(home)).filter((f) => f.startsWith('scrollback-'));
    const all = files.map((f) => fs.readFileSync(path.join(restoreDir(home), f), 'utf8')).join('\n');
    return files.length === 3 && ['OLD-A-42', 'OLD-B1-42', 'OLD-B2-42'].every((m) => all.includes(m));
  }, 10000, 'the saved state', () => JSON.stringify(readSaved(home)) + ' ' +
    (fs.existsSync(restoreDir(home)) ? fs.readdirSync(restoreDir(home)).join(',') : 'no folder'));
  for (const f of fs.readdirSync(restoreDir(home))) {
    assert.equal(fs.statSync(path.join(restoreDir(home), f)).mode & 0o777, 0o600, f);
  }
  const rectBefore = await d.manage().window().getRect();

  await killApp(home);
  app = await launchApp(env, { home, extraEnv: APP_ENV });
  d = app.driver;

  await waitInPage(d, `return state.sessions.size === 3 && state.sessionOrder.every((id) => !id.startsWith('pending-'))
    && Array.from(state.sessions.values()).every((s) => s.status === 'running');`, 20000, 'three running tabs');
  const after = await shapeOf(d);
  assert.deepEqual(after.tabs.map((t) => t.focused), [0, 1]);
  assert.equal(after.activeTab, 1, 'the shown tab');
  assert.equal(after.sidebarCollapsed, true);
  assert.equal(after.tabs[0].root.type, 'local');
  assert.equal(after.tabs[1].root.dir, 'row');
  assert.equal(after.tabs[1].root.ratio, 0.3);
  const [ra, rb1, rb2] = [after.tabs[0].root.id, after.tabs[1].root.a.id, after.tabs[1].root.b.id];
  assert.equal(await d.executeScript('return state.activeSessionID;'), rb2, 'the focused pane');

  const rectAfter = await d.manage().window().getRect();
  assert.deepEqual({ w: rectAfter.width, h: rectAfter.height }, { w: rectBefore.width, h: rectBefore.height }, 'window size');
  assert.ok(Math.abs(rectAfter.x - rectBefore.x) <= 2 && Math.abs(rectAfter.y - rectBefore.y) <= 2,
    'window place: ' + JSON.stringify({ rectBefore, rectAfter }));

  // Old text, then the restore line, then the new shell; and the new shell
  // in the folder the old one was in.
  const cases = [
    { id: ra, old: 'OLD-A-42', dir: dirA },
    { id: rb1, old: 'OLD-B1-42', dir: null },
    { id: rb2, old: 'OLD-B2-42', dir: dirB },
  ];
  for (const c of cases) {
    await d.executeScript('setActiveSession(arguments[0]);', c.id);
    await runAndWait(d, c.id, 'pwd', 'NEW');
    // Lines as written, wrapped rows joined (the panes are narrow).
    const rows = (await d.executeScript('return scrollbackText(state.sessions.get(arguments[0]));', c.id))
      .split('\n').map((r) => r.trim());
    const old = rows.indexOf(c.old);
    const line = rows.findIndex((r) => r.includes(RESTORED_LINE));
    const now = rows.indexOf('NEW-42');
    assert.ok(old >= 0 && line > old && now > line, `${c.old}: old text, restore line, new output in order:\n${rows.join('\n')}`);
    if (c.dir) assert.equal(rows[now - 1], c.dir, 'the folder of ' + c.old);
  }
  await screenshot(d, path.join(home, 'restored.png'));
  await app.quit();
  app = null;
});

test('with restoring switched off nothing comes back and nothing is kept', async (t) => {
  t.after(endApp);
  const home = makeHome();
  app = await launchApp(env, { home, extraEnv: APP_ENV });
  let d = app.driver;
  const id = await openLocalTab(d);
  await runAndWait(d, id, 'echo kept', 'OFF');
  await waitFor(() => JSON.stringify(readSaved(home) || {}).includes('"type":"local"'), 10000, 'the saved tab');

  // Through the settings dialog, as a user would.
  await d.executeScript('document.getElementById("settingsButton").click();');
  await waitInPage(d, 'return document.getElementById("restoreSessions").checked === true;', 5000, 'the box, on');
  await d.executeScript(`document.getElementById("restoreSessions").click();
    document.getElementById("saveSettings").click();`);
  await waitInPage(d, 'return state.settings && state.settings.restoreSessions === false;', 5000, 'the setting saved');
  await waitFor(() => !fs.existsSync(restoreDir(home)), 5000, 'the saved state removed');
  await openLocalTab(d);
  await sleep(1500);
  assert.equal(fs.existsSync(restoreDir(home)), false, 'nothing kept while off');

  await killApp(home);
  app = await launchApp(env, { home, extraEnv: APP_ENV });
  d = app.driver;
  await waitInPage(d, 'return !!state.settings;', 10000, 'settings loaded');
  await sleep(1500);
  assert.equal(await d.executeScript('return state.sessions.size;'), 0);
  await app.quit();
  app = null;
});

test('a durable SSH tab comes back attached to its tmux session, where the program started before still runs',
  { skip: whyNoServer || false }, async (t) => {
    // A tmux folder of this test's own: other tests of the same user on
    // this machine end their tmux servers, which must not end this one.
    const tmuxDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-e2e-tmux-'));
    fs.chmodSync(tmuxDir, 0o1777);
    const sshd = new Sshd({ extraConfig: [`SetEnv TMUX_TMPDIR=${tmuxDir}`] });
    await sshd.start();
    t.after(async () => {
      await endApp();
      await sshd.dispose();
      try {
        execFileSync('runuser', ['-u', TEST_USER, '--', 'env', `TMUX_TMPDIR=${tmuxDir}`, 'tmux', '-L', 'vantrel', 'kill-server'],
          { stdio: 'ignore' });
      } catch {
        // No server left.
      }
      fs.rmSync(tmuxDir, { recursive: true, force: true });
    });
    const home = makeHome();
    app = await launchApp(env, { home, extraEnv: APP_ENV });
    let d = app.driver;
    const made = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
      (async () => {
        const p = await callBridge('CreateProfile', { name: 'Durable box', host: '127.0.0.1', port: arguments[0],
          username: arguments[1], authType: 'password', priority: 1, durable: true });
        await callBridge('StoreSecret', String(p.id), '', { password: arguments[2] });
        await loadProfiles();
        return p.id;
      })().then((id) => done({ id }), (e) => done({ error: String(e) }));`, sshd.port, TEST_USER, testUserPassword());
    assert.equal(made.error, undefined, made.error);
    const id = await openSshProfileTab(d, { name: 'Durable box', port: sshd.port, username: TEST_USER, password: testUserPassword() });

    // A counter that runs on: its numbers go on rising only while the
    // program that prints them lives.
    await typeInto(d, 'for i in $(seq 1 100000); do echo TICK-$i; sleep 0.2; done\n');
    const ticks = (text) => (text.match(/TICK-\d+/g) || []).map((m) => Number(m.slice(5)));
    await waitInPage(d, `return /TICK-3\\b/.test(${terminalText}(arguments[0]));`, 15000, 'the counter', id);
    const name = await waitInPage(d, 'const s = state.sessions.get(arguments[0]); return s && s.durableName;', 10000,
      'the tab\'s tmux session', id);
    assert.ok(fs.readdirSync(tmuxDir).some((sub) => fs.existsSync(path.join(tmuxDir, sub, 'vantrel'))),
      'the tab\'s tmux server uses this test\'s folder');
    await waitFor(() => JSON.stringify(readSaved(home) || {}).includes(name), 10000, 'the saved durable tab');
    const before = Math.max(...ticks(await d.executeScript(`return ${terminalText}(arguments[0]);`, id)));

    await killApp(home);
    app = await launchApp(env, { home, extraEnv: APP_ENV });
    d = app.driver;
    const again = await waitInPage(d, `const s = Array.from(state.sessions.values())[0];
      return s && !s.id.startsWith('pending-') && s.status === 'running' ? s.id : null;`, 30000, 'the SSH tab back');
    assert.equal(await d.executeScript('return state.sessions.get(arguments[0]).durableName;', again), name);
    // Numbers printed after the kill: the same program, still counting.
    try {
      await waitInPage(d, `const seen = (${terminalText}(arguments[0]).match(/TICK-\\d+/g) || []).map((m) => Number(m.slice(5)));
        return seen.some((n) => n > arguments[1] + 10);`, 20000, 'the counter going on', again, before);
    } catch (err) {
      const text = await d.executeScript(`return ${terminalText}(arguments[0]);`, again);
      assert.fail(`${err.message}; before the kill up to TICK-${before}; the tab shows:\n${text.slice(-3000)}`);
    }
    await d.executeScript('state.sessions.get(arguments[0]).term.focus();', again);
    await d.actions().keyDown(Key.CONTROL).sendKeys('c').keyUp(Key.CONTROL).perform();
    await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
      callBridge('EndDurableSession', arguments[0], arguments[1]).then(() => done(), () => done());`, made.id, name);
  });
