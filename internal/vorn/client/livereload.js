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
  const pieces = new WeakMap();      // link -> the <style> elements after it that hold the rest of its rules
  const models = new WeakMap();      // patched link -> its sheet's parts and rules as the patch left them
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
      for (const l of old) {
        for (const p of pieces.get(l) || []) p.remove();
        l.remove();
      }
      replacing.delete(next);
    });
    next.addEventListener('error', () => {
      next.remove();
      old.forEach((l) => retired.delete(l));
    });
    const own = pieces.get(link) || [];
    (own[own.length - 1] || link).after(next);
  }

  // Loading a whole new copy of a large sheet costs the browser a parse and
  // two restyles of the page against all its rules; changing rules of a
  // sheet through the CSSOM costs a rebuild of that sheet's whole rule set
  // (about half a second for 10,000 rules in Chromium), and changing a small
  // sheet costs next to nothing. So the new sheet is parsed aside (against
  // its own URL, so relative url()s resolve as the link's would), the live
  // rules are compared with it by their serialized text, and only the run
  // between the common head and the common tail is replaced; the first time
  // a run inside a large sheet changes, it moves, with the rules after it,
  // into <style> elements of their own after the link (the link keeps the
  // rules before it), so that the next save of the same file changes a small
  // sheet only. The link and its <style> pieces, in order, then hold the
  // same rules as a fresh load of the file on disk; what they do not get is
  // the new build's source map: the link still names the old build's map,
  // so devtools may show old line numbers (and no source for the pieces)
  // until the next full load. Anything unexpected leaves it to the swap.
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

  const texts = (sheet) => Array.from(sheet.cssRules, (r) => r.cssText);

  // esbuild's unminified sheet: a head (charset, hoisted @import and @layer
  // statements), then each file's part after a "/* path */" line.
  function split(text) {
    const re = /^\/\* [^\n]* \*\/$/gm;
    const names = [];
    const bodies = [];
    let m;
    let at = 0;
    let head = null;
    while ((m = re.exec(text))) {
      if (head === null) head = text.slice(0, m.index);
      else bodies.push(text.slice(at, m.index));
      names.push(m[0]);
      at = re.lastIndex;
    }
    if (head === null) return null;
    bodies.push(text.slice(at));
    return {head, names, bodies};
  }

  // A rule between parts, to count each part's rules in one parse. Where a
  // part is not closed (an open block, comment or prelude), the mark does
  // not come through as a rule of its own and the counts are not used.
  const MARK = 'vorn-part { }';
  const sheetOf = (text, url) => {
    const s = new CSSStyleSheet({baseURL: url.href});
    s.replaceSync(text);
    return s;
  };

  // The new sheet's rules, parsed whole; with each part's rule count when
  // the parts are closed (the parse is then the same as without the marks).
  function parseAll(text, url) {
    const p = split(text);
    if (p) {
      const want = [];
      const counts = [0];
      for (const r of sheetOf([p.head, ...p.bodies].join(`\n${MARK}\n`), url).cssRules) {
        const t = r.cssText;
        if (t === MARK) counts.push(0);
        else want.push(t), counts[counts.length - 1]++;
      }
      if (counts.length === p.bodies.length + 1) return {want, model: {...p, counts, rules: want}};
    }
    return {want: texts(sheetOf(text, url)), model: null};
  }

  // The new sheet's rules from the last patch's and the parts that changed,
  // each parsed alone; null when the head or the list of files changed.
  function parseChanged(known, text, url) {
    const p = split(text);
    if (!p || p.head !== known.head || p.names.length !== known.names.length) return null;
    if (p.names.some((n, k) => n !== known.names[k])) return null;
    const want = known.rules.slice();
    const counts = known.counts.slice();
    const offsets = [counts[0]];
    for (let k = 1; k < counts.length; k++) offsets.push(offsets[k - 1] + counts[k]);
    for (let k = p.bodies.length - 1; k >= 0; k--) {
      if (p.bodies[k] === known.bodies[k]) continue;
      const rules = texts(sheetOf(`${p.bodies[k]}\n${MARK}\n`, url));
      if (rules.pop() !== MARK || rules.includes(MARK)) return null;
      want.splice(offsets[k], counts[k + 1], ...rules);
      counts[k + 1] = rules.length;
    }
    return {want, model: {...p, counts, rules: want}};
  }

  // True when the link's sheet and its pieces now serialize rule by rule as
  // `text` does.
  function patchRules(link, url, text) {
    try {
      // fetch() decodes as UTF-8 whatever the sheet declares.
      if (/^\s*@charset/i.test(text)) return false;
      const els = [link, ...(pieces.get(link) || [])];
      const lengths = els.map((e) => e.sheet.cssRules.length);
      const known = models.get(link);
      models.delete(link);
      // After a patch, the live rules are the ones it left (their number is
      // checked), and only the files that changed since are parsed; else the
      // whole sheet is, and the live rules are read.
      let next = null;
      if (known && lengths.reduce((x, y) => x + y, 0) === known.rules.length) next = parseChanged(known, text, url);
      let have;
      if (next) {
        let at = 0;
        have = lengths.map((n) => known.rules.slice(at, (at += n)));
      } else {
        next = parseAll(text, url);
        have = els.map((e) => texts(e.sheet));
      }
      const want = next.want;
      const all = have.flat();
      let head = 0;
      while (head < all.length && head < want.length && all[head] === want[head]) head++;
      let tail = 0;
      while (tail < all.length - head && tail < want.length - head &&
             all[all.length - 1 - tail] === want[want.length - 1 - tail])
        tail++;
      const end = all.length - tail;
      const added = want.slice(head, want.length - tail);
      // The piece that holds the whole changed run; a run across pieces is
      // left to the swap.
      let start = 0;
      let i = 0;
      while (i < els.length && !(head >= start && end <= start + have[i].length)) start += have[i++].length;
      if (i === els.length) return false;
      const from = head - start;
      const to = end - start;
      const rest = have[i].slice(to);
      if (!(added.length && isolate(link, els, i, from, added, rest))) {
        const sheet = els[i].sheet;
        for (let k = to - 1; k >= from; k--) sheet.deleteRule(k);
        added.forEach((t, k) => sheet.insertRule(t, from + k));
      }
      // Only the changed piece and new ones are read again.
      const before = new Map(els.map((e, k) => [e, have[k]]));
      before.delete(els[i]);
      const now = [link, ...(pieces.get(link) || [])].map((e) => before.get(e) || texts(e.sheet)).flat();
      if (now.length !== want.length) return false;
      for (let k = head; k < now.length - tail; k++) if (now[k] !== want[k]) return false;
      if (next.model) models.set(link, next.model);
      return true;
    } catch {
      return false;
    }
  }

  // Moves the changed run of piece i (rules from `from` on, replaced by
  // `added`) and the rules after it into two new <style> pieces after it.
  // Only where that is worth it and changes nothing: a large piece, a run
  // that is not a piece already, no relative URL (a <style> resolves against
  // the page, not the sheet) and no @import, and not too many pieces. False
  // when it did nothing.
  function isolate(link, els, i, from, added, rest) {
    const size = els[i].sheet.cssRules.length;
    if (size < 200 || (from === 0 && !rest.length) || els.length > 16) return false;
    if (link.title || link.disabled) return false;
    const moved = added.join('\n') + '\n' + rest.join('\n');
    if (/@import|@namespace|image-set\(|url\(\s*(?!["']?(?:[a-z][a-z0-9+.-]*:|\/|#))/i.test(moved)) return false;
    const make = (rules) => {
      const el = document.createElement('style');
      el.dataset.vornPart = link.getAttribute('href');
      if (link.media) el.media = link.media;
      el.textContent = rules.join('\n');
      return el;
    };
    const parts = rest.length ? [added, rest] : [added];
    const made = parts.map(make);
    els[i].after(...made);
    // A policy that forbids inline styles leaves them without rules.
    if (made.some((el, k) => !el.sheet || el.sheet.cssRules.length !== parts[k].length)) {
      made.forEach((el) => el.remove());
      return false;
    }
    const sheet = els[i].sheet;
    for (let k = size - 1; k >= from; k--) sheet.deleteRule(k);
    const list = els.slice(1);
    list.splice(i, 0, ...made);
    pieces.set(link, list);
    return true;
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
