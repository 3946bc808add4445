// The live-reload script of the development server's page. The server puts
// it inline into the page, on a <script> whose data attributes give the build
// the page was served with (data-build), the server process (data-server) and
// the shared worker's URL (data-worker). It follows the server's "build"
// events: a page that is behind reloads, a failed build shows its errors over
// the page and in the console, and a build that changed only style sheets
// updates them in place. Plain "reload" messages are for older pages; this
// script acts on "build" events only.
(() => {
  const script = document.currentScript;
  const served = Number(script.dataset.build);
  const server = script.dataset.server;
  const workerURL = script.dataset.worker;
  const retired = new WeakSet();     // links a newer link is replacing
  const sheetBuild = new WeakMap();  // link -> build its contents come from
  const replacing = new WeakMap();   // a link still loading -> the links it replaces
  const patching = new WeakMap();    // link -> the build whose sheet is being fetched for it
  let source = null;                 // this page's own stream, when there is no worker
  let host = null;                   // the error overlay
  let shown = 0;                     // the failed build the overlay shows
  let dismissed = 0;                 // the failed build whose overlay was closed
  let reloading = false;

  function reload() {
    if (reloading) return;
    reloading = true;
    // Frees this page's connection for the document that replaces it.
    if (source) source.close();
    location.reload();
  }

  function onBuild(d) {
    if (reloading) return;
    if (!d.ok) return showErrors(d);
    hideErrors();
    if (d.server !== server || d.reload > served) return reload();
    swapSheets(d.styles || {}, d.build);
  }

  // Every same-origin style-sheet link whose sheet a later build changed is
  // brought up to date: patched in place where that provably gives the new
  // sheet's rules, else replaced by a fresh copy.
  function swapSheets(styles, build) {
    for (const link of document.querySelectorAll('link[rel~="stylesheet"][href]')) {
      if (retired.has(link)) continue;
      const url = new URL(link.href, location.href);
      if (url.origin !== location.origin) continue;
      const changed = styles[url.pathname];
      if (!changed || changed <= (sheetBuild.get(link) || served)) continue;
      url.searchParams.set('vorn', String(build));
      if (replacing.has(link) || !link.sheet) swapLink(link, url, changed);
      else patchLink(link, url, changed);
    }
  }

  // The link is replaced by a fresh copy; the old one goes only once the new
  // one has loaded, so the page is never unstyled.
  function swapLink(link, url, changed) {
    // A link still loading takes the ones it was to replace along.
    const old = [link, ...(replacing.get(link) || [])];
    for (const l of old) retired.add(l);
    const next = link.cloneNode();
    next.href = url.href;
    sheetBuild.set(next, changed);
    replacing.set(next, old);
    next.addEventListener('load', () => {
      old.forEach((l) => l.remove());
      replacing.delete(next);
    });
    next.addEventListener('error', () => {
      next.remove();
      old.forEach((l) => retired.delete(l));
    });
    link.after(next);
  }

  // Loading a whole new copy of a large sheet costs the browser a parse and
  // two restyles of the page against all its rules; changing only the rules
  // that differ costs one restyle. The new sheet is parsed aside (against its
  // own URL, so relative url()s resolve as the link's would), the rules of
  // the live sheet are compared with it by their serialized text, and only
  // the run between the common head and the common tail is replaced. The
  // patched sheet then holds the same rules, in the same order, as a fresh
  // load of the file on disk; what it does not get is the new build's source
  // map: the link still names the old build's map, so devtools may show old
  // line numbers for its rules until the next full load (the rules shown
  // are the current ones). Anything unexpected leaves it to the swap.
  function patchLink(link, url, changed) {
    if (patching.get(link) === changed) return;
    patching.set(link, changed);
    fetch(url.href)
      .then((r) => (r.ok ? r.text() : null))
      .catch(() => null)
      .then((text) => {
        // A newer build, a swap or a removal came meanwhile: theirs to do.
        if (patching.get(link) !== changed || retired.has(link) || !link.isConnected) return;
        patching.delete(link);
        // A failed fetch leaves the old sheet in place, as a failed load does.
        if (text === null || changed <= (sheetBuild.get(link) || served)) return;
        if (patchRules(link, url, text)) sheetBuild.set(link, changed);
        else swapLink(link, url, changed);
      });
  }

  // True when the link's sheet now serializes rule by rule as `text` does.
  function patchRules(link, url, text) {
    try {
      // fetch() decodes as UTF-8 whatever the sheet declares.
      if (/^\s*@charset/i.test(text)) return false;
      const fresh = new CSSStyleSheet({baseURL: url.href});
      fresh.replaceSync(text);
      const want = Array.from(fresh.cssRules, (r) => r.cssText);
      const sheet = link.sheet;
      // Read from the live sheet every time: the page's own code may edit it.
      const have = Array.from(sheet.cssRules, (r) => r.cssText);
      let head = 0;
      while (head < have.length && head < want.length && have[head] === want[head]) head++;
      let tail = 0;
      while (tail < have.length - head && tail < want.length - head &&
             have[have.length - 1 - tail] === want[want.length - 1 - tail])
        tail++;
      for (let i = have.length - tail - 1; i >= head; i--) sheet.deleteRule(i);
      for (let i = head; i < want.length - tail; i++) sheet.insertRule(want[i], i);
      if (sheet.cssRules.length !== want.length) return false;
      for (let i = head; i < want.length - tail; i++)
        if (sheet.cssRules[i].cssText !== want[i]) return false;
      return true;
    } catch {
      return false;
    }
  }

  // "file:line:column: error: text", the source line and a marker under the
  // columns the message is about.
  function messageText(m, kind) {
    let out = '';
    if (m.file) out += `${m.file}:${m.line}:${m.column}: `;
    out += `${kind}: ${m.plugin ? `[plugin ${m.plugin}] ` : ''}${m.text}`;
    if (m.lineText !== undefined && m.file) {
      const n = String(m.line);
      // Columns count bytes of UTF-8; the marker counts characters.
      const bytes = new TextEncoder().encode(m.lineText);
      const before = new TextDecoder().decode(bytes.slice(0, m.column));
      const span = new TextDecoder().decode(bytes.slice(m.column, m.column + Math.max(m.length, 1)));
      const pad = before.replace(/[^\t]/g, ' ');
      out += `\n  ${n} │ ${m.lineText}\n  ${' '.repeat(n.length)} ╵ ${pad}^${'~'.repeat(Math.max(span.length - 1, 0))}`;
    }
    for (const note of m.notes || []) out += `\n${messageText(note, 'note')}`;
    return out;
  }

  function errorText(d) {
    const list = d.errors || [];
    if (!list.length) return d.error || 'the build failed';
    return list.map((m) => messageText(m, 'error')).join('\n\n');
  }

  const style = `
:host { all: initial; }
.back { position: fixed; inset: 0; z-index: 2147483647; background: rgba(0,0,0,.66); overflow: auto;
  font: 14px/1.5 ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
.box { margin: 40px auto; max-width: 960px; background: #1e1e1e; color: #eee; border-top: 6px solid #e5484d;
  border-radius: 6px; padding: 16px 24px; box-shadow: 0 10px 40px rgba(0,0,0,.5); }
.head { display: flex; justify-content: space-between; align-items: baseline; color: #ff6b6b; font-weight: bold; }
button { all: unset; cursor: pointer; color: #aaa; font-size: 20px; padding: 0 6px; }
button:hover { color: #fff; }
pre { white-space: pre-wrap; word-break: break-word; margin: 12px 0; }
.tip { color: #888; font-size: 12px; }`;

  function showErrors(d) {
    const text = errorText(d);
    console.error(`vorn :: build ${d.build} failed\n${text}`);
    if (d.build === dismissed) return;
    hideErrors();
    host = document.createElement('vorn-error-overlay');
    const root = host.attachShadow({mode: 'open'});
    const el = (tag, cls, parent, content) => {
      const e = document.createElement(tag);
      if (cls) e.className = cls;
      if (content !== undefined) e.textContent = content;
      parent.appendChild(e);
      return e;
    };
    el('style', '', root, style);
    const box = el('div', 'box', el('div', 'back', root));
    box.setAttribute('role', 'alertdialog');
    const head = el('div', 'head', box);
    el('span', '', head, `Build ${d.build} failed`);
    const close = el('button', '', head, '×');
    close.title = 'Close (Esc)';
    close.addEventListener('click', () => dismiss(d.build));
    el('pre', 'text', box, text);
    el('div', 'tip', box, 'The page reloads after the next good build. Esc closes this.');
    document.documentElement.appendChild(host);
    shown = d.build;
  }

  function dismiss(build) {
    dismissed = build;
    hideErrors();
  }

  function hideErrors() {
    if (host) host.remove();
    host = null;
  }

  addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && host) dismiss(shown);
  });

  function ownStream() {
    source = new EventSource('/livereload');
    source.addEventListener('build', (e) => onBuild(JSON.parse(e.data)));
  }

  // One stream for every page of this origin: a shared worker holds it and
  // hands each build event to every page (browsers allow six connections to
  // a host, and each stream holds one). Without a worker, a stream of our own.
  function connect() {
    if (typeof SharedWorker === 'function' && workerURL) {
      try {
        const worker = new SharedWorker(workerURL, {name: 'vorn-livereload'});
        worker.addEventListener('error', () => {
          if (!source) ownStream();
        });
        worker.port.onmessage = (m) => onBuild(JSON.parse(m.data));
        addEventListener('pagehide', () => worker.port.postMessage('bye'));
        return;
      } catch {
        // no worker for this page (a policy forbids it): fall through
      }
    }
    ownStream();
  }

  // A page restored from the back-forward cache missed what came meanwhile.
  addEventListener('pageshow', (e) => {
    if (e.persisted) location.reload();
  });
  connect();
  console.info('vorn :: listening');
})();
