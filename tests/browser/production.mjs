// A production build in a real browser: `vorn --build` with hashed names and
// code splitting into dist/, dist/ served by a plain static file server
// (Python's http.server), opened in headless Chromium. The app runs, the
// chunk of a dynamic import loads only when asked for, the images copied
// from public/ show; after an edit, a second build changes the hashed names
// and the page follows them. Every child is killed and reaped at the end,
// also on failure.
//
// usage: node production.mjs <vorn binary> <node_modules dir>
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
const deadlineMs = 120_000;

function log(msg) {
  process.stdout.write(`[production] ${msg}\n`);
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
const python = findOnPath('python3');
if (!chromiumPath || !python) {
  log(`SKIP: no ${chromiumPath ? 'python3' : 'chromium'} on PATH`);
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

// A 2x1 PNG, so a loaded image has a natural width of 2.
const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAAEUlEQVR4nGP4z8DwHwyBDAAz7wX7YnE1kAAAAABJRU5ErkJggg==',
  'base64',
);

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-production-'));
let server = null;
let serverExited = null;
let context = null;
let output = '';

async function cleanup() {
  if (context) {
    await Promise.race([context.close().catch(() => {}), sleep(10_000)]);
    context = null;
  }
  if (server && server.exitCode === null && server.signalCode === null) {
    server.kill('SIGTERM');
    const exited = await Promise.race([serverExited, sleep(5000).then(() => false)]);
    if (!exited) {
      server.kill('SIGKILL');
      await serverExited;
    }
  }
  fs.rmSync(tmp, { recursive: true, force: true });
}

function build(projectDir) {
  const r = spawnSync(vornBin, ['--build', 'src/index.ts'], { cwd: projectDir, encoding: 'utf8', timeout: 30_000 });
  output += r.stdout + r.stderr;
  if (r.status !== 0) throw new Error(`vorn --build failed (${r.status}): ${r.error || ''}${r.stdout}${r.stderr}`);
  if (!/Done in \d+ms/.test(r.stdout)) throw new Error(`no size table:\n${r.stdout}`);
  return fs.readFileSync(path.join(projectDir, 'dist', 'index.html'), 'utf8');
}

async function main() {
  const projectDir = path.join(tmp, 'project');
  const write = (rel, data) => {
    fs.mkdirSync(path.dirname(path.join(projectDir, rel)), { recursive: true });
    fs.writeFileSync(path.join(projectDir, rel), data);
  };
  write('.vorn.yml', 'build: {outdir: dist, entryNames: "[name]-[hash]", splitting: true}\n');
  write(
    'public/index.html',
    '<!DOCTYPE html>\n<html><head>{{ css }}</head>\n<body><img id="logo" src="/img/logo.png">' +
      '<button id="more">more</button><div id="app"></div>\n{{ livereload }}{{ js }}</body></html>\n',
  );
  write('public/img/logo.png', png);
  write('src/app.css', '#app { color: rgb(1, 2, 3); }\n');
  const entry = (n) =>
    `import './app.css';\n` +
    `document.getElementById('app')!.textContent = 'app ${n}';\n` +
    `document.getElementById('more')!.addEventListener('click', async () => {\n` +
    `  const m = await import('./more');\n  m.show();\n});\n`;
  write('src/index.ts', entry(1));
  write('src/more.ts', "export function show() { document.body.dataset.more = 'loaded'; }\n");

  const page1 = build(projectDir);
  const names1 = [...page1.matchAll(/(?:src|href)="\/([^"]+)"/g)].map((m) => m[1]);
  if (!names1.some((n) => /^index-[A-Z0-9]{8}\.js$/.test(n)) || !names1.some((n) => /^index-[A-Z0-9]{8}\.css$/.test(n)))
    throw new Error(`the page does not name hashed outputs:\n${page1}`);
  if (/more-/.test(page1)) throw new Error(`the page names the chunk:\n${page1}`);
  if (/livereload|EventSource/.test(page1)) throw new Error(`the page has live reload:\n${page1}`);
  log(`built dist/ naming ${names1.join(', ')}`);

  const port = await freePort();
  server = spawn(python, ['-m', 'http.server', String(port), '--bind', '127.0.0.1', '--directory', 'dist'], {
    cwd: projectDir,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  serverExited = new Promise((resolve) => server.on('exit', () => resolve(true)));
  server.stdout.on('data', (d) => (output += d));
  server.stderr.on('data', (d) => (output += d));
  const url = `http://127.0.0.1:${port}/`;
  await until('the static server to answer', async () => (await fetch(url)).ok, 20_000);

  context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-sync'],
    timeout: 30_000,
  });
  const page = context.pages()[0] || (await context.newPage());
  const requested = [];
  const failed = [];
  page.on('request', (r) => requested.push(new URL(r.url()).pathname));
  page.on('response', (r) => r.status() >= 400 && failed.push(`${r.status()} ${r.url()}`));

  await page.goto(url, { timeout: 20_000 });
  await page.waitForFunction(() => document.getElementById('app').textContent === 'app 1', null, { timeout: 10_000 });
  const color = await page.evaluate(() => getComputedStyle(document.getElementById('app')).color);
  if (color !== 'rgb(1, 2, 3)') throw new Error(`the style sheet did not apply: ${color}`);
  await page.waitForFunction(() => document.getElementById('logo').complete, null, { timeout: 10_000 });
  const width = await page.evaluate(() => document.getElementById('logo').naturalWidth);
  if (width !== 2) throw new Error(`the image copied from public/ did not show (width ${width})`);
  log('the app runs, its style sheet applies, the image shows');

  if (requested.some((p) => /more-/.test(p))) throw new Error(`the chunk loaded before it was asked for: ${requested}`);
  await page.click('#more', { timeout: 10_000 });
  await page.waitForFunction(() => document.body.dataset.more === 'loaded', null, { timeout: 10_000 });
  const chunk = requested.find((p) => /^\/more-[A-Z0-9]{8}\.js$/.test(p));
  if (!chunk) throw new Error(`no chunk request seen: ${requested}`);
  log(`the chunk ${chunk} loaded on demand`);

  // An edit: new contents, new names; the old files stay for pages still
  // open, the new page names only the new ones.
  // http.server compares modification times to the second: a second build
  // within the same second would be answered 304 for the browser's copy.
  await sleep(1100);
  write('src/index.ts', entry(2));
  write('src/more.ts', "export function show() { document.body.dataset.more = 'loaded 2'; }\n");
  const page2 = build(projectDir);
  const names2 = [...page2.matchAll(/(?:src|href)="\/([^"]+)"/g)].map((m) => m[1]);
  const js1 = names1.find((n) => n.endsWith('.js'));
  const js2 = names2.find((n) => n.endsWith('.js'));
  if (js1 === js2) throw new Error(`the hashed script name did not change: ${js2}`);
  requested.length = 0;
  await page.goto(url, { timeout: 20_000 });
  await page.waitForFunction(() => document.getElementById('app').textContent === 'app 2', null, { timeout: 10_000 });
  if (!requested.includes(`/${js2}`)) throw new Error(`the page did not load ${js2}: ${requested}`);
  await page.click('#more', { timeout: 10_000 });
  await page.waitForFunction(() => document.body.dataset.more === 'loaded 2', null, { timeout: 10_000 });
  const chunk2 = requested.find((p) => /^\/more-[A-Z0-9]{8}\.js$/.test(p));
  if (!chunk2 || chunk2 === chunk) throw new Error(`the new chunk was not loaded: ${requested}`);
  if (failed.length) throw new Error(`failed requests: ${failed.join(', ')}`);
  log(`after an edit the page names ${js2} and loads ${chunk2}`);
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
  log(`output:\n${output}`);
  await cleanup();
  clearTimeout(timer);
  process.exit(1);
}
