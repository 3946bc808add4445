// A save that changes nothing in the bundle leaves open pages alone: the
// same bytes saved again rebuild, the log says there was no change in the
// output, and the page keeps its state (no reload). A real change after it
// still reloads.
import { log, openPage, run, sleep, until, waitVersion } from './harness.mjs';

const version = (n) => `document.body.dataset.version = ${JSON.stringify(String(n))};\n`;

await run('samebytes', 150_000, async ({ project, browser }) => {
  await project.init({ 'src/index.ts': version(1) });
  await project.serve();
  const context = await browser();
  const page = await openPage(context, project.url, true);
  await waitVersion(page, '1', 10_000);
  await until('the page script', () => page.consoleLines.includes('vorn :: listening'), 10_000);

  // The watch starts a moment after the first build: save until it shows.
  const end = Date.now() + 30_000;
  for (let n = 2; ; n++) {
    project.write('src/index.ts', version(2));
    try {
      await waitVersion(page, '2', 3000);
      break;
    } catch {
      if (Date.now() > end) throw new Error('the page never showed version 2');
    }
  }
  log('page reloaded into version 2');

  await page.evaluate(() => (window.kept = 'state'));
  const loads = page.loads;
  const said = () => project.output.split('no change in the output').length - 1;
  const before = said();
  project.write('src/index.ts', version(2));
  await until('the "no change in the output" line', () => said() > before, 10_000);
  await sleep(1500);
  if (page.loads !== loads) throw new Error(`the page reloaded for a save that changed nothing (${page.loads - loads})`);
  const kept = await page.evaluate(() => window.kept);
  if (kept !== 'state') throw new Error(`the page lost its state: ${kept}`);
  log('a same-bytes save kept the page and its state');

  project.write('src/index.ts', version(3));
  await waitVersion(page, '3', 10_000);
  if (page.loads <= loads) throw new Error('version 3 shown without a reload');
  log('a real change still reloads');
});
