/*
 * Exercises the runner end to end: most tests build a small script in a scratch directory, start a
 * real node process on it and judge the result from outside. What the script and vorn print is
 * caught by pointing fd 1 at a file, which can also be polled while a run is still going. Tests
 * that stop a run start it on a second thread, wait until its first output reaches that file, and
 * only then call Stop or Interrupt. Clean-up is checked by listing what is left in src and by
 * counting live child processes through /proc.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/testing/testing.h"
#include "internal/vorn/builder.h"
#include "internal/vorn/mode.h"
#include "internal/vorn/runner.h"
#include "internal/vorn/test_files.h"

namespace vorn {
namespace {

using testfiles::readFile;
using testfiles::writeFile;

using namespace std::chrono_literals;

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

using testutil::Eventually;

TEST(TempFilePath, BesideTheEntryAndCleaned) {
  struct Case {
    std::string entry, prefix;
  } cases[] = {
      {"src/index.ts", "src/"},       {"main.ts", ""},   {"./main.ts", ""},
      {"a//b/./c.ts", "a/b/"},        {"a/../x.ts", ""}, {"../p/x.ts", "../p/"},
      {"/abs/dir/x.ts", "/abs/dir/"}, {"/x.ts", "/"},    {"src/", "src/"},
  };
  for (const auto& c : cases) {
    // The clock is read on both sides of the call, so the number in the name must lie between the
    // two readings.
    auto before = std::chrono::system_clock::now();
    std::string got = newTempFilePath(c.entry);
    auto after = std::chrono::system_clock::now();
    SCOPED_TRACE(c.entry + " -> " + got);
    // The 5 is the length of "vorn-": for "a//b/./c.ts" the cleaned prefix "a/b/" has 4
    // characters, so the first 9 must be "a/b/vorn-". This is an ASSERT because the substr below
    // relies on the name being at least as long as the prefix.
    ASSERT_EQ(got.substr(0, c.prefix.size() + 5), c.prefix + "vorn-");
    std::smatch m;
    std::string name = got.substr(c.prefix.size());
    ASSERT_TRUE(std::regex_match(name, m, std::regex("vorn-([0-9]+)\\.mjs")));
    long long ns = std::stoll(m[1]);
    EXPECT_GE(ns, std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
    EXPECT_LE(ns, std::chrono::duration_cast<std::chrono::nanoseconds>(after.time_since_epoch()).count());
  }
}

TEST(ScriptArgs, WhatFollowsTheEntryPoint) {
  using V = std::vector<std::string>;
  struct Case {
    V positionals, want;
  } cases[] = {
      {{}, {}},
      {{"src/tool.ts"}, {}},
      {{"src/tool.ts", "a", "b c", "--flag"}, {"a", "b c", "--flag"}},
      {{"src/tool.ts", "--", "a"}, {"a"}},
      {{"src/tool.ts", "--"}, {}},
      {{"src/tool.ts", "--", "--", "a"}, {"--", "a"}},  // only the first is vorn's
      {{"src/tool.ts", "a", "--", "b"}, {"a", "--", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ScriptArgs(c.positionals), c.want) << testing::PrintToString(c.positionals);
}

// Standard output (fd 1, which the script shares) into a file while alive.
class StdoutCapture {
 public:
  // The flush comes first, so text already buffered still goes to the old target. dup2 leaves fd 1
  // without the close-on-exec flag, which is how a child started later inherits the file; the
  // descriptor from open is not needed after that. O_APPEND puts each write at the end of the
  // file, whichever process makes it.
  explicit StdoutCapture(std::string path) : path_(std::move(path)) {
    fflush(stdout);
    saved_ = dup(1);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutCapture() { restore(); }
  // Flushes before switching back, so that buffered text lands in the file and not on the real
  // output. Setting saved_ to -1 makes a second call, such as the destructor's, do nothing.
  void restore() {
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  // Reads the file by its path, so it works during a capture as well as after it. Text still in
  // this process's stdio buffer shows only once it has been flushed.
  std::string Text() const { return readFile(path_); }

 private:
  std::string path_;
  int saved_ = -1;
};

// A project in a scratch directory that is also the working directory.
class RunnerTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_{"runner"};
  void SetUp() override {
    dir_ = tmp_.Path();
    char* old = getcwd(nullptr, 0);
    oldCwd_ = old;
    free(old);
    // The tests use relative paths such as "src/index.ts", so going on after a failed chdir would
    // write into the wrong directory.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    mkdir("src", 0755);
    // The built-in defaults, one loader map shared by every section.
    cfg_ = std::make_shared<config::Config>();
    auto loaders = std::make_shared<config::LoaderMap>();
    cfg_->Common.Loader = loaders;
    cfg_->Serve = std::make_shared<config::ServeConfig>();
    cfg_->Build = std::make_shared<config::BuildConfig>();
    cfg_->Run = std::make_shared<config::RunConfig>();
    cfg_->Watch = std::make_shared<config::WatchConfig>();
    cfg_->Serve->Common.Loader = cfg_->Build->Common.Loader = cfg_->Run->Common.Loader = loaders;
  }
  // Leaves the scratch directory before deleting it, so the next test does not start in a working
  // directory that is gone.
  void TearDown() override {
    (void)chdir(oldCwd_.c_str());
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)system(cmd.c_str());
  }

  // The runner and its builder share cfg_, so a test sets the fields it needs, such as Runtime or
  // Sourcemap, before calling this.
  std::shared_ptr<Runner> makeRunner(const std::string& entry = "src/index.ts") {
    return NewRunner(cfg_, NewBuilder(cfg_, entry), entry);
  }

  // The files in src other than the sources the test wrote.
  std::vector<std::string> leftovers() {
    // Tests keep their other files, such as out.txt and marker.sh, outside src, so they do not
    // count as left behind. The list is also empty when src cannot be opened.
    std::vector<std::string> out;
    DIR* d = opendir("src");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "index.ts") out.push_back(n);
    }
    closedir(d);
    return out;
  }

  std::string dir_, oldCwd_;
  std::shared_ptr<config::Config> cfg_;
};

// Prints what the child sees: its argument, directory, an inherited variable
// and whether standard input is at its end.
const char* probeScript = R"(
const chunks: string[] = [];
process.stdin.on("data", (c) => chunks.push(String(c)));
process.stdin.on("end", () => {
  console.log(JSON.stringify({
    arg: process.argv[2] === undefined ? process.argv[1] : "extra",
    cwd: process.cwd(),
    env: process.env.VORN_RUNNER_TEST,
    stdin: chunks.join("") === "" ? "eof" : "data",
  }));
});
)";

TEST_F(RunnerTest, RunsTheModuleAndRemovesIt) {
  writeFile("src/index.ts", probeScript);
  setenv("VORN_RUNNER_TEST", "from the parent", 1);
  auto r = makeRunner();
  ASSERT_EQ(r->TempFilePath.rfind("src/vorn-", 0), 0u) << r->TempFilePath;
  std::string path = r->TempFilePath;
  StdoutCapture out(dir_ + "/out.txt");
  r->Run("src/index.ts");
  r->Run("src/index.ts");  // the same path on every run
  out.restore();
  unsetenv("VORN_RUNNER_TEST");

  // The script reports its directory with symbolic links resolved, so the expected text needs the
  // real path too, in case the scratch directory is reached through a link.
  char* real = realpath(dir_.c_str(), nullptr);
  std::string want = std::string("{\"arg\":\"") + real + "/" + path + "\",\"cwd\":\"" + real +
                     "\",\"env\":\"from the parent\",\"stdin\":\"eof\"}\n";
  free(real);
  // Both runs append to the one capture, so the same line is expected twice, with the same module
  // path in each.
  EXPECT_EQ(out.Text(), want + want);
  EXPECT_EQ(r->TempFilePath, path);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});  // neither the module nor its map
}

TEST_F(RunnerTest, MapIsRemovedOnlyWhenMapsAreOn) {
  writeFile("src/index.ts", "console.log('hi')\n");
  cfg_->Run->Common.Sourcemap = false;
  auto r = makeRunner();
  // Planted after the runner exists, since its name derives from TempFilePath. With source maps
  // off the run writes no map, so a file of that name must survive the clean-up.
  writeFile(r->TempFilePath + ".map", "not ours to remove");
  StdoutCapture out(dir_ + "/out.txt");
  r->Run("src/index.ts");
  out.restore();
  EXPECT_EQ(out.Text(), "hi\n");
  EXPECT_FALSE(exists(r->TempFilePath));
  EXPECT_TRUE(exists(r->TempFilePath + ".map"));
}

TEST_F(RunnerTest, FailingScriptIsSilent) {
  writeFile("src/index.ts", "console.log('before'); process.exit(1);\n");
  auto r = makeRunner();
  StdoutCapture out(dir_ + "/out.txt");
  EXPECT_EQ(r->Run("src/index.ts"), 1);
  out.restore();
  // The exact comparison shows that without Watching vorn adds no line of its own about the
  // failure; the status alone carries it.
  EXPECT_EQ(out.Text(), "before\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(RunnerTest, RunReturnsTheExitStatus) {
  // A script ended by a signal gives 128 plus its number: SIGKILL gives 137 and SIGTERM 143. A
  // SIGTERM the script sends itself is therefore not taken for an interrupted run, which would
  // give 0.
  struct Case {
    std::string script, runtime;
    int want;
  } cases[] = {
      {"console.log('ok')", "node", 0},
      {"process.exit(3)", "node", 3},
      {"throw new Error('boom')", "node", 1},
      {"process.kill(process.pid, 'SIGKILL')", "node", 128 + 9},
      {"process.kill(process.pid, 'SIGTERM')", "node", 128 + 15},
      {"let x = ;", "node", 1},                             // build error
      {"console.log('never')", "no-such-runtime-here", 1},  // cannot start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    writeFile("src/index.ts", c.script + "\n");
    cfg_->Run->Runtime = c.runtime;
    auto r = makeRunner();
    StdoutCapture out(dir_ + "/out.txt");
    EXPECT_EQ(r->Run("src/index.ts"), c.want);
    out.restore();
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(RunnerTest, BuildErrorStartsNothingAndLeavesNothing) {
  writeFile("src/index.ts", "let x = ;\n");
  // A runtime that would leave a mark if it were ever started.
  writeFile("marker.sh", "#!/bin/sh\ntouch \"" + dir_ + "/started\"\n");
  // Without the execute bit the script could not start at all, and the absence of its mark would
  // prove nothing.
  chmod("marker.sh", 0755);
  cfg_->Run->Runtime = dir_ + "/marker.sh";
  auto r = makeRunner();
  StdoutCapture out(dir_ + "/out.txt");
  r->Run("src/index.ts");
  out.restore();
  EXPECT_EQ(out.Text().rfind("Build error: ", 0), 0u) << out.Text();
  EXPECT_NE(out.Text().find("Unexpected \";\""), std::string::npos) << out.Text();
  EXPECT_FALSE(exists(dir_ + "/started"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(RunnerTest, StartFailuresAreReportedAndCleanedUp) {
  writeFile("src/index.ts", "console.log('never')\n");
  writeFile("plain.js", "");
  // The runtime is taken as one program name and not split at spaces, so "node --inspect" is
  // looked up whole. A name with a slash skips the search in $PATH and fails at exec instead. In
  // each case the module has already been built and must still be removed.
  struct Case {
    std::string runtime, want;
  } cases[] = {
      {"node --inspect", "Error starting process: exec: \"node --inspect\": executable file not found in $PATH\n"},
      {"", "Error starting process: exec: no command\n"},
      {"./plain.js", "Error starting process: fork/exec ./plain.js: permission denied\n"},
  };
  for (const auto& c : cases) {
    cfg_->Run->Runtime = c.runtime;
    auto r = makeRunner();
    StdoutCapture out(dir_ + "/out.txt");
    r->Run("src/index.ts");
    out.restore();
    EXPECT_EQ(out.Text(), c.want);
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.runtime;
  }
}

TEST_F(RunnerTest, UnderWatchEachEndIsReported) {
  const std::string tail = ", waiting for changes\n";
  struct Case {
    std::string script, runtime, want;
  } cases[] = {
      {"console.log('ok')", "node", "ok\nvorn :: script exited with status 0" + tail},
      {"process.exit(3)", "node", "vorn :: script exited with status 3" + tail},
      {"process.kill(process.pid, 'SIGKILL')", "node", "vorn :: script killed by signal SIGKILL (9)" + tail},
      {"console.log('never')", "no-such-runtime-here",
       "Error starting process: exec: \"no-such-runtime-here\": executable file not found in $PATH\n"
       "vorn :: the runtime did not start" +
           tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    writeFile("src/index.ts", c.script + "\n");
    cfg_->Run->Runtime = c.runtime;
    auto r = makeRunner();
    r->Watching = true;
    StdoutCapture out(dir_ + "/out.txt");
    r->Run("src/index.ts");
    out.restore();
    EXPECT_EQ(out.Text(), c.want);
  }

  // A build error says so; a run stopped by a change says nothing, since
  // the next run follows at once.
  cfg_->Run->Runtime = "node";
  writeFile("src/index.ts", "let x = ;\n");
  auto r = makeRunner();
  r->Watching = true;
  StdoutCapture out(dir_ + "/out.txt");
  r->Run("src/index.ts");
  writeFile("src/index.ts", "console.log('start'); setInterval(() => {}, 1000);\n");
  std::thread run([&] { r->Run("src/index.ts"); });
  // The result is kept and asserted only after the join: leaving the test here would destroy a
  // thread that is still joinable, which terminates the process.
  bool started = Eventually([&] { return out.Text().find("start\n") != std::string::npos; });
  r->Stop();
  run.join();
  out.restore();
  ASSERT_TRUE(started);
  std::string text = out.Text();
  // Nothing may follow "start", so the stopped run has added no line, while the failed build
  // before it has added its own.
  EXPECT_TRUE(text.ends_with("\nvorn :: build failed" + tail + "start\n")) << text;
}

// Children of this process (any thread) running the given module, zombies
// excluded.
int liveChildrenRunning(const std::string& module) {
  // The kernel lists children under the thread that created them, and runs happen on several
  // threads, so every task of this process is visited. The -1 for an unreadable /proc equals no
  // count a test expects, so it cannot pass for "none alive".
  int n = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (dirent* t = readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    std::istringstream kids(readFile(std::string("/proc/self/task/") + t->d_name + "/children"));
    std::string pid;
    while (kids >> pid) {
      std::string cmdline = readFile("/proc/" + pid + "/cmdline");
      std::string stat = readFile("/proc/" + pid + "/stat");
      // The stat line reads "42 (node) Z ...", and the name in parentheses may itself hold spaces
      // or parentheses. The search therefore takes the last one: here it is at index 8, and the
      // state letter two further on, at 10.
      size_t paren = stat.rfind(')');
      bool zombie = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
      if (!zombie && cmdline.find(module) != std::string::npos) n++;
    }
  }
  closedir(tasks);
  return n;
}

// The interval keeps node's event loop busy, so this script ends only when it is stopped. Each
// start prints one "start" line, which tests wait for and count.
const char* longScript = R"(
console.log("start " + process.pid);
setInterval(() => {}, 1000);
)";

TEST_F(RunnerTest, StopEndsTheScriptAndEscalates) {
  // The handler is installed before "start" is printed, so once that text is seen, SIGTERM can no
  // longer end the script and only SIGKILL will.
  writeFile("src/index.ts", "process.on('SIGTERM', () => console.log('ignored TERM'));\n" + std::string(longScript));
  auto r = makeRunner();
  StdoutCapture out(dir_ + "/out.txt");
  std::thread run([&] { r->Run("src/index.ts"); });
  bool started = Eventually([&] { return out.Text().find("start ") != std::string::npos; });
  auto t0 = std::chrono::steady_clock::now();
  r->Stop();
  run.join();
  auto took = std::chrono::steady_clock::now() - t0;
  out.restore();
  ASSERT_TRUE(started);
  EXPECT_NE(out.Text().find("ignored TERM"), std::string::npos) << out.Text();
  EXPECT_GE(took, 1500ms);  // the grace before SIGKILL
  EXPECT_LT(took, 8s);
  EXPECT_EQ(liveChildrenRunning(r->TempFilePath), 0);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // A stop that came before a run does not touch it.
  writeFile("src/index.ts", "console.log('later run')\n");
  r->Stop();
  StdoutCapture again(dir_ + "/out2.txt");
  r->Run("src/index.ts");
  again.restore();
  EXPECT_EQ(again.Text(), "later run\n");
}

TEST_F(RunnerTest, InterruptStopsTheRunAndAllLaterOnes) {
  writeFile("src/index.ts", longScript);
  auto r = makeRunner();
  StdoutCapture out(dir_ + "/out.txt");
  // Written by the run thread and read only after the join, so it needs no lock; -1 would show
  // that it was never set.
  int status = -1;
  std::thread run([&] { status = r->Run("src/index.ts"); });
  bool started = Eventually([&] { return out.Text().find("start ") != std::string::npos; });
  r->Interrupt();
  run.join();
  EXPECT_EQ(status, 0);  // vorn was asked to stop: not the script's failure
  EXPECT_TRUE(r->Interrupted());
  r->WaitInterrupt();  // returns at once now

  // A rebuild may still write the module after the interrupt: the refused
  // run and Finish remove it, and nothing more is written.
  writeFile(r->TempFilePath, "console.log('stale')");
  r->Rerun("src/index.ts");
  EXPECT_FALSE(exists(r->TempFilePath));
  writeFile(r->TempFilePath, "console.log('stale')");
  writeFile(r->TempFilePath + ".map", "{}");
  r->Finish(1s);
  out.restore();
  ASSERT_TRUE(started);
  std::string text = out.Text();
  // The single line is the first run's "start"; the refused Rerun has neither run the stale module
  // nor cleared the screen.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.find("\033[H\033[2J"), std::string::npos);
  EXPECT_EQ(liveChildrenRunning(r->TempFilePath), 0);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The watcher's shape: onChange on an event thread, rebuild and callback
// serialised on one worker. Rapid changes must never leave two scripts
// alive, and the last change must be followed by a run.
TEST_F(RunnerTest, RapidChangesKeepOneChildAndRunAfterTheLast) {
  writeFile("src/index.ts", longScript);
  auto r = makeRunner();
  StdoutCapture out(dir_ + "/out.txt");
  auto starts = [&] {
    std::string t = out.Text();
    size_t n = 0;
    // Each search resumes one character past the last match: "start 12\nstart 15\n" matches at 0
    // and 9, giving 2.
    for (size_t at = 0; (at = t.find("start ", at)) != std::string::npos; at++) n++;
    return n;
  };

  std::mutex mu;
  std::condition_variable cv;
  bool dirty = false, done = false;
  std::thread worker([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return dirty || done; });
      if (done) return;
      // Cleared before the run and with the lock released during it, so a change that arrives
      // meanwhile sets the flag again and brings another run. Several changes during one run
      // collapse into one.
      dirty = false;
      lock.unlock();
      r->Rerun("src/index.ts");
      lock.lock();
    }
  });
  std::atomic<bool> watching{true};
  std::atomic<int> most{0};
  std::thread monitor([&] {
    while (watching) {
      int n = liveChildrenRunning(r->TempFilePath);
      if (n > most) most = n;
      std::this_thread::sleep_for(2ms);
    }
  });
  auto change = [&] {
    // Stop must come before the flag is set. The other way round, the worker could begin the new
    // run first and Stop would end it, leaving no run after the last change.
    r->Stop();
    {
      std::lock_guard lock(mu);
      dirty = true;
    }
    cv.notify_one();
  };

  change();
  ASSERT_TRUE(Eventually([&] { return starts() >= 1; }));
  // Changes at all sorts of moments: mid-build, mid-start, mid-run.
  for (int i = 0; i < 12; i++) {
    change();
    // The pauses spread unevenly over 0 to 148 ms: 0, 37, 74, 111, 148, then 185 wraps to 25.
    std::this_thread::sleep_for(std::chrono::milliseconds((i * 37) % 160));
  }
  // The last change brings new code: it must be run.
  writeFile("src/index.ts", "console.log('final');\n" + std::string(longScript));
  change();
  bool ranAfterLast = Eventually([&] { return out.Text().find("final\n") != std::string::npos; });
  // ...and stays up, alone, until stopped.
  bool oneAlive = Eventually([&] { return liveChildrenRunning(r->TempFilePath) == 1; });

  // Comes before the worker is told to finish: the worker sits in Rerun until the script ends, and
  // this script does not end by itself.
  r->Interrupt();
  {
    // Taking the lock keeps the change from falling between the worker's check of its condition
    // and its going to sleep, where the wake-up would be lost.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  worker.join();
  r->Finish(5s);
  watching = false;
  monitor.join();
  out.restore();

  EXPECT_TRUE(ranAfterLast);
  EXPECT_TRUE(oneAlive);
  std::string text = out.Text();
  EXPECT_LT(text.find("start "), text.find("final\n"));  // the first script was replaced, not waited for
  // Exactly 1 says two things: no sample saw two scripts alive, and the monitor did see at least
  // one.
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(liveChildrenRunning(r->TempFilePath), 0);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorn
