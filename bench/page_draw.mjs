// Page-draw benchmark: how fast the page draws a flood of terminal output in
// the real app (output of a local shell, through the bridge events, the
// page's drawing passes and xterm.js), and the longest stall of the page's
// script thread meanwhile. Runs the app under Xvfb through WebDriver.
//   node bench/page_draw.mjs [megabytes=100] [runs=1] [floods per tab=1]
// Each run starts the app and opens a new tab; with more than one flood per
// tab, the later floods find the 50,000-line scroll-back already full (the
// first one allocates it).
// Targets: at least 15 MB/s, no stall over 50 ms.
import os from 'node:os';
import { startEnv, launchApp, waitInPage } from '../tests/e2e/harness.mjs';
import { installStallProbe, openLocalTab, typeInto } from '../tests/e2e/page_helpers.mjs';

const megabytes = Number(process.argv[2] || 100);
const runs = Number(process.argv[3] || 1);
const floods = Number(process.argv[4] || 1);
const bytes = Math.round(megabytes * 1e6);
const line = 'flood 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ';

const env = await startEnv();
const results = [];
try {
  for (let r = 0; r < runs; r++) {
    const app = await launchApp(env, { extraEnv: { SHELL: '/bin/bash' } });
    try {
      const d = app.driver;
      await d.manage().window().setRect({ width: 1360, height: 860 });
      const id = await openLocalTab(d);
      for (let f = 1; f <= floods; f++) {
        await installStallProbe(d, id);
        const load = os.loadavg()[0];
        await d.executeScript('window.__benchStart = performance.now();');
        await typeInto(d, `yes '${line}' | head -c ${bytes}; echo FLOOD-$((40+2))\n`);
        await waitInPage(d, 'return window.__probe.sawEnd && window.__probe.drained();', 60 * 60 * 1000, 'flood drawn');
        const res = await d.executeScript(`
          const end = performance.now();
          window.__probe.stop();
          const r = window.__probe.report();
          const s = state.sessions.get(arguments[0]);
          return Object.assign(r, { end, start: window.__benchStart, grid: [s.term.cols, s.term.rows] });`, id);
        const seconds = (res.end - res.firstDataAt) / 1000;
        results.push({
          flood: f,
          mb: res.chars / 1e6,
          seconds,
          mbps: res.chars / 1e6 / seconds,
          fromEnterSeconds: (res.end - res.start) / 1000,
          maxStallMs: res.maxGap,
          stallWhileReceiving: res.maxGapAt <= res.lastDataAt,
          maxDrawStallMs: res.maxDrawGap,
          receiveSeconds: (res.lastDataAt - res.firstDataAt) / 1000,
          maxBacklogMiB: res.maxBacklog / 1048576,
          grid: res.grid.join('x'),
          load,
        });
        // Let the prompt come back before the next flood.
        await new Promise((resolve) => setTimeout(resolve, 1000));
      }
    } finally {
      await app.quit();
    }
  }
} finally {
  await env.stop();
}

for (const r of results) {
  console.log(`page draw${floods > 1 ? ` (flood ${r.flood} in its tab)` : ''}: ${r.mb.toFixed(1)} MB in ${r.seconds.toFixed(2)} s = ${r.mbps.toFixed(1)} MB/s ` +
    `(${r.fromEnterSeconds.toFixed(2)} s from Enter; last output event after ${r.receiveSeconds.toFixed(2)} s), longest script-thread stall ${r.maxStallMs.toFixed(0)} ms ` +
    `(${r.stallWhileReceiving ? 'while events were still arriving' : 'after the last event'}; ` +
    `longest after the last event ${r.maxDrawStallMs.toFixed(0)} ms), ` +
    `largest backlog ${r.maxBacklogMiB.toFixed(1)} MiB, grid ${r.grid}, load average ${r.load.toFixed(2)}`);
}
const best = results.reduce((a, b) => (b.mbps > a.mbps ? b : a), results[0]);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
console.log(`targets: >= 15 MB/s (best ${best.mbps.toFixed(1)}, median ${median(results.map((r) => r.mbps)).toFixed(1)}), ` +
  `stall <= 50 ms (worst ${Math.max(...results.map((r) => r.maxStallMs)).toFixed(0)} ms, ` +
  `median ${median(results.map((r) => r.maxStallMs)).toFixed(0)} ms)`);
