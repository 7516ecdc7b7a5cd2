// File-panel listing benchmark: a remote directory of many entries listed
// into the right pane of an SSH tab in the real app (through the bridge, the
// SFTP service and a real OpenSSH server on 127.0.0.1), from the Enter in the
// path field to the frame that shows the rows; the longest stall of the
// page's script thread meanwhile; and what a click on a row costs in that
// listing. Runs the app under Xvfb through WebDriver.
//   node bench/file_panel_list.mjs [entries=10000] [runs=3]
// Needs root (the test user of scripts/test-prereqs.sh owns the files) and a
// session bus with an unlocked keyring for the profile's password, as
// scripts/run-tests.sh sets up; otherwise it says why and stops.
// Targets: listing shown within 1 s, no script stall over 100 ms.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startEnv, launchApp, waitInPage } from '../tests/e2e/harness.mjs';
import { openSshProfileTab } from '../tests/e2e/page_helpers.mjs';
import { Sshd, TEST_USER, testUserPassword, liveServerMissing } from '../tests/e2e/sshd.mjs';

const entries = Number(process.argv[2] || 10000);
const runs = Number(process.argv[3] || 3);

const why = liveServerMissing();
if (why) {
  console.log(`skipped: ${why}`);
  process.exit(0);
}

const home = '/home/' + TEST_USER;
const rel = `vt-bench-list-${process.pid}`;
const dir = path.join(home, rel);
fs.mkdirSync(dir);
const { uid, gid } = fs.statSync(home);
fs.chownSync(dir, uid, gid);
for (let i = 0; i < entries; i++) fs.writeFileSync(path.join(dir, `entry-${String(i).padStart(6, '0')}.txt`), 'x');

const env = await startEnv();
const sshd = new Sshd();
let app;
const results = [];
try {
  await sshd.start();
  app = await launchApp(env, { extraEnv: { SHELL: '/bin/bash' } });
  const d = app.driver;
  await d.manage().window().setRect({ width: 1360, height: 860 });
  await openSshProfileTab(d, { name: 'Listing bench', port: sshd.port, username: TEST_USER,
    password: testUserPassword(), files: true });
  await waitInPage(d, 'const s = activeSession().sftpState.remote; return !s.loading && s.entries.length > 0;',
    20000, 'first listing');

  for (let r = 0; r < runs; r++) {
    const load = os.loadavg()[0];
    // Leave the directory first, so every run lists it anew.
    await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
      loadPaneDir(activeSession(), 'remote', '.').then(() => done(), () => done());`);
    const res = await d.executeAsyncScript(`const [target, done] = arguments;
      const probe = { maxGap: 0, last: performance.now(), on: true };
      const tick = () => {
        const now = performance.now();
        probe.maxGap = Math.max(probe.maxGap, now - probe.last - 5);
        probe.last = now;
        if (probe.on) setTimeout(tick, 5);
      };
      setTimeout(tick, 5);
      const input = document.getElementById('remotePathInput');
      input.value = target;
      const start = performance.now();
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
      const wait = () => {
        const s = activeSession().sftpState.remote;
        if (s.loading || s.currentPath !== target) { requestAnimationFrame(wait); return; }
        requestAnimationFrame(() => {
          const shown = performance.now() - start;
          const label = document.querySelector('#remoteEntries tr.file-row:nth-child(8) .file-label');
          const c0 = performance.now();
          label.click();
          const click = performance.now() - c0;
          setTimeout(() => {
            probe.on = false;
            done({ shown, click, maxGap: probe.maxGap, listed: s.entries.length,
              drawnRows: document.querySelectorAll('#remoteEntries tr.file-row').length });
          }, 200);
        });
      };
      requestAnimationFrame(wait);`, rel);
    results.push(res);
    console.log(`run ${r + 1}: ${res.listed} entries shown in ${res.shown.toFixed(0)} ms ` +
      `(${res.drawnRows} rows drawn), longest script stall ${res.maxGap.toFixed(0)} ms, ` +
      `row click ${res.click.toFixed(1)} ms, load average ${load.toFixed(2)}`);
  }
} finally {
  await app?.quit();
  await env.stop();
  await sshd.dispose();
  fs.rmSync(dir, { recursive: true, force: true });
}
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const shown = median(results.map((r) => r.shown));
const stall = Math.max(...results.map((r) => r.maxGap));
console.log(`median listing shown: ${shown.toFixed(0)} ms (target <= 1000); ` +
  `longest script stall: ${stall.toFixed(0)} ms (target <= 100)`);
