#!/usr/bin/env node
// CPU time of a rebuild, which a loaded machine inflates far less than the
// wall time: two vorn binaries serve their own copies of the project, saves
// alternate between them, and for each the user + system time of vorn
// alone and of its esbuild child over the save (until "reload" has come
// and the rebuild's line is out) is taken from /proc. Prints medians in ms.
//
//   node bench/peers/rebuild-cpu.js N SAVES VORN_A VORN_B
'use strict';
const http = require('http');
const U = require('../lib/util');
const T = require('../lib/tools');

const TICK_MS = 10;  // USER_HZ 100

async function startOne(tag, bin, n) {
  const w = T.workload('synth', n, `cpu-${tag}`);
  const port = T.setVornPort(w, await U.freePort());
  const h = U.start(`vorn-cpu-${tag}`, bin, ['--serve', 'src/index.tsx'], { cwd: w.dir });
  await U.waitFor('vorn serving', () => U.httpOk(`http://127.0.0.1:${port}/index.js`), 90000, 20);
  let waiting = null;
  const req = http.get(`http://127.0.0.1:${port}/livereload`, (res) => {
    res.setEncoding('utf8');
    res.on('data', (d) => { if (waiting && /data: reload/.test(d)) { const r = waiting; waiting = null; r(); } });
  });
  req.on('error', () => {});
  await U.sleep(300);
  const child = () => U.childPids(h.pid)[0];
  return {
    tag, h, req,
    save: async (stamp) => {
      const c = child();
      const v0 = U.cpuTicks(h.pid), c0 = c ? U.cpuTicks(c) : 0;
      const heard = new Promise((resolve) => { waiting = resolve; });
      const t0 = U.nowMs();
      T.writeStamp(w, stamp);
      await Promise.race([heard, U.sleep(20000)]);
      const wall = U.nowMs() - t0;
      await U.sleep(Math.max(300, wall));  // the rest of the rebuild's own work
      const c1 = child();
      return { vorn: (U.cpuTicks(h.pid) - v0) * TICK_MS, child: c1 === c ? (U.cpuTicks(c1) - c0) * TICK_MS : NaN, wall };
    },
  };
}

async function main() {
  const [n, saves] = process.argv.slice(2, 4).map(Number);
  const bins = process.argv.slice(4, 6);
  const tools = [await startOne('a', bins[0], n), await startOne('b', bins[1], n)];
  const got = { a: [], b: [] };
  try {
    for (let i = -1; i < saves; i++) {
      for (const t of U.rotation(tools, Math.max(i, 0))) {
        const r = await t.save(`cpu-${t.tag}-${i}`);
        if (i >= 0) got[t.tag].push(r);
      }
    }
  } finally {
    for (const t of tools) { t.req.destroy(); await t.h.stop(); }
  }
  for (const [k, rs] of Object.entries(got)) {
    const m = (f) => U.median(rs.map(f));
    const mm = (f) => `${Math.min(...rs.map(f))}-${Math.max(...rs.map(f))}`;
    process.stdout.write(`${k} ${bins[k === 'a' ? 0 : 1]}: vorn ${m((r) => r.vorn)} ms CPU (${mm((r) => r.vorn)}), esbuild child ${m((r) => r.child)} ms (${mm((r) => r.child)}), write to reload ${m((r) => r.wall).toFixed(0)} ms wall\n`);
  }
}
main().catch((e) => { process.stderr.write(String(e.stack || e) + '\n'); U.stopAll().finally(() => process.exit(1)); });
