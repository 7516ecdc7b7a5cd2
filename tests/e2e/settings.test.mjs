// The settings dialog in the real app: the rule checklist follows the
// guard's table, every field is saved through the back end and comes back
// after a reload and after a restart over the same files; the lock password
// is stored salted and slow.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startEnv, launchApp, waitInPage, makeHome, callBridge, screenshot, repoRoot } from './harness.mjs';
import { textOf, openLocalTab } from './page_helpers.mjs';

let env;
let app;
let home;
// The lock is switched on here with its 10-second floor; these tests are
// about the dialog, so the page is kept busy and never locks under them.
async function launch() {
  app = await launchApp(env, { home });
  await app.driver.manage().window().setRect({ width: 1360, height: 900 });
  await app.driver.executeScript('setInterval(() => { state.lastActivityAt = Date.now(); }, 500);');
}

before(async () => {
  home = makeHome();
  env = await startEnv();
  await launch();
});
after(async () => {
  await app?.quit();
  await env?.stop();
});

const shotDir = path.join(repoRoot, 'build-lock', 'screenshots');

async function openDialog(d) {
  await d.executeScript('document.getElementById("settingsButton").click();');
  await waitInPage(d, 'return document.getElementById("settingsDialog").open;', 5000, 'settings dialog open');
}

// Submits the dialog and waits for the status line to change to a result.
async function saveDialog(d) {
  await d.executeScript('document.getElementById("status").textContent = ""; document.getElementById("saveSettings").click();');
  return waitInPage(d, 'return document.getElementById("status").textContent;', 15000, 'save result');
}

const fieldsScript = `
  const v = (id) => document.getElementById(id);
  return {
    rules: Array.from(document.querySelectorAll('#dangerRulesList input:checked')).map((b) => b.value),
    lockEnabled: v('appLockEnabled').checked,
    lockSeconds: v('appLockTimeoutSeconds').value,
    lockPassword: v('appLockPassword').value,
    aiEnabled: v('aiEnabled').checked,
    provider: v('aiProvider').value,
    baseURL: v('aiBaseURL').value,
    model: v('aiModel').value,
    contextBytes: v('aiMaxContextBytes').value,
    askBeforeClosing: v('askBeforeClosing').checked,
  };`;

test('the page is a secure context with WebCrypto', async () => {
  const d = app.driver;
  assert.deepEqual(await d.executeScript(
    'return [window.isSecureContext, typeof crypto.subtle, typeof (crypto.subtle && crypto.subtle.deriveBits)];'),
  [true, 'object', 'function']);
});

test('the checklist shows the guard table group by group; select all and clear tick every box without saving', async () => {
  const d = app.driver;
  await openDialog(d);
  const [shown, table] = await d.executeScript(`
    const shown = Array.from(document.querySelectorAll('#dangerRulesList .danger-rule-group')).map((g) => ({
      title: g.querySelector('h4').textContent,
      rules: Array.from(g.querySelectorAll('.danger-rule-grid .danger-rule')).map((l) => [l.querySelector('input').value, l.textContent]),
    }));
    const table = dangerCommandGroups.map((g) => ({ title: t(g.labelKey), rules: g.rules.map((r) => [r.id, r.label]) }));
    return [shown, table];`);
  assert.equal(table.length, 7);
  assert.equal(table.flatMap((g) => g.rules).length, 26);
  assert.deepEqual(shown, table);
  assert.equal(shown[0].title, 'File deletion');

  const ticked = () => d.executeScript('return document.querySelectorAll("#dangerRulesList input:checked").length;');
  assert.equal(await ticked(), 0);
  await d.executeScript('document.getElementById("selectAllDangerRules").click();');
  await waitInPage(d, 'return document.querySelectorAll("#dangerRulesList input:checked").length === 26;', 3000, 'all ticked');
  await d.executeScript('document.getElementById("clearDangerRules").click();');
  await waitInPage(d, 'return document.querySelectorAll("#dangerRulesList input:checked").length === 0;', 3000, 'none ticked');
  const stored = await callBridge(d, 'GetSettings');
  assert.deepEqual(stored.value.blockedCommandRuleIDs, [], 'ticking alone saves nothing');
  await d.executeScript('document.getElementById("cancelSettings").click();');
  await waitInPage(d, 'return !document.getElementById("settingsDialog").open;', 3000, 'dialog closed');
});

test('enabling the lock without any password is refused and nothing is saved', async () => {
  const d = app.driver;
  await openDialog(d);
  await d.executeScript(`document.getElementById('appLockEnabled').checked = true;
    document.getElementById('appLockPassword').value = '';`);
  assert.equal(await saveDialog(d), 'Set a lock password before enabling app lock.');
  assert.equal(await d.executeScript('return document.getElementById("settingsDialog").open;'), true);
  assert.equal((await callBridge(d, 'GetSettings')).value.appLockEnabled, false);
  await d.executeScript('document.getElementById("cancelSettings").click();');
});

test('every field is saved, shown again on reopening and after a restart; the floors apply', async () => {
  const d = app.driver;
  await openDialog(d);
  // The deepseek template fills URL and model; back to custom changes the URL only.
  await d.executeScript(`const p = document.getElementById('aiProvider');
    p.value = 'deepseek'; p.dispatchEvent(new Event('change'));`);
  await waitInPage(d, 'return document.getElementById("aiModel").value === "deepseek-v4-pro";', 3000, 'deepseek template');
  assert.equal(await d.executeScript('return document.getElementById("aiBaseURL").value;'), 'https://api.deepseek.com');
  await d.executeScript(`const p = document.getElementById('aiProvider');
    p.value = 'custom'; p.dispatchEvent(new Event('change'));`);
  await waitInPage(d, 'return document.getElementById("aiBaseURL").value === "https://api.openai.com/v1";', 3000, 'custom template');
  assert.equal(await d.executeScript('return document.getElementById("aiModel").value;'), 'deepseek-v4-pro');

  await d.executeScript(`
    const v = (id) => document.getElementById(id);
    for (const box of document.querySelectorAll('#dangerRulesList input')) {
      box.checked = ['rm-rf', 'drop-table', 'git-clean-fdx', 'fork-bomb'].includes(box.value);
    }
    v('appLockEnabled').checked = true;
    v('appLockTimeoutSeconds').value = '3';
    v('appLockPassword').value = ' pässwörd 锁 ';
    v('aiEnabled').checked = true;
    v('aiProvider').value = 'openai';
    v('aiBaseURL').value = '  http://127.0.0.1:9/v1  ';
    v('aiModel').value = ' my-model ';
    v('aiMaxContextBytes').value = '500';
    v('askBeforeClosing').checked = false;`);
  assert.equal(await saveDialog(d), 'Settings saved');
  await waitInPage(d, 'return !document.getElementById("settingsDialog").open;', 3000, 'dialog closed');

  const expected = {
    rules: ['rm-rf', 'drop-table', 'git-clean-fdx', 'fork-bomb'],
    lockEnabled: true,
    lockSeconds: '10',
    lockPassword: '',
    aiEnabled: true,
    provider: 'openai',
    baseURL: 'http://127.0.0.1:9/v1',
    model: 'my-model',
    contextBytes: '1000',
    askBeforeClosing: false,
  };
  const stored = (await callBridge(d, 'GetSettings')).value;
  assert.deepEqual(stored.blockedCommandRuleIDs, expected.rules);
  assert.equal(stored.appLockEnabled, true);
  assert.equal(stored.appLockTimeoutSeconds, 10);
  assert.equal(stored.askBeforeClosing, false);
  assert.deepEqual([stored.ai.enabled, stored.ai.provider, stored.ai.baseURL, stored.ai.model, stored.ai.maxContextBytes],
    [true, 'openai', 'http://127.0.0.1:9/v1', 'my-model', 1000]);
  // Salted and slow: the self-describing form, base64 salt of 16 bytes and
  // hash of 32; the password (untrimmed, non-ASCII) checks against it.
  assert.match(stored.appLockPasswordHash, /^pbkdf2-sha256\$600000\$[A-Za-z0-9+/]{22}==\$[A-Za-z0-9+/]{43}=$/);
  const checks = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const h = arguments[0];
    (async () => {
      const a = await verifyPassword(' pässwörd 锁 ', h);
      const b = await verifyPassword('pässwörd 锁', h);
      const c = await verifyPassword('', h);
      const again = await hashPassword(' pässwörd 锁 ');
      return [a.ok, b.ok, c.ok, again !== h, again.split('$')[2] !== h.split('$')[2]];
    })().then(done, (e) => done(String(e)));`,
  stored.appLockPasswordHash);
  assert.deepEqual(checks, [true, false, false, true, true], 'right, trimmed and empty passwords; a fresh salt each time');

  await openDialog(d);
  assert.deepEqual(await d.executeScript(fieldsScript), expected);
  await screenshot(d, path.join(shotDir, 'settings-en.png'));
  await d.executeScript('document.getElementById("settingsDialog").scrollTop = 100000;');
  await screenshot(d, path.join(shotDir, 'settings-en-end.png'));
  // Saving again with an empty password keeps the stored hash.
  assert.equal(await saveDialog(d), 'Settings saved');
  assert.equal((await callBridge(d, 'GetSettings')).value.appLockPasswordHash, stored.appLockPasswordHash);

  await app.quit();
  await launch();
  const d2 = app.driver;
  await waitInPage(d2, 'return !!state.settings && state.settings.appLockEnabled;', 10000, 'settings loaded');
  assert.equal(await d2.executeScript('return [state.locked, !!state.lockTimer];').then((v) => v.join()), 'true,true',
    'with the lock on, a restart begins locked');
  await d2.executeScript(`document.getElementById('lockPasswordInput').value = ' pässwörd 锁 ';
    document.getElementById('unlockButton').click();`);
  await waitInPage(d2, 'return !state.locked;', 10000, 'unlocked');
  await openDialog(d2);
  assert.deepEqual(await d2.executeScript(fieldsScript), expected);
  assert.equal((await callBridge(d2, 'GetSettings')).value.appLockPasswordHash, stored.appLockPasswordHash);

  await d2.executeScript('if (state.locale !== "zh") toggleLanguage();');
  await d2.executeScript('renderDangerRules();');
  assert.equal(await textOf(d2, 'lockedTitle'), 'Vantrel Terminal 已锁定');
  assert.deepEqual(await d2.executeScript(`return [document.querySelector('#dangerRulesList h4').textContent,
    document.getElementById('aiKeyStatus').textContent];`), ['文件删除', 'API Key 未配置']);
  await screenshot(d2, path.join(shotDir, 'settings-zh.png'));
  await d2.executeScript('document.getElementById("settingsDialog").scrollTop = 100000;');
  await screenshot(d2, path.join(shotDir, 'settings-zh-end.png'));
  await d2.executeScript('if (state.locale !== "en") toggleLanguage(); document.getElementById("cancelSettings").click();');
});

test('a failing UpdateSettings keeps the dialog open and says why', async () => {
  const d = app.driver;
  await openDialog(d);
  await d.executeScript(`window.__realBackend = backend;
    const real = window.vantrelBridge;
    backend = () => Object.assign({}, real, { UpdateSettings: () => Promise.reject('disk full') });`);
  try {
    assert.equal(await saveDialog(d), 'Settings save failed: disk full');
    assert.equal(await d.executeScript('return document.getElementById("settingsDialog").open;'), true);
  } finally {
    await d.executeScript('backend = window.__realBackend; document.getElementById("cancelSettings").click();');
  }
});

test('session logs are on by default; switched off in the dialog, a new tab leaves no log file', async () => {
  const d = app.driver;
  const logDir = path.join(home, '.config', 'skarrow', 'logs');
  const sessionLogs = () => fs.readdirSync(logDir).filter((n) => n !== 'vantrel-terminal.log');
  assert.equal((await callBridge(d, 'GetSettings')).value.sessionLogsEnabled, true);
  await openDialog(d);
  assert.equal(await d.executeScript('return document.getElementById("sessionLogsEnabled").checked;'), true);
  await d.executeScript('document.getElementById("languageToggle").click();');
  const label = () => d.executeScript('return document.getElementById("sessionLogsEnabled").nextElementSibling.textContent;');
  assert.equal(await label(), '记录每个会话的输出');
  await d.executeScript('document.getElementById("languageToggle").click();');
  assert.equal(await label(), 'Keep a log of every session\'s output');
  await d.executeScript('document.getElementById("cancelSettings").click();');

  const withLog = await openLocalTab(d);
  assert.ok(sessionLogs().some((n) => n.includes(withLog)), 'a tab opened with logs on has its log');
  await openDialog(d);
  await d.executeScript('document.getElementById("sessionLogsEnabled").click();');
  assert.equal(await saveDialog(d), 'Settings saved');
  assert.equal((await callBridge(d, 'GetSettings')).value.sessionLogsEnabled, false);
  const config = JSON.parse(fs.readFileSync(path.join(home, '.config', 'skarrow', 'config.json'), 'utf8'));
  assert.equal(config.settings.sessionLogsEnabled, false);

  const before = sessionLogs();
  const without = await openLocalTab(d);
  assert.deepEqual(sessionLogs(), before, 'no log file for a tab opened with logs off');
  assert.ok(!sessionLogs().some((n) => n.includes(without)));
  await openDialog(d);
  assert.equal(await d.executeScript('return document.getElementById("sessionLogsEnabled").checked;'), false);
  await d.executeScript('document.getElementById("cancelSettings").click();');
});
