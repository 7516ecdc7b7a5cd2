// The page in the real app: local terminal tabs, output, exit, resizing,
// clipboard keys, a flood of output, the generic dialog and the language.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Key, By } from 'selenium-webdriver';
import { startEnv, launchApp, waitInPage, sleep } from './harness.mjs';
import { installCallLog, installStallProbe, terminalText, openLocalTab, typeInto, textOf } from './page_helpers.mjs';

let env;
let app;
before(async () => {
  env = await startEnv();
  // A known shell with a quiet prompt, so the output is easy to read back.
  app = await launchApp(env, { extraEnv: { SHELL: '/bin/bash', PS1: '$ ', TERM: 'xterm-256color' } });
  await app.driver.manage().window().setRect({ width: 1360, height: 860 });
  await installCallLog(app.driver);
});
after(async () => {
  await app?.quit();
  await env?.stop();
});

test('a local tab runs a command and shows its output; a second tab can be selected', async () => {
  const d = app.driver;
  assert.equal(await textOf(d, 'status'), 'Ready · https://vantrel.dev');
  assert.equal(await d.executeScript('return document.getElementById("sessionTabsBar").hidden'), true);

  const first = await openLocalTab(d);
  await typeInto(d, 'echo hello\n');
  await waitInPage(d, `return /^hello\\s*$/m.test(${terminalText}(arguments[0]));`, 10000, '"hello" in the terminal', first);
  // The status line names the session by its short id.
  assert.equal(await textOf(d, 'status'), 'Session ' + first.slice(0, 8));

  const second = await openLocalTab(d);
  assert.notEqual(first, second);
  const tabs = await d.findElements(By.css('#sessionTabs .session-tab'));
  assert.equal(tabs.length, 2);
  assert.equal(await d.executeScript('return state.activeSessionID'), second);

  await tabs[0].click();
  const shown = await d.executeScript(`
    return { active: state.activeSessionID,
      hosts: [...document.querySelectorAll('#terminalHosts .terminal-host')]
        .filter(h => getComputedStyle(h).display !== 'none').map(h => h.id),
      tabActive: document.querySelector('#sessionTabs .session-tab.active').dataset.sessionId };`);
  assert.deepEqual(shown, { active: first, hosts: ['terminal-' + first], tabActive: first });
});

// The page is modules: what it shares goes through imports, and the window
// shell's questions through vantrelRuntime.provide. Names beginning with
// "__" are the shell's internals and the tests' own objects.
test('the page puts nothing on window beyond what the window shell defines', async () => {
  const added = await app.driver.executeScript(`const frame = document.createElement('iframe');
    document.body.appendChild(frame);
    const blank = new Set(Object.getOwnPropertyNames(frame.contentWindow));
    frame.remove();
    return Object.getOwnPropertyNames(window).filter((name) => !blank.has(name) && !name.startsWith('__')).sort();`);
  assert.deepEqual(added, ['vantrelBridge', 'vantrelRuntime']);
});

test('exit closes a local tab and reports the exit code', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  await typeInto(d, 'exit\n');
  await waitInPage(d, 'return !state.sessions.has(arguments[0]);', 10000, 'tab removed', id);
  assert.equal(await textOf(d, 'status'), 'Exited with 0');
  assert.equal(await d.findElements(By.id('terminal-' + id)).then((l) => l.length), 0);
});

test('resizing the window sends one ResizeTerminal after the last change, and stty agrees', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  await sleep(500); // let the opening fits settle
  await d.executeScript(`
    window.__resizeEvents = [];
    window.addEventListener('resize', () => window.__resizeEvents.push(performance.now()));
    window.__calls.length = 0;`);
  for (const [w, h] of [[1200, 800], [1100, 760], [1300, 820], [1240, 780]]) {
    await d.manage().window().setRect({ width: w, height: h });
    await sleep(30);
  }
  await sleep(900);
  const { calls, resizes } = await d.executeScript(`
    return { calls: window.__calls.filter(c => c.m === 'ResizeTerminal'), resizes: window.__resizeEvents };`);
  const detail = JSON.stringify({ calls, resizes });
  const lastResize = resizes[resizes.length - 1];
  // WebDriver cannot always resize faster than every 120 ms; what must hold is
  // that no size goes out sooner than the debounce after a change, and that
  // after the last change exactly one goes out, about 120 ms later.
  const after = calls.filter((c) => c.at > lastResize);
  assert.equal(after.length, 1, detail);
  for (const c of calls) {
    const prev = Math.max(...resizes.filter((r) => r < c.at));
    assert.ok(c.at - prev >= 110, `ResizeTerminal ${(c.at - prev).toFixed(0)} ms after a change: ${detail}`);
    assert.ok(!resizes.some((r, i) => i > 0 && resizes[i - 1] < c.at && r > c.at && r - resizes[i - 1] < 110),
      `a size went out between two quick changes: ${detail}`);
  }
  const [sid, cols, rows] = after[0].args;
  assert.equal(sid, id);
  const delay = after[0].at - lastResize;
  assert.ok(delay >= 110 && delay < 600, `ResizeTerminal ${delay.toFixed(0)} ms after the last resize`);
  const grid = await d.executeScript('const s = state.sessions.get(arguments[0]); return [s.term.cols, s.term.rows];', id);
  assert.deepEqual(grid, [cols, rows]);

  await typeInto(d, 'stty size\n');
  const text = await waitInPage(
    d,
    `const t = ${terminalText}(arguments[0]); return /^\\d+ \\d+\\s*$/m.test(t) ? t : null;`,
    10000, 'stty output', id,
  );
  const m = /^(\d+) (\d+)\s*$/m.exec(text);
  assert.deepEqual([Number(m[2]), Number(m[1])], [cols, rows]);
  await d.manage().window().setRect({ width: 1360, height: 860 });
});

test('Ctrl+Shift+C copies the selection and Ctrl+Shift+V pastes it', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  await typeInto(d, 'echo copy-me-$((6*7))\n');
  await waitInPage(d, `return /^copy-me-42\\s*$/m.test(${terminalText}(arguments[0]));`, 10000, 'echo output', id);
  // Select "copy-me-42" on its output line through the widget.
  await d.executeScript(`
    const s = state.sessions.get(arguments[0]); const b = s.term.buffer.active;
    for (let i = b.length - 1; i >= 0; i--) {
      if (b.getLine(i).translateToString(true).trim() === 'copy-me-42') { s.term.select(0, i, 10); break; }
    }`, id);
  await d.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('c').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
  await waitInPage(d, 'return document.getElementById("status").textContent === "Copied";', 5000, 'Copied');
  const clip = await d.executeAsyncScript('const done = arguments[0]; window.vantrelRuntime.clipboardRead().then(done, (e) => done("ERR " + e));');
  assert.equal(clip, 'copy-me-42');

  await typeInto(d, 'echo pasted-');
  await d.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('v').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
  await waitInPage(d, 'return document.getElementById("status").textContent === "Pasted";', 5000, 'Pasted');
  await typeInto(d, '\n');
  await waitInPage(d, `return /^pasted-copy-me-42\\s*$/m.test(${terminalText}(arguments[0]));`, 10000, 'pasted echo', id);

  // Without a selection the status line says so; nothing is written.
  await d.executeScript('state.sessions.get(arguments[0]).term.clearSelection();', id);
  await d.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('c').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
  await waitInPage(d, 'return document.getElementById("status").textContent === "No terminal selection";', 5000, 'no selection');
});

test('a selection follows output that scrolls, and its highlight goes when it is cleared', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  await typeInto(d, 'seq 1 60; echo mark-$((1+1)); sleep 1; seq 1 5\n');
  await waitInPage(d, `return /^mark-2\\s*$/m.test(${terminalText}(arguments[0]));`, 10000, 'mark', id);
  // The highlight's top edge, in pixels within the terminal, or null.
  const highlightTop = () => d.executeScript(`
    const s = state.sessions.get(arguments[0]);
    const boxes = s.host.querySelectorAll('.xterm-selection div');
    return boxes.length ? Math.round(boxes[0].getBoundingClientRect().top) : null;`, id);
  await d.executeScript(`
    const s = state.sessions.get(arguments[0]); const b = s.term.buffer.active;
    for (let i = b.length - 1; i >= 0; i--) {
      if (b.getLine(i).translateToString(true).trim() === 'mark-2') { s.term.select(0, i, 6); break; }
    }`, id);
  await waitInPage(d, `return state.sessions.get(arguments[0]).host.querySelectorAll('.xterm-selection div').length > 0;`,
    2000, 'highlight', id);
  const before = await highlightTop();
  // seq prints 5 lines after the selection was made: the screen scrolls and
  // the highlight moves up with its line.
  await waitInPage(d, `return /^5\\s*$/m.test(${terminalText}(arguments[0]).split('mark-2')[1] || '');`, 10000, 'seq after mark', id);
  const cell = await d.executeScript('return state.sessions.get(arguments[0]).term._core._renderService.dimensions.css.cell.height;', id);
  await waitInPage(d, `const s = state.sessions.get(arguments[0]);
    const boxes = s.host.querySelectorAll('.xterm-selection div');
    return boxes.length && Math.round(boxes[0].getBoundingClientRect().top) < arguments[1] - 4 * arguments[2];`,
  3000, 'highlight moved up with its line', id, before, cell);
  await d.executeScript('state.sessions.get(arguments[0]).term.clearSelection();', id);
  await waitInPage(d, `return state.sessions.get(arguments[0]).host.querySelectorAll('.xterm-selection div').length === 0;`,
    3000, 'highlight gone', id);
});

// Each hook in terminal/xterm_internals.js quietly keeps the widget's own
// behaviour when the private field it relies on is gone, so an xterm.js
// version that moved one would only show as a slower page. This names the
// hook that lost its hold.
test('every reach into xterm.js internals still takes hold on a live widget', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  const held = await d.executeScript(`const term = state.sessions.get(arguments[0]).term;
    const core = term._core || {};
    // Replaced by the page: an own function other than the class's method.
    const wrapped = (o, name) => !!o && typeof o[name] === 'function' && o[name] !== Object.getPrototypeOf(o)[name];
    const callable = (o, name) => !!o && typeof o[name] === 'function';
    return {
      coalesceViewportSync: wrapped(core._viewport, '_sync'),
      coalesceTextAreaSync: wrapped(core, '_syncTextArea'),
      skipIdleSelectionRedraw: wrapped(core._selectionService, 'refresh'),
      parseNextWriteAtOnce: callable(core._writeBuffer, 'handleUserInput'),
      onUserInput: callable(core.coreService, 'onUserInput'),
      measuredCellSize: measuredCellSize(term) !== null,
    };`, id);
  assert.deepEqual(held, {
    coalesceViewportSync: true,
    coalesceTextAreaSync: true,
    skipIdleSelectionRedraw: true,
    parseNextWriteAtOnce: true,
    onUserInput: true,
    measuredCellSize: true,
  });
});

test('a 10 MB flood keeps the page responsive and reports the backlog', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  await installStallProbe(d, id);
  const started = Date.now();
  await typeInto(d, "yes 'flood 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ' | head -c 10000000; echo FLOOD-$((40+2))\n");
  await waitInPage(d, 'return window.__probe.sawEnd && window.__probe.drained();', 120000, 'flood drawn', id);
  const r = await d.executeScript('window.__probe.stop(); return window.__probe.report();');
  const seconds = (Date.now() - started) / 1000;
  console.log(`# flood 10 MB: ${seconds.toFixed(1)} s, longest script-thread stall ${r.maxGap.toFixed(1)} ms, ` +
    `largest backlog ${(r.maxBacklog / 1048576).toFixed(1)} MiB, backlog texts ${r.backlogTexts}`);
  // Every pass that ended with more than 2 MiB waiting showed the backlog text.
  assert.deepEqual(r.missedWarnings, 0);
  if (r.maxBacklog > 2 * 1024 * 1024) assert.ok(r.backlogTexts > 0, 'outputBacklog text shown');
  // A hang (a pass that ignores its budget, a whole backlog written at once)
  // shows as a stall of seconds; the 50 ms target is the page-draw bench's.
  assert.ok(r.maxGap < 1500, `longest stall ${r.maxGap.toFixed(0)} ms`);
  // Once the output stops, the screen shows its end (the flood's repaint
  // bracket is closed) and the backlog text has left the status line.
  await waitInPage(d, `const s = state.sessions.get(arguments[0]);
    return /FLOOD-42/.test(s.host.querySelector('.xterm-rows').textContent) &&
      !document.getElementById('status').textContent.startsWith('Output backlog');`, 2000, 'end of the flood on screen', id);
  // The page still answers the keyboard: the widget takes a command at once.
  await typeInto(d, 'echo after-$((1+1))\n');
  await waitInPage(d, `return /^after-2\\s*$/m.test(${terminalText}(arguments[0]));`, 10000, 'prompt after flood', id);
});

test('a tab flooded in the background takes all of its output and shows the end when selected', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  await typeInto(d, "yes 'background 0123456789 abcdefghijklmnopqrstuvwxyz' | head -c 5000000; echo BG-$((40+2))\n");
  // Another tab takes the window while the first one floods: the first
  // one's widget cannot draw, and its output must not wait for a drawing.
  const other = await openLocalTab(d);
  assert.notEqual(other, id);
  await waitInPage(d, `const s = state.sessions.get(arguments[0]);
    const b = s.term.buffer.active;
    let end = false;
    for (let i = Math.max(0, b.length - 60); i < b.length; i++) if (/BG-42\\s*$/.test(b.getLine(i).translateToString(true))) end = true;
    return end && s.pendingTerminal.length === 0 && s.widgetInflight === 0;`, 60000, 'background flood parsed', id);
  await d.executeScript(`document.querySelector('#sessionTabs .session-tab[data-session-id="' + arguments[0] + '"]').click();`, id);
  await waitInPage(d, `const s = state.sessions.get(arguments[0]);
    return /BG-42/.test(s.host.querySelector('.xterm-rows').textContent) && !s.term.modes.synchronizedOutputMode;`,
  3000, 'end of the background flood on screen', id);
  await typeInto(d, 'echo fore-$((1+1))\n');
  await waitInPage(d, `return /^fore-2\\s*$/m.test(${terminalText}(arguments[0]));`, 10000, 'prompt after the background flood', id);
});

test('the generic dialog answers Enter, Escape, the close button and clicks as specified', async () => {
  const d = app.driver;
  const ask = (script) => d.executeScript(`window.__answer = undefined; (${script}).then((a) => { window.__answer = a; });`);
  const answer = () => waitInPage(d, 'return window.__answer !== undefined ? { v: window.__answer } : null;', 5000, 'dialog answer');
  const overlayHidden = () => d.executeScript('return document.getElementById("appDialogOverlay").hidden;');

  // Prompt: the field has the focus with its text selected; Enter confirms untrimmed.
  await ask('promptDialog("Folder name", "  draft  ", { title: "New folder" })');
  await waitInPage(d, 'return document.activeElement && document.activeElement.id === "appDialogInput";', 5000, 'field focus');
  assert.equal(await textOf(d, 'appDialogTitle'), 'New folder');
  await d.actions().sendKeys(Key.END, ' x ', Key.ENTER).perform();
  assert.deepEqual(await answer(), { v: '  draft   x ' });
  assert.equal(await overlayHidden(), true);

  // Prompt: Escape, the close button and a click on the darkened area answer none.
  for (const how of ['escape', 'close', 'overlay']) {
    await ask('promptDialog("Name?")');
    await waitInPage(d, 'return document.activeElement && document.activeElement.id === "appDialogInput";', 5000, 'field focus');
    if (how === 'escape') await d.actions().sendKeys(Key.ESCAPE).perform();
    if (how === 'close') await d.findElement(By.id('appDialogClose')).click();
    if (how === 'overlay') {
      // A click inside the panel answers nothing; one on the overlay cancels.
      await d.findElement(By.id('appDialogMessage')).click();
      await sleep(150);
      assert.equal(await d.executeScript('return window.__answer === undefined;'), true, 'click inside the panel');
      await d.actions().move({ x: 8, y: 8 }).click().perform();
    }
    assert.deepEqual(await answer(), { v: null }, how);
  }

  // Confirmation: the confirm button has the focus, so Enter confirms; Escape answers false.
  await ask('confirmDialog("Delete it?")');
  await waitInPage(d, 'return document.activeElement && document.activeElement.id === "appDialogConfirm";', 5000, 'confirm focus');
  assert.equal(await d.executeScript('return document.getElementById("appDialogInput").hidden;'), true);
  await d.actions().sendKeys(Key.ENTER).perform();
  assert.deepEqual(await answer(), { v: true });
  await ask('confirmDialog("Delete it?", { confirmLabel: "Delete", cancelLabel: "Keep" })');
  await waitInPage(d, 'return document.activeElement && document.activeElement.id === "appDialogConfirm";', 5000, 'confirm focus');
  assert.equal(await textOf(d, 'appDialogConfirm'), 'Delete');
  assert.equal(await textOf(d, 'appDialogCancel'), 'Keep');
  await d.actions().sendKeys(Key.ESCAPE).perform();
  assert.deepEqual(await answer(), { v: false });

  // A second question asked while one is open waits for the first answer.
  await d.executeScript(`window.__answers = [];
    confirmDialog("one").then((a) => window.__answers.push(['one', a]));
    confirmDialog("two").then((a) => window.__answers.push(['two', a]));`);
  await waitInPage(d, 'return document.activeElement && document.activeElement.id === "appDialogConfirm";', 5000, 'first question');
  assert.equal(await textOf(d, 'appDialogMessage'), 'one');
  await d.actions().sendKeys(Key.ESCAPE).perform();
  await waitInPage(d, 'return document.getElementById("appDialogMessage").textContent === "two" && !document.getElementById("appDialogOverlay").hidden;', 5000, 'second question');
  await d.findElement(By.id('appDialogConfirm')).click();
  await waitInPage(d, 'return window.__answers.length === 2;', 5000, 'both answers');
  assert.deepEqual(await d.executeScript('return window.__answers;'), [['one', false], ['two', true]]);
});

test('the language switches to Chinese and survives a restart', async () => {
  const d = app.driver;
  await d.findElement(By.id('languageToggle')).click();
  const zh = await d.executeScript(`return { lang: document.documentElement.lang, button: document.getElementById('languageToggle').textContent,
    title: document.title, local: document.getElementById('localTerminal').textContent,
    stored: localStorage.getItem('vantrel-terminal-locale'),
    versions: [...document.querySelectorAll('[data-app-version]')].map(e => e.textContent) };`);
  assert.deepEqual(zh, {
    lang: 'zh-CN', button: 'EN', title: 'Vantrel 终端', local: '本地终端', stored: 'zh',
    versions: ['v1.0', 'v1.0', 'v1.0'],
  });

  // The tabs of the earlier tests are not reopened: the page starts empty.
  await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
    callBridge('UpdateSettings', { ...state.settings, restoreSessions: false }).then(() => done(), done);`);
  const home = app.home;
  await app.quit();
  app = await launchApp(env, { home, extraEnv: { SHELL: '/bin/bash' } });
  const d2 = app.driver;
  await waitInPage(d2, 'return document.getElementById("languageToggle").textContent === "EN";', 10000, 'Chinese after restart');
  const after = await d2.executeScript(`return { lang: document.documentElement.lang, status: document.getElementById('status').textContent,
    collapsed: document.getElementById('sidebar').classList.contains('collapsed') };`);
  assert.deepEqual(after, { lang: 'zh-CN', status: '就绪 · https://vantrel.dev', collapsed: false });
  // Back to English for whoever runs next with this home.
  await d2.findElement(By.id('languageToggle')).click();
  assert.equal(await d2.executeScript('return localStorage.getItem("vantrel-terminal-locale")'), 'en');
});
