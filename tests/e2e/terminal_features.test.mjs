// The terminal's everyday tools in the real app: searching the scroll-back,
// zoom and the font size from the settings (kept across a restart), links
// opened by Ctrl+click only for web and mail addresses, wide characters as
// the shell counts them, the tab keys, the primary selection, and state
// words in the page's language.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import { startEnv, launchApp, makeHome, waitInPage, callBridge, sleep } from './harness.mjs';
import { terminalText, openLocalTab, typeInto, textOf } from './page_helpers.mjs';

let env;
let app;
let openedFile;
const launch = (home) => launchApp(env, {
  home,
  extraEnv: { SHELL: '/bin/bash', PS1: '$ ', VANTREL_TEST_OPENED_URLS: openedFile },
});

before(async () => {
  env = await startEnv();
  // The same home for the restart below.
  const home = makeHome();
  openedFile = path.join(home, 'opened-urls.txt');
  app = await launch(home);
  await app.driver.manage().window().setRect({ width: 1360, height: 860 });
});
after(async () => {
  await app?.quit();
  await env?.stop();
});

const opened = () => (fs.existsSync(openedFile) ? fs.readFileSync(openedFile, 'utf8').split('\n').filter(Boolean) : []);

// Runs a command and waits for the mark it prints (built by the shell, so the
// echoed command line never shows it).
async function runAndWait(d, id, command, mark = 'DONE') {
  await typeInto(d, `${command}; echo ${mark}-$((40+2))\n`);
  await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((r) => r.trim() === arguments[1]);`,
    15000, mark, id, `${mark}-42`);
}

async function chord(d, ...keys) {
  const a = d.actions();
  const mods = keys.slice(0, -1);
  for (const k of mods) a.keyDown(k);
  a.sendKeys(keys[keys.length - 1]);
  for (const k of mods.reverse()) a.keyUp(k);
  await a.perform();
}

// Where row `row` (of the viewport), column `col` of a session's grid is,
// as an offset from the centre of its screen element (WebDriver's origin).
async function cellOffset(d, id, row, col) {
  return d.executeScript(`
    const s = state.sessions.get(arguments[0]);
    const screen = s.term.element.querySelector('.xterm-screen');
    const r = screen.getBoundingClientRect();
    const cell = measuredCellSize(s.term);
    return { x: Math.round(cell.width * (arguments[2] + 0.5) - r.width / 2),
             y: Math.round(cell.height * (arguments[1] + 0.5) - r.height / 2) };`, id, row, col);
}

// The viewport row and column where `text` starts, or null.
async function findOnScreen(d, id, text) {
  return d.executeScript(`
    const b = state.sessions.get(arguments[0]).term.buffer.active;
    for (let y = 0; y < state.sessions.get(arguments[0]).term.rows; y++) {
      const line = b.getLine(b.viewportY + y);
      const at = line ? line.translateToString(true).indexOf(arguments[1]) : -1;
      if (at >= 0) return { row: y, col: at };
    }
    return null;`, id, text);
}

async function ctrlClickAt(d, id, row, col) {
  const screen = await d.executeScript('return state.sessions.get(arguments[0]).term.element.querySelector(".xterm-screen");', id);
  const off = await cellOffset(d, id, row, col);
  await d.actions().move({ origin: screen, x: off.x, y: off.y }).pause(150)
    .keyDown(Key.CONTROL).click().keyUp(Key.CONTROL).perform();
}

test('an address opens only from a click, and only for web and mail schemes', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  // A script alone cannot open anything, even a good address.
  const direct = await callBridge(d, 'OpenExternalURL', 'https://example.com/');
  assert.equal(direct.ok, false);
  assert.match(String(direct.value), /click/);

  await runAndWait(d, id,
    `clear; u=https; echo "see $u://example.com/a?b=1 now"; echo "and file:///etc/passwd too";` +
    ` printf '\\e]8;;javascript:alert(1)\\e\\\\%s\\e]8;;\\e\\\\\\n' "click-me-js";` +
    ` printf '\\e]8;;https://example.org/osc\\e\\\\%s\\e]8;;\\e\\\\\\n' "click-me-web"`);

  // A printed web address: Ctrl+click opens it; a plain click does not.
  const web = await findOnScreen(d, id, 'https://example.com/a?b=1');
  assert.ok(web, 'the address is on screen');
  const screen = await d.executeScript('return state.sessions.get(arguments[0]).term.element.querySelector(".xterm-screen");', id);
  const off = await cellOffset(d, id, web.row, web.col + 4);
  await d.actions().move({ origin: screen, x: off.x, y: off.y }).pause(150).click().perform();
  await sleep(300);
  assert.deepEqual(opened(), [], 'a click without Ctrl opens nothing');
  await ctrlClickAt(d, id, web.row, web.col + 4);
  await waitUntilOpened(['https://example.com/a?b=1']);

  // A file: address printed as text is no link.
  const file = await findOnScreen(d, id, 'file:///etc/passwd');
  await ctrlClickAt(d, id, file.row, file.col + 3);

  // OSC 8: a javascript: target is refused, with a word why.
  const js = await findOnScreen(d, id, 'click-me-js');
  await ctrlClickAt(d, id, js.row, js.col + 2);
  await waitInPage(d, 'return document.getElementById("status").textContent === t("linkRefused");', 5000, 'the refusal');

  // An https target shows its address first and opens on OK.
  const osc = await findOnScreen(d, id, 'click-me-web');
  await ctrlClickAt(d, id, osc.row, osc.col + 2);
  await waitInPage(d, 'return !document.getElementById("appDialogOverlay").hidden;', 5000, 'the question');
  const question = await textOf(d, 'appDialogMessage');
  assert.match(question, /https:\/\/example\.org\/osc/);
  await d.findElement({ id: 'appDialogConfirm' }).click();
  await waitUntilOpened(['https://example.com/a?b=1', 'https://example.org/osc']);
});

async function waitUntilOpened(want) {
  const end = Date.now() + 5000;
  while (Date.now() < end && opened().length < want.length) await sleep(50);
  await sleep(300);
  assert.deepEqual(opened(), want);
}

test('search finds, counts and steps through the scroll-back', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  // "needle" is built by the shell, so the echoed command lines hold none.
  await runAndWait(d, id, `n=nee; for i in $(seq 1 400); do echo "row $i"; done; echo "\${n}dle A"; seq 1 100;` +
    ` printf '%*s' $((COLUMNS-3)) '' | tr ' ' x; echo "\${n}dle wrapped"; printf '\\U1F600\\U1F600 %sdle wide\\n' "$n";` +
    ` echo "x \${n}dle B \${n}dle C"; echo "\${n^^}DLE upper"`);

  await d.executeScript('activeSession().term.focus();');
  await chord(d, Key.CONTROL, Key.SHIFT, 'f');
  await waitInPage(d, 'return !document.getElementById("terminalSearch").hidden && document.activeElement.id === "terminalSearchInput";',
    5000, 'the search bar with the focus');
  await d.actions().sendKeys('needle').perform();
  const count = () => textOf(d, 'terminalSearchCount');
  const selection = () => d.executeScript('return state.sessions.get(arguments[0]).term.getSelection();', id);
  await waitInPage(d, 'return document.getElementById("terminalSearchCount").textContent === "1/6";', 5000, 'six matches');
  // The newest match first; a match split over two rows or behind wide
  // characters selects exactly the word.
  assert.equal(await selection(), 'NEEDLE');
  const steps = [];
  for (let i = 0; i < 6; i++) {
    await d.actions().sendKeys(Key.ENTER).perform();
    steps.push([await count(), await selection()]);
  }
  assert.deepEqual(steps.map((s) => s[0]), ['2/6', '3/6', '4/6', '5/6', '6/6', '1/6']);
  assert.ok(steps.every((s) => s[1].toLowerCase() === 'needle'), JSON.stringify(steps));
  // The oldest match is far up: it was scrolled into view.
  await d.actions().keyDown(Key.SHIFT).sendKeys(Key.ENTER).keyUp(Key.SHIFT).perform();
  assert.equal(await count(), '6/6');
  const inView = await d.executeScript(`const b = state.sessions.get(arguments[0]).term.buffer.active;
    return b.viewportY < b.baseY;`, id);
  assert.ok(inView, 'the view scrolled up to the oldest match');

  // Case and regular expressions.
  await d.findElement({ id: 'terminalSearchCase' }).click();
  await waitInPage(d, 'return document.getElementById("terminalSearchCount").textContent === "1/5";', 5000, 'five with the case');
  await d.executeScript('const i = document.getElementById("terminalSearchInput"); i.value = "needle [AB]"; i.dispatchEvent(new Event("input"));');
  await d.findElement({ id: 'terminalSearchRegex' }).click();
  await waitInPage(d, 'return document.getElementById("terminalSearchCount").textContent === "1/2";', 5000, 'two by the expression');
  await d.executeScript('const i = document.getElementById("terminalSearchInput"); i.value = "needle ["; i.dispatchEvent(new Event("input"));');
  await waitInPage(d, 'return document.getElementById("terminalSearchInput").classList.contains("invalid");', 5000, 'a bad expression marked');

  // Escape closes the bar and gives the terminal the focus back.
  await d.executeScript('document.getElementById("terminalSearchInput").focus();');
  await d.actions().sendKeys(Key.ESCAPE).perform();
  await waitInPage(d, `return document.getElementById("terminalSearch").hidden &&
    state.sessions.get(arguments[0]).term.textarea === document.activeElement;`, 5000, 'the focus back in the terminal', id);
});

test('wide characters take two cells, as the shell counts them', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  // The terminal answers the cursor-position query after two emoji.
  await runAndWait(d, id, `clear; printf '\\U1F600\\U1F600'; IFS='[;' read -rsd R -p $'\\e[6n' _ ROW COL; echo; echo "col=$COL"`);
  const text = await d.executeScript(`return ${terminalText}(arguments[0]);`, id);
  assert.match(text, /^col=5$/m, 'two emoji moved the cursor four columns');
});

test('zoom keys change the cell size and the grid, and the size is kept', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  const look = () => d.executeScript(`const s = state.sessions.get(arguments[0]);
    return { size: s.term.options.fontSize, cols: s.term.cols, cell: measuredCellSize(s.term).width };`, id);
  await d.executeScript('activeSession().term.focus();');
  const start = await look();
  assert.equal(start.size, 13);
  await chord(d, Key.CONTROL, '=');
  await chord(d, Key.CONTROL, '=');
  await waitInPage(d, 'const s = state.sessions.get(arguments[0]); return s.term.options.fontSize === 15;', 5000, 'zoomed in', id);
  await waitInPage(d, 'return state.sessions.get(arguments[0]).term.cols < arguments[1];', 5000, 'fewer columns', id, start.cols);
  const zoomed = await look();
  assert.ok(zoomed.cell > start.cell, JSON.stringify({ start, zoomed }));
  await waitUntilStored((s) => s.fontSize === 15);
  await chord(d, Key.CONTROL, '0');
  await waitInPage(d, 'return state.sessions.get(arguments[0]).term.options.fontSize === 13;', 5000, 'back to 13', id);
  for (let i = 0; i < 40; i++) await chord(d, Key.CONTROL, '-');
  await waitInPage(d, 'return state.sessions.get(arguments[0]).term.options.fontSize === 8;', 5000, 'no smaller than 8', id);
  await waitUntilStored((s) => s.fontSize === 8);
});

async function waitUntilStored(pred) {
  const d = app.driver;
  const end = Date.now() + 5000;
  let last;
  while (Date.now() < end) {
    last = await callBridge(d, 'GetSettings');
    if (last.ok && pred(last.value)) return;
    await sleep(100);
  }
  assert.fail('settings never matched: ' + JSON.stringify(last));
}

test('the tab keys open, move between, pick and close tabs', async () => {
  const d = app.driver;
  await openLocalTab(d);
  const order = await d.executeScript('return state.sessionOrder.slice();');
  const active = () => d.executeScript('return state.sessionOrder.indexOf(state.activeSessionID);');
  await d.executeScript('activeSession().term.focus();');
  const last = order.length - 1;
  assert.equal(await active(), last);
  await chord(d, Key.CONTROL, Key.PAGE_UP);
  assert.equal(await active(), last - 1);
  await chord(d, Key.CONTROL, Key.PAGE_DOWN);
  assert.equal(await active(), last);
  await chord(d, Key.CONTROL, Key.PAGE_DOWN);
  assert.equal(await active(), 0, 'wraps to the first');
  await chord(d, Key.ALT, '2');
  assert.equal(await active(), 1);
  await chord(d, Key.CONTROL, Key.SHIFT, 't');
  await waitInPage(d, `return state.sessionOrder.length === arguments[0] &&
    !state.activeSessionID.startsWith('pending-') && state.sessionOrder.indexOf(state.activeSessionID) === arguments[0] - 1;`,
  15000, 'a new local tab', order.length + 1);
  const opened = await d.executeScript('return state.activeSessionID;');
  await waitInPage(d, `return ${terminalText}(arguments[0]).trim() !== '';`, 15000, 'its prompt', opened);
  await d.executeScript('activeSession().term.focus();');
  await chord(d, Key.CONTROL, Key.SHIFT, 'w');
  await waitInPage(d, 'return !state.sessions.has(arguments[0]);', 10000, 'the tab closed', opened);
});

test('selected text becomes the primary selection; states show in Chinese', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  await runAndWait(d, id, 'clear; echo primary-$((6*7))-text');
  const at = await findOnScreen(d, id, 'primary-42-text');
  await d.executeScript('state.sessions.get(arguments[0]).term.select(arguments[1], arguments[2], 15);', id, at.col, at.row);
  const primary = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
    setTimeout(() => window.vantrelRuntime.clipboardRead('primary').then(done, (e) => done('error ' + e)), 400);`);
  assert.equal(primary, 'primary-42-text');

  await d.executeScript('toggleLanguage();');
  try {
    const word = await d.executeScript(`const tab = document.querySelector('.session-tab[data-session-id="' + arguments[0] + '"] .session-tab-status');
      return tab ? tab.textContent : null;`, id);
    assert.equal(word, '运行中');
  } finally {
    await d.executeScript('toggleLanguage();');
  }
});

test('the font size chosen in the settings survives a restart', async () => {
  let d = app.driver;
  await d.executeScript('openSettingsDialog();');
  await waitInPage(d, 'return document.getElementById("settingsDialog").open;', 5000, 'the settings dialog');
  await d.executeScript(`document.getElementById('terminalFontSize').value = '17';
    document.getElementById('terminalTheme').value = 'light';`);
  await d.findElement({ id: 'saveSettings' }).click();
  await waitUntilStored((s) => s.fontSize === 17 && s.theme === 'light');

  await app.quit();
  app = await launch(app.home);
  d = app.driver;
  const id = await openLocalTab(d);
  const look = await d.executeScript(`const s = state.sessions.get(arguments[0]);
    return { size: s.term.options.fontSize, bg: s.term.options.theme.background,
             light: document.getElementById('terminalHosts').classList.contains('light') };`, id);
  assert.deepEqual(look, { size: 17, bg: '#fbfcfe', light: true });
});
