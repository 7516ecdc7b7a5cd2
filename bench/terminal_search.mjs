// Scroll-back search in the real app: a local tab whose 50,000-line
// scroll-back is full, a rare word on its oldest line. Typed into the search
// bar like a user (WebDriver keys), measured inside the page:
//  - first match: from the last key of the word to the match being selected
//    (the whole buffer has to be read to reach it);
//  - stall: the longest gap of a 5 ms heartbeat on the page's script thread
//    (less the 5 ms) while typing and searching, for the rare word and for a
//    word on every line (every match counted, a thousand highlighted).
// Runs the app under Xvfb.
//   node bench/terminal_search.mjs [runs=5]
// Targets: first match <= 150 ms, stall <= 100 ms.
import { Key } from 'selenium-webdriver';
import { startEnv, launchApp, waitInPage, sleep } from '../tests/e2e/harness.mjs';
import { openLocalTab, typeInto } from '../tests/e2e/page_helpers.mjs';

const runs = Number(process.argv[2] || 5);
const LINES = 50000;

const env = await startEnv();
const app = await launchApp(env, { extraEnv: { SHELL: '/bin/bash', PS1: '$ ' } });
try {
  const d = app.driver;
  await d.manage().window().setRect({ width: 1360, height: 860 });
  const id = await openLocalTab(d);
  // The rare word first, then enough lines to fill the scroll-back without
  // pushing it out.
  await typeInto(d, `clear; w=zebra; echo "\${w}fish"; seq -f 'line %g of the scroll-back with some ordinary words' 1 ${LINES - 100}; echo END-$((40+2))\n`);
  await waitInPage(d, `const s = state.sessions.get(arguments[0]); const b = s.term.buffer.active;
    for (let y = b.length - 1; y > b.length - 60 && y >= 0; y--) {
      if (b.getLine(y).translateToString(true) === 'END-42') return s.pendingTerminal.length === 0 && s.widgetInflight === 0;
    }
    return false;`, 180000, 'the scroll-back filled', id);
  const bufferLines = await d.executeScript('return state.sessions.get(arguments[0]).term.buffer.active.length;', id);

  const firstMatch = [];
  const stallRare = [];
  const stallCommon = [];
  for (let run = 0; run < runs; run++) {
    for (const [word, stalls] of [['zebrafish', stallRare], ['ordinary', stallCommon]]) {
      await d.executeScript(`
        closeTerminalSearch();
        const probe = window.__searchProbe = { gap: 0, last: performance.now(), lastKey: 0, shownAt: 0 };
        probe.gaps = [];
        probe.beat = setInterval(() => { const now = performance.now(); const g = now - probe.last - 5; probe.gap = Math.max(probe.gap, g); if (g > 30) probe.gaps.push([Math.round(probe.last), Math.round(g)]); probe.last = now; }, 5);
        const input = document.getElementById('terminalSearchInput');
        input.addEventListener('keydown', () => { probe.lastKey = performance.now(); probe.shownAt = 0; });
        const term = state.sessions.get(arguments[0]).term;
        probe.watch = term.onSelectionChange(() => {
          if (!probe.shownAt && term.getSelection().toLowerCase() === arguments[1]) probe.shownAt = performance.now();
        });
        openTerminalSearch();`, id, word);
      await d.actions().sendKeys(word).perform();
      await waitInPage(d, `return /^1\\/\\d+$/.test(document.getElementById('terminalSearchCount').textContent) &&
        window.__searchProbe.shownAt > 0;`, 30000, 'the search done');
      const got = await d.executeScript(`const p = window.__searchProbe; clearInterval(p.beat); p.watch.dispose();
        return { first: p.shownAt - p.lastKey, gap: p.gap, count: document.getElementById('terminalSearchCount').textContent,
          gaps: p.gaps.map(([at, g]) => [at - Math.round(p.lastKey), g]), shown: Math.round(p.shownAt - p.lastKey) };`);
      if (process.env.VT_BENCH_VERBOSE) console.log(word, JSON.stringify(got));
      if (word === 'zebrafish') firstMatch.push(got.first);
      stalls.push(got.gap);
      if (run === 0) console.log(`  ${word}: ${got.count}`);
      await d.actions().sendKeys(Key.ESCAPE).perform();
      await sleep(200);
    }
  }
  const sorted = (a) => a.slice().sort((x, y) => x - y);
  const p50 = (a) => sorted(a)[Math.floor(a.length / 2)];
  const max = (a) => sorted(a)[a.length - 1];
  const f = (x) => x.toFixed(1);
  console.log(`terminal_search: buffer ${bufferLines} lines, ${runs} runs`);
  console.log(`  first match of a rare word on the oldest line: p50 ${f(p50(firstMatch))} ms, max ${f(max(firstMatch))} ms (target <= 150)`);
  console.log(`  longest script stall, rare word: p50 ${f(p50(stallRare))} ms, max ${f(max(stallRare))} ms (target <= 100)`);
  console.log(`  longest script stall, word on every line: p50 ${f(p50(stallCommon))} ms, max ${f(max(stallCommon))} ms (target <= 100)`);
} finally {
  await app.quit();
  await env.stop();
}
