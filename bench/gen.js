#!/usr/bin/env node
// Deterministic workload generator for vorn's benchmarks.
//
//   node bench/gen.js synth N DIR   N modules of TSX, each with its own CSS file
//   node bench/gen.js npm DIR       a small app on preact and lodash-es
//
// The same arguments always give byte-identical trees, so every tool in a
// comparison works on the same sources. Each project is ready for all the
// tools side by side: .vorn.yml and public/index.html for vorn, www/index.html
// for esbuild's serve mode, index.html and vite.config.mjs for Vite.
//
// The synthetic graph: module i imports modules 3i+1..3i+3 (a tree that
// reaches every module) plus one pseudo-random later module (shared
// dependencies, so the graph is a DAG and not a tree). JSX uses the automatic
// runtime of a tiny local package, node_modules/benchjsx, which builds real
// DOM nodes in a browser and plain objects elsewhere: no npm library needed.
//
// src/cli.tsx is a second entry for `vorn --run`: it renders the same graph
// to plain objects under node and prints the stamp.
//
// The file that benchmarks edit is src/stamp.ts (`export const stamp = "..."`);
// the entry imports it, shows it in #stamp and reports it to the page's
// optional window.__benchReport hook, so a benchmark can tell which build a
// page runs.
'use strict';
const fs = require('fs');
const path = require('path');

function write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

// A small linear congruential generator: deterministic across node versions.
function lcg(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

const JSX_RUNTIME = `// Minimal automatic JSX runtime for the benchmarks: real DOM nodes in a
// browser, plain objects elsewhere.
export const Fragment = Symbol.for('benchjsx.fragment');
function append(parent, child) {
  if (child == null || child === false || child === true) return;
  if (Array.isArray(child)) { for (const c of child) append(parent, c); return; }
  parent.appendChild(typeof child === 'object' ? child : document.createTextNode(String(child)));
}
export function jsx(type, props) {
  if (typeof type === 'function') return type(props);
  if (typeof document === 'undefined') return { type, props };
  const el = type === Fragment ? document.createDocumentFragment() : document.createElement(type);
  for (const key in props) {
    if (key === 'children') continue;
    if (key === 'className') el.setAttribute('class', props[key]);
    else if (key.startsWith('on')) el.addEventListener(key.slice(2).toLowerCase(), props[key]);
    else el.setAttribute(key, props[key]);
  }
  append(el, props.children);
  return el;
}
export const jsxs = jsx;
export const jsxDEV = jsx;
`;

const TSCONFIG = JSON.stringify({
  compilerOptions: {
    target: 'ES2022', module: 'ESNext', moduleResolution: 'bundler',
    jsx: 'react-jsx', jsxImportSource: 'benchjsx', strict: true,
  },
}, null, 2) + '\n';

function vornYml(jsxImportSource) {
  return `# vorn configuration of a benchmark project (bench/gen.js).
bundle: true
sourcemap: true
minify: false
outdir: public
format: esm
platform: browser
jsx: automatic
jsxImportSource: ${jsxImportSource}
serve:
  port: 1234
  html: public/index.html
watch:
  paths:
    - "src/**/*.{ts,tsx,js,jsx}"
`;
}

const VORN_PAGE = `<!doctype html>
<html>
<head><meta charset="utf-8"><title>bench</title>{{ css }}</head>
<body><div id="stamp"></div><div id="app"></div>{{ livereload }}{{ js }}</body>
</html>
`;

// esbuild's own live reload, as its documentation gives it.
const ESBUILD_PAGE = `<!doctype html>
<html>
<head><meta charset="utf-8"><title>bench</title><link rel="stylesheet" href="/index.css"></head>
<body><div id="stamp"></div><div id="app"></div>
<script>new EventSource('/esbuild').addEventListener('change', () => location.reload())</script>
<script type="module" src="/index.js"></script>
</body>
</html>
`;

const VITE_PAGE = `<!doctype html>
<html>
<head><meta charset="utf-8"><title>bench</title></head>
<body><div id="stamp"></div><div id="app"></div>
<script type="module" src="/src/index.tsx"></script>
</body>
</html>
`;

function viteConfig(jsxImportSource) {
  return `// Vite configured like the other tools: automatic JSX, source maps, no
// minification, so the work compared is the same.
export default {
  logLevel: 'warn',
  clearScreen: false,
  oxc: { jsx: { runtime: 'automatic', importSource: '${jsxImportSource}' } },
  build: { outDir: 'dist', sourcemap: true, minify: false, emptyOutDir: true },
  server: { host: '127.0.0.1', strictPort: true },
};
`;
}

const ENTRY_TAIL = `
const stampEl = document.getElementById('stamp');
if (stampEl) stampEl.textContent = stamp;
const w = globalThis as any;
w.__benchStamp = stamp;
if (typeof w.__benchReport === 'function') w.__benchReport(stamp);
`;

function commonFiles(dir, jsxImportSource) {
  write(path.join(dir, '.vorn.yml'), vornYml(jsxImportSource));
  write(path.join(dir, 'public/index.html'), VORN_PAGE);
  write(path.join(dir, 'www/index.html'), ESBUILD_PAGE);
  write(path.join(dir, 'index.html'), VITE_PAGE);
  write(path.join(dir, 'vite.config.mjs'), viteConfig(jsxImportSource));
  write(path.join(dir, 'src/stamp.ts'), 'export const stamp: string = "v0";\n');
}

function modulePath(i) {
  return `m/d${Math.floor(i / 100)}/c${i}`;
}

// The import of module j from module i, as a relative path.
function rel(i, j) {
  const from = path.posix.dirname(modulePath(i));
  let r = path.posix.relative(from, modulePath(j));
  if (!r.startsWith('.')) r = './' + r;
  return r;
}

function synthModule(i, n, rand) {
  const kids = [];
  for (let k = 3 * i + 1; k <= 3 * i + 3 && k < n; k++) kids.push(k);
  const extra = i + 1 + Math.floor(rand() * (n - i - 1));
  if (i + 1 < n && !kids.includes(extra) && rand() < 0.5) kids.push(extra);
  const imports = kids.map((k) => `import { C${k}, weight${k} } from '${rel(i, k)}';`).join('\n');
  const children = kids.map((k) => `<C${k} depth={props.depth + 1} />`).join('\n        ');
  const weights = kids.map((k) => `weight${k}`).concat(['1']).join(' + ');
  return `import './c${i}.css';
${imports}

export interface Props${i} {
  depth: number;
  label?: string;
}

type Tally = { readonly id: number; score: number };

function tally${i}(xs: readonly number[]): Tally {
  let score = 0;
  for (const x of xs) score += (x * ${i % 97 + 3}) % 11;
  return { id: ${i}, score };
}

export const weight${i}: number = ${weights};

export function C${i}(props: Props${i}) {
  const t = tally${i}([props.depth, ${i % 13}, ${(i * 7) % 31}]);
  const label = props.label ?? \`c${i}:\${t.score}\`;
  return (
    <section className="c${i}" data-depth={String(props.depth)}>
      <h3>{label}</h3>
      <p>module ${i} of ${n}, weight {weight${i}}</p>
      ${children}
    </section>
  );
}
`;
}

function synthCss(i) {
  const hue = (i * 47) % 360;
  return `.c${i} {
  color: hsl(${hue} 60% 30%);
  border-left: 2px solid hsl(${hue} 50% 70%);
  padding: 2px 0 2px ${(i % 5) + 2}px;
}
.c${i} > h3 { margin: 0; font-size: ${12 + (i % 4)}px; }
`;
}

function genSynth(n, dir) {
  const rand = lcg(n * 2654435761);
  for (let i = 0; i < n; i++) {
    write(path.join(dir, 'src', modulePath(i) + '.tsx'), synthModule(i, n, rand));
    write(path.join(dir, 'src', modulePath(i) + '.css'), synthCss(i));
  }
  write(path.join(dir, 'src/index.tsx'), `import { C0, weight0 } from './${modulePath(0)}';
import { stamp } from './stamp';

const app = document.getElementById('app');
if (app) app.appendChild(<C0 depth={0} label={'total weight ' + weight0} />);
${ENTRY_TAIL}`);
  // A script entry for `vorn --run`: the same graph, rendered to plain
  // objects under node.
  write(path.join(dir, 'src/cli.tsx'), `import { C0, weight0 } from './${modulePath(0)}';
import { stamp } from './stamp';

const tree = <C0 depth={0} label={'total weight ' + weight0} />;
console.log(\`stamp \${stamp} weight \${weight0} size \${JSON.stringify(tree).length}\`);
`);
  write(path.join(dir, 'node_modules/benchjsx/package.json'), JSON.stringify({
    name: 'benchjsx', version: '1.0.0', type: 'module',
    exports: { './jsx-runtime': './jsx-runtime.js', './jsx-dev-runtime': './jsx-runtime.js' },
  }, null, 2) + '\n');
  write(path.join(dir, 'node_modules/benchjsx/jsx-runtime.js'), JSX_RUNTIME);
  write(path.join(dir, 'tsconfig.json'), TSCONFIG);
  commonFiles(dir, 'benchjsx');
}

// The npm app: preact components with hooks that use lodash-es helpers.
// It resolves both packages from bench/scratch/node_modules, a parent of DIR.
function genNpm(dir) {
  const n = 60;
  const helpers = ['chunk', 'groupBy', 'sortBy', 'uniqBy', 'debounce', 'throttle',
    'merge', 'cloneDeep', 'kebabCase', 'camelCase', 'partition', 'zip'];
  for (let i = 0; i < n; i++) {
    const h = helpers[i % helpers.length];
    const next = i + 1 < n ? `import { Widget${i + 1} } from './w${i + 1}';\n` : '';
    const child = i + 1 < n && i % 4 !== 3 ? `<Widget${i + 1} seed={seed + 1} />` : null;
    write(path.join(dir, `src/widgets/w${i}.tsx`), `import { useState, useMemo } from 'preact/hooks';
import { ${h} } from 'lodash-es';
import './w${i}.css';
${next}
export function Widget${i}({ seed }: { seed: number }) {
  const [count, setCount] = useState(${i});
  const data = useMemo(() => Array.from({ length: 8 }, (_, k) => ({ k, v: (k * seed) % 5, name: 'item ' + k })), [seed]);
  const shown = JSON.stringify(${useHelper(h)}).slice(0, 40);
  return (
    <div class="w${i}">
      <button onClick={() => setCount(count + 1)}>w${i}: {count}</button>
      <code>{shown}</code>
      ${child ?? ''}
    </div>
  );
}
`);
    write(path.join(dir, `src/widgets/w${i}.css`), `.w${i} { margin-left: ${i % 6}px; color: hsl(${(i * 31) % 360} 50% 35%); }\n`);
  }
  const roots = [];
  for (let i = 0; i < n; i += 4) roots.push(i);
  write(path.join(dir, 'src/index.tsx'), `import { render } from 'preact';
${roots.map((i) => `import { Widget${i} } from './widgets/w${i}';`).join('\n')}
import { stamp } from './stamp';

function App() {
  return <main>${roots.map((i) => `<Widget${i} seed={${i}} />`).join('')}</main>;
}
const app = document.getElementById('app');
if (app) render(<App />, app);
${ENTRY_TAIL}`);
  write(path.join(dir, 'tsconfig.json'), TSCONFIG.replace('benchjsx', 'preact'));
  commonFiles(dir, 'preact');
}

function useHelper(h) {
  switch (h) {
    case 'chunk': return 'chunk(data, 3)';
    case 'groupBy': return 'groupBy(data, (d) => d.v)';
    case 'sortBy': return "sortBy(data, ['v', 'k'])";
    case 'uniqBy': return "uniqBy(data, 'v')";
    case 'debounce': return 'typeof debounce(() => setCount(0), 50)';
    case 'throttle': return 'typeof throttle(() => setCount(0), 50)';
    case 'merge': return 'merge({}, data[0], { extra: seed })';
    case 'cloneDeep': return 'cloneDeep(data).length';
    case 'kebabCase': return 'kebabCase(data[1].name + seed)';
    case 'camelCase': return 'camelCase(data[2].name)';
    case 'partition': return 'partition(data, (d) => d.v > 2)';
    default: return 'zip(data.map((d) => d.k), data.map((d) => d.v))';
  }
}

function main(argv) {
  const [kind, a, b] = argv;
  if (kind === 'synth' && /^\d+$/.test(a || '') && b) {
    fs.rmSync(b, { recursive: true, force: true });
    genSynth(Number(a), b);
  } else if (kind === 'npm' && a) {
    fs.rmSync(a, { recursive: true, force: true });
    genNpm(a);
  } else {
    process.stderr.write('usage: gen.js synth N DIR | gen.js npm DIR\n');
    process.exit(2);
  }
}

if (require.main === module) main(process.argv.slice(2));
module.exports = { genSynth, genNpm };
