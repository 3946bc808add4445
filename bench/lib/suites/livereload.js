// What vorn's live reload does beyond a reload, in headless Chromium:
//
// - css: a style-sheet edit until the new style applies in the page: vorn's
//   swap in place, vorn's page with the plain reload script (a full reload,
//   what vorn did before; also until the reloaded page's code has run
//   again), and Vite's CSS update.
// - tabs: twenty tabs of one browser profile, a save, until the last tab
//   has run the new code (against one tab in the same run).
// - lost: eight pages, forty saves at random gaps of 0-400 ms; how many
//   pages end on the last save, and how long after it the last one does.
'use strict';
const fs = require('fs');
const path = require('path');
const { median, spread, rotation, sleep, nowMs } = require('../util');
const T = require('../tools');
const { launchBrowser, startServer, openPage } = require('./reload');

// The plain script of earlier vorn pages: reload on every "reload".
const PLAIN_RELOAD = `<script>new EventSource('/livereload').onmessage = (e) => { if (e.data === 'reload') location.reload(); };</script>`;

// Reports the value of the custom property --bench-css on every change,
// from every document the page loads, and again with "+app" once the page's
// own code has run too (at once for a page that was not reloaded).
const CSS_PROBE = `(() => {
  let last = null, lastApp = null;
  const look = () => {
    const v = getComputedStyle(document.documentElement).getPropertyValue('--bench-css').trim().replace(/"/g, '');
    if (typeof window.__benchReport === 'function' && v) {
      if (v !== last) { last = v; window.__benchReport(v); }
      if (v !== lastApp && window.__benchStamp !== undefined) { lastApp = v; window.__benchReport(v + '+app'); }
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
})();`;

const sheet = (stamp) => `:root { --bench-css: "${stamp}"; }\nbody { outline: 1px solid rgb(${stamp.length}, 0, 0); }\n`;

// A copy of the workload whose entry imports src/bench.css.
function cssWorkload(n, tag, plainReload) {
  const w = T.workload('synth', n, tag);
  const entry = path.join(w.dir, 'src/index.tsx');
  const text = fs.readFileSync(entry, 'utf8');
  if (!text.startsWith("import './bench.css';")) fs.writeFileSync(entry, `import './bench.css';\n${text}`);
  // The projects watch their scripts only.
  T.setVornWatchPaths(w, ['src/**/*.{ts,tsx,js,jsx,css}']);
  w.cssFile = path.join(w.dir, 'src/bench.css');
  fs.writeFileSync(w.cssFile, sheet('css-0'));
  if (plainReload) {
    const page = path.join(w.dir, 'public/index.html');
    fs.writeFileSync(page, fs.readFileSync(page, 'utf8').replace('{{ livereload }}', PLAIN_RELOAD));
  }
  return w;
}

async function cssSuite(opt, report) {
  const sizes = opt.quick ? [100] : [1000, 5000];
  const browser = await launchBrowser();
  await browser.ctx.addInitScript(CSS_PROBE);
  try {
    for (const n of sizes) {
      const setups = { swap: ['vorn', false], reload: ['vorn', true] };
      if (T.haveVite()) setups.vite = ['vite', false];
      const errors = {};
      const live = {};
      const lat = Object.fromEntries(Object.keys(setups).map((k) => [k, []]));
      const ready = Object.fromEntries(Object.keys(setups).map((k) => [k, []]));
      try {
        for (const [k, [kind, plain]] of Object.entries(setups)) {
          try {
            const s = await startServer(kind, cssWorkload(n, `css-${k}`, plain));
            live[k] = s;
            s.page = await openPage(browser.ctx, s.url, 90000);
            await s.page.until('css-0', 30000);
            fs.writeFileSync(s.w.cssFile, sheet(`css-${k}-warm`));
            await s.page.until(`css-${k}-warm`, 60000);
            await sleep(300);
          } catch (e) { errors[k] = e.message; if (live[k]) await live[k].h.stop(); delete live[k]; }
        }
        for (let r = 0; r < opt.runs + 2; r++) {
          for (const k of rotation(Object.keys(live), r)) {
            const s = live[k];
            const stamp = `css-${k}-r${r}`;
            let ms = 0;
            try {
              const t0 = nowMs();
              fs.writeFileSync(s.w.cssFile, sheet(stamp));
              ms = await s.page.until(stamp, 60000) - t0;
              lat[k].push(ms);
              ready[k].push(await s.page.until(`${stamp}+app`, 60000) - t0);
            } catch (e) { errors[k] = e.message; await s.h.stop(); delete live[k]; }
            await sleep(Math.max(400, Math.min(5000, 1.5 * ms)));
          }
        }
      } finally {
        for (const s of Object.values(live)) { await s.page.close().catch(() => {}); await s.h.stop(); }
      }
      report.add('css', {
        workload: `N=${n}`, swap: median(lat.swap), reload: median(lat.reload), reloadReady: median(ready.reload),
        vite: median(lat.vite), swapRange: spread(lat.swap), viteRange: spread(lat.vite), errors,
      });
    }
  } finally {
    await browser.close();
  }
}

async function tabsSuite(opt, report) {
  const n = opt.quick ? 100 : 1000;
  const TABS = 20;
  const browser = await launchBrowser();
  const errors = {};
  const one = [], last = [];
  let loaded = 0, followed = 0, saves = 0;
  let s = null;
  try {
    s = await startServer('vorn', T.workload('synth', n, 'tabs'));
    const pages = [];
    try {
      for (let i = 0; i < TABS; i++) pages.push(await openPage(browser.ctx, s.url, 60000));
      loaded = pages.length;
    } catch (e) { errors.load = `${pages.length} of ${TABS} tabs loaded: ${e.message}`; }
    for (let r = 0; r < opt.runs + 1 && pages.length; r++) {
      // One tab open: the single-tab figure of the same run.
      const solo = r % 2 === 1;
      const watched = solo ? pages.slice(0, 1) : pages;
      const stamp = `tabs-r${r}`;
      try {
        if (solo) for (const p of pages.slice(1)) await p.goto('about:blank');
        else if (r > 0) for (const p of pages.slice(1)) await p.goto(s.url, { timeout: 60000 });
        await sleep(500);
        const t0 = nowMs();
        T.writeStamp(s.w, stamp);
        const times = await Promise.all(watched.map((p) => p.until(stamp, 60000)));
        const ms = Math.max(...times) - t0;
        (solo ? one : last).push(ms);
        if (!solo) { saves++; followed = Math.min(followed || TABS, times.length); }
      } catch (e) { errors.follow = e.message; }
      await sleep(800);
    }
  } catch (e) { errors.vorn = e.message; } finally {
    if (s) await s.h.stop();
    await browser.close();
  }
  report.add('tabs', { workload: `N=${n}`, tabs: TABS, loaded, followed: saves ? followed : 0, last: median(last), one: median(one), errors });
}

async function lostSuite(opt, report) {
  const n = 100;
  const PAGES = 8, SAVES = 40;
  const rounds = opt.quick ? 1 : 3;
  const browser = await launchBrowser();
  const errors = {};
  const ended = [], after = [];
  let s = null;
  // Seeded, so that every run makes the same gaps.
  let seed = 11;
  const gap = () => { seed = (seed * 1103515245 + 12345) % 2 ** 31; return seed % 401; };
  try {
    s = await startServer('vorn', T.workload('synth', n, 'lost'));
    const pages = [];
    for (let i = 0; i < PAGES; i++) pages.push(await openPage(browser.ctx, s.url, 60000));
    for (let r = 0; r < rounds; r++) {
      let t0 = 0;
      const stamp = (i) => `lost-r${r}-${i}`;
      for (let i = 0; i < SAVES; i++) {
        t0 = nowMs();
        T.writeStamp(s.w, stamp(i));
        await sleep(gap());
      }
      const final = stamp(SAVES - 1);
      const got = await Promise.all(pages.map((p) => p.until(final, 30000).catch(() => NaN)));
      ended.push(got.filter(Number.isFinite).length);
      if (got.every(Number.isFinite)) after.push(Math.max(...got) - t0);
      await sleep(1500);
    }
  } catch (e) { errors.vorn = e.message; } finally {
    if (s) await s.h.stop();
    await browser.close();
  }
  report.add('lost', { workload: `N=${n}`, pages: PAGES, saves: SAVES, rounds, ended, after: median(after), errors });
}

module.exports = { css: cssSuite, tabs: tabsSuite, lost: lostSuite };
