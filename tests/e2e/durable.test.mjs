// Durable SSH tabs in the real app against a real OpenSSH server with tmux:
// the profile option, a drop in the middle of a stream of numbered lines
// (every line in the tab once, in order, and what was typed meanwhile shown
// as held and run once), closing asks to keep or end the tmux session, and
// the profile's sessions menu attaches to the kept one again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { By } from 'selenium-webdriver';
import { startEnv, launchApp, waitInPage, makeHome, callBridge } from './harness.mjs';
import { typeInto, terminalText, openSshProfileTab } from './page_helpers.mjs';
import { Sshd, TEST_USER, testUserPassword, liveServerMissing } from './sshd.mjs';

function tmuxMissing() {
  try {
    execFileSync('sh', ['-c', 'command -v tmux'], { stdio: 'ignore' });
    return '';
  } catch {
    return 'needs tmux (scripts/test-prereqs.sh)';
  }
}

const whyNot = liveServerMissing() || tmuxMissing();
const live = { skip: whyNot || false };

let env;
let app;
let d;
let sshd;

function killTmux() {
  try {
    execFileSync('runuser', ['-u', TEST_USER, '--', 'tmux', '-L', 'vantrel', 'kill-server'], { stdio: 'ignore' });
  } catch {
    // No server running.
  }
}

before(async () => {
  if (whyNot) return;
  killTmux();
  env = await startEnv();
  app = await launchApp(env, { home: makeHome() });
  d = app.driver;
  await d.manage().window().setRect({ width: 1360, height: 860 });
  sshd = new Sshd();
  await sshd.start();
});
after(async () => {
  await app?.quit();
  await env?.stop();
  await sshd?.dispose();
  if (!whyNot) killTmux();
});

const NAME = 'durable server';
const TOTAL = 400;

// The numbers of the buffer's lines "n<N>." in order.
async function numbersIn(id) {
  const text = await d.executeScript(`return ${terminalText}(arguments[0]);`, id);
  return [...text.matchAll(/^n(\d+)\.$/gm)].map((m) => Number(m[1]));
}

async function settledSize(id) {
  let last = '';
  let same = 0;
  while (same < 8) {
    await new Promise((r) => setTimeout(r, 250));
    const now = await d.executeScript('const s = state.sessions.get(arguments[0]); return s.lastCols + "x" + s.lastRows;', id);
    same = now === last ? same + 1 : 0;
    last = now;
  }
}

// 1 .. TOTAL, each once, in order; else where it first went wrong.
function assertAllNumbers(got, text) {
  const want = Array.from({ length: TOTAL }, (_, i) => i + 1);
  let k = 0;
  while (k < got.length && k < want.length && got[k] === want[k]) k++;
  if (k === want.length && got.length === want.length) return;
  const at = text.indexOf(`n${want[Math.min(k, want.length - 1)] - 1}.`);
  assert.fail(`numbers differ at index ${k} (got ${got.slice(Math.max(0, k - 2), k + 3)}), around:\n` +
    text.slice(Math.max(0, at - 200), at + 300));
}

async function dialogShown() {
  await waitInPage(d, 'return !document.getElementById("appDialogOverlay").hidden;', 15000, 'a question');
  return d.executeScript(`const v = (id) => document.getElementById(id);
    return { title: v('appDialogTitle').textContent,
      buttons: ['appDialogCancel', 'appDialogAlternate', 'appDialogConfirm']
        .filter((id) => !v(id).hidden).map((id) => v(id).textContent) };`);
}

async function closeTab(id, which) {
  await d.findElement(By.css(`.session-tab-close[data-session-id="${id}"]`)).click();
  const shown = await dialogShown();
  assert.equal(shown.title, 'Close durable tab');
  assert.deepEqual(shown.buttons, ['Cancel', 'End session', 'Keep running']);
  await d.findElement(By.id(which === 'end' ? 'appDialogAlternate' : 'appDialogConfirm')).click();
  await waitInPage(d, 'return !state.sessions.has(arguments[0]);', 15000, 'tab closed', id);
}

test('a durable tab keeps every line across a drop, holds typed input, and is kept or ended on close', live, async () => {
  const made = await callBridge(d, 'CreateProfile', { name: NAME, host: '127.0.0.1', port: sshd.port,
    username: TEST_USER, authType: 'password', priority: 1, durable: true });
  assert.ok(made.ok, made.value);
  const profile = made.value;
  assert.equal(profile.durable, true);
  assert.ok((await callBridge(d, 'StoreSecret', profile.id, '', { password: testUserPassword() })).ok);
  await d.executeScript('return loadProfiles();');
  // The editor shows the option, with its explanation.
  const editor = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
    openProfileDialog(state.profiles.find((p) => p.name === arguments[0])).then(() => {
      const box = document.getElementById('durable');
      const shown = { checked: box.checked, help: box.closest('.field').textContent };
      document.getElementById('profileDialog').close();
      done(shown);
    });`, NAME);
  assert.equal(editor.checked, true);
  assert.match(editor.help, /tmux/);

  // VT_DURABLE_RAW=<file>: the tab's output events and final text are
  // written there, to see how a failure came about.
  if (process.env.VT_DURABLE_RAW) {
    await d.executeScript(`window.__raw = []; window.vantrelRuntime.subscribe('terminal:data', (p) => window.__raw.push(p));`);
  }
  const id = await openSshProfileTab(d, { name: NAME, port: sshd.port, username: TEST_USER, password: testUserPassword() });
  // tmux redraws its screen at every size change, and the widget moves
  // lines between screen and scroll-back by rules of its own then: the
  // stream starts once the tab has its size.
  await settledSize(id);
  await typeInto(d, `for i in $(seq 1 ${TOTAL}); do echo "n$i."; sleep 0.02; done; echo D''ONE\n`);
  await waitInPage(d, `return ${terminalText}(arguments[0]).includes('n60.');`, 30000, 'the numbers running', id);

  // The server goes down with every connection (tmux stays) and comes back
  // after something has been typed.
  await sshd.stop();
  await waitInPage(d, 'const s = state.sessions.get(arguments[0]); return s.status === "reconnecting";',
    30000, 'reconnecting', id);
  await typeInto(d, 'echo HELD-$((40+2))\n');
  const mark = await d.executeScript('const m = document.querySelector(".session-tab-held"); return m ? m.textContent : "";');
  assert.equal(mark, 'input held');
  assert.equal(await sshd.launch(), '');
  await waitInPage(d, `return ${terminalText}(arguments[0]).includes('HELD-42');`, 60000, 'the held input run', id);
  const text = await d.executeScript(`return ${terminalText}(arguments[0]);`, id);
  if (process.env.VT_DURABLE_RAW) {
    fs.writeFileSync(process.env.VT_DURABLE_RAW, JSON.stringify(await d.executeScript('return window.__raw;')));
    fs.writeFileSync(process.env.VT_DURABLE_RAW + '.txt', text);
  }
  assertAllNumbers(await numbersIn(id), text);
  assert.equal(text.match(/^HELD-42$/gm)?.length, 1, text.slice(-400));
  assert.equal(text.match(/^DONE$/gm)?.length, 1);
  assert.equal(await d.executeScript('return document.querySelectorAll(".session-tab-held").length;'), 0);

  // Kept: the profile's menu lists it, detached, and attaches to it again
  // with its lines.
  await typeInto(d, 'export KEPT=still-here\n');
  await closeTab(id, 'keep');
  await d.findElement(By.css('.profile-actions button[data-sessions]')).click();
  await waitInPage(d, 'return !document.getElementById("contextMenu").hidden;', 20000, 'the sessions menu');
  const items = await d.executeScript(
    'return [...document.querySelectorAll("#contextMenu .context-menu-item")].map((b) => b.textContent);');
  assert.equal(items.length, 2, items.join(' | '));
  assert.match(items[0], /^Attach: started /);
  assert.match(items[1], /^End: started /);
  const before = await d.executeScript('return state.sessionOrder.slice();');
  await d.findElement(By.css('#contextMenu .context-menu-item[data-action^="attach:"]')).click();
  const again = await waitInPage(d, `const known = arguments[0];
    const id = state.sessionOrder.find((x) => !known.includes(x) && !x.startsWith('pending-'));
    const s = id && state.sessions.get(id);
    return s && s.status === 'running' ? id : null;`, 30000, 'the re-attached tab', before);
  await typeInto(d, 'echo "kept=$KEPT"\n');
  await waitInPage(d, `return ${terminalText}(arguments[0]).includes('kept=still-here');`, 20000, 'the same shell', again);
  assertAllNumbers(await numbersIn(again), await d.executeScript(`return ${terminalText}(arguments[0]);`, again));

  // Ended: nothing left on the server.
  await closeTab(again, 'end');
  await waitInPage(d, 'return document.getElementById("status").textContent === "Session ended";', 20000, 'ended');
  const left = await callBridge(d, 'ListDurableSessions', profile.id);
  assert.deepEqual(left, { ok: true, value: [] });
});
