// Local tabs in the real app, started the way a desktop launcher starts it
// (no TERM in its environment): what the shell is told about its terminal,
// a raw-mode program's line feeds, and pastes that carry escape sequences.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import { startEnv, launchApp, waitInPage } from './harness.mjs';
import { terminalText, openLocalTab, splitRight, typeInto, installCallLog } from './page_helpers.mjs';

let env;
let app;
before(async () => {
  // The driver, and the app it starts, inherit this process's environment.
  delete process.env.TERM;
  delete process.env.COLORTERM;
  env = await startEnv();
  app = await launchApp(env, { extraEnv: { SHELL: '/bin/bash', PS1: '$ ' } });
  await app.driver.manage().window().setRect({ width: 1360, height: 860 });
});
after(async () => {
  await app?.quit();
  await env?.stop();
});

const rows = (d, id) => d.executeScript(`return ${terminalText}(arguments[0]).split('\\n');`, id);

test('a local shell is told the terminal type though the app has none', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  // The app's own environment ($PPID is the app) has no TERM at all.
  await typeInto(d, `echo "[$TERM|$COLORTERM|$(tr '\\0' '\\n' </proc/$PPID/environ | grep -c '^TERM=')]"\n`);
  await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((r) => r.startsWith('[xterm'));`,
    10000, 'the echo', id);
  const shown = (await rows(d, id)).filter((r) => r.startsWith('[') && !r.includes('$'));
  assert.deepEqual(shown, ['[xterm-256color|truecolor|0]']);
});

// A split starts where its neighbour's shell stands now, not where every new
// shell starts; a folder that is gone by then leaves the new shell in the
// usual place.
test('a local pane split off another starts in the folder its shell is in', async () => {
  const d = app.driver;
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-split-'));
  const cases = [
    { name: 'a folder with a space and a quote', dir: path.join(base, "it's here"), expect: (pwd, dir) => pwd === dir },
    { name: 'a folder removed since', dir: path.join(base, 'gone'), remove: true, expect: (pwd, dir) => pwd !== '' && !pwd.startsWith(dir) },
  ];
  for (const c of cases) {
    fs.mkdirSync(c.dir);
    const id = await openLocalTab(d);
    await typeInto(d, `cd "${c.dir}" && echo IN-$((40+2))\n`);
    await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((r) => r.trim() === 'IN-42');`, 10000, 'the cd', id);
    if (c.remove) fs.rmdirSync(c.dir);
    const pane = await splitRight(d);
    await typeInto(d, `echo "[$(pwd)]"\n`);
    await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((r) => r.startsWith('[/'));`, 10000, 'the pwd', pane);
    const shown = (await rows(d, pane)).find((r) => r.startsWith('[/')).trim().slice(1, -1);
    assert.ok(c.expect(shown, c.dir), `${c.name}: the new pane's shell is in ${shown}`);
  }
  fs.rmSync(base, { recursive: true, force: true });
});

test('a bare line feed from a raw-mode program keeps the cursor in its column', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  await typeInto(d, `clear; stty raw -onlcr -echo; printf 'ab\\ncd'; stty sane; echo; echo END-OF-$((40+2))\n`);
  await waitInPage(d, `return /^END-OF-42\\s*$/m.test(${terminalText}(arguments[0]));`, 10000, 'the end mark', id);
  const all = await rows(d, id);
  const at = all.indexOf('ab');
  assert.ok(at >= 0, JSON.stringify(all));
  // The line feed moved down one row and left the cursor at column 2.
  assert.equal(all[at + 1], '  cd', JSON.stringify(all));
});

// One tab floods while another echoes keys one at a time, the flooding tab
// in the background and then on screen: every line of the flood reaches
// its widget once and in order (the page parses a flood in short passes,
// cutting large events into slices, and writes a quiet tab's output in
// between), and the other tab's echoes come through while the flood lasts.
// The lines carry characters outside the Basic Multilingual Plane, so a
// slice that split one would show.
const FLOOD_LINES = 45000;
const floodLine = 'n%07g \u{1d400}\u{1d401} the quick brown fox jumps over the lazy dog 0123456789';
for (const floodingTabShown of [false, true]) {
  test(`a flooding tab ${floodingTabShown ? 'on screen' : 'in the background'} keeps its output whole and in order while another tab echoes`, async () => {
    const d = app.driver;
    const idA = await openLocalTab(d);
    const idB = await openLocalTab(d);
    await d.executeScript('sendInput(arguments[0], "exec cat\\r");', idB);
    await waitInPage(d, `return /exec cat/.test(${terminalText}(arguments[0]));`, 10000, 'cat in tab B', idB);
    if (floodingTabShown) await d.executeScript('setActiveSession(arguments[0]);', idA);

    await d.executeScript(`
      const [idA, idB, lines] = arguments;
      const a = state.sessions.get(idA);
      const b = state.sessions.get(idB);
      const run = window.__interleave = { chars: 0, endArrived: false, tail: '', sent: '', duringFlood: 0 };
      run.off = window.vantrelRuntime.subscribe('terminal:data', (p) => {
        if (!p || p.sessionID !== idA || typeof p.data !== 'string') return;
        run.chars += p.data.length;
        run.tail = (run.tail + p.data.slice(-64)).slice(-64);
        if (/FLOOD-42\\r?\\n/.test(run.tail)) run.endArrived = true;
      });
      const floodOver = () => run.endArrived && a.pendingTerminal.length === 0 && a.widgetInflight === 0;
      const cursorRow = () => {
        const buf = b.term.buffer.active;
        const row = buf.getLine(buf.baseY + buf.cursorY);
        return row ? row.translateToString(true) : '';
      };
      // Keys for tab B once the flood is under way, the next one after the
      // echo of the last.
      run.echoed = b.term.onWriteParsed(() => {
        if (!run.sent || !cursorRow().endsWith(run.sent)) return;
        if (!floodOver()) run.duringFlood++;
        if (run.sent.length < 26) setTimeout(run.key, 5);
        else run.echoed.dispose();
      });
      run.key = () => {
        run.sent += String.fromCharCode(97 + run.sent.length);
        sendInput(idB, run.sent.slice(-1));
      };
      const started = setInterval(() => {
        if (run.chars < 256 * 1024) return;
        clearInterval(started);
        run.key();
      }, 5);
      window.vantrelBridge.TerminalInput(idA, "seq -f '" + arguments[3] + "' 1 " + lines + '; echo FLOOD-$((40+2))\\r');`,
    idA, idB, FLOOD_LINES, floodLine);

    await waitInPage(d, `const run = window.__interleave; const a = state.sessions.get(arguments[0]);
      return run.endArrived && run.sent.length === 26 && a.pendingTerminal.length === 0 && a.widgetInflight === 0;`,
    120000, 'the flood and the echoes', idA);
    await waitInPage(d, `const b = state.sessions.get(arguments[0]).term.buffer.active;
      return b.getLine(b.baseY + b.cursorY).translateToString(true) === 'abcdefghijklmnopqrstuvwxyz';`,
    10000, 'every echo in tab B', idB);
    const result = await d.executeScript(`
      const [idA, lines, format] = arguments;
      const run = window.__interleave;
      run.off();
      const expected = (n) => format.replace('%07g', String(n).padStart(7, '0'));
      const buf = state.sessions.get(idA).term.buffer.active;
      const text = (i) => { const l = buf.getLine(i); return l ? l.translateToString(true) : null; };
      let first = -1;
      for (let i = 0; i < buf.length && first < 0; i++) if (text(i) === expected(1)) first = i;
      if (first < 0) return { duringFlood: run.duringFlood, error: 'first line missing' };
      for (let n = 1; n <= lines; n++) {
        const got = text(first + n - 1);
        if (got !== expected(n)) return { duringFlood: run.duringFlood, error: 'line ' + n + ': ' + JSON.stringify(got) };
      }
      return { duringFlood: run.duringFlood, error: null, after: text(first + lines) };`,
    idA, FLOOD_LINES, floodLine);
    console.log("# echoes during the flood: " + result.duringFlood);
    assert.equal(result.error, null);
    assert.equal(result.after, 'FLOOD-42');
    assert.ok(result.duringFlood > 0, 'no echo in tab B came through while tab A flooded');
  });
}

// Runs a command and waits for the mark it prints (built by the shell, so the
// echoed command line never shows it).
async function runAndWait(d, id, command, mark) {
  await typeInto(d, `${command}; echo ${mark}-$((40+2))\n`);
  await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((r) => r.trim() === arguments[1]);`,
    10000, mark, id, `${mark}-42`);
}

// Each way a text can be pasted into the terminal, as the page meets it.
const pastePaths = [
  ['the clipboard keys', async (d, text) => {
    await d.executeScript(`window.__clip = arguments[0]; window.__realRuntime = window.__realRuntime || runtime;
      runtime = () => ({ clipboardRead: async () => window.__clip }); activeSession().term.focus();`, text);
    try {
      await d.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('v').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
      await waitInPage(d, 'return window.__calls.some((c) => c.m === "TerminalInput");', 5000, 'the paste');
    } finally {
      await d.executeScript('runtime = window.__realRuntime;');
    }
  }],
  ['the context menu', async (d, text) => {
    await d.executeScript(`window.__clip = arguments[0]; window.__realRuntime = window.__realRuntime || runtime;
      runtime = () => ({ clipboardRead: async () => window.__clip });
      const host = activeSession().host, r = host.getBoundingClientRect();
      host.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2,
        clientX: r.left + 100, clientY: r.top + 100 }));
      document.querySelector('#contextMenu [data-action="terminal-paste"]').click();`, text);
    try {
      await waitInPage(d, 'return window.__calls.some((c) => c.m === "TerminalInput");', 5000, 'the paste');
    } finally {
      await d.executeScript('runtime = window.__realRuntime;');
    }
  }],
  // The web view's own paste (Shift+Insert, a middle click's primary
  // selection) reaches the widget's text field as a paste event.
  ['a paste event on the widget', async (d, text) => {
    await d.executeScript(`const data = new DataTransfer(); data.setData('text/plain', arguments[0]);
      activeSession().term.textarea.dispatchEvent(new ClipboardEvent('paste',
        { clipboardData: data, bubbles: true, cancelable: true }));`, text);
    await waitInPage(d, 'return window.__calls.some((c) => c.m === "TerminalInput");', 5000, 'the paste');
  }],
  ['a drop of text', async (d, text) => {
    await d.executeScript(`const data = new DataTransfer(); data.setData('text/plain', arguments[0]);
      const target = activeSession().term.element.querySelector('.xterm-screen') || activeSession().term.element;
      const r = target.getBoundingClientRect();
      const at = { bubbles: true, cancelable: true, dataTransfer: data, clientX: r.left + 50, clientY: r.top + 50 };
      target.dispatchEvent(new DragEvent('dragover', at));
      target.dispatchEvent(new DragEvent('drop', at));`, text);
    await waitInPage(d, 'return window.__calls.some((c) => c.m === "TerminalInput");', 5000, 'the paste');
  }],
];

test('a paste never ends the shell\'s bracketed paste early: control characters go on every path', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-paste-'));
  await runAndWait(d, id, 'bind -v | grep -c enable-bracketed-paste', 'READY');
  await waitInPage(d, 'return activeSession().term.modes.bracketedPasteMode;', 5000, 'bracketed paste on');
  await installCallLog(d);
  for (const [index, [name, paste]] of pastePaths.entries()) {
    const file = path.join(dir, `pwned-${index}`);
    await d.executeScript('window.__calls.length = 0;');
    // ESC [201~ would end the paste, the line break would then run
    // `touch`; a C1 CSI (U+009B) and a BEL go as well. Tab and the line
    // breaks stay.
    await paste(d, `echo hi\x1b[201~\ntouch ${file}\x9b\x07\tX\n`);
    const sent = await d.executeScript(
      'return window.__calls.filter((c) => c.m === "TerminalInput").map((c) => c.args[1]).join("");');
    // The shell holds the whole paste on its line; Ctrl+C drops it.
    await d.actions().keyDown(Key.CONTROL).sendKeys('c').keyUp(Key.CONTROL).perform();
    await runAndWait(d, id, `echo ${index}`, `AFTER-${index}`);
    assert.equal(fs.existsSync(file), false, `${name}: the pasted line ran`);
    assert.equal(sent, `\x1b[200~echo hi[201~\rtouch ${file}\tX\r\x1b[201~`, name);
  }

  // A middle click pastes the primary selection (here made by selecting a
  // text field's text, as the widget itself does) through the same cleaning.
  const xdo = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: env.display }, encoding: 'utf8' });
  const win = xdo('search', '--onlyvisible', '--name', '^Vantrel Terminal$').trim().split('\n')[0];
  const [wx, wy] = xdo('getwindowgeometry', win).match(/Position: (-?\d+),(-?\d+)/).slice(1).map(Number);
  await d.executeScript(`const field = document.createElement('textarea'); field.value = arguments[0];
    document.body.appendChild(field); field.focus(); field.select(); window.__field = field;`, 'echo hi\x1b[201~\x9b\tX');
  await d.executeScript('window.__field.remove(); activeSession().term.focus(); window.__calls.length = 0;');
  const [sx, sy] = await d.executeScript(`const r = activeSession().term.element.querySelector('.xterm-screen')
    .getBoundingClientRect(); return [Math.round(r.left + 200), Math.round(r.top + 200)];`);
  xdo('mousemove', String(wx + sx), String(wy + sy), 'click', '2');
  await waitInPage(d, 'return window.__calls.some((c) => c.m === "TerminalInput");', 5000, 'the middle click\'s paste');
  assert.deepEqual(await d.executeScript('return window.__calls.filter((c) => c.m === "TerminalInput").map((c) => c.args[1]);'),
    ['\x1b[200~echo hi[201~\tX\x1b[201~']);
  await d.actions().keyDown(Key.CONTROL).sendKeys('c').keyUp(Key.CONTROL).perform();

  // Plain text still arrives whole and runs on Enter. The log is emptied
  // first: the paste is waited for by its input call, and the middle
  // click's would otherwise answer before the paste has read its text.
  await d.executeScript('window.__calls.length = 0;');
  await pastePaths[0][1](d, 'echo PLAIN-$((6*7))');
  await typeInto(d, '\n');
  await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((r) => r.trim() === 'PLAIN-42');`,
    10000, 'the pasted command\'s output', id);
  fs.rmSync(dir, { recursive: true, force: true });
});
