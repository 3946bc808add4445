// The watcher against real files, real inotify and, for StartWatch, the real
// bundler. Pattern expansion works below the working directory, so each test
// changes into its own temp project first (before any thread starts) and
// back at the end.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/fspath/fspath.h"
#include "internal/platform/testing/testing.h"
#include "internal/vorn/builder.h"
#include "internal/vorn/mode.h"
#include "internal/vorn/seams.h"
#include "internal/vorn/test_files.h"
#include "internal/vorn/watcher.h"

namespace vorn {
namespace {

using testfiles::readFile;
using testfiles::writeFile;

namespace fs = std::filesystem;
namespace esb = platform::esbuild;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using testutil::Eventually;

// Standard output goes to a file while a test runs, so the messages the
// watcher prints can be checked; they are replayed at the end.
class StdoutCapture {
 public:
  StdoutCapture() {
    char tmpl[] = "/tmp/vorn-stdout-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    fflush(stdout);
    saved_ = dup(1);
    dup2(fd_, 1);
  }
  ~StdoutCapture() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    std::string text = Text();
    if (!text.empty() && write(1, text.data(), text.size()) < 0) {
    }
    close(fd_);
    unlink(path_.c_str());
  }
  std::string Text() const { return readFile(path_); }

 private:
  int fd_ = -1, saved_ = -1;
  std::string path_;
};

class WatcherTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_{"watcher"};
  void SetUp() override {
    dir_ = tmp_.Path();
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    for (auto& w : started_) EXPECT_FALSE(w->Close());
    fs::current_path(old_);
  }
  static void Put(const std::string& rel, const std::string& text) {
    fs::path p(rel);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::shared_ptr<Watcher> New(const std::vector<std::string>& paths) {
    auto w = NewWatcher(paths, DefaultSeams());
    EXPECT_TRUE(w.has_value()) << w.error().Text();
    return w ? *w : nullptr;
  }
  Error Start(const std::shared_ptr<Watcher>& w, Callback cb, Callback onChange = {}, Watcher::Ignore ignore = {}) {
    Error e = w->Start([cb](std::vector<std::string>) { cb(); }, std::move(onChange), std::move(ignore));
    if (!e) started_.push_back(w);
    return e;
  }
  std::string Abs(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string dir_;
  fs::path old_;
  std::vector<std::shared_ptr<Watcher>> started_;
};

TEST_F(WatcherTest, WatchListExpandsAndDeduplicates) {
  for (const char* f : {"src/index.ts", "src/a.ts", "src/x/b.tsx", "src/a.mjs", "lib/c.ts"}) Put(f, "x");
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> want;
  } cases[] = {
      {{"src/index.ts", "src/**/*.{ts,tsx,js,jsx}"}, {"src/a.ts", "src/index.ts", "src/x/b.tsx"}},
      {{"/src/index.ts", "/lib/*.ts"}, {"lib/c.ts", "src/index.ts"}},
      // An absolute entry point is joined below the working directory too.
      {{Abs("src/index.ts")}, {}},
      {{"[id].ts", "nothing/**"}, {}},
      {{"src", "src/**/*.ts"}, {"src", "src/a.ts", "src/index.ts"}},
  };
  for (const Case& c : cases) {
    auto w = New(c.patterns);
    ASSERT_TRUE(w);
    EXPECT_THAT(w->Paths(), ElementsAreArray(c.want)) << ::testing::PrintToString(c.patterns);
  }
}

TEST_F(WatcherTest, WatchListErrors) {
  // With src missing or empty, an unclosed class is no error.
  auto w = New({"src/[a-"});
  ASSERT_TRUE(w);
  EXPECT_THAT(w->Paths(), IsEmpty());
  Put("src/a.ts", "x");
  auto bad = NewWatcher({"src/a.ts", "src/[a-"}, DefaultSeams());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "failed to glob files: failed to match pattern: syntax error in pattern");

  // A listed file that vanishes before Start fails the start.
  w = New({"src/a.ts"});
  ASSERT_TRUE(w);
  fs::remove("src/a.ts");
  Error e = Start(w, [] {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "watch src/a.ts: no such file or directory");
}

// No inotify instance may be made in a child's user namespace whose limit is
// zero; the machine's own limit is left alone.
TEST_F(WatcherTest, NotifierThatCannotBeCreated) {
  int pipeFd[2];
  ASSERT_EQ(pipe(pipeFd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipeFd[0]);
    uid_t uid = getuid();
    if (unshare(CLONE_NEWUSER) != 0) _exit(77);
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1\n";
    std::ofstream limit("/proc/sys/user/max_inotify_instances");
    if (!(limit << "0" << std::flush)) _exit(77);
    limit.close();
    auto w = NewWatcher({"src/**"}, DefaultSeams());
    std::string text = w ? "created" : w.error().Text();
    if (write(pipeFd[1], text.data(), text.size()) < 0) _exit(3);
    _exit(0);
  }
  close(pipeFd[1]);
  std::string text;
  char buf[512];
  for (ssize_t k; (k = read(pipeFd[0], buf, sizeof buf)) > 0;) text.append(buf, k);
  close(pipeFd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespaces here";
  EXPECT_THAT(text, ::testing::StartsWith("failed to create inotify watcher: inotify_init1: too many open files"));
}

// An empty list runs; the base of a pattern that matched nothing because it
// did not exist is watched once it is made, and its first match rebuilds.
TEST_F(WatcherTest, EmptyListRunsUntilAMatchAppears) {
  auto w = New({"nothing/*.ts"});
  ASSERT_TRUE(w);
  std::atomic<int> runs = 0;
  ASSERT_FALSE(Start(w, [&] { runs++; }));
  Put("elsewhere/a.ts", "x");
  Put("nothing/a.txt", "x");
  Put("nothing/a.ts", "x");
  EXPECT_TRUE(Eventually([&] { return runs > 0; }));
  EXPECT_FALSE(w->Close());
}

// A file that first joins the inputs after a build read it may have changed
// between the read and its watch: when its status changed after the build
// began, it counts as changed; when not, nothing happens.
TEST_F(WatcherTest, ANewInputChangedSinceTheBuildBeganRebuilds) {
  Put("other/early.ts", "x");
  auto w = New({"src/*.ts"});
  ASSERT_TRUE(w);
  std::atomic<int> runs = 0;
  ASSERT_FALSE(Start(w, [&] { runs++; }));
  std::this_thread::sleep_for(20ms);  // the file system's clock is coarse
  int64_t began = platform::fspath::ChangeClockNs();
  std::this_thread::sleep_for(20ms);
  Put("other/late.ts", "x");
  w->SetInputs({"other/early.ts"}, false, began);
  w->SetInputs({"other/early.ts", "other/late.ts"}, false, began);
  EXPECT_TRUE(Eventually([&] { return runs == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs, 1) << "the file older than the build is no change";
}

// Which events trigger: the rebuilds receive the path of every triggering
// event, the ignore hook sees the paths it is asked about, and a write to the
// sentinel shows that everything before it has been handled.
TEST_F(WatcherTest, WhichEventsTrigger) {
  for (const char* f : {"src/a.ts", "src/b.ts", "src/sentinel.ts", "public/out.js"}) Put(f, "1");
  auto w = New({"src/a.ts", "src/**/*.ts", "public/**"});
  ASSERT_TRUE(w);
  std::mutex mu;
  std::vector<std::string> seen, triggered;
  std::vector<char> order;
  std::atomic<int> runs = 0, changes = 0;
  auto countIn = [&](const std::vector<std::string>& list, const std::string& p) {
    std::lock_guard<std::mutex> l(mu);
    int n = 0;
    for (auto& s : list) n += s == p;
    return n;
  };
  auto count = [&](const std::string& rel) { return countIn(triggered, rel); };
  ASSERT_FALSE(w->Start(
      [&](std::vector<std::string> changed) {
        std::lock_guard<std::mutex> l(mu);
        order.push_back('r');
        triggered.insert(triggered.end(), changed.begin(), changed.end());
        runs++;
      },
      [&] {
        std::lock_guard<std::mutex> l(mu);
        order.push_back('c');
        changes++;
      },
      [&](const std::string& abs) {
        std::lock_guard<std::mutex> l(mu);
        seen.push_back(abs);
        return abs.find("/public/") != std::string::npos;
      }));
  started_.push_back(w);

  Put("src/a.ts", "2");
  ASSERT_TRUE(Eventually([&] { return runs >= 1; }));
  EXPECT_GE(count("src/a.ts"), 1);
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(order.front(), 'c') << "onChange runs before the rebuild";
  }

  // chmod and a touch that writes nothing do not trigger; an ignored path
  // reaches the hook but not the rebuild.
  ASSERT_TRUE(Eventually([&] { return count("src/sentinel.ts") == 0; }));
  ASSERT_EQ(chmod("src/b.ts", 0600), 0);
  int fd = open("src/b.ts", O_WRONLY);
  ASSERT_GE(fd, 0);
  futimens(fd, nullptr);
  close(fd);
  Put("public/out.js", "2");
  ASSERT_TRUE(Eventually([&] { return countIn(seen, Abs("public/out.js")) >= 1; }));
  int changesBefore = changes;
  Put("src/sentinel.ts", "2");
  ASSERT_TRUE(Eventually([&] { return count("src/sentinel.ts") >= 1; }));
  EXPECT_EQ(count("src/b.ts"), 0);
  EXPECT_EQ(count("public/out.js"), 0);
  EXPECT_GE(changes, changesBefore + 1);

  // Renaming a new file over a watched one triggers, and it stays watched.
  Put("src/.b.ts.tmp", "3");
  ASSERT_EQ(rename("src/.b.ts.tmp", "src/b.ts"), 0);
  ASSERT_TRUE(Eventually([&] { return count("src/b.ts") >= 1; }));
  Put("src/b.ts", "4");
  ASSERT_TRUE(Eventually([&] { return count("src/b.ts") >= 2; }));
  EXPECT_EQ(count("src/.b.ts.tmp"), 0);

  EXPECT_FALSE(w->Close());
  int after = runs;
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(runs, after);
}

// The watched set grows with new matches and new directories below `**`,
// follows the files the build read, and deletions trigger.
TEST_F(WatcherTest, WatchedSetFollowsNewFilesDirectoriesAndInputs) {
  Put("src/index.ts", "1");
  Put("data/x.json", "{}");
  Put("data/y.json", "{}");
  auto w = New({"src/index.ts", "src/**/*.ts"});
  ASSERT_TRUE(w);
  std::mutex mu;
  std::vector<std::string> triggered;
  ASSERT_FALSE(w->Start([&](std::vector<std::string> changed) {
    std::lock_guard<std::mutex> l(mu);
    triggered.insert(triggered.end(), changed.begin(), changed.end());
  }));
  started_.push_back(w);
  auto saw = [&](const std::string& p) {
    return Eventually([&] {
      std::lock_guard<std::mutex> l(mu);
      return std::find(triggered.begin(), triggered.end(), p) != triggered.end();
    });
  };
  auto forget = [&] {
    std::lock_guard<std::mutex> l(mu);
    triggered.clear();
  };
  // A write to the entry point shows that every earlier event was handled.
  int sentinel = 0;
  // The paths of `probes` that triggered until then.
  auto triggeredOf = [&](std::vector<std::string> probes) {
    Put("src/index.ts", std::to_string(++sentinel));
    EXPECT_TRUE(saw("src/index.ts"));
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> hit;
    for (auto& t : triggered)
      if (std::find(probes.begin(), probes.end(), t) != probes.end()) hit.push_back(t);
    triggered.clear();
    return hit;
  };

  // A new match triggers and stays watched; a new file that matches nothing
  // does not.
  Put("src/late.ts", "1");
  ASSERT_TRUE(saw("src/late.ts"));
  EXPECT_TRUE(w->Watches("src/late.ts"));
  forget();
  Put("src/late.ts", "2");
  ASSERT_TRUE(saw("src/late.ts"));
  Put("src/notes.txt", "x");
  EXPECT_THAT(triggeredOf({"src/notes.txt"}), IsEmpty());

  // New directories below `**`, several levels at once, and their files;
  // node_modules stays out.
  fs::create_directories("src/a/b/c");
  Put("src/a/b/c/deep.ts", "1");
  ASSERT_TRUE(saw("src/a/b/c/deep.ts"));
  forget();
  Put("src/a/b/c/deep.ts", "2");
  ASSERT_TRUE(saw("src/a/b/c/deep.ts"));
  Put("src/node_modules/dep/index.ts", "1");
  Put("src/node_modules/dep/index.ts", "2");
  EXPECT_THAT(triggeredOf({"src/node_modules/dep/index.ts"}), IsEmpty());

  // Deleting or renaming away a watched file triggers.
  ASSERT_EQ(unlink("src/late.ts"), 0);
  ASSERT_TRUE(saw("src/late.ts"));
  ASSERT_EQ(rename("src/a/b/c/deep.ts", "src/a/b/c/deep.txt"), 0);
  ASSERT_TRUE(saw("src/a/b/c/deep.ts"));

  // The files the build read, outside the patterns: replaced by the next set.
  w->SetInputs({"data/x.json", Abs("data/y.json")});
  forget();
  Put("data/x.json", "{\"a\": 1}");
  ASSERT_TRUE(saw("data/x.json"));
  Put("data/y.json", "{\"a\": 1}");
  ASSERT_TRUE(saw("data/y.json"));
  w->SetInputs({"data/y.json"});
  forget();
  Put("data/x.json", "{\"a\": 2}");
  EXPECT_THAT(triggeredOf({"data/x.json"}), IsEmpty());
  // A failed build keeps what was known and adds to it.
  w->SetInputs({"data/x.json"}, true);
  EXPECT_TRUE(w->Watches("data/x.json"));
  EXPECT_TRUE(w->Watches("data/y.json"));
  EXPECT_FALSE(w->Close());  // before the callback's state goes out of scope
}

TEST_F(WatcherTest, BurstIsCoalescedAndTheLastWriteIsSeen) {
  Put("src/a.ts", "start");
  auto w = New({"src/a.ts"});
  ASSERT_TRUE(w);
  std::atomic<int> runs = 0, running = 0, maxRunning = 0;
  std::mutex mu;
  std::string last;
  ASSERT_FALSE(Start(w, [&] {
    int now = ++running;
    int m = maxRunning;
    while (now > m && !maxRunning.compare_exchange_weak(m, now)) {
    }
    std::string text = readFile("src/a.ts");
    std::this_thread::sleep_for(20ms);  // a build takes a while
    {
      std::lock_guard<std::mutex> l(mu);
      last = text;
    }
    runs++;
    running--;
  }));
  for (int i = 0; i < 500; i++) Put("src/a.ts", std::to_string(i));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return last == "499";
  })) << "no rebuild started after the last write";
  EXPECT_FALSE(w->Close());  // before the callback's state goes out of scope
  EXPECT_EQ(maxRunning, 1);
  // 500 writes are about 1500 events; one rebuild each would be 1500 runs.
  EXPECT_LE(runs, 100);
  EXPECT_GE(runs, 1);
}

TEST_F(WatcherTest, ASaveInSeveralWritesRebuildsOnceWithTheWholeFile) {
  Put("src/a.ts", "start");
  auto w = New({"src/a.ts"});
  ASSERT_TRUE(w);
  std::atomic<int> runs = 0;
  std::mutex mu;
  std::vector<std::string> seen;
  ASSERT_FALSE(Start(w, [&] {
    std::string text = readFile("src/a.ts");
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(text);
    runs++;
  }));
  // An editor's save: truncate, write in pieces, close. The rebuild waits for
  // the close instead of reading a half-written file and running again.
  int fd = ::open(Abs("src/a.ts").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "first half, ", 12), 12);
  std::this_thread::sleep_for(2ms);
  ASSERT_EQ(::write(fd, "second half", 11), 11);
  ::close(fd);
  ASSERT_TRUE(Eventually([&] { return runs >= 1; }));
  std::this_thread::sleep_for(200ms);  // room for a second rebuild, should one come
  EXPECT_FALSE(w->Close());            // before the callback's state goes out of scope
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"first half, second half"});
}

// A tool that truncates, pauses and then writes (a formatter, a network
// drive): the rebuild waits for the close instead of building the empty
// file; a new file is waited for in the same way. A writer that keeps the
// file open past the bound is built anyway.
TEST_F(WatcherTest, ASaveThatPausesIsBuiltOnceAfterItsClose) {
  Put("src/a.ts", "start");
  fs::create_directories("src/new");
  auto w = New({"src/a.ts", "src/new"});
  ASSERT_TRUE(w);
  std::mutex mu;
  std::vector<std::string> seen;
  ASSERT_FALSE(w->Start([&](std::vector<std::string> changed) {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& c : changed) seen.push_back(c + "=" + readFile(c));
  }));
  started_.push_back(w);
  auto slowWrite = [&](const std::string& rel, int flags, const std::string& text, std::chrono::milliseconds pause) {
    int fd = ::open(Abs(rel).c_str(), O_WRONLY | flags, 0644);
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(pause);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  auto waitSeen = [&](size_t n) {
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> l(mu);
      return seen.size() >= n;
    }));
    std::this_thread::sleep_for(300ms);  // room for a rebuild too many
    std::lock_guard<std::mutex> l(mu);
    return seen;
  };
  slowWrite("src/a.ts", O_TRUNC, "formatted", 400ms);
  EXPECT_EQ(waitSeen(1), std::vector<std::string>{"src/a.ts=formatted"});
  slowWrite("src/new/b.ts", O_CREAT | O_EXCL, "fresh", 400ms);
  EXPECT_EQ(waitSeen(2), (std::vector<std::string>{"src/a.ts=formatted", "src/new/b.ts=fresh"}));

  // Open past the bound: built (with what is there) before the close.
  int fd = ::open(Abs("src/a.ts").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "part", 4), 4);
  auto opened = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually(
      [&] {
        std::lock_guard<std::mutex> l(mu);
        return seen.size() >= 3;
      },
      5s));
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 4s);
  ::close(fd);
  EXPECT_FALSE(w->Close());  // before the callback's state goes out of scope
}

// A removed directory comes from the notifier as an event of its own, not
// as an error: one that held a listed file, or one below a `**` pattern, is
// watched again when it comes back, and nothing is said.
TEST_F(WatcherTest, ARemovedDirectoryThatMayComeBackIsNotAnError) {
  Put("lib/only.ts", "x");
  Put("src/sub/a.ts", "x");
  struct Case {
    std::string pattern, removed, said;
  } cases[] = {
      {"lib/only.ts", "lib", ""},
      {"src/**/*.ts", "src/sub", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto w = New({c.pattern});
    ASSERT_TRUE(w);
    ASSERT_FALSE(Start(w, [] {}));
    ::testing::internal::CaptureStdout();
    fs::remove_all(c.removed);
    w->Sync();  // the removal's events, the directory's own included, are in
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.said);
  }
}

TEST_F(WatcherTest, CloseFromTheCallback) {
  Put("a.ts", "1");
  auto w = New({"a.ts"});
  ASSERT_TRUE(w);
  std::atomic<bool> done = false;
  ASSERT_FALSE(Start(w, [&, raw = w.get()] {
    EXPECT_FALSE(raw->Close());
    done = true;
  }));
  Put("a.ts", "2");
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
}

// ---- StartWatch with the real bundler ---------------------------------------

TEST_F(WatcherTest, StartWatchRebuildsReportsFailuresAndIgnoresItsOutputs) {
  Put("src/index.ts", "console.log('one');\n");
  auto cfg = config::GetDefaultConfig();
  // Watching the output directory too must not make the builds feed themselves.
  cfg->Watch->Paths = {"src/**/*.{ts,tsx,js,jsx}", "public/**", "public"};
  auto b = NewBuilder(cfg, "src/index.ts");
  auto opts = ModeOptions(*cfg, ModeServer, "src/index.ts", "");
  opts.AbsWorkingDir = dir_;
  ASSERT_FALSE(b->Build(opts));
  ASSERT_TRUE(fs::exists("public/index.js"));

  StdoutCapture out;
  std::atomic<int> calls = 0;
  std::atomic<bool> namedTheSave = false;
  std::atomic<uint64_t> number = 0;
  ASSERT_FALSE(b->StartWatch(opts, [&](const BuildReport& r) {
    if (!r.Triggers.empty() && r.Triggers[0] == "src/index.ts") namedTheSave = true;
    number = r.Number;
    calls++;
  }));

  Put("src/index.ts", "console.log('two');\n");
  ASSERT_TRUE(Eventually([&] { return readFile("public/index.js").find("two") != std::string::npos && calls >= 1; }));
  EXPECT_TRUE(namedTheSave);
  EXPECT_GE(number, 2u);
  // Quiet once the save is handled: no rebuild for the outputs themselves.
  int settled = -1;
  auto quiet = [&] {
    return Eventually(
        [&] {
          int now = calls;
          if (now == settled) return true;
          settled = now;
          std::this_thread::sleep_for(500ms);
          return false;
        },
        20s);
  };
  ASSERT_TRUE(quiet());
  EXPECT_LE(settled, 3);

  // A failed rebuild is reported on standard output, and the callback still runs.
  int before = calls;
  Put("src/index.ts", "console.log(\n");
  ASSERT_TRUE(Eventually([&] { return out.Text().find("Watch build error: ") != std::string::npos; }));
  ASSERT_TRUE(Eventually([&] { return calls > before; }));
  EXPECT_THAT(out.Text(), HasSubstr("Watch build error: vorn :: build failed"));
  // The next good save rebuilds.
  Put("src/index.ts", "console.log('three');\n");
  ASSERT_TRUE(Eventually([&] { return readFile("public/index.js").find("three") != std::string::npos; }));
  // The watch outlives the test (nothing closes it); once it is idle, removing
  // the project triggers nothing more.
  ASSERT_TRUE(quiet());
}

// A rebuild that finishes with a newer save already waiting says so, and
// the serve task does not reload pages into it; the next rebuild does not.
TEST_F(WatcherTest, ARebuildOvertakenByASaveIsSuperseded) {
  Put("src/index.js", "import * as big from './big.js';\nconsole.log(big.mark, big);\n");
  Put("src/big.js", testfiles::bigModule("first"));
  auto cfg = config::GetDefaultConfig();
  auto b = NewBuilder(cfg, "src/index.js");
  auto opts = ModeOptions(*cfg, ModeServer, "src/index.js", "");
  opts.AbsWorkingDir = dir_;
  ASSERT_FALSE(b->Build(opts));
  int child = esb::DefaultClient().Pid();
  ASSERT_NE(child, 0);

  std::mutex mu;
  std::vector<BuildReport> reports;
  ASSERT_FALSE(b->StartWatch(opts, [&](const BuildReport& r) {
    std::lock_guard<std::mutex> l(mu);
    reports.push_back(r);
  }));
  long idle = testfiles::cpuTicks(child);
  Put("src/big.js", testfiles::bigModule("second"));
  // Once the bundler is busy with that rebuild, save again.
  ASSERT_TRUE(Eventually([&] { return testfiles::cpuTicks(child) - idle >= 10; }, 30s));
  Put("src/index.js", "import * as big from './big.js';\nconsole.log('third', big.mark, big);\n");
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard<std::mutex> l(mu);
        return !reports.empty() && !reports.back().Superseded;
      },
      30s));
  b->StopWatch();
  std::lock_guard<std::mutex> l(mu);
  ASSERT_GE(reports.size(), 2u);
  EXPECT_TRUE(reports.front().Superseded);
  EXPECT_EQ(reports.front().Triggers, std::vector<std::string>{"src/big.js"});
  EXPECT_THAT(reports.back().Triggers, ::testing::Contains("src/index.js"));
  EXPECT_THAT(readFile("public/index.js"), HasSubstr("third"));
}

TEST_F(WatcherTest, StartWatchErrors) {
  Put("src/a.ts", "x");
  auto cfg = config::GetDefaultConfig();
  cfg->Watch->Paths = {"src/[a-"};
  auto b = NewBuilder(cfg, "src/a.ts");
  Error e = b->StartWatch(ModeOptions(*cfg, ModeServer, "src/a.ts", ""), [](const BuildReport&) {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(),
            "failed to start watcher: failed to glob files: failed to match pattern: syntax error in pattern");
}

}  // namespace
}  // namespace vorn
