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
      'rm --recursive --force x', 'rm --force a --recursive', 'rm -r -f build', 'rm --rec --f x', 'rm -R x -f'],
    miss: ['rm build', 'echo rm -rf x', 'ls -rf', 'rmdir -rf x', 'rm -r build', 'rm -f x', 'rm -- -x -y'],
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
    hit: ['docker compose down -v' /* mended */, 'docker compose down --volumes', 'docker compose down --remove-orphans -v',
      'docker compose down -vv'],
    miss: ['docker compose down', 'docker compose up -v', 'docker compose -v down', 'docker compose down x-v'],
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
  'git-reset-hard': {
    hit: ['git reset --hard HEAD~1', 'sudo git reset --hard', 'git reset -q --hard'],
    miss: ['git reset --soft HEAD', 'git log --hard', 'git reset -- --hard'],
  },
  'git-clean-fdx': {
    hit: ['git clean -fdx', 'git clean -xfd' /* mended */, 'git clean -dfx' /* mended */, 'git clean -ffdx', 'git clean -n -Xdf',
      'git clean -f -d -x', 'git clean --force -dx'],
    miss: ['git clean -fd', 'git clean -n', 'git clean -f -d', 'git status -fdx'],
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
    // A quote that never closes may close one opened on an earlier line.
    ['shutdown-reboot', "echo 'x && reboot", true],
    ['shutdown-reboot', 'echo \\; reboot', false],
    ['shutdown-reboot', 'echo "$(reboot)"', true],
    ['shutdown-reboot', 'echo "`halt`"', true],
    ['shutdown-reboot', "echo '$(reboot)'", false],
    ['shutdown-reboot', 'echo $((1 + 2)) reboot', false],
    // Unbalanced quotes: read both ways, the quote open to the end and
    // the quote taken literally.
    ['rm-rf', 'rm -rf "build', true],
    ['rm-rf', 'ls "x && rm -rf build', true],
    ['rm-rf', 'ls "x" && echo "rm -rf build', false],
  ];
  const got = await d.executeScript(`
    return arguments[0].map(([id, line]) => {
      state.settings.blockedCommandRuleIDs = [id];
      return !!blockedCommandMatch(line);
    });`, cases);
  assert.deepEqual(got.map((refused, i) => [...cases[i].slice(0, 2), refused]), cases);
});

// Every rule on, in table order, so each line names the first rule it meets.
// The same commands spelled the ways a shell accepts them, and look-alikes
// that run nothing dangerous.
const spellingCases = [
  // Options split, reordered or written long.
  ['rm -r -f /', 'rm-rf'],
  ['rm --recursive --force /', 'rm-rf'],
  ['rm -fr /tmp/x', 'rm-rf'],
  ['rm -Rf build', 'rm-rf'],
  ['git clean -f -d -x', 'git-clean-fdx'],
  ['docker rm -v -f web', 'docker-rm-force'],
  ['docker rm -vf web', 'docker-rm-force'],
  // The command word quoted, escaped or reached through a path or a prefix.
  ['\\rm -rf build', 'rm-rf'],
  ['/bin/rm -rf build', 'rm-rf'],
  ['"rm" -rf build', 'rm-rf'],
  ["r''m -rf build", 'rm-rf'],
  ["$'\\x72m' -rf build", 'rm-rf'],
  ['command rm -rf build', 'rm-rf'],
  ['builtin rm -rf build', 'rm-rf'],
  ['env rm -rf build', 'rm-rf'],
  ['env -i PATH=/bin HOME=/ rm -rf build', 'rm-rf'],
  ['exec rm -rf build', 'rm-rf'],
  ['time rm -rf build', 'rm-rf'],
  ['time -p rm -rf build', 'rm-rf'],
  ['nice rm -rf build', 'rm-rf'],
  ['nice -n 10 rm -rf build', 'rm-rf'],
  ['nohup rm -rf build', 'rm-rf'],
  ['timeout 5 rm -rf build', 'rm-rf'],
  ['timeout -s KILL -k 1 5s rm -rf build', 'rm-rf'],
  ['stdbuf -oL rm -rf build', 'rm-rf'],
  ['stdbuf -o L -e L rm -rf build', 'rm-rf'],
  ['VAR=1 rm -rf build', 'rm-rf'],
  ['A=1 B="x y" rm -rf build', 'rm-rf'],
  ['sudo -u root rm -rf build', 'rm-rf'],
  ['sudo -g wheel rm -rf build', 'rm-rf'],
  ['sudo -E rm -rf build', 'rm-rf'],
  ['sudo -- rm -rf build', 'rm-rf'],
  ['sudo -Eu root -- rm -rf build', 'rm-rf'],
  ['sudo --user=root VAR=1 rm -rf build', 'rm-rf'],
  ['doas rm -rf build', 'rm-rf'],
  ['doas -u root rm -rf build', 'rm-rf'],
  ['find . -name x | xargs rm -rf', 'rm-rf'],
  ['find . -name x -exec rm -rf {} \\;', 'rm-rf'],
  ["find / -maxdepth 0 -execdir sudo rm -r -f {} ';' -print", 'rm-rf'],
  ['xargs -0 -n 1 -I {} rm -rf {}', 'rm-rf'],
  ['watch rm -rf build', 'rm-rf'],
  ['watch -n 5 rm -rf build', 'rm-rf'],
  ['sudo nice -n 5 timeout 9 env X=1 /usr/bin/rm -rf build', 'rm-rf'],
  // Grouping and keywords.
  ['(rm -rf build)', 'rm-rf'],
  ['{ rm -rf build; }', 'rm-rf'],
  ['if true; then rm -rf build; fi', 'rm-rf'],
  ['for f in a b; do rm -rf "$f"; done', 'rm-rf'],
  ['if false; then :; else rm -rf build; fi', 'rm-rf'],
  ['if false; then :; elif rm -rf build; then :; fi', 'rm-rf'],
  ['! rm -rf build', 'rm-rf'],
  ['if rm -rf build; then :; fi', 'rm-rf'],
  ['while rm -rf build; do :; done', 'rm-rf'],
  ['until rm -rf build; do :; done', 'rm-rf'],
  ['ls & rm -rf build', 'rm-rf'],
  ['ls\nrm -rf build', 'rm-rf'],
  ['echo "$(rm -rf build)"', 'rm-rf'],
  ['diff <(rm -rf build) x', 'rm-rf'],
  // Comments and quotes that never close.
  ["cd /; rm -rf / #'", 'rm-rf'],
  ['"; rm -rf build', 'rm-rf'],
  // Redirections around the operands.
  ['rm -rf / 2>/dev/null', 'rm-rf'],
  ['>log rm -rf build', 'rm-rf'],
  // Operands quoted, programs by path, subcommands behind global options.
  ['dd if=/dev/zero of="/dev/sda"', 'dd-device-write'],
  ["dd if=x 'of=/dev/sdb'", 'dd-device-write'],
  ['/sbin/mkfs.ext4 /dev/sda1', 'mkfs-format'],
  ['kubectl -n x delete pod y', 'kubectl-delete'],
  ['kubectl --context=prod delete ns x', 'kubectl-delete'],
  ['helm -n x uninstall app', 'helm-uninstall'],
  ['docker container rm -f web', 'docker-rm-force'],
  ['docker -H tcp://h rm --force web', 'docker-rm-force'],
  ['docker-compose down -v', 'docker-compose-down-volume'],
  ['docker compose down -v', 'docker-compose-down-volume'],
  ['docker compose -f x.yml down --volumes', 'docker-compose-down-volume'],
  ['docker volume remove data', 'docker-volume-rm'],
  ['systemctl reboot', 'shutdown-reboot'],
  ['systemctl poweroff', 'shutdown-reboot'],
  ['systemctl halt', 'shutdown-reboot'],
  ['sudo systemctl --now disable nginx', 'systemctl-stop-disable'],
  ['ufw --force disable', 'ufw-disable'],
  ['git -C dir reset --hard', 'git-reset-hard'],
  ['git -c x=y reset --hard HEAD', 'git-reset-hard'],
  ['DROP/**/DATABASE shop', 'drop-database'],
  ['mysql -e "drop/* x */table users"', 'drop-table'],
  // Look-alikes: nothing here runs a dangerous command.
  ['echo rm -rf /', null],
  ['grep -r -f x /', null],
  ['git clean -n', null],
  ['rm -r ./build', null],
  ['docker ps -f x', null],
  ['man rm', null],
  ['echo "rm -rf /"', null],
  ["echo 'rm -rf /; reboot'", null],
  ["printf '%s\\n' 'rm -rf /' \"reboot\"", null],
  ['echo \\; rm -rf /', null],
  ['ls # rm -rf /', null],
  ['echo a#b; ls', null],
  ['command -v reboot', null],
  ['type reboot', null],
  ['systemctl status reboot', null],
  ['kubectl get pods -n delete', null],
  ['git log --hard', null],
  ['docker compose up -v', null],
  ['docker image rm -f x', null],
  ['sudo -l', null],
  ['timeout 5', null],
  ['nice -n 5 ls -rf', null],
  ['xargs echo rm -rf /', null],
  ['find . -name rm -print -exec ls -rf {} +', null],
  ['dd if=/dev/sda of=disk.img', null],
  ['echo $((1 + 2)) reboot', null],
];

test('with every rule on, each spelling of a dangerous command is refused by its rule; look-alikes pass', async () => {
  const got = await d.executeScript(`
    state.settings.blockedCommandRuleIDs = [...dangerRulesByID.keys()];
    const got = arguments[0].map(([line]) => {
      const rule = blockedCommandMatch(line);
      return rule ? rule.id : null;
    });
    state.settings.blockedCommandRuleIDs = [];
    return got;`, spellingCases);
  const wrong = spellingCases.map((c, i) => [...c, got[i]]).filter((row) => row[1] !== row[2]);
  assert.deepEqual(wrong, []);
});

test('a line continued with a backslash or an open quote is checked joined to the next', async () => {
  // [chunks in arrival order, verdict per chunk: true, or the refused command]
  const cases = [
    [['r\\\r', 'm -rf /\r'], [true, 'rm -rf /']],
    [['rm -r\\\r', 'f /\r'], [true, 'rm -rf /']],
    [['r\\\rm -rf build\n'], ['rm -rf build']],
    [['echo "a\r', '"; rm -rf /\r'], [true, 'echo "a\n"; rm -rf /']],
    [["echo 'a\r", 'b\r', "'; rm -rf x\r"], [true, true, "echo 'a\nb\n'; rm -rf x"]],
    // A refused line stays refused; Ctrl+U clears only the current line.
    [['r\\\r', 'm -rf /', '\r', '\r', '\x15m -rf x\r'], [true, true, 'rm -rf /', 'rm -rf /', 'rm -rf x']],
    // Ctrl+C, or Ctrl+D on an empty line, makes the shell give up the command.
    [['r\\\r', '\x03', 'm -rf /\r'], [true, true, true]],
    [['r\\\r', '\x04', 'm -rf /\r'], [true, true, true]],
    // The continuation ends with the line that closes it.
    [['ls \\\r', '-l\r', 'm -rf /\r'], [true, true, true]],
    [['echo "a\r', 'b"\r', 'm -rf /\r'], [true, true, true]],
    // A backslash inside single quotes is text.
    [["echo 'r\\'\r", 'm -rf /\r'], [true, true]],
  ];
  const got = await d.executeScript(`
    state.settings.blockedCommandRuleIDs = ['rm-rf'];
    return arguments[0].map(([chunks]) => {
      const session = { inputLine: '', inputContinued: '' };
      return chunks.map((chunk) => {
        const before = [session.inputLine, session.inputContinued];
        const v = inspectTerminalInput(session, chunk);
        if (!v.allowed) return v.line === before[0] && v.continued === before[1] ? v.command : 'state changed on refusal';
        session.inputLine = v.line;
        session.inputContinued = v.continued;
        return true;
      });
    });`, cases);
  assert.deepEqual(got, cases.map((c) => c[1]));
});

test('typed keys: the second Enter of r\\ + Enter + m -rf / is refused and not sent', async () => {
  await openFakeSession();
  await tick(['rm-rf']);
  await d.executeScript('activeSession().term.focus();');
  await d.actions().sendKeys('r\\', Key.ENTER, 'm -rf /', Key.ENTER).perform();
  await waitInPage(d, 'return !document.getElementById("appDialogOverlay").hidden;', 5000, 'blocked dialog');
  await waitInPage(d, 'return __fake.sent() === "r\\\\\\rm -rf /";', 5000, 'the keys up to the refused Enter');
  assert.equal(await textOf(d, 'status'), 'Blocked by command guard: rm -rf /');
  await d.executeScript('document.getElementById("appDialogConfirm").click();');
  await waitInPage(d, 'return document.getElementById("appDialogOverlay").hidden;', 5000, 'dialog closed');
});

test('the settings dialog says in both languages what a line-level guard cannot see', async () => {
  const texts = await d.executeScript(`
    const out = {};
    const keep = state.locale;
    for (const locale of ['en', 'zh']) {
      state.locale = locale;
      applyI18n();
      const el = document.getElementById('commandGuardLimits');
      out[locale] = el && el.closest('#settingsDialog .guard-tools') ? el.textContent : null;
    }
    state.locale = keep;
    applyI18n();
    return out;`);
  assert.match(texts.en || '', /alias.*eval.*bash -c.*variable.*history/);
  assert.match(texts.zh || '', /别名.*eval.*bash -c.*变量.*历史/);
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
    [['rm-rf'], ['rm -r -f build\r'], ['rm -r -f build']],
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
