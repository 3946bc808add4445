// The tools under comparison and the workloads they run on.
'use strict';
const fs = require('fs');
const path = require('path');
const { ROOT, SCRATCH } = require('./util');
const gen = require('../gen');

const VORN = process.env.VORN_BIN || path.join(ROOT, 'build-release/bin/vorn');
const ESBUILD = path.join(ROOT, 'deps/node_modules/@esbuild/linux-x64/bin/esbuild');
// The esbuild binary that a vorn build runs, beside it in libexec/vorn/.
const VORN_ESBUILD = path.join(path.dirname(path.dirname(VORN)), 'libexec/vorn/esbuild');
const ESBUILD_API = path.join(ROOT, 'deps/node_modules/esbuild');
const VITE = path.join(SCRATCH, 'node_modules/vite/bin/vite.js');
const CHROMIUM = '/usr/bin/chromium';
const PEERS = path.join(ROOT, 'bench/peers');

// The loader table vorn sends with every build.
const LOADERS = {
  '.js': 'js', '.mjs': 'js', '.cjs': 'js', '.jsx': 'jsx', '.ts': 'ts', '.mts': 'ts',
  '.tsx': 'tsx', '.css': 'css', '.json': 'json', '.txt': 'text', '.html': 'text', '.md': 'text',
  '.svg': 'dataurl', '.png': 'dataurl', '.webp': 'dataurl', '.gif': 'dataurl',
  '.ttf': 'dataurl', '.eot': 'dataurl', '.woff': 'dataurl', '.woff2': 'dataurl',
};

// esbuild options equal to the ones vorn builds from a benchmark project's
// .vorn.yml (bundle, linked source maps, esm, browser, automatic JSX).
function esbuildOptions(w, outdir) {
  return {
    entryPoints: ['./src/index.tsx'], absWorkingDir: process.cwd(), bundle: true, outdir, sourcemap: 'linked',
    format: 'esm', platform: 'browser', jsx: 'automatic', jsxImportSource: w.jsxImportSource,
    loader: LOADERS, logLevel: 'silent',
  };
}

function esbuildArgs(w, outdir) {
  return [
    'src/index.tsx', '--bundle', `--outdir=${outdir}`, '--sourcemap=linked', '--format=esm',
    '--platform=browser', '--jsx=automatic', `--jsx-import-source=${w.jsxImportSource}`,
    ...Object.entries(LOADERS).map(([ext, l]) => `--loader:${ext}=${l}`), '--log-level=warning',
  ];
}

// A fresh copy of a workload for one tool, so that tools never see each
// other's outputs or file events.
const made = new Map();
function workload(kind, n, tag) {
  const name = kind === 'npm' ? `npm-${tag}` : `n${n}-${tag}`;
  const dir = path.join(SCRATCH, 'work', name);
  if (!made.has(dir)) {
    if (kind === 'npm') gen.genNpm(dir); else gen.genSynth(n, dir);
    made.set(dir, true);
  }
  return {
    dir, kind, n, name,
    jsxImportSource: kind === 'npm' ? 'preact' : 'benchjsx',
    stampFile: path.join(dir, 'src/stamp.ts'),
    label: kind === 'npm' ? 'npm app (preact + lodash-es)' : `N=${n}`,
  };
}

function writeStamp(w, stamp) {
  fs.writeFileSync(w.stampFile, `export const stamp: string = "${stamp}";\n`);
}

// Sets serve.port in a project's .vorn.yml and returns the port.
function setVornPort(w, port) {
  const f = path.join(w.dir, '.vorn.yml');
  fs.writeFileSync(f, fs.readFileSync(f, 'utf8').replace(/^  port: \d+$/m, `  port: ${port}`));
  return port;
}

function setVornWatchPaths(w, patterns) {
  const f = path.join(w.dir, '.vorn.yml');
  const text = fs.readFileSync(f, 'utf8').replace(/^watch:\n(?:  .*\n|    .*\n)*/m,
    'watch:\n  paths:\n' + patterns.map((p) => `    - "${p}"\n`).join(''));
  fs.writeFileSync(f, text);
}

function haveVorn() { return fs.existsSync(VORN); }
function haveVite() { return fs.existsSync(VITE); }

module.exports = {
  VORN, VORN_ESBUILD, ESBUILD, ESBUILD_API, VITE, CHROMIUM, PEERS, LOADERS,
  esbuildOptions, esbuildArgs, workload, writeStamp, setVornPort, setVornWatchPaths, haveVorn, haveVite,
};
