// A broken save shows the bundler's errors over the page, as text, without a
// reload; a page opened meanwhile shows them at once; Escape closes them; the
// fix reloads the page.
import { log, openPage, overlayText, run, until, waitVersion } from './harness.mjs';

const good = (v) => `document.body.dataset.version = ${JSON.stringify(v)};\n`;
// The error's source line carries markup, which must arrive as text, and
// characters of more than one byte before the error's column.
const broken = 'document.body.dataset.version = "<img src=x onerror=window.__injected=1> é€" + ;\n';

await run('overlay', 150_000, async ({ project, browser }) => {
  await project.init({
    'src/index.ts': good('v1'),
    // Page styles that would wreck an overlay living in the page's own tree.
    'src/style.css': 'div, pre, span, button { display: none !important; }\n',
  });
  project.write('src/index.ts', `import './style.css';\n${good('v1')}`);
  await project.serve();
  const context = await browser();
  const page = await openPage(context, project.url, true);
  await waitVersion(page, 'v1');
  await until('the page script', () => page.consoleLines.includes('vorn :: listening'), 10_000);
  const loads = page.loads;

  project.write('src/index.ts', `import './style.css';\n${broken}`);
  const text = await until('the overlay', () => overlayText(page), 20_000);
  for (const want of ['src/index.ts:2:', 'Unexpected', '<img src=x onerror=window.__injected=1>', '^'])
    if (!text.includes(want)) throw new Error(`the overlay lacks ${JSON.stringify(want)}:\n${text}`);
  // The marker stands under the error's character.
  const lines = text.split('\n');
  const src = lines.findIndex((l) => l.includes('│ document.body'));
  const at = (l, ch) => [...l].indexOf(ch);
  if (src < 0 || at(lines[src + 1] || '', '^') !== at(lines[src], ';'))
    throw new Error(`the marker is not under the error:\n${lines.slice(src, src + 2).join('\n')}`);
  const shown = await page.evaluate(() => {
    const root = document.querySelector('vorn-error-overlay').shadowRoot;
    const box = root.querySelector('.box').getBoundingClientRect();
    return { img: !!root.querySelector('img'), injected: window.__injected, height: box.height, width: box.width };
  });
  if (shown.img || shown.injected) throw new Error('the error text was rendered as markup');
  if (!(shown.height > 50 && shown.width > 200)) throw new Error(`the page's styles hid the overlay: ${JSON.stringify(shown)}`);
  if (page.loads !== loads) throw new Error('the page reloaded after a failed build');
  if (!page.consoleLines.some((l) => l.includes('failed') && l.includes('src/index.ts:2:') && l.includes('Unexpected')))
    throw new Error(`the console lacks the error:\n${page.consoleLines.join('\n')}`);
  log('the failed build shows over the page and in its console, as text, without a reload');

  // A page opened while the last build failed shows it at once.
  const late = await openPage(context, project.url);
  await until('the overlay on a page opened after the failure', () => overlayText(late), 10_000);
  await late.keyboard.press('Escape');
  await until('Escape to close the overlay', async () => (await overlayText(late)) === null, 5000);
  log('a page opened meanwhile shows the errors at once; Escape closes them');

  project.write('src/index.ts', `import './style.css';\n${good('v2')}`);
  await waitVersion(page, 'v2');
  if (page.loads !== loads + 1) throw new Error(`expected one reload after the fix, saw ${page.loads - loads}`);
  if ((await overlayText(page)) !== null) throw new Error('the overlay stayed after the fix');
  await waitVersion(late, 'v2');
  log('the fix reloads the page, without the overlay');
});
