// `vorn --serve` under faults a user's machine produces: saves racing page
// and bundle requests, a file system that refuses writes, a bundler child
// killed in the middle of a rebuild.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace vorn::e2e {
namespace {

// The pid of vorn's esbuild child, 0 when there is none.
int bundlerChild(pid_t vorn) {
  for (const Child& c : Children(vorn))
    if (c.cmdline.find("esbuild") != std::string::npos) return c.pid;
  return 0;
}

long cpuTicks(int pid) {
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(paren + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; i++)
    if (i == 14 || i == 15) ticks += std::stol(f);
  return ticks;
}

// A source whose bundle is recognisable as whole: a half-written save is a
// syntax error (an unclosed string), never a shorter valid bundle.
std::string version(int n) {
  return "console.log('BEGIN " + std::to_string(n) + " " + std::string(20000, 'x') + " END " + std::to_string(n) +
         "');\n";
}

// Whether a fetched bundle is one of the saved versions, whole.
bool wholeBundle(const std::string& js) {
  auto begin = js.find("BEGIN ");
  if (begin == std::string::npos) return false;
  size_t digits = begin + 6;
  size_t space = js.find(' ', digits);
  if (space == std::string::npos) return false;
  std::string n = js.substr(digits, space - digits);
  return js.compare(space + 1, 20000, std::string(20000, 'x')) == 0 &&
         js.find(" END " + n + "\")", space) != std::string::npos &&
         js.ends_with("//# sourceMappingURL=/index.js.map\n");  // root-absolute, as the dev server serves it
}

TEST(Faults, SavesRacingReadersNeverServeAHalfBundleOrAPageWithoutItsScript) {
  TempDir dir;
  int port = FreePort();
  dir.Write("src/index.ts", version(0));
  dir.Write("public/index.html", "<html><body>{{ js }}</body></html>\n");
  dir.Write(".vorn.yml", "serve:\n  port: " + std::to_string(port) + "\n");
  Process p(VornBinary(), {"--serve", "src/index.ts"}, {.cwd = dir.Path()});
  ASSERT_TRUE(p.WaitForErr("vorn :: Serving on")) << p.Out() << p.Err();
  ASSERT_TRUE(Eventually([&] { return Get(port, "/index.js").status == 200; }));

  std::atomic<bool> saving{true};
  std::mutex mu;
  std::vector<std::string> bad;
  std::atomic<int> pages{0}, bundles{0};
  auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    if (bad.size() < 5) bad.push_back(std::move(what));
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&, i] {
      while (saving) {
        if (i % 2 == 0) {
          Response r = Get(port, "/");
          if (r.status != 200 || r.body.find("<script src=\"/index.js\"") == std::string::npos)
            fail("page " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
          pages++;
        } else {
          Response r = Get(port, "/index.js");
          if (r.status != 200 || !r.complete || !wholeBundle(r.body))
            fail("bundle " + std::to_string(r.status) + " of " + std::to_string(r.body.size()) +
                 " bytes: " + r.body.substr(0, 80));
          bundles++;
        }
      }
    });
  }
  auto until = std::chrono::steady_clock::now() + 3s;
  int saves = 0;
  while (std::chrono::steady_clock::now() < until) {
    dir.Write("src/index.ts", version(++saves));
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + saves % 40));
  }
  saving = false;
  for (auto& t : readers) t.join();
  // The last save is what is served in the end.
  EXPECT_TRUE(Eventually(
      [&] { return Get(port, "/index.js").body.find("END " + std::to_string(saves) + "\"") != std::string::npos; }));

  p.Signal(SIGTERM);
  Result end = p.Wait();
  EXPECT_EQ(end.status, 0);
  EXPECT_TRUE(bad.empty()) << testing::PrintToString(bad) << p.Err();
  EXPECT_GT(pages.load(), 20);
  EXPECT_GT(bundles.load(), 20);
  EXPECT_GT(saves, 20);
}

// A file system that takes no more than a few kilobytes per file (as a full
// disk would refuse them): the failing save is reported, the page keeps its
// script and the old bundle is served whole; a save that fits is served.
TEST(Faults, AWriteThatFailsKeepsThePageAndTheOldBundle) {
  TempDir dir;
  int port = FreePort();
  dir.Write("src/index.ts", "console.log('small');\n");
  dir.Write("public/index.html", "<html><body>{{ js }}</body></html>\n");
  dir.Write(".vorn.yml", "serve:\n  port: " + std::to_string(port) + "\n");
  // 8 blocks of 512 bytes; SIGXFSZ ignored, so writes fail with EFBIG.
  Process p(VornBinary(), {"--serve", "src/index.ts"},
            {.cwd = dir.Path(), .shellPrefix = "ulimit -f 8; trap '' XFSZ;"});
  ASSERT_TRUE(p.WaitForErr("vorn :: Serving on")) << p.Out() << p.Err();
  ASSERT_TRUE(Eventually([&] { return Get(port, "/index.js").status == 200; }));
  std::string old = Get(port, "/index.js").body;
  ASSERT_NE(old.find("small"), std::string::npos);

  dir.Write("src/index.ts", "console.log('" + std::string(20000, 'y') + "');\n");
  ASSERT_TRUE(p.WaitForOut("vorn :: failed to write file: write ")) << p.Out();
  EXPECT_NE(p.Out().find("file too large"), std::string::npos) << p.Out();
  Response page = Get(port, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<script src=\"/index.js\""), std::string::npos) << page.body;
  EXPECT_EQ(Get(port, "/index.js").body, old);

  dir.Write("src/index.ts", "console.log('fits');\n");
  EXPECT_TRUE(Eventually([&] { return Get(port, "/index.js").body.find("fits") != std::string::npos; }));
  EXPECT_NE(Get(port, "/").body.find("<script src=\"/index.js\""), std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait().status, 0);
}

// The bundler child killed by its pid in the middle of a slow rebuild: the
// save is built on the next child without another save.
TEST(Faults, ABundlerKilledDuringARebuildLosesNoSave) {
  TempDir dir;
  int port = FreePort();
  auto big = [](const std::string& mark) {
    std::string text = "export const mark = '" + mark + "';\n";
    for (int i = 0; i < 100000; i++)
      text += "export const v" + std::to_string(i) + " = 'abcdefghijabcdefghij' + " + std::to_string(i) + ";\n";
    return text;
  };
  dir.Write("src/big.ts", big("first"));
  dir.Write("src/index.ts", "import * as big from './big';\nconsole.log(big.mark, big);\n");
  dir.Write("public/index.html", "<html><body>{{ js }}</body></html>\n");
  dir.Write(".vorn.yml", "serve:\n  port: " + std::to_string(port) + "\n");
  Process p(VornBinary(), {"--serve", "src/index.ts"}, {.cwd = dir.Path()});
  ASSERT_TRUE(p.WaitForErr("vorn :: Serving on", 30s)) << p.Out() << p.Err();
  ASSERT_TRUE(Eventually([&] { return dir.Read("public/index.js").find("first") != std::string::npos; }, 30s));
  int child = bundlerChild(p.Pid());
  ASSERT_NE(child, 0);
  long idle = cpuTicks(child);

  dir.Write("src/big.ts", big("second"));
  ASSERT_TRUE(Eventually([&] { return cpuTicks(child) - idle >= 10; }, 30s)) << "the rebuild never started";
  ASSERT_EQ(kill(child, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return dir.Read("public/index.js").find("second") != std::string::npos; }, 30s))
      << p.Out();
  EXPECT_NE(bundlerChild(p.Pid()), child);
  EXPECT_EQ(p.Out().find("Watch build error"), std::string::npos) << p.Out();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait().status, 0);
}

}  // namespace
}  // namespace vorn::e2e
