// Split panes and broadcast input in the real app: panes made both ways, each
// a shell of its own with its own grid; the focus moved with Alt+arrows; a
// divider dragged; panes closed by their shells; and broadcast, which sends a
// line to every pane of the tab or, when any pane's guard refuses it, to none.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Key, Origin } from 'selenium-webdriver';
import { startEnv, launchApp, makeHome, waitInPage, sleep } from './harness.mjs';
import { terminalText, openLocalTab, typeInto, installCallLog } from './page_helpers.mjs';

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

const dialogOpen = 'return !document.getElementById("appDialogOverlay").hidden;';
const dialogClosed = 'return document.getElementById("appDialogOverlay").hidden;';

async function chord(d, ...keys) {
  await d.executeScript('const s = activeSession(); if (s && s.term) s.term.focus();');
  const a = d.actions();
  const mods = keys.slice(0, -1);
  for (const k of mods) a.keyDown(k);
  a.sendKeys(keys[keys.length - 1]);
  for (const k of mods.reverse()) a.keyUp(k);
  await a.perform();
}

// Splits the focused pane with Ctrl+Shift+<key> and waits for the new pane's
// shell. Resolves with its session id.
async function split(d, key) {
  const before = await d.executeScript('return state.sessionOrder.slice();');
  await chord(d, Key.CONTROL, Key.SHIFT, key);
  const id = await waitInPage(d, `const known = arguments[0];
    const id = state.sessionOrder.find((x) => !known.includes(x) && !x.startsWith('pending-'));
    return id && state.activeSessionID === id ? id : null;`, 15000, 'the new pane', before);
  await waitInPage(d, `return ${terminalText}(arguments[0]).trim() !== '';`, 15000, 'its prompt', id);
  return id;
}

const rectOf = (d, id) => d.executeScript(`const r = state.sessions.get(arguments[0]).host.getBoundingClientRect();
  return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };`, id);
const gridOf = (d, id) => d.executeScript('const t = state.sessions.get(arguments[0]).term; return { cols: t.cols, rows: t.rows };', id);
const focused = (d) => d.executeScript('return state.activeSessionID;');

// Runs a command in the focused pane and waits for the mark it prints.
async function runAndWait(d, id, command, mark) {
  await typeInto(d, `${command}; echo ${mark}-$((40+2))\n`);
  await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((r) => r.trim() === arguments[1]);`,
    10000, mark, id, `${mark}-42`);
}

// Every id's bridge input since the call log began, joined.
const sentTo = (d, id) => d.executeScript(
  'return window.__calls.filter((c) => c.m === "TerminalInput" && c.args[0] === arguments[0]).map((c) => c.args[1]).join("");', id);

let panes = [];

test('split both ways: panes side by side and one above the other, each its own shell and grid', async () => {
  const d = app.driver;
  await installCallLog(d);
  const a = await openLocalTab(d);
  const whole = await gridOf(d, a);
  const b = await split(d, 'd');
  const c = await split(d, 'e');
  panes = [a, b, c];

  const [ra, rb, rc] = [await rectOf(d, a), await rectOf(d, b), await rectOf(d, c)];
  assert.ok(rb.left >= ra.right - 1 && Math.abs(rb.top - ra.top) < 2, 'b beside a: ' + JSON.stringify({ ra, rb }));
  assert.ok(rc.top >= rb.bottom - 1 && Math.abs(rc.left - rb.left) < 2, 'c under b: ' + JSON.stringify({ rb, rc }));

  // One tab in the strip, three widgets in its element.
  const shape = await d.executeScript(`const tab = activeSession().tab;
    return { tabs: state.tabs.length, strip: document.querySelectorAll('#sessionTabs .session-tab').length,
      widgets: tab.el.querySelectorAll('.xterm').length, same: tabSessions(tab).map((s) => s.id) };`);
  assert.deepEqual(shape, { tabs: 1, strip: 1, widgets: 3, same: [a, b, c] });

  // Each pane's own grid, and the back end told each size.
  await waitInPage(d, `return arguments[0].every((id) => {
    const t = state.sessions.get(id).term;
    const sent = window.__calls.filter((c) => c.m === 'ResizeTerminal' && c.args[0] === id).pop();
    return sent && sent.args[1] === t.cols && sent.args[2] === t.rows;
  });`, 5000, 'every pane\'s size sent', panes);
  const [ga, gb, gc] = [await gridOf(d, a), await gridOf(d, b), await gridOf(d, c)];
  assert.ok(ga.cols < whole.cols && gb.cols < whole.cols, JSON.stringify({ whole, ga, gb }));
  assert.ok(gb.rows < ga.rows && gc.rows < ga.rows, JSON.stringify({ ga, gb, gc }));

  // Each pane runs its own shell.
  const pids = [];
  for (const id of panes) {
    await d.executeScript('setActiveSession(arguments[0]);', id);
    await runAndWait(d, id, 'echo "PID=$$"', 'P' + pids.length);
    const text = await d.executeScript(`return ${terminalText}(arguments[0]);`, id);
    pids.push(/^PID=(\d+)\s*$/m.exec(text)[1]);
  }
  assert.equal(new Set(pids).size, 3, pids.join(' '));
});

test('Alt+arrows move the focus between the panes', async () => {
  const d = app.driver;
  const [a, b, c] = panes;
  await d.executeScript('setActiveSession(arguments[0]);', c);
  for (const [key, want] of [[Key.ARROW_UP, b], [Key.ARROW_LEFT, a], [Key.ARROW_RIGHT, b], [Key.ARROW_DOWN, c],
    [Key.ARROW_DOWN, c], [Key.ARROW_LEFT, a]]) {
    await chord(d, Key.ALT, key);
    assert.equal(await focused(d), want);
    // The keys reach the focused pane's widget.
    assert.equal(await d.executeScript('return state.sessions.get(arguments[0]).host.contains(document.activeElement);', want), true);
  }
  // Nothing of the Alt+arrows reached a shell.
  assert.doesNotMatch(await sentTo(d, a) + await sentTo(d, b) + await sentTo(d, c), /\x1b\[1;3[ABCD]/);
});

test('dragging the divider resizes the panes on both sides', async () => {
  const d = app.driver;
  const [a, b, c] = panes;
  const before = { a: await gridOf(d, a), b: await gridOf(d, b), c: await gridOf(d, c) };
  const divider = await d.executeScript('return activeSession().tab.el.querySelector(".pane-split.row > .pane-divider");');
  await d.actions().move({ origin: divider }).press().move({ origin: Origin.POINTER, x: -120, y: 0 })
    .move({ origin: Origin.POINTER, x: -120, y: 0 }).release().perform();
  await waitInPage(d, `const [a, b, before] = arguments;
    return state.sessions.get(a).term.cols < before.a.cols && state.sessions.get(b).term.cols > before.b.cols;`,
  5000, 'a narrower, b wider', a, b, before);
  const after = { a: await gridOf(d, a), b: await gridOf(d, b), c: await gridOf(d, c) };
  assert.ok(after.c.cols > before.c.cols, JSON.stringify({ before, after }));
  // Rows do not change with a sideways drag, and the shells hear the new widths.
  assert.equal(after.a.rows, before.a.rows);
  await waitInPage(d, `return arguments[0].every((id) => {
    const sent = window.__calls.filter((c) => c.m === 'ResizeTerminal' && c.args[0] === id).pop();
    return sent && sent.args[1] === state.sessions.get(id).term.cols;
  });`, 5000, 'the new widths sent', panes);
});

test('a pane closes with its shell; the last pane closes the tab', async () => {
  const d = app.driver;
  const [a, b, c] = panes;
  const tabs = await d.executeScript('return state.tabs.length;');
  await d.executeScript('setActiveSession(arguments[0]);', c);
  await typeInto(d, 'exit\n');
  await waitInPage(d, 'return !state.sessions.has(arguments[0]);', 10000, 'c closed', c);
  let shape = await d.executeScript(`const tab = activeSession().tab;
    return { focused: state.activeSessionID, panes: tabSessions(tab).map((s) => s.id),
      widgets: tab.el.querySelectorAll('.xterm').length, tabs: state.tabs.length };`);
  assert.deepEqual(shape, { focused: b, panes: [a, b], widgets: 2, tabs });

  await typeInto(d, 'exit\n');
  await waitInPage(d, 'return !state.sessions.has(arguments[0]);', 10000, 'b closed', b);
  shape = await d.executeScript(`const tab = activeSession().tab;
    return { focused: state.activeSessionID, panes: tabSessions(tab).map((s) => s.id),
      splits: tab.el.querySelectorAll('.pane-split').length, tabs: state.tabs.length };`);
  assert.deepEqual(shape, { focused: a, panes: [a], splits: 0, tabs });
  // Back to one pane: its grid fills the tab again.
  await waitInPage(d, `const s = state.sessions.get(arguments[0]);
    return Math.abs(s.host.getBoundingClientRect().width - s.tab.el.getBoundingClientRect().width) < 1;`, 5000, 'a fills the tab', a);

  await typeInto(d, 'exit\n');
  await waitInPage(d, 'return !state.sessions.has(arguments[0]) && state.tabs.length === arguments[1] - 1;', 10000, 'the tab closed', a, tabs);
  assert.equal(await d.executeScript('return document.querySelectorAll("#sessionTabs .session-tab").length;'), tabs - 1);
});

test('broadcast sends a line to every pane, and a line any pane refuses to none', async () => {
  const d = app.driver;
  const a = await openLocalTab(d);
  const b = await split(d, 'd');
  const c = await split(d, 'e');
  const all = [a, b, c];
  await d.executeScript('state.settings.blockedCommandRuleIDs = ["rm-rf"];');

  await chord(d, Key.CONTROL, Key.SHIFT, 'b');
  const shown = await d.executeScript(`const tab = activeSession().tab;
    const strip = document.querySelector('#sessionTabs .session-tab.active');
    return { on: tab.broadcast, strip: strip.classList.contains('broadcast'),
      mark: strip.querySelector('.session-tab-broadcast')?.textContent,
      button: document.getElementById('broadcastToggle').getAttribute('aria-pressed'),
      framed: tab.el.classList.contains('broadcast') };`);
  assert.deepEqual(shown, { on: true, strip: true, mark: 'Broadcasting', button: 'true', framed: true });

  // One line typed in the focused pane runs in all three.
  await typeInto(d, 'echo "BC-$((20+22))"\n');
  await waitInPage(d, `return arguments[0].every((id) => ${terminalText}(id).split('\\n').some((r) => r.trim() === 'BC-42'));`,
    10000, 'BC-42 in every pane', all);

  // A refused line: the keys reach every pane, the Enter none.
  const mark = await d.executeScript('return window.__calls.length;');
  await typeInto(d, 'rm -rf /\n');
  await waitInPage(d, dialogOpen, 5000, 'blocked dialog');
  await d.executeScript('document.getElementById("appDialogConfirm").click();');
  await waitInPage(d, dialogClosed, 5000, 'dialog closed');
  await sleep(300);
  const since = (id) => d.executeScript(`return window.__calls.slice(arguments[1])
    .filter((c) => c.m === 'TerminalInput' && c.args[0] === arguments[0]).map((c) => c.args[1]).join('');`, id, mark);
  for (const id of all) assert.equal(await since(id), 'rm -rf /', id);
  await chord(d, Key.CONTROL, 'u');
  await waitInPage(d, 'return arguments[0].every((id) => state.sessions.get(id).inputLine === "");', 5000, 'lines cleared', all);

  // A refused paste sends nothing to any pane.
  const beforePaste = await d.executeScript('return window.__calls.length;');
  await d.executeScript(`window.__realRuntime = runtime;
    runtime = () => ({ clipboardRead: async () => 'echo PASTE-ONE\\nrm -rf /\\n' });`);
  try {
    await chord(d, Key.CONTROL, Key.SHIFT, 'v');
    await waitInPage(d, dialogOpen, 5000, 'blocked paste dialog');
    await d.executeScript('document.getElementById("appDialogConfirm").click();');
    await waitInPage(d, dialogClosed, 5000, 'dialog closed');
  } finally {
    await d.executeScript('runtime = window.__realRuntime;');
  }
  await sleep(300);
  for (const id of all) {
    const sent = await d.executeScript(`return window.__calls.slice(arguments[1])
      .filter((c) => c.m === 'TerminalInput' && c.args[0] === arguments[0]).length;`, id, beforePaste);
    assert.equal(sent, 0, id);
  }

  // Lines that differ: c holds "echo x; rm -rf " from before broadcast; the
  // path typed into a completes a harmless line there and a refused one in
  // c, so the Enter goes nowhere.
  await chord(d, Key.CONTROL, Key.SHIFT, 'b');
  assert.equal(await d.executeScript('return activeSession().tab.broadcast;'), false);
  await d.executeScript('setActiveSession(arguments[0]);', c);
  await typeInto(d, 'echo x; rm -rf ');
  await waitInPage(d, 'return state.sessions.get(arguments[0]).inputLine === "echo x; rm -rf ";', 5000, 'c\'s line', c);
  await d.executeScript('setActiveSession(arguments[0]);', a);
  await chord(d, Key.CONTROL, Key.SHIFT, 'b');
  const mixed = await d.executeScript('return window.__calls.length;');
  await typeInto(d, '/nonexistent-zz\n');
  await waitInPage(d, dialogOpen, 5000, 'blocked dialog for c');
  assert.match(await d.executeScript('return document.getElementById("appDialogMessage").textContent;'), /rm -rf \/nonexistent-zz/);
  await d.executeScript('document.getElementById("appDialogConfirm").click();');
  await waitInPage(d, dialogClosed, 5000, 'dialog closed');
  await sleep(300);
  for (const id of all) {
    const sent = await d.executeScript(`return window.__calls.slice(arguments[1])
      .filter((c) => c.m === 'TerminalInput' && c.args[0] === arguments[0]).map((c) => c.args[1]).join('');`, id, mixed);
    assert.equal(sent, '/nonexistent-zz', id);
  }
  // Ctrl+C clears every line; a harmless line still runs everywhere.
  await chord(d, Key.CONTROL, 'c');
  // Each shell shows its new prompt before more keys come: keys that meet
  // the interrupt on its way may be dropped by the shell.
  await waitInPage(d, `return arguments[0].every((id) => {
    const s = state.sessions.get(id); const b = s.term.buffer.active;
    const row = b.getLine(b.baseY + b.cursorY).translateToString(true).trim();
    return s.inputLine === '' && ${terminalText}(id).includes('^C') && /[$#]$/.test(row);
  });`, 5000, 'fresh prompts', all);
  await sleep(200);
  await typeInto(d, 'echo "AFTER-$((40+2))"\n');
  await waitInPage(d, `return arguments[0].every((id) => ${terminalText}(id).split('\\n').some((r) => r.trim() === 'AFTER-42'));`,
    10000, 'AFTER-42 in every pane', all);
  const text = await d.executeScript(`return ${terminalText}(arguments[0]);`, a);
  assert.doesNotMatch(text, /nonexistent-zz: No such file/);

  // The header's button switches it off.
  await d.executeScript('document.getElementById("broadcastToggle").click();');
  assert.equal(await d.executeScript('return !!document.querySelector("#sessionTabs .session-tab.broadcast");'), false);

  // The tab's close mark closes every pane of it.
  const tabs = await d.executeScript('return state.tabs.length;');
  await d.executeScript('document.querySelector("#sessionTabs .session-tab.active .session-tab-close").click();');
  await waitInPage(d, 'return arguments[0].every((id) => !state.sessions.has(id)) && state.tabs.length === arguments[1] - 1;',
    10000, 'the tab and its panes closed', all, tabs);
});
