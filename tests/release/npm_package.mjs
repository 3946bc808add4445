// vorn as a JavaScript developer gets it: the npm tarballs of
// scripts/make-npm installed into an empty project with the real npm, with
// nothing on PATH but node, npm and sh (no compiler, no build tree), then
// every command a user would type.
//
//   node npm_package.mjs SOURCE_DIR VORN_BINARY [NODE]
//
// The platform is the binary's (its ELF header). For another machine's
// binary, NODE is a node of that machine, run through qemu
// (scripts/with-arm64): npm installs with --cpu and --os set to that
// machine, which is how npm picks optional dependencies there, and every
// command after it runs under that node, so the launcher sees the machine
// a user's would. npm fetches @esbuild/<platform> itself (from its cache
// when it has it).
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const [sourceDir, vornBinary, platformNode] = process.argv.slice(2);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-npm-'));
const version = fs.readFileSync(path.join(sourceDir, 'VERSION'), 'utf8').trim();
const esbuildVersion = JSON.parse(fs.readFileSync(path.join(sourceDir, 'deps/package.json'), 'utf8')).dependencies.esbuild;
let failures = 0;

// Node's name for the machine of an ELF file (e_machine, bytes 18-19).
function elfArch(file) {
  const head = Buffer.alloc(20);
  const fd = fs.openSync(file, 'r');
  fs.readSync(fd, head, 0, head.length, 0);
  fs.closeSync(fd);
  const machine = head.readUInt16LE(18);
  const arch = { 62: 'x64', 183: 'arm64' }[machine];
  if (!arch) throw new Error(`${file}: an ELF for machine ${machine}, which vorn's packages do not cover`);
  return arch;
}
const arch = elfArch(vornBinary);
const platform = `linux-${arch}`;
const foreign = arch !== process.arch;
if (foreign && !platformNode) {
  console.log(`skipped: ${vornBinary} is a ${platform} binary, and no node of that machine was given`);
  process.exit(77);
}

function check(ok, what, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) {
    failures++;
    if (detail) console.log(String(detail).replace(/^/gm, '     '));
  }
  return ok;
}

// A PATH of its own: links to node, npm, npx and sh, nothing else.
const bin = path.join(tmp, 'path');
fs.mkdirSync(bin);
const tools = {};
for (const tool of ['node', 'npm', 'npx', 'sh']) {
  const found = spawnSync('sh', ['-c', `command -v ${tool}`], { encoding: 'utf8' }).stdout.trim();
  if (!found) {
    console.log(`skipped: no ${tool} on PATH`);
    process.exit(77);
  }
  tools[tool] = fs.realpathSync(found);
  // npm and npx are node scripts: they run under the PATH's node.
  fs.symlinkSync(tool === 'node' && foreign ? fs.realpathSync(platformNode) : tools[tool], path.join(bin, tool));
}
const env = {
  PATH: bin,
  HOME: process.env.HOME ?? tmp,
  TMPDIR: os.tmpdir(),
  // npx must never fetch a `vorn` from the registry in place of ours.
  npm_config_yes: 'false',
  npm_config_update_notifier: 'false',
  ...(process.env.npm_config_cache ? { npm_config_cache: process.env.npm_config_cache } : {}),
};

// Emulated, npx alone takes tens of seconds to start.
function run(cmd, args, cwd, timeout = foreign ? 240_000 : 60_000) {
  const r = spawnSync(cmd, args, { cwd, env, encoding: 'utf8', timeout, killSignal: 'SIGKILL' });
  return { status: r.status, out: r.stdout ?? '', err: r.stderr ?? '', all: `${r.stdout ?? ''}${r.stderr ?? ''}${r.error ?? ''}` };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function poll(fn, limitMs) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch {}
    if (Date.now() > deadline) return null;
    await new Promise((r) => setTimeout(r, 200));
  }
}

async function fetchText(url) {
  const res = await fetch(url, { signal: AbortSignal.timeout(5000) });
  return { status: res.status, text: await res.text() };
}

// Ends a process group: SIGTERM, then SIGKILL after a grace, and waits for
// the leader's exit.
async function stop(child, graceMs = 10_000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  try { process.kill(-child.pid, 'SIGTERM'); } catch {}
  const t = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch {} }, graceMs);
  await exited;
  clearTimeout(t);
}

let server = null;
try {
  // The tarballs, from the binary of this build.
  const dist = path.join(tmp, 'dist');
  execFileSync(path.join(sourceDir, 'scripts/make-npm'), ['--binary', vornBinary, '--out', dist], { stdio: 'inherit' });
  const tarballs = [`vorn-${version}.tgz`, `vorn-${platform}-${version}.tgz`].map((f) => path.join(dist, f));
  for (const t of tarballs) check(fs.existsSync(t), `make-npm wrote ${path.basename(t)}`);

  const noCompiler = run('sh', ['-c', 'command -v cc || command -v c++ || command -v g++ || command -v cmake || command -v vorn'], tmp);
  check(noCompiler.status !== 0, 'no compiler, cmake or vorn on the restricted PATH', noCompiler.all);

  // Install scripts are off: the packages must work without them.
  const flags = ['--ignore-scripts', '--no-audit', '--no-fund', '--prefer-offline'];
  const install = (dir) => {
    if (!foreign) return run('npm', ['install', '--save-dev', ...flags, ...tarballs], dir, 240_000);
    // This machine's npm installs as npm does on the other: --cpu and --os
    // choose the optional dependencies, and only optional ones may be of
    // another machine, so the platform tarball is listed as one (as the
    // vorn package lists it).
    const file = path.join(dir, 'package.json');
    const pkg = JSON.parse(fs.readFileSync(file, 'utf8'));
    pkg.devDependencies = { ...pkg.devDependencies, vorn: `file:${tarballs[0]}` };
    pkg.optionalDependencies = { ...pkg.optionalDependencies, [`@vorn/${platform}`]: `file:${tarballs[1]}` };
    fs.writeFileSync(file, JSON.stringify(pkg, null, 2) + '\n');
    return run(process.execPath, [tools.npm, 'install', ...flags, `--cpu=${arch}`, '--os=linux'], dir, 240_000);
  };

  const proj = path.join(tmp, 'proj');
  fs.mkdirSync(proj);
  fs.writeFileSync(path.join(proj, 'package.json'), '{ "name": "proj", "version": "1.0.0", "private": true }\n');
  let r = install(proj);
  if (!check(r.status === 0, 'npm install of the tarballs into an empty project', r.all)) throw new Error('install failed');
  const lock = JSON.parse(fs.readFileSync(path.join(proj, 'package-lock.json'), 'utf8')).packages;
  check(lock[`node_modules/@vorn/${platform}`]?.resolved?.startsWith('file:'), `@vorn/${platform} comes from our tarball`,
    JSON.stringify(lock[`node_modules/@vorn/${platform}`]));
  check(lock[`node_modules/@esbuild/${platform}`]?.version === esbuildVersion, `npm brought @esbuild/${platform}@${esbuildVersion}`);

  r = run('node', ['-p', 'process.arch'], proj);
  check(r.out.trim() === arch, `the node on PATH is ${arch}`, r.all);
  r = run('npx', ['vorn', '--version'], proj);
  const esbuildPath = path.join(proj, `node_modules/@esbuild/${platform}/bin/esbuild`);
  check(r.status === 0 && r.out === `vorn ${version}\nesbuild ${esbuildVersion} (${esbuildPath})\n`,
    'npx vorn --version names both versions and the esbuild of node_modules', r.all);

  // `vorn init` in an empty directory, with the vorn of the project above.
  const app = path.join(proj, 'app');
  fs.mkdirSync(app);
  r = run('npx', ['vorn', 'init'], app);
  check(r.status === 0 && fs.existsSync(path.join(app, 'src/index.ts')) && fs.existsSync(path.join(app, 'package.json')),
    'npx vorn init scaffolds an empty directory', r.all);

  // The scaffolded project gets vorn as a dev dependency, as the README says.
  const port = await freePort();
  const cfgPath = path.join(app, '.vorn.yml');
  fs.writeFileSync(cfgPath, fs.readFileSync(cfgPath, 'utf8').replace('port: 1234', `port: ${port}`).replace('runtime: bun', 'runtime: node'));
  r = install(app);
  check(r.status === 0, 'npm install --save-dev into the scaffolded project', r.all);
  // The editor's view: the scaffold's tsconfig names vorn/client, which the
  // package ships; the pinned TypeScript of the test packages accepts both.
  check(fs.existsSync(path.join(app, 'node_modules/vorn/client.d.ts')), 'the vorn package ships client.d.ts');
  const tsc = path.join(sourceDir, 'tests/fixtures/npm/node_modules/typescript/bin/tsc');
  if (fs.existsSync(tsc)) {
    // The test packages' TypeScript is this machine's (a native compiler).
    r = run(foreign ? process.execPath : 'node', [tsc, '--noEmit', '-p', app], app);
    check(r.status === 0, 'tsc --noEmit passes on the scaffold with the installed vorn/client', r.all);
  }

  const bundle = path.join(app, 'public/index.js');
  r = run('npx', ['vorn', '--build', 'src/index.ts'], app);
  check(r.status === 0 && fs.readFileSync(bundle, 'utf8').includes('Hello, world!'), 'npx vorn --build src/index.ts writes the bundle', r.all);
  fs.rmSync(bundle);
  r = run('npm', ['run', 'build'], app);
  check(r.status === 0 && fs.existsSync(bundle), "npm run build (the scaffold's script) writes the bundle", r.all);

  r = run('npx', ['vorn', '--run', 'src/index.ts'], app);
  check(r.status === 0 && r.out.includes('Hello, world!'), 'npx vorn --run runs the bundle under node', r.all);

  let log = '';
  server = spawn('npx', ['vorn', '--serve', 'src/index.ts'], { cwd: app, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  server.stdout.on('data', (d) => (log += d));
  server.stderr.on('data', (d) => (log += d));
  const page = await poll(async () => {
    const p = await fetchText(`http://127.0.0.1:${port}/`);
    return p.status === 200 ? p : null;
  }, 60_000);
  check(page?.text.includes('index.js'), 'npx vorn --serve answers / with the page', log);
  const script = await poll(() => fetchText(`http://127.0.0.1:${port}/index.js`), 10_000);
  check(script?.status === 200 && script.text.includes('Hello, world!'), 'npx vorn --serve answers /index.js', log);
  await stop(server);
  server = null;
} catch (e) {
  check(false, 'the run ended early', e.stack);
} finally {
  if (server) await stop(server);
  fs.rmSync(tmp, { recursive: true, force: true });
}
console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
process.exit(failures ? 1 : 0);
