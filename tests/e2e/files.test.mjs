// The file panel of an SSH tab in the real app, against a real OpenSSH
// server on 127.0.0.1 (the test user's files, compared byte for byte on the
// server) and the real keyring of the test's session bus: both panes listed
// and walked, the editor (CRLF kept on save, typed text kept across
// listings, the question before unsaved text is dropped), the context menu
// actions with their questions, drag and drop between the panes and from
// the desktop, downloads through the save chooser, and keyboard use.
//
// The page's pure helpers (paths, dates, icons) are checked first, without
// a server.
//
// Screenshots: set VANTREL_E2E_SHOTS to a folder to get pictures of the
// panel at 1360x860 and 1040x680 in both languages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { startEnv, launchApp, waitInPage, waitUntil, screenshot, sleep } from './harness.mjs';
import { textOf, openSshProfileTab } from './page_helpers.mjs';
import { Sshd, TEST_USER, testUserPassword, liveServerMissing } from './sshd.mjs';

const shotsDir = process.env.VANTREL_E2E_SHOTS || '';
const whyNoServer = liveServerMissing();
const live = { skip: whyNoServer || false };

let env;
let app;
let d;
let sshd;
let remoteRoot = ''; // the test's folder in the test user's home, as seen on the server
let remoteRel = ''; // the same, relative to the server's starting directory
let localRoot = '';
let sessionID = '';
let testUid = 0;
let testGid = 0;

before(async () => {
  env = await startEnv();
  app = await launchApp(env, { extraEnv: { SHELL: '/bin/bash' } });
  d = app.driver;
  await d.manage().window().setRect({ width: 1360, height: 860 });
  localRoot = path.join(app.home, 'work');
  fs.mkdirSync(localRoot, { recursive: true });
  if (!whyNoServer) {
    sshd = new Sshd();
    await sshd.start();
    const home = '/home/' + TEST_USER;
    const st = fs.statSync(home);
    testUid = st.uid;
    testGid = st.gid;
    remoteRel = 'vt-files-' + process.pid + '-' + Date.now().toString(36);
    remoteRoot = path.join(home, remoteRel);
    remoteMkdir(remoteRoot);
  }
});
after(async () => {
  await app?.quit();
  await env?.stop();
  await sshd?.dispose();
  if (remoteRoot) fs.rmSync(remoteRoot, { recursive: true, force: true });
});

// ---------------------------------------------------------------------------
// Helpers

// Makes a folder on the server, every new level owned by the test user.
function remoteMkdir(dir) {
  const first = fs.mkdirSync(dir, { recursive: true });
  if (!first) return;
  for (let p = dir; p.length >= first.length; p = path.dirname(p)) fs.chownSync(p, testUid, testGid);
}

function remoteWrite(file, content) {
  fs.writeFileSync(file, content);
  fs.chownSync(file, testUid, testGid);
}

const status = () => textOf(d, 'status');

async function waitStatus(text, timeout = 15000) {
  await waitInPage(d, 'return document.getElementById("status").textContent === arguments[0];', timeout,
    `status "${text}"`, text);
}

// The pane's listed names in order, and its path.
const names = (side) => d.executeScript(
  'return activeSession().sftpState[arguments[0]].entries.map((e) => e.name);', side);
const panePath = (side) => d.executeScript('return activeSession().sftpState[arguments[0]].currentPath;', side);
const paneLoading = (side) => d.executeScript('return activeSession().sftpState[arguments[0]].loading;', side);

async function waitListed(side, name, present = true) {
  await waitInPage(d, `const s = activeSession().sftpState[arguments[0]];
    return !s.loading && s.entries.some((e) => e.name === arguments[1]) === arguments[2];`, 15000,
  `${name} ${present ? '' : 'not '}listed on the ${side} side`, side, name, present);
}

// Lists a path by typing it into the pane's path field.
async function goTo(side, target) {
  const input = await d.findElement(By.id(side + 'PathInput'));
  await input.click();
  await input.clear();
  await input.sendKeys(target, Key.ENTER);
  await waitInPage(d, `const s = activeSession().sftpState[arguments[0]];
    return !s.loading && s.currentPath === arguments[1];`, 15000, `${side} pane at ${target}`, side, target);
}

const rowOf = async (side, name) => {
  const row = await d.executeScript(`const s = activeSession().sftpState[arguments[0]];
    const i = s.entries.findIndex((e) => e.name === arguments[1]);
    return i < 0 ? null : revealPaneRow(activeSession(), arguments[0], i);`, side, name);
  if (!row) throw new Error(`no row ${name} on the ${side} side`);
  return row;
};

// The name of a row, scrolled into view: the element a user points at.
const labelOf = async (side, name) => d.executeScript(`const label = arguments[0].querySelector('.file-label');
  label.scrollIntoView({ block: 'center' }); return label;`, await rowOf(side, name));

// WebKit's automation counts clicks across double clicks, whatever lies
// between them: a second double click on the same spot arrives as clicks 3
// and 4 and fires no dblclick. The first double click at a spot is a real
// one; later ones are the double-click event the web view would send.
const doubleClickedAt = new Set();
async function doubleClickRow(side, name) {
  const label = await labelOf(side, name);
  const spot = await d.executeScript(`const r = arguments[0].getBoundingClientRect();
    return Math.round(r.left) + ',' + Math.round(r.top);`, label);
  if (!doubleClickedAt.has(spot)) {
    doubleClickedAt.add(spot);
    await d.actions().doubleClick(label).perform();
    return;
  }
  await d.executeScript(`const r = arguments[0].getBoundingClientRect();
    arguments[0].dispatchEvent(new MouseEvent('dblclick', { bubbles: true, cancelable: true, detail: 2,
      clientX: r.left + 5, clientY: r.top + 5 }));`, label);
}

// Opens the file menu on a row (or on the empty part of a list) and clicks
// the entry with the given action.
async function menuAction(side, name, action) {
  await d.executeScript(`const [side, row] = arguments;
    const target = row || document.querySelector('.sftp-list-wrap[data-pane="' + side + '"]');
    const r = target.getBoundingClientRect();
    target.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true,
      clientX: r.left + 20, clientY: r.bottom - 4 }));`, side, name === null ? null : await rowOf(side, name));
  const item = await d.findElement(By.css(`#contextMenu [data-action="${action}"]`));
  await item.click();
}

const menuActions = () => d.executeScript(
  'return [...document.querySelectorAll("#contextMenu .context-menu-item")].map((b) => b.dataset.action);');

async function dialogShown() {
  await waitInPage(d, 'return !document.getElementById("appDialogOverlay").hidden;', 10000, 'dialog shown');
  return {
    title: await textOf(d, 'appDialogTitle'),
    message: await textOf(d, 'appDialogMessage'),
    value: await d.executeScript('return document.getElementById("appDialogInput").value;'),
  };
}

// Answers the open dialog: true/false for a question, text (or null) for a prompt.
async function answerDialog(answer) {
  await dialogShown();
  if (typeof answer === 'string') {
    await d.executeScript(`const i = document.getElementById('appDialogInput');
      i.value = arguments[0];`, answer);
  }
  const yes = answer !== false && answer !== null;
  await d.findElement(By.id(yes ? 'appDialogConfirm' : 'appDialogCancel')).click();
  await waitInPage(d, 'return document.getElementById("appDialogOverlay").hidden;', 5000, 'dialog closed');
}

// Records the page's bridge calls from now on. While window.__chooser is
// set, it answers PickDownloadPath in place of the save chooser.
async function recordCalls() {
  await d.executeScript(`
    window.__fileCalls = [];
    if (window.__realBackend) return;
    window.__realBackend = backend;
    backend = () => {
      const real = window.__realBackend();
      const table = {};
      for (const name of Object.keys(real)) {
        table[name] = (...args) => { window.__fileCalls.push([name, ...args]); return real[name](...args); };
      }
      if (window.__chooser) {
        table.PickDownloadPath = (...args) => {
          window.__fileCalls.push(['PickDownloadPath', ...args]);
          return Promise.resolve(window.__chooser(...args));
        };
      }
      return table;
    };`);
}
// The file panel's calls: the window's own saving of its state for a restart
// (a folder look-up of the open tabs each second) runs meanwhile and is not
// the panel's doing.
const stateSaving = ['TerminalRestoreState', 'SaveWindowState', 'SaveScrollback'];
const calls = () => d.executeScript('return window.__fileCalls.map((c) => c[0]).filter((n) => !arguments[0].includes(n));',
  stateSaving);

// A drag between the page's own rows, with the DataTransfer that the row's
// dragstart filled, dropped on the other pane's list.
async function dragRow(fromSide, name, toSide) {
  await d.executeScript(`const [row, toSide] = arguments;
    const dt = new DataTransfer();
    row.dispatchEvent(new DragEvent('dragstart', { bubbles: true, cancelable: true, dataTransfer: dt }));
    const wrap = document.querySelector('.sftp-list-wrap[data-pane="' + toSide + '"]');
    wrap.dispatchEvent(new DragEvent('dragenter', { bubbles: true, cancelable: true, dataTransfer: dt }));
    wrap.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt }));
    window.__ringDuringDrag = wrap.closest('.sftp-pane').classList.contains('drop-target');
    wrap.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));`,
  await rowOf(fromSide, name), toSide);
}

// A drop from the desktop as the page sees it: a DOM drop without paths,
// and (unless paths is null) the window shell's "window:drop" event with
// the local paths, published `eventFirst` or after. WebKitGTK's DOM drop
// carries only the type of the address list; a drop carrying a file object
// (as other engines give) is made with `asFile`.
async function desktopDrop(side, paths, { eventFirst = false, gapMs = 150, asFile = false } = {}) {
  await d.executeAsyncScript(`const [side, paths, eventFirst, gapMs, asFile, done] = arguments;
    const publish = () => { if (paths) window.__vantrelInternal.events([['window:drop', { paths, x: 5, y: 5 }]]); };
    const drop = () => {
      const dt = new DataTransfer();
      if (asFile) dt.items.add(new File(['x'], 'dropped.txt', { type: 'text/plain' }));
      else dt.setData('text/uri-list', '# withheld by the web view');
      const wrap = document.querySelector('.sftp-list-wrap[data-pane="' + side + '"]');
      wrap.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt }));
      wrap.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
    };
    if (eventFirst) { publish(); setTimeout(() => { drop(); done(); }, gapMs); }
    else { drop(); setTimeout(() => { publish(); done(); }, gapMs); }`, side, paths, eventFirst, gapMs, asFile);
}

// Opens an SSH tab of the test's profile (made on first use).
const openSshTab = () => openSshProfileTab(d, { name: 'Files test', port: sshd.port, username: TEST_USER,
  password: testUserPassword() });

async function showFilePanel() {
  await d.findElement(By.css('#panelTabs [data-panel="sftp"]')).click();
  await waitInPage(d, `const s = activeSession().sftpState;
    return !s.local.loading && !s.remote.loading && s.remote.entries.length > 0 && s.local.currentPath !== '';`,
  20000, 'both panes listed');
}

// ---------------------------------------------------------------------------
// The page's helpers

test('path helpers, dates and icons', async () => {
  const cases = [
    // [function, arguments, expected]
    ['parentLocalPath', ['/home/ann/docs'], '/home/ann'],
    ['parentLocalPath', ['/home'], '/'],
    ['parentLocalPath', ['/'], '/'],
    ['parentLocalPath', ['C:\\Users\\ann'], 'C:/Users'],
    ['parentLocalPath', ['C:/Users'], 'C:/'],
    ['parentLocalPath', ['C:'], 'C:/'],
    // A bare relative name lies in the current directory, not below the root.
    ['parentLocalPath', ['docs'], '.'],
    ['parentLocalPath', ['docs/'], '.'],
    ['parentLocalPath', ['docs/sub'], 'docs'],
    ['parentLocalPath', ['./notes.txt'], '.'],
    ['parentRemotePath', ['/var/log'], '/var'],
    ['parentRemotePath', ['/var'], '/'],
    ['parentRemotePath', ['docs/sub'], 'docs'],
    ['parentRemotePath', ['docs'], '.'],
    ['parentRemotePath', ['~/x'], '~'],
    ['parentRemotePath', ['.'], '.'],
    ['parentRemotePath', [''], '.'],
    ['parentRemotePath', ['//var//log//'], '/var'],
    ['joinLocal', ['/home/ann/', '/notes'], '/home/ann/notes'],
    ['joinLocal', ['', 'notes'], 'notes'],
    ['joinLocal', ['C:', 'notes'], 'C:\\notes'],
    ['joinLocal', ['/', 'etc'], '/etc'],
    ['joinRemote', ['.', 'a'], 'a'],
    ['joinRemote', ['/', '/a'], '/a'],
    ['joinRemote', ['~', 'a'], '~/a'],
    ['joinRemote', ['/srv/', 'a'], '/srv/a'],
    ['basename', ['/srv/app/'], 'app'],
    ['basename', ['C:\\x\\y.txt'], 'y.txt'],
    ['basename', ['/'], ''],
    ['normalizePath', ['C:\\x\\'], 'C:/x'],
    ['normalizePath', [''], '/'],
    ['fileIconClass', [{ name: 'report.JSON' }], 'code-icon'],
    ['fileIconClass', [{ name: 'photo.JPEG' }], 'image-icon'],
    ['fileIconClass', [{ name: 'notes' }], 'document-icon'],
    ['fileIconClass', [{ name: 'x.tar.gz' }], 'archive-icon'],
    ['fileIconClass', [{ name: 'src.js', isDir: true }], 'folder-icon'],
    ['formatDate', [''], ''],
    ['formatDate', ['not a date'], ''],
    // What a copy's answer says it left out, and whether a move kept its source.
    ['transferOutcome', [null], { notes: [], skipped: [], kept: false }],
    ['transferOutcome', [['skipped (not a file or folder): /a/b/pipe', 'permissions not kept: /x/y: z',
      'skipped link to a directory: /a/l: odd']], {
      notes: ['skipped (not a file or folder): /a/b/pipe', 'permissions not kept: /x/y: z',
        'skipped link to a directory: /a/l: odd'],
      skipped: ['/a/b/pipe', '/a/l: odd'], kept: false }],
    ['transferOutcome', [['skipped (not a file or folder): s/x', 'source kept, since entries of it were skipped: s']], {
      notes: ['skipped (not a file or folder): s/x', 'source kept, since entries of it were skipped: s'],
      skipped: ['s/x'], kept: true }],
  ];
  const got = await d.executeScript(
    'return arguments[0].map(([fn, args]) => window.__vantrelPage[fn](...args));', cases);
  assert.deepEqual(got, cases.map((c) => c[2]));

  // The status line names the first three left out, and the other notes.
  assert.deepEqual(await d.executeScript(`const statuses = [];
    for (const lang of ['en', 'zh']) {
      if (state.locale !== lang) toggleLanguage();
      reportTransferNotes(transferOutcome(['skipped fifo: /s/p1', 'skipped socket: /s/p2', 'skipped link to nothing: /s/l',
        'skipped device: /s/dev', 'times not kept: /t/a']), 'operationDone');
      statuses.push(document.getElementById('status').textContent);
      reportTransferNotes(transferOutcome([]), 'operationDone');
      statuses.push(document.getElementById('status').textContent);
    }
    toggleLanguage();
    return statuses;`), [
    'Operation completed · 4 not copied (not a file or folder): p1, p2, l, … · 1 note(s): times not kept: /t/a',
    'Operation completed · 4 not copied (not a file or folder): p1, p2, l, … · 1 note(s): times not kept: /t/a',
    '操作完成 · 4 项未复制（不是文件或文件夹）：p1, p2, l, … · 1 条说明：times not kept: /t/a',
    '操作完成 · 4 项未复制（不是文件或文件夹）：p1, p2, l, … · 1 条说明：times not kept: /t/a',
  ]);

  // Local time, without year or seconds, in each language's convention.
  const dates = await d.executeScript(`const when = new Date(2026, 5, 24, 21, 15, 42).toISOString();
    const old = state.locale;
    state.locale = 'en'; const en = formatDate(when);
    state.locale = 'zh'; const zh = formatDate(when);
    state.locale = old;
    return [en, zh];`);
  assert.deepEqual(dates, ['06/24, 09:15 PM', '06/24 21:15']);
});

// ---------------------------------------------------------------------------
// Against the server

test('the file panel lists both sides and walks into folders', live, async () => {
  remoteMkdir(path.join(remoteRoot, 'alpha'));
  remoteWrite(path.join(remoteRoot, 'alpha', 'inner.txt'), 'inner\n');
  fs.mkdirSync(path.join(localRoot, 'beta'), { recursive: true });
  fs.writeFileSync(path.join(localRoot, 'beta', 'local-inner.txt'), 'x');

  sessionID = await openSshTab();
  await showFilePanel();
  // A fresh tab: the first quick path on the left, the server's starting
  // directory on the right.
  const quick = await d.executeScript('return activeSession().sftpState.localQuickPaths;');
  assert.equal(await panePath('local'), quick[0].path);
  assert.equal(await panePath('remote'), '.');
  assert.ok((await names('remote')).includes(remoteRel));
  await goTo('local', app.home);
  assert.ok((await names('local')).includes('work'));
  assert.equal(await textOf(d, 'remotePaneTitle'), `Remote: ${TEST_USER}@127.0.0.1:${sshd.port}`);

  // Walking in by double clicks, on both sides.
  await doubleClickRow('remote', remoteRel);
  await waitListed('remote', 'alpha');
  const inside = await panePath('remote');
  assert.match(inside, new RegExp('(^|/)' + remoteRel + '$'));
  await doubleClickRow('remote', 'alpha');
  await waitListed('remote', 'inner.txt');
  assert.equal(await panePath('remote'), inside + '/alpha');
  assert.equal(await status(), `Directory loaded: ${inside}/alpha`);
  await doubleClickRow('local', 'work');
  await waitListed('local', 'beta');
  await doubleClickRow('local', 'beta');
  await waitListed('local', 'local-inner.txt');
  assert.equal(await panePath('local'), path.join(localRoot, 'beta'));

  // Up on both sides, and the path bar's own rules.
  await d.findElement(By.css('button[data-action="up"][data-pane="remote"]')).click();
  await waitListed('remote', 'alpha');
  assert.equal(await panePath('remote'), inside);
  await goTo('remote', remoteRel);
  await d.findElement(By.css('button[data-action="up"][data-pane="local"]')).click();
  await waitListed('local', 'beta');
  assert.equal(await panePath('local'), localRoot);

  const input = await d.findElement(By.id('remotePathInput'));
  await input.click();
  await input.clear();
  await input.sendKeys('   ', Key.ENTER);
  await waitStatus('Path is required');
  assert.equal(await panePath('remote'), remoteRel);
  await input.clear();
  await input.sendKeys(remoteRel + '/no-such-dir', Key.ENTER);
  await waitInPage(d, 'return !activeSession().sftpState.remote.loading && !document.getElementById("status").textContent.startsWith("Directory");',
    15000, 'listing failure');
  assert.equal(await panePath('remote'), remoteRel);
  assert.ok((await names('remote')).includes('alpha'));
  assert.equal(await d.executeScript('return document.getElementById("remotePathInput").value;'), remoteRel);
});

test('the editor keeps CRLF, keeps typed text across listings and asks before dropping it', live, async () => {
  const crlf = 'first line\r\nsecond line\r\nthird line\r\n';
  remoteWrite(path.join(remoteRoot, 'crlf.txt'), crlf);
  remoteWrite(path.join(remoteRoot, 'other.txt'), 'other\n');
  await goTo('remote', remoteRel);
  await doubleClickRow('remote', 'crlf.txt');
  await waitStatus('Opened crlf.txt');
  assert.equal(await textOf(d, 'sftpSelected'), remoteRel + '/crlf.txt');

  // Type at the end of the second line with real keys.
  const area = await d.findElement(By.id('sftpEditor'));
  await d.executeScript(`const a = document.getElementById('sftpEditor');
    const at = a.value.indexOf('second line') + 'second line'.length; a.focus(); a.setSelectionRange(at, at);`);
  await area.sendKeys(' EDITED');
  // A listing and a row click redraw the panel: the typed text stays.
  await d.findElement(By.css('button[data-action="refresh"][data-pane="remote"]')).click();
  await waitStatus(`Directory loaded: ${remoteRel}`);
  await (await labelOf('remote', 'other.txt')).click();
  assert.equal(await d.executeScript('return document.getElementById("sftpEditor").value;'),
    'first line\nsecond line EDITED\nthird line\n');
  assert.equal(await d.executeScript('return document.getElementById("sftpEditorPanel").classList.contains("modified");'), true);

  // Opening another file over unsaved text asks first; No keeps the editor.
  await doubleClickRow('remote', 'other.txt');
  const question = await dialogShown();
  assert.equal(question.message, 'Discard the unsaved changes to crlf.txt?');
  await answerDialog(false);
  await waitStatus('Operation canceled');
  assert.equal(await textOf(d, 'sftpSelected'), remoteRel + '/crlf.txt');
  // So does the close button.
  await d.findElement(By.id('sftpEditorClose')).click();
  await answerDialog(false);
  assert.equal(await d.executeScript('return document.getElementById("sftpEditorPanel").hidden;'), false);

  // Saving writes the file with its CRLF line endings: only the edited line
  // differs on the server.
  await d.findElement(By.id('sftpSave')).click();
  await waitStatus(`Directory loaded: ${remoteRel}`);
  assert.equal(fs.readFileSync(path.join(remoteRoot, 'crlf.txt'), 'latin1'),
    'first line\r\nsecond line EDITED\r\nthird line\r\n');
  assert.equal(await d.executeScript('return document.getElementById("sftpEditorPanel").classList.contains("modified");'), false);

  // Saved text is dropped without a question.
  await d.findElement(By.id('sftpEditorClose')).click();
  await waitInPage(d, 'return document.getElementById("sftpEditorPanel").hidden;', 5000, 'editor closed');
  assert.equal(await d.executeScript('return document.getElementById("appDialogOverlay").hidden;'), true);

  // A local file with bare CR line endings keeps them too.
  fs.writeFileSync(path.join(localRoot, 'cr.txt'), 'one\rtwo\r');
  await goTo('local', localRoot);
  await doubleClickRow('local', 'cr.txt');
  await waitStatus('Opened cr.txt');
  await d.executeScript(`const a = document.getElementById('sftpEditor'); a.focus(); a.setSelectionRange(3, 3);`);
  await area.sendKeys('!');
  await d.findElement(By.id('sftpSave')).click();
  await waitStatus(`Directory loaded: ${localRoot}`);
  assert.equal(fs.readFileSync(path.join(localRoot, 'cr.txt'), 'latin1'), 'one!\rtwo\r');
  await d.findElement(By.id('sftpEditorClose')).click();
  await waitInPage(d, 'return document.getElementById("sftpEditorPanel").hidden;', 5000, 'editor closed');
});

test('copy, cut and paste on one side, rename, new folder and delete', live, async () => {
  const dir = path.join(remoteRoot, 'ops');
  remoteMkdir(path.join(dir, 'target'));
  remoteWrite(path.join(dir, 'keep.txt'), 'keep\n');
  remoteWrite(path.join(dir, 'move.txt'), 'move\n');
  await goTo('remote', remoteRel + '/ops');
  await recordCalls();

  // Copy, then paste into the subfolder; the clipboard stays after a copy.
  await menuAction('remote', 'keep.txt', 'copy');
  await waitStatus('Copied');
  await doubleClickRow('remote', 'target');
  await waitInPage(d, 'return activeSession().sftpState.remote.currentPath.endsWith("/target");', 15000, 'in target');
  await menuAction('remote', null, 'paste');
  await waitListed('remote', 'keep.txt');
  assert.equal(fs.readFileSync(path.join(dir, 'target', 'keep.txt'), 'utf8'), 'keep\n');
  assert.ok(fs.existsSync(path.join(dir, 'keep.txt')));
  // Pasting again asks, since the target is listed now.
  await menuAction('remote', null, 'paste');
  assert.equal((await dialogShown()).message, 'Overwrite existing target if it already exists?');
  await answerDialog(false);
  await waitStatus('Operation canceled');

  // Cut dims the row until it is pasted; the paste moves and empties the clipboard.
  await goTo('remote', remoteRel + '/ops');
  await menuAction('remote', 'move.txt', 'cut');
  await waitStatus('Cut');
  assert.equal(await d.executeScript('return arguments[0].classList.contains("cut");', await rowOf('remote', 'move.txt')), true);
  assert.equal(await d.executeScript('return getComputedStyle(arguments[0]).opacity;', await rowOf('remote', 'move.txt')), '0.5');
  await doubleClickRow('remote', 'target');
  await waitListed('remote', 'keep.txt');
  await menuAction('remote', null, 'paste');
  await waitListed('remote', 'move.txt');
  assert.ok(!fs.existsSync(path.join(dir, 'move.txt')));
  assert.equal(await d.executeScript('return activeSession().sftpState.clipboard;'), null);
  assert.ok((await calls()).includes('MoveRemotePath'));

  // Rename: bad names are refused before any call.
  const before = (await calls()).length;
  for (const [bad, text] of [['a/b', 'A name cannot contain "/" or a NUL character'],
    ['..', 'A name cannot be "." or ".."'], [' . ', 'A name cannot be "." or ".."'],
    ['x\u0000y', 'A name cannot contain "/" or a NUL character'], ['   ', 'Name is required']]) {
    await menuAction('remote', 'keep.txt', 'rename');
    const prompt = await dialogShown();
    assert.equal(prompt.value, 'keep.txt');
    await answerDialog(bad);
    await waitStatus(text);
  }
  assert.deepEqual((await calls()).slice(before).filter((c) => c.startsWith('Rename')), []);
  await menuAction('remote', 'keep.txt', 'rename');
  await answerDialog(null);
  await waitStatus('Operation canceled');
  await menuAction('remote', 'keep.txt', 'rename');
  await answerDialog('renamed.txt');
  await waitListed('remote', 'renamed.txt');
  assert.ok(fs.existsSync(path.join(dir, 'target', 'renamed.txt')));
  assert.ok(!fs.existsSync(path.join(dir, 'target', 'keep.txt')));

  // New folder, in the list's empty part.
  await menuAction('remote', null, 'new-folder');
  await answerDialog('made-here');
  await waitListed('remote', 'made-here');
  assert.ok(fs.statSync(path.join(dir, 'target', 'made-here')).isDirectory());

  // Delete asks; No keeps, Yes removes.
  await menuAction('remote', 'made-here', 'delete');
  assert.equal((await dialogShown()).message, `Delete "${remoteRel}/ops/target/made-here" permanently?`);
  await answerDialog(false);
  await waitStatus('Operation canceled');
  assert.ok(fs.existsSync(path.join(dir, 'target', 'made-here')));
  await menuAction('remote', 'made-here', 'delete');
  await answerDialog(true);
  await waitListed('remote', 'made-here', false);
  assert.ok(!fs.existsSync(path.join(dir, 'target', 'made-here')));

  // The same on the local side.
  fs.writeFileSync(path.join(localRoot, 'local-copy.txt'), 'local\n');
  await goTo('local', localRoot);
  await menuAction('local', 'local-copy.txt', 'copy');
  await menuAction('local', 'beta', 'enter');
  await waitListed('local', 'local-inner.txt');
  await menuAction('local', null, 'paste');
  await waitListed('local', 'local-copy.txt');
  assert.equal(fs.readFileSync(path.join(localRoot, 'beta', 'local-copy.txt'), 'utf8'), 'local\n');
});

test('a cut pasted on the other side removes only what arrived and names what was left out', live, async () => {
  // A local tree holding entries an upload leaves out: a link to a folder,
  // a link to nothing and a FIFO (one level down); a link to a file goes
  // as the file.
  const elsewhere = path.join(localRoot, 'elsewhere');
  fs.mkdirSync(elsewhere, { recursive: true });
  fs.writeFileSync(path.join(elsewhere, 'inside.txt'), 'inside\n');
  const src = path.join(localRoot, 'mover');
  fs.mkdirSync(path.join(src, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(src, 'a.txt'), 'a\n');
  fs.writeFileSync(path.join(src, 'sub', 'b.txt'), 'b\n');
  execFileSync('mkfifo', [path.join(src, 'sub', 'pipe')]);
  fs.symlinkSync(elsewhere, path.join(src, 'dirlink'));
  fs.symlinkSync(path.join(localRoot, 'no-such-file'), path.join(src, 'dangling'));
  fs.symlinkSync(path.join(src, 'a.txt'), path.join(src, 'filelink'));
  const dest = path.join(remoteRoot, 'moves');
  remoteMkdir(dest);
  await goTo('remote', remoteRel + '/moves');
  await goTo('local', localRoot);

  await menuAction('local', 'mover', 'cut');
  await waitStatus('Cut');
  await menuAction('remote', null, 'paste');
  await waitInPage(d, 'return document.getElementById("status").textContent.startsWith("Paste completed · ");', 20000,
    'the paste to report what it left out');

  // What arrived is on the server and gone here; what was left out stays.
  assert.equal(fs.readFileSync(path.join(dest, 'mover', 'a.txt'), 'utf8'), 'a\n');
  assert.equal(fs.readFileSync(path.join(dest, 'mover', 'sub', 'b.txt'), 'utf8'), 'b\n');
  assert.equal(fs.readFileSync(path.join(dest, 'mover', 'filelink'), 'utf8'), 'a\n');
  const left = (dir) => fs.readdirSync(dir).sort();
  assert.deepEqual(left(src), ['dangling', 'dirlink', 'sub']);
  assert.deepEqual(left(path.join(src, 'sub')), ['pipe']);
  assert.ok(fs.lstatSync(path.join(src, 'sub', 'pipe')).isFIFO());
  assert.ok(fs.lstatSync(path.join(src, 'dirlink')).isSymbolicLink());
  assert.ok(fs.lstatSync(path.join(src, 'dangling')).isSymbolicLink());
  assert.equal(fs.readFileSync(path.join(elsewhere, 'inside.txt'), 'utf8'), 'inside\n');

  // The status names them; the clipboard keeps the cut.
  assert.equal(await status(), 'Paste completed · 3 not copied (not a file or folder): dangling, dirlink, pipe · ' +
    'kept at the source');
  assert.deepEqual(await d.executeScript('const c = activeSession().sftpState.clipboard; return c && [c.op, c.side, c.entry.name];'),
    ['cut', 'local', 'mover']);
  assert.ok((await names('local')).includes('mover'));
  if (shotsDir) await screenshot(d, path.join(shotsDir, 'files-move-left-out.png'));

  // The other way: a cut on the server pasted here leaves the server's
  // FIFO and link to a folder where they were.
  const rsrc = path.join(dest, 'rmover');
  remoteMkdir(path.join(rsrc, 'sub'));
  remoteWrite(path.join(rsrc, 'r.txt'), 'r\n');
  remoteWrite(path.join(rsrc, 'sub', 's.txt'), 's\n');
  execFileSync('mkfifo', ['-m', '0644', path.join(rsrc, 'sub', 'pipe')]);
  fs.symlinkSync(path.join(dest, 'mover'), path.join(rsrc, 'dirlink'));
  for (const p of [path.join(rsrc, 'sub', 'pipe'), path.join(rsrc, 'dirlink')]) fs.lchownSync(p, testUid, testGid);
  const down = path.join(localRoot, 'down');
  fs.mkdirSync(down, { recursive: true });
  await goTo('remote', remoteRel + '/moves');
  await goTo('local', down);
  await menuAction('remote', 'rmover', 'cut');
  await waitStatus('Cut');
  await menuAction('local', null, 'paste');
  await waitInPage(d, 'return document.getElementById("status").textContent.startsWith("Paste completed · ");', 20000,
    'the download to report what it left out');
  assert.equal(fs.readFileSync(path.join(down, 'rmover', 'r.txt'), 'utf8'), 'r\n');
  assert.equal(fs.readFileSync(path.join(down, 'rmover', 'sub', 's.txt'), 'utf8'), 's\n');
  assert.deepEqual(left(rsrc), ['dirlink', 'sub']);
  assert.deepEqual(left(path.join(rsrc, 'sub')), ['pipe']);
  assert.equal(fs.readFileSync(path.join(dest, 'mover', 'a.txt'), 'utf8'), 'a\n');
  assert.match(await status(), /^Paste completed · 2 not copied \(not a file or folder\): (dirlink, pipe|pipe, dirlink) · kept at the source$/);
  assert.deepEqual(await d.executeScript('const c = activeSession().sftpState.clipboard; return c && [c.op, c.side, c.entry.name];'),
    ['cut', 'remote', 'rmover']);

  // A copy with nothing left out ends as before, and a later cut of a
  // whole tree removes all of it.
  fs.rmSync(src, { recursive: true, force: true });
  fs.mkdirSync(path.join(src, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(src, 'sub', 'c.txt'), 'c\n');
  await goTo('local', localRoot);
  await goTo('remote', remoteRel + '/moves/mover');
  await menuAction('local', 'mover', 'cut');
  await waitStatus('Cut');
  await menuAction('remote', null, 'paste');
  await waitListed('remote', 'mover');
  await waitListed('local', 'mover', false);
  assert.ok(!fs.existsSync(src));
  assert.equal(fs.readFileSync(path.join(dest, 'mover', 'mover', 'sub', 'c.txt'), 'utf8'), 'c\n');
  assert.equal(await d.executeScript('return activeSession().sftpState.clipboard;'), null);
  assert.ok((await status()).startsWith('Directory loaded'), await status());
});

test('the menu lists what fits the entry and stays inside the window', live, async () => {
  await goTo('remote', remoteRel);
  await d.executeScript('activeSession().sftpState.clipboard = null;');
  await menuAction('remote', 'crlf.txt', 'refresh');
  await waitStatus(`Directory loaded: ${remoteRel}`);
  await d.executeScript(`const row = arguments[0]; row.dispatchEvent(new MouseEvent('contextmenu',
    { bubbles: true, cancelable: true, clientX: 30, clientY: 30 }));`, await rowOf('remote', 'crlf.txt'));
  assert.deepEqual(await menuActions(), ['open', 'download', 'copy', 'cut', 'rename', 'delete', 'new-folder', 'refresh']);
  await d.executeScript(`const row = arguments[0]; row.dispatchEvent(new MouseEvent('contextmenu',
    { bubbles: true, cancelable: true, clientX: 30, clientY: 30 }));`, await rowOf('remote', 'alpha'));
  assert.deepEqual(await menuActions(), ['enter', 'copy', 'cut', 'rename', 'delete', 'new-folder', 'refresh']);
  assert.equal(await d.executeScript('return document.querySelector("#contextMenu [data-action=delete]").classList.contains("danger");'), true);
  // Near the bottom right corner the menu moves up and left.
  const place = await d.executeScript(`const wrap = document.querySelector('.sftp-list-wrap[data-pane="remote"]');
    wrap.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true,
      clientX: innerWidth - 5, clientY: innerHeight - 5 }));
    const m = document.getElementById('contextMenu');
    return [parseFloat(m.style.left), parseFloat(m.style.top), innerWidth, innerHeight,
      [...m.querySelectorAll('.context-menu-item')].map((b) => b.dataset.action)];`);
  assert.deepEqual(place, [place[2] - 220, place[3] - 260, place[2], place[3], ['new-folder', 'refresh']]);
  await d.actions().sendKeys(Key.ESCAPE).perform();
  assert.equal(await d.executeScript('return document.getElementById("contextMenu").hidden;'), true);
});

test('dragging between the panes copies, asking before it replaces', live, async () => {
  const dir = path.join(remoteRoot, 'dnd');
  remoteMkdir(path.join(dir, 'folder'));
  remoteWrite(path.join(dir, 'folder', 'a.txt'), 'remote a\n');
  remoteWrite(path.join(dir, 'up.txt'), 'old remote\n');
  const localDir = path.join(localRoot, 'dnd');
  fs.mkdirSync(path.join(localDir, 'folder'), { recursive: true });
  fs.writeFileSync(path.join(localDir, 'folder', 'a.txt'), 'old local a\n');
  fs.writeFileSync(path.join(localDir, 'up.txt'), 'new local\n');
  fs.writeFileSync(path.join(localDir, 'fresh.txt'), 'fresh\n');
  await goTo('remote', remoteRel + '/dnd');
  await goTo('local', localDir);

  // A new name goes without a question, and the drop ring shows during the drag.
  await dragRow('local', 'fresh.txt', 'remote');
  await waitListed('remote', 'fresh.txt');
  assert.equal(await d.executeScript('return window.__ringDuringDrag;'), true);
  assert.equal(await d.executeScript('return document.querySelectorAll(".sftp-pane.drop-target").length;'), 0);
  assert.equal(fs.readFileSync(path.join(dir, 'fresh.txt'), 'utf8'), 'fresh\n');

  // A local file onto the remote pane where it exists: No keeps, Yes replaces.
  await dragRow('local', 'up.txt', 'remote');
  assert.equal((await dialogShown()).title, 'Copy');
  await answerDialog(false);
  await waitStatus('Operation canceled');
  assert.equal(fs.readFileSync(path.join(dir, 'up.txt'), 'utf8'), 'old remote\n');
  await dragRow('local', 'up.txt', 'remote');
  await answerDialog(true);
  await waitStatus(`Directory loaded: ${localDir}`);
  assert.equal(fs.readFileSync(path.join(dir, 'up.txt'), 'utf8'), 'new local\n');

  // A remote folder onto the local pane: No keeps, Yes replaces the tree.
  await dragRow('remote', 'folder', 'local');
  await answerDialog(false);
  await waitStatus('Operation canceled');
  assert.equal(fs.readFileSync(path.join(localDir, 'folder', 'a.txt'), 'utf8'), 'old local a\n');
  await dragRow('remote', 'folder', 'local');
  await answerDialog(true);
  await waitStatus(`Directory loaded: ${remoteRel}/dnd`);
  assert.equal(fs.readFileSync(path.join(localDir, 'folder', 'a.txt'), 'utf8'), 'remote a\n');

  // A drop inside its own pane does nothing.
  await recordCalls();
  await dragRow('remote', 'folder', 'remote');
  await sleep(300);
  assert.deepEqual(await calls(), []);
});

test('desktop drops upload with the paths the window shell hands over', live, async () => {
  const dir = path.join(remoteRoot, 'desk');
  remoteMkdir(dir);
  remoteWrite(path.join(dir, 'twice.txt'), 'old\n');
  const src = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-e2e-desk-'));
  fs.writeFileSync(path.join(src, 'one.txt'), 'one\n');
  fs.writeFileSync(path.join(src, 'twice.txt'), 'new\n');
  fs.mkdirSync(path.join(src, 'tree', 'deep'), { recursive: true });
  fs.writeFileSync(path.join(src, 'tree', 'deep', 'leaf.txt'), 'leaf\n');
  try {
    await goTo('remote', remoteRel + '/desk');
    await recordCalls();

    // The event after the DOM drop, and before it.
    await desktopDrop('remote', [path.join(src, 'one.txt')]);
    await waitListed('remote', 'one.txt');
    assert.equal(fs.readFileSync(path.join(dir, 'one.txt'), 'utf8'), 'one\n');
    await desktopDrop('remote', [path.join(src, 'tree')], { eventFirst: true, asFile: true });
    await waitListed('remote', 'tree');
    assert.equal(fs.readFileSync(path.join(dir, 'tree', 'deep', 'leaf.txt'), 'utf8'), 'leaf\n');

    // An existing target asks, titled Upload; No skips the rest of the drop.
    await desktopDrop('remote', [path.join(src, 'twice.txt'), path.join(src, 'one.txt')]);
    assert.equal((await dialogShown()).title, 'Upload');
    await answerDialog(false);
    await waitStatus('Operation canceled');
    assert.equal(fs.readFileSync(path.join(dir, 'twice.txt'), 'utf8'), 'old\n');
    await desktopDrop('remote', [path.join(src, 'twice.txt')], { eventFirst: true });
    await answerDialog(true);
    await waitStatus(`Directory loaded: ${remoteRel}/desk`);
    assert.equal(fs.readFileSync(path.join(dir, 'twice.txt'), 'utf8'), 'new\n');

    // Without paths from the shell: the page says it cannot upload.
    const uploadsBefore = (await calls()).filter((c) => c === 'UploadPathRecursive').length;
    await d.executeScript('setStatus("")');
    await desktopDrop('remote', null);
    await waitStatus('System drag upload needs an absolute file path. Use the local pane instead.', 5000);
    // On the left pane a desktop drop does nothing, and its paths are not
    // left over for a later drop.
    await desktopDrop('local', [path.join(src, 'one.txt')]);
    await sleep(1300);
    assert.equal((await calls()).filter((c) => c === 'UploadPathRecursive').length, uploadsBefore);
  } finally {
    fs.rmSync(src, { recursive: true, force: true });
  }
});

test('downloads go through the save chooser', live, async () => {
  remoteWrite(path.join(remoteRoot, 'get.txt'), 'download me\n');
  await goTo('remote', remoteRel);
  await recordCalls();
  const chosen = path.join(localRoot, 'saved-get.txt');
  // The chooser's answer stands in for the user's choice in the dialog.
  await d.executeScript('window.__chooser = () => arguments[0];', chosen);
  await menuAction('remote', 'get.txt', 'download');
  // The file itself, not the status line: the transfer queue may write its
  // own line over the pane's "Directory loaded" before a poll sees it.
  await waitUntil(() => fs.existsSync(chosen) && fs.readFileSync(chosen, 'utf8') === 'download me\n', 15000,
    'the downloaded file');
  assert.deepEqual(await d.executeScript('return window.__fileCalls.filter((c) => c[0] === "PickDownloadPath");'),
    [['PickDownloadPath', 'get.txt']]);

  await d.executeScript('window.__chooser = () => "";');
  await menuAction('remote', 'get.txt', 'download');
  await waitStatus('Download canceled');

  // A chosen path below a file cannot be written.
  await d.executeScript('window.__chooser = () => arguments[0];', path.join(localRoot, 'cr.txt', 'x.txt'));
  await menuAction('remote', 'get.txt', 'download');
  await waitInPage(d, 'return document.getElementById("status").textContent.startsWith("Download failed: ");',
    15000, 'download failure');
  // It stays, whatever the transfer queue draws for the failed transfer.
  await sleep(300);
  assert.match(await status(), /^Download failed: /);
  await d.executeScript('window.__chooser = null;');
});

test('a pane is usable from the keyboard', live, async () => {
  const dir = path.join(remoteRoot, 'keys');
  remoteMkdir(path.join(dir, 'b-dir'));
  remoteWrite(path.join(dir, 'b-dir', 'c.txt'), 'c\n');
  remoteWrite(path.join(dir, 'a.txt'), 'a\n');
  // Listing order is newest first: make it a.txt, then b-dir.
  const old = new Date(Date.now() - 3600 * 1000);
  fs.utimesSync(path.join(dir, 'b-dir'), old, old);
  await goTo('remote', remoteRel + '/keys');
  assert.deepEqual(await names('remote'), ['a.txt', 'b-dir']);

  const list = await d.findElement(By.css('.sftp-list-wrap[data-pane="remote"]'));
  await d.executeScript('arguments[0].focus();', list);
  const press = (...keys) => d.actions().sendKeys(...keys).perform();
  const selected = () => d.executeScript('const s = activeSession().sftpState.remote.selected; return s && s.name;');
  await press(Key.ARROW_DOWN);
  assert.equal(await selected(), 'a.txt');
  await press(Key.ARROW_DOWN);
  assert.equal(await selected(), 'b-dir');
  assert.equal(await d.executeScript('return document.querySelector("#remoteEntries tr.selected").getAttribute("aria-selected");'), 'true');
  await press(Key.ARROW_UP);
  assert.equal(await selected(), 'a.txt');
  await press(Key.END);
  await press(Key.ENTER);
  await waitListed('remote', 'c.txt');
  assert.equal(await panePath('remote'), remoteRel + '/keys/b-dir');
  await press(Key.BACK_SPACE);
  await waitListed('remote', 'b-dir');
  assert.equal(await panePath('remote'), remoteRel + '/keys');

  await press(Key.HOME, Key.F2);
  assert.equal((await dialogShown()).value, 'a.txt');
  await answerDialog('a2.txt');
  await waitListed('remote', 'a2.txt');
  await d.executeScript('arguments[0].focus();', list);
  await press(Key.HOME, Key.DELETE);
  assert.equal((await dialogShown()).message, `Delete "${remoteRel}/keys/a2.txt" permanently?`);
  await answerDialog(true);
  await waitListed('remote', 'a2.txt', false);
  assert.ok(!fs.existsSync(path.join(dir, 'a2.txt')));
  // The focus ring shows on the list while it holds the focus from the keyboard.
  await d.executeScript('arguments[0].focus();', list);
  await press(Key.HOME);
  assert.equal(await d.executeScript('return getComputedStyle(arguments[0]).outlineStyle;', list), 'solid');
});

test('a long listing draws the rows where the list is scrolled', live, async () => {
  const dir = path.join(localRoot, 'many');
  fs.mkdirSync(dir, { recursive: true });
  const when = new Date(Date.now() - 86400 * 1000);
  for (let i = 0; i < 1500; i++) {
    const file = path.join(dir, 'f' + String(i).padStart(4, '0'));
    fs.writeFileSync(file, '');
    fs.utimesSync(file, when, when);
  }
  await goTo('local', dir);
  // Names in listing order, as drawn: the first rows only, then the end.
  const drawn = () => d.executeScript(`return [...document.querySelectorAll('#localEntries tr.file-row')]
    .map((r) => r.querySelector('.file-label').textContent);`);
  const first = await drawn();
  assert.ok(first.length > 10 && first.length < 200, `drew ${first.length} rows`);
  assert.equal(first[0], 'f0000');
  const list = await d.findElement(By.css('.sftp-list-wrap[data-pane="local"]'));
  await d.executeScript('arguments[0].focus();', list);
  await d.actions().sendKeys(Key.END).perform();
  await waitInPage(d, `const r = document.querySelector('#localEntries tr.selected');
    if (!r) return false;
    const a = r.getBoundingClientRect(), w = arguments[0].getBoundingClientRect();
    return r.querySelector('.file-label').textContent === 'f1499' && a.bottom <= w.bottom + 1 && a.top >= w.top;`,
  5000, 'last row drawn and in view', list);
  // Scrolling by hand to the middle draws the rows there, in their places.
  await d.executeScript('arguments[0].scrollTop = 750 * 32;', list);
  await waitInPage(d, `const w = arguments[0].getBoundingClientRect();
    const hit = document.elementFromPoint(w.left + 60, w.top + w.height / 2);
    const row = hit && hit.closest('tr.file-row');
    const name = row && row.querySelector('.file-label').textContent;
    return name && Math.abs(Number(name.slice(1)) - 750) < 30;`, 5000, 'middle rows drawn', list);
  // The scroll height is that of every row.
  assert.ok(await d.executeScript('return arguments[0].scrollHeight >= 1500 * 32;', list));
  await goTo('local', localRoot);
});

test('two tabs of one profile browse on their own', live, async () => {
  await goTo('remote', remoteRel + '/alpha');
  const second = await openSshTab();
  await showFilePanel();
  assert.equal(await panePath('remote'), '.');
  await d.executeScript('setActiveSession(arguments[0]);', sessionID);
  await waitInPage(d, 'return activeSession().id === arguments[0];', 5000, 'first tab', sessionID);
  assert.equal(await panePath('remote'), remoteRel + '/alpha');
  assert.equal(await d.executeScript('return document.getElementById("remotePathInput").value;'), remoteRel + '/alpha');
  await d.executeScript('closeSession(arguments[0]);', second);
});

test('a path entered while the first listing runs wins over it; a field being edited is not rewritten', live, async () => {
  remoteMkdir(path.join(remoteRoot, 'typed-here'));
  remoteWrite(path.join(remoteRoot, 'typed-here', 'marker.txt'), 'm\n');
  const typedPath = remoteRel + '/typed-here';
  // Listings of the server answer only when the test says so, while
  // window.__holdNext asks for the next one to be held.
  await d.executeScript(`window.__held = []; window.__holdNext = false;
    window.__holdBackend = backend;
    backend = () => {
      const real = window.__holdBackend();
      const table = Object.assign({}, real);
      table.ListDir = (...args) => {
        if (!window.__holdNext) return real.ListDir(...args);
        window.__holdNext = false;
        return new Promise((resolve, reject) => {
          const held = { path: args[1], settled: false };
          held.release = () => real.ListDir(...args).then(resolve, reject)
            .finally(() => { held.settled = true; });
          window.__held.push(held);
        });
      };
      return table;
    };`);
  const fieldValue = () => d.executeScript('return document.getElementById("remotePathInput").value;');
  const tab = await openSshTab();
  try {
    // The panel's first listing of the server's starting folder is held.
    await d.executeScript('window.__holdNext = true;');
    await d.findElement(By.css('#panelTabs [data-panel="sftp"]')).click();
    await waitInPage(d, 'return window.__held.length === 1 && window.__held[0].path === ".";', 15000, 'first listing held');
    assert.equal(await fieldValue(), 'Loading...');

    // Typed while "Loading..." shows: the text is the user's alone.
    const input = await d.findElement(By.id('remotePathInput'));
    await input.click();
    await input.sendKeys(typedPath);
    assert.equal(await fieldValue(), typedPath);
    await input.sendKeys(Key.ENTER);
    await waitInPage(d, 'const s = activeSession().sftpState.remote; return !s.loading && s.currentPath === arguments[0];',
      15000, 'the typed path listed', typedPath);

    // The first listing ends last and changes nothing.
    const first = await d.executeScript('return window.__held[0];');
    await d.executeScript('window.__first = window.__held.shift(); window.__first.release();');
    await waitInPage(d, 'return window.__first.settled;', 15000, 'first listing ended');
    await d.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));');
    assert.equal(first.path, '.');
    assert.equal(await panePath('remote'), typedPath);
    assert.deepEqual(await names('remote'), ['marker.txt']);
    assert.equal(await fieldValue(), typedPath);
    assert.equal(await status(), 'Directory loaded: ' + typedPath);

    // A listing that ends while the user edits the field leaves the field
    // alone; Escape brings back the pane's path.
    await d.executeScript('window.__holdNext = true;');
    await d.findElement(By.css('button[data-action="refresh"][data-pane="remote"]')).click();
    await waitInPage(d, 'return window.__held.length === 1;', 15000, 'refresh held');
    await input.click();
    await input.sendKeys('half-typed');
    assert.equal(await fieldValue(), 'half-typed');
    await d.executeScript('window.__first = window.__held.shift(); window.__first.release();');
    await waitInPage(d, 'return window.__first.settled && !activeSession().sftpState.remote.loading;', 15000,
      'refresh ended');
    await d.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));');
    assert.equal(await fieldValue(), 'half-typed');
    await input.sendKeys(Key.ESCAPE);
    assert.equal(await fieldValue(), typedPath);
  } finally {
    await d.executeScript('backend = window.__holdBackend; window.__holdNext = false;');
    await d.executeScript('closeSession(arguments[0]);', tab);
    await d.executeScript('setActiveSession(arguments[0]);', sessionID);
  }
});

test('screenshots of the panel', { skip: whyNoServer || (shotsDir ? false : 'set VANTREL_E2E_SHOTS') }, async () => {
  await goTo('remote', remoteRel);
  await goTo('local', localRoot);
  await doubleClickRow('remote', 'crlf.txt');
  await waitStatus('Opened crlf.txt');
  await (await labelOf('local', 'beta')).click();
  for (const [w, h] of [[1360, 860], [1040, 680]]) {
    await d.manage().window().setRect({ width: w, height: h });
    await sleep(400);
    for (const lang of ['en', 'zh']) {
      await d.executeScript('if (state.locale !== arguments[0]) toggleLanguage();', lang);
      await sleep(200);
      await screenshot(d, path.join(shotsDir, `files-${w}x${h}-${lang}.png`));
    }
  }
  // The panes alone, with the editor closed.
  await d.findElement(By.id('sftpEditorClose')).click();
  for (const [w, h] of [[1360, 860], [1040, 680]]) {
    await d.manage().window().setRect({ width: w, height: h });
    await sleep(400);
    for (const lang of ['en', 'zh']) {
      await d.executeScript('if (state.locale !== arguments[0]) toggleLanguage();', lang);
      await sleep(200);
      await screenshot(d, path.join(shotsDir, `files-${w}x${h}-${lang}-panes.png`));
    }
  }
  await d.executeScript('if (state.locale !== "en") toggleLanguage();');
  await d.manage().window().setRect({ width: 1360, height: 860 });
});
