#!/usr/bin/env node
// Where the time of one save goes while `vorn --serve` runs: save to the
// rebuilt bundle on disk, then to the "reload" message at a live-reload
// client. Prints one line per save and the medians.
//
//   node bench/peers/fanout-probe.js N SAVES
'use strict';
const http = require('http');
const path = require('path');
const U = require('../lib/util');
const T = require('../lib/tools');

async function main() {
  const [n, saves] = process.argv.slice(2).map(Number);
  const w = T.workload('synth', n, 'fanout');
  const port = T.setVornPort(w, await U.freePort());
  const h = U.start('vorn-fanout', T.VORN, ['--serve', 'src/index.tsx'], { cwd: w.dir });
  try {
    await U.waitFor('vorn serving', () => U.httpOk(`http://127.0.0.1:${port}/index.js`), 60000, 20);
    let got = null;
    let count = 0;
    const req = http.get(`http://127.0.0.1:${port}/livereload`, (res) => {
      res.setEncoding('utf8');
      res.on('data', (d) => { if (/data: reload/.test(d)) { count++; if (got) { got(U.nowMs()); got = null; } } });
    });
    req.on('error', () => {});
    await U.sleep(300);
    const disk = [], reload = [], perSave = [];
    for (let i = 0; i < saves; i++) {
      const stamp = `fan${i}`;
      count = 0;
      const heard = new Promise((resolve) => { got = resolve; });
      const t0 = U.nowMs();
      T.writeStamp(w, stamp);
      const td = U.waitForContent(path.join(w.dir, 'public/index.js'), stamp, 20000, h.pid);
      const tr = await Promise.race([heard, U.sleep(10000).then(() => NaN)]);
      disk.push(td - t0); reload.push(tr - td);
      // Let any further rebuild of the same save finish and count its reload.
      await U.sleep(Math.max(400, 2 * (td - t0)));
      perSave.push(count);
      process.stdout.write(`save ${i}: on disk after ${(td - t0).toFixed(1)} ms, "reload" ${(tr - td).toFixed(1)} ms later; ${count} reload message(s)\n`);
    }
    process.stdout.write(`median: save to disk ${U.median(disk).toFixed(1)} ms, disk to reload message ${U.median(reload).toFixed(1)} ms; reload messages per save: ${perSave.join(' ')}\n`);
    req.destroy();
  } finally { await h.stop(); }
}
main().catch((e) => { process.stderr.write(String(e.stack || e) + '\n'); U.stopAll().finally(() => process.exit(1)); });
