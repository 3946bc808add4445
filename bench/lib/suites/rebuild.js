// vorn's own cost on a rebuild: from the write of src/stamp.ts to the
// "reload" message at a live-reload client of `vorn --serve`, against
// esbuild's own incremental context, ctx.rebuild() after the same write
// (writing its outputs, in this process), each on its own copy of the
// project, rounds alternating. vorn's figure includes noticing the change,
// the bundler's rebuild, taking in the outputs and announcing them.
'use strict';
const http = require('http');
const { start, median, spread, rotation, sleep, nowMs, freePort, httpOk, waitFor } = require('../util');
const T = require('../tools');

// A client of vorn's event stream that resolves `next()` at the next
// "reload" message.
function reloadListener(port) {
  let waiting = null;
  const req = http.get(`http://127.0.0.1:${port}/livereload`, (res) => {
    res.setEncoding('utf8');
    res.on('data', (d) => {
      if (waiting && /data: reload/.test(d)) { const w = waiting; waiting = null; w(nowMs()); }
    });
  });
  req.on('error', () => {});
  return {
    next: (ms) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => { waiting = null; reject(new Error(`no reload within ${ms} ms`)); }, ms);
      waiting = (t) => { clearTimeout(timer); resolve(t); };
    }),
    close: () => req.destroy(),
  };
}

async function startVorn(n) {
  const w = T.workload('synth', n, 'rebuild-vorn');
  const port = T.setVornPort(w, await freePort());
  const h = start('vorn-rebuild', T.VORN, ['--serve', 'src/index.tsx'], { cwd: w.dir });
  await waitFor('vorn serving', () => (h.exited ? Promise.reject(new Error('vorn exited')) : httpOk(`http://127.0.0.1:${port}/index.js`)), 90000, 20);
  const l = reloadListener(port);
  await sleep(300);
  return {
    w, h, l,
    save: async (stamp) => {
      const heard = l.next(20000);
      const t0 = nowMs();
      T.writeStamp(w, stamp);
      return (await heard) - t0;
    },
    stop: async () => { l.close(); await h.stop(); },
  };
}

async function startContext(n) {
  const esbuild = require(T.ESBUILD_API);
  const w = T.workload('synth', n, 'rebuild-esbuild');
  const ctx = await esbuild.context({ ...T.esbuildOptions(w, 'out-api-ctx'), absWorkingDir: w.dir });
  await ctx.rebuild();
  return {
    save: async (stamp) => {
      const t0 = nowMs();
      T.writeStamp(w, stamp);
      await ctx.rebuild();
      return nowMs() - t0;
    },
    stop: () => ctx.dispose(),
  };
}


module.exports = async function rebuildSuite(opt, report) {
  const sizes = opt.quick ? [1000] : [1000, 5000];
  for (const n of sizes) {
    const errors = {};
    const tools = {};
    const lat = { vorn: [], esbuild: [] };
    try {
      try { tools.vorn = await startVorn(n); } catch (e) { errors.vorn = e.message; }
      try { tools.esbuild = await startContext(n); } catch (e) { errors.esbuild = e.message; }
      // One unmeasured save each, then the rounds.
      for (let r = -1; r < opt.runs + 2; r++) {
        for (const k of rotation(Object.keys(tools), Math.max(r, 0))) {
          let ms = 0;
          try {
            ms = await tools[k].save(`${k}-rb${r}`);
            if (r >= 0) lat[k].push(ms);
          } catch (e) { errors[k] = e.message; await tools[k].stop(); delete tools[k]; }
          await sleep(Math.max(300, Math.min(3000, ms)));
        }
      }
    } finally {
      for (const t of Object.values(tools)) await t.stop();
    }
    report.add('rebuild', {
      workload: `N=${n}`, vorn: median(lat.vorn), esbuild: median(lat.esbuild),
      vornRange: spread(lat.vorn), esbuildRange: spread(lat.esbuild), runs: lat.vorn.length, errors,
    });
  }
};
