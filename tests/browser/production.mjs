// A production build in a real browser: `vorn --build` with hashed names and
// code splitting into dist/, dist/ served by a plain static file server
// (Python's http.server), opened in headless Chromium. The app runs, the
// chunk of a dynamic import loads only when asked for, the images copied
// from public/ show; after an edit, a second build changes the hashed names
// and the page follows them.
import fs from 'node:fs';
import { findOnPath, freePort, log, run, skip, sleep, until } from './harness.mjs';

const python = findOnPath('python3');
if (!python) skip('no python3 on PATH');

// A 2x1 PNG, so a loaded image has a natural width of 2.
const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAAEUlEQVR4nGP4z8DwHwyBDAAz7wX7YnE1kAAAAABJRU5ErkJggg==',
  'base64',
);

const entry = (n) =>
  `import './app.css';\n` +
  `document.getElementById('app')!.textContent = 'app ${n}';\n` +
  `document.getElementById('more')!.addEventListener('click', async () => {\n` +
  `  const m = await import('./more');\n  m.show();\n});\n`;

await run('production', 120_000, async ({ project, browser, spawn }) => {
  function build() {
    const r = project.vorn(['--build', 'src/index.ts']);
    if (!/Done in \d+ms/.test(r.stdout)) throw new Error(`no size table:\n${r.stdout}`);
    return fs.readFileSync(project.path('dist/index.html'), 'utf8');
  }
  const outputs = (page) => [...page.matchAll(/(?:src|href)="\/([^"]+)"/g)].map((m) => m[1]);

  project.write('.vorn.yml', 'build: {outdir: dist, entryNames: "[name]-[hash]", splitting: true}\n');
  project.write(
    'public/index.html',
    '<!DOCTYPE html>\n<html><head>{{ css }}</head>\n<body><img id="logo" src="/img/logo.png">' +
      '<button id="more">more</button><div id="app"></div>\n{{ livereload }}{{ js }}</body></html>\n',
  );
  project.write('public/img/logo.png', png);
  project.write('src/app.css', '#app { color: rgb(1, 2, 3); }\n');
  project.write('src/index.ts', entry(1));
  project.write('src/more.ts', "export function show() { document.body.dataset.more = 'loaded'; }\n");

  const page1 = build();
  const names1 = outputs(page1);
  if (!names1.some((n) => /^index-[A-Z0-9]{8}\.js$/.test(n)) || !names1.some((n) => /^index-[A-Z0-9]{8}\.css$/.test(n)))
    throw new Error(`the page does not name hashed outputs:\n${page1}`);
  if (/more-/.test(page1)) throw new Error(`the page names the chunk:\n${page1}`);
  if (/livereload|EventSource/.test(page1)) throw new Error(`the page has live reload:\n${page1}`);
  log(`built dist/ naming ${names1.join(', ')}`);

  const port = await freePort();
  spawn(python, ['-m', 'http.server', String(port), '--bind', '127.0.0.1', '--directory', 'dist']);
  const url = `http://127.0.0.1:${port}/`;
  await until('the static server to answer', async () => (await fetch(url)).ok, 20_000);

  const context = await browser();
  const page = context.pages()[0] || (await context.newPage());
  const requested = [];
  const failed = [];
  page.on('request', (r) => requested.push(new URL(r.url()).pathname));
  page.on('response', (r) => r.status() >= 400 && failed.push(`${r.status()} ${r.url()}`));

  await page.goto(url, { timeout: 20_000 });
  await page.waitForFunction(() => document.getElementById('app').textContent === 'app 1', null, { timeout: 10_000 });
  const color = await page.evaluate(() => getComputedStyle(document.getElementById('app')).color);
  if (color !== 'rgb(1, 2, 3)') throw new Error(`the style sheet did not apply: ${color}`);
  await page.waitForFunction(() => document.getElementById('logo').complete, null, { timeout: 10_000 });
  const width = await page.evaluate(() => document.getElementById('logo').naturalWidth);
  if (width !== 2) throw new Error(`the image copied from public/ did not show (width ${width})`);
  log('the app runs, its style sheet applies, the image shows');

  if (requested.some((p) => /more-/.test(p))) throw new Error(`the chunk loaded before it was asked for: ${requested}`);
  await page.click('#more', { timeout: 10_000 });
  await page.waitForFunction(() => document.body.dataset.more === 'loaded', null, { timeout: 10_000 });
  const chunk = requested.find((p) => /^\/more-[A-Z0-9]{8}\.js$/.test(p));
  if (!chunk) throw new Error(`no chunk request seen: ${requested}`);
  log(`the chunk ${chunk} loaded on demand`);

  // An edit: new contents, new names; the new page names only the new ones,
  // and the old ones are gone from dist/.
  // http.server compares modification times to the second: a second build
  // within the same second would be answered 304 for the browser's copy.
  await sleep(1100);
  project.write('src/index.ts', entry(2));
  project.write('src/more.ts', "export function show() { document.body.dataset.more = 'loaded 2'; }\n");
  const names2 = outputs(build());
  const js1 = names1.find((n) => n.endsWith('.js'));
  const js2 = names2.find((n) => n.endsWith('.js'));
  if (js1 === js2) throw new Error(`the hashed script name did not change: ${js2}`);
  if (fs.existsSync(project.path(`dist/${js1}`))) throw new Error(`the old ${js1} is still in dist/`);
  requested.length = 0;
  await page.goto(url, { timeout: 20_000 });
  await page.waitForFunction(() => document.getElementById('app').textContent === 'app 2', null, { timeout: 10_000 });
  if (!requested.includes(`/${js2}`)) throw new Error(`the page did not load ${js2}: ${requested}`);
  await page.click('#more', { timeout: 10_000 });
  await page.waitForFunction(() => document.body.dataset.more === 'loaded 2', null, { timeout: 10_000 });
  const chunk2 = requested.find((p) => /^\/more-[A-Z0-9]{8}\.js$/.test(p));
  if (!chunk2 || chunk2 === chunk) throw new Error(`the new chunk was not loaded: ${requested}`);
  if (failed.length) throw new Error(`failed requests: ${failed.join(', ')}`);
  log(`after an edit the page names ${js2} and loads ${chunk2}`);
});
