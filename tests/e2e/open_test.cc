// --open and serve.open: the served URL goes to $BROWSER (or xdg-open) as
// one argument, once the server listens; a browser that fails is one line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "tests/e2e/harness.h"

namespace vorn::e2e {
namespace {

// A "browser" that records its arguments, one per line, and whether the
// server answered when it was started.
const char* kRecorder =
    "#!/bin/sh\n"
    "out=\"$(dirname \"$0\")/opened\"\n"
    "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$out\"; done\n";

// The finished server's result with its stderr, and the recorder's text, which is empty when no
// browser ran.
struct Served {
  Result end;
  std::string opened;
};

// Sets up a project in dir, serves it with the recorder as a possible browser, stops it with
// SIGINT and returns what was recorded. waitForOpen picks the proof: wait for the recorder's file,
// or give an unwanted browser time to show up.
Served serveWith(const TempDir& dir, const std::vector<std::string>& flags, const std::string& yml,
                 const std::string& browser, bool waitForOpen) {
  int port = FreePort();
  dir.Write("src/index.ts", "console.log(1);\n");
  dir.Write("public/index.html", "<p>{{ js }}</p>\n");
  // yml continues the serve mapping, so its lines need the same two-space indent, as in "  open:
  // true\n".
  dir.Write(".vorn.yml", "serve:\n  port: " + std::to_string(port) + "\n" + yml);
  dir.Write("bin/browser", kRecorder);
  ::chmod((dir / "bin/browser").c_str(), 0755);
  // This list takes the place of the test's environment, so a BROWSER set on the machine does not
  // reach vorn.
  std::vector<std::string> env{"PATH=" + std::string(std::getenv("PATH"))};
  if (!browser.empty()) env.push_back("BROWSER=" + browser);
  std::vector<std::string> args{"--serve"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back("src/index.ts");
  Process p(VornBinary(), args, {.cwd = dir.Path(), .env = env});
  EXPECT_TRUE(p.WaitForErr("Serving on", 20s)) << p.Err();
  if (waitForOpen) {
    EXPECT_TRUE(Eventually([&] { return dir.Exists("bin/opened"); }, 10s)) << p.Err();
  } else {
    // The pause only means something once the server answers, since a browser is due only after it
    // listens.
    EXPECT_TRUE(Eventually([&] { return Get(port, "/").status == 200; }));
    std::this_thread::sleep_for(300ms);  // time for a browser that should not come
  }
  p.Signal(SIGINT);
  // Braced initializers are evaluated left to right, so the process has ended before the
  // recorder's file is read.
  Served s{p.Wait(), dir.Exists("bin/opened") ? dir.Read("bin/opened") : ""};
  s.end.err = p.Err();
  EXPECT_EQ(s.end.status, 0) << s.end.err;
  // The URL the start-up line names.
  EXPECT_NE(s.end.err.find("Serving on http://localhost:" + std::to_string(port)), std::string::npos);
  return s;
}

TEST(Open, TheServedURLGoesToTheBrowserAsOneArgument) {
  struct {
    std::vector<std::string> flags;
    // PORT in want is a placeholder, filled in below because the port is chosen only inside
    // serveWith.
    std::string yml, browserArgs, want;
  } cases[] = {
      {{"--open"}, "", "", "[http://localhost:PORT]\n"},
      {{}, "  open: true\n", " --new-window", "[--new-window]\n[http://localhost:PORT]\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The / binds before the +, so BROWSER becomes "<dir>/bin/browser --new-window"; the recorder
    // must see that flag as its own argument, ahead of the URL.
    Served s = serveWith(dir, c.flags, c.yml, dir / "bin/browser" + c.browserArgs, true);
    // "localhost:" has 10 characters, so the text starts at the port, and the next line cuts it at
    // the first non-digit: "40123\n..." becomes "40123".
    std::string port = s.end.err.substr(s.end.err.find("localhost:") + 10);
    port.resize(port.find_first_not_of("0123456789"));
    std::string want = c.want;
    want.replace(want.find("PORT"), 4, port);
    EXPECT_EQ(s.opened, want) << s.end.err;
  }
  // Without either, nothing is opened; --open=false wins over the file.
  TempDir quiet;
  // Each quiet run gets a fresh directory, because a bin/opened left by an earlier run would be
  // read as its own.
  EXPECT_EQ(serveWith(quiet, {}, "", quiet / "bin/browser", false).opened, "");
  TempDir off;
  EXPECT_EQ(serveWith(off, {"--open=false"}, "  open: true\n", off / "bin/browser", false).opened, "");
}

// A restart for an edit of the configuration keeps the tab it has.
TEST(Open, ARestartDoesNotOpenAgain) {
  TempDir dir;
  int port = FreePort();
  dir.Write("src/index.ts", "console.log(1);\n");
  dir.Write("public/index.html", "<p>{{ js }}</p>\n");
  const std::string yml = "serve:\n  port: " + std::to_string(port) + "\n  open: true\n";
  dir.Write(".vorn.yml", yml);
  dir.Write("bin/browser", kRecorder);
  ::chmod((dir / "bin/browser").c_str(), 0755);
  Process p(
      VornBinary(), {"--serve", "src/index.ts"},
      {.cwd = dir.Path(),
       .env = std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH")), "BROWSER=" + dir / "bin/browser"}});
  // The first open must be on record before the edit, or it could not be told from one caused by
  // the restart.
  ASSERT_TRUE(Eventually([&] { return dir.Exists("bin/opened"); }, 20s)) << p.Err();
  dir.Write(".vorn.yml", yml + "minify: true\n");
  // Waiting for this line first keeps the poll below from being satisfied by the server before its
  // restart.
  ASSERT_TRUE(p.WaitForErr("restarting", 20s)) << p.Err();
  ASSERT_TRUE(Eventually([&] { return Get(port, "/").status == 200; })) << p.Err();
  std::this_thread::sleep_for(300ms);
  // The recorder appends, so a second open would add a line and break this exact match.
  EXPECT_EQ(dir.Read("bin/opened"), "[http://localhost:" + std::to_string(port) + "]\n") << p.Err();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait().status, 0) << p.Err();
}

TEST(Open, ABrowserThatFailsIsOneLineAndTheServerGoesOn) {
  struct {
    // The first browser cannot be started at all; the second starts and exits with status 1. Each
    // has its own message.
    std::string browser, line;
  } cases[] = {
      {"/nonexistent/browser", "vorn :: Could not open a browser: fork/exec /nonexistent/browser: no such file"},
      {"false", "vorn :: Could not open a browser: false exited with status 1 (set BROWSER to choose one)\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    int port = FreePort();
    dir.Write("src/index.ts", "console.log(1);\n");
    dir.Write("public/index.html", "<p>{{ js }}</p>\n");
    dir.Write(".vorn.yml", "serve:\n  port: " + std::to_string(port) + "\n");
    Process p(VornBinary(), {"--serve", "--open", "src/index.ts"},
              {.cwd = dir.Path(),
               .env = std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH")), "BROWSER=" + c.browser}});
    EXPECT_TRUE(p.WaitForErr("Could not open a browser", 20s)) << p.Err();
    EXPECT_NE(p.Err().find(c.line), std::string::npos) << p.Err();
    EXPECT_EQ(Get(port, "/").status, 200);
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait().status, 0) << p.Err();
  }
}

}  // namespace
}  // namespace vorn::e2e
