// The window shell's native parts in the real app under Xvfb, driven as a
// user would with xdotool: GTK's own open and save dialogs behind
// PickUploadFile and PickDownloadPath, and a file dropped on the window from
// another X client (a small GTK window offering text/uri-list, as a file
// manager does), which reaches the page as "window:drop" with its path.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startEnv, launchApp, waitInPage, waitUntil, callBridge, sleep, repoRoot } from './harness.mjs';

const whyNoX = (() => {
  try {
    execFileSync('sh', ['-c', 'command -v xdotool'], { stdio: 'ignore' });
  } catch {
    return 'needs xdotool (scripts/setup.sh)';
  }
  return '';
})();
const whyNoSource = (() => {
  try {
    execFileSync('/usr/bin/python3', ['-c', 'import gi; gi.require_version("Gtk", "3.0")'], { stdio: 'ignore' });
  } catch {
    return 'needs python3-gi and gir1.2-gtk-3.0 (scripts/setup.sh)';
  }
  return '';
})();

let env;
let app;
let d;
let dir;
before(async () => {
  env = await startEnv();
  app = await launchApp(env);
  d = app.driver;
  await d.manage().window().setRect({ x: 0, y: 0, width: 1360, height: 860 });
  dir = fs.mkdtempSync(path.join(app.home, 'dialogs-'));
});
after(async () => {
  await app?.quit();
  await env?.stop();
});

function xdo(...args) {
  return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: env.display }, encoding: 'utf8' }).trim();
}

// The visible window with exactly this title, once it is there.
async function windowNamed(title, timeoutMs = 10000) {
  return waitUntil(() => {
    try {
      const ids = xdo('search', '--onlyvisible', '--name', `^${title}$`).split('\n').filter(Boolean);
      return ids[0] || null;
    } catch {
      return null; // none yet: xdotool exits 1
    }
  }, timeoutMs, `window "${title}"`);
}

async function windowGone(id, title, timeoutMs = 10000) {
  await waitUntil(() => {
    try {
      return !xdo('search', '--onlyvisible', '--name', `^${title}$`).split('\n').includes(id);
    } catch {
      return true; // no such window at all
    }
  }, timeoutMs, `window ${id} to close`);
}

function visibleWindows() {
  try {
    return xdo('search', '--onlyvisible', '--name', '').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

// A visible window that was not among `known`.
async function newWindow(known) {
  return waitUntil(() => visibleWindows().find((w) => !known.includes(w)) || null, 10000, 'a new window');
}

// Types into a window that has the keyboard.
async function typeInto(win, ...steps) {
  xdo('windowfocus', '--sync', win);
  await sleep(150);
  for (const step of steps) {
    if (step.key) xdo('key', '--clearmodifiers', step.key);
    else xdo('type', '--delay', '20', step);
    await sleep(120);
  }
}

// Presses Return in a chooser until the call is answered. Under load GTK
// may still be completing the typed path in its location field when the
// first Return comes, and takes that one for the completion.
async function confirmUntilAnswered(win, title, call) {
  for (let i = 0; i < 5; i++) {
    await typeInto(win, { key: 'Return' });
    const deadline = Date.now() + 3000;
    while (Date.now() < deadline) {
      if (await call.settled()) return call.result();
      await sleep(100);
    }
    if (!visibleWindows().includes(win)) break;
  }
  return call.result();
}

// Starts a bridge call in the page without waiting; `settled()` reads its outcome.
async function startCall(name, method, ...args) {
  await d.executeScript(`window.__picks = window.__picks || {};
    const [name, m, a] = arguments;
    delete window.__picks[name];
    window.vantrelBridge[m](...a).then((v) => { window.__picks[name] = { ok: true, value: v }; },
      (e) => { window.__picks[name] = { ok: false, value: e }; });`, name, method, args);
  return {
    settled: () => d.executeScript('return (window.__picks || {})[arguments[0]] || null;', name),
    result: () => waitInPage(d, 'return (window.__picks || {})[arguments[0]] || null;', 10000, name, name),
  };
}

test('the save dialog: default name, a typed path, cancel, and the question before replacing',
  { skip: whyNoX || false }, async () => {
    // A chosen path comes back; the default name is offered.
    const target = path.join(dir, 'chosen name.txt');
    let call = await startCall('save', 'PickDownloadPath', 'report 2024.txt');
    let win = await windowNamed('Save downloaded file');
    // While the dialog waits, other calls are answered.
    const other = await callBridge(d, 'GetSettings');
    assert.equal(other.ok, true);
    assert.equal(await call.settled(), null);
    // A second dialog while one is open is refused, and the first stays.
    assert.deepEqual(await callBridge(d, 'PickUploadFile'), { ok: false, value: 'a file dialog is already open' });
    // The name field holds the default name: accepted as it is.
    await typeInto(win, { key: 'Return' });
    const accepted = await call.result();
    assert.equal(accepted.ok, true);
    assert.ok(path.isAbsolute(accepted.value) && path.basename(accepted.value) === 'report 2024.txt', accepted.value);
    await windowGone(win, 'Save downloaded file');

    // GTK selects the name without its extension; select all and type a
    // whole path instead.
    call = await startCall('typed', 'PickDownloadPath', 'report 2024.txt');
    win = await windowNamed('Save downloaded file');
    await typeInto(win, { key: 'ctrl+a' }, target);
    assert.deepEqual(await confirmUntilAnswered(win, 'Save downloaded file', call), { ok: true, value: target });
    await windowGone(win, 'Save downloaded file');

    // Escape cancels: an empty path and no error.
    call = await startCall('cancel', 'PickDownloadPath', 'x.bin');
    win = await windowNamed('Save downloaded file');
    await typeInto(win, { key: 'Escape' });
    assert.deepEqual(await call.result(), { ok: true, value: '' });
    await windowGone(win, 'Save downloaded file');

    // An existing file: GTK asks before replacing; declining keeps the
    // dialog open, accepting answers with the path.
    fs.writeFileSync(target, 'old');
    call = await startCall('replace', 'PickDownloadPath', 'unused.txt');
    win = await windowNamed('Save downloaded file');
    const shown = visibleWindows();
    await typeInto(win, { key: 'ctrl+a' }, target, { key: 'Return' });
    // GTK's question is a window of its own, above the chooser.
    let question = await newWindow(shown);
    assert.equal(await call.settled(), null, 'answered before the replace question');
    // Escape declines: back to the chooser, nothing answered yet.
    xdo('key', '--clearmodifiers', 'Escape');
    await waitUntil(() => !visibleWindows().includes(question), 10000, 'the question to close');
    assert.equal(await call.settled(), null);
    await typeInto(win, { key: 'Return' });
    question = await newWindow(shown);
    // Alt+R: the question's "Replace" button.
    xdo('key', '--clearmodifiers', 'alt+r');
    assert.deepEqual(await call.result(), { ok: true, value: target });
    assert.equal(fs.readFileSync(target, 'utf8'), 'old', 'the dialog itself writes nothing');
  });

test('the open dialog answers with the chosen file, or nothing when cancelled', { skip: whyNoX || false }, async () => {
  const file = path.join(dir, '.hidden dir', 'upload me.txt');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, 'x');
  let call = await startCall('open', 'PickUploadFile');
  let win = await windowNamed('Select file to upload');
  // Ctrl+L opens the location field of the chooser.
  await typeInto(win, { key: 'ctrl+l' }, file);
  assert.deepEqual(await confirmUntilAnswered(win, 'Select file to upload', call), { ok: true, value: file });
  await windowGone(win, 'Select file to upload');

  call = await startCall('open-cancel', 'PickUploadFile');
  win = await windowNamed('Select file to upload');
  await typeInto(win, { key: 'Escape' });
  assert.deepEqual(await call.result(), { ok: true, value: '' });
});

test('a file dropped from another X client reaches the page with its local path',
  { skip: whyNoX || whyNoSource || false }, async () => {
    const file = path.join(dir, 'dropped file ✓ 100%.txt');
    const second = path.join(dir, 'second');
    fs.writeFileSync(file, 'dropped');
    fs.mkdirSync(second, { recursive: true });
    // The page records "window:drop" events, and the DOM drop that WebKit
    // still delivers (a page that accepts drops says so on dragover).
    await d.executeScript(`window.__drops = []; window.__domDrops = [];
      window.vantrelRuntime.subscribe('window:drop', (p) => window.__drops.push(p));
      document.addEventListener('dragover', (e) => e.preventDefault());
      document.addEventListener('drop', (e) => { e.preventDefault();
        window.__domDrops.push({ files: e.dataTransfer.files.length, types: Array.from(e.dataTransfer.types), items: e.dataTransfer.items.length, uris: e.dataTransfer.getData('text/uri-list'), x: e.clientX, y: e.clientY }); });`);

    const appWin = await windowNamed('Vantrel Terminal');
    const geo = xdo('getwindowgeometry', '--shell', appWin);
    const at = Object.fromEntries(geo.split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
    const source = spawn('/usr/bin/python3', [path.join(repoRoot, 'tests', 'e2e', 'drag_source.py'),
      String(at.X + at.WIDTH + 40 > 1700 ? 1500 : at.X + at.WIDTH + 40), '100', file, second],
    { env: { ...process.env, DISPLAY: env.display }, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    source.stdout.on('data', (b) => { out += b; });
    try {
      await waitUntil(() => out.includes('ready'), 10000, 'the drag source');
      const srcWin = await windowNamed('vt-drag-source');
      const src = Object.fromEntries(xdo('getwindowgeometry', '--shell', srcWin).split('\n')
        .map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
      const from = [src.X + 40, src.Y + 40];
      const to = [at.X + 700, at.Y + 420];
      xdo('mousemove', '--sync', String(from[0]), String(from[1]));
      await sleep(200);
      xdo('mousedown', '1');
      // A drag starts after some movement; then travel to the app's window.
      for (let i = 1; i <= 20; i++) {
        const x = Math.round(from[0] + ((to[0] - from[0]) * i) / 20);
        const y = Math.round(from[1] + ((to[1] - from[1]) * i) / 20);
        xdo('mousemove', String(x), String(y));
        await sleep(40);
      }
      // A moment over the target, moving a little, as a hand does.
      for (let i = 0; i < 5; i++) {
        xdo('mousemove', String(to[0] + (i % 2)), String(to[1]));
        await sleep(80);
      }
      xdo('mouseup', '1');
      await waitInPage(d, 'return window.__drops.length > 0;', 10000, 'window:drop');
      const [drop] = await d.executeScript('return window.__drops;');
      assert.deepEqual(drop.paths, [file, second]);
      // In the view's coordinates (the view fills the window).
      assert.ok(Math.abs(drop.x - (to[0] - at.X)) <= 2 && Math.abs(drop.y - (to[1] - at.Y)) <= 2, JSON.stringify(drop));
      // WebKit's own handling still gave the page its DOM drop, within a
      // second of the event (the file panel pairs the two). WebKitGTK lets
      // the page see no file of an outside drop: no "Files" type, no file
      // objects, and the file: addresses held back; that is why the event
      // exists.
      await waitInPage(d, 'return window.__domDrops.length > 0;', 1000, 'DOM drop');
      const [dom] = await d.executeScript('return window.__domDrops;');
      assert.ok(dom.types.includes('text/uri-list'), JSON.stringify(dom));
      assert.ok(Math.abs(dom.x - drop.x) <= 2 && Math.abs(dom.y - drop.y) <= 2, JSON.stringify([dom, drop]));
      assert.equal(await d.executeScript('return window.__drops.length;'), 1);
    } finally {
      source.kill('SIGTERM');
    }
  });

test('a drag the page starts itself is left to the page, whatever it carries', { skip: whyNoX || false }, async () => {
  // A page element whose drag carries a file address, dropped elsewhere on
  // the page: the page sees its own DOM drop, and the shell tells it of no
  // local path.
  await d.executeScript(`window.__drops = []; window.__domDrops = [];
    window.vantrelRuntime.subscribe('window:drop', (p) => window.__drops.push(p));
    const el = document.createElement('div');
    el.id = '__dragme';
    el.draggable = true;
    el.textContent = 'drag me';
    el.style.cssText = 'position:fixed;left:400px;top:300px;width:120px;height:60px;background:#fa0;z-index:99999';
    el.addEventListener('dragstart', (e) => e.dataTransfer.setData('text/uri-list', 'file:///etc/hostname'));
    document.body.appendChild(el);
    document.addEventListener('dragover', (e) => e.preventDefault());
    document.addEventListener('drop', (e) => { e.preventDefault(); window.__domDrops.push(Array.from(e.dataTransfer.types)); });`);
  try {
    const appWin = await windowNamed('Vantrel Terminal');
    const at = Object.fromEntries(xdo('getwindowgeometry', '--shell', appWin).split('\n')
      .map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
    const from = [at.X + 460, at.Y + 330];
    const to = [at.X + 800, at.Y + 500];
    xdo('mousemove', '--sync', String(from[0]), String(from[1]));
    await sleep(200);
    xdo('mousedown', '1');
    for (let i = 1; i <= 15; i++) {
      xdo('mousemove', String(Math.round(from[0] + ((to[0] - from[0]) * i) / 15)),
        String(Math.round(from[1] + ((to[1] - from[1]) * i) / 15)));
      await sleep(40);
    }
    for (let i = 0; i < 5; i++) {
      xdo('mousemove', String(to[0] + (i % 2)), String(to[1]));
      await sleep(80);
    }
    xdo('mouseup', '1');
    await waitInPage(d, 'return window.__domDrops.length > 0;', 10000, 'the page\'s own drop');
    await sleep(1000);
    assert.deepEqual(await d.executeScript('return window.__drops;'), []);
  } finally {
    await d.executeScript('document.getElementById("__dragme")?.remove();');
  }
});
