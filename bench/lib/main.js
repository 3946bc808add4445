#!/usr/bin/env node
// The benchmark driver behind bench/run: runs the chosen suites, prints the
// table and writes it (Markdown and JSON) to bench/out/.
//
//   node bench/lib/main.js [--quick] [--runs=K] [SUITE...]
//   suites: build watch rebuild reload rps startup memory idle run css tabs lost (default: all)
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { ROOT, OUT, LOGS, stopAll, nowMs } = require('./util');
const T = require('./tools');
const server = require('./suites/server');
const live = require('./suites/livereload');

const SUITES = {
  build: require('./suites/build'),
  watch: require('./suites/watch'),
  rebuild: require('./suites/rebuild'),
  reload: require('./suites/reload'),
  rps: server.rps,
  startup: server.startup,
  memory: server.memory,
  idle: require('./suites/idle'),
  run: require('./suites/run'),
  css: live.css,
  tabs: live.tabs,
  lost: live.lost,
};

function parseArgs(argv) {
  const opt = { quick: false, runs: 7, suites: [] };
  for (const a of argv) {
    if (a === '--quick') opt.quick = true;
    else if (/^--runs=\d+$/.test(a)) opt.runs = Number(a.split('=')[1]);
    else if (a === 'all') opt.suites.push(...Object.keys(SUITES));
    else if (SUITES[a]) opt.suites.push(a);
    else throw new Error(`unknown argument ${a}; suites: ${Object.keys(SUITES).join(' ')}, flags: --quick --runs=K`);
  }
  if (opt.quick && !argv.some((a) => a.startsWith('--runs='))) opt.runs = 3;
  if (!opt.suites.length) opt.suites = Object.keys(SUITES);
  opt.suites = [...new Set(opt.suites)];
  return opt;
}

function sh(cmd, args) {
  try { return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: 10000 }).trim(); } catch { return '?'; }
}

function machine() {
  const cpu = (fs.readFileSync('/proc/cpuinfo', 'utf8').match(/^model name\s*:\s*(.*)$/m) || [])[1] || os.cpus()[0].model;
  return {
    date: new Date().toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC'),
    nproc: sh('nproc', []), cpu, mem: `${Math.round(os.totalmem() / 2 ** 30)} GiB`, kernel: os.release(),
    node: process.version, esbuild: sh(T.ESBUILD, ['--version']),
    vite: T.haveVite() ? sh(process.execPath, [T.VITE, '--version']).split(' ')[0].replace('vite/', '') : 'absent',
    chromium: sh(T.CHROMIUM, ['--version']),
    vorn: `${sh('git', ['-C', ROOT, 'rev-parse', '--short', 'HEAD'])}${T.haveVorn() ? '' : ' (no binary)'}`,
  };
}

// --- table rendering ---------------------------------------------------------

const ms = (x) => (Number.isFinite(x) ? (x >= 100 ? x.toFixed(0) : x.toFixed(1)) : 'n/a');
const num = (x) => (Number.isFinite(x) ? String(Math.round(x)) : 'n/a');
const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b > 0 ? (a / b).toFixed(2) : 'n/a');
const goal = (r, ok) => (r === 'n/a' ? r : `${r} ${ok(Number(r)) ? 'ok' : 'MISSED'}`);

function table(head, rows) {
  return [`| ${head.join(' | ')} |`, `|${head.map(() => '---').join('|')}|`, ...rows.map((r) => `| ${r.join(' | ')} |`)].join('\n');
}

function render(rep) {
  const r = rep.results;
  const out = [];
  const m = rep.machine;
  out.push(`# vorn benchmarks, ${m.date}`, '',
    `Machine: ${m.nproc} CPUs, ${m.cpu}, ${m.mem}, Linux ${m.kernel}. node ${m.node}, esbuild ${m.esbuild}, Vite ${m.vite}, ${m.chromium}; vorn at ${m.vorn}.`,
    `Run: bench/run ${rep.args.join(' ')} (${rep.opt.runs} interleaved rounds per figure unless noted; medians; ${((rep.seconds) / 60).toFixed(1)} min).`, '');
  if (r.build) {
    out.push('## One-shot build (ms, spawn to exit)', '', table(
      ['workload', 'vorn --build', 'esbuild CLI', 'vorn / esbuild (goal <= 1.05)', 'vite build', 'vorn / vite', 'same bundle as esbuild'],
      r.build.map((x) => [x.workload, ms(x.vorn), ms(x.esbuild), goal(ratio(x.vorn, x.esbuild), (v) => v <= 1.05), ms(x.vite), ratio(x.vorn, x.vite), Number.isFinite(x.vorn) ? (x.identical ? 'yes' : 'no') : 'n/a'])), '');
  }
  if (r.watch) {
    out.push('## Save to rebuilt output on disk (ms)', '', table(
      ['workload', 'vorn --build --watch', 'esbuild --watch', 'vorn / esbuild (goal <= 1)'],
      r.watch.map((x) => [x.workload, ms(x.vorn), ms(x.esbuild), goal(ratio(x.vorn, x.esbuild), (v) => v <= 1)])), '');
  }
  if (r.incremental) {
    const cold = (r.build || []).find((b) => b.workload === r.incremental[0].workload);
    const save = (r.watch || []).find((b) => b.workload === r.incremental[0].workload);
    out.push('## Incremental rebuild against a cold build (ms)', '', table(
      ['workload', 'esbuild ctx.rebuild()', 'esbuild.build() cold', 'rebuild / cold', 'vorn save to disk', 'vorn --build cold', 'vorn rebuild / cold'],
      r.incremental.map((x) => [x.workload, ms(x.rebuild), ms(x.cold), ratio(x.rebuild, x.cold),
        ms(save && save.vorn), ms(cold && cold.vorn), ratio(save && save.vorn, cold && cold.vorn)])), '');
  }
  if (r.rebuild) {
    const mm = (x) => (x && Number.isFinite(x[0]) ? `${ms(x[0])}-${ms(x[1])}` : 'n/a');
    out.push('## Save to the "reload" event against esbuild\'s own ctx.rebuild() (ms, median and min-max)', '', table(
      ['workload', 'vorn --serve: write to "reload"', 'esbuild ctx.rebuild()', 'vorn / esbuild (goal <= 1.03)'],
      r.rebuild.map((x) => [x.workload, `${ms(x.vorn)} (${mm(x.vornRange)})`, `${ms(x.esbuild)} (${mm(x.esbuildRange)})`, goal(ratio(x.vorn, x.esbuild), (v) => v <= 1.03)])), '');
  }
  if (r.reload) {
    out.push('## Save to reloaded page in headless Chromium (ms)', '', table(
      ['workload', 'vorn --serve', 'esbuild serve+watch', 'vorn / esbuild (goal <= 0.9)', 'Vite dev', 'vorn / Vite'],
      r.reload.map((x) => [x.workload, ms(x.vorn), ms(x.esbuild), goal(ratio(x.vorn, x.esbuild), (v) => v <= 0.9), ms(x.vite), ratio(x.vorn, x.vite)])), '');
  }
  if (r.css) {
    const mm = (x) => (x && Number.isFinite(x[0]) ? ` (${ms(x[0])}-${ms(x[1])})` : '');
    out.push('## Style-sheet edit to the new style applied in headless Chromium (ms, median and min-max)', '', table(
      ['workload', 'vorn swap in place', 'vorn full reload (plain script): style', 'the same: its code run again', 'swap / reloaded page with its code (goal < 1)', 'Vite CSS update', 'swap / Vite (goal <= 2)'],
      r.css.map((x) => [x.workload, ms(x.swap) + mm(x.swapRange), ms(x.reload), ms(x.reloadReady), goal(ratio(x.swap, x.reloadReady), (v) => v < 1), ms(x.vite) + mm(x.viteRange), goal(ratio(x.swap, x.vite), (v) => v <= 2)])), '');
  }
  if (r.tabs) {
    out.push('## Twenty tabs of one profile: a save until the last tab runs the new code (ms)', '', table(
      ['workload', 'tabs loaded', 'tabs that followed every save', 'last of the tabs', 'one tab alone', 'last tab / one tab'],
      r.tabs.map((x) => [x.workload, `${x.loaded}/${x.tabs}`, `${x.followed}/${x.tabs}`, ms(x.last), ms(x.one), ratio(x.last, x.one)])), '');
  }
  if (r.lost) {
    out.push('## Lost reloads: 8 pages, 40 saves at random gaps of 0-400 ms', '', table(
      ['workload', 'pages on the last save, per round (goal all)', 'last save to the last page on it (ms)'],
      r.lost.map((x) => [x.workload, goal((x.ended || []).map((k) => `${k}/${x.pages}`).join(', ') || 'n/a', () => (x.ended || []).every((k) => k === x.pages) && (x.ended || []).length > 0), ms(x.after)])), '');
  }
  if (r.rps) {
    out.push('## Requests per second (wrk -t2 -c16, 3 s, loopback)', '', table(
      ['workload', 'path', 'vorn', 'esbuild serve', 'vorn / esbuild (goal >= 1 for the bundle)'],
      r.rps.map((x) => [x.workload, x.route || '/index.js', num(x.vorn), num(x.esbuild),
        x.route === '/' ? ratio(x.vorn, x.esbuild) : goal(ratio(x.vorn, x.esbuild), (v) => v >= 1)])), '');
  }
  if (r.startup) {
    out.push('## Start-up to "Serving on" (ms, includes the first build)', '', table(
      ['workload', 'vorn --serve', 'esbuild serve+watch (node script)', 'vorn / esbuild'],
      r.startup.map((x) => [x.workload, ms(x.vorn), ms(x.esbuild), ratio(x.vorn, x.esbuild)])), '');
  }
  if (r.memory) {
    out.push('## vorn resident memory while serving (VmRSS of vorn alone, MB)', '', table(
      ['workload', 'after start', 'after page loads and rebuilds', 'goal < 20 MB', 'peak during a build (VmHWM)', 'esbuild child', 'reloads seen by 8 pages / rebuilds'],
      r.memory.map((x) => [x.workload, mb(x.afterStart), mb(x.afterRebuilds), Number.isFinite(x.afterRebuilds) ? (x.afterRebuilds < 20 * 1024 ? 'ok' : 'MISSED') : 'n/a', mb(x.peak), mb(x.child), x.reloads === undefined ? 'n/a' : `${x.reloads}/${x.rebuilds}`])), '');
  }
  if (r.run) {
    out.push('## Running a script (ms, spawn to exit)', '', table(
      ['workload', 'vorn --run', 'esbuild CLI, then node', 'vorn / (esbuild + node)'],
      r.run.map((x) => [x.workload, ms(x.vorn), ms(x.esbuild), ratio(x.vorn, x.esbuild)])), '');
  }
  if (r.idle) {
    out.push('## Idle watching (CPU ticks of user + system time)', '', table(
      ['files', 'window', 'vorn', 'vorn\'s esbuild child', 'goal zero', 'esbuild --watch (reference)'],
      r.idle.map((x) => [String(x.files), `${x.seconds} s`, num(x.vorn), num(x.vornChild), Number.isFinite(x.vorn) ? (x.vorn === 0 ? 'ok' : 'MISSED') : 'n/a', num(x.esbuild)])), '');
  }
  const notes = [];
  for (const [suite, rows] of Object.entries(r)) {
    for (const x of rows) {
      for (const [k, e] of Object.entries(x.errors || {})) notes.push(`- ${suite} ${x.workload || ''} ${k}: ${String(e).split('\n').slice(0, 3).join(' / ').slice(0, 400)}`);
    }
  }
  if (notes.length) out.push('## Failures (figure shown as n/a)', '', ...notes, '');
  return out.join('\n');
}

function mb(kb) { return Number.isFinite(kb) ? (kb / 1024).toFixed(1) : 'n/a'; }

async function main() {
  const args = process.argv.slice(2);
  const opt = parseArgs(args);
  const t0 = nowMs();
  // One run's logs at a time: the numbered names restart with every run.
  fs.rmSync(LOGS, { recursive: true, force: true });
  const rep = { args, opt, machine: machine(), results: {} };
  rep.add = (suite, row) => { (rep.results[suite] = rep.results[suite] || []).push(row); };
  const onSignal = () => { stopAll().finally(() => process.exit(130)); };
  process.on('SIGINT', onSignal);
  process.on('SIGTERM', onSignal);
  try {
    for (const s of opt.suites) {
      process.stderr.write(`bench: ${s} ...\n`);
      const t = nowMs();
      try { await SUITES[s](opt, rep); } catch (e) { rep.add(s, { workload: '', errors: { suite: e.stack || e.message } }); }
      process.stderr.write(`bench: ${s} done in ${((nowMs() - t) / 1000).toFixed(0)} s\n`);
    }
  } finally {
    await stopAll();
  }
  rep.seconds = (nowMs() - t0) / 1000;
  const text = render(rep);
  fs.mkdirSync(OUT, { recursive: true });
  const stamp = new Date().toISOString().replace(/[-:]/g, '').replace(/\.\d+Z$/, '').replace('T', '-');
  fs.writeFileSync(path.join(OUT, `results-${stamp}.md`), text + '\n');
  fs.writeFileSync(path.join(OUT, 'latest.md'), text + '\n');
  const { add, ...plain } = rep;
  fs.writeFileSync(path.join(OUT, 'latest.json'), JSON.stringify(plain, null, 2) + '\n');
  process.stdout.write(text + '\n');
  process.stdout.write(`\nwritten to ${path.relative(process.cwd(), path.join(OUT, `results-${stamp}.md`))}\n`);
}

if (require.main === module) {
  main().catch((e) => { process.stderr.write(`bench: ${e.message}\n`); stopAll().finally(() => process.exit(2)); });
}
module.exports = { render, parseArgs };
