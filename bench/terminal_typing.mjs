// Typing latency in the real app: from a keydown in a local tab running
// `cat` until the echoed character is in the widget's rows and the next
// animation frame has come (the frame that shows it), measured inside the
// page. Keys are typed through WebDriver like a user's, one at a time with a
// pause between them. Runs the app under Xvfb. With panes=4 the tab is split
// into four panes first, the typing goes into the first, and the last one
// floods (`yes` with a long line) the whole time.
//   node bench/terminal_typing.mjs [keys=200] [runs=1] [panes=1]
// Targets: p50 <= 25 ms, p99 <= 40 ms (p99 <= 40 ms with four panes).
import os from 'node:os';
import { Key } from 'selenium-webdriver';
import { startEnv, launchApp, waitInPage, sleep } from '../tests/e2e/harness.mjs';
import { openLocalTab, typeInto } from '../tests/e2e/page_helpers.mjs';

const keys = Number(process.argv[2] || 200);
const runs = Number(process.argv[3] || 1);
const paneCount = Math.max(1, Math.min(4, Number(process.argv[4] || 1)));
// Characters per line before Enter (Enter itself is not measured).
const LINE = 40;
const letters = 'abcdefghijklmnopqrstuvwxyz0123456789';

// In the page: for each printable keydown in the widget, the time until the
// cursor's row shows everything typed on the line so far, then one
// animation frame; also when the first output event after the keydown
// reached the page's script.
const installProbe = `
  const id = arguments[0];
  const s = state.sessions.get(id);
  const term = s.term;
  const probe = { line: '', pending: null, samples: [], bridge: [] };
  const rowText = () => {
    const b = term.buffer.active;
    const l = b.getLine(b.baseY + b.cursorY);
    return l ? l.translateToString(true) : '';
  };
  const check = () => {
    const p = probe.pending;
    if (!p || p.seen || rowText() !== probe.line) return;
    p.seen = true;
    requestAnimationFrame(() => {
      probe.samples.push(performance.now() - p.at);
      probe.pending = null;
    });
  };
  term.textarea.addEventListener('keydown', (e) => {
    if (e.key.length !== 1) return;
    probe.line += e.key;
    probe.pending = { at: e.timeStamp > 0 ? e.timeStamp : performance.now(), seen: false, bridged: false };
  }, true);
  term.onWriteParsed(check);
  window.vantrelRuntime.subscribe('terminal:data', (payload) => {
    const p = probe.pending;
    if (p && !p.bridged && payload && payload.sessionID === id) {
      p.bridged = true;
      probe.bridge.push(performance.now() - p.at);
    }
  });
  probe.rowText = rowText;
  window.__typing = probe;`;

// Splits the tab into `paneCount` panes (side by side, then each half one
// above the other), starts the flood in the last and puts the focus back on
// the first.
async function splitAndFlood(d, first) {
  const keys = ['d', 'e', 'e'];
  let last = first;
  for (let i = 1; i < paneCount; i++) {
    const known = await d.executeScript('return state.sessionOrder.slice();');
    if (i === 2) await d.executeScript('setActiveSession(arguments[0]);', first);
    await d.executeScript('activeSession().term.focus();');
    await d.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys(keys[i - 1]).keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
    last = await waitInPage(d, `const id = state.sessionOrder.find((x) => !arguments[0].includes(x) && !x.startsWith('pending-'));
      return id && state.activeSessionID === id && state.sessions.get(id).term.buffer.active.length > 0 ? id : null;`,
    15000, 'a new pane', known);
    await sleep(300);
  }
  await d.executeScript('setActiveSession(arguments[0]);', last);
  await typeInto(d, 'yes "$(printf "flood %.0s" $(seq 1 20))"\n');
  await sleep(500);
  await d.executeScript('setActiveSession(arguments[0]);', first);
}

const pct = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))];
};

const env = await startEnv();
const all = [];
const bridge = [];
try {
  for (let r = 0; r < runs; r++) {
    const app = await launchApp(env, { extraEnv: { SHELL: '/bin/bash', PS1: '$ ' } });
    try {
      const d = app.driver;
      await d.manage().window().setRect({ width: 1360, height: 860 });
      const id = await openLocalTab(d);
      if (paneCount > 1) await splitAndFlood(d, id);
      await typeInto(d, 'clear; exec cat\n');
      await sleep(800);
      await d.executeScript(installProbe, id);
      const load = os.loadavg()[0];
      for (let k = 0; k < keys; k++) {
        const ch = letters[k % letters.length];
        const before = await d.executeScript('return window.__typing.samples.length;');
        await d.actions().sendKeys(ch).perform();
        await waitInPage(d, 'return window.__typing.samples.length > arguments[0];', 5000, `echo of key ${k}`, before);
        if ((k + 1) % LINE === 0) {
          // cat prints the line back; the cursor then stands on an empty row.
          await d.actions().sendKeys(Key.ENTER).perform();
          await waitInPage(d, `const p = window.__typing; const b = state.sessions.get(arguments[0]).term.buffer.active;
            const prev = b.getLine(b.baseY + b.cursorY - 1);
            return p.rowText() === '' && prev && prev.translateToString(true) === p.line;`, 5000, 'line echoed', id);
          await d.executeScript('window.__typing.line = "";');
        }
        // A typist's pause: every key comes after a quiet spell.
        await sleep(60 + Math.floor(Math.random() * 80));
      }
      const res = await d.executeScript('return { samples: window.__typing.samples, bridge: window.__typing.bridge };');
      all.push(...res.samples);
      bridge.push(...res.bridge);
      console.log(`run ${r + 1}: ${res.samples.length} keys, p50 ${pct(res.samples, 0.5).toFixed(1)} ms, ` +
        `p99 ${pct(res.samples, 0.99).toFixed(1)} ms, max ${Math.max(...res.samples).toFixed(1)} ms; ` +
        `echo reached the page's script after p50 ${pct(res.bridge, 0.5).toFixed(1)} ms; load average ${load.toFixed(2)}`);
    } finally {
      await app.quit();
    }
  }
} finally {
  await env.stop();
}
const p50 = pct(all, 0.5);
const p99 = pct(all, 0.99);
console.log(`typing latency (keydown to echo drawn${paneCount > 1 ? `, ${paneCount} panes, one flooding` : ''}), ${all.length} keys: p50 ${p50.toFixed(1)} ms, p99 ${p99.toFixed(1)} ms ` +
  `(bridge p50 ${pct(bridge, 0.5).toFixed(1)} ms); targets p50 <= 25 ms: ${p50 <= 25 ? 'met' : 'MISSED'}, ` +
  `p99 <= 40 ms: ${p99 <= 40 ? 'met' : 'MISSED'}`);
