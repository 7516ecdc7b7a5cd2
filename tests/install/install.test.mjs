// Installation as a desktop application and the Debian package, made from
// the program already built in build/ (nothing is built again): the staged
// install's files and their validators, the package's contents and
// dependencies, and the packaged program installed by dpkg into a throwaway
// root and started under Xvfb.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { startEnv, appBinary, repoRoot, waitUntil, sleep } from '../e2e/harness.mjs';

const buildDir = path.dirname(appBinary);
const ICON_SIZES = [16, 24, 32, 48, 64, 128, 256];
const DESKTOP = 'share/applications/vantrel-terminal.desktop';
const METAINFO = 'share/metainfo/dev.vantrel.terminal.metainfo.xml';
const SVG = 'share/icons/hicolor/scalable/apps/vantrel-terminal.svg';
const pngIcon = (n) => `share/icons/hicolor/${n}x${n}/apps/vantrel-terminal.png`;
// Every file an install puts under its prefix, and nothing else.
const EXPECTED = ['bin/vantrel-terminal', DESKTOP, METAINFO, SVG, ...ICON_SIZES.map(pngIcon)].sort();

let work;
before(() => { work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-install-')); });
after(() => { fs.rmSync(work, { recursive: true, force: true }); });

function run(cmd, args, opts = {}) {
  const res = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...opts });
  if (res.error) throw res.error;
  return { code: res.status, out: res.stdout + res.stderr };
}

function runOk(cmd, args, opts) {
  const res = run(cmd, args, opts);
  assert.equal(res.code, 0, `${cmd} ${args.join(' ')}\n${res.out}`);
  return res.out;
}

function filesUnder(root) {
  const out = [];
  for (const e of fs.readdirSync(root, { withFileTypes: true, recursive: true })) {
    if (!e.isDirectory()) out.push(path.relative(root, path.join(e.path ?? e.parentPath, e.name)));
  }
  return out.sort();
}

// The keys of the [Desktop Entry] group.
function desktopEntry(file) {
  const keys = {};
  let group = '';
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const g = line.match(/^\[(.+)\]$/);
    if (g) group = g[1];
    const kv = line.match(/^([A-Za-z0-9-]+(?:\[[^\]]+\])?)=(.*)$/);
    if (kv && group === 'Desktop Entry') keys[kv[1]] = kv[2];
  }
  return keys;
}

function pngSize(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.subarray(1, 4).toString(), 'PNG', file);
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

// What a launcher needs from the installed files under one prefix: they
// validate, the entry starts the installed program by name and shows the
// installed icon, and the AppStream data points at the entry.
function checkDesktopFiles(prefixDir) {
  const desktop = path.join(prefixDir, DESKTOP);
  const metainfo = path.join(prefixDir, METAINFO);
  // desktop-file-validate prints hints (several main categories) without
  // failing; any error or warning fails it.
  const dfv = run('desktop-file-validate', [desktop]);
  assert.equal(dfv.code, 0, dfv.out);
  assert.doesNotMatch(dfv.out, /error|warning/i);
  runOk('appstreamcli', ['validate', '--no-net', metainfo]);

  const entry = desktopEntry(desktop);
  assert.equal(entry.Type, 'Application');
  assert.equal(entry.Name, 'Vantrel Terminal');
  assert.equal(entry.Categories, 'System;TerminalEmulator;Network;');
  assert.equal(entry.StartupWMClass, 'vantrel-terminal');
  assert.equal(entry.Exec, 'vantrel-terminal');
  assert.ok(fs.statSync(path.join(prefixDir, 'bin', entry.Exec)).mode & 0o111, 'Exec names the installed program');
  assert.equal(entry.Icon, 'vantrel-terminal');
  for (const n of ICON_SIZES) {
    assert.deepEqual(pngSize(path.join(prefixDir, pngIcon(n))), [n, n], `${n}x${n} icon`);
  }
  assert.match(fs.readFileSync(path.join(prefixDir, SVG), 'utf8'), /<svg [^>]*viewBox="0 0 1024 1024"/);

  const xml = fs.readFileSync(metainfo, 'utf8');
  const id = xml.match(/<id>([^<]+)<\/id>/)[1];
  assert.equal(path.basename(metainfo), `${id}.metainfo.xml`, 'file named after the component id');
  assert.equal(xml.match(/<launchable type="desktop-id">([^<]+)</)[1], path.basename(desktop));
  assert.equal(xml.match(/<binary>([^<]+)</)[1], entry.Exec);
}

test('make install and cmake --install put exactly the listed files under PREFIX inside DESTDIR', { timeout: 300000 }, () => {
  const cases = [
    {
      how: 'make install PREFIX=/usr/local DESTDIR=…',
      prefix: '/usr/local',
      install: (dest) => runOk('make', ['-C', repoRoot, 'install', `BUILD=${buildDir}`, `DESTDIR=${dest}`, 'PREFIX=/usr/local']),
    },
    {
      how: 'DESTDIR=… cmake --install --prefix /opt/vantrel',
      prefix: '/opt/vantrel',
      install: (dest) => runOk('cmake', ['--install', buildDir, '--prefix', '/opt/vantrel'], {
        env: { ...process.env, DESTDIR: dest },
      }),
    },
  ];
  for (const c of cases) {
    const dest = fs.mkdtempSync(path.join(work, 'stage-'));
    c.install(dest);
    assert.deepEqual(filesUnder(dest), EXPECTED.map((f) => path.join(c.prefix.slice(1), f)), c.how);
    checkDesktopFiles(path.join(dest, c.prefix));
  }
});

test('an install without DESTDIR refreshes an icon cache already under the prefix and makes none where there was none', { timeout: 120000 }, () => {
  const theme = (prefix) => path.join(prefix, 'share', 'icons', 'hicolor');
  const cached = fs.mkdtempSync(path.join(work, 'cached-'));
  const other = path.join(theme(cached), '16x16', 'apps', 'other-app.png');
  fs.mkdirSync(path.dirname(other), { recursive: true });
  fs.copyFileSync(path.join(repoRoot, 'data', 'icons', 'hicolor', '16x16', 'apps', 'vantrel-terminal.png'), other);
  runOk('gtk-update-icon-cache', ['-q', '-t', '-f', theme(cached)]);
  const bare = fs.mkdtempSync(path.join(work, 'bare-'));
  const { DESTDIR, ...env } = process.env;
  for (const prefix of [cached, bare]) runOk('cmake', ['--install', buildDir, '--prefix', prefix], { env });
  // A stale cache would list other-app alone, and the launcher would find
  // no vantrel-terminal icon.
  const cache = fs.readFileSync(path.join(theme(cached), 'icon-theme.cache'));
  assert.ok(cache.includes('vantrel-terminal') && cache.includes('other-app'));
  assert.ok(!fs.existsSync(path.join(theme(bare), 'icon-theme.cache')));
});

// Built once, for the tests below.
let deb;
function buildPackage() {
  if (deb) return deb;
  const out = path.join(work, 'package');
  runOk('cpack', ['--config', path.join(buildDir, 'CPackConfig.cmake'), '-G', 'DEB', '-B', out]);
  const debs = fs.readdirSync(out).filter((f) => f.endsWith('.deb'));
  assert.equal(debs.length, 1, debs.join(' '));
  deb = path.join(out, debs[0]);
  return deb;
}

function dependsOf(file) {
  return execFileSync('dpkg-deb', ['-f', file, 'Depends'], { encoding: 'utf8' })
    .split(',').map((d) => d.trim().split(/\s|\(/)[0]).filter(Boolean);
}

test('the package holds the files under /usr and depends on the package of every library the program links', { timeout: 300000 }, () => {
  const file = buildPackage();
  const info = runOk('dpkg-deb', ['--info', file]);
  assert.match(info, /^ Package: vantrel-terminal$/m);
  assert.match(info, /^ Architecture: amd64$/m);
  assert.match(info, /^ Version: \d+\.\d+\.\d+$/m);

  const contents = runOk('dpkg-deb', ['--contents', file]).split('\n')
    .filter((l) => l && !l.startsWith('d')).map((l) => l.split(/\s+/).at(-1).replace(/^\.\//, '')).sort();
  assert.deepEqual(contents, EXPECTED.map((f) => `usr/${f}`));

  // Each library the program names directly (as dpkg-shlibdeps reads them)
  // must come with a dependency on the Debian package that ships it here.
  const depends = dependsOf(file);
  const needed = [...execFileSync('readelf', ['-d', appBinary], { encoding: 'utf8' })
    .matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  assert.ok(needed.includes('libwebkit2gtk-4.1.so.0') && needed.includes('libgtk-3.so.0'), needed.join(' '));
  // One query for all: each line is "package[:arch][, package…]: path".
  const owners = new Map();
  for (const line of runOk('dpkg-query', ['-S', ...needed.map((s) => `*/${s}`)]).split('\n')) {
    const m = line.match(/^(.+?): (\/.+)$/);
    if (!m) continue;
    const soname = path.basename(m[2]);
    const pkgs = m[1].split(',').map((p) => p.trim().split(':')[0]);
    owners.set(soname, [...(owners.get(soname) ?? []), ...pkgs]);
  }
  for (const soname of needed) {
    const from = owners.get(soname) ?? [];
    assert.ok(from.some((o) => depends.includes(o)), `${soname} (from ${from.join(', ') || 'no package'}) missing in Depends: ${depends.join(', ')}`);
  }
});

test('dpkg installs the package into a throwaway root and the installed program opens its window with the class the launcher entry names', {
  timeout: 300000,
  skip: process.getuid() !== 0 && 'dpkg --root needs root',
}, async () => {
  const file = buildPackage();
  // A dpkg database that holds, from this Debian 12 system, exactly the
  // packages the package depends on: dpkg then checks without being forced
  // that each dependency exists and is new enough.
  const root = path.join(work, 'root');
  const admin = path.join(root, 'var', 'lib', 'dpkg');
  fs.mkdirSync(path.join(admin, 'info'), { recursive: true });
  fs.mkdirSync(path.join(admin, 'updates'));
  const depends = dependsOf(file);
  fs.writeFileSync(path.join(admin, 'status'), runOk('dpkg-query', ['-s', ...depends]));
  for (const p of depends) fs.writeFileSync(path.join(admin, 'info', `${p}.list`), '');
  runOk('dpkg', ['--root', root, '-i', file]);
  assert.match(runOk('dpkg', ['--root', root, '-s', 'vantrel-terminal']), /^Status: install ok installed$/m);
  const program = path.join(root, 'usr', 'bin', 'vantrel-terminal');
  assert.match(runOk('file', ['-b', program]), /ELF .*, stripped/);
  checkDesktopFiles(path.join(root, 'usr'));

  const env = await startEnv();
  const home = fs.mkdtempSync(path.join(work, 'home-'));
  const child = spawn(program, [], {
    env: {
      PATH: process.env.PATH,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_DATA_HOME: path.join(home, '.local', 'share'),
      XDG_CACHE_HOME: path.join(home, '.cache'),
      DISPLAY: env.display,
      GDK_BACKEND: 'x11',
      ...(process.env.DBUS_SESSION_BUS_ADDRESS && { DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS }),
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let end;
  try {
    // GTK also makes an unmapped leader window with the same title; the
    // launcher matches the class of the window the user sees.
    const shown = await waitUntil(() => {
      const tree = run('xwininfo', ['-display', env.display, '-root', '-tree']).out;
      for (const m of tree.matchAll(/^\s*(0x[0-9a-f]+) "Vantrel Terminal":/gm)) {
        const state = run('xwininfo', ['-display', env.display, '-id', m[1]]).out;
        if (/Map State: IsViewable/.test(state)) return m[1];
      }
      return null;
    }, 20000, 'the window of the installed program');
    const wmClass = runOk('xprop', ['-display', env.display, '-id', shown, 'WM_CLASS']);
    const entry = desktopEntry(path.join(root, 'usr', DESKTOP));
    assert.equal(wmClass.trim(), `WM_CLASS(STRING) = "${entry.StartupWMClass}", "${entry.StartupWMClass}"`);
  } finally {
    child.kill('SIGTERM');
    end = await Promise.race([exited, sleep(15000).then(() => null)]);
    if (!end) child.kill('SIGKILL');
    await env.stop();
  }
  assert.deepEqual(end, { code: 0, signal: null }, stderr);
  assert.match(fs.readFileSync(path.join(home, '.config', 'skarrow', 'logs', 'vantrel-terminal.log'), 'utf8'),
    /starting Vantrel Terminal[\s\S]*stopping Vantrel Terminal/);
});
