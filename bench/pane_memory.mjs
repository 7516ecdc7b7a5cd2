// Memory of panes against tabs in the real app: four local tabs, then (in a
// fresh app) one tab split into four panes, each idle at its prompt; the
// proportional set size of the app and its web processes (the shells are
// left out: both layouts run four). Runs the app under Xvfb.
//   node bench/pane_memory.mjs [runs=3]
// Target: a tab of four panes costs no more than four tabs (within 2 %, the
// spread of repeated runs of the same layout).
import fs from 'node:fs';
import os from 'node:os';
import { Key } from 'selenium-webdriver';
import { startEnv, launchApp, waitInPage, sleep } from '../tests/e2e/harness.mjs';
import { openLocalTab } from '../tests/e2e/page_helpers.mjs';

const runs = Number(process.argv[2] || 3);

function pssKiB(pid) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m);
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
}

// The app's processes are those started with its private HOME, less the
// shells and the programs they run.
function appPssMiB(home) {
  let total = 0;
  for (const d of fs.readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    try {
      const env = fs.readFileSync(`/proc/${d}/environ`, 'utf8');
      if (!env.split('\0').includes('HOME=' + home)) continue;
      const comm = fs.readFileSync(`/proc/${d}/comm`, 'utf8').trim();
      if (/^(bash|sh|cat|yes)$/.test(comm)) continue;
      total += pssKiB(d);
    } catch {}
  }
  return total / 1024;
}

async function measure(env, layout) {
  const app = await launchApp(env, { extraEnv: { SHELL: '/bin/bash', PS1: '$ ' } });
  try {
    const d = app.driver;
    await d.manage().window().setRect({ width: 1360, height: 860 });
    const first = await openLocalTab(d);
    for (let i = 1; i < 4; i++) {
      if (layout === 'tabs') {
        await openLocalTab(d);
        continue;
      }
      const known = await d.executeScript('return state.sessionOrder.slice();');
      if (i === 2) await d.executeScript('setActiveSession(arguments[0]);', first);
      await d.executeScript('activeSession().term.focus();');
      await d.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys(i === 1 ? 'd' : 'e').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
      await waitInPage(d, `const id = state.sessionOrder.find((x) => !arguments[0].includes(x) && !x.startsWith('pending-'));
        return id && state.sessions.get(id).term.buffer.active.length > 0;`, 15000, 'a new pane', known);
    }
    const shape = await d.executeScript('return { tabs: state.tabs.length, sessions: state.sessions.size };');
    await sleep(3000); // idle
    return { ...shape, pssMiB: appPssMiB(app.home) };
  } finally {
    await app.quit();
  }
}

const env = await startEnv();
const results = { tabs: [], panes: [] };
try {
  for (let r = 0; r < runs; r++) {
    for (const layout of ['tabs', 'panes']) {
      const m = await measure(env, layout);
      results[layout].push(m.pssMiB);
      console.log(`run ${r + 1} ${layout}: ${m.tabs} tab(s), ${m.sessions} sessions, app + web processes PSS ` +
        `${m.pssMiB.toFixed(1)} MiB; load average ${os.loadavg()[0].toFixed(2)}`);
    }
  }
} finally {
  await env.stop();
}
const med = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const tabs = med(results.tabs);
const panes = med(results.panes);
console.log(`idle memory, median of ${runs}: four tabs ${tabs.toFixed(1)} MiB, one tab of four panes ${panes.toFixed(1)} MiB; ` +
  `target panes <= tabs (within 2 %): ${panes <= tabs * 1.02 ? 'met' : 'MISSED'}`);
