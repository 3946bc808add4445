// Exit statuses of every task, and watching tasks that keep going when a
// build fails: the server starts anyway and answers for the missing bundle
// with 503, `--build --watch` and `--run --watch` build again after the fix.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"

namespace vorn::e2e {
namespace {

// A listening socket on a free loopback port; closed by the destructor.
struct Listener {
  // The port stays 0 until the socket listens, so a test can tell a failed setup from a real port
  // by checking that it is above 0.
  int fd = -1, port = 0;
  Listener() {
    fd = socket(AF_INET6, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which asks the kernel to pick a free one. The
    // address is the IPv6 wildcard, not one interface.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    // On failure the port stays 0, and the destructor still closes the descriptor if the socket
    // was opened.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) return;
    // Binding to port 0 does not tell which port was chosen, so it is read back from the socket
    // and turned from network to host byte order.
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin6_port);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

// Processes whose working directory is `dir` (vorn's bundler child has
// vorn's), so a test can see that none was left behind.
int processesIn(const std::string& dir) {
  int n = 0;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    // Entries of /proc that start with a digit are processes; the others, such as "self", would
    // count a process twice or are no process at all.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the text is built from the returned length. A
    // process that ended meanwhile, or whose link may not be read, gives -1 and is passed over.
    // Only an exact match counts, not a process in a directory below.
    ssize_t len = readlink((std::string("/proc/") + e->d_name + "/cwd").c_str(), buf, sizeof buf);
    if (len > 0 && std::string(buf, len) == dir) n++;
  }
  closedir(d);
  return n;
}

// The cases share one project and run in order, each in a vorn process of its own that has to end
// by itself.
TEST(Status, OneShotTasks) {
  TempDir dir;
  dir.Write("src/ok.ts", "console.log('built');\n");
  dir.Write("src/broken.ts", "let x = ;\n");
  dir.Write("src/exit3.ts", "console.log('bye');\nprocess.exit(3);\n");
  dir.Write("src/throws.ts", "throw new Error('boom');\n");
  // A runtime ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
  dir.Write("src/killed.ts", "process.kill(process.pid, 'SIGKILL');\n");
  dir.Write(".vorn.yml", "run:\n  runtime: node\n  sourcemap: false\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    // Only the start of standard output is compared, so an empty text accepts any output and
    // leaves the status as the check.
    std::string outStart;
  } cases[] = {
      {{"--build", "src/ok.ts"}, 0, ""},
      {{"--build", "src/broken.ts"}, 1, "Build error: vorn :: build failed: "},
      // The sequence ends at the failed build: nothing runs after it.
      {{"--build", "--run", "src/broken.ts"}, 1, "Build error: vorn :: build failed: "},
      {{"--run", "src/broken.ts"}, 1, "Build error: vorn :: build failed: "},
      {{"--run", "src/ok.ts"}, 0, "built\n"},
      {{"--build", "--run", "src/ok.ts"}, 0, "built\n"},
      {{"--run", "src/exit3.ts"}, 3, "bye\n"},
      {{"--run", "src/throws.ts"}, 1, ""},
      {{"--run", "src/killed.ts"}, 128 + SIGKILL, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Result r = RunVorn(c.args, {.cwd = dir.Path()});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, c.outStart.size()), c.outStart);
  }
  // A runtime that cannot be started.
  dir.Write(".vorn.yml", "run:\n  runtime: no-such-runtime-here\n");
  // The same script ended with status 0 under node above, so the failure here comes from the
  // runtime's name alone.
  Result r = RunVorn({"--run", "src/ok.ts"}, {.cwd = dir.Path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("Error starting process: ", 0), 0u) << r.out;
}

TEST(Status, WatchThatCannotStartFailsEveryTask) {
  TempDir dir;
  dir.Write("src/index.ts", "console.log(1);\n");
  // The bracket in the pattern is never closed, so it is malformed whatever files exist. The free
  // port keeps a port conflict from being the reason that the server case fails.
  dir.Write(".vorn.yml", "watch:\n  paths:\n    - \"src/[a-\"\nserve:\n  port: " + std::to_string(FreePort()) + "\n");
  const std::string why =
      "failed to start watcher: failed to glob files: failed to match pattern: syntax error in pattern\n";
  struct Case {
    std::vector<std::string> args;
    std::string label;
  } cases[] = {
      {{"--build", "--watch", "src/index.ts"}, "Watch error: "},
      {{"--run", "--watch", "src/index.ts"}, "Watch error: "},
      {{"--serve", "src/index.ts"}, "Server watch error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Result r = RunVorn(c.args, {.cwd = dir.Path()});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    // The label and the reason are looked for as one text anywhere in the output, since a build or
    // a run may print before them.
    EXPECT_NE(r.out.find(c.label + why), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Serving on"), std::string::npos) << "no server without its watcher";
  }
}

TEST(Status, PortTakenStopsEverythingAndFails) {
  TempDir dir;
  // The port is held until the end of the test, when the destructor closes the socket, so vorn
  // meets it taken throughout.
  Listener taken;
  ASSERT_GT(taken.port, 0);
  dir.Write("src/index.ts", "console.log(1);\n");
  dir.Write("public/index.html", "<html>{{ js }}</html>\n");
  dir.Write(".vorn.yml", "serve:\n  port: " + std::to_string(taken.port) + "\n");
  // A server that stayed up in spite of the taken port would reach this limit and show as timed
  // out.
  Result r = RunVorn({"--serve", "src/index.ts"}, {.cwd = dir.Path()}, 20s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  // The standard logger writes to standard error, each line after a time
  // stamp; a port never bound is not announced.
  EXPECT_EQ(r.err.find("Serving on"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" vorn :: Server error: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("address already in use"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" vorn :: Port " + std::to_string(taken.port) + " is taken: choose another with --port N"),
            std::string::npos)
      << r.err;
  // The bundler child went with vorn.
  EXPECT_TRUE(Eventually([&] { return processesIn(dir.Path()) == 0; }, 5s));
}

TEST(KeepGoing, ServerStartsOnABrokenBuildAndRecovers) {
  TempDir dir;
  int port = FreePort();
  dir.Write("src/index.ts", "let x = ;\n");
  dir.Write("public/index.html", "<html>{{ js }}</html>\n");
  dir.Write(".vorn.yml", "serve:\n  port: " + std::to_string(port) + "\n");
  Process p(VornBinary(), {"--serve", "src/index.ts"}, {.cwd = dir.Path()});
  ASSERT_TRUE(p.WaitForErr("vorn :: Serving on")) << p.Out() << p.Err();
  // The two streams are read apart: standard output may come in later.
  ASSERT_TRUE(p.WaitForOut("Build before serve error: ")) << p.Out();
  EXPECT_EQ(p.Out().rfind("Build before serve error: vorn :: build failed: ", 0), 0u) << p.Out();
  Response r;
  // This stops at the first answer with any status but 0, so the next check is about what the
  // server says first, not about a 503 that turns up later.
  ASSERT_TRUE(Eventually([&] { return (r = Get(port, "/index.js")).status != 0; }));
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("vorn :: build failed: 1 error"), std::string::npos) << r.body;
  // Lines count from 1 and columns from 0: in "let x = ;" the semicolon has eight characters
  // before it, hence 1:8.
  EXPECT_NE(r.body.find("src/index.ts:1:8"), std::string::npos) << r.body;
  EXPECT_EQ(Get(port, "/").status, 200) << "the page is still served";

  // The fix is written again after each second without a 200, because a save made before the watch
  // is in place may go unnoticed.
  ASSERT_TRUE(Eventually([&] {
    dir.Write("src/index.ts", "console.log('fixed');\n");
    return Eventually([&] { return Get(port, "/index.js").status == 200; }, 1s);
  }));
  EXPECT_NE(Get(port, "/index.js").body.find("fixed"), std::string::npos);
  EXPECT_NE(Get(port, "/").body.find("index.js"), std::string::npos);

  p.Signal(SIGTERM);
  Result end = p.Wait();
  EXPECT_FALSE(end.timedOut);
  // Status 0 means that vorn handled the signal and ended in order; a death by SIGTERM would not
  // be a normal exit.
  EXPECT_EQ(end.status, 0);
}

TEST(KeepGoing, BuildWatchAndRunWatchBuildAgainAfterTheFix) {
  struct Case {
    std::vector<std::string> args;
    std::string label;
    // Each task shows the fix elsewhere, the build in the written bundle and the run in the
    // script's output, so the check gets both the project and the process.
    std::function<bool(const TempDir&, Process&)> fixed;
  } cases[] = {
      {{"--build", "--watch", "src/index.ts"},
       "Build error: ",
       [](const TempDir& d, Process&) {
         // The bundle does not exist while the build is broken, so its presence is tested before
         // it is read.
         return d.Exists("public/index.js") && d.Read("public/index.js").find("fixed") != std::string::npos;
       }},
      {{"--run", "--watch", "src/index.ts"},
       "Build error: ",
       [](const TempDir&, Process& p) { return p.Out().find("fixed\n") != std::string::npos; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A new project for each case keeps the bundle or the sources of one from satisfying the next.
    TempDir dir;
    dir.Write(".vorn.yml", "run:\n  runtime: node\n  sourcemap: false\n");
    dir.Write("src/index.ts", "let x = ;\n");
    Process p(VornBinary(), c.args, {.cwd = dir.Path()});
    ASSERT_TRUE(p.WaitForOut(c.label)) << p.Out();
    EXPECT_NE(p.Out().find("Unexpected \";\""), std::string::npos) << p.Out();
    // Still there; the fix (repeated until the watch has started) builds.
    ASSERT_TRUE(Eventually([&] {
      dir.Write("src/index.ts", "console.log('fixed');\n");
      return Eventually([&] { return c.fixed(dir, p); }, 1s);
    })) << p.Out();
    p.Signal(SIGINT);
    Result end = p.Wait();
    EXPECT_FALSE(end.timedOut);
    EXPECT_EQ(end.status, 0) << end.out;
  }
}

}  // namespace
}  // namespace vorn::e2e
