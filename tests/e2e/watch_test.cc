// `vorn --build --watch` in a temp project: saves of every kind rebuild,
// attribute changes do not, a broken save is reported and the next good one
// rebuilds, and SIGINT ends the watch with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"

namespace vorn::e2e {
namespace {

// The watch starts a moment after the first build, and nothing says when,
// so the first save is repeated until a rebuild shows it.
bool saveUntilBuilt(const std::function<void()>& save, const std::function<bool()>& built) {
  for (int i = 0; i < 40; i++) {
    save();
    if (Eventually(built, 500ms)) return true;
  }
  return false;
}

ino_t inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Waits until `path` has stayed the same file for `quiet`, so no rebuild is
// still running.
bool settled(const std::string& path, std::chrono::milliseconds quiet = 500ms) {
  ino_t last = inode(path);
  auto stableSince = std::chrono::steady_clock::now();
  return Eventually([&] {
    ino_t now = inode(path);
    if (now != last) {
      last = now;
      stableSince = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - stableSince >= quiet;
  });
}

Options in(const TempDir& dir) {
  Options o;
  o.cwd = dir.Path();
  return o;
}

bool contains(const TempDir& dir, const std::string& rel, const std::string& text) {
  return dir.Exists(rel) && dir.Read(rel).find(text) != std::string::npos;
}

TEST(Watch, RebuildsOnSavesAndEndsOnSIGINT) {
  TempDir dir;
  dir.Write("src/index.ts", "console.log('one');\n");
  // The first build uses the build section, every rebuild the serve section.
  dir.Write(".vorn.yml", "build:\n  outdir: dist\nserve:\n  outdir: public\n");
  Process p(VornBinary(), {"--build", "--watch", "src/index.ts"}, in(dir));
  ASSERT_TRUE(Eventually([&] { return contains(dir, "dist/index.js", "one"); })) << p.Out() << p.Err();

  // An editor's atomic save: a temp file beside, renamed over the source.
  ASSERT_TRUE(saveUntilBuilt(
      [&] {
        dir.Write("src/.index.ts.swp", "console.log('two');\n");
        ASSERT_EQ(std::rename((dir / "src/.index.ts.swp").c_str(), (dir / "src/index.ts").c_str()), 0);
      },
      [&] { return contains(dir, "public/index.js", "two"); }))
      << p.Out() << p.Err();
  EXPECT_FALSE(contains(dir, "dist/index.js", "two")) << "rebuilds use the serve section's outdir";

  // A save in place, through the same file.
  int fd = open((dir / "src/index.ts").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  std::string three = "console.log('three');\n";
  ASSERT_EQ(write(fd, three.data(), three.size()), static_cast<ssize_t>(three.size()));
  close(fd);
  ASSERT_TRUE(Eventually([&] { return contains(dir, "public/index.js", "three"); })) << p.Out();

  // Permissions alone trigger nothing: the output stays the same file.
  ASSERT_TRUE(settled(dir / "public/index.js"));
  ino_t before = inode(dir / "public/index.js");
  ASSERT_EQ(chmod((dir / "src/index.ts").c_str(), 0600), 0);
  std::this_thread::sleep_for(1s);  // a rebuild, if one wrongly started, replaces the output well within this
  EXPECT_EQ(inode(dir / "public/index.js"), before);

  // A broken save is reported, and the next good one rebuilds.
  dir.Write("src/index.ts", "console.log(\n");
  ASSERT_TRUE(p.WaitForOut("Watch build error: ")) << p.Out();
  dir.Write("src/index.ts", "console.log('four');\n");
  ASSERT_TRUE(Eventually([&] { return contains(dir, "public/index.js", "four"); })) << p.Out();

  p.Signal(SIGINT);
  Result r = p.Wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(Watch, MalformedPatternIsAWatchError) {
  TempDir dir;
  dir.Write("src/index.ts", "console.log(1);\n");
  dir.Write(".vorn.yml", "watch:\n  paths:\n    - \"src/[a-\"\n");
  Result r = RunVorn({"--build", "--watch", "src/index.ts"}, in(dir));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Watch error: failed to start watcher: failed to glob files: failed to match pattern: syntax error in "
            "pattern\n");
  EXPECT_TRUE(dir.Exists("public/index.js")) << "the build ran first";
}

// The watched set follows the build: an imported .json outside the patterns,
// a file created after start and then imported and edited, a new directory
// below `**`, and a deleted import, with one log line per rebuild.
TEST(Watch, SeesEveryFileTheBuildReadsAndEveryNewMatch) {
  TempDir dir;
  dir.Write("src/config.json", "{\"name\": \"first\"}\n");
  dir.Write("src/index.ts", "import c from './config.json';\nconsole.log(c.name);\n");
  Process p(VornBinary(), {"--build", "--watch", "src/index.ts"}, in(dir));
  ASSERT_TRUE(Eventually([&] { return contains(dir, "public/index.js", "first"); })) << p.Out() << p.Err();

  // Not matched by src/**/*.{ts,tsx,js,jsx}, but imported.
  ASSERT_TRUE(saveUntilBuilt([&] { dir.Write("src/config.json", "{\"name\": \"second\"}\n"); },
                             [&] { return contains(dir, "public/index.js", "second"); }))
      << p.Out() << p.Err();
  EXPECT_TRUE(p.WaitForErr("vorn :: src/config.json changed, rebuilt in ")) << p.Err();

  // Created after start: its creation rebuilds (nothing imports it yet, so
  // the output stays), and so do its later edits.
  dir.Write("src/late.ts", "export const late = 'late-one';\n");
  ASSERT_TRUE(p.WaitForErr("vorn :: src/late.ts changed, no change in the output")) << p.Err();
  dir.Write("src/index.ts",
            "import c from './config.json';\nimport {late} from './late';\nconsole.log(c.name, late);\n");
  ASSERT_TRUE(Eventually([&] { return contains(dir, "public/index.js", "late-one"); })) << p.Out();
  dir.Write("src/late.ts", "export const late = 'late-two';\n");
  ASSERT_TRUE(Eventually([&] { return contains(dir, "public/index.js", "late-two"); })) << p.Out();

  // A new directory tree below `**`: a file in it rebuilds though nothing
  // imports it yet, and is watched from then on.
  ASSERT_EQ(system(("mkdir -p " + (dir / "src/feature/deep")).c_str()), 0);
  dir.Write("src/feature/deep/mod.ts", "export const mod = 'mod-one';\n");
  ASSERT_TRUE(p.WaitForErr("vorn :: src/feature/deep/mod.ts changed, no change in the output")) << p.Err();
  dir.Write("src/index.ts",
            "import {mod} from './feature/deep/mod';\nimport {late} from './late';\nconsole.log(mod, late);\n");
  ASSERT_TRUE(Eventually([&] { return contains(dir, "public/index.js", "mod-one"); })) << p.Out();
  dir.Write("src/feature/deep/mod.ts", "export const mod = 'mod-two';\n");
  ASSERT_TRUE(Eventually([&] { return contains(dir, "public/index.js", "mod-two"); })) << p.Out();

  // Deleting an import rebuilds and says why it fails; bringing it back
  // builds again.
  ASSERT_EQ(unlink((dir / "src/late.ts").c_str()), 0);
  ASSERT_TRUE(p.WaitForOut("Watch build error: ")) << p.Out();
  EXPECT_TRUE(p.WaitForOut("Could not resolve \"./late\"")) << p.Out();
  EXPECT_TRUE(p.WaitForErr("vorn :: src/late.ts changed, build failed in ")) << p.Err();
  dir.Write("src/late.ts", "export const late = 'late-three';\n");
  ASSERT_TRUE(Eventually([&] { return contains(dir, "public/index.js", "late-three"); })) << p.Out();

  p.Signal(SIGINT);
  Result r = p.Wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
}

// Saves that leave the imports alone rebuild without a new list of the files
// read, and the list still holds: an imported file keeps rebuilding; a save
// that adds an import watches the new file.
TEST(Watch, BodyEditsKeepTheFilesReadAndNewImportsJoinThem) {
  TempDir dir;
  dir.Write("src/a.ts", "export const a = 'a-one';\n");
  dir.Write("src/index.ts", "import {a} from './a';\nconsole.log(a, 'one');\n");
  dir.Write("src/b.json", "{\"b\": \"b-one\"}\n");
  Process p(VornBinary(), {"--build", "--watch", "src/index.ts"}, in(dir));
  ASSERT_TRUE(Eventually([&] { return contains(dir, "public/index.js", "a-one"); })) << p.Out() << p.Err();
  for (std::string word : {"two", "three", "four"}) {
    ASSERT_TRUE(
        saveUntilBuilt([&] { dir.Write("src/index.ts", "import {a} from './a';\nconsole.log(a, '" + word + "');\n"); },
                       [&] { return contains(dir, "public/index.js", word); }))
        << p.Out() << p.Err();
  }
  dir.Write("src/a.ts", "export const a = 'a-two';\n");
  ASSERT_TRUE(Eventually([&] { return contains(dir, "public/index.js", "a-two"); })) << p.Out() << p.Err();
  // Not matched by the patterns: watched only once a build has read it.
  dir.Write("src/index.ts", "import {a} from './a';\nimport b from './b.json';\nconsole.log(a, b.b);\n");
  ASSERT_TRUE(Eventually([&] { return contains(dir, "public/index.js", "b-one"); })) << p.Out() << p.Err();
  // The new input is watched once its build has written, a moment after
  // the output shows: the save is repeated until a rebuild shows it.
  ASSERT_TRUE(saveUntilBuilt([&] { dir.Write("src/b.json", "{\"b\": \"b-two\"}\n"); },
                             [&] { return contains(dir, "public/index.js", "b-two"); }))
      << p.Out() << p.Err();
  p.Signal(SIGINT);
  Result r = p.Wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
}

// Warnings are printed as esbuild renders them, and do not fail the build,
// one-shot or rebuilt.
TEST(Watch, WarningsAreShownAndTheBuildSucceeds) {
  TempDir dir;
  dir.Write("src/index.ts", "console.log({a: 1, a: 2});\n");
  Result once = RunVorn({"--build", "src/index.ts"}, in(dir));
  EXPECT_EQ(once.status, 0);
  EXPECT_NE(once.out.find("▲ [WARNING] Duplicate key \"a\" in object literal [duplicate-object-key]\n"),
            std::string::npos)
      << once.out;
  EXPECT_NE(once.out.find("src/index.ts:1:19:"), std::string::npos) << once.out;
  EXPECT_TRUE(dir.Exists("public/index.js"));

  dir.Write("src/index.ts", "console.log('clean');\n");
  Process p(VornBinary(), {"--build", "--watch", "src/index.ts"}, in(dir));
  ASSERT_TRUE(Eventually([&] { return contains(dir, "public/index.js", "clean"); })) << p.Out();
  ASSERT_TRUE(saveUntilBuilt(
      [&] { dir.Write("src/index.ts", "const x: string = 'w';\nif (typeof x === 'strng') console.log('warned');\n"); },
      [&] { return contains(dir, "public/index.js", "warned"); }))
      << p.Out();
  EXPECT_TRUE(p.WaitForOut("[impossible-typeof]")) << p.Out();
  EXPECT_EQ(p.Out().find("Watch build error"), std::string::npos) << p.Out();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait().status, 0);
}

// When the kernel refuses more watches, one line says which limit and how to
// raise it, and what is watched still rebuilds. The limit is lowered in a
// user namespace of the test's own, which touches nothing outside it.
TEST(Watch, WatchLimitIsSaidOnceAndWatchingGoesOn) {
  if (system("unshare -Ur true 2>/dev/null") != 0) GTEST_SKIP() << "no user namespaces here";
  TempDir dir;
  for (int i = 0; i < 8; i++) dir.Write("src/d" + std::to_string(i) + "/m.ts", "export const v = 1;\n");
  dir.Write("src/index.ts", "console.log('one');\n");
  Process p("/usr/bin/unshare",
            {"-Ur", "sh", "-c", "echo 4 > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\"", VornBinary(),
             "--build", "--watch", "src/index.ts"},
            in(dir));
  ASSERT_TRUE(p.WaitForOut("fs.inotify.max_user_watches")) << p.Out() << p.Err();
  ASSERT_TRUE(saveUntilBuilt([&] { dir.Write("src/index.ts", "console.log('two');\n"); },
                             [&] { return contains(dir, "public/index.js", "two"); }))
      << p.Out() << p.Err();
  std::string out = p.Out();
  size_t lines = 0;
  for (size_t at = out.find("watch limit"); at != std::string::npos; at = out.find("watch limit", at + 1)) lines++;
  EXPECT_EQ(lines, 1u) << out;
  EXPECT_NE(out.find("raise it with: sysctl fs.inotify.max_user_watches="), std::string::npos) << out;
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait().status, 0);
}

}  // namespace
}  // namespace vorn::e2e
