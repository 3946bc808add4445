// Which saves rebuild the style sheets alone, on fakes: a scripted notifier,
// and a bundler that answers the full record and the sheets-only record
// from the files on disk (the style sheet is the sheets in order, the
// script the entry's text), with a metafile as esbuild writes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/testing/testing.h"
#include "internal/vorn/builder.h"
#include "internal/vorn/stylesheets.h"
#include "internal/vorn/testing/fakes.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace esb = platform::esbuild;
namespace notify = platform::notify;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string& rel, const std::string& text) {
  fs::create_directories(fs::path(rel).parent_path());
  std::ofstream(rel, std::ios::binary) << text;
}

// What a row changes in the project or in the bundler's answers.
struct Knobs {
  std::string styleExtra;   // added to the sheets-only record's style sheet
  std::string scriptReads;  // a sheet that also puts bytes in the script
  bool module = false;      // the graph has a CSS module
};

class StyleSaves : public ::testing::Test {
 public:  // the rows' steps use the helpers
  testutil::TempDir tmp_{"stylesheets"};
  std::string dir_;
  fs::path old_;
  fakes::Fakes fake_;
  std::shared_ptr<Builder> b_;
  esb::BuildOptions opts_;
  Knobs knobs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<BuildReport> reports_;

  void SetUp() override {
    dir_ = tmp_.Path();
    old_ = fs::current_path();
    fs::current_path(dir_);
    fs::remove_all("src");
    fs::remove_all("public");
    fake_ = fakes::Fakes{};
    put("src/index.ts", "import './a.css';\nimport './b.css';\n");
    put("src/a.css", "@import './c.css';\n.a {}\n");
    put("src/b.css", ".b {}\n");
    put("src/c.css", ".c {}\n");
    opts_ = {};
    opts_.AbsWorkingDir = dir_;
    opts_.Bundle = true;
    opts_.Outdir = "public";
    opts_.EntryPoints = {"src/index.ts"};
    opts_.Loader = {{".ts", esb::Loader::TS}, {".css", esb::Loader::CSS}, {".module.css", esb::Loader::LocalCSS}};
    fake_.Bundler->Respond = [this](int, const esb::BuildOptions& o) { return answer(o); };
  }
  void TearDown() override {
    if (b_) b_->StopWatch();
    b_.reset();
    fs::current_path(old_);
  }

  // esbuild's answer, from the files as they are now.
  esb::BuildResult answer(const esb::BuildOptions& o) {
    bool sheetsOnly = !o.NamedEntryPoints.empty();
    esb::BuildResult r;
    std::string css = read("src/c.css") + read("src/a.css") + read("src/b.css");
    if (css.find("{{") != std::string::npos ||
        (!sheetsOnly && read("src/index.ts").find("BROKEN") != std::string::npos)) {
      r.Errors.push_back({"", "", "Expected identifier"});
      return r;
    }
    if (sheetsOnly) css += knobs_.styleExtra;
    std::string sheet = css.find("RENAME") != std::string::npos && sheetsOnly ? "public/other.css" : "public/index.css";
    auto add = [&](const std::string& rel, std::string text) {
      auto data = std::make_shared<const std::string>(std::move(text));
      r.OutputFiles.push_back({dir_ + "/" + rel, std::string_view(*data), data});
    };
    add("public/index.js", sheetsOnly ? "the entry's script" : "script of " + read("src/index.ts"));
    add(sheet + ".map", "map of " + std::to_string(css.size()));
    add(sheet, css);
    std::string jsInputs = R"("src/a.css":{"bytesInOutput":0},"src/b.css":{"bytesInOutput":0},)";
    if (!knobs_.scriptReads.empty()) jsInputs += "\"" + knobs_.scriptReads + R"(":{"bytesInOutput":7},)";
    std::string cssInputs = R"("src/c.css":{"bytesInOutput":5},"src/a.css":{"bytesInOutput":5},)"
                            R"("src/b.css":{"bytesInOutput":5})";
    if (knobs_.module) cssInputs += R"(,"src/m.module.css":{"bytesInOutput":5})";
    r.Metafile = R"({"inputs":{"src/index.ts":{},"src/a.css":{},"src/b.css":{},"src/c.css":{}},"outputs":{)"
                 R"("public/index.js":{"entryPoint":"src/index.ts","cssBundle":"public/index.css","inputs":{)" +
                 jsInputs + R"("src/index.ts":{"bytesInOutput":10}}},"public/index.css":{"inputs":{)" + cssInputs +
                 "}}}}";
    return r;
  }

  void start(Builder::Announce when = Builder::Announce::AfterWrites) {
    auto cfg = config::GetDefaultConfig();
    cfg->Watch->Paths = {"src/**/*.{ts,css}"};
    b_ = NewBuilder(cfg, "src/index.ts", fake_.Seams());
    b_->TrackInputs(true);
    ASSERT_FALSE(b_->Build(opts_));
    ASSERT_FALSE(b_->StartWatch(
        opts_,
        [this](const BuildReport& r) {
          std::lock_guard lock(mu_);
          reports_.push_back(r);
          cv_.notify_all();
        },
        {}, when));
    ASSERT_TRUE(b_->AwaitWatchesIdle(fakes::kFakeWaitLimit));
  }

  void save(const std::string& rel, const std::string& text, uint32_t ops = notify::Write) {
    put(rel, text);
    fake_.Notifier->Emit({rel, ops, false});
  }
  void save(const std::string& rel) { save(rel, read(rel)); }

  // Waits for `n` reports in all, then (when `idle`) for the work after them.
  const BuildReport& awaitReports(size_t n, bool idle = true) {
    {
      std::unique_lock lock(mu_);
      EXPECT_TRUE(cv_.wait_for(lock, fakes::kFakeWaitLimit, [&] { return reports_.size() >= n; }))
          << "report " << n << " never came";
    }
    if (idle) EXPECT_TRUE(b_->AwaitWatchesIdle(fakes::kFakeWaitLimit));
    std::lock_guard lock(mu_);
    static const BuildReport none;
    return reports_.size() >= n ? reports_[n - 1] : none;
  }

  // The first save of a file asks for the graph (what it imports is not
  // known yet); one of each, so the rows start from a proven graph whose
  // every file is known.
  void knowEveryFile() {
    size_t n = 0;
    for (const char* f : {"src/a.css", "src/b.css", "src/c.css", "src/index.ts"}) {
      save(f);
      EXPECT_FALSE(awaitReports(++n).StyleBuild) << f;
    }
  }
  size_t reports() {
    std::lock_guard lock(mu_);
    return reports_.size();
  }
};

struct Row {
  const char* name;
  std::function<void(esb::BuildOptions&, Knobs&)> tweak;
  std::function<void(StyleSaves&)> act;
  bool styleBuild;
  bool failed = false;
  size_t reports = 1;  // what the act's saves report
};

TEST_F(StyleSaves, WhichSavesRebuildTheSheetsAlone) {
  auto none = [](esb::BuildOptions&, Knobs&) {};
  auto saveA = [](StyleSaves& t) { t.save("src/a.css", "@import './c.css';\n.a { color: red }\n"); };
  const std::vector<Row> rows = {
      {"a sheet saved with its imports as they were", none, saveA, true},
      {"a sheet @imported by another one", none, [](StyleSaves& t) { t.save("src/c.css", ".c { color: red }\n"); },
       true},
      {"a sheet that imports another one now", none,
       [](StyleSaves& t) { t.save("src/a.css", "@import './c.css';\n@import './b.css';\n.a {}\n"); }, false},
      {"a sheet whose url() changed", none,
       [](StyleSaves& t) { t.save("src/b.css", ".b { background: url(x.png) }\n"); }, false},
      {"a sheet the last build did not read", none,
       [](StyleSaves& t) { t.save("src/new.css", ".n {}\n", notify::Create); }, false},
      {"a sheet that also feeds the script", [](esb::BuildOptions&, Knobs& k) { k.scriptReads = "src/a.css"; }, saveA,
       false},
      {"another sheet beside one that feeds the script",
       [](esb::BuildOptions&, Knobs& k) { k.scriptReads = "src/a.css"; },
       [](StyleSaves& t) { t.save("src/b.css", ".b { color: red }\n"); }, true},
      {"a graph with a CSS module", [](esb::BuildOptions&, Knobs& k) { k.module = true; }, saveA, false},
      {"sheets loaded as text", [](esb::BuildOptions& o, Knobs&) { o.Loader[".css"] = esb::Loader::Text; }, saveA,
       false},
      {"code splitting", [](esb::BuildOptions& o, Knobs&) { o.Splitting = true; }, saveA, false},
      {"a sheets-only record that gives other bytes than the full build",
       [](esb::BuildOptions&, Knobs& k) { k.styleExtra = "/* more */"; }, saveA, false},
      {"a sheets-only build with errors: the full build reports them", none,
       [](StyleSaves& t) { t.save("src/a.css", "@import './c.css';\n.a {{\n"); }, false, true},
      {"a sheets-only build with an output the full build never wrote", none,
       [](StyleSaves& t) { t.save("src/a.css", "@import './c.css';\n.a {} /* RENAME */\n"); }, false},
      {"a sheet saved after the script's build failed", none,
       [](StyleSaves& t) {
         size_t n = t.reports();
         t.save("src/index.ts", "import './a.css';\nimport './b.css';\nBROKEN\n");
         EXPECT_TRUE(t.awaitReports(n + 1).Err);
         t.save("src/a.css", "@import './c.css';\n.a { color: red }\n");
       },
       false, true, 2},
  };
  for (auto when : {Builder::Announce::AfterWrites, Builder::Announce::FromMemory})
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      SCOPED_TRACE(when == Builder::Announce::FromMemory ? "announced from memory" : "announced after the writes");
      TearDown();
      reports_.clear();
      knobs_ = {};
      SetUp();
      row.tweak(opts_, knobs_);
      start(when);
      knowEveryFile();
      size_t before = reports();
      row.act(*this);
      const BuildReport& r = awaitReports(before + row.reports);
      b_->StopWatch();
      EXPECT_EQ(r.StyleBuild, row.styleBuild);
      EXPECT_EQ(bool(r.Err), row.failed) << r.Err.Text();
      if (r.Err) continue;
      // Whichever way it went, the disk holds what a full build gives.
      esb::BuildOptions full = opts_;
      full.Incremental.reset();
      auto want = answer(full);
      for (const auto& f : want.OutputFiles) EXPECT_EQ(read(f.Path), std::string(f.Contents)) << f.Path;
      if (row.styleBuild) {
        EXPECT_TRUE(r.StylesOnly);
        EXPECT_THAT(r.Changed, Contains(dir_ + "/public/index.css"));
        EXPECT_THAT(r.Changed, Not(Contains(dir_ + "/public/index.js")));
      }
    }
}

// The rebuild policy's guarantees hold for sheets-only builds too.
TEST_F(StyleSaves, OvertakenAndBatchedSaves) {
  start();
  knowEveryFile();
  size_t n = reports();
  // A sheets-only build overtaken by a newer save of the sheet is neither
  // written nor announced; the next one, also of the sheets alone, is.
  fake_.Bundler->Hold(true);
  int started = fake_.Bundler->Started();
  save("src/a.css", "@import './c.css';\n.a { color: red }\n");
  ASSERT_TRUE(fake_.Bundler->AwaitStarted(started + 1));
  save("src/a.css", "@import './c.css';\n.a { color: blue }\n");
  fake_.Bundler->Hold(false);
  const BuildReport& overtaken = awaitReports(n + 1);
  EXPECT_TRUE(overtaken.StyleBuild);
  EXPECT_TRUE(overtaken.Superseded);
  EXPECT_TRUE(overtaken.Changed.empty());
  const BuildReport& next = awaitReports(n + 2);
  EXPECT_TRUE(next.StyleBuild);
  EXPECT_FALSE(next.Superseded);
  EXPECT_THAT(read("public/index.css"), HasSubstr("blue"));

  // A sheet and the script saved while a sheets-only build runs: that one
  // is overtaken, and the one after it is a full build that sees both.
  fake_.Bundler->Hold(true);
  started = fake_.Bundler->Started();
  save("src/b.css", ".b { color: green }\n");
  ASSERT_TRUE(fake_.Bundler->AwaitStarted(started + 1));
  save("src/c.css", ".c { color: pink }\n");
  save("src/index.ts", "import './a.css';\nimport './b.css';\n// edited\n");
  fake_.Bundler->Hold(false);
  EXPECT_TRUE(awaitReports(n + 3).Superseded);
  const BuildReport& full = awaitReports(n + 4);
  EXPECT_FALSE(full.StyleBuild);
  EXPECT_EQ(full.Triggers, (std::vector<std::string>{"src/c.css", "src/index.ts"}));
  EXPECT_THAT(read("public/index.css"), HasSubstr("green"));
  EXPECT_THAT(read("public/index.css"), HasSubstr("pink"));
  EXPECT_THAT(read("public/index.js"), HasSubstr("edited"));
}

// A save built by a build that was written with newer changes already
// waiting (a watched file that changes all the time without being read
// keeps an event waiting; after a while builds are written anyway) is not
// announced; the next build writes the same bytes. That next one still
// says what the save changed, or pages would never get it.
TEST_F(StyleSaves, ASaveBuiltByAnOvertakenBuildIsAnnouncedWithTheNext) {
  for (auto when : {Builder::Announce::AfterWrites, Builder::Announce::FromMemory}) {
    SCOPED_TRACE(when == Builder::Announce::FromMemory ? "announced from memory" : "announced after the writes");
    TearDown();
    reports_.clear();
    SetUp();
    start(when);
    knowEveryFile();
    put("src/busy.ts", "1");
    size_t n = reports();
    fake_.Bundler->Hold(true);
    int started = fake_.Bundler->Started();
    // The sheets-only build of the save is held back for the busy file...
    save("src/a.css", "@import './c.css';\n.a { color: red }\n");
    ASSERT_TRUE(fake_.Bundler->AwaitStarted(started + 1));
    save("src/busy.ts", "2", notify::Create);  // new: a match of the patterns
    fake_.Bundler->Release();
    EXPECT_TRUE(awaitReports(n + 1, false).Superseded);
    // ...and the next one, a while later, is written though it changes again.
    ASSERT_TRUE(fake_.Bundler->AwaitStarted(started + 2));
    save("src/busy.ts", "3");
    fake_.Clock->Advance(2000ms);
    fake_.Bundler->Release();
    BuildReport written = awaitReports(n + 2, false);
    EXPECT_TRUE(written.Superseded);
    EXPECT_THAT(written.Changed, Contains(dir_ + "/public/index.css"));
    fake_.Bundler->Hold(false);
    BuildReport next = awaitReports(n + 3);
    EXPECT_FALSE(next.Superseded);
    EXPECT_FALSE(next.Unchanged);
    EXPECT_TRUE(next.StylesOnly);
    EXPECT_THAT(next.Changed, Contains(dir_ + "/public/index.css"));
    EXPECT_THAT(next.Changed, Not(Contains(dir_ + "/public/index.js")));
    EXPECT_THAT(read("public/index.css"), HasSubstr("red"));
    b_->StopWatch();
  }
}

}  // namespace
}  // namespace vorn
