// `vorn --build --watch` keeps following the project as it changes shape:
// a source directory moved away and back, removed and recreated, a pattern
// base made after start, a missing package installed, the configuration
// files the bundler reads, and vorn's own configuration file.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace vorn::e2e {
namespace {

std::string output(const TempDir& dir, const std::string& rel = "public/index.js") {
  return dir.Exists(rel) ? dir.Read(rel) : "";
}

bool sh(const TempDir& dir, const std::string& cmd) {
  return system(("cd '" + dir.Path() + "' && " + cmd).c_str()) == 0;
}

// One watching vorn in a temporary project.
class Follow : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args = {"--build", "--watch", "src/index.ts"}) {
    Options o;
    o.cwd = dir.Path();
    p = std::make_unique<Process>(VornBinary(), args, o);
  }

  // The watch starts a moment after the first build, and nothing says when:
  // the save is repeated until a rebuild shows it. A rebuild, said on
  // standard error, not only the output: a slow start (under emulation, say)
  // can take the first save into the first build, before the watch is up.
  bool SaveUntilBuilt(const std::string& rel, const std::string& text, const std::string& want,
                      const std::string& out = "public/index.js") {
    for (int i = 0; i < 40; i++) {
      size_t rebuilds = ErrCount(" changed, ");
      dir.Write(rel, text);
      if (Eventually(
              [&] { return ErrCount(" changed, ") > rebuilds && output(dir, out).find(want) != std::string::npos; },
              500ms))
        return true;
    }
    return false;
  }

  bool Shows(const std::string& want, const std::string& out = "public/index.js") {
    return Eventually([&] { return output(dir, out).find(want) != std::string::npos; });
  }

  // Both streams, for the failure messages.
  std::string Log() { return "stdout:\n" + p->Out() + "\nstderr:\n" + p->Err(); }

  // Counts the lines of standard error holding `needle`.
  size_t ErrCount(const std::string& needle) { return count(p->Err(), needle); }
  static size_t count(const std::string& e, const std::string& needle) {
    size_t n = 0;
    for (size_t at = e.find(needle); at != std::string::npos; at = e.find(needle, at + 1)) n++;
    return n;
  }

  void TearDown() override {
    if (!p) return;
    p->Signal(SIGINT);
    Result r = p->Wait();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  TempDir dir;
  std::unique_ptr<Process> p;
};

const char* kIndex = "import {x} from './x';\nconsole.log(x);\n";

// The watched source directory leaves and comes back: by a rename (with an
// edit while it was away) and by removal and recreation. Its return
// rebuilds, and it is watched again afterwards.
TEST_F(Follow, SourceDirectoryComesBack) {
  dir.Write("src/index.ts", kIndex);
  dir.Write("src/x.ts", "export const x = 'one';\n");
  Start();
  ASSERT_TRUE(SaveUntilBuilt("src/x.ts", "export const x = 'two';\n", "two")) << Log();

  // mv src away && edit away/x.ts && mv away src
  ASSERT_TRUE(sh(dir, "mv src away"));
  dir.Write("away/x.ts", "export const x = 'three';\n");
  ASSERT_TRUE(p->WaitForErr("build failed")) << Log();
  ASSERT_TRUE(sh(dir, "mv away src"));
  ASSERT_TRUE(Shows("three")) << Log();
  dir.Write("src/x.ts", "export const x = 'four';\n");
  EXPECT_TRUE(Shows("four")) << "watched again after its return\n" << Log();

  // mv src old, then a new src: the new one is watched, the old one not
  ASSERT_TRUE(sh(dir, "mv src old"));
  dir.Write("src/index.ts", kIndex);
  dir.Write("src/x.ts", "export const x = 'new-one';\n");
  ASSERT_TRUE(Shows("new-one")) << Log();
  dir.Write("src/x.ts", "export const x = 'new-two';\n");
  ASSERT_TRUE(Shows("new-two")) << "the new directory is watched\n" << Log();
  dir.Write("old/x.ts", "export const x = 'old-one';\n");
  dir.Write("src/x.ts", "export const x = 'new-three';\n");
  ASSERT_TRUE(Shows("new-three")) << Log();
  EXPECT_EQ(p->Err().find("old/x.ts"), std::string::npos) << Log();

  // rm -rf src, then the files recreated (a branch switch, a checkout)
  size_t failed = ErrCount("build failed");
  ASSERT_TRUE(sh(dir, "rm -rf src"));
  ASSERT_TRUE(
      p->WaitFor([&](const std::string&, const std::string& e) { return count(e, "build failed") > failed; }, 10s))
      << Log();
  dir.Write("src/index.ts", kIndex);
  dir.Write("src/x.ts", "export const x = 'five';\n");
  ASSERT_TRUE(Shows("five")) << Log();
  dir.Write("src/x.ts", "export const x = 'six';\n");
  EXPECT_TRUE(Shows("six")) << "watched again after its return\n" << Log();
}

// A pattern whose base directory does not exist at start is watched once
// the directory is made.
TEST_F(Follow, PatternBaseMadeAfterStart) {
  dir.Write("src/index.ts", "console.log('one');\n");
  dir.Write(".vorn.yml", "watch:\n  paths:\n    - \"src/**/*.ts\"\n    - \"lib/**\"\n");
  Start();
  ASSERT_TRUE(SaveUntilBuilt("src/index.ts", "console.log('two');\n", "two")) << Log();
  ASSERT_TRUE(sh(dir, "mkdir lib"));
  dir.Write("lib/data.ts", "export const data = 'lib-one';\n");
  ASSERT_TRUE(p->WaitForErr("vorn :: lib/data.ts changed, ")) << Log();
  dir.Write("src/index.ts", "import {data} from '../lib/data';\nconsole.log(data);\n");
  ASSERT_TRUE(Shows("lib-one")) << Log();
  dir.Write("lib/data.ts", "export const data = 'lib-two';\n");
  EXPECT_TRUE(Shows("lib-two")) << Log();
}

// A build that failed on a missing package rebuilds when the package is
// copied into node_modules, scoped packages too.
TEST_F(Follow, MissingPackageArrives) {
  dir.Write("src/index.ts", "import pad from 'padder';\nimport {up} from '@acme/up';\nconsole.log(pad(up('x')));\n");
  dir.Write("staging/padder/package.json", "{\"name\": \"padder\", \"main\": \"lib/main.js\"}\n");
  dir.Write("staging/padder/lib/main.js", "module.exports = (s) => '<padded>' + s;\n");
  dir.Write("staging/@acme/up/package.json", "{\"name\": \"@acme/up\", \"module\": \"index.mjs\"}\n");
  dir.Write("staging/@acme/up/index.mjs", "export const up = (s) => s.toUpperCase() + '<upped>';\n");
  Start();
  ASSERT_TRUE(p->WaitForOut("Could not resolve \"padder\"")) << Log();
  // Let the watch start: the first build's error is printed before it.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(sh(dir, "mkdir -p node_modules && cp -r staging/padder node_modules/"));
  ASSERT_TRUE(p->WaitFor(
      [&](const std::string& o, const std::string&) {
        return o.find("Could not resolve \"padder\"") != o.rfind("Could not resolve \"padder\"") ||
               o.find("Could not resolve \"@acme/up\"") != o.rfind("Could not resolve \"@acme/up\"");
      },
      10s))
      << "the package's arrival rebuilds\n"
      << Log();
  ASSERT_TRUE(sh(dir, "mkdir -p node_modules/@acme && cp -r staging/@acme/up node_modules/@acme/"));
  EXPECT_TRUE(Shows("<padded>")) << Log();
  EXPECT_TRUE(Shows("<upped>")) << Log();
}

// The files that tell the bundler how to resolve imports rebuild when they
// change: tsconfig.json's paths, a base it extends, jsconfig.json, and
// package.json's subpath imports.
TEST_F(Follow, BundlerConfigurationFilesRebuild) {
  dir.Write("src/a/m.ts", "export const m = 'from-a';\n");
  dir.Write("src/b/m.ts", "export const m = 'from-b';\n");
  dir.Write("src/c/m.ts", "export const m = 'from-c';\n");
  dir.Write("src/d/m.ts", "export const m = 'from-d';\n");
  dir.Write("src/index.ts", "import {m} from '@lib/m';\nimport {n} from '#n';\nconsole.log(m, n);\n");
  dir.Write("src/n1.ts", "export const n = 'n-one';\n");
  dir.Write("src/n2.ts", "export const n = 'n-two';\n");
  auto paths = [](const char* to) {
    return std::string(
               "{\n  // comments are allowed\n  \"compilerOptions\": {\"baseUrl\": \".\", \"paths\": {\"@lib/*\": "
               "[\"src/") +
           to + "/*\"]}},\n}\n";
  };
  dir.Write("tsconfig.json", paths("a"));
  dir.Write("package.json", "{\"name\": \"app\", \"imports\": {\"#n\": \"./src/n1.ts\"}}\n");
  Start();
  ASSERT_TRUE(Shows("from-a")) << Log();
  ASSERT_TRUE(SaveUntilBuilt("tsconfig.json", paths("b"), "from-b")) << Log();

  dir.Write("tsconfig.json", "{\"extends\": \"./config/base\"}\n");
  dir.Write("config/base.json",
            "{\"compilerOptions\": {\"baseUrl\": \"..\", \"paths\": {\"@lib/*\": [\"src/c/*\"]}}}\n");
  ASSERT_TRUE(Shows("from-c")) << Log();
  // Saved until shown: the base is watched once the build that read it
  // has finished, a moment after its output shows.
  EXPECT_TRUE(SaveUntilBuilt("config/base.json",
                             "{\"compilerOptions\": {\"baseUrl\": \"..\", \"paths\": {\"@lib/*\": [\"src/d/*\"]}}}\n",
                             "from-d"))
      << "a base that tsconfig.json extends is watched\n"
      << Log();

  dir.Write("package.json", "{\"name\": \"app\", \"imports\": {\"#n\": \"./src/n2.ts\"}}\n");
  EXPECT_TRUE(Shows("n-two")) << Log();
}

// An edit of .vorn.yml restarts with the new configuration; a broken edit
// is reported and the previous configuration stays.
TEST_F(Follow, ConfigurationFileIsFollowed) {
  dir.Write("src/index.ts", "console.log('one');\n");
  dir.Write(".vorn.yml", "serve:\n  outdir: first\n");
  Start();
  ASSERT_TRUE(SaveUntilBuilt("src/index.ts", "console.log('two');\n", "two", "first/index.js")) << Log();

  dir.Write(".vorn.yml", "serve:\n  outdir: second\n");
  ASSERT_TRUE(p->WaitForErr("vorn :: .vorn.yml changed, restarting")) << Log();
  ASSERT_TRUE(SaveUntilBuilt("src/index.ts", "console.log('three');\n", "three", "second/index.js")) << Log();

  dir.Write(".vorn.yml", "serve:\n  outdir: [third\n");
  ASSERT_TRUE(p->WaitForOut("keeping the previous configuration")) << Log();
  EXPECT_NE(p->Out().find("vorn :: Failed to read config: "), std::string::npos) << Log();
  EXPECT_EQ(ErrCount("restarting"), 1u) << Log();
  dir.Write("src/index.ts", "console.log('four');\n");
  EXPECT_TRUE(Shows("four", "second/index.js")) << "the previous configuration stays\n" << Log();
  EXPECT_FALSE(dir.Exists("third"));
}

// Serving: a new port in .vorn.yml moves the server there.
TEST_F(Follow, ServePortFollowsTheConfiguration) {
  int first = FreePort(), second = FreePort();
  ASSERT_NE(first, second);
  dir.Write("src/index.ts", "console.log('one');\n");
  dir.Write("public/index.html", "<html><body>{{ js }}{{ livereload }}</body></html>\n");
  dir.Write(".vorn.yml", "serve:\n  port: " + std::to_string(first) + "\n");
  Start({"--serve", "src/index.ts"});
  ASSERT_TRUE(Eventually([&] { return Get(first, "/").status == 200; })) << Log();
  dir.Write(".vorn.yml", "serve:\n  port: " + std::to_string(second) + "\n");
  ASSERT_TRUE(p->WaitForErr("vorn :: .vorn.yml changed, restarting")) << Log();
  EXPECT_TRUE(Eventually([&] { return Get(second, "/").status == 200; })) << Log();
  EXPECT_EQ(Get(first, "/").status, 0) << "the old port is closed";
  // The server answers a moment before it waits for signals; SIGINT (the
  // tear-down's) in between would end it by default.
  std::this_thread::sleep_for(500ms);
}

// Running under --watch: a restart stops the script and removes its module
// first, then runs the script again with the new settings; SIGINT still ends
// vorn cleanly afterwards.
TEST_F(Follow, RunWatchRestartsTheScript) {
  dir.Write("src/index.ts", "import note from './note.txt';\nconsole.log('ran', note);\n");
  dir.Write("src/note.txt", "hi");
  dir.Write(".vorn.yml", "run:\n  loader:\n    .txt: text\n");
  Start({"--run", "--watch", "src/index.ts"});
  ASSERT_TRUE(p->WaitForOut("ran hi")) << Log();
  dir.Write(".vorn.yml", "run:\n  loader:\n    .txt: dataurl\n");
  ASSERT_TRUE(p->WaitForErr("vorn :: .vorn.yml changed, restarting")) << Log();
  EXPECT_TRUE(p->WaitForOut("ran data:text/plain")) << "the script runs again with the new loader\n" << Log();
  auto left = [&] { return system(("ls '" + dir.Path() + "'/src/vorn-*.mjs >/dev/null 2>&1").c_str()) == 0; };
  p->Signal(SIGINT);
  Result r = p->Wait();
  p.reset();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(left()) << "the temporary module is removed";
}

}  // namespace
}  // namespace vorn::e2e
