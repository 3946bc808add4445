// Save to reloaded page in headless Chromium: `vorn --serve` against
// esbuild's serve-and-watch live reload, beside Vite's dev server. Each tool
// serves its own copy of the project; one page per tool stays open; saves
// alternate between the tools. The page reports the stamp it runs to the
// harness through an exposed function, so the figure ends when the new code
// has run in the reloaded page.
'use strict';
const fs = require('fs');
const path = require('path');
const { ROOT, SCRATCH, start, median, rotation, sleep, nowMs, freePort, httpOk, waitFor } = require('../util');
const T = require('../tools');

const CHROMIUM_FLAGS = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

async function launchBrowser() {
  const { chromium } = require(path.join(ROOT, 'deps/node_modules/playwright-core'));
  fs.mkdirSync(SCRATCH, { recursive: true });
  const profile = fs.mkdtempSync(path.join(SCRATCH, 'chromium-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: T.CHROMIUM, headless: true, args: CHROMIUM_FLAGS, timeout: 30000,
  });
  return { ctx, close: async () => { await ctx.close().catch(() => {}); fs.rmSync(profile, { recursive: true, force: true }); } };
}

// Starts one tool's dev server on a free port and waits until it serves "/".
async function startServer(kind, w) {
  const port = await freePort();
  let h;
  if (kind === 'vorn') {
    T.setVornPort(w, port);
    h = start('vorn-serve', T.VORN, ['--serve', 'src/index.tsx'], { cwd: w.dir });
  } else if (kind === 'esbuild') {
    h = start('esbuild-serve', process.execPath, [path.join(T.PEERS, 'esbuild-serve.js'), w.dir, String(port), w.jsxImportSource]);
  } else {
    h = start('vite-dev', process.execPath, [T.VITE, '--port', String(port)], { cwd: w.dir });
  }
  const url = `http://127.0.0.1:${port}/`;
  try {
    await waitFor(`${kind} serving ${url}`, async () => h.exited ? Promise.reject(new Error(`${kind} exited: ${h.readLog().slice(-1500)}`)) : httpOk(url), 90000, 20);
  } catch (e) { await h.stop(); throw e; }
  return { h, url, w };
}

// A page whose reports of the stamp it runs can be awaited.
async function openPage(ctx, url, loadMs) {
  const page = await ctx.newPage();
  let waiting = null;
  page.seen = [];
  await page.exposeFunction('__benchReport', (stamp) => {
    const t = nowMs();
    page.seen.push(stamp);
    if (waiting && waiting.stamp === stamp) { waiting.resolve(t); waiting = null; }
  });
  page.until = (stamp, ms) => new Promise((resolve, reject) => {
    if (page.seen.includes(stamp)) return resolve(nowMs());
    const timer = setTimeout(() => { waiting = null; reject(new Error(`page never ran stamp ${stamp} within ${ms} ms`)); }, ms);
    waiting = { stamp, resolve: (t) => { clearTimeout(timer); resolve(t); } };
  });
  await page.goto(url, { timeout: loadMs });
  await page.until('v0', loadMs);
  return page;
}

module.exports = async function reloadSuite(opt, report) {
  const sizes = opt.quick ? [100] : [1000, 5000];
  const browser = await launchBrowser();
  try {
    for (const n of sizes) {
      const kinds = ['vorn', 'esbuild'].concat(T.haveVite() ? ['vite'] : []);
      const errors = {};
      const live = {};
      const lat = Object.fromEntries(kinds.map((k) => [k, []]));
      try {
        for (const k of kinds) {
          try {
            const s = await startServer(k, T.workload('synth', n, `reload-${k}`));
            live[k] = s;
            s.page = await openPage(browser.ctx, s.url, 90000);
            // A first save warms each tool's reload path (Vite optimises
            // its dependencies on first use).
            T.writeStamp(s.w, `${k}-warm`);
            await s.page.until(`${k}-warm`, 60000);
            await sleep(300);
          } catch (e) { errors[k] = e.message; if (live[k]) await live[k].h.stop(); delete live[k]; }
        }
        const rounds = opt.runs + 2;
        for (let r = 0; r < rounds; r++) {
          for (const k of rotation(Object.keys(live), r)) {
            // Vite's unbundled dev page takes seconds per reload at N=5000.
            if (k === 'vite' && r >= (n >= 5000 ? 3 : opt.runs)) continue;
            const s = live[k];
            const stamp = `${k}-r${r}`;
            let ms = 0;
            try {
              const t0 = nowMs();
              T.writeStamp(s.w, stamp);
              ms = await s.page.until(stamp, 60000) - t0;
              lat[k].push(ms);
            } catch (e) { errors[k] = e.message; await s.h.stop(); delete live[k]; }
            // A save that gave two rebuilds reloads the page twice: let the
            // second reload pass before the next save.
            await sleep(Math.max(400, Math.min(5000, 1.5 * ms)));
          }
        }
      } finally {
        for (const s of Object.values(live)) { await s.page.close().catch(() => {}); await s.h.stop(); }
      }
      report.add('reload', {
        workload: `N=${n}`, vorn: median(lat.vorn), esbuild: median(lat.esbuild), vite: median(lat.vite),
        runs: lat.esbuild.length, errors,
      });
    }
  } finally {
    await browser.close();
  }
};

// For the live-reload suites beside this one.
Object.assign(module.exports, { launchBrowser, startServer, openPage, CHROMIUM_FLAGS });
