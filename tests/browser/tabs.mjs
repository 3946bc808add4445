// Twenty tabs of one browser profile all load and all follow a save: their
// pages share one event stream, so the six connections per host are not
// used up by streams.
import { log, openPage, run, waitVersion } from './harness.mjs';

const entry = (v) => `document.body.dataset.version = ${JSON.stringify(v)};\n`;
const TABS = 20;

await run('tabs', 170_000, async ({ project, browser }) => {
  await project.init({ 'src/index.ts': entry('v1') });
  await project.serve();
  const context = await browser();
  const pages = [];
  for (let i = 0; i < TABS; i++) {
    const page = await openPage(context, project.url, i === 0);
    await waitVersion(page, 'v1', 15_000);
    pages.push(page);
  }
  log(`${TABS} tabs loaded`);
  const started = Date.now();
  project.write('src/index.ts', entry('v2'));
  await Promise.all(pages.map((p) => waitVersion(p, 'v2', 60_000)));
  log(`${TABS} tabs run the new code, the last ${Date.now() - started} ms after the save`);
  for (const p of pages) if (p.loads < 2) throw new Error('a tab shows the new code without having reloaded');
});
