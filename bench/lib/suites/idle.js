// Idle watching: CPU ticks (utime + stime from /proc/PID/stat) that a
// watcher spends over a quiet period. vorn watches 10,000 files (the N=5000
// project's modules and style sheets); esbuild's watch mode, on its own copy,
// runs alongside for reference. Both are measured over the same window.
'use strict';
const fs = require('fs');
const path = require('path');
const { start, sleep, cpuTicks, childPids, waitForContent } = require('../util');
const T = require('../tools');

function countFiles(dir, re) {
  let n = 0;
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) n += countFiles(p, re); else if (re.test(e.name)) n++;
  }
  return n;
}

function ticksOf(pids) {
  return pids.reduce((sum, p) => { try { return sum + cpuTicks(p); } catch { return sum; } }, 0);
}

module.exports = async function idleSuite(opt, report) {
  const seconds = opt.quick ? 5 : 30;
  const wv = T.workload('synth', 5000, 'idle-vorn');
  const we = T.workload('synth', 5000, 'idle-esbuild');
  // The modules and style sheets, plus the stamp file that proves the watch
  // is armed (the entry is always watched).
  T.setVornWatchPaths(wv, ['src/m/**/*.{tsx,css}', 'src/stamp.ts']);
  const fig = { files: countFiles(path.join(wv.dir, 'src/m'), /\.(tsx|css)$/) + 2, seconds, errors: {} };
  const procs = [];
  let vorn = null;
  let esb = null;
  try {
    try {
      vorn = start('vorn-idle', T.VORN, ['--build', '--watch', 'src/index.tsx'], { cwd: wv.dir });
      procs.push(vorn);
      const out = path.join(wv.dir, 'public/index.js');
      waitForContent(out, '"v0"', 60000, vorn.pid);
      // Prove the watch is armed, then let the rebuild settle.
      for (let i = 0; ; i++) {
        T.writeStamp(wv, `idle-arm${i}`);
        try { waitForContent(out, `idle-arm${i}`, 5000, vorn.pid); break; } catch (e) { if (i === 3) throw e; }
      }
    } catch (e) { fig.errors.vorn = e.message; vorn = null; }
    try {
      esb = start('esbuild-idle', T.ESBUILD, [...T.esbuildArgs(we, 'out-esbuild'), '--watch=forever'], { cwd: we.dir });
      procs.push(esb);
      waitForContent(path.join(we.dir, 'out-esbuild/index.js'), '"v0"', 60000, esb.pid);
    } catch (e) { fig.errors.esbuild = e.message; esb = null; }
    await sleep(2000);
    const vornKids = vorn ? childPids(vorn.pid) : [];
    const before = { vorn: vorn ? ticksOf([vorn.pid]) : 0, child: ticksOf(vornKids), esbuild: esb ? ticksOf([esb.pid]) : 0 };
    await sleep(seconds * 1000);
    if (vorn && !vorn.exited) { fig.vorn = ticksOf([vorn.pid]) - before.vorn; fig.vornChild = ticksOf(vornKids) - before.child; }
    if (esb && !esb.exited) fig.esbuild = ticksOf([esb.pid]) - before.esbuild;
  } finally {
    for (const h of procs) await h.stop();
  }
  report.add('idle', fig);
};
