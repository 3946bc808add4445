// A template that cannot be rendered: the open tab shows the error (as
// text) on a page of its own, and once the template is fixed the tab
// reloads by itself, with no build in between.
import { log, openPage, run, until, waitVersion } from './harness.mjs';

await run('template', 150_000, async ({ project, browser }) => {
  await project.init({ 'src/index.ts': 'document.body.dataset.version = "v1";\n' });
  const good = project.read('public/index.html');
  if (!good.includes('{{ js }}')) throw new Error(`unexpected template:\n${good}`);
  await project.serve();
  const context = await browser();
  const page = await openPage(context, project.url, true);
  await waitVersion(page, 'v1');

  // Broken, with markup in the error that must stay text.
  project.write('public/index.html', good.replace('{{ js }}', '{{ js }}{{ <b id=injected>x</b> }}'));
  // The tab may reload by itself (a rebuild for the template's change), or
  // stay until it is reloaded: either way it comes to the error page.
  await page.reload().catch(() => {});
  const shown = await until(
    'the error page',
    async () => {
      const s = await page.evaluate(() => ({
        pre: document.querySelector('pre')?.textContent || '',
        injected: !!document.getElementById('injected'),
        script: !!document.querySelector('script[data-build]'),
      }));
      return s.pre ? s : null;
    },
    20_000,
  );
  if (!shown.pre.includes('template: index.html:') || !shown.pre.includes('<b id=injected>'))
    throw new Error(`the error page lacks the error: ${JSON.stringify(shown)}`);
  if (shown.injected) throw new Error('the error was rendered as markup');
  if (!shown.script) throw new Error('the error page lacks the live-reload script');
  log('a broken template gives an error page with the error as text and the live-reload script');

  // Fixed: the tab comes back by itself, showing the page again.
  const loads = page.loads;
  project.write('public/index.html', good);
  await waitVersion(page, 'v1', 20_000);
  await until('the reload', () => page.loads > loads, 5000);
  log('fixing the template reloads the open tab by itself');
});
