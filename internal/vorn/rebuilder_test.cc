// The rebuild step on fakes: scripted notifier events, a bundler held in the
// middle of its build, a clock moved by hand. Real files stand in a temp
// project (the policy compares the stamps of what a build read), but no
// step sleeps: each waits for the event it needs, bounded.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/testing/testing.h"
#include "internal/vorn/builder.h"
#include "internal/vorn/test_files.h"
#include "internal/vorn/testing/fakes.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace esb = platform::esbuild;
namespace notify = platform::notify;
using namespace std::chrono_literals;
using fakes::FakeBundler;

// One step of a row's script.
struct Step {
  enum Kind {
    Save,          // rewrite the file on disk and emit its write
    Emit,          // emit an event only (the file stays as it is)
    Queue,         // an event the system holds until the next Sync
    Delete,        // remove the file and emit its removal
    Rewrite,       // rewrite the file on disk without an event (its watch is gone)
    AwaitBuild,    // wait until build `n` (counted from the watch's first) runs
    Release,       // let the running build finish
    AwaitReport,   // wait until `n` reports have come
    Settle,        // wait for the watcher's grace to begin, then let it pass
    AdvanceClock,  // move the clock by `ms`
    Open,          // a writer opens the file, truncating it, its event not queued yet
    Close,         // that writer writes the save, closes and emits its write
  } kind;
  std::string path;
  uint32_t ops = notify::Write;
  bool unfinished = false;
  int n = 0;
};

Step save(std::string p) { return {Step::Save, std::move(p)}; }
Step emit(std::string p, uint32_t ops = notify::Write, bool unfinished = false) {
  return {Step::Emit, std::move(p), ops, unfinished};
}
Step queue(std::string p, uint32_t ops, bool unfinished) { return {Step::Queue, std::move(p), ops, unfinished}; }
Step awaitBuild(int n) { return {Step::AwaitBuild, "", 0, false, n}; }
Step release() { return {Step::Release}; }
Step awaitReport(int n) { return {Step::AwaitReport, "", 0, false, n}; }

// What one rebuild's report must say.
struct Want {
  std::vector<std::string> triggers;
  bool written;     // its outputs reached the disk
  bool superseded;  // a newer change was waiting when it finished
  bool failed = false;
  bool unchanged = false;  // the outputs of the last good build again
};

struct Row {
  const char* name;
  std::vector<Step> steps;
  std::vector<Want> reports;
  int failFrom = 0;  // builds from this one (of the watch) on fail
  const char* failure = "Could not resolve \"./dep\"";
  int sameFrom = 0;  // builds from this one on give the outputs of the one before it
};

class Rebuilds : public ::testing::Test {
 protected:
  testutil::TempDir tmp_{"rebuilder"};
  void SetUp() override {
    dir_ = tmp_.Path();
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override { fs::current_path(old_); }
  static void put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(rel).parent_path());
    std::ofstream(rel, std::ios::binary) << text;
  }

  std::string dir_;
  fs::path old_;
};

// src/index.ts imports src/dep.ts; src/other.ts is watched (the pattern)
// but read by no build. Every build writes public/index.js as "build <n>".
TEST_F(Rebuilds, ScriptedEventSequences) {
  const std::vector<Row> rows = {
      {"a save during a build is built next; the overtaken build writes nothing",
       {save("src/dep.ts"), awaitBuild(1), save("src/dep.ts"), release(), awaitBuild(2), release(), awaitReport(2)},
       {{{"src/dep.ts"}, false, true}, {{"src/dep.ts"}, true, false}}},
      {"a truncation queued before the build began holds its outputs back until the save closes",
       {emit("src/dep.ts"), awaitBuild(1), queue("src/dep.ts", notify::Write, true), release(), awaitReport(1),
        emit("src/dep.ts"), awaitBuild(2), release(), awaitReport(2)},
       {{{"src/dep.ts"}, false, true}, {{"src/dep.ts"}, true, false}}},
      {"a save under way whose first event is not queued yet (the file truncated) holds the build back",
       {{Step::Open, "src/dep.ts"},
        emit("src/dep.ts"),
        awaitBuild(1),
        release(),
        awaitReport(1),
        {Step::Close, "src/dep.ts"},
        awaitBuild(2),
        release(),
        awaitReport(2)},
       {{{"src/dep.ts"}, false, true}, {{"src/dep.ts"}, true, false}}},
      {"a deleted input gets the grace to come back, then is built (and fails)",
       {{Step::Delete, "src/dep.ts"}, {Step::Settle}, awaitBuild(1), release(), awaitReport(1)},
       {{{"src/dep.ts"}, false, false, true}},
       1},
      {"a file renamed away and back (an editor's save) is built once, whole",
       {emit("src/dep.ts", notify::Rename), save("src/dep.ts"), awaitBuild(1), release(), awaitReport(1)},
       {{{"src/dep.ts"}, true, false}}},
      {"a burst during a build is one more build, each path named once in order",
       {save("src/index.ts"), awaitBuild(1), save("src/dep.ts"), emit("src/other.ts"), save("src/index.ts"),
        save("src/dep.ts"), release(), awaitBuild(2), release(), awaitReport(2)},
       {{{"src/index.ts"}, false, true}, {{"src/dep.ts", "src/other.ts", "src/index.ts"}, true, false}}},
      {"a watched file that never stops changing holds builds back for two seconds at most",
       {emit("src/other.ts"),
        awaitBuild(1),
        emit("src/other.ts"),
        release(),
        awaitBuild(2),
        emit("src/other.ts"),
        {Step::AdvanceClock, "", 0, false, 2000},
        release(),
        awaitBuild(3),
        release(),
        awaitReport(3)},
       {{{"src/other.ts"}, false, true}, {{"src/other.ts"}, true, true}, {{"src/other.ts"}, true, false}}},
      {"an event for a file nobody watches starts nothing",
       {emit("src/notes.txt"), save("src/index.ts"), awaitBuild(1), release(), awaitReport(1)},
       {{{"src/index.ts"}, true, false}}},
      {"a directory that comes back with files changed while it was away is built and written",
       {save("src/dep.ts"),
        awaitBuild(1),
        release(),
        awaitReport(1),
        save("src/dep.ts"),
        awaitBuild(2),
        release(),
        awaitReport(2),
        {Step::Rewrite, "src/dep.ts"},
        emit("src", notify::Create),
        awaitBuild(3),
        release(),
        awaitReport(3)},
       {{{"src/dep.ts"}, true, false}, {{"src/dep.ts"}, true, false}, {{"src"}, true, false}}},
      {"a save that changes nothing in the outputs writes nothing and says so",
       {save("src/index.ts"), awaitBuild(1), release(), awaitReport(1)},
       {{{"src/index.ts"}, false, false, false, true}},
       0,
       "",
       1},
      {"a package that a failed build could not find rebuilds when it is installed",
       {save("src/index.ts"),
        awaitBuild(1),
        release(),
        awaitReport(1),
        {Step::Save, "node_modules/padder/index.js", notify::Create},
        awaitBuild(2),
        release(),
        awaitReport(2)},
       {{{"src/index.ts"}, false, false, true}, {{"node_modules/padder/index.js"}, false, false, true}},
       1,
       "Could not resolve \"padder/index.js\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    put("src/index.ts", "import './dep';\n");
    put("src/dep.ts", "export {};\n");
    put("src/other.ts", "x\n");
    put("src/notes.txt", "x\n");
    fakes::Fakes fake;
    auto cfg = config::GetDefaultConfig();
    cfg->Watch->Paths = {"src/**/*.ts"};
    auto b = NewBuilder(cfg, "src/index.ts", fake.Seams());
    esb::BuildOptions opts;
    opts.AbsWorkingDir = dir_;
    const std::string out = dir_ + "/public/index.js";
    int seed = 1;  // the build before the watch
    fake.Bundler->Script = [&](int n) -> Result<esb::BuildResult> {
      int k = row.sameFrom && n - seed >= row.sameFrom ? seed + row.sameFrom - 1 : n;
      esb::BuildResult r = FakeBundler::Output(out, "build " + std::to_string(k), {"src/index.ts", "src/dep.ts"});
      if (row.failFrom && n - seed >= row.failFrom) {
        r.OutputFiles.clear();
        r.Metafile.clear();
        r.Errors.push_back({"", "", row.failure});
      }
      return r;
    };
    ASSERT_FALSE(b->Build(opts));

    std::mutex mu;
    std::condition_variable cv;
    std::vector<BuildReport> reports;
    fake.Bundler->Hold(true);
    // Stopped on every way out (a failed ASSERT too), before the callback's
    // state goes out of scope; a held build is let go first.
    struct Stop {
      Builder& b;
      FakeBundler& bundler;
      ~Stop() {
        bundler.Hold(false);
        b.StopWatch();
      }
    } stop{*b, *fake.Bundler};
    ASSERT_FALSE(b->StartWatch(opts, [&](const BuildReport& r) {
      std::lock_guard lock(mu);
      reports.push_back(r);
      cv.notify_all();
    }));
    auto event = [](const Step& s) { return notify::Event{s.path, s.ops, s.unfinished}; };
    int saves = 0;
    struct Writer {
      int fd = -1;
      ~Writer() {
        if (fd >= 0) ::close(fd);
      }
    } writer;
    for (const Step& s : row.steps) {
      switch (s.kind) {
        case Step::Save:
          put(s.path, "// save " + std::to_string(++saves) + "\n");
          fake.Notifier->Emit(event(s));
          break;
        case Step::Emit:
          fake.Notifier->Emit(event(s));
          break;
        case Step::Queue:
          fake.Notifier->Queue(event(s));
          break;
        case Step::Rewrite:
          put(s.path, "// rewritten " + std::to_string(++saves) + "\n");
          break;
        case Step::Delete:
          fs::remove(s.path);
          fake.Notifier->Emit({s.path, notify::Remove});
          break;
        case Step::AwaitBuild:
          ASSERT_TRUE(fake.Bundler->AwaitStarted(seed + s.n)) << "build " << s.n << " never started";
          break;
        case Step::Release:
          fake.Bundler->Release();
          break;
        case Step::AwaitReport: {
          std::unique_lock lock(mu);
          ASSERT_TRUE(cv.wait_for(lock, fakes::kFakeWaitLimit, [&] { return reports.size() >= size_t(s.n); }))
              << "report " << s.n << " never came";
          break;
        }
        case Step::Settle:
          ASSERT_TRUE(fake.Clock->AwaitWaiter());
          fake.Clock->Advance(1000ms);
          break;
        case Step::AdvanceClock:
          fake.Clock->Advance(std::chrono::milliseconds(s.n));
          break;
        case Step::Open:
          writer.fd = ::open(s.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
          ASSERT_GE(writer.fd, 0);
          break;
        case Step::Close: {
          std::string text = "// save " + std::to_string(++saves) + "\n";
          ASSERT_EQ(::write(writer.fd, text.data(), text.size()), ssize_t(text.size()));
          ::close(writer.fd);
          writer.fd = -1;
          fake.Notifier->Emit(event(s));
          break;
        }
      }
    }
    b->StopWatch();
    std::lock_guard lock(mu);
    ASSERT_EQ(reports.size(), row.reports.size());
    EXPECT_EQ(fake.Bundler->Started(), seed + int(row.reports.size())) << "a build nobody asked for";
    for (size_t i = 0; i < reports.size(); i++) {
      SCOPED_TRACE("report " + std::to_string(i + 1));
      const BuildReport& r = reports[i];
      const Want& w = row.reports[i];
      EXPECT_EQ(r.Triggers, w.triggers);
      EXPECT_EQ(!r.Changed.empty(), w.written);
      EXPECT_EQ(r.Superseded, w.superseded);
      EXPECT_EQ(bool(r.Err), w.failed) << r.Err.Text();
      EXPECT_EQ(r.Unchanged, w.unchanged);
    }
    // The page is served from the last build that wrote (or that found the
    // outputs as they were).
    uint64_t lastWritten = 1, lastPublished = 1;
    for (const BuildReport& r : reports) {
      if (!r.Changed.empty()) lastWritten = r.Number;
      if (!r.Changed.empty() || r.Unchanged) lastPublished = r.Number;
    }
    EXPECT_EQ(b->Built().Number, lastPublished);
    EXPECT_EQ(testfiles::readFile(out), "build " + std::to_string(lastWritten));
  }
}

// The metafile (what a build read) is asked for only when a save may have
// changed the import graph: a file's first change, a changed specifier, a
// file the build did not read, and after a build that could not say what
// it read.
TEST_F(Rebuilds, MetafileOnlyWhenTheImportsMayHaveChanged) {
  struct Save {
    const char* what;
    std::string path, text;
    bool meta;
    bool fails = false;
  };
  const std::vector<Save> saves = {
      {"the first change of a file", "src/dep.ts", "export const a = 1;\n", true},
      {"a body edit", "src/dep.ts", "export const a = 2; // edited\n", false},
      {"a new import", "src/dep.ts", "import './x';\nexport const a = 2;\n", true},
      {"the same import, spelt over two lines", "src/dep.ts", "import\n  './x';\nexport const a = 3;\n", false},
      {"another specifier, in a build that fails", "src/dep.ts", "import './y';\n", true, true},
      {"back to the earlier one: unknown after the failure", "src/dep.ts", "import './x';\n", true},
      {"a body edit again", "src/dep.ts", "import './x';\nexport const b = 1;\n", false},
      {"a file the build does not read", "src/other.ts", "y\n", true},
      {"a style sheet's url() changed", "src/a.css", "a { background: url(b.png) }\n", true},
      {"a style sheet's rule changed", "src/a.css", "a { background: url(b.png); color: red }\n", false},
  };
  put("src/index.ts", "import './dep';\n");
  put("src/dep.ts", "export {};\n");
  put("src/other.ts", "x\n");
  put("src/a.css", "a { background: url(a.png) }\n");
  fakes::Fakes fake;
  auto cfg = config::GetDefaultConfig();
  cfg->Watch->Paths = {"src/**/*.ts"};
  auto b = NewBuilder(cfg, "src/index.ts", fake.Seams());
  b->TrackInputs(true);
  esb::BuildOptions opts;
  opts.AbsWorkingDir = dir_;
  const std::string out = dir_ + "/public/index.js";
  std::atomic<bool> fail{false};
  fake.Bundler->Script = [&](int n) -> Result<esb::BuildResult> {
    esb::BuildResult r =
        FakeBundler::Output(out, "build " + std::to_string(n), {"src/index.ts", "src/dep.ts", "src/a.css"});
    if (fail) {
      r.OutputFiles.clear();
      r.Metafile.clear();
      r.Errors.push_back({"", "", "Could not resolve \"./y\""});
    }
    return r;
  };
  ASSERT_FALSE(b->Build(opts));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<BuildReport> reports;
  struct Stop {
    Builder& b;
    ~Stop() { b.StopWatch(); }
  } stop{*b};
  ASSERT_FALSE(b->StartWatch(opts, [&](const BuildReport& r) {
    std::lock_guard lock(mu);
    reports.push_back(r);
    cv.notify_all();
  }));
  for (size_t i = 0; i < saves.size(); i++) {
    const Save& sv = saves[i];
    SCOPED_TRACE(sv.what);
    fail = sv.fails;
    put(sv.path, sv.text);
    fake.Notifier->Emit({sv.path, notify::Write});
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, fakes::kFakeWaitLimit, [&] { return reports.size() > i; }));
    EXPECT_EQ(fake.Bundler->AskedMeta().back(), sv.meta);
    EXPECT_EQ(bool(reports[i].Err), sv.fails);
    // Every good build is written, with or without the metafile.
    if (!sv.fails) {
      EXPECT_EQ(testfiles::readFile(out), "build " + std::to_string(i + 2));
    }
  }
}

}  // namespace
}  // namespace vorn
