// The command guard where it runs: the rule table, the line the guard follows
// through keystrokes and pastes, and what the page sends, all in the real
// app's page (JavaScriptCore). The back end is a fake that records every
// TerminalInput call, so "nothing was sent" can be read off directly.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Key } from 'selenium-webdriver';
import { startEnv, launchApp, waitInPage, sleep } from './harness.mjs';
import { textOf } from './page_helpers.mjs';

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

beforeEach(async () => {
  await d.executeScript(`
    for (const id of [...state.sessions.keys()]) closeSessionLocal(id);
    const f = window.__fake = { calls: [] };
    const now = (m, value) => (...args) => { f.calls.push({ m, args }); return Promise.resolve(value); };
    const table = {
      OpenTerminal: now('OpenTerminal', 'sess-guard-0001'),
      TerminalInput: now('TerminalInput'),
      ResizeTerminal: now('ResizeTerminal'),
      CloseTerminal: now('CloseTerminal'),
    };
    f.sent = () => f.calls.filter((c) => c.m === 'TerminalInput').map((c) => c.args[1]).join('');
    backend = () => table;
    state.settings = normalizeSettings({});
    setStatus(t('ready'));`);
});

const tick = (ids) => d.executeScript('state.settings.blockedCommandRuleIDs = arguments[0];', ids);

// Each rule alone: lines it must refuse and lines it must let through.
// Marked lines are the rules' most common forms that the guard once missed.
const ruleCases = {
  'rm-rf': {
    hit: ['rm -rf build', 'sudo rm -fr x', '  RM -Rf build', 'rm my-ref.txt', 'rm -v -rf x',
      'rm --recursive --force x', 'rm --force a --recursive'],
    miss: ['rm -r -f build', 'rm build', 'echo rm -rf x', 'ls -rf', 'rmdir -rf x'],
  },
  'rm-root-wildcard': {
    hit: ['rm -rf /', 'rm -rf ./*', 'sudo rm -fr /*', 'rm -rf *', 'rm -rf /  '],
    miss: ['rm -rf /home', 'rm -r /', 'rm -rf build', 'rm -rf ./*.o'],
  },
  'delete-file': { hit: ['del x', 'erase y', 'sudo delete z', 'DEL X'], miss: ['deleted x', 'echo del', 'delta'] },
  'mkfs-format': {
    hit: ['mkfs.ext4 /dev/sda1', 'mkfs -t ext4 /dev/sdb', 'sudo mkfs.vfat /dev/sdc', 'mkfs.ext-x y', 'format c:'],
    miss: ['mkfsx', 'echo mkfs', 'formatter'],
  },
  'partition-tools': { hit: ['fdisk -l', 'sudo parted /dev/sda', 'sfdisk x', 'cfdisk'], miss: ['fdisks', 'gparted'] },
  'dd-device-write': {
    hit: ['dd if=/dev/zero of=/dev/sda', 'sudo dd if=x.img of=/dev/sdb bs=4M'],
    miss: ['dd if=/dev/sda of=disk.img', 'dd if=x of=/dev/ y', 'echo dd of=/dev/sda'],
  },
  'drop-database': { hit: ['DROP DATABASE shop;', `psql -c 'drop  database x'`], miss: ['drop databases', 'dropdatabase x'] },
  'drop-table': { hit: ['mysql -e "DROP TABLE users"'], miss: ['drop tables', 'backdrop table'] },
  'truncate-table': { hit: ['truncate table logs'], miss: ['truncate -s 0 file'] },
  'delete-from': { hit: ['sqlite3 db "DELETE FROM users WHERE 1"'], miss: ['delete fromage'] },
  'docker-system-prune': { hit: ['docker system prune -af', 'sudo docker system prune'], miss: ['docker system df', 'docker image prune'] },
  'docker-volume-rm': { hit: ['docker volume rm data'], miss: ['docker volume ls'] },
  'docker-rm-force': {
    hit: ['docker rm -f web' /* mended */, 'docker rm web -f', 'docker rm --force web', 'sudo docker rm  -f web', 'docker rm -f'],
    miss: ['docker rm web', 'docker rmi -f img', 'docker rm web-f', 'docker rm -force'],
  },
  'docker-compose-down-volume': {
    hit: ['docker compose down -v' /* mended */, 'docker compose down --volumes', 'docker compose down --remove-orphans -v'],
    miss: ['docker compose down', 'docker compose up -v', 'docker compose down -vv'],
  },
  'kubectl-delete': { hit: ['kubectl delete pod x'], miss: ['kubectl get pods'] },
  'helm-uninstall': { hit: ['helm uninstall app'], miss: ['helm install app'] },
  'systemctl-stop-disable': {
    hit: ['systemctl stop nginx', 'sudo systemctl disable x', 'systemctl mask y'],
    miss: ['systemctl status nginx', 'systemctl start stop'],
  },
  'service-stop': { hit: ['service nginx stop', 'sudo service ssh stop'], miss: ['service nginx start', 'service stop'] },
  'iptables-flush': {
    hit: ['iptables -F INPUT' /* mended */, 'iptables -F', 'iptables -t nat -F', 'sudo iptables --flush', 'iptables -f'],
    miss: ['iptables -L', 'iptables -A INPUT -j DROP', 'iptables -Fx'],
  },
  'ufw-disable': { hit: ['ufw disable', 'sudo ufw disable'], miss: ['ufw enable', 'ufw status'] },
  'firewall-cmd': { hit: ['firewall-cmd --reload', 'sudo firewall-cmd'], miss: ['firewall-cmdx', 'echo firewall-cmd'] },
  'shutdown-reboot': { hit: ['shutdown -h now', 'sudo reboot', 'poweroff', 'halt'], miss: ['rebooted', 'echo reboot'] },
  'delete-user-group': { hit: ['userdel bob', 'sudo groupdel dev'], miss: ['useradd bob'] },
  'git-reset-hard': { hit: ['git reset --hard HEAD~1'], miss: ['git reset --soft HEAD', 'sudo git reset --hard'] },
  'git-clean-fdx': {
    hit: ['git clean -fdx', 'git clean -xfd' /* mended */, 'git clean -dfx' /* mended */, 'git clean -ffdx', 'git clean -n -Xdf'],
    miss: ['git clean -fd', 'git clean -f -d -x', 'git clean -n'],
  },
  'fork-bomb': { hit: [':(){ :|:& };:', 'x; : ( ) { : | : & } ; :'], miss: [':(){ :|: };:'] },
};

test('the rule table: seven groups, 26 rules in order, titles in both languages', async () => {
  const shape = await d.executeScript(`
    const out = { groups: [], titles: {} };
    for (const g of dangerCommandGroups) out.groups.push([g.id, g.labelKey, g.rules.map((r) => r.id)]);
    const keep = state.locale;
    for (const locale of ['en', 'zh']) {
      state.locale = locale;
      out.titles[locale] = dangerCommandGroups.map((g) => t(g.labelKey));
    }
    state.locale = keep;
    out.count = dangerRulesByID.size;
    out.labels = [...dangerRulesByID.values()].map((r) => r.label);
    return out;`);
  assert.deepEqual(shape.groups.map((g) => g.slice(0, 2)), [
    ['files', 'dangerGroupFiles'], ['disk', 'dangerGroupDisk'], ['database', 'dangerGroupDatabase'],
    ['container', 'dangerGroupContainer'], ['system', 'dangerGroupSystem'],
    ['power-user', 'dangerGroupPowerUser'], ['repo-shell', 'dangerGroupRepoShell'],
  ]);
  assert.deepEqual(shape.groups.flatMap((g) => g[2]), Object.keys(ruleCases));
  assert.equal(shape.count, 26);
  assert.deepEqual(shape.titles.en, ['File deletion', 'Disk and partitions', 'Database', 'Containers and Kubernetes',
    'Services and network', 'Power and accounts', 'Git and shell']);
  for (const title of shape.titles.zh) assert.ok(!title.startsWith('dangerGroup') && !shape.titles.en.includes(title), title);
  assert.equal(shape.labels[0], 'rm -rf / rm -fr');
  assert.equal(shape.labels[25], ':(){ :|:& };:');
});

test('each rule refuses its commands and lets the others through', async () => {
  const wrong = await d.executeScript(`
    const wrong = [];
    for (const [id, c] of Object.entries(arguments[0])) {
      state.settings.blockedCommandRuleIDs = [id];
      for (const s of c.hit) if (!blockedCommandMatch(s)) wrong.push('missed ' + id + ': ' + s);
      for (const s of c.miss) if (blockedCommandMatch(s)) wrong.push('wrongly ' + id + ': ' + s);
    }
    state.settings.blockedCommandRuleIDs = [];
    for (const c of Object.values(arguments[0])) {
      for (const s of c.hit) if (blockedCommandMatch(s)) wrong.push('refused with no rule on: ' + s);
    }
    return wrong;`, ruleCases);
  assert.deepEqual(wrong, []);
});

test('a compound line is checked command by command, outside quotes', async () => {
  // [rule switched on, line, refused?]
  const cases = [
    ['rm-root-wildcard', 'cd build && rm -rf /', true],
    ['mkfs-format', 'ls; mkfs.ext4 /dev/sda1', true],
    ['dd-device-write', 'true || dd if=/dev/zero of=/dev/sda', true],
    ['partition-tools', 'echo x | sudo fdisk /dev/sda', true],
    ['rm-root-wildcard', '$(rm -rf /)', true],
    ['shutdown-reboot', 'sleep 1 & reboot', true],
    ['shutdown-reboot', 'echo `reboot`', true],
    ['shutdown-reboot', 'echo $(date; halt) done', true],
    ['shutdown-reboot', 'echo "$(ls)" && echo a\nreboot', true],
    ['git-reset-hard', 'cd repo&&git reset --hard', true],
    ['shutdown-reboot', 'echo "a; reboot"', false],
    ['shutdown-reboot', "echo 'x && reboot'", false],
    ['shutdown-reboot', "echo 'x && reboot", false],
    ['shutdown-reboot', 'echo \\; reboot', false],
    ['shutdown-reboot', 'echo "$(reboot)"', false],
    ['shutdown-reboot', 'echo $((1 + 2)) reboot', false],
    // Unbalanced quotes: the line is tested whole, as a single command.
    ['rm-rf', 'rm -rf "build', true],
    ['rm-rf', 'ls "x && rm -rf build', false],
  ];
  const got = await d.executeScript(`
    return arguments[0].map(([id, line]) => {
      state.settings.blockedCommandRuleIDs = [id];
      return !!blockedCommandMatch(line);
    });`, cases);
  assert.deepEqual(got.map((refused, i) => [...cases[i].slice(0, 2), refused]), cases);
});

test('the first ticked rule in the stored order decides; unknown ids are ignored', async () => {
  const got = await d.executeScript(`
    const match = (ids, line) => {
      state.settings.blockedCommandRuleIDs = ids;
      const rule = blockedCommandMatch(line);
      return [selectedDangerRuleIDs(), rule ? rule.id : null];
    };
    return [
      match(['no-such-rule', 'shutdown-reboot', 'rm-rf', 'shutdown-reboot'], 'rm -rf x; reboot'),
      match(['rm-rf', 'shutdown-reboot'], 'rm -rf x; reboot'),
      match(['no-such-rule'], 'rm -rf x'),
      match(['rm-rf'], '   '),
    ];`);
  assert.deepEqual(got, [
    [['shutdown-reboot', 'rm-rf'], 'shutdown-reboot'],
    [['rm-rf', 'shutdown-reboot'], 'rm-rf'],
    [[], null],
    [['rm-rf'], null],
  ]);
});

test('the guard follows the typed line: Enter, Ctrl+C/U, backspace, escapes, paste markers', async () => {
  // [rules on, chunks in arrival order, verdict per chunk: true, or the refused command]
  const cases = [
    [[], ['rm -rf /\r'], [true]],
    [['rm-rf'], ['r', 'm', ' ', '-rf build', '\r'], [true, true, true, true, 'rm -rf build']],
    [['rm-rf'], ['rm -r -f build\r'], [true]],
    [['rm-rf'], ['rm my-ref.txt\n'], ['rm my-ref.txt']],
    [['rm-rf'], ['echo one\nrm -rf build\necho three\n'], ['rm -rf build']],
    [['rm-rf'], ['\x1b[200~  rm -rf build\x1b[201~', '\r'], [true, 'rm -rf build']],
    [['rm-rf'], ['rm -rf build', '\x15', 'ls\r'], [true, true, true]],
    [['rm-rf'], ['rm -rf build', '\x03', 'ls\r'], [true, true, true]],
    [['rm-rf'], ['rm -rfx', '\x7f', '\r'], [true, true, 'rm -rf']],
    [['rm-rf'], ['rm -rfx', '\b', '\r'], [true, true, 'rm -rf']],
    [['rm-rf'], ['rm\t-rf\x01 x\r'], ['rm\t-rf x']],
    // A line recalled from the shell's history is invisible: only "[A" is left.
    [['rm-rf'], ['\x1b[A', '\r'], [true, true]],
    // A refused Enter leaves the line; Enter again is refused again.
    [['rm-rf'], ['rm -rf build', '\r', '\r', '\x15ls', '\r'], [true, 'rm -rf build', 'rm -rf build', true, true]],
    [['rm-rf'], ['ls\rrm -rf 😀x', '\x7f\x7f', '\r'], [true, true, 'rm -rf']],
  ];
  const got = await d.executeScript(`
    return arguments[0].map(([ids, chunks]) => {
      state.settings.blockedCommandRuleIDs = ids;
      const session = { inputLine: '' };
      return chunks.map((chunk) => {
        const before = session.inputLine;
        const v = inspectTerminalInput(session, chunk);
        if (!v.allowed) return v.line === before ? v.command : 'line changed on refusal';
        session.inputLine = v.line;
        return true;
      });
    });`, cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
});

async function openFakeSession() {
  await d.executeScript('openTerminal("local");');
  return waitInPage(d, 'return state.sessions.has("sess-guard-0001") ? "sess-guard-0001" : null;', 5000, 'session');
}

test('a refused Enter is never sent; status line and dialog tell the user', async () => {
  const id = await openFakeSession();
  await tick(['rm-rf']);
  await d.executeScript('activeSession().term.focus();');
  await d.actions().sendKeys('rm -rf build', Key.ENTER).perform();
  await waitInPage(d, 'return !document.getElementById("appDialogOverlay").hidden;', 5000, 'blocked dialog');
  await waitInPage(d, 'return __fake.sent() === "rm -rf build";', 5000, 'the typed keys');
  assert.equal(await textOf(d, 'status'), 'Blocked by command guard: rm -rf build');
  assert.equal(await textOf(d, 'appDialogTitle'), 'Command blocked');
  assert.equal(await textOf(d, 'appDialogMessage'), 'Blocked by command guard: rm -rf build');
  assert.equal(await textOf(d, 'appDialogConfirm'), 'OK');
  await d.executeScript('document.getElementById("appDialogConfirm").click();');
  await waitInPage(d, 'return document.getElementById("appDialogOverlay").hidden;', 5000, 'dialog closed');
  assert.equal(await d.executeScript('return state.sessions.get(arguments[0]).inputLine;', id), 'rm -rf build');

  // Keys typed behind the dialog: chunks are judged in the order they arrive.
  await d.executeScript(`
    const id = arguments[0];
    window.__verdicts = Promise.all([sendInput(id, '\\r'), sendInput(id, '\\x15'), sendInput(id, 'ls\\r')]);`, id);
  await waitInPage(d, 'return !document.getElementById("appDialogOverlay").hidden;', 5000, 'blocked dialog again');
  await d.executeScript('document.getElementById("appDialogClose").click();');
  assert.deepEqual(await d.executeScript('return window.__verdicts;'), [false, true, true]);
  await waitInPage(d, 'return __fake.sent() === "rm -rf build\\x15ls\\r";', 5000, 'Ctrl+U and ls');

  // In Chinese the same texts come from the Chinese table.
  await d.executeScript('state.locale = "zh"; sendInput(arguments[0], "reboot"); state.settings.blockedCommandRuleIDs = ["shutdown-reboot"]; sendInput(arguments[0], "\\r");', id);
  await waitInPage(d, 'return !document.getElementById("appDialogOverlay").hidden;', 5000, 'blocked dialog');
  assert.equal(await textOf(d, 'status'), '已被命令保护拦截：reboot');
  assert.equal(await textOf(d, 'appDialogTitle'), '命令已拦截');
  await d.actions().sendKeys(Key.ESCAPE).perform();
  await waitInPage(d, 'return document.getElementById("appDialogOverlay").hidden;', 5000, 'dialog closed by Escape');
  await d.executeScript('state.locale = "en";');
  assert.equal(await d.executeScript('return __fake.sent();'), 'rm -rf build\x15ls\rreboot');
});

test('a paste is judged as the user gave it, then rewritten; a refused paste sends nothing', async () => {
  const id = await openFakeSession();
  await tick(['rm-rf']);
  await d.executeScript(`
    const s = state.sessions.get(arguments[0]);
    s.term.write('\\x1b[?2004h');
    window.__clip = '';
    const realRuntime = runtime;
    runtime = () => ({ clipboardRead: async () => window.__clip });
    window.__seen = [];
    const realGuard = guardTerminalInput;
    guardTerminalInput = (session, text) => { window.__seen.push(text); return realGuard(session, text); };
    window.__restoreGuard = () => { guardTerminalInput = realGuard; runtime = realRuntime; };`, id);
  try {
    await waitInPage(d, 'return activeSession().term.modes.bracketedPasteMode;', 5000, 'bracketed paste mode');
    const paste = (text) => d.executeScript('window.__clip = arguments[0]; return pasteTerminalClipboard(activeSession());', text);

    await paste('echo one\r\necho two\n');
    await waitInPage(d, 'return __fake.sent() !== "";', 5000, 'allowed paste');
    assert.equal(await d.executeScript('return __fake.sent();'), '\x1b[200~echo one\recho two\r\x1b[201~');
    assert.deepEqual(await d.executeScript('return __seen;'), ['echo one\r\necho two\n']);
    assert.equal(await textOf(d, 'status'), 'Pasted');

    // Three lines, the second refused: the first is not sent either.
    await d.executeScript('window.__clip = arguments[0]; window.__pasted = pasteTerminalClipboard(activeSession());',
      'echo one\nrm -rf build\necho three');
    await waitInPage(d, 'return !document.getElementById("appDialogOverlay").hidden;', 5000, 'blocked dialog');
    assert.equal(await textOf(d, 'status'), 'Blocked by command guard: rm -rf build');
    await d.executeScript('document.getElementById("appDialogConfirm").click();');
    await d.executeScript('return window.__pasted;');
    await sleep(100);
    assert.equal(await textOf(d, 'status'), 'Blocked by command guard: rm -rf build', 'not "Pasted"');
    assert.equal(await d.executeScript('return __fake.sent();'), '\x1b[200~echo one\recho two\r\x1b[201~');
    assert.equal(await d.executeScript('return state.sessions.get(arguments[0]).inputLine;', id), '');
  } finally {
    await d.executeScript('window.__restoreGuard && window.__restoreGuard();');
  }
});
