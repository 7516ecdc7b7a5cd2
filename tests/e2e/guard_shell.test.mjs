// The command guard in front of a real local shell: a refused Enter and a
// refused paste leave no trace in the shell (its history and the files the
// command would have removed prove it), and the shell's line stays usable.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import { startEnv, launchApp, waitInPage, sleep, makeHome } from './harness.mjs';
import { terminalText, openLocalTab, typeInto, installCallLog } from './page_helpers.mjs';

let env;
let app;
let home;
before(async () => {
  home = makeHome();
  fs.mkdirSync(path.join(home, 'build'));
  fs.writeFileSync(path.join(home, 'build', 'marker'), 'still here\n');
  env = await startEnv();
  app = await launchApp(env, { home, extraEnv: { SHELL: '/bin/bash', PS1: '$ ' } });
  await app.driver.manage().window().setRect({ width: 1360, height: 860 });
});
after(async () => {
  await app?.quit();
  await env?.stop();
});

const dialogOpen = 'return !document.getElementById("appDialogOverlay").hidden;';
const dialogClosed = 'return document.getElementById("appDialogOverlay").hidden;';

// Runs a command and waits for the mark it prints (built by the shell, so the
// typed line itself never shows it).
async function runAndWait(d, id, command, mark) {
  await typeInto(d, `${command}; echo ${mark}-$((40+2))\n`);
  await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((r) => r.trim() === arguments[1]);`,
    10000, mark, id, `${mark}-42`);
}

const sentText = (d) => d.executeScript(
  'return window.__calls.filter((c) => c.m === "TerminalInput").map((c) => c.args[1]).join("");');

test('with rm-rf ticked, rm -rf build + Enter and a refused paste never reach the shell', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  await runAndWait(d, id, `cd "$HOME" && ls build`, 'READY');
  await installCallLog(d);
  await d.executeScript('state.settings.blockedCommandRuleIDs = ["rm-rf"];');

  await typeInto(d, 'rm -rf build\n');
  await waitInPage(d, dialogOpen, 5000, 'blocked dialog');
  assert.equal(await d.executeScript('return document.getElementById("status").textContent;'),
    'Blocked by command guard: rm -rf build');
  await sleep(300);
  assert.equal(await sentText(d), 'rm -rf build', 'the keys went, the Enter did not');
  await d.executeScript('document.getElementById("appDialogConfirm").click();');
  await waitInPage(d, dialogClosed, 5000, 'dialog closed');

  // Enter again is refused again; the dialog also closes with Escape.
  await typeInto(d, '\n');
  await waitInPage(d, dialogOpen, 5000, 'blocked dialog again');
  await d.actions().sendKeys(Key.ESCAPE).perform();
  await waitInPage(d, dialogClosed, 5000, 'dialog closed by Escape');

  // Ctrl+U clears the shell's line and the guard's alike.
  await d.executeScript('activeSession().term.focus();');
  await d.actions().keyDown(Key.CONTROL).sendKeys('u').keyUp(Key.CONTROL).perform();
  await waitInPage(d, 'return activeSession().inputLine === "";', 5000, 'the guard\'s line cleared');

  // A three-line paste (Ctrl+Shift+V) whose second line matches: nothing of it is sent.
  const before = await sentText(d);
  await d.executeScript(`
    window.__realRuntime = runtime;
    runtime = () => ({ clipboardRead: async () => 'echo PASTE-ONE\\nrm -rf build\\necho PASTE-THREE\\n' });
    setStatus('');
    activeSession().term.focus();`);
  try {
    await d.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('v').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
    await waitInPage(d, dialogOpen, 5000, 'blocked paste dialog');
    await d.executeScript('document.getElementById("appDialogConfirm").click();');
    await waitInPage(d, dialogClosed, 5000, 'dialog closed');
  } finally {
    await d.executeScript('runtime = window.__realRuntime;');
  }
  await sleep(200);
  assert.equal(await sentText(d), before, 'a refused paste sends nothing');
  assert.equal(await d.executeScript('return document.getElementById("status").textContent;'),
    'Blocked by command guard: rm -rf build', 'the status line does not say "Pasted"');

  // The shell's history and the files the command would have removed.
  await runAndWait(d, id, 'history > "$HOME/history.txt"', 'DONE');

  assert.equal(fs.readFileSync(path.join(home, 'build', 'marker'), 'utf8'), 'still here\n');
  const history = fs.readFileSync(path.join(home, 'history.txt'), 'utf8');
  assert.match(history, /cd "\$HOME" && ls build/);
  assert.doesNotMatch(history, /rm -rf|PASTE-/);
  const screen = await d.executeScript(`return ${terminalText}(arguments[0]);`, id);
  assert.doesNotMatch(screen, /^PASTE-(ONE|THREE)$/m);
});

test('a command split by a backslash and Enter is refused at the Enter that would run it', async () => {
  const d = app.driver;
  const id = await d.executeScript('return activeSession().id;');
  await d.executeScript('state.settings.blockedCommandRuleIDs = ["rm-rf"];');
  // The shell takes "r\" + Enter as half a command and asks for the rest.
  await typeInto(d, 'r\\\n');
  await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((r) => r.trimEnd() === '>');`,
    10000, 'the continuation prompt', id);
  await typeInto(d, 'm -rf build\n');
  await waitInPage(d, dialogOpen, 5000, 'blocked dialog');
  assert.equal(await d.executeScript('return document.getElementById("status").textContent;'),
    'Blocked by command guard: rm -rf build');
  await d.executeScript('document.getElementById("appDialogConfirm").click();');
  await waitInPage(d, dialogClosed, 5000, 'dialog closed');
  // Ctrl+C gives the command up, in the shell and in the guard.
  await d.executeScript('activeSession().term.focus();');
  await d.actions().keyDown(Key.CONTROL).sendKeys('c').keyUp(Key.CONTROL).perform();
  await waitInPage(d, 'return activeSession().inputLine === "" && !activeSession().inputContinued;', 5000, 'the guard\'s line cleared');
  await runAndWait(d, id, 'ls build', 'LISTED');
  assert.equal(fs.readFileSync(path.join(home, 'build', 'marker'), 'utf8'), 'still here\n');
});
