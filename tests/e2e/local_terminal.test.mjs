// Local tabs in the real app, started the way a desktop launcher starts it
// (no TERM in its environment): what the shell is told about its terminal,
// and a raw-mode program's line feeds.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv, launchApp, waitInPage } from './harness.mjs';
import { terminalText, openLocalTab, typeInto } from './page_helpers.mjs';

let env;
let app;
before(async () => {
  // The driver, and the app it starts, inherit this process's environment.
  delete process.env.TERM;
  delete process.env.COLORTERM;
  env = await startEnv();
  app = await launchApp(env, { extraEnv: { SHELL: '/bin/bash', PS1: '$ ' } });
  await app.driver.manage().window().setRect({ width: 1360, height: 860 });
});
after(async () => {
  await app?.quit();
  await env?.stop();
});

const rows = (d, id) => d.executeScript(`return ${terminalText}(arguments[0]).split('\\n');`, id);

test('a local shell is told the terminal type though the app has none', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  // The app's own environment ($PPID is the app) has no TERM at all.
  await typeInto(d, `echo "[$TERM|$COLORTERM|$(tr '\\0' '\\n' </proc/$PPID/environ | grep -c '^TERM=')]"\n`);
  await waitInPage(d, `return ${terminalText}(arguments[0]).split('\\n').some((r) => r.startsWith('[xterm'));`,
    10000, 'the echo', id);
  const shown = (await rows(d, id)).filter((r) => r.startsWith('[') && !r.includes('$'));
  assert.deepEqual(shown, ['[xterm-256color|truecolor|0]']);
});

test('a bare line feed from a raw-mode program keeps the cursor in its column', async () => {
  const d = app.driver;
  const id = await openLocalTab(d);
  await typeInto(d, `clear; stty raw -onlcr -echo; printf 'ab\\ncd'; stty sane; echo; echo END-OF-$((40+2))\n`);
  await waitInPage(d, `return /^END-OF-42\\s*$/m.test(${terminalText}(arguments[0]));`, 10000, 'the end mark', id);
  const all = await rows(d, id);
  const at = all.indexOf('ab');
  assert.ok(at >= 0, JSON.stringify(all));
  // The line feed moved down one row and left the cursor at column 2.
  assert.equal(all[at + 1], '  cd', JSON.stringify(all));
});
