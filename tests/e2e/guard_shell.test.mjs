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
  fs.mkdirSync(path.join(home, 'victim'));
  fs.writeFileSync(path.join(home, 'victim', 'marker'), 'still here\n');
  // A stand-in kubectl that only notes that it ran: Tab completes its name.
  fs.mkdirSync(path.join(home, 'bin'));
  fs.writeFileSync(path.join(home, 'bin', 'kubectl'), '#!/bin/sh\necho "$@" >> "$HOME/kubectl-ran"\n', { mode: 0o755 });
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

const ctrl = (d, key) => d.actions().keyDown(Key.CONTROL).sendKeys(key).keyUp(Key.CONTROL).perform();

// Types a command line and expects the guard to refuse its Enter, then
// closes the dialog and clears the shell's line.
async function expectBlocked(d, keys, command, what) {
  await d.executeScript('setStatus("");');
  if (keys) await typeInto(d, keys);
  await waitInPage(d, dialogOpen, 5000, `blocked dialog: ${what}`);
  assert.equal(await d.executeScript('return document.getElementById("status").textContent;'),
    `Blocked by command guard: ${command}`, what);
  await d.executeScript('document.getElementById("appDialogConfirm").click();');
  await waitInPage(d, dialogClosed, 5000, 'dialog closed');
  await d.executeScript('activeSession().term.focus();');
  await ctrl(d, 'c');
  // The shell drops what is queued behind Ctrl+C: wait for its new prompt.
  await waitInPage(d, `return /[$#] ?$/.test(${cursorRow});`, 5000, 'a new prompt');
}

// The cursor's row as the widget shows it.
const cursorRow = `(() => { const b = activeSession().term.buffer.active;
  return b.getLine(b.baseY + b.cursorY).translateToString(true); })()`;

test('replies of the terminal that a program swallows never reach the guard\'s line', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  await runAndWait(d, id, 'cd "$HOME"', 'HOME');
  await d.executeScript('state.settings.blockedCommandRuleIDs = ["rm-rf"];');
  const cases = [
    ['cursor position report', `printf '\\033[6n'; IFS= read -rs -d R -n 64 x`],
    ['device attributes', `printf '\\033[c'; IFS= read -rs -d c -n 64 x`],
    ['mode report', `printf '\\033[?2004$p'; IFS= read -rs -d y -n 64 x`],
    // The widget reports the focus at once when the mode is switched on.
    ['focus report', `printf '\\033[?1004h'; IFS= read -rs -d I -n 64 x; printf '\\033[?1004l'`],
    ['mouse reports', `printf '\\033[?1000h\\033[?1006h'; IFS= read -rs -d m -n 64 x; printf '\\033[?1000l\\033[?1006l'`,
      'return activeSession().term.modes.mouseTrackingMode !== "none";',
      async () => {
        const screen = await d.findElement({ css: '.terminal-host.active .xterm-screen' });
        await d.actions().move({ origin: screen, x: 10, y: 10 }).click().perform();
      }],
  ];
  for (const [index, [name, command, ready, trigger]] of cases.entries()) {
    await typeInto(d, `${command}; echo GOT${index}-$((40+2))\n`);
    if (trigger) {
      await waitInPage(d, ready, 5000, `${name}: mode on`);
      await trigger();
    }
    await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((r) => r.trim() === arguments[1]);`,
      10000, `${name}: the program read its reply`, id, `GOT${index}-42`);
    await d.executeScript('activeSession().term.focus();');
    await expectBlocked(d, 'rm -rf victim\n', 'rm -rf victim', name);
  }
  assert.equal(fs.readFileSync(path.join(home, 'victim', 'marker'), 'utf8'), 'still here\n');
});

test('after a history recall, a search or a completion the guard checks the line the widget shows', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  await d.executeScript('state.settings.blockedCommandRuleIDs = [];');
  // Into the history while no rule is on; its target does not exist.
  await runAndWait(d, id, 'cd "$HOME"; export PATH="$HOME/bin:$PATH"; rm -rf "$HOME/nothing-here/"', 'FIRST');
  await runAndWait(d, id, 'rm -rf "$HOME/nothing-here/"', 'SECOND');
  await d.executeScript('state.settings.blockedCommandRuleIDs = ["rm-rf", "kubectl-delete"];');
  const recalled = 'rm -rf "$HOME/nothing-here/"; echo SECOND-$((40+2))';

  // A line the guard knew, dropped with Ctrl+C, then the previous command
  // recalled with the Up key.
  await typeInto(d, 'rm -rf /tmp/x/');
  await ctrl(d, 'c');
  await d.actions().sendKeys(Key.ARROW_UP).perform();
  await waitInPage(d, `return ${cursorRow}.endsWith(arguments[0]);`, 5000, 'the recalled line', recalled);
  await expectBlocked(d, '\n', recalled, 'Up');

  // Ctrl+P recalls too.
  await ctrl(d, 'p');
  await waitInPage(d, `return ${cursorRow}.endsWith(arguments[0]);`, 5000, 'the recalled line', recalled);
  await expectBlocked(d, '\n', recalled, 'Ctrl+P');

  // The reverse search shows its own prompt in front of the match.
  await ctrl(d, 'r');
  await typeInto(d, 'nothing-h');
  await waitInPage(d, `return ${cursorRow}.startsWith("(reverse-i-search)") && ${cursorRow}.endsWith(arguments[0]);`,
    5000, 'the found line', recalled);
  await expectBlocked(d, '\n', recalled, 'Ctrl+R');

  // Tab completes the command's name, which the guard never saw typed.
  await typeInto(d, 'kubec');
  await d.actions().sendKeys(Key.TAB).perform();
  await waitInPage(d, `return /[$#] kubectl $/.test(${cursorRow});`, 5000, 'the completed name');
  await typeInto(d, 'delete pod x');
  await waitInPage(d, `return /[$#] kubectl delete pod x$/.test(${cursorRow});`, 5000, 'the typed rest');
  await expectBlocked(d, '\n', 'kubectl delete pod x', 'Tab');

  // A recalled line that wraps over several rows is read whole.
  const long = `rm -rf "$HOME/nothing-here/${'a'.repeat(240)}/"`;
  await d.executeScript('state.settings.blockedCommandRuleIDs = [];');
  await runAndWait(d, id, long, 'LONG');
  await d.executeScript('state.settings.blockedCommandRuleIDs = ["rm-rf", "kubectl-delete"];');
  await d.actions().sendKeys(Key.ARROW_UP).perform();
  await waitInPage(d, `return ${cursorRow}.endsWith("; echo LONG-$((40+2))") &&
    activeSession().term.buffer.active.getLine(activeSession().term.buffer.active.baseY + activeSession().term.buffer.active.cursorY).isWrapped;`,
  5000, 'the recalled long line');
  await expectBlocked(d, '\n', `${long}; echo LONG-$((40+2))`, 'a wrapped line');

  // A recalled harmless line still runs.
  await runAndWait(d, id, 'true', 'HARMLESS');
  await d.actions().sendKeys(Key.ARROW_UP).perform();
  await waitInPage(d, `return ${cursorRow}.endsWith("echo HARMLESS-$((40+2))");`, 5000, 'the recalled line');
  await typeInto(d, '\n');
  await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').filter((r) => r.trim() === 'HARMLESS-42').length === 2;`,
    10000, 'the recalled command ran', id);
  assert.equal(fs.existsSync(path.join(home, 'kubectl-ran')), false, 'kubectl never ran');
  const screen = await d.executeScript(`return ${terminalText}(arguments[0]);`, id);
  assert.equal(screen.split('\n').filter((r) => r.trim() === 'SECOND-42').length, 1, 'the recalled rm never ran');
});

test('a reconnect starts the guard\'s line afresh', async () => {
  const d = app.driver;
  await openLocalTab(d);
  await d.executeScript('state.settings.blockedCommandRuleIDs = ["rm-rf"];');
  // Text typed before the drop: the guard must not read it into the next
  // command's start.
  await typeInto(d, 'echo stale ');
  await waitInPage(d, 'return activeSession().inputLine === "echo stale ";', 5000, 'the typed line');
  await d.executeScript(`const id = activeSession().id;
    handleTerminalStatus({ sessionID: id, status: 'reconnecting', message: 'connection lost' });
    handleTerminalStatus({ sessionID: id, status: 'reconnected', message: '' });`);
  assert.equal(await d.executeScript('return activeSession().inputLine;'), '');
  await expectBlocked(d, 'rm -rf victim\n', 'rm -rf victim', 'after the reconnect');
  assert.equal(fs.readFileSync(path.join(home, 'victim', 'marker'), 'utf8'), 'still here\n');
});
