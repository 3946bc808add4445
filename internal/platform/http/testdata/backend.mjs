// The backend behind the proxy in proxy_test.cc: listens on a free loopback
// port, prints it, and answers a few routes that show what arrived and how.
import http from 'node:http';
import crypto from 'node:crypto';

const waiting = [];  // event streams waiting for their next event

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/api/echo' || url.pathname.startsWith('/base/')) {
    res.setHeader('Content-Type', 'application/json');
    res.setHeader('Set-Cookie', ['a=1', 'b=2']);
    res.end(JSON.stringify({ method: req.method, url: req.url, headers: req.headers }));
    return;
  }
  if (url.pathname === '/api/upload') {
    let length = 0, sum = 0, pieces = 0;
    req.on('data', (b) => { pieces++; length += b.length; for (const x of b) sum = (sum + x) >>> 0; });
    req.on('end', () => res.end(JSON.stringify({ length, sum, pieces })));
    return;
  }
  if (url.pathname === '/api/chunked') {
    let i = 0;
    const next = () => {
      if (i === 3) return res.end();
      res.write(`piece ${i++};`);
      setTimeout(next, 20);
    };
    next();
    return;
  }
  if (url.pathname === '/api/events') {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.write('data: 1\n\n');
    waiting.push(res);
    req.on('close', () => waiting.splice(waiting.indexOf(res), 1));
    return;
  }
  if (url.pathname === '/api/next') {
    // Sends the next event to every open stream: the test asks for it only
    // after the first has arrived, so nothing can have held the first back.
    for (const s of waiting) s.write(`data: ${url.searchParams.get('n')}\n\n`);
    res.end(`sent to ${waiting.length}`);
    return;
  }
  res.statusCode = 404;
  res.end('backend: no such route');
});

// A WebSocket echo written by hand: the handshake, then text frames of up to
// 64 KiB back as they came, unmasked.
server.on('upgrade', (req, socket, head) => {
  const key = req.headers['sec-websocket-key'];
  const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
               `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
  let buf = head;
  socket.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    for (;;) {
      if (buf.length < 2) return;
      let len = buf[1] & 0x7f, at = 2;
      if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
      if (buf.length < at + 4 + len) return;
      const mask = buf.subarray(at, at + 4);
      const payload = Buffer.from(buf.subarray(at + 4, at + 4 + len));
      for (let i = 0; i < len; i++) payload[i] ^= mask[i % 4];
      buf = buf.subarray(at + 4 + len);
      const out = len < 126 ? Buffer.from([0x81, len]) : Buffer.from([0x81, 126, len >> 8, len & 0xff]);
      socket.write(Buffer.concat([out, payload]));
    }
  });
});

// The tests end it with SIGKILL.
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
