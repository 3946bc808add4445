// The command line as a user meets it: texts, streams and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace vorn::e2e {
namespace {

// Runs vorn in a temporary project and compares what it prints and returns with fixed texts. The
// first test feeds a table of command lines that must end before a task starts, and checks status,
// standard output and standard error exactly. It separates option errors (status 2, usage on
// standard output, the reason on standard error) from an unusable entry point (status 1, message
// on standard output). The second test runs one good and one broken build in the same project.
const std::string kUsage =
    "Usage:\n  vorn [init] [--config <path>] [--serve] [--build] [--watch] [--port <n>] [--host <address>] [--open] "
    "<entrypoint>\n";

TEST(CommandLine, MessagesStreamsAndStatuses) {
  TempDir dir;
  // The one script that exists. Cases naming it get past the entry point check and reach the later
  // ones, while "missing.ts", "build" or "init" stop at that check.
  dir.Write("a.ts", "console.log(1)\n");
  // Sets no outdir, so a task that ran by mistake would write to public/, the directory checked
  // after the loop.
  dir.Write(".vorn.yml", "bundle: true\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 1, "Error: no entrypoint specified\n", ""},
      {{"-h"}, 0, kUsage, ""},
      {{"--help"}, 0, kUsage, ""},
      {{"--help=no"}, 0, kUsage, ""},
      {{"--bogus", "a.ts"}, 2, kUsage, "flag provided but not defined: -bogus\n"},
      {{"--Build", "a.ts"}, 2, kUsage, "flag provided but not defined: -Build\n"},
      {{"---build", "a.ts"}, 2, kUsage, "bad flag syntax: ---build\n"},
      {{"-=x", "a.ts"}, 2, kUsage, "bad flag syntax: -=x\n"},
      {{"--build=maybe", "a.ts"}, 2, kUsage, "invalid boolean value \"maybe\" for -build: parse error\n"},
      {{"--run=", "a.ts"}, 2, kUsage, "invalid boolean value \"\" for -run: parse error\n"},
      {{"--config"}, 2, kUsage, "flag needs an argument: -config\n"},
      {{"missing.ts"}, 1, "Error: entrypoint 'missing.ts' does not exist\n", ""},
      {{"--build", "init"}, 1, "Error: entrypoint 'init' does not exist\n", ""},
      {{"--", "--build"}, 1, "Error: entrypoint '--build' does not exist\n", ""},
      {{"--watch", "missing.ts"}, 1, "Error: entrypoint 'missing.ts' does not exist\n", ""},
      {{"--watch", "a.ts"}, 1, "--watch given, but no action specified (e.g. --build, --serve, --run)\n", ""},
      {{"a.ts"},
       2,
       "",
       "Error: no task given: add --build, --serve or --run before the entry point (vorn --build a.ts)\n"},
      // Options after the entry point are the script's: the hint moves them.
      {{"--config", "my app.yml", "a.ts", "--serve", "x"},
       2,
       "",
       "Error: no task given: add --build, --serve or --run before the entry point (vorn --config 'my app.yml' "
       "--serve a.ts x)\n"},
      {{"a.ts", "--watch"},
       2,
       "",
       "Error: no task given: add --build, --serve or --run before the entry point (vorn --build --watch a.ts)\n"},
      // A task written as a word.
      {{"build", "a.ts"},
       1,
       "Error: entrypoint 'build' does not exist\ndid you mean --build? (vorn --build a.ts)\n",
       ""},
      {{"--config", "c.yml", "serve"}, 1, "Error: entrypoint 'serve' does not exist\ndid you mean --serve?\n", ""},
      {{"runner", "a.ts"}, 1, "Error: entrypoint 'runner' does not exist\n", ""},
      {{"--port", "http", "a.ts"}, 2, kUsage, "invalid value \"http\" for flag -port: parse error\n"},
      {{"--port", "70000", "--serve", "a.ts"},
       2,
       kUsage,
       "invalid value \"70000\" for flag -port: not a port (0 to 65535)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // All cases share one directory, so a stray output of any of them is still there for the final
    // check.
    Result r = RunVorn(c.args, {.cwd = dir.Path()});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(dir.Exists("public")) << "no task ran, so nothing was built";
}

TEST(CommandLine, BuildTaskWritesOutputsAndReportsFailures) {
  TempDir dir;
  // Not the default directory, so finding the files in out/ also shows that the configuration was
  // read.
  dir.Write(".vorn.yml", "outdir: out\n");
  dir.Write("src/index.ts", "import env from 'env'\nconst x: number = 1\nconsole.log(x, typeof env)\n");
  Result r = RunVorn({"--build", "src/index.ts"}, {.cwd = dir.Path()});
  // Standard error is left unchecked: the script imports env and no envPrefix is set, which
  // produces a warning there.
  EXPECT_EQ(r.status, 0);
  // The size table: the map is the larger file, so it comes first.
  EXPECT_THAT(r.out, testing::MatchesRegex("\n  out/index.js.map  [0-9.]+k?b\n  out/index.js      [0-9.]+k?b  gzip "
                                           "[0-9.]+k?b\n\nDone in [0-9]+ms\n"));
  EXPECT_TRUE(dir.Exists("out/index.js"));
  EXPECT_TRUE(dir.Exists("out/index.js.map"));

  dir.Write("src/index.ts", "const x = ;\n");
  r = RunVorn({"--build", "src/index.ts"}, {.cwd = dir.Path()});
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.out.rfind("Build error: vorn :: build failed: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("src/index.ts:1:10"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("const x = ;"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vorn::e2e
