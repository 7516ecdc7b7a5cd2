// Start-up benchmark: time from process start to the first bridge call the
// page gets answered, and the resident memory of the app (with its web
// processes) once idle with the page loaded. Runs the real app under Xvfb.
//   node bench/startup.mjs [runs]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { appBinary, sleep } from '../tests/e2e/harness.mjs';

const runs = Number(process.argv[2] || 5);

function descendants(pid) {
  const all = fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d));
  const parent = new Map();
  for (const d of all) {
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) for (const [c, p] of parent) if (p === out[i]) out.push(c);
  return out;
}

function memKiB(pid, key) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(new RegExp(`^${key}:\\s+(\\d+)`, 'm'));
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
}

async function startXvfb() {
  const n = 300 + Math.floor(Math.random() * 300);
  const p = spawn('Xvfb', [`:${n}`, '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  for (let i = 0; i < 100 && !fs.existsSync(`/tmp/.X11-unix/X${n}`); i++) await sleep(50);
  return { display: `:${n}`, proc: p };
}

const x = process.env.DISPLAY ? { display: process.env.DISPLAY, proc: null } : await startXvfb();
const results = [];
for (let r = 0; r < runs; r++) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-bench-'));
  const log = path.join(home, '.config', 'skarrow', 'logs', 'vantrel-terminal.log');
  const child = spawn(appBinary, [], { env: { PATH: process.env.PATH, HOME: home, DISPLAY: x.display }, stdio: 'ignore' });
  let firstMs = null;
  for (let i = 0; i < 300 && firstMs === null; i++) {
    await sleep(50);
    const m = fs.existsSync(log) && fs.readFileSync(log, 'utf8').match(/first bridge call answered (\d+) ms/);
    if (m) firstMs = Number(m[1]);
  }
  await sleep(3000); // idle with the page loaded
  const pids = descendants(child.pid);
  const app = memKiB(child.pid, 'Rss');
  const totalPss = pids.reduce((s, p) => s + memKiB(p, 'Pss'), 0);
  results.push({ firstMs, appRssMiB: app / 1024, allPssMiB: totalPss / 1024 });
  child.kill('SIGTERM');
  await new Promise((res) => child.on('exit', res));
  fs.rmSync(home, { recursive: true, force: true });
}
x.proc?.kill();
const med = (k) => results.map((r) => r[k]).sort((a, b) => a - b)[Math.floor(results.length / 2)];
console.log(JSON.stringify(results));
console.log(`startup to first answered bridge call: median ${med('firstMs')} ms over ${runs} runs`);
console.log(`idle memory: app process RSS median ${med('appRssMiB').toFixed(1)} MiB; ` +
  `app + web processes PSS median ${med('allPssMiB').toFixed(1)} MiB`);
