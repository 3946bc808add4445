// `vorn --run` and `vorn --run --watch` as a user meets them: the script's
// output, the temporary module gone afterwards, one script at a time, the
// screen restored on SIGINT/SIGTERM.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/harness.h"

namespace vorn::e2e {
namespace {

const std::string kEnter = "\033[?1049h";
// Cursor to the top left, then erase the display. The erase alone would leave the cursor where the
// last run's output ended.
const std::string kClear = "\033[H\033[2J";
const std::string kExit = "\033[?1049l";

// Live children of pid that run a temporary module.
std::set<int> scriptChildren(pid_t pid) {
  std::set<int> out;
  // The runtime has the module's path, /vorn-<digits>.mjs, on its command line, which tells a
  // script from vorn's other children. The result is a snapshot: take it while vorn lives, since
  // its children cannot be looked up through it afterwards.
  for (const Child& c : Children(pid))
    if (c.cmdline.find("vorn-") != std::string::npos) out.insert(c.pid);
  return out;
}

// Bounded polling of state that prints nothing.
template <class Pred>
bool poll(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The predicate is tested before the clock, so it runs at least once even with a limit of zero,
  // and once more after the last sleep. The steady clock keeps the limit right when the system
  // time is changed.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Nothing is printed until standard input ends, so an input left open would hang the script
// instead of passing. argv.length is 2 for the runtime and the module alone. A path that does not
// look like a temporary module is printed as it is, which puts it in the failure message. Status 1
// is there for vorn to pass on.
const char* probeScript = R"(
let input = "";
process.stdin.on("data", (c) => (input += c));
process.stdin.on("end", () => {
  console.log("argv " + process.argv.length + " " + (/\/vorn-[0-9]+\.mjs$/.test(process.argv[1]) ? "module" : process.argv[1]));
  console.log("stdin " + (input === "" ? "eof" : "data"));
  console.error("to stderr");
  process.exit(1);
});
)";

TEST(Run, RunsTheScriptUnderNodeAndBun) {
  struct Case {
    std::string name, config, entry;
    bool bun;
  } cases[] = {
      {"node", "run:\n  sourcemap: true\n", "src/index.ts", false},
      {"node, entry without a directory", "run:\n  sourcemap: true\n", "index.ts", false},
      {"bun", "run:\n  runtime: bun\n  sourcemap: false\n", "src/index.ts", true},
      {"bun, entry without a directory", "run:\n  runtime: bun\n", "index.ts", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing bun fails the test by name but does not stop it: the node cases still run.
    if (c.bun && BunDir().empty()) {
      ADD_FAILURE() << "bun is not installed; run scripts/install-deps";
      continue;
    }
    TempDir dir;
    dir.Write(".vorn.yml", c.config);
    dir.Write(c.entry, probeScript);
    Options opts{.cwd = dir.Path()};
    if (c.bun) opts.env = EnvWithBun();
    // Standard input is vorn's own (a pipe with data here), and a script
    // that exits 1 leaves vorn with that status, silent.
    opts.shellPrefix = "printf data |";
    Result r = RunVorn({"--run", c.entry}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "argv 2 module\nstdin data\n");
    EXPECT_EQ(r.err, "to stderr\n");
    EXPECT_EQ(TempModules(dir / "src"), std::vector<std::string>{});
    // The module is written beside the entry, so for "index.ts" a leftover would lie in the
    // project's root, not in src.
    EXPECT_EQ(TempModules(dir.Path()), std::vector<std::string>{});
  }
}

// Each case under node and bun: the options of a runtime case, or a skip.
struct Runtime {
  // `config` is a fragment for the end of a run: section, hence its two-space indent. Node's is
  // empty, which leaves the choice of runtime to vorn's default.
  std::string name, config;
  bool bun;
};
const Runtime kRuntimes[] = {{"node", "", false}, {"bun", "  runtime: bun\n", true}};

Options optionsFor(const Runtime& rt, const TempDir& dir) {
  Options opts{.cwd = dir.Path()};
  // Callers check BunDir() first, so this is reached for bun only when it is installed.
  if (rt.bun) opts.env = EnvWithBun();
  return opts;
}

TEST(Run, ArgumentsAfterTheEntryPointGoToTheScript) {
  using V = std::vector<std::string>;
  // One "--" directly after the entry is dropped and later ones are the script's. In the last case
  // the first "--" ends vorn's own options, the second is the dropped one, and the script gets
  // ["--","a"]. A --watch after the entry is an argument like the others and starts no watcher.
  struct Case {
    V args;
    std::string want;
  } cases[] = {
      {{"--run", "src/tool.ts"}, "module []\n"},
      {{"--run", "src/tool.ts", "a", "b c", "--watch", "-x=1"}, "module [\"a\",\"b c\",\"--watch\",\"-x=1\"]\n"},
      {{"--run", "src/tool.ts", "--", "a", "--", "b"}, "module [\"a\",\"--\",\"b\"]\n"},
      {{"--run", "--", "src/tool.ts", "--", "--", "a"}, "module [\"--\",\"a\"]\n"},
  };
  for (const auto& rt : kRuntimes) {
    if (rt.bun && BunDir().empty()) {
      ADD_FAILURE() << "bun is not installed; run scripts/install-deps";
      continue;
    }
    TempDir dir;
    dir.Write(".vorn.yml", "run:\n  sourcemap: false\n" + rt.config);
    // The last line of the script prints only if the runtime was given options of its own, so the
    // exact comparison of the output below also proves that, with maps off, vorn adds none.
    dir.Write("src/tool.ts",
              "const m = /\\/vorn-[0-9]+\\.mjs$/.test(process.argv[1]) ? 'module' : process.argv[1];\n"
              "console.log(m + ' ' + JSON.stringify(process.argv.slice(2)));\n"
              "if (process.execArgv.length) console.log('runtime options ' + process.execArgv);\n");
    for (const auto& c : cases) {
      SCOPED_TRACE(rt.name + ": " + testing::PrintToString(c.args));
      Result r = RunVorn(c.args, optionsFor(rt, dir));
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, c.want);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(TempModules(dir / "src"), std::vector<std::string>{});
    }
  }
}

TEST(Run, StacksNameTheSourcesWhenMapsAreOn) {
  const std::string helper =
      "export function helper(n: number): number {\n"
      "  if (n > 1) {\n"
      "    throw new Error('too big: ' + n);\n"
      "  }\n"
      "  return n;\n"
      "}\n";
  struct Case {
    std::string name, index;
    bool toStdout;  // where the stack is printed: by the script, or as uncaught
  } cases[] = {
      {"uncaught", "import { helper } from './helper';\nconst x: number = 5;\nhelper(x);\n", false},
      {"rejected",
       "import { helper } from './helper';\nasync function main() {\n  await null; helper(5);\n}\nmain();\n", false},
      {"printed by the script",
       "import { helper } from './helper';\ntry {\n  helper(5);\n} catch (e) { console.log(e.stack); }\n", true},
  };
  for (const auto& rt : kRuntimes) {
    if (rt.bun && BunDir().empty()) {
      ADD_FAILURE() << "bun is not installed; run scripts/install-deps";
      continue;
    }
    for (const auto& c : cases) {
      for (bool maps : {true, false}) {
        SCOPED_TRACE(rt.name + ", " + c.name + (maps ? ", maps on" : ", maps off"));
        TempDir dir;
        dir.Write(".vorn.yml", std::string("run:\n  sourcemap: ") + (maps ? "true" : "false") + "\n" + rt.config);
        dir.Write("src/helper.ts", helper);
        dir.Write("src/index.ts", c.index);
        Result r = RunVorn({"--run", "src/index.ts"}, optionsFor(rt, dir));
        const std::string& text = c.toStdout ? r.out : r.err;
        EXPECT_EQ(r.status, c.toStdout ? 0 : 1);  // uncaught ends the script with 1, mapped or not
        EXPECT_NE(text.find("too big: 5"), std::string::npos) << r.out << r.err;
        if (maps) {
          EXPECT_NE(text.find(dir.Path() + "/src/helper.ts:3:"), std::string::npos) << text;
          EXPECT_NE(text.find(dir.Path() + "/src/index.ts:3:"), std::string::npos) << text;
        } else {
          // Without maps the frames keep the position in the generated module. Its number differs
          // from run to run, hence the regex.
          EXPECT_TRUE(std::regex_search(text, std::regex("/src/vorn-[0-9]+\\.mjs:[0-9]+:"))) << text;
          EXPECT_EQ(text.find("helper.ts:"), std::string::npos) << text;
        }
        EXPECT_EQ(TempModules(dir / "src"), std::vector<std::string>{});
      }
    }
    // A script that handles its own uncaught errors keeps doing so.
    TempDir dir;
    dir.Write(".vorn.yml", "run:\n  sourcemap: true\n" + rt.config);
    dir.Write("src/helper.ts", helper);
    // The timer shows that the process lives on after the handler: mapping the stacks must not
    // turn a handled error into an exit. Were it to, "still running" would be missing and the
    // status would not be 0.
    dir.Write("src/index.ts",
              "import { helper } from './helper';\n"
              "process.on('uncaughtException', (e) => { console.log('handled ' + e.message); });\n"
              "setTimeout(() => console.log('still running'), 10);\n"
              "helper(5);\n");
    Result r = RunVorn({"--run", "src/index.ts"}, optionsFor(rt, dir));
    EXPECT_EQ(r.status, 0) << rt.name;
    EXPECT_EQ(r.out, "handled too big: 5\nstill running\n") << rt.name;
    EXPECT_EQ(r.err, "") << rt.name;
  }
}

TEST(Run, FailuresToBuildOrStart) {
  TempDir dir;
  dir.Write("src/index.ts", "console.log('never')\n");
  dir.Write("src/broken.ts", "let x = ;\n");
  // The runtime is one program name and is not split at spaces, so "node --inspect" is looked up
  // whole and not found. An empty string is a different failure from a name that is not found,
  // with its own message.
  struct Case {
    std::string config, entry, want;
  } cases[] = {
      {"run:\n  runtime: node --inspect\n", "src/index.ts",
       "Error starting process: exec: \"node --inspect\": executable file not found in $PATH\n"},
      {"run:\n  runtime: \"\"\n", "src/index.ts", "Error starting process: exec: no command\n"},
      {"run:\n  runtime: node\n", "src/broken.ts", "Build error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    dir.Write(".vorn.yml", c.config);
    Result r = RunVorn({"--run", c.entry}, {.cwd = dir.Path()});
    EXPECT_EQ(r.status, 1);
    // Compared as a prefix because the rest of a build error is the bundler's text; the two start
    // errors are compared in full below.
    EXPECT_EQ(r.out.substr(0, c.want.size()), c.want);
    if (c.want == "Build error: ") {
      EXPECT_NE(r.out.find("Unexpected \";\""), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, c.want);
    }
    EXPECT_EQ(TempModules(dir / "src"), std::vector<std::string>{});
  }
}

const char* longScript(const std::string& tag) {
  // The returned pointer is into this one string, so the next call on the same thread overwrites
  // it: use or copy the result before calling again. The interval in the script keeps the runtime
  // alive until it is stopped.
  static thread_local std::string s;
  s = "console.log('run " + tag + "');\nsetInterval(() => {}, 1000);\n";
  return s.c_str();
}

TEST(Run, SignalDuringAPlainRunStopsTheScriptAndCleansUp) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    dir.Write(".vorn.yml", "run:\n  sourcemap: true\n");
    dir.Write("src/index.ts", longScript("forever"));
    Process p(VornBinary(), {"--run", "src/index.ts"}, {.cwd = dir.Path()});
    // The signal must find the script running; sent earlier, it could hit vorn while it is still
    // building, and the checks on the child would prove nothing.
    ASSERT_TRUE(p.WaitForOut("run forever\n"));
    std::set<int> kids = scriptChildren(p.Pid());
    EXPECT_EQ(kids.size(), 1u);
    p.Signal(sig);
    Result r = p.Wait(10s);
    EXPECT_FALSE(r.timedOut);
    // A stop by signal counts as a normal end: 0, not the 130 or 143 that a shell reports for a
    // process killed by SIGINT or SIGTERM.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "run forever\n");
    for (int k : kids) EXPECT_FALSE(Alive(k)) << k;
    EXPECT_EQ(TempModules(dir / "src"), std::vector<std::string>{});
  }
}

TEST(RunWatch, RestartsOnEverySaveWithOneScriptAtATime) {
  TempDir dir;
  dir.Write(".vorn.yml", "run:\n  sourcemap: true\n");
  dir.Write("src/index.ts", longScript("0"));
  Process p(VornBinary(), {"--run", "--watch", "src/index.ts"}, {.cwd = dir.Path()});

  // Set up before the first output is waited for and stopped after vorn has ended, so the restarts
  // in between all fall inside the watch.
  ChildWatch scripts(p.Pid(), "vorn-");

  // `ok` carries the first failure along: later steps are skipped, but control still reaches the
  // signal and the wait, and it is reported only once vorn is down.
  bool ok = p.WaitForOut("run 0\n");
  // Saves one by one, each waited for...
  for (int i = 1; ok && i <= 3; i++) {
    dir.Write("src/index.ts", longScript(std::to_string(i)));
    ok = p.WaitForOut("run " + std::to_string(i) + "\n");
  }
  // ...a broken save, which leaves the watcher running...
  if (ok) {
    dir.Write("src/index.ts", "let x = ;\n");
    ok = p.WaitForOut("Build error: ");
  }
  // ...and a burst of saves: the last one is what runs.
  for (int i = 0; ok && i < 8; i++) {
    dir.Write("src/index.ts", longScript("burst" + std::to_string(i)));
    // The pauses grow from 0 to 105 ms, so some saves come close together and others arrive when a
    // rebuild or a restart may be under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 15));
  }
  if (ok) ok = p.WaitForOut("run burst7\n");
  // The script of the last save stays up until the signal.
  if (ok) ok = poll([&] { return scriptChildren(p.Pid()).size() == 1; }, 5s);
  // Taken before the signal, and added to the watched pids below, so the last script is checked
  // for having ended in any case.
  std::set<int> last = scriptChildren(p.Pid());

  p.Signal(SIGINT);
  Result r = p.Wait(15s);
  scripts.Stop();

  EXPECT_TRUE(ok) << r.out;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(scripts.Most(), 1u);
  std::set<int> seen = scripts.Seen();
  seen.insert(last.begin(), last.end());
  // A loose bound: runs 0 to 3 and burst7 make at least five, but two different pids are enough to
  // show that the script was replaced.
  EXPECT_GE(seen.size(), 2u);  // a fresh script for the runs
  for (int k : seen) EXPECT_FALSE(Alive(k)) << k;
  EXPECT_EQ(TempModules(dir / "src"), std::vector<std::string>{});
  // The screen, byte for byte: the alternate screen entered and cleared,
  // a clear before every re-run, the normal screen back at the end.
  std::regex shape(
      "\\x1b\\[\\?1049h\\x1b\\[H\\x1b\\[2Jrun 0\n"
      "((Watch build error: [^\\x1b]*)?\\x1b\\[H\\x1b\\[2J(run \\w+\n|Build error: [^\\x1b]*)?)*"
      "\\x1b\\[\\?1049l");
  // In the repeated group both the error before the clear and the text after it are optional, so a
  // run overtaken by the next save may leave a bare clear. [^\x1b]* lets an error's text run on to
  // the next escape sequence and no further.
  EXPECT_TRUE(std::regex_match(r.out, shape)) << testing::PrintToString(r.out);
  EXPECT_TRUE(r.out.ends_with(kClear + "run burst7\n" + kExit)) << testing::PrintToString(r.out);
}

TEST(RunWatch, SaysHowEachRunEndedWithTheSameArguments) {
  for (const auto& rt : kRuntimes) {
    SCOPED_TRACE(rt.name);
    if (rt.bun && BunDir().empty()) {
      ADD_FAILURE() << "bun is not installed; run scripts/install-deps";
      continue;
    }
    TempDir dir;
    dir.Write(".vorn.yml", "run:\n  sourcemap: false\n" + rt.config);
    // `status` is a JavaScript expression, not only a number. With the arguments "a b" and "3",
    // argv[3] is "3" and the script exits 3. Joining with "|" gives "a b|3"; had the first
    // argument been split at its space, it would read "a|b|3".
    auto script = [](const std::string& tag, const std::string& status) {
      std::string log = "console.log('" + tag + " ' + process.argv.slice(2).join('|'));\n";
      return log + "process.exit(" + status + ");\n";
    };
    // The first build is a broken one on purpose: the watcher has to survive it with no script
    // ever started, and pick up the next save.
    dir.Write("src/index.ts", "let x = ;\n");
    Process p(VornBinary(), {"--run", "--watch", "src/index.ts", "--", "a b", "3"}, optionsFor(rt, dir));
    const std::string broken = "\nvorn :: build failed, waiting for changes\n";
    const std::string crashed = "first a b|3\nvorn :: script exited with status 3, waiting for changes\n";
    bool ok = p.WaitForOut(broken);
    // The status comes from the arguments.
    if (ok) {
      dir.Write("src/index.ts", script("first", "Number(process.argv[3])"));
      ok = p.WaitForOut(crashed);
    }
    if (ok) {
      dir.Write("src/index.ts", script("second", "0"));
      ok = p.WaitForOut("second a b|3\nvorn :: script exited with status 0, waiting for changes\n");
    }
    p.Signal(SIGINT);
    Result r = p.Wait(15s);
    EXPECT_TRUE(ok) << testing::PrintToString(r.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with(kEnter + kClear + "Build error: ")) << testing::PrintToString(r.out);
    // A clear directly after each message means that it stayed on the screen until the next save,
    // with nothing printed in between. The last message is followed by the return to the normal
    // screen instead.
    EXPECT_NE(r.out.find(broken + kClear), std::string::npos) << testing::PrintToString(r.out);
    EXPECT_NE(r.out.find(kClear + crashed + kClear), std::string::npos) << testing::PrintToString(r.out);
    EXPECT_TRUE(
        r.out.ends_with(kClear + "second a b|3\nvorn :: script exited with status 0, waiting for changes\n" + kExit))
        << testing::PrintToString(r.out);
    EXPECT_EQ(TempModules(dir / "src"), std::vector<std::string>{});
  }
}

TEST(RunWatch, SignalDuringTheFirstRunRestoresTheScreen) {
  TempDir dir;
  dir.Write(".vorn.yml", "run:\n  sourcemap: false\n");
  // A handler takes the place of SIGTERM's default action, and the interval keeps the script going
  // after it. The "term" in the expected output proves that the script was asked to stop before it
  // was killed.
  dir.Write("src/index.ts", "process.on('SIGTERM', () => console.log('term'));\n" + std::string(longScript("first")));
  Process p(VornBinary(), {"--run", "--watch", "src/index.ts"}, {.cwd = dir.Path()});
  ASSERT_TRUE(p.WaitForOut("run first\n"));
  std::set<int> kids = scriptChildren(p.Pid());
  // With no pids the loop at the end would check nothing and pass.
  ASSERT_EQ(kids.size(), 1u);
  p.Signal(SIGTERM);
  Result r = p.Wait(15s);
  EXPECT_EQ(r.status, 0);
  // The script ignores SIGTERM: it is killed after the grace period.
  EXPECT_EQ(r.out, kEnter + kClear + "run first\nterm\n" + kExit);
  for (int k : kids) EXPECT_FALSE(Alive(k));
  EXPECT_EQ(TempModules(dir / "src"), std::vector<std::string>{});
}

// A save in the last milliseconds before the signal: the rebuild it starts
// is finished before the module is removed, so none is left behind.
TEST(RunWatch, ASaveRightBeforeTheSignalLeavesNoModule) {
  // The delays spread the signal over the stages a save goes through: not yet noticed, being
  // rebuilt, or already restarting.
  for (int delay : {0, 2, 5, 10, 20}) {
    SCOPED_TRACE(delay);
    TempDir dir;
    dir.Write(".vorn.yml", "run:\n  sourcemap: true\n");
    dir.Write("src/index.ts", longScript("first"));
    Process p(VornBinary(), {"--run", "--watch", "src/index.ts"}, {.cwd = dir.Path()});
    ASSERT_TRUE(p.WaitForOut("run first\n"));
    dir.Write("src/index.ts", longScript("second"));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    p.Signal(SIGINT);
    Result r = p.Wait(15s);
    EXPECT_EQ(r.status, 0);
    // Whether "run second" is printed depends on the timing, so only the end of the output is
    // fixed.
    EXPECT_TRUE(r.out.ends_with(kExit)) << testing::PrintToString(r.out);
    EXPECT_EQ(TempModules(dir / "src"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vorn::e2e
