// Shared helpers of the benchmark harness: child processes that are always
// killed and reaped, bounded waits, clocks and statistics.
'use strict';
const fs = require('fs');
const net = require('net');
const path = require('path');
const { spawn } = require('child_process');

const ROOT = path.resolve(__dirname, '../..');
const SCRATCH = path.join(ROOT, 'bench/scratch');
const OUT = path.join(ROOT, 'bench/out');
const LOGS = path.join(OUT, 'logs');

const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

// A synchronous sleep that does not spin: the precise way to poll files in
// a tight loop while the measured tools run in other processes.
const sleepBuf = new Int32Array(new SharedArrayBuffer(4));
function sleepSync(ms) { Atomics.wait(sleepBuf, 0, 0, ms); }
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function median(xs) {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (!s.length) return NaN;
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

// The smallest and largest of a figure's rounds.
const spread = (xs) => (xs.length ? [Math.min(...xs), Math.max(...xs)] : [NaN, NaN]);

// Every process the harness starts, so that an interrupted run still kills
// and reaps them all.
const live = new Set();
let logSeq = 0;

function logFile(name) {
  fs.mkdirSync(LOGS, { recursive: true });
  return path.join(LOGS, `${String(++logSeq).padStart(3, '0')}-${name.replace(/[^\w.-]+/g, '_')}.log`);
}

// Starts a long-running tool in its own process group (so its children go
// with it), its output in a log file. Returns a handle with stop().
function start(name, cmd, args, opts = {}) {
  const log = logFile(name);
  const fd = fs.openSync(log, 'w');
  const child = spawn(cmd, args, {
    cwd: opts.cwd, env: { ...process.env, ...(opts.env || {}) },
    stdio: ['ignore', fd, fd], detached: true,
  });
  fs.closeSync(fd);
  const handle = {
    name, child, pid: child.pid, log, exited: false, code: null,
    exit: null,
    readLog: () => { try { return fs.readFileSync(log, 'utf8'); } catch { return ''; } },
    stop: (graceMs = 3000) => stopProcess(handle, graceMs),
  };
  handle.exit = new Promise((resolve) => {
    child.on('exit', (code, sig) => { handle.exited = true; handle.code = code ?? sig; live.delete(handle); resolve(handle.code); });
    child.on('error', (e) => { handle.exited = true; handle.code = String(e); live.delete(handle); resolve(handle.code); });
  });
  live.add(handle);
  return handle;
}

function killGroup(pid, sig) {
  try { process.kill(-pid, sig); } catch { /* already gone */ }
}

async function stopProcess(h, graceMs) {
  if (!h.exited) {
    killGroup(h.pid, 'SIGTERM');
    const timer = setTimeout(() => killGroup(h.pid, 'SIGKILL'), graceMs);
    await h.exit;
    clearTimeout(timer);
  }
  // The group may outlive its leader (a child that ignored SIGTERM).
  killGroup(h.pid, 'SIGKILL');
}

async function stopAll() {
  await Promise.all([...live].map((h) => stopProcess(h, 1000)));
}

// Runs a command to its end and returns its wall time in milliseconds; the
// clock starts right before the spawn and stops at the exit, so every tool
// pays the same harness overhead.
async function timeRun(name, cmd, args, opts = {}) {
  const limit = opts.timeoutMs ?? 120000;
  const t0 = nowMs();
  const h = start(name, cmd, args, opts);
  const timer = setTimeout(() => killGroup(h.pid, 'SIGKILL'), limit);
  const code = await h.exit;
  const ms = nowMs() - t0;
  clearTimeout(timer);
  killGroup(h.pid, 'SIGKILL');
  if (code !== 0) {
    throw new Error(`${name} failed (${code}${ms >= limit ? ', timed out' : ''}); log ${h.log}:\n${h.readLog().slice(-2000)}`);
  }
  return ms;
}

// Polls an async condition until it returns a truthy value or the deadline
// passes.
async function waitFor(what, fn, timeoutMs = 15000, everyMs = 5) {
  const end = nowMs() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (nowMs() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(everyMs);
  }
}

// Whether a process still runs. Read from /proc, because a child that died
// while the event loop is blocked stays an unreaped zombie.
function running(pid) {
  try {
    const s = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return s[s.lastIndexOf(')') + 2] !== 'Z';
  } catch { return false; }
}

// Waits, in a tight synchronous loop of 1 ms sleeps, until a file holds
// `needle`. Returns the time at which it was seen. Reads the file only when
// its identity, size or modification time changed. With `pid`, gives up as
// soon as that process has ended.
function waitForContent(file, needle, timeoutMs = 15000, pid = 0) {
  const end = nowMs() + timeoutMs;
  let last = '';
  for (let i = 0; ; i++) {
    if (pid && i % 50 === 0 && !running(pid)) throw new Error(`process ${pid} ended before ${needle} showed in ${file}`);
    let st = null;
    try { st = fs.statSync(file, { bigint: true }); } catch { /* not there yet */ }
    if (st) {
      const key = `${st.ino}:${st.size}:${st.mtimeNs}`;
      if (key !== last) {
        last = key;
        let text = '';
        try { text = fs.readFileSync(file, 'latin1'); } catch { /* replaced meanwhile */ last = ''; }
        if (text.includes(needle)) return nowMs();
      }
    }
    if (nowMs() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${needle} in ${file}`);
    sleepSync(1);
  }
}

// A free loopback port: bind port 0 on every interface (vorn listens on all
// of them), read the number, release it.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '0.0.0.0', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function httpOk(url) {
  try {
    const res = await fetch(url, { signal: AbortSignal.timeout(2000) });
    await res.arrayBuffer();
    return res.status === 200;
  } catch { return false; }
}

// CPU ticks (user + system) of one process, from /proc/PID/stat.
function cpuTicks(pid) {
  const s = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]);
}

function procStatus(pid, key) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const m = s.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) : NaN;
}

function childPids(pid) {
  const out = [];
  try {
    for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
      const c = fs.readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').trim();
      if (c) out.push(...c.split(/\s+/).map(Number));
    }
  } catch { /* gone */ }
  return out;
}

// Waits (bounded) until no process named `comm` runs in `dir`: vorn leaves
// an idle esbuild child to end on its own after a one-shot build, and that
// end (the teardown of a large address space) must not fall into the next
// tool's measurement. Matched by name and working directory, because a
// process that is tearing down its memory has no /proc/PID/exe any more.
async function settleOrphans(comm, dir, timeoutMs = 5000) {
  const end = nowMs() + timeoutMs;
  for (;;) {
    let found = false;
    for (const p of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(p)) continue;
      try {
        const st = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
        const name = st.slice(st.indexOf('(') + 1, st.lastIndexOf(')'));
        if (name === comm && st[st.lastIndexOf(')') + 2] !== 'Z' && fs.readlinkSync(`/proc/${p}/cwd`) === dir) { found = true; break; }
      } catch { /* gone or not ours */ }
    }
    if (!found || nowMs() > end) return;
    await sleep(2);
  }
}

// Runs fns in an order that alternates between rounds, so that no tool is
// always first (or always right after another).
function rotation(items, round) {
  const k = round % items.length;
  const r = items.slice(k).concat(items.slice(0, k));
  return round % 2 ? r.reverse() : r;
}

module.exports = {
  ROOT, SCRATCH, OUT, LOGS, nowMs, sleep, sleepSync, median, spread, start, stopAll, timeRun,
  waitFor, waitForContent, running, settleOrphans, freePort, httpOk, cpuTicks, procStatus, childPids, rotation, killGroup,
};
