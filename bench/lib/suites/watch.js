// Save to rebuilt output on disk: `vorn --build --watch` against esbuild's
// own watch mode (the CLI's --watch=forever), each on its own copy of the
// project, saves alternating between them. Then, at the largest size,
// esbuild's incremental context.rebuild() against a cold build.
'use strict';
const path = require('path');
const { start, median, rotation, sleep, waitForContent, nowMs } = require('../util');
const T = require('../tools');

// Saves the stamp file until the tool's output shows it: proves the watcher
// is armed, whatever the tool logs.
async function armed(w, outFile, tag, pid) {
  for (let i = 0; i < 4; i++) {
    const s = `${tag}-arm${i}`;
    T.writeStamp(w, s);
    try { waitForContent(outFile, s, 5000, pid); await sleep(300); return; } catch { /* try again */ }
  }
  throw new Error(`${tag}: no rebuild after four saves of ${w.stampFile}`);
}

async function startWatchers(n) {
  const wv = T.workload('synth', n, 'watch-vorn');
  const we = T.workload('synth', n, 'watch-esbuild');
  const procs = [];
  const tools = {};
  const errors = {};
  try {
    const h = start('vorn-watch', T.VORN, ['--build', '--watch', 'src/index.tsx'], { cwd: wv.dir });
    procs.push(h);
    const out = path.join(wv.dir, 'public/index.js');
    waitForContent(out, '"v0"', 60000, h.pid);
    await armed(wv, out, 'vorn', h.pid);
    tools.vorn = { w: wv, out, h };
  } catch (e) { errors.vorn = e.message; }
  try {
    const h = start('esbuild-watch', T.ESBUILD, [...T.esbuildArgs(we, 'out-esbuild'), '--watch=forever'], { cwd: we.dir });
    procs.push(h);
    const out = path.join(we.dir, 'out-esbuild/index.js');
    waitForContent(out, '"v0"', 60000, h.pid);
    await armed(we, out, 'esbuild', h.pid);
    tools.esbuild = { w: we, out, h };
  } catch (e) { errors.esbuild = e.message; }
  return { tools, errors, procs };
}

const settle = (ms) => Math.max(400, Math.min(5000, 1.5 * ms));

module.exports = async function watchSuite(opt, report) {
  const sizes = opt.quick ? [100, 1000] : [100, 5000];
  for (const n of sizes) {
    const { tools, errors, procs } = await startWatchers(n);
    const lat = { vorn: [], esbuild: [] };
    try {
      for (let r = 0; r < opt.runs + 2; r++) {
        for (const k of rotation(Object.keys(tools), r)) {
          const { w, out, h } = tools[k];
          const stamp = `${k}-save${r}`;
          let ms = 0;
          try {
            const t0 = nowMs();
            T.writeStamp(w, stamp);
            ms = waitForContent(out, stamp, 20000, h.pid) - t0;
            lat[k].push(ms);
          } catch (e) { errors[k] = e.message; delete tools[k]; }
          // A save can give two write events and so a second rebuild: let it
          // end before the next save.
          await sleep(settle(ms));
        }
      }
    } finally {
      for (const h of procs) await h.stop();
    }
    report.add('watch', { workload: `N=${n}`, vorn: median(lat.vorn), esbuild: median(lat.esbuild), runs: lat.esbuild.length, errors });
  }

  // esbuild's incremental context against a cold build, in its JS API.
  const n = opt.quick ? 1000 : 5000;
  const w = T.workload('synth', n, 'incremental');
  const errors = {};
  let res = { rebuild: [], cold: [] };
  try {
    const h = start('esbuild-api', process.execPath, [path.join(T.PEERS, 'esbuild-api.js'), w.dir, w.jsxImportSource, String(opt.runs + 2)]);
    const code = await h.exit;
    if (code !== 0) throw new Error(`esbuild-api.js failed (${code}): ${h.readLog().slice(-1000)}`);
    res = JSON.parse(h.readLog().trim().split('\n').pop());
  } catch (e) { errors.api = e.message; }
  report.add('incremental', { workload: `N=${n}`, rebuild: median(res.rebuild), cold: median(res.cold), runs: res.cold.length, errors });
};
