// `vorn --run` with the programs people run under it: an express server
// importing real npm packages, a command-line tool reading its standard
// input, and children that never outlive vorn, whatever ends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "tests/e2e/harness.h"

extern char** environ;

namespace vorn::e2e {
namespace {

const std::string kExit = "\033[?1049l";

struct Runtime {
  std::string name, config;
  bool bun;
};
const Runtime kNode{"node", "", false};
const Runtime kBun{"bun", "  runtime: bun\n", true};

// The options of a run in dir under the runtime, with one variable for the
// env module to hand over.
Options optionsFor(const Runtime& rt, const TempDir& dir) {
  std::vector<std::string> env;
  if (rt.bun) {
    env = EnvWithBun();
  } else {
    for (char** e = environ; *e; e++) env.push_back(*e);
  }
  env.push_back("VORN_TEST_GREETING=hello from env");
  return {.cwd = dir.Path(), .env = env};
}

// A project with the test packages linked in, or a failure that says why.
bool ready(const Runtime& rt, const TempDir& dir) {
  if (rt.bun && BunDir().empty()) {
    ADD_FAILURE() << "bun is not installed; run scripts/install-deps";
    return false;
  }
  if (!LinkTestPackages(dir)) {
    ADD_FAILURE() << "the test packages are not installed; run scripts/install-deps";
    return false;
  }
  return true;
}

// An ordinary express 5 API: its port from the command line, its JSON from
// the source's version and the env module.
std::string expressApp(int version) {
  return "import express from 'express';\n"
         "import env from 'env';\n"
         "const app = express();\n"
         "app.get('/api', (_req, res) => {\n"
         "  res.json({ version: " +
         std::to_string(version) +
         ", greeting: env.VORN_TEST_GREETING });\n"
         "});\n"
         "app.listen(Number(process.argv[2]), () => console.log('listening " +
         std::to_string(version) + "'));\n";
}

std::string expressJSON(int version) {
  return "{\"version\":" + std::to_string(version) + ",\"greeting\":\"hello from env\"}";
}

bool answers(int port, int version) {
  Response r = Get(port, "/api");
  return r.status == 200 && r.body == expressJSON(version);
}

// The temporary module and its map beside the entry while the script runs.
struct Module {
  std::string name;
  off_t size = -1;
  bool hasMap = false;
};
Module moduleIn(const TempDir& dir) {
  Module m;
  for (const std::string& n : TempModules(dir / "src")) {
    if (n.ends_with(".map")) {
      m.hasMap = true;
      continue;
    }
    struct stat st;
    m.name = n;
    if (stat((dir / "src/" + n).c_str(), &st) == 0) m.size = st.st_size;
  }
  return m;
}

// The server's runtime child and vorn's bundler child, as they were while it
// answered.
std::vector<int> childrenOf(pid_t vorn) {
  std::vector<int> pids;
  for (const Child& c : Children(vorn)) pids.push_back(c.pid);
  return pids;
}

// After a failed test, processes that outlived vorn are ended here.
void killLeftovers(const std::vector<int>& pids) {
  for (int pid : pids)
    if (Alive(pid)) kill(pid, SIGKILL);
}

TEST(RunPrograms, AnExpressAppAnswersItsJson) {
  struct Case {
    std::string name;
    Runtime rt;
    std::string run;     // more of the run section
    std::string suffix;  // of the temporary module
    bool bundled;        // express inside the module
  } cases[] = {
      {"node", kNode, "", ".mjs", false},
      {"bun", kBun, "", ".mjs", false},
      {"node, packages bundled", kNode, "  packages: bundle\n", ".mjs", true},
      {"bun, packages bundled", kBun, "  packages: bundle\n", ".mjs", true},
      {"node, CommonJS", kNode, "  format: cjs\n", ".cjs", false},
      {"bun, CommonJS", kBun, "  format: cjs\n", ".cjs", false},
      {"node, CommonJS, packages bundled", kNode, "  format: cjs\n  packages: bundle\n", ".cjs", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!ready(c.rt, dir)) continue;
    // The browser platform at the top level, as `vorn init` writes it, is
    // the web page's: the run still bundles for the runtime.
    dir.Write(".vorn.yml", "platform: browser\nformat: esm\nrun:\n  sourcemap: true\n" + c.rt.config + c.run);
    dir.Write("src/server.ts", expressApp(1));
    int port = FreePort();
    Process p(VornBinary(), {"--run", "src/server.ts", std::to_string(port)}, optionsFor(c.rt, dir));
    bool ok = p.WaitForOut("listening 1\n") && Eventually([&] { return answers(port, 1); }, 10s);
    Module m = moduleIn(dir);
    p.Signal(SIGTERM);
    Result r = p.Wait(15s);
    EXPECT_TRUE(ok) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(m.name.starts_with("vorn-") && m.name.ends_with(c.suffix)) << m.name;
    EXPECT_TRUE(m.hasMap);
    // Left in node_modules, express costs the module a line; bundled, a
    // megabyte.
    if (c.bundled) {
      EXPECT_GT(m.size, 200000);
    } else {
      EXPECT_GT(m.size, 0);
      EXPECT_LT(m.size, 20000);
    }
    EXPECT_EQ(TempModules(dir / "src"), std::vector<std::string>{});
  }
}

TEST(RunPrograms, WatchServesEachSaveOnTheSamePortWithOneServerAtATime) {
  for (const Runtime& rt : {kNode, kBun}) {
    SCOPED_TRACE(rt.name);
    TempDir dir;
    if (!ready(rt, dir)) continue;
    dir.Write(".vorn.yml", "run:\n  sourcemap: false\n" + rt.config);
    dir.Write("src/server.ts", expressApp(1));
    int port = FreePort();
    Process p(VornBinary(), {"--run", "--watch", "src/server.ts", std::to_string(port)}, optionsFor(rt, dir));

    ChildWatch servers(p.Pid(), "vorn-");
    bool ok = Eventually([&] { return answers(port, 1); }, 15s);
    for (int v = 2; ok && v <= 4; v++) {
      dir.Write("src/server.ts", expressApp(v));
      ok = Eventually([&] { return answers(port, v); }, 15s);
    }
    p.Signal(SIGINT);
    Result r = p.Wait(15s);
    servers.Stop();
    EXPECT_TRUE(ok) << testing::PrintToString(r.out) << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(servers.Most(), 1u);
    EXPECT_GE(servers.Seen().size(), 4u);  // a new server for every save
    for (int pid : servers.Seen()) EXPECT_FALSE(Alive(pid)) << pid;
    EXPECT_TRUE(PortFree(port));
    EXPECT_EQ(TempModules(dir / "src"), std::vector<std::string>{});
  }
}

// A commander tool that counts the lines of its standard input, through a
// local CommonJS helper that calls require (the bundled module's own
// require, since the helper is bundled).
const char* countTool =
    "import { Command } from 'commander';\n"
    "import { countLines } from './count.cjs';\n"
    "const program = new Command();\n"
    "program.name('count').argument('<what>').option('--upper').action(async (what, opts) => {\n"
    "  let text = '';\n"
    "  for await (const chunk of process.stdin) text += chunk;\n"
    "  const line = countLines(text) + ' ' + what;\n"
    "  console.log(opts.upper ? line.toUpperCase() : line);\n"
    "});\n"
    "await program.parseAsync();\n";
const char* countHelper =
    "const { StringDecoder } = require('string_decoder');\n"
    "exports.countLines = (text) => new StringDecoder('utf8').end(Buffer.from(text)).split('\\n').filter(Boolean)"
    ".length;\n";

TEST(RunPrograms, ACommandLineToolReadsItsStandardInput) {
  struct Case {
    std::string name, shellPrefix;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"a pipe", "printf 'one\\ntwo\\nthree\\n' |", {"lines"}, "3 lines\n"},
      {"a file", "exec < data.txt;", {"lines", "--upper"}, "2 LINES\n"},
      {"nothing (the null device)", "", {"lines"}, "0 lines\n"},
  };
  for (const Runtime& rt : {kNode, kBun}) {
    TempDir dir;
    if (!ready(rt, dir)) continue;
    dir.Write(".vorn.yml", "run:\n  sourcemap: false\n" + rt.config);
    dir.Write("src/count.ts", countTool);
    dir.Write("src/count.cjs", countHelper);
    dir.Write("data.txt", "first\nsecond\n");
    for (const auto& c : cases) {
      SCOPED_TRACE(rt.name + ", " + c.name);
      Options opts = optionsFor(rt, dir);
      opts.shellPrefix = c.shellPrefix;
      std::vector<std::string> args{"--run", "src/count.ts"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Result r = RunVorn(args, opts);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, c.want);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(TempModules(dir / "src"), std::vector<std::string>{});
    }
    // Under --watch the script reads nothing: the input is not the script's
    // to take from one run to the next.
    SCOPED_TRACE(rt.name + ", --watch");
    Options opts = optionsFor(rt, dir);
    opts.shellPrefix = "exec < data.txt;";
    Process p(VornBinary(), {"--run", "--watch", "src/count.ts", "lines"}, opts);
    bool ok = p.WaitForOut("0 lines\nvorn :: script exited with status 0, waiting for changes\n");
    p.Signal(SIGINT);
    Result r = p.Wait(15s);
    EXPECT_TRUE(ok) << testing::PrintToString(r.out) << r.err;
    EXPECT_EQ(r.status, 0);
  }
}

TEST(RunPrograms, BuildErrorsNameWhatIsMissing) {
  struct Case {
    std::string name, config, source, want;
  } cases[] = {
      // Not in node_modules: bundling it fails at once, with the import's
      // place, rather than the script failing when it runs.
      {"a package that is not installed", "", "import pad from 'left-pad-not-installed';\nconsole.log(pad);\n",
       "Could not resolve \"left-pad-not-installed\""},
      // A platform written in the run section is the run's.
      {"the browser platform asked for in the run section", "run:\n  platform: browser\n",
       "import { readFileSync } from 'node:fs';\nconsole.log(readFileSync);\n", "node:fs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!ready(kNode, dir)) continue;
    dir.Write(".vorn.yml", c.config);
    dir.Write("src/index.ts", c.source);
    Result r = RunVorn({"--run", "src/index.ts"}, optionsFor(kNode, dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("Build error: ")) << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("src/index.ts"), std::string::npos) << r.out;
    EXPECT_EQ(TempModules(dir / "src"), std::vector<std::string>{});
  }
}

TEST(RunPrograms, AnUnknownPackagesWordIsRefused) {
  TempDir dir;
  if (!ready(kNode, dir)) return;
  dir.Write(".vorn.yml", "run:\n  packages: inline\n");
  dir.Write("src/index.ts", "import { Command } from 'commander';\nconsole.log(typeof Command);\n");
  Result r = RunVorn({"--run", "src/index.ts"}, optionsFor(kNode, dir));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "vorn :: Failed to read config: line 2: unknown packages \"inline\": expected one of external, bundle\n");
  EXPECT_EQ(TempModules(dir / "src"), std::vector<std::string>{});
}

// What ends vorn ends its children: SIGKILL leaves them their parent-death
// signal, SIGHUP (the terminal closed) is taken like SIGTERM.
TEST(RunPrograms, NoChildOutlivesVorn) {
  struct Case {
    std::string name;
    Runtime rt;
    bool watch;
    int sig;
  } cases[] = {
      {"node, SIGKILL", kNode, false, SIGKILL},
      {"bun, SIGKILL", kBun, false, SIGKILL},
      {"node, --watch, SIGKILL after a save", kNode, true, SIGKILL},
      {"node, SIGHUP", kNode, false, SIGHUP},
      {"bun, SIGHUP", kBun, false, SIGHUP},
      {"node, --watch, SIGHUP after a save", kNode, true, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!ready(c.rt, dir)) continue;
    dir.Write(".vorn.yml", "run:\n  sourcemap: true\n" + c.rt.config);
    dir.Write("src/server.ts", expressApp(1));
    int port = FreePort();
    std::vector<std::string> args{"--run", "src/server.ts", std::to_string(port)};
    if (c.watch) args.insert(args.begin() + 1, "--watch");
    Process p(VornBinary(), args, optionsFor(c.rt, dir));
    bool ok = Eventually([&] { return answers(port, 1); }, 15s);
    if (ok && c.watch) {
      // The server of a re-run is started from the watcher's side.
      dir.Write("src/server.ts", expressApp(2));
      ok = Eventually([&] { return answers(port, 2); }, 15s);
    }
    std::vector<int> kids = childrenOf(p.Pid());
    EXPECT_EQ(kids.size(), 2u);  // the runtime and the bundler
    p.Signal(c.sig);
    // vorn's end first (a zombie until reaped counts as gone), then its
    // children's: within a second of it.
    bool ended = Eventually([&] { return !Alive(p.Pid()); }, 10s);
    bool childrenGone = Eventually(
        [&] {
          for (int pid : kids)
            if (Alive(pid)) return false;
          return PortFree(port);
        },
        1s);
    // Whatever is left would hold the output pipes open: end it before
    // waiting for them.
    killLeftovers(kids);
    Result r = p.Wait(5s);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(childrenGone);
    if (c.sig == SIGKILL) {
      EXPECT_EQ(r.status, 128 + SIGKILL);
    } else {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      if (c.watch) {
        EXPECT_TRUE(r.out.ends_with(kExit)) << testing::PrintToString(r.out);
      }
      EXPECT_EQ(TempModules(dir / "src"), std::vector<std::string>{});
    }
    EXPECT_TRUE(ok);
  }
}

}  // namespace
}  // namespace vorn::e2e
