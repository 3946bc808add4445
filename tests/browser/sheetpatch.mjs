// A style-sheet edit is applied by patching the live sheet's rules in place
// (the changed run moved into <style> pieces after the link when the sheet
// is large): the same <link> element, no reload, the page's state kept, and
// rules and computed styles equal to a fresh load of the new sheet (also
// url()s, with the page on a deep link). Two quick saves end on the newer; a
// failed fetch keeps the old sheet; without constructable sheets the link
// and its pieces are swapped for a fresh copy.
import { log, openPage, run, sleep, until } from './harness.mjs';

const entry = `import './a.css';\nimport './b.css';\ndocument.body.dataset.ready = 'yes';\n`;
const a = (rgb, extra = '') => `body { color: rgb(${rgb}); }\n#bg { width: 4px; height: 4px; background-image: url(./bg.jpg); }\n${extra}`;
// Enough rules after the edited ones for the patch to move them aside.
const filler = Array.from({ length: 300 }, (_, i) => `.f${i} { order: ${i}; }\n`).join('');
const b = (px, extra = '') => `.x { margin-left: ${px}px; }\n${extra}.y { padding: 1px; }\n${filler}`;

// What the page shows of its sheets: every rule's text and a few computed styles.
const look = (page) =>
  page.evaluate(() => {
    const link = document.querySelector('link[rel="stylesheet"]');
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    return {
      rules: [link, ...document.querySelectorAll('style[data-vorn-part]')].flatMap((e) =>
        Array.from(e.sheet.cssRules, (r) => r.cssText),
      ),
      pieces: document.querySelectorAll('style[data-vorn-part]').length,
      color: cs('body').color,
      bg: cs('#bg').backgroundImage,
      x: cs('.x').marginLeft,
      y: cs('.y').paddingTop,
      yb: cs('.y').borderBottomWidth,
      links: document.querySelectorAll('link[rel="stylesheet"]').length,
      same: link.mark === 1,
      counter: window.counter,
    };
  });

await run('sheetpatch', 170_000, async ({ project, browser }) => {
  await project.init({
    'public/index.html': `<!DOCTYPE html><html><head>{{ css }}</head><body><div id="bg"></div><p class="x y">x</p>{{ livereload }}{{ js }}</body></html>\n`,
    'src/index.ts': entry,
    'src/a.css': a('1, 2, 3'),
    'src/b.css': b(1),
    // A file loader's asset: url() names a file of its own.
    'src/bg.jpg': Buffer.alloc(2048, 7),
  });
  await project.serve();
  const url = `${project.url}users/7`;
  const context = await browser();
  const page = await openPage(context, url, true);
  await until('the page script', () => page.consoleLines.includes('vorn :: listening'), 20_000);
  await page.evaluate(() => {
    window.counter = 42;
    document.querySelector('link[rel="stylesheet"]').mark = 1;
  });
  const loads = page.loads;
  // The fresh load of what is on disk now, to compare the patched page with.
  const fresh = async () => {
    const p = await openPage(context, url);
    await until('the fresh page', () => p.evaluate(() => document.body.dataset.ready === 'yes'), 10_000);
    const got = await look(p);
    await p.close();
    return got;
  };

  const edits = [
    ['a rule edited', 'src/a.css', a('4, 5, 6'), (s) => s.color === 'rgb(4, 5, 6)'],
    ['a rule added between files', 'src/b.css', b(7, '.x { border-top: 1px solid red; }\n'), (s) => s.x === '7px'],
    ['a rule removed, the url() kept', 'src/a.css', '#bg { width: 4px; height: 4px; background-image: url(./bg.jpg); }\n', (s) => s.color === 'rgb(0, 0, 0)'],
    ['the rule back', 'src/a.css', a('4, 5, 6'), (s) => s.color === 'rgb(4, 5, 6)'],
    // A new file in the sheet's list, its rules ahead of the importer's.
    ['a file imported', 'src/a.css', `@import './c.css';\n${a('4, 5, 6')}`, (s) => s.yb === '3px', ['src/c.css', '.y { border-bottom: 3px solid blue; }\n']],
    ['a file no longer imported', 'src/a.css', a('4, 5, 6'), (s) => s.yb === '0px'],
  ];
  for (const [what, file, text, applied, first] of edits) {
    if (first) project.write(first[0], first[1]);
    project.write(file, text);
    await until(what, async () => applied(await look(page)), 20_000);
    const got = await look(page);
    const want = await fresh();
    if (!got.same || got.links !== 1 || got.counter !== 42 || page.loads !== loads)
      throw new Error(`${what}: not patched in place: ${JSON.stringify(got)} (loads ${page.loads})`);
    for (const k of ['rules', 'color', 'bg', 'x', 'y', 'yb'])
      if (JSON.stringify(got[k]) !== JSON.stringify(want[k]))
        throw new Error(`${what}: ${k} differs from a fresh load:\n${JSON.stringify(got[k])}\n${JSON.stringify(want[k])}`);
    if (!/^url\("http:\/\/localhost:\d+\/.*bg.*\.jpg"\)$/.test(got.bg)) throw new Error(`${what}: url() is ${got.bg.slice(0, 80)}`);
    if (got.pieces === 0) throw new Error(`${what}: the changed rules were not moved aside`);
    log(`${what}: patched in place (${got.pieces} pieces), equal to a fresh load`);
  }

  // Two quick saves: the first one's sheet arrives late and changes nothing.
  let held = 0;
  await page.route(/index\.css\?vorn=/, async (route) => {
    if (held++ === 0) await sleep(3000);
    await route.continue().catch(() => {});
  });
  project.write('src/b.css', b(20));
  await until('the first sheet to be requested', () => held > 0, 20_000);
  project.write('src/b.css', b(30));
  await until('the newer margin', async () => (await look(page)).x === '30px', 20_000);
  await sleep(3500);
  const late = await look(page);
  if (late.x !== '30px' || !late.same || late.links !== 1) throw new Error(`after two quick saves: ${JSON.stringify(late)}`);
  log('two quick saves end on the newer');

  // A failed fetch of the new sheet leaves the old one applied.
  await page.unroute(/index\.css\?vorn=/);
  await page.route(/index\.css\?vorn=/, (route) => route.abort());
  project.write('src/b.css', b(40));
  await sleep(2000);
  const kept = await look(page);
  if (kept.x !== '30px' || kept.links !== 1) throw new Error(`after a failed fetch: ${JSON.stringify(kept)}`);
  await page.unroute(/index\.css\?vorn=/);
  project.write('src/b.css', b(50));
  await until('the edit after the failed fetch', async () => (await look(page)).x === '50px', 20_000);
  log('a failed fetch keeps the old sheet; the next edit applies');

  // Without constructable sheets (older browsers) the link and its pieces
  // are swapped for a fresh copy.
  await page.evaluate(() => {
    window.CSSStyleSheet = function () {
      throw new TypeError('no constructable sheets');
    };
  });
  project.write('src/b.css', b(60));
  await until('the swapped sheet', async () => {
    const s = await look(page);
    return s.x === '60px' && s.links === 1 && !s.same && s.pieces === 0;
  }, 20_000);
  const swapped = await look(page);
  const want = await fresh();
  if (JSON.stringify(swapped.rules) !== JSON.stringify(want.rules) || page.loads !== loads)
    throw new Error(`after the swap: ${JSON.stringify(swapped).slice(0, 300)}`);
  log('without constructable sheets the link and its pieces are swapped');
});
