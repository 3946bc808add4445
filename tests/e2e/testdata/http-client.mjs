// A client for the dev server's proxy and HTTPS tests: runs the named checks
// against BASE (http:// or https://; CA names the one certificate to trust)
// and prints one line per check. The backend is internal/platform/http/
// testdata/backend.mjs behind serve.proxy's "/api".
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';

const [base, ca, ...checks] = process.argv.slice(2);
const url = new URL(base);
const lib = url.protocol === 'https:' ? https : http;
const common = { host: '127.0.0.1', port: url.port, servername: 'localhost', agent: false,
                 ca: ca !== '-' ? fs.readFileSync(ca) : undefined };

function request(method, path, body) {
  return new Promise((resolve, reject) => {
    const req = lib.request({ ...common, method, path, headers: { Host: `localhost:${url.port}` } }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Reads a stream until `until` shows, then runs `then` (which may send
// more); resolves with what arrived once `done` shows.
function stream(path, steps) {
  return new Promise((resolve, reject) => {
    const req = lib.get({ ...common, path, headers: { Host: `localhost:${url.port}` } }, (res) => {
      let seen = '', step = 0;
      res.on('data', async (d) => {
        seen += d;
        while (step < steps.length && seen.includes(steps[step][0])) {
          const then = steps[step++][1];
          if (then) await then();
        }
        if (step === steps.length) { req.destroy(); resolve(seen); }
      });
    });
    req.on('error', (e) => { if (!req.destroyed) reject(e); });
  });
}

function websocket(path, text) {
  return new Promise((resolve, reject) => {
    const req = lib.request({ ...common, path, headers: {
      Host: `localhost:${url.port}`, Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' } });
    req.on('upgrade', (res, socket) => {
      const payload = Buffer.from(text), mask = Buffer.from([9, 8, 7, 6]);
      const frame = Buffer.concat([Buffer.from([0x81, 0x80 | payload.length]), mask,
                                   Buffer.from(payload.map((b, i) => b ^ mask[i % 4]))]);
      socket.write(frame);
      let got = Buffer.alloc(0);
      socket.on('data', (d) => {
        got = Buffer.concat([got, d]);
        if (got.length >= 2 + got[1]) { socket.destroy(); resolve(`${res.statusCode} ${got.subarray(2, 2 + got[1])}`); }
      });
    });
    req.on('response', (res) => resolve(`no upgrade: ${res.statusCode}`));
    req.on('error', reject);
    req.end();
  });
}

const run = {
  async get() {
    const r = await request('GET', '/api/echo?q=1');
    const j = JSON.parse(r.body);
    return `${r.status} ${j.url} host=${j.headers.host} proto=${j.headers['x-forwarded-proto']}`;
  },
  async post() {
    const body = Buffer.alloc(5 * 1024 * 1024, 7);
    const r = await request('POST', '/api/upload', body);
    return `${r.status} ${JSON.parse(r.body).length}`;
  },
  async chunked() {
    const r = await request('GET', '/api/chunked');
    return `${r.status} ${r.headers['transfer-encoding']} ${r.body}`;
  },
  async events() {
    await stream('/api/events', [['data: 1\n\n', () => request('GET', '/api/next?n=2')], ['data: 2\n\n']]);
    return 'one by one';
  },
  async ws() { return websocket('/api/socket', 'hello'); },
  async page() {
    const r = await request('GET', '/');
    return `${r.status} ${r.body.includes('<script') ? 'with script' : r.body}`;
  },
  async livereload() {
    const seen = await stream('/livereload', [['retry: 1000']]);
    return seen.split('\n')[0];
  },
};

for (const c of checks) {
  try { console.log(`${c}: ${await run[c]()}`); } catch (e) { console.log(`${c}: error ${e.code || e.message}`); }
}
