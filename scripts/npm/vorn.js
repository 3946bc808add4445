#!/usr/bin/env node
// The `vorn` command of the npm package: starts the binary of this platform,
// which npm installed as the optional dependency @vorn/<platform> (npm skips
// the packages whose os and cpu do not match). No install script is needed.
// The binary finds esbuild from this package's directory upwards, as Node
// would resolve @esbuild/<platform> from here (VORN_PACKAGE_DIR).
'use strict';
const path = require('path');
const { spawn } = require('child_process');

const packages = { 'linux-x64': '@vorn/linux-x64', 'linux-arm64': '@vorn/linux-arm64' };

function fail(message) {
  process.stderr.write(`vorn: ${message}\n`);
  process.exit(1);
}

const platform = `${process.platform}-${process.arch}`;
const pkg = packages[platform];
if (!pkg) fail(`no binary for ${platform}; vorn's npm package supports ${Object.keys(packages).join(', ')}`);
let binary;
try {
  binary = require.resolve(`${pkg}/bin/vorn`);
} catch {
  fail(`${pkg} is not installed. It is an optional dependency of vorn: install again without --omit=optional or --no-optional`);
}

const child = spawn(binary, process.argv.slice(2), {
  stdio: 'inherit',
  env: { ...process.env, VORN_PACKAGE_DIR: path.dirname(__dirname) },
});
child.on('error', (e) => fail(`cannot start ${binary}: ${e.message}`));

// vorn decides how to stop. Ctrl-C in a terminal reaches it directly (it is
// in our process group), so SIGINT is passed on only when no terminal is
// there to send it; a second copy would end the next task of --serve --run.
const forward = (sig) => () => {
  if (sig !== 'SIGINT' || !process.stdin.isTTY) child.kill(sig);
};
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, forward(sig));

child.on('exit', (code, signal) => {
  if (signal) {
    // End the same way, so that a shell or npm sees what happened.
    process.removeAllListeners(signal);
    process.kill(process.pid, signal);
    return;
  }
  process.exit(code ?? 1);
});
