// Engine baseline for the page-draw benchmark: how fast xterm.js alone
// draws in this web view, and how long the script thread stalls meanwhile,
// with nothing else running (no shell, no bridge, no drawing passes). The
// output is made in the page and written straight into a bare widget with
// the terminal view's settings, laid over the window at the terminal's size;
// the widget repaints at every frame as it does by itself. An idle local
// tab lies underneath. Set against
// page_draw.mjs, it tells the engine's own limits from the app's overhead.
//   node bench/engine_draw.mjs [megabytes=100] [runs=1] [scroll-back lines=50000]
// Each run uses a new widget (its scroll-back is allocated during the run)
// and then draws the same amount again into the same widget (scroll-back
// already full).
import { startEnv, launchApp, sleep } from '../tests/e2e/harness.mjs';
import { openLocalTab } from '../tests/e2e/page_helpers.mjs';

const megabytes = Number(process.argv[2] || 100);
const runs = Number(process.argv[3] || 1);
const scrollback = Number(process.argv[4] || 50000);

const drawScript = `
  const done = arguments[arguments.length - 1];
  const [bytes, scrollback, reuse] = [arguments[0], arguments[1], arguments[2]];
  let term = window.__benchTerm;
  if (!reuse || !term) {
    if (term) { term.dispose(); window.__benchHost.remove(); }
    const host = document.createElement('div');
    const area = document.getElementById('terminalHosts').getBoundingClientRect();
    host.style.cssText = 'position:fixed;z-index:1000;background:#06111f;left:' + area.left + 'px;top:' + area.top +
      'px;width:' + area.width + 'px;height:' + area.height + 'px';
    document.body.appendChild(host);
    const grid = state.sessions.get(state.activeSessionID).term;
    term = new Terminal({ cols: grid.cols, rows: grid.rows, scrollback, cursorBlink: true, convertEol: true,
      fontFamily: '"JetBrains Mono", Menlo, Consolas, monospace', fontSize: 13,
      theme: { background: '#06111f', foreground: '#f8fbff' } });
    term.open(host);
    window.__benchTerm = term;
    window.__benchHost = host;
  }
  const line = 'flood 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ\\n';
  const chunk = line.repeat(Math.ceil(32768 / line.length));
  let sent = 0, inflight = 0, maxGap = 0, running = true;
  const start = performance.now();
  let last = start;
  const tick = () => {
    const now = performance.now();
    maxGap = Math.max(maxGap, now - last - 5);
    last = now;
    if (running) setTimeout(tick, 5);
  };
  setTimeout(tick, 5);
  // The widget's own flow control: about 1 MiB waiting in it at most.
  const pump = () => {
    while (inflight < 1048576 && sent < bytes) {
      inflight += chunk.length;
      sent += chunk.length;
      term.write(chunk, () => {
        inflight -= chunk.length;
        if (sent >= bytes && inflight === 0) finish();
        else if (inflight < 524288) pump();
      });
    }
  };
  const finish = () => {
    const seconds = (performance.now() - start) / 1000;
    // Let the last frame draw inside the measured stall window.
    setTimeout(() => { running = false; done({ mbps: sent / 1e6 / seconds, maxGap }); }, 100);
  };
  pump();`;

const env = await startEnv();
const results = [];
try {
  const app = await launchApp(env);
  try {
    const d = app.driver;
    await d.manage().window().setRect({ width: 1360, height: 860 });
    // An idle local tab gives the terminal area its real place and size.
    await openLocalTab(d);
    await sleep(1000);
    for (let r = 0; r < runs; r++) {
      for (const reuse of [false, true]) {
        const res = await d.executeAsyncScript(drawScript, Math.round(megabytes * 1e6), scrollback, reuse);
        results.push({ reuse, ...res });
        console.log(`engine draw (${reuse ? 'scroll-back full' : 'new widget'}): ${res.mbps.toFixed(1)} MB/s, ` +
          `longest script-thread stall ${res.maxGap.toFixed(0)} ms`);
      }
    }
  } finally {
    await app.quit();
  }
} finally {
  await env.stop();
}
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
for (const reuse of [false, true]) {
  const rs = results.filter((r) => r.reuse === reuse);
  console.log(`${reuse ? 'scroll-back full' : 'new widget'}: median ${median(rs.map((r) => r.mbps)).toFixed(1)} MB/s, ` +
    `longest stall median ${median(rs.map((r) => r.maxGap)).toFixed(0)} ms (worst ${Math.max(...rs.map((r) => r.maxGap)).toFixed(0)} ms), ` +
    `${scrollback} lines of scroll-back`);
}
