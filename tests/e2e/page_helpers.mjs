// Page-level helpers shared by the page's end-to-end tests and the page-draw
// benchmark. They reach the page's own names (state, backend, ...) through
// WebDriver scripts, which the harness runs with frontend/page.js in scope.
import { Key } from 'selenium-webdriver';
import { waitInPage } from './harness.mjs';

// A function expression (as text, to embed in page scripts) that returns the
// whole text of a session's terminal buffer, one line per row.
export const terminalText = `(function (id) {
  const s = state.sessions.get(id); if (!s || !s.term) return '';
  const b = s.term.buffer.active; const out = [];
  for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));
  return out.join('\\n');
})`;

// Records every bridge call the page makes, with its time, in window.__calls,
// by wrapping the page's one accessor of the method table.
export async function installCallLog(driver) {
  await driver.executeScript(`
    if (window.__calls) return;
    window.__calls = [];
    const real = window.vantrelBridge;
    const wrapped = {};
    for (const name of Object.keys(real)) {
      wrapped[name] = (...args) => {
        window.__calls.push({ m: name, args, at: performance.now() });
        return real[name](...args);
      };
    }
    backend = () => wrapped;`);
}

// The text content of an element (WebDriver's own getText does not answer
// in this web view).
export async function textOf(driver, id) {
  return driver.executeScript('const e = document.getElementById(arguments[0]); return e ? e.textContent : null;', id);
}

// Clicks "Local Terminal" and waits for the tab's real session id and the
// shell's first output. Resolves with the session id.
export async function openLocalTab(driver) {
  // Tabs of the last run come back at start; a new tab is told apart from
  // them only once they are all there.
  await waitInPage(driver, 'return restoreFinished();', 15000, 'the last run\'s tabs reopened');
  const before = await driver.executeScript('return state.sessionOrder.slice();');
  await driver.executeScript('document.getElementById("localTerminal").click();');
  const id = await waitInPage(
    driver,
    `const known = arguments[0];
     const id = state.sessionOrder.find((x) => !known.includes(x) && !x.startsWith('pending-'));
     return id && state.activeSessionID === id ? id : null;`,
    15000, 'a new local session', before,
  );
  await waitInPage(driver, `return ${terminalText}(arguments[0]).trim() !== '';`, 15000, 'shell prompt', id);
  return id;
}

// Types text into the selected terminal; "\n" becomes the Enter key.
export async function typeInto(driver, text) {
  await driver.executeScript('const s = activeSession(); if (s && s.term) s.term.focus();');
  const parts = text.split('\n');
  const keys = [];
  parts.forEach((part, i) => {
    if (part) keys.push(part);
    if (i < parts.length - 1) keys.push(Key.ENTER);
  });
  if (keys.length) await driver.actions().sendKeys(...keys).perform();
}

// Watches one session while it draws a flood whose output ends with
// `endMark` and a line break: the longest gap of a 5 ms heartbeat on the script thread
// (less the 5 ms), the largest backlog, and whether every pass that left
// more than 2 MiB waiting put the backlog text on the status line.
export async function installStallProbe(driver, id, endMark = 'FLOOD-42') {
  await driver.executeScript(`
    const id = arguments[0], endMark = arguments[1];
    const probe = { maxGap: 0, last: performance.now(), timer: 0, running: true, maxBacklog: 0,
      backlogTexts: 0, missedWarnings: 0, sawEnd: false, tail: '', chars: 0, firstDataAt: 0, lastDataAt: 0, maxGapAt: 0, passes: 0, gaps: [] };
    const tick = () => {
      const now = performance.now();
      const gap = now - probe.last - 5;
      if (gap > 20) probe.gaps.push([probe.last, gap]);
      if (gap > probe.maxGap) {
        probe.maxGap = gap;
        probe.maxGapAt = now;
      }
      probe.last = now;
      if (probe.running) probe.timer = setTimeout(tick, 5);
    };
    probe.timer = setTimeout(tick, 5);
    const realFlush = flushTerminalOutput;
    flushTerminalOutput = function (session) {
      const result = realFlush(session);
      if (session.id === id) {
        probe.passes++;
        probe.maxBacklog = Math.max(probe.maxBacklog, session.terminalBacklogBytes);
        if (session.pendingTerminal.length && session.terminalBacklogBytes > 2097152 && state.activeSessionID === id) {
          if (document.getElementById('status').textContent.startsWith('Output backlog: ')) probe.backlogTexts++;
          else probe.missedWarnings++;
        }
      }
      return result;
    };
    probe.unsubscribe = window.vantrelRuntime.subscribe('terminal:data', (p) => {
      if (!p || p.sessionID !== id || typeof p.data !== 'string') return;
      if (!probe.firstDataAt) probe.firstDataAt = performance.now();
      probe.chars += p.data.length;
      probe.lastDataAt = performance.now();
      // Only the end of each event: joining the whole event would copy it.
      probe.tail = (probe.tail + p.data.slice(-256)).slice(-256);
      if (new RegExp(endMark + '\\\\r?\\\\n').test(probe.tail)) probe.sawEnd = true;
    });
    probe.drained = () => {
      const s = state.sessions.get(id);
      return !!s && s.pendingTerminal.length === 0 && s.widgetInflight === 0;
    };
    probe.stop = () => {
      probe.unsubscribe();
      probe.running = false;
      clearTimeout(probe.timer);
      flushTerminalOutput = realFlush;
    };
    probe.report = () => ({ maxGap: probe.maxGap, maxBacklog: probe.maxBacklog, backlogTexts: probe.backlogTexts,
      missedWarnings: probe.missedWarnings, chars: probe.chars, firstDataAt: probe.firstDataAt,
      lastDataAt: probe.lastDataAt, maxGapAt: probe.maxGapAt, passes: probe.passes,
      // Longest stall that began after the last output event: the page's own drawing.
      maxDrawGap: probe.gaps.filter(([start]) => start >= probe.lastDataAt).reduce((m, [, g]) => Math.max(m, g), 0) });
    window.__probe = probe;`, id, endMark);
}

// Opens an SSH tab of a password profile named `name` for the given server
// (the profile and its keyring secret are made on first use) and, with
// `files`, shows its file panel. Resolves to the tab's session id once the
// tab is running; rejects with the page's error text.
export async function openSshProfileTab(driver, { name, port, username, password, files = false }) {
  const opened = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const [name, port, username, password, files] = arguments;
    (async () => {
      let profile = state.profiles.find((p) => p.name === name);
      if (!profile) {
        profile = await callBridge('CreateProfile', { name, host: '127.0.0.1', port, username,
          authType: 'password', priority: 1 });
        await callBridge('StoreSecret', String(profile.id), '', { password });
        await loadProfiles();
      }
      selectProfile(state.profiles.find((p) => p.id === profile.id));
      await openTerminal('ssh');
      if (files) await switchPanel('sftp');
      return activeSession().id;
    })().then((id) => done({ id }), (e) => done({ error: errorText(e) }));`, name, port, username, password, files);
  if (opened.error !== undefined) throw new Error(opened.error);
  await waitInPage(driver, 'const s = state.sessions.get(arguments[0]); return !!s && s.status === "running";',
    30000, `SSH tab ${name} running`, opened.id);
  return opened.id;
}

// Decodes a PNG picture of the kind the web view's screenshots are (8 bits a
// channel, RGB or RGBA, not interlaced). Returns {width, height, at(x, y)}
// with at giving [r, g, b].
export async function decodePNG(png) {
  const zlib = await import('node:zlib');
  let pos = 8, width = 0, height = 0, channels = 0;
  const data = [];
  while (pos < png.length) {
    const len = png.readUInt32BE(pos);
    const type = png.toString('latin1', pos + 4, pos + 8);
    const body = png.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0) throw new Error('unexpected PNG kind');
      channels = { 2: 3, 6: 4 }[body[9]];
      if (!channels) throw new Error('unexpected PNG colour type');
    } else if (type === 'IDAT') data.push(body);
    pos += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  let prev = Buffer.alloc(stride);
  for (let r = 0; r < height; r++) {
    const start = r * (stride + 1);
    const filter = raw[start];
    const row = pixels.subarray(r * stride, (r + 1) * stride);
    raw.copy(row, 0, start + 1, start + 1 + stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? row[i - channels] : 0, b = prev[i], c = i >= channels ? prev[i - channels] : 0;
      let add = 0;
      if (filter === 1) add = a;
      else if (filter === 2) add = b;
      else if (filter === 3) add = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      row[i] = (row[i] + add) & 255;
    }
    prev = row;
  }
  return {
    width,
    height,
    at(x, y) {
      const i = Math.round(y) * stride + Math.round(x) * channels;
      return [pixels[i], pixels[i + 1], pixels[i + 2]];
    },
  };
}

// Splits the active pane with Ctrl+Shift+D and waits for the new pane's real
// session id and its shell's first output. Resolves with the session id.
export async function splitRight(d) {
  const known = await d.executeScript('return state.sessionOrder.slice();');
  await d.executeScript('const s = activeSession(); if (s && s.term) s.term.focus();');
  await d.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('d').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
  const id = await waitInPage(d, `const id = state.sessionOrder.find((x) => !arguments[0].includes(x) && !x.startsWith('pending-'));
    return id && state.activeSessionID === id ? id : null;`, 15000, 'the new pane', known);
  await waitInPage(d, `return ${terminalText}(arguments[0]).trim() !== '';`, 15000, 'its prompt', id);
  return id;
}
