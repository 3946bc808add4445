// Live reload in a real browser: `vorn init`, `vorn --serve src/index.ts`,
// open the page in headless Chromium, edit the entry point and check that
// the page reloads and runs the new code; a syntax error keeps the server up
// and the next good save reloads again; SIGINT shuts vorn down cleanly.
import { log, openPage, run, until, waitVersion } from './harness.mjs';

const version = (n) => `const v: number = ${n};\ndocument.body.dataset.version = String(v);\n`;

await run('livereload', 150_000, async ({ project, browser }) => {
  await project.init({ 'src/index.ts': version(1) });
  await project.serve();
  const server = project.server;
  if (!project.output.includes(`vorn :: Serving on http://localhost:${project.port}`))
    throw new Error(`the serving line lacks its prefix:\n${project.output}`);

  const context = await browser();
  const page = await openPage(context, project.url, true);
  await waitVersion(page, '1', 10_000);
  await until('the page script', () => page.consoleLines.includes('vorn :: listening'), 10_000);
  log('page runs version 1');

  // The stream sends nothing before its first message, so the page cannot
  // tell when it is registered: save again until the reload arrives.
  async function saveUntilShown(n) {
    const before = page.loads;
    const end = Date.now() + 30_000;
    for (;;) {
      project.write('src/index.ts', version(n));
      try {
        await waitVersion(page, String(n), 3000);
        break;
      } catch {
        if (Date.now() > end) throw new Error(`the page never showed version ${n}`);
      }
    }
    if (page.loads <= before) throw new Error(`version ${n} shown without a reload`);
    log(`page reloaded and runs version ${n}`);
  }

  await saveUntilShown(2);

  // A syntax error: the rebuild fails, the server stays up and keeps the
  // last good bundle.
  const loadsBefore = page.loads;
  project.write('src/index.ts', 'document.body.dataset.version = ;\n');
  const out = () => project.output;
  await until('the build error in the log', () => /error/i.test(out().slice(out().lastIndexOf('version 2'))), 10_000).catch(() => {});
  await until('a reload after the failed build', () => page.loads > loadsBefore, 10_000).catch(() => {});
  if (server.exit !== null) throw new Error(`the server ended after a syntax error: ${JSON.stringify(server.exit)}`);
  const res = await fetch(project.url);
  if (!res.ok) throw new Error(`the server stopped answering after a syntax error: ${res.status}`);
  await waitVersion(page, '2', 10_000);
  log('a syntax error kept the server up and the page on version 2');

  await saveUntilShown(3);

  await context.close();
  if (!(await server.signalAndWait('SIGINT', 10_000))) throw new Error('vorn did not end after SIGINT');
  if (!project.output.includes('vorn :: Signal received, gracefully shutting down.'))
    throw new Error('no shutdown line in the log');
  if (server.exit.code !== 0) throw new Error(`vorn exited with ${JSON.stringify(server.exit)}`);
  log('vorn shut down on SIGINT');
});
