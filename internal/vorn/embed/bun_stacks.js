// bun ignores a module's source map (linked or inline) when it formats
// stacks and prints uncaught errors, and has no flag to change that. When
// maps are on, the runner starts the temporary module with this function,
// called with the module's file name: stacks are formatted through the map
// beside the module (read on first use), and an uncaught error or unhandled
// rejection that the script does not handle itself is printed with its
// mapped stack, ending the script with status 1 as bun would.
((moduleName) => {
  // Modules are loaded on first use: a script that never formats a stack
  // pays nothing.
  const get = (m) => (typeof process.getBuiltinModule === "function" ? process.getBuiltinModule(m) : require(m));
  const maps = new Map();
  const mapFor = (file) => {
    if (!file.endsWith("/" + moduleName)) return null;
    if (!maps.has(file)) {
      let m = null;
      try {
        const { SourceMap } = get("node:module");
        m = new SourceMap(JSON.parse(get("node:fs").readFileSync(file + ".map", "utf8")));
      } catch {}
      maps.set(file, m);
    }
    return maps.get(file);
  };
  const where = (cs) => {
    let file = cs.getFileName() || "<anonymous>", line = cs.getLineNumber(), col = cs.getColumnNumber();
    if (file.startsWith("file://")) file = decodeURIComponent(file.slice(7));
    const m = line > 0 && mapFor(file);
    const e = m && m.findEntry(line - 1, Math.max(col - 1, 0));
    if (e && e.originalSource) {
      const { dirname, resolve } = get("node:path");
      return resolve(dirname(file), e.originalSource) + ":" + (e.originalLine + 1) + ":" + (e.originalColumn + 1);
    }
    return file + ":" + line + ":" + col;
  };
  Error.prepareStackTrace = (err, callsites) => {
    let head;
    try { head = String(err); } catch { head = "Error"; }
    return head + callsites.map((cs) => {
      const fn = cs.getFunctionName();
      return "\n    at " + (fn ? fn + " (" + where(cs) + ")" : where(cs));
    }).join("");
  };
  const fatal = (kind) => (e) => {
    if (process.listenerCount(kind) > 1) return;
    get("node:fs").writeSync(2, (e instanceof Error ? e.stack : "Uncaught " + get("node:util").inspect(e)) + "\n");
    process.exit(1);
  };
  process.on("uncaughtException", fatal("uncaughtException"));
  process.on("unhandledRejection", fatal("unhandledRejection"));
})
