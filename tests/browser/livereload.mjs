// Live reload in a real browser: `vorn init`, `vorn --serve src/index.ts`,
// open the page in headless Chromium, edit the entry point and check that
// the page reloads and runs the new code; a syntax error keeps the server up
// and the next good save reloads again. Every child is killed and reaped at
// the end, also on failure.
//
// usage: node livereload.mjs <vorn binary> <node_modules dir>
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const [vornArg, modulesArg] = process.argv.slice(2);
const vornBin = path.resolve(vornArg || '');
const nodeModules = path.resolve(modulesArg || '');
const SKIP = 77;
const deadlineMs = 150_000;

function log(msg) {
  process.stdout.write(`[browser] ${msg}\n`);
}

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    if (!dir) continue;
    const p = path.join(dir, name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch {}
  }
  return null;
}

const chromiumPath = findOnPath('chromium');
if (!chromiumPath) {
  log('SKIP: no chromium on PATH (scripts/install-deps installs the Debian package chromium)');
  process.exit(SKIP);
}
const { chromium } = createRequire(path.join(nodeModules, 'x.js'))('playwright-core');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns a truthy value or the deadline passes.
async function until(what, fn, ms) {
  const end = Date.now() + ms;
  for (;;) {
    let v;
    try {
      v = await fn();
    } catch {}
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-browser-'));
let server = null;
let serverExit = null;
let context = null;
let output = '';

async function cleanup() {
  if (context) {
    await Promise.race([context.close().catch(() => {}), sleep(10_000)]);
    context = null;
  }
  if (server && serverExit === null) {
    server.kill('SIGINT');
    const exited = await Promise.race([serverExited, sleep(5000).then(() => false)]);
    if (!exited) {
      server.kill('SIGKILL');
      await serverExited;
    }
  }
  fs.rmSync(tmp, { recursive: true, force: true });
}

let serverExited;

async function main() {
  const projectDir = path.join(tmp, 'project');
  fs.mkdirSync(projectDir);
  const init = spawnSync(vornBin, ['init'], { cwd: projectDir, encoding: 'utf8', timeout: 30_000 });
  if (init.status !== 0)
    throw new Error(`vorn init failed (${init.status}): ${init.error || ''}${init.stdout}${init.stderr}`);

  const port = await freePort();
  const cfgPath = path.join(projectDir, '.vorn.yml');
  const cfg = fs.readFileSync(cfgPath, 'utf8');
  if (!/port: 1234/.test(cfg)) throw new Error(`unexpected .vorn.yml:\n${cfg}`);
  fs.writeFileSync(cfgPath, cfg.replace('port: 1234', `port: ${port}`));

  const entry = path.join(projectDir, 'src', 'index.ts');
  const version = (n) => `const v: number = ${n};\ndocument.body.dataset.version = String(v);\n`;
  fs.writeFileSync(entry, version(1));

  server = spawn(vornBin, ['--serve', 'src/index.ts'], { cwd: projectDir, stdio: ['ignore', 'pipe', 'pipe'] });
  serverExited = new Promise((resolve) =>
    server.on('exit', (code, signal) => {
      serverExit = { code, signal };
      resolve(true);
    }),
  );
  server.stdout.on('data', (d) => (output += d));
  server.stderr.on('data', (d) => (output += d));
  await until('"Serving on" in the log', () => output.includes(`vorn :: Serving on http://localhost:${port}`), 20_000);
  const url = `http://localhost:${port}/`;
  await until('the server to answer', async () => (await fetch(url)).ok, 20_000);

  context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--headless',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    timeout: 30_000,
  });
  const page = context.pages()[0] || (await context.newPage());
  let loads = 0;
  page.on('load', () => loads++);
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(m.text()));

  await page.goto(url, { timeout: 20_000 });
  await page.waitForFunction(() => document.body.dataset.version === '1', null, { timeout: 10_000 });
  await until('the page script', () => consoleLines.includes('vorn :: listening'), 10_000);
  log('page runs version 1');

  // The stream sends nothing before its first message, so the page cannot
  // tell when it is registered: save again until the reload arrives.
  async function saveUntilShown(n) {
    const before = loads;
    const end = Date.now() + 30_000;
    for (;;) {
      fs.writeFileSync(entry, version(n));
      try {
        await page.waitForFunction((want) => document.body.dataset.version === want, String(n), { timeout: 3000 });
        break;
      } catch {
        if (Date.now() > end) throw new Error(`the page never showed version ${n}; log:\n${output}`);
      }
    }
    if (loads <= before) throw new Error(`version ${n} shown without a reload`);
    log(`page reloaded and runs version ${n}`);
  }

  await saveUntilShown(2);

  // A syntax error: the rebuild fails, the server stays up and keeps the
  // last good bundle.
  const loadsBefore = loads;
  fs.writeFileSync(entry, 'document.body.dataset.version = ;\n');
  await until('the build error in the log', () => /error/i.test(output.slice(output.lastIndexOf('version 2'))), 10_000).catch(
    () => {},
  );
  await until('a reload after the failed build', () => loads > loadsBefore, 10_000).catch(() => {});
  if (serverExit !== null) throw new Error(`the server ended after a syntax error: ${JSON.stringify(serverExit)}\n${output}`);
  const res = await fetch(url);
  if (!res.ok) throw new Error(`the server stopped answering after a syntax error: ${res.status}`);
  await page.waitForFunction(() => document.body.dataset.version === '2', null, { timeout: 10_000 });
  log('a syntax error kept the server up and the page on version 2');

  await saveUntilShown(3);

  await context.close();
  context = null;
  server.kill('SIGINT');
  const exited = await Promise.race([serverExited, sleep(10_000).then(() => false)]);
  if (!exited) throw new Error('vorn did not end after SIGINT');
  if (!output.includes('vorn :: Signal received, gracefully shutting down.'))
    throw new Error(`no shutdown line in the log:\n${output}`);
  if (serverExit.code !== 0) throw new Error(`vorn exited with ${JSON.stringify(serverExit)}`);
  log('vorn shut down on SIGINT');
}

const timer = setTimeout(async () => {
  log(`FAIL: the test took longer than ${deadlineMs} ms\n${output}`);
  await cleanup();
  process.exit(1);
}, deadlineMs);

try {
  await main();
  await cleanup();
  clearTimeout(timer);
  log('PASS');
  process.exit(0);
} catch (e) {
  log(`FAIL: ${e.stack || e}`);
  log(`vorn output:\n${output}`);
  await cleanup();
  clearTimeout(timer);
  process.exit(1);
}
