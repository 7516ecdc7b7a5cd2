#!/usr/bin/env node
// The page's type check (`npm run typecheck`, and a stage of `make test`):
// types/page-elements.d.ts must match frontend/index.html, the bridge's
// declarations (types/bridge.d.ts) must name the methods of the back end's
// method table with their argument counts, and `tsc -p tsconfig.json`
// (checkJs over frontend/, nothing emitted) must find no error.
import { spawnSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');

const fresh = spawnSync(process.execPath, [join(root, 'scripts', 'gen-page-elements.mjs'), '--check'], { stdio: 'inherit' });
if (fresh.status !== 0) process.exit(1);

// Method name -> argument count, as the back end registers them (the
// methods_.add calls in src/app/, their declarations in src/app/app.h) and
// as types/bridge.d.ts declares them.
const paramCount = (list) => (list.trim() === '' ? 0 : list.split(',').length);
const appDir = join(root, 'src', 'app');
const header = readFileSync(join(appDir, 'app.h'), 'utf8');
const backend = new Map();
for (const file of readdirSync(appDir).filter((f) => f.endsWith('.cpp'))) {
  for (const [, name] of readFileSync(join(appDir, file), 'utf8').matchAll(/methods_\.add\("(\w+)"/g)) {
    const decl = new RegExp(String.raw`\s${name}\(([^)]*)\);`).exec(header);
    backend.set(name, decl ? paramCount(decl[1]) : -1);
  }
}
const bridgeDecl = readFileSync(join(root, 'types', 'bridge.d.ts'), 'utf8');
const iface = /interface VantrelBridge \{([\s\S]*?)\n\}/.exec(bridgeDecl);
const declared = new Map();
for (const [, name, params] of (iface ? iface[1] : '').matchAll(/^\s*(\w+)\(([^)]*)\): Promise</gm)) {
  declared.set(name, paramCount(params));
}
const mismatches = [];
for (const [name, argc] of backend) {
  if (argc < 0) mismatches.push(`${name} has no declaration in src/app/app.h`);
  else if (!declared.has(name)) mismatches.push(`${name} is not declared`);
  else if (declared.get(name) !== argc) mismatches.push(`${name} takes ${argc} argument(s), declared with ${declared.get(name)}`);
}
for (const name of declared.keys()) if (!backend.has(name)) mismatches.push(`${name} is not a method of the back end`);
if (backend.size === 0 || mismatches.length > 0) {
  console.error('typecheck: types/bridge.d.ts does not match the back end\'s method table (src/app/):');
  for (const m of backend.size === 0 ? ['no methods found in src/app/'] : mismatches) console.error('  ' + m);
  process.exit(1);
}

const tsc = spawnSync(join(root, 'node_modules', '.bin', 'tsc'), ['-p', join(root, 'tsconfig.json'), '--pretty', 'false'], {
  cwd: root,
  encoding: 'utf8',
});
if (tsc.error) {
  console.error(`typecheck: cannot run tsc (${tsc.error.message}); run npm ci first`);
  process.exit(1);
}

// One diagnostic per unindented line; the indented lines after it belong to it.
const diagnostics = [];
for (const line of (tsc.stdout + tsc.stderr).split('\n')) {
  if (line.trim() === '') continue;
  if (/^\s/.test(line) && diagnostics.length > 0) diagnostics[diagnostics.length - 1] += '\n' + line;
  else diagnostics.push(line);
}
for (const d of diagnostics) console.error(d);
if (diagnostics.length > 0 || tsc.status !== 0) {
  console.error(`typecheck: ${diagnostics.length} error(s)` + (diagnostics.length ? '' : `, tsc exited with ${tsc.status}`));
  process.exit(1);
}
console.log('typecheck: no errors');
