// Echo latency of one tab while another tab floods: the real app under Xvfb
// through WebDriver. Tab B runs `cat`; a probe in the page types one key at
// a time into B the way the widget hands over a keystroke (through the
// page's input path and the bridge) and times it until the echoed character
// is written into B's widget. First B alone, then while tab A prints a
// flood of `megabytes` (A's output must not hold back B's).
//   node bench/flood_echo.mjs [megabytes=50] [samples alone=200]
// Target: p99 <= 30 ms during a 200 MB flood (node bench/flood_echo.mjs 200).
import os from 'node:os';
import { startEnv, launchApp, waitInPage } from '../tests/e2e/harness.mjs';
import { openLocalTab, typeInto, terminalText } from '../tests/e2e/page_helpers.mjs';

const megabytes = Number(process.argv[2] || 50);
const aloneSamples = Number(process.argv[3] || 200);
const bytes = Math.round(megabytes * 1e6);
const line = 'flood 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ';

// The probe: one key in flight at a time, a pause between keys as a typist
// makes, keys cycling through letters so each echo is told apart. Besides
// the echo it times the key's TerminalInput call until its answer: that
// round trip goes through the window shell and the back end but not
// through the page's drawing, so when it is slow too, the echo was held
// outside the page.
const installProbe = `
  const id = arguments[0];
  const s = state.sessions.get(id);
  const probe = { samples: [], arrivals: [], answers: [], running: false, pending: null, n: 0, timer: 0 };
  // Arrival is taken where the page's own handler hands output to the tab:
  // a later subscriber would run after the page has written (and, for a
  // quiet tab, parsed) the echo.
  const realAppend = appendTerminal;
  appendTerminal = (session, data) => {
    const k = probe.pending;
    if (k && !k.arrived && session.id === id && typeof data === 'string' && data.includes(k.ch)) {
      k.arrived = performance.now();
    }
    return realAppend(session, data);
  };
  probe.parsed = s.term.onWriteParsed(() => {
    const k = probe.pending;
    if (!k || !k.arrived) return;
    const b = s.term.buffer.active;
    const row = b.getLine(b.baseY + b.cursorY);
    if (!row || !row.translateToString(true).endsWith(k.ch)) return;
    const now = performance.now();
    probe.samples.push(now - k.at);
    probe.arrivals.push(k.arrived - k.at);
    probe.pending = null;
    if (probe.running) probe.timer = setTimeout(probe.key, 20);
  });
  probe.key = () => {
    // A line of cat's input is at most a few hundred keys: start a new one.
    if (probe.n > 0 && probe.n % 60 === 0) {
      probe.n++;
      sendInput(id, '\\r');
      probe.timer = setTimeout(probe.key, 50);
      return;
    }
    const ch = String.fromCharCode(97 + (probe.n++ % 26));
    const k = probe.pending = { ch, at: performance.now(), arrived: 0 };
    sendInput(id, ch).then(() => { if (probe.running) probe.answers.push(performance.now() - k.at); });
  };
  probe.start = () => { probe.samples = []; probe.arrivals = []; probe.answers = []; probe.running = true; probe.key(); };
  probe.stop = () => { probe.running = false; clearTimeout(probe.timer); };
  window.__echo = probe;`;

const pct = (xs, p) => {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};
const fmt = (xs) => `p50 ${pct(xs, 50).toFixed(1)} ms, p99 ${pct(xs, 99).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms (${xs.length} keys)`;

const env = await startEnv();
let alone, flood, floodSeconds, floodChars;
try {
  const app = await launchApp(env, { extraEnv: { SHELL: '/bin/bash' } });
  try {
    const d = app.driver;
    await d.manage().window().setRect({ width: 1360, height: 860 });
    const idA = await openLocalTab(d);
    const idB = await openLocalTab(d);
    await typeInto(d, 'cat\n');
    await new Promise((r) => setTimeout(r, 500));
    await d.executeScript(installProbe, idB);

    // B alone.
    await d.executeScript('window.__echo.start();');
    await waitInPage(d, 'return window.__echo.samples.length >= arguments[0];', 120000, 'echo samples alone', aloneSamples);
    await d.executeScript('window.__echo.stop();');
    alone = await d.executeScript('return { t: window.__echo.samples, a: window.__echo.arrivals, c: window.__echo.answers };');
    await new Promise((r) => setTimeout(r, 300));

    // B while A floods; A is not the selected tab, as when a user starts a
    // long output in one tab and goes on typing in another.
    await d.executeScript(`
      const idA = arguments[0];
      window.__flood = { chars: 0, first: 0, last: 0, end: false, tail: '' };
      window.__flood.off = window.vantrelRuntime.subscribe('terminal:data', (p) => {
        if (!p || p.sessionID !== idA || typeof p.data !== 'string') return;
        const f = window.__flood;
        if (!f.first) f.first = performance.now();
        f.chars += p.data.length;
        f.last = performance.now();
        f.tail = (f.tail + p.data.slice(-64)).slice(-64);
        if (/FLOOD-42\\r?\\n/.test(f.tail)) f.end = true;
      });
      window.vantrelBridge.TerminalInput(idA, arguments[1]);`, idA,
      `yes '${line}' | head -c ${bytes}; echo FLOOD-$((40+2))\r`);
    await waitInPage(d, 'return window.__flood.chars > 1e6;', 60000, 'flood started');
    await d.executeScript('window.__echo.start();');
    await waitInPage(d, 'return window.__flood.end;', 60 * 60 * 1000, 'flood ended');
    await d.executeScript('window.__echo.stop(); window.__flood.off();');
    const res = await d.executeScript('return { t: window.__echo.samples, a: window.__echo.arrivals, c: window.__echo.answers, f: window.__flood };');
    flood = res;
    floodSeconds = (res.f.last - res.f.first) / 1000;
    floodChars = res.f.chars;
    // The flood reached tab A whole.
    await waitInPage(d, 'const s = state.sessions.get(arguments[0]); return s && s.pendingTerminal.length === 0;',
      10 * 60 * 1000, 'flood drawn', idA);
    const text = await d.executeScript(`return ${terminalText}(arguments[0]).slice(-2000);`, idA);
    if (!/FLOOD-42/.test(text)) console.log('warning: tab A does not show the end of its flood');
  } finally {
    await app.quit();
  }
} finally {
  await env.stop();
}

console.log(`echo in tab B alone: ${fmt(alone.t)}; reaching the page's script: ${fmt(alone.a)}; ` +
  `input call answered: ${fmt(alone.c)}`);
console.log(`echo in tab B while tab A prints ${(floodChars / 1e6).toFixed(0)} MB ` +
  `(in ${floodSeconds.toFixed(1)} s, ${(floodChars / 1e6 / floodSeconds).toFixed(1)} MB/s): ${fmt(flood.t)}; ` +
  `reaching the page's script: ${fmt(flood.a)}; input call answered: ${fmt(flood.c)}; ` +
  `load average ${os.loadavg()[0].toFixed(2)}`);
console.log(`target: p99 <= 30 ms during the flood (p99 ${pct(flood.t, 99).toFixed(1)} ms)`);
