// One-shot builds: `vorn --build` against the esbuild CLI with the same
// options and against `vite build`, each timed from spawn to exit.
'use strict';
const fs = require('fs');
const path = require('path');
const { timeRun, median, rotation, settleOrphans } = require('../util');
const T = require('../tools');

function sameBytes(a, b) {
  try { return fs.readFileSync(a).equals(fs.readFileSync(b)); } catch { return false; }
}

// A run counts only if it wrote its bundle: the file is removed before each
// run (outside the clock) and must be back after it.
function checked(file, run, after = async () => {}) {
  return async () => {
    fs.rmSync(file, { force: true });
    const t = await run();
    await after();
    if (!fs.existsSync(file)) throw new Error(`exited 0 but wrote no ${path.basename(file)}`);
    return t;
  };
}

module.exports = async function buildSuite(opt, report) {
  const sizes = opt.quick ? [100, 1000] : [100, 1000, 5000];
  const loads = sizes.map((n) => ['synth', n]).concat([['npm', 0]]);
  for (const [kind, n] of loads) {
    const w = T.workload(kind, n, 'build');
    const tools = {
      vorn: checked(path.join(w.dir, 'public/index.js'),
        () => timeRun('vorn-build', T.VORN, ['--build', 'src/index.tsx'], { cwd: w.dir }),
        () => settleOrphans('esbuild', w.dir)),
      esbuild: checked(path.join(w.dir, 'out-esbuild/index.js'),
        () => timeRun('esbuild-build', T.ESBUILD, T.esbuildArgs(w, 'out-esbuild'), { cwd: w.dir })),
      vite: checked(path.join(w.dir, 'dist/index.html'),
        () => timeRun('vite-build', process.execPath, [T.VITE, 'build'], { cwd: w.dir })),
    };
    if (!T.haveVite()) delete tools.vite;
    const errors = {};
    const times = Object.fromEntries(Object.keys(tools).map((k) => [k, []]));
    // One unmeasured run each fills the page cache; a tool that fails is
    // dropped from the comparison with its reason.
    for (const k of Object.keys(tools)) {
      try { await tools[k](); } catch (e) { errors[k] = e.message; delete tools[k]; }
    }
    const rounds = kind === 'synth' && n >= 5000 ? opt.runs : opt.runs + 2;
    for (let r = 0; r < rounds; r++) {
      for (const k of rotation(Object.keys(tools), r)) {
        // Vite is an order of magnitude slower; fewer rounds keep the total bounded.
        if (k === 'vite' && r >= Math.max(3, opt.runs - 2)) continue;
        try { times[k].push(await tools[k]()); } catch (e) { errors[k] = e.message; delete tools[k]; }
      }
    }
    const m = Object.fromEntries(Object.entries(times).map(([k, v]) => [k, median(v)]));
    const identical = sameBytes(path.join(w.dir, 'public/index.js'), path.join(w.dir, 'out-esbuild/index.js'));
    report.add('build', {
      workload: w.label, vorn: m.vorn, esbuild: m.esbuild, vite: m.vite,
      runs: times.esbuild.length, identical, errors,
    });
  }
};
