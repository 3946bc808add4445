// `vorn --build --watch` in a temp project: saves of every kind rebuild,
// attribute changes do not, a broken save is reported and the next good one
// rebuilds, and SIGINT ends the watch with status 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace vorn::e2e {
namespace {

// Polls `pred` until it holds, at most `limit`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The watch starts a moment after the first build, and nothing says when,
// so the first save is repeated until a rebuild shows it.
bool saveUntilBuilt(const std::function<void()>& save, const std::function<bool()>& built) {
  for (int i = 0; i < 40; i++) {
    save();
    if (eventually(built, 500ms)) return true;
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
  return eventually([&] {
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
  ASSERT_TRUE(eventually([&] { return contains(dir, "dist/index.js", "one"); })) << p.Out() << p.Err();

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
  ASSERT_TRUE(eventually([&] { return contains(dir, "public/index.js", "three"); })) << p.Out();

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
  ASSERT_TRUE(eventually([&] { return contains(dir, "public/index.js", "four"); })) << p.Out();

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

}  // namespace
}  // namespace vorn::e2e
