// A page whose event stream was away while a build happened catches up when
// the stream is back: the server tells every new connection the current
// build first. The page reaches vorn through a proxy that can cut and refuse
// its connections.
import net from 'node:net';
import { freePort, log, openPage, run, sleep, until, waitVersion } from './harness.mjs';

const entry = (v) => `document.body.dataset.version = ${JSON.stringify(v)};\n`;

function proxy(listenPort, targetPort) {
  const sockets = new Set();
  let away = false;
  const server = net.createServer((client) => {
    if (away) return client.destroy();
    const upstream = net.connect(targetPort, '127.0.0.1');
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
      s.on('error', () => {});
    }
    client.pipe(upstream);
    upstream.pipe(client);
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
  });
  return new Promise((resolve) =>
    server.listen(listenPort, '127.0.0.1', () =>
      resolve({
        cut() {
          away = true;
          for (const s of sockets) s.destroy();
        },
        restore() {
          away = false;
        },
        close() {
          for (const s of sockets) s.destroy();
          server.close();
        },
      }),
    ),
  );
}

await run('catchup', 150_000, async ({ project, browser }) => {
  await project.init({ 'src/index.ts': entry('v1') });
  await project.serve();
  const port = await freePort();
  const link = await proxy(port, project.port);
  try {
    const context = await browser();
    const page = await openPage(context, `http://localhost:${port}/`, true);
    await waitVersion(page, 'v1');
    await until('the page script', () => page.consoleLines.includes('vorn :: listening'), 10_000);
    await sleep(500);
    const loads = page.loads;

    link.cut();
    project.write('src/index.ts', entry('v2'));
    await until('the rebuilt bundle', () => project.read('public/index.js').includes('"v2"'), 20_000);
    await sleep(1500); // the stream retries meanwhile, and is refused
    if (page.loads !== loads) throw new Error('the page reloaded while its stream was away');
    link.restore();
    await waitVersion(page, 'v2', 20_000);
    log('a page that missed a build while its stream was away reloaded when it came back');
  } finally {
    link.close();
  }
});
