// The file panel while a tree of small files is uploaded, in the real app
// against a real OpenSSH server on 127.0.0.1: the longest stall of the
// page's script thread while the transfer queue follows the upload's
// events (about two per file), with the panel on screen.
//   node bench/file_panel_upload.mjs [files=5000]
// Target: no script-thread stall over 100 ms. Needs root (the test user of
// scripts/test-prereqs.sh) and a session bus with an unlocked keyring, as
// scripts/run-tests.sh sets up.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startEnv, launchApp, waitInPage } from '../tests/e2e/harness.mjs';
import { openSshProfileTab } from '../tests/e2e/page_helpers.mjs';
import { Sshd, TEST_USER, testUserPassword, liveServerMissing } from '../tests/e2e/sshd.mjs';

const files = Number(process.argv[2] || 5000);

const why = liveServerMissing();
if (why) {
  console.log(`skipped: ${why}`);
  process.exit(0);
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};

const sshd = new Sshd();
await sshd.start();
const home = '/home/' + TEST_USER;
const st = fs.statSync(home);
const rel = 'vt-bench-panel-' + process.pid;
const remoteRoot = path.join(home, rel);
const own = (p) => fs.chownSync(p, st.uid, st.gid);
fs.mkdirSync(remoteRoot);
own(remoteRoot);

const env = await startEnv();
let app;
try {
  app = await launchApp(env, { extraEnv: { SHELL: '/bin/bash' } });
  const d = app.driver;
  await d.manage().window().setRect({ width: 1360, height: 860 });
  // The tree to upload: 50 folders of small files (1 to 4 KB).
  const tree = path.join(app.home, 'tree');
  for (let i = 0; i < files; i++) {
    const dir = path.join(tree, `dir-${String(i % 50).padStart(2, '0')}`);
    if (i < 50) fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, `file-${i}.dat`), Buffer.alloc(1024 + (i % 4) * 1024, i % 251));
  }

  await openSshProfileTab(d, { name: 'Upload bench', port: sshd.port, username: TEST_USER,
    password: testUserPassword() });
  await d.executeScript('document.querySelector(\'#panelTabs [data-panel="sftp"]\').click();');
  await waitInPage(d, `const s = activeSession().sftpState;
    return !s.local.loading && !s.remote.loading && s.remote.currentPath !== '';`, 30000, 'panel listed');

  // Upload with a heartbeat on the script thread.
  await d.executeScript(`
    const probe = window.__stall = { max: 0, last: performance.now(), gaps: 0, running: true, draws: 0 };
    const tick = () => {
      const now = performance.now();
      const gap = now - probe.last - 5;
      if (gap > probe.max) probe.max = gap;
      if (gap > 50) probe.gaps++;
      probe.last = now;
      if (probe.running) setTimeout(tick, 5);
    };
    setTimeout(tick, 5);
    probe.events = 0;
    probe.off = window.vantrelRuntime.subscribe('transfer:progress', () => { probe.events++; });`);
  const t0 = Date.now();
  const up = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
    callBridge('UploadPathRecursive', activeSession().profileID, arguments[0], arguments[1], false)
      .then(() => done({ ok: true }), (e) => done({ error: errorText(e) }));`, tree, rel + '/tree');
  const seconds = (Date.now() - t0) / 1000;
  await new Promise((r) => setTimeout(r, 500));
  const stall = await d.executeScript('const p = window.__stall; p.running = false; p.off(); return p;');
  if (up.error) throw new Error('upload: ' + up.error);

  console.log(`upload of ${files} small files in ${seconds.toFixed(1)} s with ${stall.events} progress events: ` +
    `longest script-thread stall ${stall.max.toFixed(0)} ms, stalls over 50 ms: ${stall.gaps} (target <= 100 ms)`);
} finally {
  await app?.quit();
  await env.stop();
  await sshd.dispose();
  fs.rmSync(remoteRoot, { recursive: true, force: true });
}
