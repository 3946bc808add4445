// The dev servers themselves: requests per second for the bundle (wrk on
// loopback), vorn's start-up to its "Serving on" line beside esbuild's
// serve-and-watch, and vorn's own resident memory while serving.
'use strict';
const fs = require('fs');
const path = require('path');
const http = require('http');
const { start, median, rotation, sleep, nowMs, freePort, httpOk, waitFor, procStatus, childPids, waitForContent } = require('../util');
const T = require('../tools');

async function serve(kind, w) {
  const port = await freePort();
  const h = kind === 'vorn'
    ? (T.setVornPort(w, port), start('vorn-serve', T.VORN, ['--serve', 'src/index.tsx'], { cwd: w.dir }))
    : start('esbuild-serve', process.execPath, [path.join(T.PEERS, 'esbuild-serve.js'), w.dir, String(port), w.jsxImportSource]);
  const base = `http://127.0.0.1:${port}`;
  try {
    await waitFor(`${kind} serving`, async () => h.exited ? Promise.reject(new Error(`${kind} exited: ${h.readLog().slice(-1500)}`)) : httpOk(`${base}/index.js`), 60000, 20);
  } catch (e) { await h.stop(); throw e; }
  return { h, base, w };
}

async function wrk(url, seconds) {
  const h = start('wrk', '/usr/bin/wrk', ['-t2', '-c16', `-d${seconds}s`, '--timeout', '2s', url]);
  const timer = setTimeout(() => h.stop(), (seconds + 10) * 1000);
  await h.exit;
  clearTimeout(timer);
  const m = h.readLog().match(/Requests\/sec:\s+([\d.]+)/);
  const errs = h.readLog().match(/Non-2xx or 3xx responses: (\d+)|Socket errors: .*/);
  if (!m) throw new Error(`wrk gave no figure: ${h.readLog().slice(-500)}`);
  if (errs) throw new Error(`wrk saw errors: ${errs[0]}`);
  return Number(m[1]);
}

async function rps(opt, report) {
  // The bundle at two sizes, and the index page (vorn renders its template
  // on every request; esbuild sends www/index.html).
  const cases = opt.quick ? [[100, '/index.js']] : [[100, '/index.js'], [1000, '/index.js'], [100, '/']];
  for (const [n, route] of cases) {
    const servers = {};
    const errors = {};
    const got = { vorn: [], esbuild: [] };
    try {
      for (const k of ['vorn', 'esbuild']) {
        try { servers[k] = await serve(k, T.workload('synth', n, `rps-${k}`)); } catch (e) { errors[k] = e.message; }
      }
      const seconds = opt.quick ? 2 : 3;
      for (let r = 0; r < (opt.quick ? 2 : 3); r++) {
        for (const k of rotation(Object.keys(servers), r)) {
          try { got[k].push(await wrk(`${servers[k].base}${route}`, seconds)); } catch (e) { errors[k] = e.message; }
        }
      }
    } finally {
      for (const s of Object.values(servers)) await s.h.stop();
    }
    report.add('rps', { workload: `N=${n}`, route, vorn: median(got.vorn), esbuild: median(got.esbuild), runs: got.esbuild.length, errors });
  }
}

// Start-up: spawn to the line that says the server is up (vorn's "Serving
// on", which it logs after the first build; the esbuild script prints the
// same words once serve() has resolved).
async function startup(opt, report) {
  for (const n of opt.quick ? [100] : [100, 5000]) {
    const errors = {};
    const got = { vorn: [], esbuild: [] };
    const kinds = ['vorn', 'esbuild'];
    const ws = { vorn: T.workload('synth', n, 'startup-vorn'), esbuild: T.workload('synth', n, 'startup-esbuild') };
    for (let r = 0; r < opt.runs; r++) {
      for (const k of rotation(kinds.filter((x) => !errors[x]), r)) {
        const port = await freePort();
        const t0 = nowMs();
        const h = k === 'vorn'
          ? (T.setVornPort(ws.vorn, port), start('vorn-startup', T.VORN, ['--serve', 'src/index.tsx'], { cwd: ws.vorn.dir }))
          : start('esbuild-startup', process.execPath, [path.join(T.PEERS, 'esbuild-serve.js'), ws.esbuild.dir, String(port), ws.esbuild.jsxImportSource]);
        try {
          const t = waitForContent(h.log, 'Serving on', 30000, h.pid);
          got[k].push(t - t0);
        } catch (e) { errors[k] = `${e.message}: ${h.readLog().slice(-500)}`; }
        await h.stop();
      }
    }
    report.add('startup', { workload: `N=${n}`, vorn: median(got.vorn), esbuild: median(got.esbuild), runs: got.vorn.length, errors });
  }
}

// A live-reload client that counts the "reload" messages it receives.
function sseClient(url) {
  const c = { reloads: 0, req: null };
  c.req = http.get(url, (res) => {
    res.setEncoding('utf8');
    res.on('data', (d) => { c.reloads += (d.match(/data: reload/g) || []).length; });
    res.on('error', () => {});
  });
  c.req.on('error', () => {});
  c.close = () => c.req.destroy();
  return c;
}

// vorn's own VmRSS (not its esbuild child's) while serving N=5000 with
// connected pages, after page loads and rebuilds.
async function memory(opt, report) {
  const n = opt.quick ? 1000 : 5000;
  const errors = {};
  const fig = { workload: `N=${n}` };
  let s = null;
  const clients = [];
  try {
    s = await serve('vorn', T.workload('synth', n, 'memory-vorn'));
    const pid = s.h.pid;
    fig.afterStart = procStatus(pid, 'VmRSS');
    for (let i = 0; i < 8; i++) clients.push(sseClient(`${s.base}/livereload`));
    for (let i = 0; i < 20; i++) { await fetch(`${s.base}/`).then((r) => r.text()); await fetch(`${s.base}/index.js`).then((r) => r.arrayBuffer()); }
    const out = path.join(s.w.dir, 'public/index.js');
    const rebuilds = opt.quick ? 2 : 5;
    for (let i = 0; i < rebuilds; i++) {
      const stamp = `mem${i}`;
      T.writeStamp(s.w, stamp);
      waitForContent(out, stamp, 20000, s.h.pid);
      await sleep(300);
    }
    await waitFor('reloads reaching every page', async () => clients.every((c) => c.reloads >= rebuilds), 5000, 20).catch((e) => { errors.fanout = e.message; });
    fig.afterRebuilds = procStatus(pid, 'VmRSS');
    fig.peak = procStatus(pid, 'VmHWM');
    fig.child = childPids(pid).map((p) => { try { return procStatus(p, 'VmRSS'); } catch { return NaN; } }).reduce((a, b) => a + b, 0);
    fig.reloads = Math.min(...clients.map((c) => c.reloads));
    fig.rebuilds = rebuilds;
  } catch (e) { errors.vorn = e.message; } finally {
    for (const c of clients) c.close();
    if (s) await s.h.stop();
  }
  fig.errors = errors;
  report.add('memory', fig);
}

module.exports = { rps, startup, memory };
