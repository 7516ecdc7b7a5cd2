// Port forwards in the real app. The editor's list is checked in the page
// (ports, hosts, addresses, two forwards on one port) and says when a
// forward is open to other machines; the back end's forward failures read
// in plain words in both languages. Against an OpenSSH server on 127.0.0.1:
// a forward made in the editor and started from the sidebar carries curl's
// request to a small HTTP server, counts a held connection live, and once
// stopped refuses connections; a port taken by another program, a wrong
// password and a server that forwards nothing are said on the forward's
// line; the forwards' own connection asks about an unknown host key with no
// tab open.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import { By } from 'selenium-webdriver';
import { Select } from 'selenium-webdriver/lib/select.js';
import path from 'node:path';
import { startEnv, launchApp, waitInPage, callBridge, freePort, screenshot } from './harness.mjs';
import { textOf } from './page_helpers.mjs';
import { Sshd, TEST_USER, testUserPassword, liveServerMissing } from './sshd.mjs';

const whyNoServer = liveServerMissing();
const live = { skip: whyNoServer || false };
// Set to a folder to get pictures of the editor and the sidebar with a forward.
const shotsDir = process.env.VANTREL_E2E_SHOTS || '';

let env;
let app;
let d;
let sshd;
let web;
let webPort = 0;
before(async () => {
  env = await startEnv();
  app = await launchApp(env, { extraEnv: { SHELL: '/bin/bash' } });
  d = app.driver;
  await d.manage().window().setRect({ width: 1360, height: 860 });
  // What the forwards lead to: an answer that names the path asked for.
  web = http.createServer((req, res) => res.end('forwarded ' + req.url + '\n'));
  await new Promise((resolve) => web.listen(0, '127.0.0.1', resolve));
  webPort = web.address().port;
  if (!whyNoServer) {
    sshd = new Sshd({ extraConfig: ['AllowTcpForwarding yes'] });
    await sshd.start();
  }
});
after(async () => {
  await app?.quit();
  await env?.stop();
  await sshd?.dispose();
  web?.close();
});

// curl's exit code and output (7: nothing accepted the connection).
function curl(url) {
  return new Promise((resolve) => {
    execFile('curl', ['-sS', '--max-time', '10', url], (err, stdout, stderr) => {
      resolve({ code: err ? (typeof err.code === 'number' ? err.code : -1) : 0, out: stdout, err: stderr });
    });
  });
}

async function fill(el, text) {
  await el.clear();
  if (text !== '') await el.sendKeys(text);
}

const rowField = (index, name) =>
  d.findElement(By.css(`#forwardRows .forward-row:nth-child(${index + 1}) [data-fw="${name}"]`));

async function openEditor(profile) {
  await d.executeScript('openProfileDialog(arguments[0]);', profile);
  await waitInPage(d, 'return document.getElementById("profileDialog").open;', 5000, 'editor open');
}

// The sidebar's forward lines of a profile, as shown.
const sidebarOf = (name) => d.executeScript(`const row = [...document.querySelectorAll('#profiles .profile')]
    .find((r) => r.querySelector('.profile-name').textContent === arguments[0]);
  const block = row && row.querySelector('.profile-forwards');
  if (!block) return null;
  return {
    toggle: block.querySelector('.forwards-toggle').textContent,
    disabled: block.querySelector('.forwards-toggle').disabled,
    lines: [...block.querySelectorAll('.forward-line')].map((l) => ({
      summary: l.querySelector('.forward-summary').textContent, cls: l.className,
      state: l.querySelector('.forward-state').textContent })),
    errors: [...block.querySelectorAll('.forward-error')].map((e) => [e.textContent, e.title]),
  };`, name);

async function waitSidebar(name, check, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    last = await sidebarOf(name);
    if (last && check(last)) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}; sidebar shows ${JSON.stringify(last)}`);
}

const clickToggle = (name) => d.executeScript(`[...document.querySelectorAll('#profiles .profile')]
  .find((r) => r.querySelector('.profile-name').textContent === arguments[0])
  .querySelector('.forwards-toggle').click();`, name);

test('the editor refuses forwards it cannot save, naming the field, and says when one is open to other machines', async () => {
  // [forwards as typed, the problems as [row, field, English text]]
  const f = (kind, bindAddress, bindPort, targetHost = 'db', targetPort = '5432') =>
    ({ kind, bindAddress, bindPort, targetHost, targetPort, autoStart: false });
  const cases = [
    [[f('local', '', '8080'), f('dynamic', '', '1080', '', ''), f('remote', '', '0', 'localhost', '3000')], []],
    [[f('local', '', '')], [[0, 'bindPort', 'Enter the port to listen on (1 to 65535)']]],
    [[f('local', '', '0')], [[0, 'bindPort', '"0" is not a port: enter a whole number from 1 to 65535']]],
    [[f('local', '', '65536')], [[0, 'bindPort', '"65536" is not a port: enter a whole number from 1 to 65535']]],
    [[f('local', '', '80a')], [[0, 'bindPort', '"80a" is not a port: enter a whole number from 1 to 65535']]],
    [[f('remote', '', '-1')],
      [[0, 'bindPort', '"-1" is not a port: enter a whole number from 1 to 65535, or 0 to let the server pick']]],
    [[f('local', '', '8080', '', '')],
      [[0, 'targetHost', 'Enter the host to connect to'], [0, 'targetPort', 'Enter the port to connect to (1 to 65535)']]],
    [[f('local', '', '8080', 'db host', '99999')],
      [[0, 'targetHost', '"db host" is not a host name or address'],
        [0, 'targetPort', '"99999" is not a port: enter a whole number from 1 to 65535']]],
    [[f('local', '300.1.1.1', '8080')],
      [[0, 'bindAddress', '"300.1.1.1" is not an address: enter one such as 0.0.0.0 (every network), or leave it empty']]],
    // A SOCKS proxy has no target to check.
    [[f('dynamic', '[::1]', '1080', '', 'x')], []],
    // One port of one side twice: the loopback default and 127.0.0.1 are
    // the same place, every address covers all; the server's side is another.
    [[f('local', '', '8080'), f('dynamic', '127.0.0.1', '8080', '', '')],
      [[1, 'bindPort', 'Another forward of this profile already listens on 127.0.0.1:8080']]],
    [[f('local', '192.168.1.5', '8080'), f('local', '0.0.0.0', '8080')],
      [[1, 'bindPort', 'Another forward of this profile already listens on 0.0.0.0:8080']]],
    [[f('local', '192.168.1.5', '8080'), f('local', '192.168.1.6', '8080'), f('remote', '', '8080')], []],
    [[f('remote', '', '0'), f('remote', '', '0')], []],
  ];
  const got = await d.executeScript(`return arguments[0].map(([list]) =>
    forwardProblems(list).map((p) => [p.index, p.field, p.message]));`, cases);
  for (let i = 0; i < cases.length; i++) assert.deepEqual(got[i], cases[i][1], JSON.stringify(cases[i][0]));

  // The same rules in the editor: a new profile with one forward.
  try {
    await d.findElement(By.id('newProfile')).click();
    await waitInPage(d, 'return document.getElementById("profileDialog").open;', 5000, 'editor open');
    assert.equal(await d.executeScript('return document.getElementById("forwardsNone").hidden;'), false);
    await fill(await d.findElement(By.id('name')), 'Checked');
    await fill(await d.findElement(By.id('host')), '127.0.0.1');
    await fill(await d.findElement(By.id('username')), 'nobody');
    await d.findElement(By.id('addForward')).click();
    const shown = () => d.executeScript(`const row = document.querySelector('#forwardRows .forward-row');
      const vis = (sel) => !row.querySelector(sel).hidden;
      return { target: vis('.fw-target-host') && vis('.fw-target-port'), open: vis('.fw-open') ? row.querySelector('.fw-open').textContent : '',
        problem: vis('.fw-problem') ? row.querySelector('.fw-problem').textContent : '',
        address: row.querySelectorAll('.fw-label')[1].textContent };`);
    assert.deepEqual(await shown(), { target: true, open: '', problem: '', address: 'Listen on this computer' });

    // Nothing typed: saving is refused, the problems under the row and on the
    // editor's status line, the dialog stays open and nothing is stored.
    await d.findElement(By.id('saveProfile')).click();
    await waitInPage(d, 'return !document.getElementById("profileTestStatus").hidden;', 5000, 'refusal shown');
    assert.equal(await textOf(d, 'profileTestStatus'), 'Check the port forwards: Enter the port to listen on (1 to 65535)');
    assert.equal((await shown()).problem,
      'Enter the port to listen on (1 to 65535)\nEnter the host to connect to\nEnter the port to connect to (1 to 65535)');
    assert.equal(await d.executeScript('return document.activeElement.dataset.fw;'), 'bindPort');
    assert.equal(await d.executeScript('return state.profiles.some((p) => p.name === "Checked");'), false);
    // Each fix takes its message away as it is typed; the refusal follows,
    // in the page's language.
    await fill(await rowField(0, 'bindPort'), '8080');
    await fill(await rowField(0, 'targetHost'), 'db');
    assert.equal((await shown()).problem, 'Enter the port to connect to (1 to 65535)');
    assert.equal(await textOf(d, 'profileTestStatus'), 'Check the port forwards: Enter the port to connect to (1 to 65535)');
    await d.executeScript('if (state.locale !== "zh") document.getElementById("languageToggle").click();');
    try {
      assert.equal(await textOf(d, 'profileTestStatus'), '请检查端口转发：请填写要连接的端口（1 到 65535）');
    } finally {
      await d.executeScript('if (state.locale !== "en") document.getElementById("languageToggle").click();');
    }

    // An address other than loopback says the forward is open to others;
    // the server's side says so of the server. A SOCKS proxy has no target.
    await fill(await rowField(0, 'bindAddress'), '0.0.0.0');
    assert.equal((await shown()).open, 'Other machines that can reach this computer can use this forward.');
    await fill(await rowField(0, 'bindAddress'), '127.0.0.2');
    assert.equal((await shown()).open, '');
    await fill(await rowField(0, 'bindAddress'), '::');
    await new Select(await rowField(0, 'kind')).selectByValue('remote');
    assert.deepEqual(await shown(), { target: true, open: 'Other machines that can reach the server may use this forward.',
      problem: 'Enter the port to connect to (1 to 65535)', address: 'Listen on the server' });
    await new Select(await rowField(0, 'kind')).selectByValue('dynamic');
    assert.deepEqual(await shown(), { target: false, open: 'Other machines that can reach this computer can use this forward.',
      problem: '', address: 'SOCKS proxy on this computer' });
    // Nothing is wrong now: the refusal has gone.
    assert.equal(await d.executeScript('return document.getElementById("profileTestStatus").hidden;'), true);

    // The same in Chinese, and the list as it would be saved.
    await d.executeScript('if (state.locale !== "zh") document.getElementById("languageToggle").click();');
    try {
      await new Select(await rowField(0, 'kind')).selectByValue('local');
      assert.deepEqual(await shown(), { target: true, open: '能访问本机的其他机器也可以使用此转发。',
        problem: '请填写要连接的端口（1 到 65535）', address: '在本机监听' });
    } finally {
      await d.executeScript('if (state.locale !== "en") document.getElementById("languageToggle").click();');
    }
    assert.deepEqual(await d.executeScript('return readForwardRows();'),
      [{ id: '', kind: 'local', bindAddress: '::', bindPort: 8080, targetHost: 'db', targetPort: 0, autoStart: false }]);
    await d.findElement(By.css('#forwardRows .fw-remove')).click();
    assert.equal(await d.executeScript('return document.querySelectorAll("#forwardRows .forward-row").length;'), 0);
  } finally {
    await d.executeScript('document.getElementById("cancelProfile").click();');
  }
});

test('forward failures in plain words, in both languages, with the back end text kept', async () => {
  // [back end text, English words, Chinese words]
  const cases = [
    ['127.0.0.1:5432 is already in use',
      '127.0.0.1:5432 is already in use by another program: choose another port, or close that program',
      '127.0.0.1:5432 已被其他程序占用：请换一个端口，或关闭那个程序'],
    ['cannot listen on 127.0.0.1:80: Permission denied',
      'Ports below 1024 need administrator rights on this computer: choose a port from 1024 up (127.0.0.1:80)',
      '在本机使用 1024 以下的端口需要管理员权限：请选择 1024 及以上的端口（127.0.0.1:80）'],
    ['cannot listen on 10.9.9.9:8080: Cannot assign requested address',
      '10.9.9.9:8080 is not an address of this computer', '10.9.9.9:8080 不是本机的地址'],
    ['cannot listen on [::1]:8080: Address family not supported by protocol',
      'Cannot listen on [::1]:8080 (Address family not supported by protocol)',
      '无法在 [::1]:8080 监听（Address family not supported by protocol）'],
    ['the server refused remote forwarding',
      'The server refused to listen for this forward (forwarding is turned off there, or the port is taken)',
      '服务器拒绝为此转发监听（服务器关闭了转发，或该端口已被占用）'],
    ['the server refused forwarding to db.internal:5432',
      'The server did not connect to db.internal:5432 for this forward (forwarding is turned off there, or nothing answers at that address)',
      '服务器没有为此转发连接 db.internal:5432（服务器关闭了转发，或该地址没有服务应答）'],
  ];
  const got = await d.executeScript(`const out = [];
    for (const [text] of arguments[0]) {
      state.locale = 'en'; const en = plainFailure(text); const shown = errorText(text);
      state.locale = 'zh'; const zh = plainFailure(text);
      out.push([text, en, zh, shown]);
    }
    state.locale = 'en';
    return out;`, cases);
  for (let i = 0; i < cases.length; i++) {
    assert.deepEqual(got[i].slice(0, 3), cases[i]);
    assert.equal(got[i][3], cases[i][1] + ' — ' + cases[i][0]);
  }
});

test('the sidebar follows the states without drawing its control anew, and says a shared failure once', async () => {
  // A scripted back end: two forwards, one listening; start and stop wait
  // until the test settles them.
  await d.executeScript(`
    window.__realBackend = window.__realBackend || backend;
    const f = window.__fw = { calls: [] };
    const held = (m) => (...args) => new Promise((resolve, reject) => f.calls.push({ m, args, resolve, reject }));
    const st = (id, state, connections = 0, error = '') => ({ profileID: 'fp', id, state, error, connections, bytesIn: 2048, bytesOut: 10 });
    f.st = st;
    const table = {
      ListProfiles: () => Promise.resolve([{ id: 'fp', name: 'Scripted', host: 'h', port: 22, username: 'u', authType: 'agent', priority: 1,
        forwards: [
          { id: 'a', kind: 'local', bindAddress: '', bindPort: 8080, targetHost: 'db', targetPort: 5432, autoStart: false },
          { id: 'b', kind: 'remote', bindAddress: '::', bindPort: 0, targetHost: 'localhost', targetPort: 3000, autoStart: false }] }]),
      ListForwards: () => Promise.resolve([st('a', 'listening', 2), st('b', 'stopped')]),
      StartForwards: held('StartForwards'),
      StopForwards: held('StopForwards'),
    };
    backend = () => table;`);
  try {
    await d.executeScript('return loadProfiles();');
    let s = await waitSidebar('Scripted', (x) => x.lines[0].state === '2 open', 'the listed states');
    assert.deepEqual(s.lines.map((l) => [l.summary, l.state]), [['L 8080 → db:5432', '2 open'], ['R :: (any port) → localhost:3000', 'stopped']]);
    assert.equal(s.toggle, 'Stop');
    assert.equal(await d.executeScript(`return document.querySelector('#profiles .forward-state').title;`),
      'listening · 2 connections open now · 2.0 KB in · 10 B out');

    // Counts arrive; the focused control stays the same element.
    await d.executeScript(`const b = document.querySelector('#profiles .forwards-toggle'); b.focus(); window.__toggle = b;
      handleForwardStatus(__fw.st('a', 'listening', 3));`);
    s = await sidebarOf('Scripted');
    assert.equal(s.lines[0].state, '3 open');
    assert.equal(await d.executeScript('return document.activeElement === window.__toggle && window.__toggle.isConnected;'), true);

    // Stop: the control waits for the answer.
    await d.executeScript('window.__toggle.click();');
    s = await waitSidebar('Scripted', (x) => x.disabled, 'stopping');
    assert.equal(s.toggle, 'Stopping…');
    await d.executeScript(`const c = __fw.calls.shift(); window.__stopArgs = [c.m, ...c.args];
      handleForwardStatus(__fw.st('a', 'stopped')); c.resolve(null);`);
    s = await waitSidebar('Scripted', (x) => !x.disabled && x.toggle === 'Start', 'stopped');
    assert.deepEqual(await d.executeScript('return window.__stopArgs;'), ['StopForwards', 'fp']);
    assert.equal(await textOf(d, 'status'), 'Port forwards of Scripted stopped');

    // A start refused as a whole says why on the block and the status line.
    await d.executeScript('window.__toggle.click();');
    await waitSidebar('Scripted', (x) => x.toggle === 'Starting…', 'starting');
    const login = 'ssh: handshake failed: ssh: unable to authenticate, attempted methods [password], no supported methods remain';
    await d.executeScript('__fw.calls.shift().reject(arguments[0]);', login);
    s = await waitSidebar('Scripted', (x) => x.toggle === 'Start' && x.errors.length === 1, 'the refusal');
    assert.equal(s.errors[0][0], 'Wrong user name or password');
    assert.equal(await textOf(d, 'status'), 'Port forwards of Scripted did not start: Wrong user name or password — ' + login);
    // Both forwards failing for the same reason say it once, below them.
    await d.executeScript(`handleForwardStatus(__fw.st('a', 'failed', 0, arguments[0]));
      handleForwardStatus(__fw.st('b', 'failed', 0, arguments[0]));`, login);
    s = await sidebarOf('Scripted');
    assert.deepEqual(s.lines.map((l) => l.state), ['failed', 'failed']);
    assert.deepEqual(s.errors.map(([text]) => text), ['Wrong user name or password']);
    assert.equal(await d.executeScript(`return document.querySelector('#profiles .forward-lines').lastElementChild.className;`), 'forward-error');
  } finally {
    await d.executeScript('if (window.__realBackend) backend = window.__realBackend;');
    await d.executeScript('return loadProfiles();');
  }
});

test('a forward made in the editor and started from the sidebar carries curl to the server and stops', live, async () => {
  const listen = await freePort();
  await d.findElement(By.id('newProfile')).click();
  await waitInPage(d, 'return document.getElementById("profileDialog").open;', 5000, 'editor open');
  await fill(await d.findElement(By.id('name')), 'Web via SSH');
  await fill(await d.findElement(By.id('host')), '127.0.0.1');
  await fill(await d.findElement(By.id('port')), String(sshd.port));
  await fill(await d.findElement(By.id('username')), TEST_USER);
  await fill(await d.findElement(By.id('password')), testUserPassword());
  await d.findElement(By.id('addForward')).click();
  await fill(await rowField(0, 'bindPort'), String(listen));
  await fill(await rowField(0, 'targetHost'), '127.0.0.1');
  await fill(await rowField(0, 'targetPort'), String(webPort));
  if (shotsDir) await screenshot(d, path.join(shotsDir, 'forwards-editor.png'));
  await d.findElement(By.id('saveProfile')).click();
  await waitInPage(d, 'return !document.getElementById("profileDialog").open && state.profiles.some((p) => p.name === "Web via SSH");',
    10000, 'saved');
  const saved = await d.executeScript('return state.profiles.find((p) => p.name === "Web via SSH");');
  assert.equal(saved.forwards.length, 1);
  assert.ok(saved.forwards[0].id, 'the back end gave the forward an id');
  assert.deepEqual({ ...saved.forwards[0], id: '' },
    { id: '', kind: 'local', bindAddress: '', bindPort: listen, targetHost: '127.0.0.1', targetPort: webPort, autoStart: false });

  const summary = `L ${listen} → 127.0.0.1:${webPort}`;
  await waitSidebar('Web via SSH', (s) => s.toggle === 'Start' && s.lines.length === 1 && s.lines[0].summary === summary &&
    s.lines[0].state === 'stopped', 'the stopped forward');
  assert.equal((await curl(`http://127.0.0.1:${listen}/`)).code, 7, 'nothing listens before the start');

  await clickToggle('Web via SSH');
  await waitSidebar('Web via SSH', (s) => s.toggle === 'Stop' && /\blistening\b/.test(s.lines[0].cls) &&
    s.lines[0].state === '0 open', 'listening');
  const fetched = await curl(`http://127.0.0.1:${listen}/through-the-tunnel`);
  assert.deepEqual([fetched.code, fetched.out], [0, 'forwarded /through-the-tunnel\n'], fetched.err);

  // A connection held open is counted on the line, and counted out.
  const held = net.connect({ host: '127.0.0.1', port: listen });
  await new Promise((resolve, reject) => { held.once('connect', resolve); held.once('error', reject); });
  try {
    await waitSidebar('Web via SSH', (s) => s.lines[0].state === '1 open', 'one open connection', 10000);
    if (shotsDir) await screenshot(d, path.join(shotsDir, 'forwards-sidebar.png'));
  } finally {
    held.destroy();
  }
  await waitSidebar('Web via SSH', (s) => s.lines[0].state === '0 open', 'no open connection', 10000);

  await clickToggle('Web via SSH');
  await waitSidebar('Web via SSH', (s) => s.toggle === 'Start' && s.lines[0].state === 'stopped', 'stopped');
  const refused = await curl(`http://127.0.0.1:${listen}/`);
  assert.equal(refused.code, 7, 'curl cannot connect once stopped: ' + refused.err);

  // The editor shows the saved forward again; ticked to start with a tab,
  // it starts when the profile's tab opens and stays up once the tab is closed.
  await openEditor(await d.executeScript('return state.profiles.find((p) => p.name === "Web via SSH");'));
  assert.deepEqual(await d.executeScript(`return [...document.querySelectorAll('#forwardRows [data-fw]')]
    .map((e) => e.type === 'checkbox' ? e.checked : e.value);`),
  ['local', '', String(listen), '127.0.0.1', String(webPort), false]);
  await (await rowField(0, 'autoStart')).click();
  await d.findElement(By.id('saveProfile')).click();
  await waitInPage(d, 'return !document.getElementById("profileDialog").open;', 10000, 'saved again');
  assert.deepEqual(await d.executeScript('return state.profiles.find((p) => p.name === "Web via SSH").forwards.map((f) => [f.id, f.autoStart]);'),
    [[saved.forwards[0].id, true]]);
  const before = await d.executeScript('return state.sessionOrder.slice();');
  await d.executeScript(`const row = [...document.querySelectorAll('#profiles .profile')]
    .find((r) => r.querySelector('.profile-name').textContent === 'Web via SSH');
    row.querySelector('.profile-main').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));`);
  const tab = await waitInPage(d, `const id = state.sessionOrder.find((x) => !arguments[0].includes(x) && !x.startsWith('pending-'));
    return id && state.sessions.get(id).status === 'running' ? id : null;`, 30000, 'the tab running', before);
  await waitSidebar('Web via SSH', (x) => x.toggle === 'Stop' && x.lines[0].state === '0 open', 'started with the tab');
  await d.executeScript('closeSession(arguments[0]);', tab);
  await waitInPage(d, 'return !state.sessions.has(arguments[0]);', 10000, 'tab closed', tab);
  const again = await curl(`http://127.0.0.1:${listen}/after-the-tab`);
  assert.deepEqual([again.code, again.out], [0, 'forwarded /after-the-tab\n'], again.err);
  await clickToggle('Web via SSH');
  await waitSidebar('Web via SSH', (x) => x.toggle === 'Start' && x.lines[0].state === 'stopped', 'stopped again');
});

test('failures read in plain words on the forward\'s line, the back end\'s text in its tooltip', live, async () => {
  const blocker = net.createServer();
  await new Promise((resolve) => blocker.listen(0, '127.0.0.1', resolve));
  const taken = blocker.address().port;
  const closed = await freePort();
  const strict = new Sshd({ extraConfig: ['AllowTcpForwarding no'] });
  await strict.start();
  const local = (bindPort, targetPort = webPort) =>
    ({ id: '', kind: 'local', bindAddress: '127.0.0.1', bindPort, targetHost: '127.0.0.1', targetPort, autoStart: false });
  // [profile name, server, password, forward, what a connection to it does
  //  first, the line's state, its words, the back end's text]
  const cases = [
    ['Taken port', () => sshd.port, testUserPassword(), local(taken), null, 'failed',
      `127.0.0.1:${taken} is already in use by another program: choose another port, or close that program`,
      `127.0.0.1:${taken} is already in use`],
    ['Wrong password', () => sshd.port, 'not the password', local(await freePort()), null, 'failed',
      'Wrong user name or password (the server accepts: publickey, password)', 'unable to authenticate'],
    ['No remote forwarding', () => strict.port, testUserPassword(),
      { id: '', kind: 'remote', bindAddress: '', bindPort: 0, targetHost: 'localhost', targetPort: webPort, autoStart: false }, null, 'failed',
      'The server refused to listen for this forward (forwarding is turned off there, or the port is taken)',
      'the server refused remote forwarding'],
    // The listener stays; the connection made through it is refused.
    ['No local forwarding', () => strict.port, testUserPassword(), local(await freePort(), closed), 'curl', '0 open',
      `The server did not connect to 127.0.0.1:${closed} for this forward (forwarding is turned off there, or nothing answers at that address)`,
      `the server refused forwarding to 127.0.0.1:${closed}`],
  ];
  try {
    for (const [name, server, password, forward, use, lineState, words, original] of cases) {
      const made = await callBridge(d, 'CreateProfile', {
        name, host: '127.0.0.1', port: server(), username: TEST_USER, authType: 'password', priority: 1, forwards: [forward],
      });
      assert.ok(made.ok, JSON.stringify(made));
      await callBridge(d, 'StoreSecret', made.value.id, '', { password });
      await d.executeScript('return loadProfiles();');
      await clickToggle(name);
      if (use === 'curl') {
        await waitSidebar(name, (x) => x.lines[0].state === '0 open', `${name}: listening`);
        assert.notEqual((await curl(`http://127.0.0.1:${forward.bindPort}/`)).code, 0, `${name}: curl gets nothing`);
      }
      // (The count of a refused connection goes back to 0 within a second.)
      const shown = await waitSidebar(name, (x) => x.errors.length > 0 && !x.disabled && x.lines[0].state === lineState,
        `${name}: the failure shown`);
      assert.deepEqual(shown.errors.map(([text]) => text), [words], name);
      assert.ok(shown.errors[0][1].startsWith(words + ' — ') && shown.errors[0][1].includes(original), shown.errors[0][1]);
      // Started again from the same control once nothing listens.
      assert.equal(shown.toggle, lineState === 'failed' ? 'Start' : 'Stop', name);
    }
    // The same words in Chinese.
    await d.executeScript('if (state.locale !== "zh") document.getElementById("languageToggle").click();');
    try {
      const zh = await waitSidebar('Taken port', (x) => x.errors.length > 0 && x.toggle === '启动', 'Chinese');
      assert.equal(zh.errors[0][0], `127.0.0.1:${taken} 已被其他程序占用：请换一个端口，或关闭那个程序`);
      assert.equal(zh.lines[0].state, '失败');
    } finally {
      await d.executeScript('if (state.locale !== "en") document.getElementById("languageToggle").click();');
    }
  } finally {
    await clickToggle('No local forwarding').catch(() => {});
    blocker.close();
    await strict.dispose();
  }
});

test('the forwards\' own connection asks about an unknown host key with no tab open', live, async () => {
  const unknown = new Sshd({ trusted: false, extraConfig: ['AllowTcpForwarding yes'] });
  await unknown.start();
  try {
    const listen = await freePort();
    const made = await callBridge(d, 'CreateProfile', {
      name: 'New server', host: '127.0.0.1', port: unknown.port, username: TEST_USER, authType: 'password', priority: 1,
      forwards: [{ id: '', kind: 'local', bindAddress: '', bindPort: listen, targetHost: '127.0.0.1', targetPort: webPort, autoStart: false }],
    });
    assert.ok(made.ok, JSON.stringify(made));
    await callBridge(d, 'StoreSecret', made.value.id, '', { password: testUserPassword() });
    await d.executeScript('return loadProfiles();');
    assert.equal(await d.executeScript('return state.sessions.size;'), 0, 'no tab is open');
    await clickToggle('New server');
    await waitInPage(d, 'return !document.getElementById("sshPromptOverlay").hidden;', 20000, 'the host key question');
    assert.equal(await textOf(d, 'sshPromptTitle'), 'Unknown host');
    assert.equal(await textOf(d, 'sshPromptName'), 'New server');
    assert.ok((await textOf(d, 'sshPromptText')).includes(unknown.hostFingerprint()));
    await d.executeScript('document.getElementById("sshPromptConfirm").click();');
    // The listener may be up before the question; a request made after the
    // answer goes through.
    await waitSidebar('New server', (s) => s.toggle === 'Stop' && s.lines[0].state === '0 open', 'listening');
    const fetched = await curl(`http://127.0.0.1:${listen}/after-trust`);
    assert.deepEqual([fetched.code, fetched.out], [0, 'forwarded /after-trust\n'], fetched.err);
    await clickToggle('New server');
    await waitSidebar('New server', (s) => s.toggle === 'Start', 'stopped');
  } finally {
    await unknown.dispose();
  }
});
