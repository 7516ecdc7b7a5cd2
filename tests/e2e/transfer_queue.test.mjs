// The transfer queue of an SSH tab's file panel in the real app. First its
// rules, fed with progress events in the page (tabs of made-up profiles, so
// the cases are exact and need no server); then real uploads and downloads
// through the bridge against a real OpenSSH server, watched as the user sees
// them: running, done and failed cards, which leave 8 seconds after their
// last event.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import { startEnv, launchApp, waitInPage, callBridge, sleep, screenshot } from './harness.mjs';
import { terminalText } from './page_helpers.mjs';
import { Sshd, TEST_USER, testUserPassword, liveServerMissing } from './sshd.mjs';

const whyNoServer = liveServerMissing();

let env;
let app;
let d;
let sshd;
before(async () => {
  env = await startEnv();
  app = await launchApp(env);
  d = app.driver;
  await d.manage().window().setRect({ width: 1360, height: 860 });
  if (!whyNoServer) {
    sshd = new Sshd();
    await sshd.start();
  }
});
after(async () => {
  await app?.quit();
  await env?.stop();
  await sshd?.dispose();
});

// Shows the selected tab's file panel without listing its panes: these
// tabs have no server, and a listing's failure would take the status line.
const showFilePanel = `
  const s = activeSession();
  s.activePanel = 'sftp';
  renderActiveSession();
  renderTransfers(s);`;

// The cards as drawn: [key, class, operation, status, path, title, percent, meta].
const cards = `return Array.from(document.querySelectorAll('#transferList .transfer-item')).map((c) => [
  c.dataset.key, c.className, c.querySelector('.transfer-operation').textContent,
  c.querySelector('.transfer-state').textContent, c.querySelector('.transfer-path').textContent,
  c.querySelector('.transfer-path').title, c.querySelector('[role=progressbar]').getAttribute('aria-valuenow'),
  c.querySelector('.transfer-meta').textContent]);`;

// Tabs without a back-end session, for profiles that exist only here.
async function fakeTabs(...profiles) {
  return d.executeScript(`return arguments[0].map((p, i) => {
    const s = createSession('fake-' + p + '-' + i + '-' + Math.random().toString(16).slice(2),
      { type: 'ssh', profileID: p, title: p });
    s.status = 'running';
    return s.id;
  });`, profiles);
}

async function closeTabs(ids) {
  await d.executeScript('for (const id of arguments[0]) closeSessionLocal(id);', ids);
}

// Runs the events in one task of the page, then waits two frames. An event
// with `at` is taken as if it came at that time (ms), to make equal and
// ordered times exact.
async function feed(events) {
  await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const realNow = Date.now;
    try {
      for (const e of arguments[0]) {
        Date.now = 'at' in e ? () => e.at : realNow;
        handleTransferProgress(e);
      }
    } finally { Date.now = realNow; }
    requestAnimationFrame(() => requestAnimationFrame(() => done()));`, events);
}

const MB = 1024 * 1024;
const textOfID = (id) => d.executeScript('return document.getElementById(arguments[0]).textContent;', id);

test('cards, texts, order and summary follow the events', async () => {
  const [other, tab] = await fakeTabs('p-other', 'p-cards');
  try {
    await d.executeScript(showFilePanel);
    const up = { transferID: 'u1', profileID: 'p-cards', operation: 'upload', status: 'running',
      path: '/srv/data/big.iso', sourcePath: '/home/me/big.iso', targetPath: '/srv/data/big.iso',
      currentPath: '/srv/data/big.iso', done: 1.5 * MB, total: 10 * MB, at: 1000 };
    await feed([up]);
    assert.deepEqual(await d.executeScript(cards), [['u1', 'transfer-item running', 'Upload', 'Running', 'big.iso',
      '/srv/data/big.iso', '15', '1.5 MB / 10.0 MB · 15%']]);
    assert.equal(await textOfID('status'), 'Upload Running: 1.5 MB / 10.0 MB');
    assert.equal(await textOfID('transferQueueSummary'), '1 running · 0 done · 0 failed');

    // Another profile's events leave this tab's cards and status line alone.
    await feed([{ ...up, transferID: 'x1', profileID: 'p-nobody-has', done: 5 }]);
    assert.equal(await textOfID('status'), 'Upload Running: 1.5 MB / 10.0 MB');
    assert.equal((await d.executeScript(cards)).length, 1);

    await feed([
      // Without a size: bytes alone, an empty bar while running.
      { transferID: 'n1', profileID: 'p-cards', operation: 'download', status: 'running', path: '/var/log/', done: 2048, at: 2000 },
      { transferID: 'c1', profileID: 'p-cards', operation: 'copy', status: 'done', path: '/a/b.txt', done: 10, total: 10, at: 5000 },
      { transferID: 'f1', profileID: 'p-cards', operation: 'upload', status: 'failed', path: '/root/x',
        error: 'permission denied', done: 0, total: 300, at: 1500 },
      // No id: keyed by profile, operation and path, so both land on one card.
      { profileID: 'p-cards', operation: 'weird', status: 'running', path: '/k/one', done: 1, at: 2000 },
      { profileID: 'p-cards', operation: 'weird', status: 'running', path: '/k/one', done: 2, at: 3000 },
      // No operation, no status, no numbers, no path; as recent as the next.
      { transferID: 'e1', profileID: 'p-cards', at: 3000 },
    ]);
    assert.deepEqual(await d.executeScript(cards), [
      // Running ones, newest first; equal times keep the order of first appearance ...
      ['p-cards:weird:/k/one', 'transfer-item running', 'weird', 'Running', 'one', '/k/one', '0', '2 B'],
      ['e1', 'transfer-item running', 'transfer', 'Running', 'transfer', '', '0', '0 B'],
      ['n1', 'transfer-item running', 'Download', 'Running', 'log', '/var/log/', '0', '2.0 KB'],
      ['u1', 'transfer-item running', 'Upload', 'Running', 'big.iso', '/srv/data/big.iso', '15', '1.5 MB / 10.0 MB · 15%'],
      // ... then the failed one with its error, then the finished one, though newer.
      ['f1', 'transfer-item failed', 'Upload', 'Failed', 'x', '/root/x', '0', '0 B / 300 B · 0%permission denied'],
      ['c1', 'transfer-item done', 'Copy', 'Done', 'b.txt', '/a/b.txt', '100', '10 B / 10 B · 100%'],
    ]);
    assert.equal(await textOfID('transferQueueSummary'), '4 running · 1 done · 1 failed');
    // The status line shows the last event of the tab.
    assert.equal(await textOfID('status'), 'transfer Running: 0 B');

    // A finished transfer without a size shows a full bar; the path of the
    // earlier events stays when a later one has none.
    await feed([{ transferID: 'n1', profileID: 'p-cards', operation: 'download', status: 'done', done: 4096 }]);
    const n1 = (await d.executeScript(cards)).find((c) => c[0] === 'n1');
    assert.deepEqual(n1.slice(1), ['transfer-item done', 'Download', 'Done', 'log', '/var/log/', '100', '4.0 KB']);
    // The empty error part takes no room; the failed bar has its own colours.
    assert.deepEqual(await d.executeScript(`const q = (s) => getComputedStyle(document.querySelector(s));
      return [q('#transferList .transfer-item.done .transfer-error').display,
        q('#transferList .transfer-item.failed .transfer-progress-fill').backgroundImage.includes('255, 95, 87')];`),
    ['none', true]);

    // The other tab, of another profile, got none of it.
    assert.equal(await d.executeScript('return state.sessions.get(arguments[0]).sftpState.transfers.size;', other), 0);
  } finally {
    await closeTabs([other, tab]);
  }
});

// The queue floats over the bottom of the file panel, placed against the
// window: it must follow the panel when the panel moves or changes size,
// and the panes must leave it room.
test('the queue stays over the bottom of the panel and the panes leave it room', async () => {
  const [tab] = await fakeTabs('p-place');
  const geometry = `const r = (s) => document.querySelector(s).getBoundingClientRect();
    const panel = r('#sftpPanel'), queue = r('#transferQueue'), panes = r('.sftp-panes');
    return { panel: [panel.left, panel.right, panel.bottom], queue: [queue.left, queue.right, queue.top, queue.bottom],
      panesBottom: panes.bottom };`;
  const check = async (label) => {
    // The observers run after layout: give them two frames.
    await d.executeAsyncScript('const done = arguments[arguments.length - 1]; ' +
      'setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(() => done())), 250);');
    const g = await d.executeScript(geometry);
    const [pl, pr, pb] = g.panel, [ql, qr, qt, qb] = g.queue;
    assert.ok(qr - ql > 100, `${label}: queue has a width ${JSON.stringify(g)}`);
    assert.ok(Math.abs(ql - (pl + 16)) <= 1 && Math.abs(qr - (pr - 16)) <= 1, `${label}: queue spans the panel ${JSON.stringify(g)}`);
    assert.ok(Math.abs(qb - (pb - 14)) <= 1, `${label}: queue sits at the panel's bottom ${JSON.stringify(g)}`);
    assert.ok(g.panesBottom <= qt - 9, `${label}: panes end above the queue ${JSON.stringify(g)}`);
  };
  try {
    await d.executeScript(showFilePanel);
    await feed([{ transferID: 'pl1', profileID: 'p-place', operation: 'upload', status: 'running', path: '/a', done: 1, total: 2 }]);
    await check('shown');
    await d.executeScript('toggleSidebar();');
    await check('sidebar collapsed');
    await d.executeScript('toggleSidebar(); toggleAIDrawer(true);');
    await check('AI drawer open');
    await d.manage().window().setRect({ width: 1100, height: 700 });
    await check('smaller window');
  } finally {
    await d.executeScript('toggleAIDrawer(false);');
    await d.manage().window().setRect({ width: 1360, height: 860 });
    await closeTabs([tab]);
  }
});

test('every tab of the profile gets the transfer; the terminal view still shows the status line', async () => {
  const [a, b] = await fakeTabs('p-two', 'p-two');
  try {
    // b is selected and shows its terminal.
    await feed([{ transferID: 't2', profileID: 'p-two', operation: 'download', status: 'running', path: '/x/y.bin',
      done: 512, total: 1024 }]);
    assert.deepEqual(await d.executeScript(`return [arguments[0], arguments[1]].map((id) =>
      Array.from(state.sessions.get(id).sftpState.transfers.keys()));`, a, b), [['t2'], ['t2']]);
    assert.equal(await textOfID('status'), 'Download Running: 512 B / 1.0 KB');
    assert.equal(await d.executeScript('return document.getElementById("sftpPanel").hidden;'), true);
    // The cards show the next time the file panel is drawn.
    await d.executeScript(showFilePanel);
    assert.deepEqual((await d.executeScript(cards)).map((c) => c.slice(0, 2)), [['t2', 'transfer-item running']]);
  } finally {
    await closeTabs([a, b]);
  }
});

test('a flood of events is drawn at most once per frame', async (t) => {
  const [tab] = await fakeTabs('p-flood');
  try {
    await d.executeScript(showFilePanel);
    // Two events per file of a 5,000-file tree, all in one task, then a
    // few frames: the queue and the status line are drawn once, from the
    // newest state.
    const r = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
      let draws = 0, statuses = 0;
      const realRender = renderTransfers, realStatus = setStatus;
      renderTransfers = (...a) => { draws++; return realRender(...a); };
      setStatus = (...a) => { statuses++; return realStatus(...a); };
      const started = performance.now();
      for (let i = 0; i < 5000; i++) {
        const base = { transferID: 'tree', profileID: 'p-flood', operation: 'upload', path: '/dst',
          currentPath: '/dst/f' + i, total: 5000 * 100 };
        handleTransferProgress({ ...base, status: 'running', done: i * 100 });
        handleTransferProgress({ ...base, status: 'running', done: i * 100 + 100 });
      }
      const took = performance.now() - started;
      let frames = 0;
      const tick = () => {
        if (++frames < 4) return requestAnimationFrame(tick);
        renderTransfers = realRender; setStatus = realStatus;
        done({ draws, statuses, took });
      };
      requestAnimationFrame(tick);`);
    assert.deepEqual([r.draws, r.statuses], [1, 1], JSON.stringify(r));
    t.diagnostic(`10,000 events taken in ${r.took.toFixed(1)} ms`);
    assert.deepEqual((await d.executeScript(cards))[0].slice(4), ['f4999', '/dst/f4999', '100', '488.3 KB / 488.3 KB · 100%']);
    assert.equal(await textOfID('status'), 'Upload Running: 488.3 KB / 488.3 KB');
  } finally {
    await closeTabs([tab]);
  }
});

test('finished cards leave 8 s after their last event; a new event restarts or cancels that', async () => {
  const [tab] = await fakeTabs('p-timers');
  try {
    await d.executeScript(showFilePanel);
    const ev = (id, status) => ({ transferID: id, profileID: 'p-timers', operation: 'copy', status, path: '/' + id });
    await feed([ev('gone', 'done'), ev('again', 'done'), ev('back', 'failed')]);
    await sleep(4000);
    // "again" finishes once more: its 8 s start again; "back" runs again:
    // no removal at all.
    await feed([ev('again', 'done'), ev('back', 'running')]);
    await sleep(4500);
    const keys = async () => (await d.executeScript(cards)).map((c) => c[0]);
    assert.deepEqual(await keys(), ['back', 'again']);
    await sleep(4000);
    assert.deepEqual(await keys(), ['back']);
    // The list lives and dies with its tab: closing it drops cards and timers.
    await feed([ev('last', 'done')]);
    await d.executeScript('window.__closedQueue = state.sessions.get(arguments[0]).sftpState;', tab);
    await closeTabs([tab]);
    assert.deepEqual(await d.executeScript(`const q = window.__closedQueue;
      return [q.transfers.size, q.transferCleanupTimers.size];`), [0, 0]);
  } catch (e) {
    await closeTabs([tab]);
    throw e;
  }
});

// ---------------------------------------------------------------------------
// Real transfers

// Opens an SSH tab of a new password profile on the test server; resolves
// with [profile id, session id].
async function openServerTab() {
  const made = await callBridge(d, 'CreateProfile', { name: 'Queue test', host: '127.0.0.1', port: sshd.port,
    username: TEST_USER, authType: 'password', priority: 1 });
  assert.equal(made.ok, true, JSON.stringify(made));
  const stored = await callBridge(d, 'StoreSecret', made.value.id, '', { password: testUserPassword() });
  assert.equal(stored.ok, true, JSON.stringify(stored));
  const before = await d.executeScript('return state.sessionOrder.slice();');
  await d.executeScript(`return loadProfiles().then(() => {
    state.activeProfile = state.profiles.find((p) => p.id === arguments[0]);
    return openTerminal('ssh');
  });`, made.value.id);
  const id = await waitInPage(d, `const known = arguments[0];
    const id = state.sessionOrder.find((x) => !known.includes(x) && !x.startsWith('pending-'));
    return id && state.sessions.get(id).status === 'running' ? id : null;`, 20000, 'SSH tab running', before);
  await waitInPage(d, `return ${terminalText}(arguments[0]).trim() !== '';`, 15000, 'remote prompt', id);
  return [made.value.id, id];
}

test('real uploads and downloads show running, done and failed cards, which leave after 8 s',
  { skip: whyNoServer || false }, async () => {
    const [profileID] = await openServerTab();
    await d.executeScript(showFilePanel);
    const remoteHome = `/home/${TEST_USER}`;
    const stamp = crypto.randomBytes(4).toString('hex');
    const big = path.join(app.home, `queue-big-${stamp}.bin`);
    const small = path.join(app.home, `queue-small-${stamp}.txt`);
    // Large enough that its upload lasts many frames on loopback.
    fs.writeFileSync(big, crypto.randomBytes(96 * MB));
    fs.writeFileSync(small, 'queue test\n');
    const remoteBig = `${remoteHome}/queue-big-${stamp}.bin`;
    const remoteSmall = `${remoteHome}/queue-small-${stamp}.txt`;
    const downloaded = path.join(app.home, `queue-back-${stamp}.txt`);

    // Watch the cards as drawn: every class and bar value a transfer showed,
    // and when the last event came.
    await d.executeScript(`window.__seen = new Map(); window.__lastEventAt = 0;
      window.vantrelRuntime.subscribe('transfer:progress', () => { window.__lastEventAt = performance.now(); });
      const look = () => {
        for (const c of document.querySelectorAll('#transferList .transfer-item')) {
          const seen = window.__seen.get(c.dataset.key) || [];
          seen.push([c.className, Number(c.querySelector('[role=progressbar]').getAttribute('aria-valuenow')),
            c.querySelector('.transfer-path').textContent]);
          window.__seen.set(c.dataset.key, seen);
        }
      };
      window.__observer = new MutationObserver(look);
      window.__observer.observe(document.getElementById('transferList'),
        { subtree: true, childList: true, attributes: true, characterData: true });
      window.__results = {};
      const run = (name, m, ...a) => window.vantrelBridge[m](...a).then(
        (v) => { window.__results[name] = { ok: true, v }; }, (e) => { window.__results[name] = { ok: false, e }; });
      const [p, big, small, rBig, rSmall] = arguments;
      run('big', 'UploadPathRecursive', p, big, rBig, true);
      run('failed', 'UploadPathRecursive', p, small, '/nonexistent-vt-queue/sub/' + 'x.txt', false);
      run('small', 'UploadPathRecursive', p, small, rSmall, true).then(() =>
        run('down', 'DownloadFile', p, rSmall, arguments[5]));`,
    profileID, big, small, remoteBig, remoteSmall, downloaded);
    try {
      await waitInPage(d, 'return ["big", "failed", "small", "down"].every((k) => k in window.__results);', 120000,
        'transfers to end');
      const results = await d.executeScript('return window.__results;');
      assert.deepEqual([results.big.ok, results.small.ok, results.down.ok, results.failed.ok], [true, true, true, false],
        JSON.stringify(results));
      assert.equal(fs.readFileSync(downloaded, 'utf8'), 'queue test\n');

      await d.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));');
      const drawn = await d.executeScript(cards);
      // Failed before done; one card per transfer.
      assert.deepEqual(drawn.map((c) => [c[1], c[2], c[3], c[4]]), [
        ['transfer-item failed', 'Upload', 'Failed', 'x.txt'],
        ...drawn.filter((c) => c[1] === 'transfer-item done').map((c) => ['transfer-item done', c[2], 'Done', c[4]]),
      ]);
      const done = drawn.filter((c) => c[1] === 'transfer-item done');
      assert.deepEqual(done.map((c) => c[4]).sort(),
        [`queue-big-${stamp}.bin`, `queue-small-${stamp}.txt`, `queue-small-${stamp}.txt`]);
      assert.ok(done.every((c) => c[6] === '100'), JSON.stringify(done));
      assert.ok(drawn[0][7].length > '0 B'.length, 'the failed card shows the error: ' + drawn[0][7]);
      // The big upload was seen running with a partly filled bar.
      const bigKey = done.find((c) => c[4] === `queue-big-${stamp}.bin`)[0];
      const bigSeen = await d.executeScript('return window.__seen.get(arguments[0]);', bigKey);
      assert.ok(bigSeen.some(([cls, pct]) => cls === 'transfer-item running' && pct > 0 && pct < 100),
        JSON.stringify(bigSeen.slice(0, 20)));

      // They all leave 8 s after the last event, and the queue hides.
      await waitInPage(d, 'return document.getElementById("transferQueue").hidden;', 15000, 'queue to empty');
      const after = await d.executeScript('return performance.now() - window.__lastEventAt;');
      assert.ok(after >= 8000 && after < 9500, `left ${after} ms after the last event`);
      assert.equal(await textOfID('transferList'), '');
    } finally {
      await d.executeScript('window.__observer && window.__observer.disconnect();');
      for (const f of [big, small, downloaded]) fs.rmSync(f, { force: true });
      for (const f of [remoteBig, remoteSmall]) fs.rmSync(f, { force: true });
    }
  });

test('transfers beyond the four that run at once have a card from the start and say waiting',
  { skip: whyNoServer || false }, async () => {
    const [, sessionID] = await openServerTab();
    await d.executeScript(showFilePanel);
    const stamp = crypto.randomBytes(4).toString('hex');
    const remoteDir = `/home/${TEST_USER}/queue-wait-${stamp}`;
    const localDir = path.join(app.home, `queue-wait-${stamp}`);
    fs.mkdirSync(remoteDir);
    fs.mkdirSync(localDir);
    const st = fs.statSync(`/home/${TEST_USER}`);
    // Four downloads of FIFOs hold the four transfer workers: each waits in
    // the server until a writer comes, which is when the test says so.
    const pipes = ['p1', 'p2', 'p3', 'p4'];
    for (const p of pipes) execFileSync('mkfifo', ['-m', '0644', path.join(remoteDir, p)]);
    for (const f of ['f1.txt', 'f2.txt']) fs.writeFileSync(path.join(remoteDir, f), `file ${f}\n`);
    for (const f of [remoteDir, ...fs.readdirSync(remoteDir).map((n) => path.join(remoteDir, n))]) {
      fs.chownSync(f, st.uid, st.gid);
    }
    const writers = [];
    try {
      // Six paste-like copies from the server, made in one go as the page
      // makes them; the cards are read as the next frames draw them.
      await d.executeAsyncScript(`const [sessionID, remoteDir, localDir, names, done] = arguments;
        const s = state.sessions.get(sessionID);
        window.__waitResults = {};
        for (const n of names) {
          copyOrMove(s, 'remote', 'local', remoteDir + '/' + n, localDir + '/' + n, 'copy', false).then(
            () => { window.__waitResults[n] = 'ok'; }, (e) => { window.__waitResults[n] = errorText(e); });
        }
        requestAnimationFrame(() => requestAnimationFrame(done));`,
      sessionID, remoteDir, localDir, [...pipes, 'f1.txt', 'f2.txt']);
      const byName = async () => Object.fromEntries((await d.executeScript(cards)).map((c) => [c[4], c[3]]));
      const expected = { p1: 'Running', p2: 'Running', p3: 'Running', p4: 'Running', 'f1.txt': 'Waiting',
        'f2.txt': 'Waiting' };
      assert.deepEqual(await byName(), expected);
      assert.equal(await textOfID('transferQueueSummary'), '4 running · 2 waiting · 0 done · 0 failed');
      if (process.env.VANTREL_E2E_SHOTS) await screenshot(d, path.join(process.env.VANTREL_E2E_SHOTS, 'queue-waiting.png'));
      // They stay so while the pipes hold the workers: nothing of the last
      // two has reached the back end.
      await sleep(300);
      assert.deepEqual(await byName(), expected);
      assert.deepEqual(await d.executeScript('return window.__waitResults;'), {});
      // In Chinese too.
      await d.executeScript('toggleLanguage(); renderTransfers(activeSession());');
      assert.equal(await textOfID('transferQueueSummary'), '4 个传输中 · 2 个等待中 · 0 个完成 · 0 个失败');
      assert.deepEqual(Object.values(await byName()).sort(), ['传输中', '传输中', '传输中', '传输中', '等待中', '等待中']);
      await d.executeScript('toggleLanguage(); renderTransfers(activeSession());');

      // Writers free the pipes one by one; then the waiting two run.
      for (const p of pipes) {
        writers.push(spawn('sh', ['-c', 'printf pipe > "$1"', 'sh', path.join(remoteDir, p)], { stdio: 'ignore' }));
      }
      await waitInPage(d, 'return Object.keys(window.__waitResults).length === 6;', 60000, 'all six to end');
      const results = await d.executeScript('return window.__waitResults;');
      assert.equal(results['f1.txt'], 'ok', JSON.stringify(results));
      assert.equal(results['f2.txt'], 'ok', JSON.stringify(results));
      for (const f of ['f1.txt', 'f2.txt']) assert.equal(fs.readFileSync(path.join(localDir, f), 'utf8'), `file ${f}\n`);
      // One card per transfer, none left waiting.
      await d.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));');
      const drawn = await d.executeScript(cards);
      assert.equal(drawn.length, 6, JSON.stringify(drawn));
      assert.deepEqual(drawn.filter((c) => c[4].startsWith('f')).map((c) => c[3]), ['Done', 'Done']);
      assert.ok(drawn.every((c) => c[3] === 'Done' || c[3] === 'Failed'), JSON.stringify(drawn));
    } finally {
      for (const w of writers) if (w.exitCode === null) w.kill();
      fs.rmSync(remoteDir, { recursive: true, force: true });
      fs.rmSync(localDir, { recursive: true, force: true });
    }
  });
