// Running a script: `vorn --run` (bundle to a temporary module, run it
// under node, remove it) against the same two steps by hand, the esbuild
// CLI with vorn's options into one file and then node on it.
'use strict';
const fs = require('fs');
const path = require('path');
const { timeRun, median, rotation, start, settleOrphans } = require('../util');
const T = require('../tools');

// Runs a command and checks that its output holds the stamp line.
async function ran(name, cmd, args, cwd) {
  const t0 = process.hrtime.bigint();
  const h = start(name, cmd, args, { cwd });
  const timer = setTimeout(() => h.stop(), 60000);
  const code = await h.exit;
  clearTimeout(timer);
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  if (code !== 0 || !/stamp v0 weight/.test(h.readLog())) throw new Error(`${name} failed (${code}): ${h.readLog().slice(-800)}`);
  return ms;
}

module.exports = async function runSuite(opt, report) {
  for (const n of opt.quick ? [100] : [100, 1000]) {
    const w = T.workload('synth', n, 'run');
    // A run bundles for node, leaves packages in node_modules and gives the
    // ES module a require (docs/runner.md).
    const args = T.esbuildArgs(w, 'unused').map((a) => a.replace(/^src\/index\.tsx$/, 'src/cli.tsx'))
      .map((a) => (a === '--platform=browser' ? '--platform=node' : a))
      .filter((a) => !a.startsWith('--outdir=')).concat(['--outfile=out-run/cli.mjs', '--packages=external',
        '--banner:js=import { createRequire as __vornCreateRequire } from "node:module";\n'
        + 'const require = __vornCreateRequire(import.meta.url);']);
    const tools = {
      vorn: async () => {
        const t = await ran('vorn-run', T.VORN, ['--run', 'src/cli.tsx'], w.dir);
        await settleOrphans('esbuild', w.dir);
        return t;
      },
      esbuild: async () => (await timeRun('esbuild-run-build', T.ESBUILD, args, { cwd: w.dir }))
        + (await ran('esbuild-run-node', process.execPath, ['out-run/cli.mjs'], w.dir)),
    };
    const errors = {};
    const times = { vorn: [], esbuild: [] };
    for (const k of Object.keys(tools)) {
      try { await tools[k](); } catch (e) { errors[k] = e.message; delete tools[k]; }
    }
    for (let r = 0; r < opt.runs; r++) {
      for (const k of rotation(Object.keys(tools), r)) {
        try { times[k].push(await tools[k]()); } catch (e) { errors[k] = e.message; delete tools[k]; }
      }
    }
    const left = fs.readdirSync(path.join(w.dir, 'src')).filter((f) => /^vorn-\d+\.[cm]js/.test(f));
    if (left.length) errors.cleanup = `temporary modules left in src/: ${left.join(' ')}`;
    report.add('run', { workload: `N=${n}`, vorn: median(times.vorn), esbuild: median(times.esbuild), runs: times.vorn.length, errors });
  }
};
