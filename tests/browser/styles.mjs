// A build that changed only a style sheet swaps it in the page: the new
// style applies, the page keeps its state, and it is never without the sheet.
// Once the import graph is proven, a sheet edit is built by the sheets alone:
// the script is not rebuilt, and the page gets what a full build gives.
// A change to a script still reloads.
import fs from 'node:fs';
import { log, openPage, run, sleep, until, waitVersion } from './harness.mjs';

const entry = (v) => `import './style.css';\ndocument.body.dataset.version = ${JSON.stringify(v)};\n`;
const sheet = (rgb) => `body { color: rgb(${rgb}); }\n`;

await run('styles', 150_000, async ({ project, browser }) => {
  await project.init({ 'src/index.ts': entry('v1'), 'src/style.css': sheet('1, 2, 3') });
  await project.serve();
  const context = await browser();
  const page = await openPage(context, project.url, true);
  await waitVersion(page, 'v1');
  const color = () => page.evaluate(() => getComputedStyle(document.body).color);
  await until('the first style', async () => (await color()) === 'rgb(1, 2, 3)', 10_000);
  await until('the page script', () => page.consoleLines.includes('vorn :: listening'), 10_000);

  // Page state, and a watch on the number of sheets the page holds.
  await page.evaluate(() => {
    window.counter = 41;
    window.counter++;
    const sheets = () => document.querySelectorAll('link[rel="stylesheet"]').length;
    window.fewestSheets = sheets();
    new MutationObserver(() => (window.fewestSheets = Math.min(window.fewestSheets, sheets()))).observe(document.head, {
      childList: true,
      subtree: true,
    });
  });
  const loads = page.loads;
  for (const rgb of ['4, 5, 6', '7, 8, 9']) {
    project.write('src/style.css', sheet(rgb));
    await until(`the style rgb(${rgb})`, async () => (await color()) === `rgb(${rgb})`, 20_000);
  }
  const state = await page.evaluate(() => ({ counter: window.counter, fewest: window.fewestSheets }));
  if (page.loads !== loads) throw new Error('the page reloaded for a style-sheet edit');
  if (state.counter !== 42) throw new Error(`the page lost its state: ${JSON.stringify(state)}`);
  if (state.fewest < 1) throw new Error('the page was without its style sheet during the swap');
  await until('the old sheet to go', () => page.evaluate(() => document.querySelectorAll('link[rel="stylesheet"]').length === 1), 5000);
  log('two style-sheet edits applied in place; the counter kept its value');

  // A sheet still loading when the next edit's copy has loaded goes with the
  // one it was to replace: the first copy is held back until the second is in.
  const links = () => page.evaluate(() => document.querySelectorAll('link[rel="stylesheet"]').length);
  let held = 0;
  await page.route(/index\.css\?vorn=/, async (route) => {
    if (held++ === 0) await sleep(4000);
    await route.continue().catch(() => {});
  });
  project.write('src/style.css', sheet('10, 11, 12'));
  await until('the first copy to be requested', () => held > 0, 20_000);
  project.write('src/style.css', sheet('13, 14, 15'));
  await until('the style rgb(13, 14, 15)', async () => (await color()) === 'rgb(13, 14, 15)', 20_000);
  await until('one sheet left', async () => (await links()) === 1, 10_000);
  await sleep(4500); // the held copy arrives late and changes nothing
  if ((await links()) !== 1 || (await color()) !== 'rgb(13, 14, 15)')
    throw new Error(`after overlapping swaps: ${await links()} sheets, ${await color()}`);
  await page.unroute(/index\.css\?vorn=/);
  if (page.loads !== loads) throw new Error('the page reloaded during overlapping swaps');
  log('overlapping swaps leave one sheet, the last');

  // The sheets alone: the script's file is left as it was (the first edits
  // of a file ask for the graph; a proof follows in the background).
  const script = () => fs.statSync(project.path('public/index.js'));
  const scriptBefore = script();
  let alone = false;
  let last = '';
  for (let i = 0; i < 40 && !alone; i++) {
    const from = project.output.length;
    project.write('src/style.css', sheet(`20, 21, ${i}`));
    last = `rgb(20, 21, ${i})`;
    await until(`the style ${last}`, async () => (await color()) === last, 20_000);
    alone = project.output.slice(from).includes('style sheets rebuilt');
  }
  if (!alone) throw new Error('no sheet edit was built by the sheets alone');
  const scriptAfter = script();
  if (scriptAfter.ino !== scriptBefore.ino || scriptAfter.mtimeMs !== scriptBefore.mtimeMs)
    throw new Error('a sheet edit wrote the script again');
  if (page.loads !== loads) throw new Error('the page reloaded for a sheet built alone');
  const applied = await page.evaluate(async () => {
    const link = document.querySelector('link[rel="stylesheet"]');
    return (await fetch(link.href)).text();
  });
  const counter = await page.evaluate(() => window.counter);
  if (counter !== 42) throw new Error(`the page lost its state: ${counter}`);
  log('a sheet edit built by the sheets alone, applied in place; the script untouched');

  project.write('src/index.ts', entry('v2'));
  await waitVersion(page, 'v2');
  const full = await page.evaluate(async () => (await fetch('/index.css')).text());
  if (full !== applied) throw new Error(`the full build's sheet differs from the one built alone:\n${full}\n---\n${applied}`);
  log("the next full build's sheet is the one built alone, byte for byte");
  if (page.loads !== loads + 1) throw new Error('a script edit did not reload the page once');
  if ((await color()) !== last) throw new Error('the reloaded page lost the last style');
  log('a script edit reloads');
});
