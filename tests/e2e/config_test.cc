// Configuration mistakes as a user makes them: a file that cannot be used
// stops vorn before anything is written; an unknown key is named and the
// task goes on; no file at all is no mistake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace vorn::e2e {
namespace {

using testing::HasSubstr;
using testing::Not;

// Checks how vorn reacts to its configuration, in three grades. An unusable file must end the run
// with status 1 and a message starting with this text, a missing default file must go unmentioned,
// and unknown keys must be reported on standard error while the build succeeds. The output
// directory serves as evidence throughout: out/ appears when the written configuration was
// applied, public/ when the defaults were.
const char kFailed[] = "vorn :: Failed to read config: ";

TEST(Configuration, AFileThatCannotBeUsedStopsEveryTaskBeforeItWrites) {
  struct Case {
    const char* name;
    const char* file;  // written to .vorn.yml, or null for none
    std::vector<std::string> config;
    std::string line;  // after kFailed; $DIR is the project's path
  } cases[] = {
      {"syntax error", "outdir: out\nminify: [\n", {}, "yaml: line 2: "},
      {"tab as indentation",
       "outdir: out\nbuild:\n\tminify: true\n",
       {},
       "yaml: line 3: found character that cannot start any token"},
      {"type mismatch",
       "outdir: out\nbuild:\n  minify: maybe\n",
       {},
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `maybe` into bool"},
      {"unknown word for a known key",
       "outdir: out\nplatform: browsr\n",
       {},
       "line 2: unknown platform \"browsr\": expected one of browser, node, neutral (did you mean \"browser\"?)"},
      {"directory as --config", nullptr, {"--config", "adir"}, "read $DIR/adir: is a directory"},
      {"missing --config file", nullptr, {"--config", "nope.yml"}, "open $DIR/nope.yml: no such file or directory"},
      {"missing --config file named like the default",
       nullptr,
       {"--config", ".vorn.yml"},
       "open $DIR/.vorn.yml: no such file or directory"},
  };
  // Combined with the seven cases this makes 28 runs, so a task that reads its configuration too
  // late shows up by name in the trace.
  const std::vector<std::vector<std::string>> tasks = {
      {"--build"}, {"--serve", "--port", "1"}, {"--run"}, {"--build", "--watch"}};
  for (const auto& c : cases) {
    for (const auto& task : tasks) {
      SCOPED_TRACE(std::string(c.name) + " with " + testing::PrintToString(task));
      // A new project for each pair, so files left by one run cannot be blamed on another.
      TempDir dir;
      dir.Write("src/index.ts", "console.log('ran')\n");
      // Makes adir exist as a directory, which the "directory as --config" case needs to differ
      // from a missing file.
      dir.Write("adir/keep", "");
      if (c.file) dir.Write(".vorn.yml", c.file);
      // Options must come before the entry point, since those after it belong to the script. One
      // run is thus --config adir --build --watch src/index.ts.
      std::vector<std::string> args = c.config;
      args.insert(args.end(), task.begin(), task.end());
      args.push_back("src/index.ts");
      Result r = RunVorn(args, {.cwd = dir.Path()}, 15s);
      std::string line = c.line;
      // The project's path is known only now. The 4 is the length of "$DIR", so "open
      // $DIR/nope.yml" becomes "open ", the path and "/nope.yml".
      if (auto at = line.find("$DIR"); at != std::string::npos) line.replace(at, 4, dir.Path());
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out.rfind(kFailed + line, 0), 0u) << r.out;
      // The script prints this word, so its absence shows that --run did not execute it.
      EXPECT_THAT(r.out, Not(HasSubstr("ran")));
      EXPECT_FALSE(dir.Exists("out") || dir.Exists("public")) << "nothing is built on defaults";
    }
  }
}

TEST(Configuration, NoFileBuildsWithTheDefaultsAndSaysNothingAboutIt) {
  TempDir dir;
  dir.Write("src/index.ts", "console.log(1)\n");
  Result r = RunVorn({"--build", "src/index.ts"}, {.cwd = dir.Path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("config")));
  EXPECT_TRUE(dir.Exists("public/index.js"));
}

TEST(Configuration, UnknownKeysAndSectionsAreNamedAndTheBuildGoesOn) {
  TempDir dir;
  dir.Write("src/index.ts", "console.log(1)\n");
  dir.Write(".vorn.yml",
            "outdir: out\n"
            "minfy: true\n"
            "sevre:\n"
            "  port: 5000\n"
            "build:\n"
            "  sourcemaps: false\n");
  Result r = RunVorn({"--build", "src/index.ts"}, {.cwd = dir.Path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.rfind("vorn :: .vorn.yml:2: unknown key \"minfy\" (did you mean \"minify\"?)\n"
                        "vorn :: .vorn.yml:3: unknown section \"sevre\" (did you mean \"serve\"?)\n"
                        "vorn :: .vorn.yml:6: unknown key \"sourcemaps\" in section \"build\" (did you mean "
                        "\"sourcemap\"?)\n",
                        0),
            0u)
      << r.err;
  // The valid outdir still applies although its neighbours are unknown.
  EXPECT_TRUE(dir.Exists("out/index.js"));
}

}  // namespace
}  // namespace vorn::e2e
