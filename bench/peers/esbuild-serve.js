#!/usr/bin/env node
// esbuild's own serve-and-watch live reload, through its JavaScript API:
// an incremental context that watches the sources, writes to www/ and
// serves it; www/index.html carries esbuild's documented reload snippet.
// "Serving on" is printed once the server is up and the first build has
// ended, like vorn's line, which follows its first build.
//
//   node bench/peers/esbuild-serve.js PROJECT-DIR PORT JSX-IMPORT-SOURCE
'use strict';
const { ESBUILD_API, esbuildOptions } = require('../lib/tools');
const esbuild = require(ESBUILD_API);

async function main() {
  const [dir, port, jsxImportSource] = process.argv.slice(2);
  process.chdir(dir);
  let built;
  const firstBuild = new Promise((resolve) => { built = resolve; });
  const signal = { name: 'first-build', setup(b) { b.onEnd(() => built()); } };
  const ctx = await esbuild.context({ ...esbuildOptions({ jsxImportSource }, 'www'), plugins: [signal] });
  await ctx.watch();
  const { port: p } = await ctx.serve({ host: '127.0.0.1', port: Number(port), servedir: 'www' });
  await firstBuild;
  process.stdout.write(`Serving on http://127.0.0.1:${p}\n`);
  const stop = () => ctx.dispose().then(() => process.exit(0), () => process.exit(1));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
main().catch((e) => { process.stderr.write(String(e && e.stack || e) + '\n'); process.exit(1); });
