// Assets on a client route, in a real browser: an app that imports a JPEG
// from code, another from its style sheet, a large font and a small icon is
// opened at a deep link (/users/7), first from `vorn --serve`, then from a
// static server of dist/ after `vorn --build`. Every image and the font load
// (their URLs are root-absolute), the large font is a file of its own and
// the icon stays inline.
import fs from 'node:fs';
import { findOnPath, freePort, log, run, skip, until } from './harness.mjs';

const python = findOnPath('python3');
if (!python) skip('no python3 on PATH');

// A real font when the machine has one (document.fonts then says it
// loaded); otherwise 700 KB of bytes, and only the request is checked.
const fontPath = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf';
const realFont = fs.existsSync(fontPath);
const font = realFont ? fs.readFileSync(fontPath) : Buffer.alloc(700 * 1024, 7);

// A static server as single-page apps are hosted: a path that names no file
// gets index.html (nginx try_files, the hosts' rewrite rules).
const spaServer = `
import http.server, os, sys
class H(http.server.SimpleHTTPRequestHandler):
    def send_head(self):
        if not os.path.exists(self.translate_path(self.path)):
            self.path = '/index.html'
        return super().send_head()
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
`;

const page = `<!DOCTYPE html>
<html><head>{{ css }}</head>
<body><div id="app"></div><img id="photo"><img id="icon"><div id="bg"></div>
<p id="text">Deep links keep their assets.</p>
{{ livereload }}{{ js }}</body></html>
`;

const entry = `import './app.css';
import photo from './photo.jpg';
import icon from './icon.svg';
document.getElementById('app')!.textContent = 'route ' + location.pathname;
(document.getElementById('photo') as HTMLImageElement).src = photo;
(document.getElementById('icon') as HTMLImageElement).src = icon;
`;

const css = `@font-face { font-family: Big; src: url(./big.ttf); }
#text { font-family: Big, monospace; }
#bg { width: 4px; height: 4px; background-image: url(./bg.jpg); }
`;

await run('assets', 150_000, async ({ project, browser, spawn }) => {
  await project.init({});
  const context = await browser();
  const tab = context.pages()[0] || (await context.newPage());

  // A JPEG from the browser itself, padded past the inline limit (bytes
  // after the end-of-image marker are ignored by decoders).
  await tab.setViewportSize({ width: 40, height: 30 });
  await tab.setContent('<body style="margin:0;background:#c33"></body>');
  const jpeg = Buffer.concat([await tab.screenshot({ type: 'jpeg' }), Buffer.alloc(6000)]);

  project.write(
    '.vorn.yml',
    `serve: {port: ${project.port}}\nbuild: {outdir: dist, entryNames: "[name]-[hash]", minify: true}\n`,
  );
  project.write('public/index.html', page);
  project.write('src/index.ts', entry);
  project.write('src/app.css', css);
  project.write('src/photo.jpg', jpeg);
  project.write('src/bg.jpg', jpeg);
  project.write('src/big.ttf', font);
  project.write('src/icon.svg', `<svg xmlns="http://www.w3.org/2000/svg" width="3" height="2">${' '.repeat(900)}</svg>`);

  const failed = [];
  const seen = [];
  tab.on('response', (r) => {
    seen.push(new URL(r.url()).pathname);
    if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`);
  });

  // fontFile: the font is a file of its own (the deployable build's limit)
  // rather than inline (the dev server has none).
  async function check(base, where, fontFile) {
    failed.length = 0;
    seen.length = 0;
    await tab.goto(`${base}users/7`, { timeout: 20_000 });
    await tab.waitForFunction(() => document.getElementById('app').textContent === 'route /users/7', null, {
      timeout: 10_000,
    });
    await tab.waitForFunction(() => document.getElementById('photo').complete, null, { timeout: 10_000 });
    const photoWidth = await tab.evaluate(() => document.getElementById('photo').naturalWidth);
    if (photoWidth !== 40) throw new Error(`${where}: the photo did not load (width ${photoWidth})`);
    const icon = await tab.evaluate(() => ({
      src: document.getElementById('icon').src,
      width: document.getElementById('icon').naturalWidth,
    }));
    if (!icon.src.startsWith('data:image/svg+xml') || icon.width !== 3)
      throw new Error(`${where}: the icon is not inline or did not show: ${icon.src.slice(0, 40)} ${icon.width}`);
    await until(`${where}: the background image`, () => seen.some((p) => /^\/bg-[A-Z0-9]{8}\.jpg$/.test(p)), 10_000);
    if (fontFile)
      await until(`${where}: the font`, () => seen.some((p) => /^\/big-[A-Z0-9]{8}\.ttf$/.test(p)), 10_000);
    if (realFont) {
      const loaded = await tab.evaluate(async () => {
        await document.fonts.ready;
        return [...document.fonts].some((f) => f.family === 'Big' && f.status === 'loaded');
      });
      if (!loaded) throw new Error(`${where}: the font did not load`);
    }
    if (failed.length) throw new Error(`${where}: failed requests: ${failed.join(', ')}`);
    log(`${where}: /users/7 shows the photo, the background, the font (${fontFile ? 'a file' : 'inline'}) and the inline icon`);
  }

  await project.serve();
  await check(project.url, 'vorn --serve', false);
  await project.stop();

  project.vorn(['--build', 'src/index.ts']);
  const dist = fs.readdirSync(project.path('dist'));
  const cssFile = dist.find((n) => /^index-[A-Z0-9]{8}\.css$/.test(n));
  if (!cssFile || !dist.some((n) => /^big-[A-Z0-9]{8}\.ttf$/.test(n)))
    throw new Error(`the font is not a file of its own in dist/: ${dist.join(', ')}`);
  const cssSize = fs.statSync(project.path(`dist/${cssFile}`)).size;
  if (cssSize > 4096) throw new Error(`the style sheet holds the font inline (${cssSize} bytes)`);
  const port = await freePort();
  spawn(python, ['-c', spaServer, String(port)], project.path('dist'));
  const url = `http://127.0.0.1:${port}/`;
  await until('the static server to answer', async () => (await fetch(url)).ok, 20_000);
  await check(url, 'static server of dist/', true);
});
