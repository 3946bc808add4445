// Shared pieces of the browser tests: a scaffolded project served by the
// built vorn, headless Chromium through playwright-core, bounded waits, and
// a clean-up that kills and reaps every child, also on failure.
//
// usage of a test: node <test>.mjs <vorn binary> <node_modules dir>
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

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function log(msg) {
  process.stdout.write(`[browser] ${msg}\n`);
}

export function findOnPath(name) {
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

export function skip(why) {
  log(`SKIP: ${why}`);
  process.exit(SKIP);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Polls fn until it returns a truthy value or the deadline passes.
export async function until(what, fn, ms) {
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

// A child whose output goes to onOutput; stop() ends it with `signal` and,
// failing that within 5 s, with SIGKILL.
class Child {
  constructor(cmd, args, cwd, onOutput) {
    this.proc = spawn(cmd, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exit = null;
    this.exited = new Promise((resolve) =>
      this.proc.on('exit', (code, signal) => {
        this.exit = { code, signal };
        resolve(true);
      }),
    );
    this.proc.stdout.on('data', onOutput);
    this.proc.stderr.on('data', onOutput);
  }

  // Sends `signal`; true when the child has ended within ms.
  async signalAndWait(signal, ms) {
    if (this.exit !== null) return true;
    this.proc.kill(signal);
    return Promise.race([this.exited, sleep(ms).then(() => false)]);
  }

  async stop(signal) {
    if (await this.signalAndWait(signal, 5000)) return;
    this.proc.kill('SIGKILL');
    await this.exited;
  }
}

// A project from `vorn init` on a free port, served by vorn. `files` maps
// paths relative to the project to their contents.
export class Project {
  constructor(tmp) {
    this.dir = path.join(tmp, 'project');
    this.output = '';
    this.server = null;
  }

  // Runs vorn to its end in the project (bounded), keeping its output; throws
  // when it fails.
  vorn(args) {
    const r = spawnSync(vornBin, args, { cwd: this.dir, encoding: 'utf8', timeout: 30_000 });
    this.output += (r.stdout || '') + (r.stderr || '');
    if (r.status !== 0)
      throw new Error(`vorn ${args.join(' ')} failed (${r.status}): ${r.error || ''}${r.stdout}${r.stderr}`);
    return r;
  }

  async init(files) {
    fs.mkdirSync(this.dir);
    this.vorn(['init']);
    this.port = await freePort();
    const cfgPath = this.path('.vorn.yml');
    const cfg = fs.readFileSync(cfgPath, 'utf8');
    if (!/port: 1234/.test(cfg)) throw new Error(`unexpected .vorn.yml:\n${cfg}`);
    fs.writeFileSync(cfgPath, cfg.replace('port: 1234', `port: ${this.port}`));
    for (const [rel, text] of Object.entries(files)) this.write(rel, text);
    this.url = `http://localhost:${this.port}/`;
  }

  path(rel) {
    return path.join(this.dir, rel);
  }

  write(rel, text) {
    fs.mkdirSync(path.dirname(this.path(rel)), { recursive: true });
    fs.writeFileSync(this.path(rel), text);
  }

  read(rel) {
    try {
      return fs.readFileSync(this.path(rel), 'utf8');
    } catch {
      return '';
    }
  }

  async serve(entry = 'src/index.ts') {
    this.server = new Child(vornBin, ['--serve', entry], this.dir, (d) => (this.output += d));
    await until('"Serving on" in the log', () => this.output.includes(`Serving on http://localhost:${this.port}`), 30_000);
    await until('the server to answer', async () => (await fetch(this.url)).ok, 20_000);
  }

  async stop() {
    if (this.server) await this.server.stop('SIGINT');
  }
}

// Runs a test: skips without chromium, bounds the whole run, and always
// closes the browser, stops vorn and any other child, and removes the project.
export async function run(name, deadlineMs, body) {
  const chromiumPath = findOnPath('chromium');
  if (!chromiumPath) skip('no chromium on PATH (scripts/install-deps installs the Debian package chromium)');
  const { chromium } = createRequire(path.join(nodeModules, 'x.js'))('playwright-core');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), `vorn-${name}-`));
  const project = new Project(tmp);
  const contexts = [];
  const children = [];
  const t = {
    project,
    tmp,
    // Another child, its output kept with vorn's; ended with SIGTERM.
    spawn(cmd, args, cwd = project.dir) {
      const child = new Child(cmd, args, cwd, (d) => (project.output += d));
      children.push(child);
      return child;
    },
    // A browser profile of its own (pages of one context share workers and
    // the six connections per host).
    async browser() {
      const context = await chromium.launchPersistentContext(path.join(tmp, `profile-${contexts.length}`), {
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
      contexts.push(context);
      return context;
    },
  };
  async function cleanup() {
    for (const c of contexts) await Promise.race([c.close().catch(() => {}), sleep(10_000)]);
    for (const c of children) await c.stop('SIGTERM');
    await project.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  const timer = setTimeout(async () => {
    log(`FAIL: the test took longer than ${deadlineMs} ms\nvorn output:\n${project.output}`);
    await cleanup();
    process.exit(1);
  }, deadlineMs);
  try {
    await body(t);
    await cleanup();
    clearTimeout(timer);
    log('PASS');
    process.exit(0);
  } catch (e) {
    log(`FAIL: ${e.stack || e}`);
    log(`vorn output:\n${project.output}`);
    await cleanup();
    clearTimeout(timer);
    process.exit(1);
  }
}

// A page of `context` that counts its loads and keeps its console lines.
export async function openPage(context, url, reuseFirst = false) {
  const page = (reuseFirst && context.pages()[0]) || (await context.newPage());
  page.loads = 0;
  page.consoleLines = [];
  page.on('load', () => page.loads++);
  page.on('console', (m) => page.consoleLines.push(m.text()));
  await page.goto(url, { timeout: 30_000 });
  return page;
}

// The text of the error overlay, or null when the page shows none.
export function overlayText(page) {
  return page.evaluate(() => {
    const host = document.querySelector('vorn-error-overlay');
    return host && host.shadowRoot ? host.shadowRoot.textContent : null;
  });
}

export function waitVersion(page, want, ms = 20_000) {
  return page.waitForFunction((w) => document.body.dataset.version === w, want, { timeout: ms });
}
