#include "internal/platform/proc/proc.h"
#include "internal/platform/testing/testing.h"

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace vorn::platform::proc {
namespace {

using namespace std::chrono_literals;

// Each child set-up is checked for both ways of starting one: posix_spawn,
// and the fork on the launcher thread that a death signal takes.
constexpr int kLaunches[] = {0, SIGTERM};

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// A scratch directory that is also the working directory, with PATH and the
// old working directory restored afterwards.
class ProcTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_{"proc"};
  void SetUp() override {
    dir_ = tmp_.Path();
    char* old = getcwd(nullptr, 0);
    oldCwd_ = old;
    free(old);
    const char* p = getenv("PATH");
    hadPath_ = p != nullptr;
    if (p) oldPath_ = p;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    mkdir("abs", 0755);
    mkdir("rel", 0755);
    writeFile("abs/tool", "#!/bin/sh\necho abs\n", 0755);
    writeFile("rel/tool", "#!/bin/sh\necho rel\n", 0755);
    writeFile("tool", "#!/bin/sh\necho dot\n", 0755);
  }
  void TearDown() override {
    if (hadPath_) {
      setenv("PATH", oldPath_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    (void)chdir(oldCwd_.c_str());
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)system(cmd.c_str());
  }

  // Runs the command with its standard output on a pipe; returns what it wrote.
  std::string output(Cmd c) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    c.Opts.Stdout = fds[1];
    Error err = c.Start();
    close(fds[1]);
    EXPECT_FALSE(err) << err.Text();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
    close(fds[0]);
    if (!err) {
      EXPECT_TRUE(c.WaitFor(5s));
    }
    return out;
  }

  std::string dir_, oldCwd_, oldPath_;
  bool hadPath_ = false;
};

TEST_F(ProcTest, LookPathRules) {
  struct Case {
    const char* path;
    const char* name;
    std::string want;  // a path, or the error text
    bool ok;
  } cases[] = {
      {"/nonexistent:ABS", "tool", "ABS/tool", true},
      {"ABS/", "tool", "ABS/tool", true},
      {"ABS", "missing", "exec: \"missing\": executable file not found in $PATH", false},
      // An empty element is the current directory, which is relative.
      {":ABS", "tool", "exec: \"tool\": cannot run executable found relative to current directory", false},
      {"ABS::", "tool", "ABS/tool", true},
      {"rel", "tool", "exec: \"tool\": cannot run executable found relative to current directory", false},
      {".", "tool", "exec: \"tool\": cannot run executable found relative to current directory", false},
      // The first match decides, as in a shell: no falling through to ABS.
      {"rel:ABS", "tool", "exec: \"tool\": cannot run executable found relative to current directory", false},
      // An empty PATH lists no directory, not the current one.
      {"", "tool", "exec: \"tool\": executable file not found in $PATH", false},
      {"ABS", "node --inspect", "exec: \"node --inspect\": executable file not found in $PATH", false},
      {"ABS", "a\"b\\c\n", "exec: \"a\\\"b\\\\c\\n\": executable file not found in $PATH", false},
  };
  for (const auto& c : cases) {
    std::string p = c.path;
    for (size_t i; (i = p.find("ABS")) != std::string::npos;) p.replace(i, 3, dir_ + "/abs");
    std::string want = c.want;
    for (size_t i; (i = want.find("ABS")) != std::string::npos;) want.replace(i, 3, dir_ + "/abs");
    setenv("PATH", p.c_str(), 1);
    auto got = LookPath(c.name);
    SCOPED_TRACE(std::string("PATH=") + c.path + " name=" + c.name);
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().Text(), want);
  }
  unsetenv("PATH");
  EXPECT_EQ(LookPath("tool").error().Text(), "exec: \"tool\": executable file not found in $PATH");
}

TEST_F(ProcTest, LookPathSkipsWhatCannotRun) {
  mkdir("a", 0755);
  mkdir("a/tool", 0755);  // a directory
  mkdir("b", 0755);
  writeFile("b/tool", "#!/bin/sh\n", 0644);
  std::string p = dir_ + "/a:" + dir_ + "/b:" + dir_ + "/abs";
  setenv("PATH", p.c_str(), 1);
  auto got = LookPath("tool");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, dir_ + "/abs/tool");
}

TEST_F(ProcTest, NamesWithSlashAreUsedAsGiven) {
  setenv("PATH", (dir_ + "/abs").c_str(), 1);
  EXPECT_EQ(output(Command("./tool", {})), "dot\n");
  EXPECT_EQ(output(Command("rel/tool", {})), "rel\n");
  EXPECT_EQ(output(Command("tool", {})), "abs\n");

  Cmd missing = Command("./missing", {});
  EXPECT_EQ(missing.Start().Text(), "fork/exec ./missing: no such file or directory");
  EXPECT_EQ(LookPath("./missing").error().Text(), "exec: \"./missing\": stat ./missing: no such file or directory");
}

TEST_F(ProcTest, StartErrors) {
  writeFile("plain", "#!/bin/sh\n", 0644);
  writeFile("noshebang", "\x7f garbage", 0755);
  struct Case {
    std::string name, want;
  } cases[] = {
      {"", "exec: no command"},
      {"no-such-tool-here", "exec: \"no-such-tool-here\": executable file not found in $PATH"},
      {"node --inspect", "exec: \"node --inspect\": executable file not found in $PATH"},
      {dir_ + "/plain", "fork/exec " + dir_ + "/plain: permission denied"},
      {dir_ + "/abs", "fork/exec " + dir_ + "/abs: permission denied"},
      {dir_ + "/noshebang", "fork/exec " + dir_ + "/noshebang: exec format error"},
  };
  for (int death : kLaunches) {
    for (const auto& c : cases) {
      Cmd cmd = Command(c.name, {"x"});
      cmd.Opts.DeathSignal = death;
      EXPECT_EQ(cmd.Start().Text(), c.want) << c.name << ", death signal " << death;
      EXPECT_EQ(cmd.Pid(), 0);
    }
  }
}

// The main thread starts its children itself while other threads hand
// theirs to the launcher: the two spawn at the same time, each child on a
// stack of its spawner's.
TEST_F(ProcTest, ChildrenStartedFromTwoThreadsAtOnceAllRun) {
  auto startMany = [](int n, int* good) {
    for (int i = 0; i < n; i++) {
      Cmd c = Command("/bin/sh", {"-c", "exit 7"});
      c.Opts.DeathSignal = SIGKILL;
      if (c.Start()) continue;
      if (c.Wait().Code == 7) (*good)++;
    }
  };
  int onMain = 0, onOther = 0;
  std::thread other(startMany, 150, &onOther);
  startMany(150, &onMain);
  other.join();
  EXPECT_EQ(onMain, 150);
  EXPECT_EQ(onOther, 150);
}

TEST_F(ProcTest, ArgumentsAreNotSplit) {
  EXPECT_EQ(output(Command("/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "", "$HOME", "*"})), "a b||$HOME|*|");
}

TEST_F(ProcTest, ChildInheritsEnvironmentAndDirectoryAndReadsNull) {
  setenv("VORN_PROC_TEST", "inherited value", 1);
  char* real = realpath(dir_.c_str(), nullptr);
  for (int death : kLaunches) {
    SCOPED_TRACE(death);
    Cmd cmd =
        Command("/bin/sh", {"-c", "pwd; echo \"$VORN_PROC_TEST\"; if read x; then echo \"$x\"; else echo eof; fi"});
    cmd.Opts.DeathSignal = death;
    EXPECT_EQ(output(cmd), std::string(real) + "\ninherited value\neof\n");
    // A descriptor of the caller's as its input instead.
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(write(in[1], "piped\n", 6), 6);
    close(in[1]);
    cmd = Command("/bin/sh", {"-c", "read x; echo \"$x\""});
    cmd.Opts.DeathSignal = death;
    cmd.Opts.Stdin = in[0];
    EXPECT_EQ(output(cmd), "piped\n");
    close(in[0]);
  }
  free(real);
  unsetenv("VORN_PROC_TEST");
}

TEST_F(ProcTest, ChildStartsWithCleanSignalsAndNoStrayDescriptors) {
  // What vorn's own set-up does to itself.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);
  int stray = open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(stray, 3);

  for (int death : kLaunches) {
    SCOPED_TRACE(death);
    Cmd cat = Command("/bin/cat", {"/proc/self/status"});
    cat.Opts.DeathSignal = death;
    std::string status = output(cat);
    Cmd sh =
        Command("/bin/sh", {"-c", "[ -e /proc/self/fd/" + std::to_string(stray) + " ] && echo open || echo closed"});
    sh.Opts.DeathSignal = death;
    EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
    // glibc leaves its two internal signals (32, 33) ignored in a spawned
    // child, which reinstalls its own handlers for them; the standard
    // signals must all be at their defaults.
    size_t at = status.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(std::stoull(status.substr(at + 8, 16), nullptr, 16) & 0x7fffffffULL, 0u) << status;
    EXPECT_EQ(output(sh), "closed\n");
  }
  close(stray);
  signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Under nohup vorn starts with SIGHUP ignored and leaves it so; its children
// keep it ignored too, or a closed terminal would end them.
TEST_F(ProcTest, AnIgnoredHangupStaysIgnored) {
  auto ignoredIn = [](int death) {
    Cmd cat = Command("/bin/cat", {"/proc/self/status"});
    cat.Opts.DeathSignal = death;
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    cat.Opts.Stdout = fds[1];
    EXPECT_FALSE(cat.Start());
    close(fds[1]);
    std::string status;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) status.append(buf, n);
    close(fds[0]);
    cat.Wait();
    size_t at = status.find("SigIgn:\t");
    return at != std::string::npos && (std::stoull(status.substr(at + 8, 16), nullptr, 16) & (1ULL << (SIGHUP - 1)));
  };
  for (int death : kLaunches) {
    SCOPED_TRACE(death);
    EXPECT_FALSE(ignoredIn(death));
    auto old = signal(SIGHUP, SIG_IGN);
    EXPECT_TRUE(ignoredIn(death));
    signal(SIGHUP, old);
  }
}

TEST_F(ProcTest, WaitReportsTheEnd) {
  Cmd c = Command("/bin/sh", {"-c", "exit 3"});
  std::atomic<bool> notified = false;
  c.OnExit = [&] { notified = true; };
  ASSERT_FALSE(c.Start());
  ExitStatus st = c.Wait();
  EXPECT_TRUE(st.Exited);
  EXPECT_EQ(st.Code, 3);
  EXPECT_TRUE(c.Done());
  // OnExit runs on the waiting thread after the reap, so it may trail Wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!notified && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(notified);
  EXPECT_TRUE(c.Start());  // a command runs once
}

TEST_F(ProcTest, StopTerminatesAndEscalates) {
  Cmd polite = Command("/bin/sleep", {"30"});
  ASSERT_FALSE(polite.Start());
  auto t0 = std::chrono::steady_clock::now();
  polite.Stop(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_EQ(polite.Wait().Signal, SIGTERM);

  // A child that ignores SIGTERM is killed after the grace period.
  Cmd stubborn = Command("/bin/sh", {"-c", "trap '' TERM; echo ready; exec sleep 30"});
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  stubborn.Opts.Stdout = fds[1];
  ASSERT_FALSE(stubborn.Start());
  close(fds[1]);
  char buf[16];
  ASSERT_GT(read(fds[0], buf, sizeof buf), 0);  // the trap is in place
  close(fds[0]);
  stubborn.Stop(200ms);
  EXPECT_TRUE(stubborn.Done());
  EXPECT_EQ(stubborn.Wait().Signal, SIGKILL);

  // Signalling a reaped child is a no-op rather than a shot at a reused pid.
  stubborn.Signal(SIGKILL);
  stubborn.Stop(10ms);
}

bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Run by DeathSignalReachesTheChildWhenTheParentDies in a process of its
// own: starts a sleeper with a death signal from a thread that ends at
// once and one from the main thread (which starts it without the
// launcher), prints their pids, and leaves without stopping them.
TEST(ProcHelper, DISABLED_StartASleeperAndLeave) {
  auto start = [] {
    Cmd c = Command("/bin/sleep", {"30"});
    c.Opts.DeathSignal = SIGTERM;
    c.Opts.Stdout = DevNull;
    EXPECT_FALSE(c.Start());
    return c.Pid();
  };
  pid_t fromThread = 0;
  std::thread([&] { fromThread = start(); }).join();
  pid_t fromMain = start();
  // The thread that asked for the start is gone; the sleeper is not.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(alive(fromThread));
  ASSERT_TRUE(alive(fromMain));
  printf("sleepers %d %d\n", static_cast<int>(fromThread), static_cast<int>(fromMain));
  fflush(stdout);
  _exit(0);
}

TEST_F(ProcTest, DeathSignalReachesTheChildWhenTheParentDies) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::string out = output(
      Command(self, {"--gtest_filter=ProcHelper.DISABLED_StartASleeperAndLeave", "--gtest_also_run_disabled_tests"}));
  size_t line = out.find("sleepers ");
  ASSERT_NE(line, std::string::npos) << out;
  int fromThread = 0, fromMain = 0;
  ASSERT_EQ(std::sscanf(out.c_str() + line, "sleepers %d %d", &fromThread, &fromMain), 2) << out;
  for (pid_t sleeper : {fromThread, fromMain}) {
    ASSERT_GT(sleeper, 0) << out;
    EXPECT_TRUE(testutil::Eventually([&] { return !alive(sleeper); }, 1s)) << sleeper;
    if (alive(sleeper)) kill(sleeper, SIGKILL);
  }
}

// OutputOf: what the child printed and how it ended, a bound that kills a
// child which does not end, and the start's own error.
TEST_F(ProcTest, OutputOfReadsBoundsAndReports) {
  auto ok = OutputOf(Command("/bin/sh", {"-c", "echo out; echo err >&2; exit 4"}), 5s);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Stdout, "out\n");
  EXPECT_TRUE(ok->Status.Exited);
  EXPECT_EQ(ok->Status.Code, 4);

  auto t0 = std::chrono::steady_clock::now();
  auto slow = OutputOf(Command("/bin/sleep", {"30"}), 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(errors::Kind::Timeout)) << slow.error().Text();
  // Output closed early, the child lingering: the bound still holds.
  auto closed = OutputOf(Command("/bin/sh", {"-c", "exec >&-; exec sleep 30"}), 200ms);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(errors::Kind::Timeout));

  auto missing = OutputOf(Command("/nonexistent/tool", {}), 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT) << missing.error().Text();
}

// The options: standard input from a descriptor, an environment of the
// caller's choosing, and a process group that SignalGroup reaches whole.
TEST_F(ProcTest, OptionsInputEnvironmentAndGroup) {
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(write(in[1], "given\n", 6), 6);
  close(in[1]);
  Cmd reads = Command("/bin/sh", {"-c", "read x; echo \"$x|$ONLY|${HOME-unset}\""});
  reads.Opts.Stdin = in[0];
  reads.Opts.Env = std::vector<std::string>{"ONLY=this", "PATH=/bin:/usr/bin"};
  EXPECT_EQ(output(reads), "given|this|unset\n");
  close(in[0]);

  Cmd leader = Command("/bin/sh", {"-c", "sleep 30 & echo $!; wait"});
  leader.Opts.NewGroup = true;
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  leader.Opts.Stdout = out[1];
  ASSERT_FALSE(leader.Start());
  close(out[1]);
  char buf[32] = {};
  ASSERT_GT(read(out[0], buf, sizeof buf - 1), 0);
  close(out[0]);
  pid_t grandchild = std::atoi(buf);
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(getpgid(grandchild), leader.Pid());  // the child leads its own group
  leader.SignalGroup(SIGKILL);
  EXPECT_TRUE(leader.WaitFor(5s));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (kill(grandchild, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_NE(kill(grandchild, 0), 0) << "the group's other member survived";
  leader.SignalGroup(SIGKILL);  // reaped: a no-op
}

}  // namespace
}  // namespace vorn::platform::proc
