// The page's own rules, checked in the real app's page against a scripted
// back end: the page's one accessor of the bridge table is pointed at a fake
// whose answers the test releases, and events are handed to the page's
// handlers as the runtime would. Covers what the real back end cannot be
// made to do on cue: events before the OpenTerminal answer, input held
// before a session id exists, keystroke order, a tab closed while opening,
// SSH statuses, and the page-wide helpers and texts.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Key } from 'selenium-webdriver';
import { startEnv, launchApp, waitInPage, sleep } from './harness.mjs';
import { terminalText, textOf } from './page_helpers.mjs';

let env;
let app;
let d;
before(async () => {
  env = await startEnv();
  app = await launchApp(env);
  d = app.driver;
  await d.manage().window().setRect({ width: 1360, height: 860 });
});
after(async () => {
  await app?.quit();
  await env?.stop();
});

// Every call is recorded in __fake.calls; OpenTerminal and TerminalInput stay
// open until the test settles them, the rest answer at once.
beforeEach(async () => {
  await d.executeScript(`
    for (const id of [...state.sessions.keys()]) closeSessionLocal(id);
    state.activeProfile = null;
    const f = window.__fake = { calls: [], nextID: 1 };
    const held = (m) => (...args) => new Promise((resolve, reject) => f.calls.push({ m, args, resolve, reject }));
    const now = (m, value) => (...args) => { f.calls.push({ m, args }); return Promise.resolve(value); };
    const table = {
      OpenTerminal: held('OpenTerminal'),
      TerminalInput: held('TerminalInput'),
      ResizeTerminal: now('ResizeTerminal'),
      CloseTerminal: now('CloseTerminal'),
      ReconnectTerminal: now('ReconnectTerminal'),
    };
    f.open = (i) => f.calls.filter((c) => c.m === 'OpenTerminal')[i];
    f.inputs = () => f.calls.filter((c) => c.m === 'TerminalInput');
    f.of = (m) => f.calls.filter((c) => c.m === m).map((c) => c.args);
    backend = () => table;
    setStatus(t('ready'));`);
});

const ssh = (name, extra = {}) => ({ id: 'prof-' + name, name, host: 'db.example.org', port: 2222, username: 'ann', ...extra });

test('events that arrive before the OpenTerminal answer are replayed, not lost', async () => {
  await d.executeScript(`window.__opened = openTerminal('local');`);
  await waitInPage(d, 'return !!__fake.open(0);', 5000, 'OpenTerminal call');
  const [profileID, kind, cols, rows] = await d.executeScript('return __fake.open(0).args;');
  assert.deepEqual([profileID, kind], ['', 'local']);
  assert.ok(cols >= 40 && rows >= 10, `${cols}x${rows}`);
  await d.executeScript(`
    handleTerminalStatus({ sessionID: 'sess-early-0001', status: 'running', message: 'connected' });
    handleTerminalData({ sessionID: 'sess-early-0001', data: 'early-one\\r\\n', bytes: 11 });
    handleTerminalData({ sessionID: 'sess-early-0001', data: 'early-two\\r\\n', bytes: 11 });
    handleTerminalData({ sessionID: 'someone-else', data: 'not mine\\r\\n', bytes: 10 });
    __fake.open(0).resolve('sess-early-0001');`);
  await waitInPage(d, `return /early-one\\s*\\n\\s*early-two/.test(${terminalText}('sess-early-0001'));`, 5000, 'replayed output');
  const s = await d.executeScript(`const s = state.sessions.get('sess-early-0001');
    return { status: s.status, host: s.host.id, order: state.sessionOrder, active: state.activeSessionID, line: document.getElementById('status').textContent };`);
  // The replayed "running" repeats what the page set, so the tab keeps its "Session ..." text.
  assert.deepEqual(s, { status: 'running', host: 'terminal-sess-early-0001', order: ['sess-early-0001'],
    active: 'sess-early-0001', line: 'Session sess-ear' });
  // Events for ids nobody opens are dropped once no OpenTerminal runs.
  assert.equal(await d.executeScript('return earlyTerminalEvents.size;'), 0);
});

test('input typed before the session id arrives is held and sent in order; keystrokes never overlap', async () => {
  await d.executeScript(`openTerminal('local');`);
  await waitInPage(d, 'return !!__fake.open(0);', 5000, 'OpenTerminal call');
  const temp = await d.executeScript('return state.activeSessionID;');
  assert.match(temp, /^pending-\d+-[0-9a-f]+$/);
  await d.executeScript('activeSession().term.focus();');
  await d.actions().sendKeys('ab').perform();
  await sleep(100);
  assert.deepEqual(await d.executeScript('return __fake.of("TerminalInput");'), [], 'nothing sent under a temporary id');

  await d.executeScript(`__fake.open(0).resolve('sess-order-0001');`);
  await waitInPage(d, 'return __fake.inputs().length === 1;', 5000, 'held input sent');
  assert.deepEqual(await d.executeScript('return __fake.of("TerminalInput");'), [['sess-order-0001', 'ab']]);

  // While that call runs, more keys queue up and go in one later call, in order.
  await d.actions().sendKeys('c', 'd', Key.ENTER).perform();
  await sleep(150);
  assert.equal(await d.executeScript('return __fake.inputs().length;'), 1, 'no second call while the first runs');
  await d.executeScript('__fake.inputs()[0].resolve();');
  await waitInPage(d, 'return __fake.inputs().length === 2;', 5000, 'second call');
  assert.deepEqual(await d.executeScript('return __fake.inputs()[1].args;'), ['sess-order-0001', 'cd\r']);

  // A failed call puts its text on the status line.
  await d.executeScript('__fake.inputs()[1].reject("terminal session not found");');
  await waitInPage(d, 'return document.getElementById("status").textContent === "terminal session not found";', 5000, 'error text');
});

test('a tab closed while OpenTerminal runs closes the session the call then creates', async () => {
  await d.executeScript(`window.__openResult = 'running'; openTerminal('local').then(() => { window.__openResult = 'done'; }, (e) => { window.__openResult = 'failed: ' + e; });`);
  await waitInPage(d, 'return !!__fake.open(0);', 5000, 'OpenTerminal call');
  const temp = await d.executeScript('return state.activeSessionID;');
  await d.executeScript('return closeSession(arguments[0]);', temp);
  assert.deepEqual(await d.executeScript('return __fake.of("CloseTerminal");'), [], 'no close for a temporary id');
  assert.equal(await d.executeScript('return state.sessions.size;'), 0);
  assert.equal(await textOf(d, 'status'), 'Closed');
  await d.executeScript(`handleTerminalData({ sessionID: 'sess-late-0001', data: 'late', bytes: 4 });
    __fake.open(0).resolve('sess-late-0001');`);
  await waitInPage(d, 'return window.__openResult === "done";', 5000, 'openTerminal completes');
  assert.deepEqual(await d.executeScript('return __fake.of("CloseTerminal");'), [['sess-late-0001']]);
  assert.equal(await d.executeScript('return state.sessions.size + earlyTerminalEvents.size;'), 0);
  assert.equal(await d.executeScript('return document.getElementById("splash").hidden;'), false);

  // A failed OpenTerminal removes the tab and fails with the bridge's text.
  await d.executeScript(`window.__openResult = 'running'; openTerminal('local').then(() => { window.__openResult = 'done'; }, (e) => { window.__openResult = 'failed: ' + e; });`);
  await waitInPage(d, 'return !!__fake.open(1);', 5000, 'second OpenTerminal call');
  await d.executeScript(`__fake.open(1).reject('start shell: no such file');`);
  await waitInPage(d, 'return window.__openResult !== "running";', 5000, 'openTerminal fails');
  assert.equal(await d.executeScript('return window.__openResult;'), 'failed: start shell: no such file');
  assert.equal(await d.executeScript('return state.sessions.size;'), 0);
});

test('SSH tabs: labels, held input while connecting, statuses, exit keeps the tab and offers Reconnect', async () => {
  assert.equal(await d.executeScript('openTerminal("ssh"); return document.getElementById("status").textContent;'), 'Select a profile first');
  await d.executeScript('state.activeProfile = arguments[0]; openTerminal("ssh");', ssh('<b>db</b>', { port: 0 }));
  await waitInPage(d, 'return !!__fake.open(0);', 5000, 'OpenTerminal call');
  assert.deepEqual((await d.executeScript('return __fake.open(0).args;')).slice(0, 2), ['prof-<b>db</b>', 'ssh']);
  assert.equal(await textOf(d, 'status'), 'Connecting to <b>db</b>...');
  await d.executeScript(`__fake.open(0).resolve('sess-ssh-aaaa-0001');`);
  await waitInPage(d, 'return state.sessions.has("sess-ssh-aaaa-0001");', 5000, 'real id');

  // Second tab of the same profile: both labels get their number; the name stays text.
  await d.executeScript('openTerminal("ssh");');
  await waitInPage(d, 'return !!__fake.open(1);', 5000, 'second OpenTerminal');
  await d.executeScript(`__fake.open(1).resolve('sess-ssh-bbbb-0002');`);
  await waitInPage(d, 'return state.sessions.has("sess-ssh-bbbb-0002");', 5000, 'second real id');
  const tabs = await d.executeScript(`return [...document.querySelectorAll('#sessionTabs .session-tab')].map((t) => ({
    label: t.querySelector('.session-tab-title').textContent, status: t.querySelector('.session-tab-status').textContent,
    title: t.title, bold: t.querySelectorAll('b').length }));`);
  assert.deepEqual(tabs, [
    { label: '<b>db</b> · db.example.org #1', status: 'connecting', title: '<b>db</b> · ann@db.example.org:22 · sess-ssh-aaaa-0001', bold: 0 },
    { label: '<b>db</b> · db.example.org #2', status: 'connecting', title: '<b>db</b> · ann@db.example.org:22 · sess-ssh-bbbb-0002', bold: 0 },
  ]);
  assert.equal(await textOf(d, 'sessionSubtitle'), 'ann@db.example.org:22');
  assert.equal(await d.executeScript('return document.getElementById("panelTabs").hidden;'), false);

  // Keys typed while connecting are held; the first output flushes them.
  assert.equal(await d.executeScript('return sendInput("sess-ssh-bbbb-0002", "ls\\r");'), true);
  assert.equal(await textOf(d, 'status'), 'Connection is still starting...');
  assert.equal(await d.executeScript('return __fake.inputs().length;'), 0);
  await d.executeScript(`handleTerminalData({ sessionID: 'sess-ssh-bbbb-0002', data: 'Welcome\\r\\n', bytes: 9 });`);
  await waitInPage(d, 'return __fake.inputs().length === 1;', 5000, 'held SSH input');
  assert.deepEqual(await d.executeScript('return [__fake.inputs()[0].args, state.sessions.get("sess-ssh-bbbb-0002").status];'),
    [['sess-ssh-bbbb-0002', 'ls\r'], 'running']);
  await d.executeScript('__fake.inputs()[0].resolve();');

  // Reconnecting: held again; "reconnected" flushes; texts per status.
  const statusCases = [
    [{ status: 'reconnecting', message: ' attempt 2 in 5s ', attempt: 2 }, 'Reconnecting... attempt 2 in 5s', false],
    [{ status: 'reconnected', message: 'connected' }, 'Reconnected', true],
    [{ status: 'failed', message: ' dial tcp: refused ' }, 'Reconnect failed: dial tcp: refused', false],
    [{ status: 'running', message: 'connected in 12ms' }, 'connected in 12ms', true],
  ];
  for (const [event, text, reconnectHidden] of statusCases) {
    await d.executeScript('handleTerminalStatus(Object.assign({ sessionID: "sess-ssh-bbbb-0002" }, arguments[0]));', event);
    assert.equal(await textOf(d, 'status'), text, event.status);
    assert.equal(await d.executeScript('return document.getElementById("reconnectTerminal").hidden;'), reconnectHidden, event.status);
  }

  // An SSH exit with an error keeps the tab as failed and offers Reconnect.
  await d.executeScript(`handleTerminalExit({ sessionID: 'sess-ssh-bbbb-0002', code: 1, error: 'ssh: handshake failed' });`);
  const failed = await d.executeScript(`const s = state.sessions.get('sess-ssh-bbbb-0002');
    return [s && s.status, document.getElementById('status').textContent, document.getElementById('reconnectTerminal').hidden];`);
  assert.deepEqual(failed, ['failed', 'ssh: handshake failed', false]);
  // While failed, input stays held.
  await d.executeScript('sendInput("sess-ssh-bbbb-0002", "x");');
  await d.executeScript('handleTerminalData({ sessionID: "sess-ssh-bbbb-0002", data: "", bytes: 0 });');
  await sleep(100);
  assert.equal(await d.executeScript('return __fake.inputs().length;'), 1);
  // Reconnect asks the back end and shows the text at once.
  await d.executeScript('document.getElementById("reconnectTerminal").click();');
  await waitInPage(d, 'return __fake.of("ReconnectTerminal").length === 1;', 5000, 'ReconnectTerminal');
  assert.deepEqual(await d.executeScript('return __fake.of("ReconnectTerminal")[0];'), ['sess-ssh-bbbb-0002']);
  assert.equal(await textOf(d, 'status'), 'Reconnecting...');

  // Closing one of the two tabs removes the numbers.
  await d.executeScript('return closeSession("sess-ssh-aaaa-0001");');
  assert.deepEqual(await d.executeScript('return __fake.of("CloseTerminal");'), [['sess-ssh-aaaa-0001']]);
  assert.equal(await d.executeScript('return document.querySelector("#sessionTabs .session-tab-title").textContent;'), '<b>db</b> · db.example.org');
});

test('a local exit with an error, and tab selection after closing', async () => {
  for (const id of ['sess-loc-0001', 'sess-loc-0002', 'sess-loc-0003']) {
    await d.executeScript('openTerminal("local");');
    await waitInPage(d, 'return __fake.calls.filter((c) => c.m === "OpenTerminal" && !c.done).length === 1;', 5000, 'OpenTerminal');
    await d.executeScript('const c = __fake.calls.find((c) => c.m === "OpenTerminal" && !c.done); c.done = true; c.resolve(arguments[0]);', id);
    await waitInPage(d, 'return state.activeSessionID === arguments[0];', 5000, 'selected', id);
  }
  await d.executeScript('setActiveSession("sess-loc-0001");');
  await d.executeScript('handleTerminalExit({ sessionID: "sess-loc-0001", code: 1, error: "exit status 3" });');
  const after = await d.executeScript(`return { line: document.getElementById('status').textContent, order: state.sessionOrder,
    active: state.activeSessionID, shown: [...document.querySelectorAll('.terminal-host.active')].map((h) => h.id) };`);
  assert.deepEqual(after, { line: 'exit status 3', order: ['sess-loc-0002', 'sess-loc-0003'], active: 'sess-loc-0003',
    shown: ['terminal-sess-loc-0003'] });
});

test('translations: fallbacks, placeholders, and a stored language other than en and zh', async () => {
  const r = await d.executeScript(`
    const saved = state.locale;
    translations.zh.__onlyEnglish = '';
    translations.en.__onlyEnglish = 'English text';
    state.locale = 'zh';
    const out = {
      missingZh: t('__onlyEnglish'),
      missingBoth: t('noSuchKey'),
      literal: t('connecting', { name: '$& {id} $1' }),
      unfilled: t('session'),
      extra: t('closed', { name: 'x' }),
      zh: t('outputBacklog', { size: formatBytes(3 * 1024 * 1024) }),
    };
    state.locale = 'fr';
    out.fr = t('localTitle');
    delete translations.zh.__onlyEnglish; delete translations.en.__onlyEnglish;
    state.locale = saved;
    return out;`);
  assert.deepEqual(r, {
    missingZh: 'English text', missingBoth: 'noSuchKey', literal: '正在连接 $& {id} $1...', unfilled: '会话 {id}',
    extra: '已关闭', zh: '输出积压：3.0 MB', fr: 'Local terminal',
  });
  // A stored "fr" shows English with the 中文 button; one click goes to zh.
  const sw = await d.executeScript(`
    localStorage.setItem('vantrel-terminal-locale', 'fr');
    state.locale = storedLocale(); applyI18n();
    const before = [document.documentElement.lang, document.getElementById('languageToggle').textContent, document.getElementById('localTerminal').textContent];
    document.getElementById('languageToggle').click();
    const afterClick = [document.documentElement.lang, document.getElementById('languageToggle').textContent, localStorage.getItem('vantrel-terminal-locale')];
    document.getElementById('languageToggle').click();
    return { before, afterClick };`);
  assert.deepEqual(sw, { before: ['en', '中文', 'Local Terminal'], afterClick: ['zh-CN', 'EN', 'zh'] });
});

test('helpers: sizes, short ids, escaping, host of a subtitle', async () => {
  const r = await d.executeScript(`return {
    sizes: [undefined, 0, 1023, 1024, 1536, 1048575, 1048576, 5.5 * 1048576, 1073741824, 3.25 * 1073741824].map(formatBytes),
    short: [shortID('0123456789abcdef'), shortID('abc'), shortID(undefined)],
    escaped: [escapeHTML('<a href="x">Tom & Jerry\\'s</a>'), escapeHTML(undefined), escapeHTML(42)],
    hosts: ['ann@db:22', 'ann@db', 'a@b@c:99', 'no-at:22', '@h', ''].map(sessionHost),
  };`);
  assert.deepEqual(r, {
    sizes: ['0 B', '0 B', '1023 B', '1.0 KB', '1.5 KB', '1024.0 KB', '1.0 MB', '5.5 MB', '1.0 GB', '3.3 GB'],
    short: ['01234567', 'abc', ''],
    escaped: ['&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;', '', '42'],
    hosts: ['db', 'db', 'b@c', '', 'h', ''],
  });
});

test('toast, Ctrl+K and the sidebar toggle', async () => {
  // A second toast replaces the first and gets its own 3.2 s.
  const toast = await d.executeAsyncScript(`
    const done = arguments[0]; const el = document.getElementById('toast');
    showToast('first'); const t0 = performance.now();
    setTimeout(() => {
      showToast('second', 'error');
      const shownAt = performance.now();
      const seen = [el.textContent, el.className];
      setTimeout(() => {
        const mid = !el.hidden;
        setTimeout(() => done({ seen, mid, hiddenAfter: el.hidden, firstGone: performance.now() - shownAt }), 500);
      }, 2900);
    }, 1500);`);
  assert.deepEqual([toast.seen, toast.mid, toast.hiddenAfter], [['second', 'toast error'], true, true]);

  await d.executeScript('document.body.focus(); document.activeElement.blur && document.activeElement.blur(); document.getElementById("profileSearch").value = "prod";');
  await d.actions().keyDown(Key.CONTROL).sendKeys('k').keyUp(Key.CONTROL).perform();
  const focus = await d.executeScript('const e = document.activeElement; return [e.id, e.selectionStart, e.selectionEnd];');
  assert.deepEqual(focus, ['profileSearch', 0, 4]);
  await d.actions().sendKeys(Key.ESCAPE).perform();
  assert.notEqual(await d.executeScript('return document.activeElement.id;'), 'profileSearch');

  const toggled = await d.executeScript(`
    const b = document.getElementById('toggleSidebar'); b.click();
    const collapsed = [document.getElementById('sidebar').classList.contains('collapsed'), document.getElementById('app').classList.contains('sidebar-collapsed'), b.textContent];
    b.click();
    return { collapsed, expanded: [document.getElementById('sidebar').classList.contains('collapsed'), b.textContent] };`);
  assert.deepEqual(toggled, { collapsed: [true, true, '›'], expanded: [false, '‹'] });
});

test('profile rows show names as text and connect on double click', async () => {
  await d.executeScript(`state.profiles = [
      { id: 'p1', name: '<img src=x onerror="window.__pwned=1">', host: 'h1', port: 0, username: 'u', authType: 'password', priority: 0, tags: ['prod'] },
      { id: 'p2', name: 'prod web', host: '10.0.0.2', port: 22, username: 'root', authType: 'key', priority: 15 },
      { id: 'p3', name: '', host: '10.0.0.1', port: 2200, username: 'x', authType: 'password', priority: 4.5 }];
    document.getElementById('profileSearch').value = '';
    renderProfiles();`);
  const rows = await d.executeScript(`return [...document.querySelectorAll('#profiles .profile')].map((r) => [
    r.querySelector('.profile-initials').textContent, r.querySelector('.profile-name').textContent,
    r.querySelector('.profile-priority').textContent, r.querySelector('.profile-address').textContent]).concat([[!!window.__pwned]]);`);
  assert.deepEqual(rows, [
    ['<S', '<img src=x onerror="window.__pwned=1">', '🌟 1', 'u@h1:22'],
    ['PW', 'prod web', '🌟 10', 'root@10.0.0.2:22'],
    ['10', '', '🌟 5', 'x@10.0.0.1:2200'],
    [false],
  ]);
  const filtered = await d.executeScript(`const q = document.getElementById('profileSearch');
    const names = (v) => { q.value = v; renderProfiles(); return [...document.querySelectorAll('#profiles .profile-name')].map((e) => e.textContent); };
    return [names('prod'), names(' 22 '), names('KEY')];`);
  assert.deepEqual(filtered, [['<img src=x onerror="window.__pwned=1">', 'prod web'], ['<img src=x onerror="window.__pwned=1">', 'prod web', ''], ['prod web']]);
  await d.executeScript(`document.getElementById('profileSearch').value = ''; renderProfiles();
    document.querySelectorAll('#profiles .profile-main')[1].dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));`);
  await waitInPage(d, 'return !!__fake.open(0);', 5000, 'OpenTerminal for the profile');
  assert.deepEqual(await d.executeScript('return __fake.open(0).args.slice(0, 2);'), ['p2', 'ssh']);
  assert.equal(await d.executeScript('return document.querySelector("#profiles .profile.active .profile-name").textContent;'), 'prod web');
  await d.executeScript('__fake.open(0).reject("not now");');
});

test('connection failures and a missing keyring in plain words, in both languages, with the back end text kept', async () => {
  // [back end text, English words, Chinese words]; null: no plain words.
  const cases = [
    ['dial tcp 127.0.0.1:1: connect: Connection refused',
      'Nothing answers at 127.0.0.1:1 (connection refused)', '127.0.0.1:1 没有服务应答（连接被拒绝）'],
    ['dial tcp: lookup nowhere.invalid: no such host',
      'The host name nowhere.invalid cannot be found (check its spelling, or the network and DNS)',
      '找不到主机名 nowhere.invalid（请检查拼写，或网络与 DNS）'],
    ['dial tcp 10.255.255.1:22: i/o timeout',
      'No answer from 10.255.255.1:22 in time (the host may be down, or a firewall drops the connection)',
      '10.255.255.1:22 未能及时应答（主机可能已关机，或防火墙丢弃了连接）'],
    ['dial tcp [2001:db8::1]:22: connect: Network is unreachable',
      'No route to [2001:db8::1]:22 (check the network connection)', '没有到 [2001:db8::1]:22 的路由（请检查网络连接）'],
    ['ssh: handshake failed: ssh: unable to authenticate, attempted methods [password], no supported methods remain; the server accepts [publickey password]',
      'Wrong user name or password (the server accepts: publickey, password)', '用户名或密码错误（服务器接受：publickey, password）'],
    ['ssh: handshake failed: ssh: unable to authenticate, attempted methods [publickey], no supported methods remain',
      'The server did not accept this key for this user', '服务器不接受此用户的这个密钥'],
    ['ssh: handshake failed: ssh: unable to authenticate, attempted methods [keyboard-interactive], no supported methods remain; the server accepts [publickey keyboard-interactive]',
      'The one-time code or answer was not accepted (the server accepts: publickey, keyboard-interactive)',
      '一次性验证码或回答未被接受（服务器接受：publickey, keyboard-interactive）'],
    ['ssh: handshake failed: ssh: unable to authenticate, attempted methods [publickey], the server requires further methods; the server accepts [keyboard-interactive]',
      'The server wants one more login step after this one (the server accepts: keyboard-interactive)',
      '服务器还要求再完成一步登录（服务器接受：keyboard-interactive）'],
    ['ssh: handshake failed: knownhosts: key mismatch',
      "The server's host key has changed since it was trusted: compare its fingerprint with the server's administrator before trusting it again",
      '服务器的主机密钥在信任之后发生了变化：请先与服务器管理员核对指纹，再决定是否重新信任'],
    ['ssh: handshake failed: timed out after 30s',
      'The server took the connection but did not finish the SSH handshake in time', '服务器接受了连接，但未能及时完成 SSH 握手'],
    ['no keyring answers on the session bus (org.freedesktop.secrets): install gnome-keyring and log in again',
      'No keyring answers on this desktop: install gnome-keyring (the Secret Service that keeps the passwords) and log in again',
      '此桌面上没有可用的密钥环：请安装 gnome-keyring（保存密码的 Secret Service）后重新登录'],
    ['the ProxyJump hosts of ~/.ssh/config form a loop: a → b → a',
      'The jump hosts in ~/.ssh/config go round in a circle (a → b → a); nothing was imported for that host',
      '~/.ssh/config 中的跳板机首尾相连（a → b → a），该主机未导入'],
    // A slow resolver is a time-out, not a missing name; cancellations and
    // other texts stay as they are.
    ['dial tcp: lookup slow.example: i/o timeout',
      'No answer from slow.example in time (the host may be down, or a firewall drops the connection)',
      'slow.example 未能及时应答（主机可能已关机，或防火墙丢弃了连接）'],
    ['dial tcp 127.0.0.1:22: operation was canceled', null, null],
    ['target already exists: /tmp/x', null, null],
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
    const [text, en, zh] = cases[i];
    assert.deepEqual(got[i].slice(0, 3), [text, en, zh]);
    // The status line shows the words and then the back end's own text.
    assert.equal(got[i][3], en ? en + ' — ' + text : text);
  }
});

test('a tab whose connection failed says why in the terminal, once, and a new failure again', async () => {
  await d.executeScript(`state.activeProfile = arguments[0]; window.__opened = openTerminal('ssh');`, ssh('db'));
  await waitInPage(d, 'return !!__fake.open(0);', 5000, 'OpenTerminal call');
  await d.executeScript('__fake.open(0).resolve("sess-fail-0001");');
  await waitInPage(d, 'return state.sessions.has("sess-fail-0001");', 5000, 'session');
  const refused = 'dial tcp 127.0.0.1:1: connect: Connection refused';
  await d.executeScript(`
    handleTerminalStatus({ sessionID: 'sess-fail-0001', status: 'failed', message: arguments[0] });
    handleTerminalExit({ sessionID: 'sess-fail-0001', code: 1, error: arguments[0] });`, refused);
  const lines = async () => (await d.executeScript(`return ${terminalText}('sess-fail-0001');`))
    .split('\n').map((l) => l.trim()).filter(Boolean);
  await waitInPage(d, `return ${terminalText}('sess-fail-0001').includes(arguments[0]);`, 5000, 'failure line', refused);
  assert.deepEqual(await lines(), ['Connection failed: Nothing answers at 127.0.0.1:1 (connection refused)', refused]);
  assert.equal(await textOf(d, 'status'), 'Nothing answers at 127.0.0.1:1 (connection refused) — ' + refused);

  // Reconnection attempts that fail the same way add nothing; another
  // reason is written; a text of no known form during retries is not.
  const unresolved = 'dial tcp: lookup db.example.org: no such host';
  for (const message of ['reconnect attempt 1', refused, unresolved, unresolved, 'ssh session disconnected']) {
    await d.executeScript(`handleTerminalStatus({ sessionID: 'sess-fail-0001', status: 'reconnecting', message: arguments[0] });`, message);
  }
  await waitInPage(d, `return ${terminalText}('sess-fail-0001').includes(arguments[0]);`, 5000, 'second reason', unresolved);
  assert.deepEqual((await lines()).slice(2), [
    'Connection failed: The host name db.example.org cannot be found (check its spelling, or the network and DNS)', unresolved]);
});

// The file tables' order: by a column, either way, folders first on request,
// ties by name read as people read numbers; and the short time of a narrow
// pane.
test('file rows sort by a column and show short times', async () => {
  const got = await d.executeScript(`
    const e = (name, isDir, size, modTime) => ({ name, isDir, size, modTime, path: '/' + name, mode: '' });
    const list = [e('b10.txt', false, 5, '2026-03-02T10:00:00Z'), e('B2.txt', false, 50, '2026-03-01T10:00:00Z'),
      e('dir', true, 0, '2026-01-01T00:00:00Z'), e('a.txt', false, 5, '2026-03-02T10:00:00Z')];
    const order = (sort) => sortEntries(list, sort).map((x) => x.name).join(' ');
    const now = new Date(2026, 2, 2, 18, 0);
    return {
      newest: order({ key: 'modTime', descending: true, foldersFirst: false }),
      name: order({ key: 'name', descending: false, foldersFirst: false }),
      nameDown: order({ key: 'name', descending: true, foldersFirst: false }),
      sizeFolders: order({ key: 'size', descending: true, foldersFirst: true }),
      today: formatShortDate(new Date(2026, 2, 2, 9, 5).toISOString(), now),
      thisYear: formatShortDate(new Date(2026, 0, 15, 9, 5).toISOString(), now),
      lastYear: formatShortDate(new Date(2025, 11, 31, 9, 5).toISOString(), now),
      bad: formatShortDate('not a time', now),
    };`);
  assert.deepEqual(got, {
    newest: 'a.txt b10.txt B2.txt dir',
    name: 'a.txt B2.txt b10.txt dir',
    nameDown: 'dir b10.txt B2.txt a.txt',
    sizeFolders: 'dir B2.txt a.txt b10.txt',
    today: '09:05',
    thisYear: 'Jan 15',
    lastYear: '12/31/2025',
    bad: '',
  });
});
