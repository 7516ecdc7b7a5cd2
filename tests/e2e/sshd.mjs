// A throwaway OpenSSH server for end-to-end tests: its own sshd_config and
// host key in a temporary directory, a free port on 127.0.0.1, /usr/sbin/sshd
// run in the foreground and stopped by PID. It can be stopped (the listener
// and every connection it serves) and started again on the same port with
// the same host key. Logins are for the test user that
// scripts/test-prereqs.sh makes; its random password lives in a root-only
// file.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { freePort, sleep, trustHostKey, untrustHostKey } from './harness.mjs';

export const TEST_USER = 'vantrel-test';
const PASSWORD_FILE = '/var/lib/vantrel-test/password';

export function testUserPassword() {
  return fs.readFileSync(PASSWORD_FILE, 'utf8').replace(/[\r\n]+$/, '');
}

// Why the SSH server tests cannot run here, or '' when they can.
export function sshdPrerequisitesMissing() {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) {
    return 'sshd tests need root (run them as root, after scripts/test-prereqs.sh)';
  }
  if (!fs.existsSync('/usr/sbin/sshd')) return 'sshd tests need openssh-server (scripts/setup.sh)';
  try {
    execFileSync('id', [TEST_USER], { stdio: 'ignore' });
  } catch {
    return `test user ${TEST_USER} is missing: run scripts/test-prereqs.sh`;
  }
  try {
    if (!testUserPassword()) throw new Error('empty');
  } catch {
    return `password of ${TEST_USER} is missing: run scripts/test-prereqs.sh`;
  }
  fs.mkdirSync('/run/sshd', { recursive: true, mode: 0o755 }); // privilege separation directory
  return '';
}

// Why the tests of the app against a live sshd cannot run here, or '': the
// server's prerequisites, and a session bus for the app's keyring.
export function liveServerMissing() {
  return sshdPrerequisitesMissing() ||
    (process.env.DBUS_SESSION_BUS_ADDRESS ? '' : 'needs a session bus with an unlocked gnome-keyring (dbus-run-session)');
}

// A client key made by ssh-keygen: { path, text, publicLine }.
export function makeClientKey(dir, name, { type = 'ed25519', passphrase = '' } = {}) {
  const keyPath = path.join(dir, name);
  execFileSync('ssh-keygen', ['-q', '-t', type, '-N', passphrase, '-C', 'vt-e2e', '-f', keyPath]);
  return {
    path: keyPath,
    text: fs.readFileSync(keyPath, 'utf8'),
    publicLine: fs.readFileSync(keyPath + '.pub', 'utf8').trim(),
  };
}

// Every process below `pid` (children, their children ...), read from /proc.
function descendants(pid) {
  const parentOf = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parentOf.set(Number(entry), Number(rest[1]));
    } catch {
      // The process ended while the table was read.
    }
  }
  const found = [];
  let frontier = [pid];
  while (frontier.length) {
    const next = [];
    for (const [child, parent] of parentOf) {
      if (frontier.includes(parent) && !found.includes(child)) next.push(child);
    }
    found.push(...next);
    frontier = next;
  }
  return found;
}

// Running, not ended and not a zombie waiting to be reaped.
function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

export class Sshd {
  // `extraConfig`: sshd_config lines added at the end (a jump host's
  // 'LogLevel DEBUG1', so its log shows each forwarding it opens).
  // trusted: the host key goes into the apps' ~/.ssh/known_hosts (see
  // trustHostKey); false for tests of the first-use question.
  // `firstConfig`: lines put before the defaults, for settings the defaults
  // name too (sshd keeps the first value it reads: 'UsePAM yes').
  // `program`: the sshd to run; a link to sshd under another name makes PAM
  // use the stack of that name.
  constructor({ extraConfig = [], firstConfig = [], trusted = true, program = '/usr/sbin/sshd' } = {}) {
    this.extraConfig = extraConfig;
    this.firstConfig = firstConfig;
    this.program = program;
    this.dir = '';
    this.port = 0;
    this.child = null;
    this.trusted = trusted;
    this.trustedLine = '';
  }

  // "type base64" of the host key.
  hostPublicKey() {
    const [type, b64] = fs.readFileSync(path.join(this.dir, 'host_key.pub'), 'utf8').trim().split(/\s+/);
    return `${type} ${b64}`;
  }

  // OpenSSH's SHA256 fingerprint of the host key.
  hostFingerprint() {
    const out = execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', path.join(this.dir, 'host_key.pub')], { encoding: 'utf8' });
    return out.split(/\s+/)[1];
  }

  markTrusted() {
    if (this.trustedLine) untrustHostKey(this.trustedLine);
    this.trustedLine = '';
    if (!this.trusted) return;
    this.trustedLine = `[127.0.0.1]:${this.port} ${this.hostPublicKey()}`;
    trustHostKey(this.trustedLine);
  }

  // A new host key, served from the same port (the known one stays recorded).
  async replaceHostKey() {
    await this.stop();
    for (const f of ['host_key', 'host_key.pub']) fs.rmSync(path.join(this.dir, f), { force: true });
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', '', '-f', path.join(this.dir, 'host_key')]);
    const why = await this.launch();
    if (why) throw new Error(why);
  }

  // Starts on a free port with a new host key.
  async start() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-e2e-sshd-'));
    // The test user's side of sshd reads authorized_keys below this folder.
    fs.chmodSync(this.dir, 0o755);
    fs.mkdirSync(path.join(this.dir, 'authorized_keys'), { mode: 0o755 });
    fs.writeFileSync(this.authorizedKeysPath(), '', { mode: 0o644 });
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', '', '-f', path.join(this.dir, 'host_key')]);
    let last = '';
    for (let attempt = 0; attempt < 5; attempt++) {
      this.port = await freePort();
      last = await this.launch();
      if (!last) {
        this.markTrusted();
        return;
      }
    }
    throw new Error('sshd did not start: ' + last);
  }

  authorizedKeysPath() {
    return path.join(this.dir, 'authorized_keys', TEST_USER);
  }

  authorize(publicLine) {
    fs.appendFileSync(this.authorizedKeysPath(), publicLine + '\n');
  }

  log() {
    try {
      return fs.readFileSync(path.join(this.dir, 'sshd.log'), 'utf8');
    } catch {
      return '';
    }
  }

  writeConfig() {
    const cfg = [
      ...this.firstConfig,
      `ListenAddress 127.0.0.1:${this.port}`,
      `HostKey ${path.join(this.dir, 'host_key')}`,
      'PidFile none',
      `AuthorizedKeysFile ${path.join(this.dir, 'authorized_keys')}/%u`,
      'StrictModes no',
      'PubkeyAuthentication yes',
      'PasswordAuthentication yes',
      'KbdInteractiveAuthentication no',
      'UsePAM no',
      'PermitRootLogin no',
      `AllowUsers ${TEST_USER}`,
      'PrintMotd no',
      'PrintLastLog no',
      'MaxStartups 100',
      'Subsystem sftp internal-sftp',
      ...this.extraConfig,
    ].join('\n') + '\n';
    const file = path.join(this.dir, 'sshd_config');
    fs.writeFileSync(file, cfg, { mode: 0o644 });
    return file;
  }

  // Accepting connections and sending its banner.
  answers() {
    return new Promise((resolve) => {
      const sock = net.connect({ host: '127.0.0.1', port: this.port });
      let got = '';
      const done = (ok) => {
        sock.destroy();
        resolve(ok);
      };
      sock.setTimeout(2000, () => done(false));
      sock.on('error', () => done(false));
      sock.on('data', (d) => {
        got += d.toString('latin1');
        if (got.length >= 4) done(got.startsWith('SSH-'));
      });
    });
  }

  async launch() {
    const cfg = this.writeConfig();
    const log = fs.openSync(path.join(this.dir, 'sshd.log'), 'a');
    const child = spawn(this.program, ['-D', '-e', '-f', cfg], { stdio: ['ignore', log, log] });
    fs.closeSync(log);
    let exited = false;
    child.on('exit', () => { exited = true; });
    this.child = child;
    const end = Date.now() + 10000;
    while (Date.now() < end) {
      if (exited) {
        this.child = null;
        return 'sshd exited: ' + this.log();
      }
      if (await this.answers()) return '';
      await sleep(50);
    }
    await this.stop();
    return `sshd did not answer on port ${this.port}: ${this.log()}`;
  }

  // Stops the listener and every connection it serves (each connection's
  // sshd runs in a session of its own, so it does not end with the
  // listener): the clients see their connections drop, as when the server
  // goes down.
  async stop() {
    const child = this.child;
    if (!child) return;
    this.child = null;
    const pids = [child.pid, ...descendants(child.pid)];
    for (const pid of pids) {
      try { process.kill(pid, 'SIGKILL'); } catch {}
    }
    const end = Date.now() + 5000;
    while (Date.now() < end && pids.some(alive)) await sleep(50);
  }

  // Starts again on the same port with the same host key.
  async restart() {
    await this.stop();
    const why = await this.launch();
    if (why) throw new Error(why);
  }

  async dispose() {
    await this.stop();
    if (this.trustedLine) untrustHostKey(this.trustedLine);
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
