#!/usr/bin/env node
// Rebuild through an incremental esbuild context against a cold build, in
// one process with esbuild's JavaScript API. Each round edits src/stamp.ts,
// then times ctx.rebuild(), then times a fresh esbuild.build() (no cache);
// both write their outputs. Prints {"rebuild": [ms...], "cold": [ms...]}.
//
//   node bench/peers/esbuild-api.js PROJECT-DIR JSX-IMPORT-SOURCE ROUNDS
'use strict';
const fs = require('fs');
const { ESBUILD_API, esbuildOptions } = require('../lib/tools');
const esbuild = require(ESBUILD_API);

const now = () => Number(process.hrtime.bigint()) / 1e6;

async function main() {
  const [dir, jsxImportSource, rounds] = process.argv.slice(2);
  process.chdir(dir);
  const w = { jsxImportSource };
  const ctx = await esbuild.context(esbuildOptions(w, 'out-api-ctx'));
  await ctx.rebuild();
  await esbuild.build(esbuildOptions(w, 'out-api-cold'));
  const out = { rebuild: [], cold: [] };
  for (let r = 0; r < Number(rounds); r++) {
    fs.writeFileSync('src/stamp.ts', `export const stamp: string = "api${r}";\n`);
    let t = now();
    await ctx.rebuild();
    out.rebuild.push(now() - t);
    t = now();
    await esbuild.build(esbuildOptions(w, 'out-api-cold'));
    out.cold.push(now() - t);
  }
  await ctx.dispose();
  process.stdout.write(JSON.stringify(out) + '\n');
}
main().catch((e) => { process.stderr.write(String(e && e.stack || e) + '\n'); process.exit(1); });
