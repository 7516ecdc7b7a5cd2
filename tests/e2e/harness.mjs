// End-to-end harness: the real app under Xvfb, driven through its page by
// WebKitWebDriver. One environment (display + driver) per test file; every
// app launch gets a private HOME so nothing touches the real user's files.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder } from 'selenium-webdriver';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const appBinary = process.env.VANTREL_BINARY || path.join(repoRoot, 'build', 'vantrel-terminal');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function freeDisplay() {
  for (let n = 90 + Math.floor(Math.random() * 200); n < 1000; n++) {
    if (!fs.existsSync(`/tmp/.X11-unix/X${n}`) && !fs.existsSync(`/tmp/.X${n}-lock`)) return n;
  }
  throw new Error('no free X display');
}

async function waitUntil(fn, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
}

// Starts Xvfb (unless VANTREL_E2E_DISPLAY names one to use) and WebKitWebDriver.
export async function startEnv() {
  const procs = [];
  let display = process.env.VANTREL_E2E_DISPLAY;
  if (!display) {
    const n = freeDisplay();
    display = `:${n}`;
    const xvfb = spawn('Xvfb', [display, '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
    procs.push(xvfb);
    await waitUntil(() => fs.existsSync(`/tmp/.X11-unix/X${n}`), 10000, 'Xvfb');
  }
  const port = await freePort();
  const env = { ...process.env, DISPLAY: display };
  const driverProc = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: 'ignore' });
  procs.push(driverProc);
  const url = `http://127.0.0.1:${port}`;
  await waitUntil(async () => (await fetch(`${url}/status`)).ok, 10000, 'WebKitWebDriver');
  return {
    display,
    url,
    async stop() {
      for (const p of procs.reverse()) {
        try { p.kill('SIGTERM'); } catch {}
      }
    },
  };
}

// Host keys of the tests' servers, as known_hosts lines. Every app launched
// here gets them in its ~/.ssh/known_hosts, the user's own file, which the
// app trusts without asking (it never writes there): tests that are not about
// the first-use question connect at once. A server added after the launch is
// written into the homes of the apps already running.
const trustedHostLines = new Set();
const appHomes = new Set();

function writeTrustedHosts(home) {
  const dir = path.join(home, '.ssh');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dir, 'known_hosts'), [...trustedHostLines].map((l) => l + '\n').join(''), { mode: 0o600 });
}

/** @param {string} line "[127.0.0.1]:port type base64" */
export function trustHostKey(line) {
  trustedHostLines.add(line);
  for (const home of appHomes) writeTrustedHosts(home);
}

/** @param {string} line */
export function untrustHostKey(line) {
  trustedHostLines.delete(line);
  for (const home of appHomes) writeTrustedHosts(home);
}

export function makeHome() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-e2e-'));
}

// Launches the app through WebDriver with a private HOME (reused when given,
// so a test can restart the app over the same files). `extraEnv` is added
// to the app's environment.
export async function launchApp(envHandle, { home, extraEnv = {} } = {}) {
  home = home || makeHome();
  appHomes.add(home);
  writeTrustedHosts(home);
  const wrapper = path.join(home, 'launch-vantrel.sh');
  const vars = {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    VANTREL_AUTOMATION: '1',
    DISPLAY: envHandle.display,
    ...extraEnv,
  };
  const q = (s) => `'${String(s).replace(/'/g, `'\\''`)}'`;
  const lines = ['#!/bin/sh'];
  for (const [k, v] of Object.entries(vars)) lines.push(`export ${k}=${q(v)}`);
  lines.push(`exec ${q(appBinary)} "$@"`);
  fs.writeFileSync(wrapper, lines.join('\n') + '\n', { mode: 0o755 });
  const caps = {
    browserName: 'vantrel-terminal',
    'webkitgtk:browserOptions': { binary: wrapper, args: [] },
  };
  const driver = await withTimeout(
    new Builder().usingServer(envHandle.url).withCapabilities(caps).build(),
    30000,
    'WebDriver session',
  );
  await driver.manage().setTimeouts({ script: 30000, pageLoad: 30000, implicit: 0 });
  withPageScope(driver);
  await waitUntil(
    () => driver.executeScript('return document.readyState === "complete" && !!window.vantrelBridge'),
    15000,
    'page ready',
  );
  return {
    driver,
    home,
    async quit() {
      try { await withTimeout(driver.quit(), 15000, 'WebDriver quit'); } catch {}
    },
  };
}

// The page is ES modules and defines no globals: a test script reaches it
// through frontend/page.js, which re-exports every module's names. Every
// script given to this driver runs with those names in scope, as if it were
// page code: `state.sessions`, `activeSession()`, and assignments to the
// bindings page.js lists as replaceable (`backend = () => fake`), which go
// through the owning module's seam. The page's module namespace is kept in
// window.__vantrelPage, imported on first use in each document once it has
// loaded (an import made while the page's own modules were still loading
// has been seen to leave page.js's bindings uninitialized in this web
// view). A script run before that sees no page names, as a page that is
// still loading would not have them either.
const PAGE_SCOPE_PRELUDE = `
  const args = arguments, self = this;
  const scope = new Proxy(Object.create(null), {
    has: (_, name) => typeof name === 'string' && !!window.__vantrelPage && name in window.__vantrelPage,
    get: (_, name) => (name === Symbol.unscopables ? undefined : window.__vantrelPage[name]),
    set: (_, name, value) => {
      const seam = window.__vantrelPage.replaceable[name];
      if (!seam) throw new TypeError('a test script cannot assign the page binding ' + String(name));
      seam(name, value);
      return true;
    },
  });
  let script;
  with (scope) {
    script = function () {
`;

function inPageScope(script, async) {
  const body = typeof script === 'function' ? `return (${script}).apply(null, arguments);` : String(script);
  const run = async
    // An asynchronous script answers through its callback; a promise
    // returned here would answer for it.
    ? `if (window.__vantrelPage || document.readyState !== 'complete') return script.apply(self, args);
       import('./page.js').then((page) => { window.__vantrelPage = page; script.apply(self, args); },
         (err) => args[args.length - 1]({ pageImportError: String(err) }));`
    : `if (window.__vantrelPage || document.readyState !== 'complete') return script.apply(self, args);
       return import('./page.js').then((page) => { window.__vantrelPage = page; return script.apply(self, args); });`;
  return `${PAGE_SCOPE_PRELUDE}${body}
    };
  }
  ${run}`;
}

function withPageScope(driver) {
  const sync = driver.executeScript.bind(driver);
  const async = driver.executeAsyncScript.bind(driver);
  driver.executeScript = (script, ...args) => sync(inPageScope(script, false), ...args);
  driver.executeAsyncScript = (script, ...args) => async(inPageScope(script, true), ...args);
}

export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

// Calls a bridge method from the page; resolves to {ok, value} where value is
// the result or the rejection text.
export async function callBridge(driver, method, ...args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const [m, a] = [arguments[0], arguments[1]];
     window.vantrelBridge[m](...a).then((v) => done({ ok: true, value: v }), (e) => done({ ok: false, value: e }));`,
    method,
    args,
  );
}

// Waits until fn (run in the page, returning a value) is truthy.
export async function waitInPage(driver, script, timeoutMs = 10000, what = script, ...args) {
  return waitUntil(() => driver.executeScript(script, ...args), timeoutMs, what);
}

export { waitUntil };

// Takes a screenshot. WebKit's WebDriver answers a screenshot after the
// page's next presentation update, so a page that is completely idle would
// never answer: a 1-pixel, nearly transparent ticker keeps frames coming
// while the picture is taken. Two animation frames first, because the
// picture can lag the DOM by a frame.
export async function screenshot(driver, file) {
  await driver.executeScript(`
    const d = document.createElement('div');
    d.id = '__vantrel_shot_ticker';
    d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0.01;z-index:2147483647';
    document.body.appendChild(d);
    let n = 0;
    window.__vantrelShotTicker = setInterval(() => { d.style.background = (n++ % 2) ? '#000' : '#fff'; }, 30);`);
  try {
    await driver.executeAsyncScript(
      'const d = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => d()));',
    );
    const png = await withTimeout(driver.takeScreenshot(), 30000, 'screenshot');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, Buffer.from(png, 'base64'));
    return file;
  } finally {
    await driver.executeScript(`clearInterval(window.__vantrelShotTicker);
      document.getElementById('__vantrel_shot_ticker')?.remove();`);
  }
}

// Runs the app directly (no WebDriver) with the given environment; resolves
// with {code, signal, stderr} when it ends or after timeoutMs (then killed).
export function runAppDirect({ env, display, timeoutMs = 15000, afterStart } = {}) {
  return new Promise((resolve) => {
    const child = spawn(appBinary, [], { env: { ...env, DISPLAY: display }, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stderr });
    });
    if (afterStart) afterStart(child);
  });
}
