// The file panel with the window shell's native parts, driven as a user
// would with xdotool under Xvfb, against a real OpenSSH server on 127.0.0.1
// and the real keyring: a file dragged from another X client (a small GTK
// window offering text/uri-list, as a file manager does) onto the remote
// pane uploads it, with the overwrite question answered both ways; and a
// download through the menu goes through GTK's own save dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { startEnv, launchApp, waitInPage, waitUntil, sleep, repoRoot } from './harness.mjs';
import { openSshProfileTab } from './page_helpers.mjs';
import { Sshd, TEST_USER, testUserPassword, liveServerMissing } from './sshd.mjs';

const whyNot = (() => {
  const server = liveServerMissing();
  if (server) return server;
  try {
    execFileSync('sh', ['-c', 'command -v xdotool'], { stdio: 'ignore' });
  } catch {
    return 'needs xdotool (scripts/setup.sh)';
  }
  try {
    execFileSync('/usr/bin/python3', ['-c', 'import gi; gi.require_version("Gtk", "3.0")'], { stdio: 'ignore' });
  } catch {
    return 'needs python3-gi and gir1.2-gtk-3.0 (scripts/setup.sh)';
  }
  return '';
})();
const live = { skip: whyNot || false };

let env;
let app;
let d;
let sshd;
let remoteRoot = '';
let remoteRel = '';
let src = '';

before(async () => {
  if (whyNot) return;
  env = await startEnv();
  app = await launchApp(env, { extraEnv: { SHELL: '/bin/bash' } });
  d = app.driver;
  await d.manage().window().setRect({ x: 0, y: 0, width: 1360, height: 860 });
  sshd = new Sshd();
  await sshd.start();
  const home = '/home/' + TEST_USER;
  const { uid, gid } = fs.statSync(home);
  remoteRel = 'vt-files-native-' + process.pid + '-' + Date.now().toString(36);
  remoteRoot = path.join(home, remoteRel);
  fs.mkdirSync(remoteRoot);
  fs.chownSync(remoteRoot, uid, gid);
  fs.writeFileSync(path.join(remoteRoot, 'report.txt'), 'on the server\n');
  fs.chownSync(path.join(remoteRoot, 'report.txt'), uid, gid);
  src = fs.mkdtempSync(path.join(app.home, 'desktop-'));
});
after(async () => {
  await app?.quit();
  await env?.stop();
  await sshd?.dispose();
  if (remoteRoot) fs.rmSync(remoteRoot, { recursive: true, force: true });
});

function xdo(...args) {
  return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: env.display }, encoding: 'utf8' }).trim();
}

async function windowNamed(title, timeoutMs = 10000) {
  return waitUntil(() => {
    try {
      return xdo('search', '--onlyvisible', '--name', `^${title}$`).split('\n').filter(Boolean)[0] || null;
    } catch {
      return null; // none yet: xdotool exits 1
    }
  }, timeoutMs, `window "${title}"`);
}

function geometry(win) {
  return Object.fromEntries(xdo('getwindowgeometry', '--shell', win).split('\n')
    .map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
}

const status = () => d.executeScript('return document.getElementById("status").textContent;');
const waitStatus = (text, timeout = 15000) => waitInPage(d,
  'return document.getElementById("status").textContent === arguments[0];', timeout, `status "${text}"`, text);

async function answerDialog(yes) {
  await waitInPage(d, 'return !document.getElementById("appDialogOverlay").hidden;', 15000, 'question shown');
  const title = await d.executeScript('return document.getElementById("appDialogTitle").textContent;');
  await d.findElement(By.id(yes ? 'appDialogConfirm' : 'appDialogCancel')).click();
  return title;
}

// Drags the given local files from a GTK window of another program onto the
// middle of the remote pane's list, with the pointer, as a hand does.
async function dropFromDesktop(files) {
  const appWin = await windowNamed('Vantrel Terminal');
  const at = geometry(appWin);
  const target = await d.executeScript(`const r = document.querySelector('.sftp-list-wrap[data-pane="remote"]')
    .getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`);
  const source = spawn('/usr/bin/python3', [path.join(repoRoot, 'tests', 'e2e', 'drag_source.py'),
    String(Math.min(1500, at.X + at.WIDTH + 40)), '100', ...files],
  { env: { ...process.env, DISPLAY: env.display }, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  source.stdout.on('data', (b) => { out += b; });
  try {
    await waitUntil(() => out.includes('ready'), 10000, 'the drag source');
    const s = geometry(await windowNamed('vt-drag-source'));
    const from = [s.X + 40, s.Y + 40];
    const to = [at.X + target[0], at.Y + target[1]];
    xdo('mousemove', '--sync', String(from[0]), String(from[1]));
    await sleep(200);
    xdo('mousedown', '1');
    for (let i = 1; i <= 20; i++) {
      xdo('mousemove', String(Math.round(from[0] + ((to[0] - from[0]) * i) / 20)),
        String(Math.round(from[1] + ((to[1] - from[1]) * i) / 20)));
      await sleep(40);
    }
    for (let i = 0; i < 5; i++) {
      xdo('mousemove', String(to[0] + (i % 2)), String(to[1]));
      await sleep(80);
    }
    xdo('mouseup', '1');
    await waitUntil(() => out.includes('dropped'), 10000, 'the drag to end');
  } finally {
    source.kill('SIGTERM');
  }
}

test('files from the desktop upload onto the remote pane; a download asks GTK where to save', live, async () => {
  await openSshProfileTab(d, { name: 'Native files', port: sshd.port, username: TEST_USER,
    password: testUserPassword(), files: true });
  const listed = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
    loadPaneDir(activeSession(), 'remote', arguments[0]).then(() => done(''), (e) => done(errorText(e)));`, remoteRel);
  assert.equal(listed, '');

  // A new file and a folder, dropped together: both uploaded.
  fs.writeFileSync(path.join(src, 'dropped ✓.txt'), 'from the desktop\n');
  fs.mkdirSync(path.join(src, 'folder', 'deep'), { recursive: true });
  fs.writeFileSync(path.join(src, 'folder', 'deep', 'leaf.txt'), 'leaf\n');
  await dropFromDesktop([path.join(src, 'dropped ✓.txt'), path.join(src, 'folder')]);
  await waitInPage(d, `const names = activeSession().sftpState.remote.entries.map((e) => e.name);
    return names.includes('dropped ✓.txt') && names.includes('folder');`, 20000, 'both uploaded and listed');
  assert.equal(fs.readFileSync(path.join(remoteRoot, 'dropped ✓.txt'), 'utf8'), 'from the desktop\n');
  assert.equal(fs.readFileSync(path.join(remoteRoot, 'folder', 'deep', 'leaf.txt'), 'utf8'), 'leaf\n');

  // Onto an existing name: the question, declined, then accepted.
  fs.writeFileSync(path.join(src, 'report.txt'), 'from the desktop\n');
  await dropFromDesktop([path.join(src, 'report.txt')]);
  assert.equal(await answerDialog(false), 'Upload');
  await waitStatus('Operation canceled');
  assert.equal(fs.readFileSync(path.join(remoteRoot, 'report.txt'), 'utf8'), 'on the server\n');
  await dropFromDesktop([path.join(src, 'report.txt')]);
  await answerDialog(true);
  await waitStatus(`Directory loaded: ${remoteRel}`);
  assert.equal(fs.readFileSync(path.join(remoteRoot, 'report.txt'), 'utf8'), 'from the desktop\n');

  // Download: the menu entry opens GTK's save dialog with the file's name;
  // a whole path typed there receives the file.
  const saved = path.join(app.home, 'saved from server.txt');
  await d.executeScript('setStatus("");');
  await d.executeScript(`const s = activeSession(); const r = s.sftpState.remote;
    const i = r.entries.findIndex((e) => e.name === 'report.txt');
    const row = revealPaneRow(s, 'remote', i); const b = row.getBoundingClientRect();
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: b.left + 20, clientY: b.top + 5 }));`);
  await d.findElement(By.css('#contextMenu [data-action="download"]')).click();
  const chooser = await windowNamed('Save downloaded file');
  xdo('windowfocus', '--sync', chooser);
  await sleep(200);
  xdo('key', '--clearmodifiers', 'ctrl+a');
  await sleep(100);
  xdo('type', '--delay', '20', saved);
  // Return until the chooser closes: under load GTK may still be completing
  // the typed path when the first Return comes, and takes it for that.
  for (let i = 0; i < 5; i++) {
    await sleep(i === 0 ? 100 : 3000);
    let open = false;
    try {
      open = xdo('search', '--onlyvisible', '--name', '^Save downloaded file$').split('\n').includes(chooser);
    } catch {
      open = false; // xdotool exits 1 when nothing matches
    }
    if (!open) break;
    xdo('key', '--clearmodifiers', 'Return');
  }
  await waitInPage(d, 'return document.getElementById("status").textContent.startsWith("Directory loaded: ");', 20000,
    'download done and the local pane listed');
  assert.equal(fs.readFileSync(saved, 'utf8'), 'from the desktop\n');

  // Escape in the dialog cancels.
  await d.executeScript(`const s = activeSession(); const r = s.sftpState.remote;
    const row = revealPaneRow(s, 'remote', r.entries.findIndex((e) => e.name === 'report.txt'));
    const b = row.getBoundingClientRect();
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: b.left + 20, clientY: b.top + 5 }));`);
  await d.findElement(By.css('#contextMenu [data-action="download"]')).click();
  const again = await windowNamed('Save downloaded file');
  xdo('windowfocus', '--sync', again);
  await sleep(200);
  xdo('key', '--clearmodifiers', 'Escape');
  await waitStatus('Download canceled');
  assert.equal(await status(), 'Download canceled');
});
