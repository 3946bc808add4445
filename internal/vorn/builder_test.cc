/*
 * Runs whole builds with the default bundler in a temporary directory and checks three things
 * against each other: the files on disk, the outputs the builder publishes and the reports it
 * fills. A typical test writes sources under src, takes an options record made from the
 * configuration, calls Build and then reads the files, Built and LastReport. Keeping one options
 * record across calls gives incremental rebuilds, while a new record starts afresh, and several
 * tests depend on that difference. Some tests change state of the whole process (umask, file size
 * limit, environment, the bundler child), so they must not overlap with other builds in the same
 * process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/platform/testing/testing.h"
#include "internal/vorn/builder.h"
#include "internal/vorn/mode.h"
#include "internal/vorn/test_files.h"

namespace vorn {
namespace {

using testfiles::readFile;
using testfiles::writeFile;

namespace fs = std::filesystem;
namespace esb = platform::esbuild;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// GoogleTest makes a new fixture object for each test, so each one starts with its own directory
// and numbers its builds from 1 with its own builder.
class BuilderTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_{"builder"};
  void SetUp() override {
    dir_ = tmp_.Path();
    cfg_ = config::GetDefaultConfig();
  }

  // Reads cfg_ at each call, so a test edits the configuration first and asks for options
  // afterwards; a record made earlier does not pick up the edit through this helper. The last
  // argument of ModeOptions is the output file that ModeRunner writes; the builder and server
  // modes write to the configured output directory, public by default.
  esb::BuildOptions options(ModeType mode = ModeBuilder, const std::string& entry = "src/index.js") {
    auto o = ModeOptions(*cfg_, mode, entry, dir_ + "/vorn-1.mjs");
    o.AbsWorkingDir = dir_;  // the builds resolve here instead of the test's cwd
    return o;
  }
  // Gives absolute paths, the form in which Built, InMemory and IsOwnFile deal with outputs.
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string dir_;
  std::shared_ptr<config::Config> cfg_;
};

TEST_F(BuilderTest, BuildsWritesAndRecordsScriptAndStyleSheet) {
  writeFile(path("src/index.js"), "import './style.css';\nimport env from 'env';\nconsole.log(typeof env);\n");
  writeFile(path("src/style.css"), "body { color: red }\n");
  auto b = NewBuilder(cfg_, "src/index.js");
  Error err = b->Build(options());
  ASSERT_FALSE(err) << err.Text();
  auto built = b->Built();
  EXPECT_THAT(built.BuiltJS, ElementsAre(path("public/index.js")));
  // The script imports the style sheet, and the bundler splits it into a file of its own, named
  // after the entry point: src/index.js gives public/index.js and public/index.css.
  EXPECT_THAT(built.BuiltCSS, ElementsAre(path("public/index.css")));
  EXPECT_THAT(readFile(path("public/index.js")), HasSubstr("//# sourceMappingURL=index.js.map"));
  EXPECT_TRUE(fs::exists(path("public/index.js.map")));
  EXPECT_TRUE(fs::exists(path("public/index.css.map")));
  EXPECT_TRUE(b->IsOwnFile(path("public/index.js")));
  EXPECT_TRUE(b->IsOwnFile(path("public/index.js.map")));
  // A source must not count as the builder's own file, because the watcher ignores own files and
  // would then miss edits to it.
  EXPECT_FALSE(b->IsOwnFile(path("src/index.js")));
}

// Finds temporary files left behind by writes. The marker is searched for anywhere in the name,
// since it stands in the middle: public/.index.js.vorn-tmp-12-3 is one such name. The walk is
// recursive because the tests write to different output directories.
std::vector<std::string> tempLeftovers(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".vorn-tmp-") != std::string::npos) found.push_back(e.path());
  return found;
}

TEST_F(BuilderTest, ClassifiesOutputsByExactExtension) {
  writeFile(path("src/index.js"), "import './style.css';\nconsole.log(1);\n");
  writeFile(path("src/style.css"), "a { color: red }\n");
  struct Case {
    std::string outfile;
    std::vector<std::string> js, css;
  } cases[] = {
      {"out/lib.min.js", {"out/lib.min.js"}, {"out/lib.min.css"}},
      {"out/app.mjs", {"out/app.mjs"}, {"out/app.css"}},
      {"out/app.JS", {}, {"out/app.css"}},
      {"out/app.cjs", {}, {"out/app.css"}},
  };
  for (const auto& k : cases) {
    // A new builder for each case, so that Built cannot still hold the lists of the case before.
    auto b = NewBuilder(cfg_, "src/index.js");
    auto o = ModeOptions(*cfg_, ModeRunner, "src/index.js", path(k.outfile));
    o.AbsWorkingDir = dir_;
    Error err = b->Build(o);
    ASSERT_FALSE(err) << err.Text();
    std::vector<std::string> js, css;
    for (auto& r : k.js) js.push_back(path(r));
    for (auto& r : k.css) css.push_back(path(r));
    EXPECT_EQ(b->Built().BuiltJS, js) << k.outfile;
    EXPECT_EQ(b->Built().BuiltCSS, css) << k.outfile;
    // Written all the same, maps included.
    EXPECT_TRUE(fs::exists(path(k.outfile))) << k.outfile;
    EXPECT_TRUE(fs::exists(path(k.outfile + ".map"))) << k.outfile;
  }
  EXPECT_THAT(tempLeftovers(dir_), IsEmpty());
}

TEST_F(BuilderTest, LoaderEntriesReachTheBundler) {
  writeFile(path("src/pic.svg"), "<svg>hi</svg>");
  writeFile(path("src/thing.data"), "xyz");
  writeFile(path("src/index.js"), "import pic from './pic.svg';\nconsole.log(pic);\n");
  writeFile(path("src/data.js"), "import d from './thing.data';\nconsole.log(d);\n");

  // .svg mapped to text: the markup itself, not a data URL.
  *cfg_->Common.Loader = {{".svg", "text"}};
  auto b = NewBuilder(cfg_, "src/index.js");
  ASSERT_FALSE(b->Build(options()));
  std::string out = readFile(path("public/index.js"));
  EXPECT_THAT(out, HasSubstr("<svg>hi</svg>"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("data:image/svg")));

  // An unknown word leaves the extension without a loader.
  *cfg_->Common.Loader = {{".data", "base64"}};
  testing::internal::CaptureStdout();
  // The warning comes from making the options, not from the build, so the capture encloses this
  // call alone. The unknown word is no error by itself: the extension merely has no loader, and
  // the build fails once a source imports such a file.
  auto o = options(ModeBuilder, "src/data.js");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown loader: base64 for extension .data, using none\n");
  Error err = b->Build(o);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("vorn :: build failed: "));
  EXPECT_THAT(err.Text(), HasSubstr("No loader is configured for \".data\" files: src/thing.data"));

  // An extension without its dot fails every build, in every mode.
  *cfg_->Common.Loader = {{"svg", "text"}};
  for (ModeType mode : {ModeBuilder, ModeServer, ModeRunner}) {
    auto opts = options(mode);
    for (int i = 0; i < 3; ++i) {  // repeated builds go through the incremental context
      Error e = b->Build(opts);
      ASSERT_TRUE(e) << mode;
      EXPECT_THAT(e.Text(), HasSubstr("Invalid file extension: \"svg\"")) << mode;
    }
  }
}

TEST_F(BuilderTest, CreatesDirectoriesAndSetsModes) {
  // Fixes the mask so that the expected modes are plain numbers: a new output asks for 0777, and
  // 0777 without the bits of 022 is 0755. The old mask is put back at the end because it belongs
  // to the process.
  mode_t old = ::umask(022);
  writeFile(path("src/index.js"), "console.log(1);\n");
  cfg_->Build->Common.Outdir = "deep/er/out";
  auto b = NewBuilder(cfg_, "src/index.js");
  Error err = b->Build(options());
  ASSERT_FALSE(err) << err.Text();
  struct stat st;
  ASSERT_EQ(::stat(path("deep/er").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(path("deep/er/out/index.js").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // 0777 narrowed by the mask, not 0644

  // An existing output keeps its mode when it is replaced.
  ::chmod(path("deep/er/out/index.js").c_str(), 0600);
  // The source has to change here: an output whose bytes stay the same is not rewritten, and its
  // mode would then be kept without any replacement having taken place.
  writeFile(path("src/index.js"), "console.log(2);\n");
  ASSERT_FALSE(b->Build(options()));
  ASSERT_EQ(::stat(path("deep/er/out/index.js").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(readFile(path("deep/er/out/index.js")), HasSubstr("console.log(2)"));
  ::umask(old);
}

TEST_F(BuilderTest, FailedBundleLeavesFilesAndListsUntouched) {
  writeFile(path("src/index.js"), "import './style.css';\nconsole.log(1);\n");
  writeFile(path("src/style.css"), "a { color: red }\n");
  auto b = NewBuilder(cfg_, "src/index.js");
  auto o = options();
  ASSERT_FALSE(b->Build(o));
  auto before = b->Built();
  std::string js = readFile(path("public/index.js"));
  // The time is compared as well as the content, since a rewrite with the same bytes would pass a
  // check of the content alone.
  auto mtime = fs::last_write_time(path("public/index.js"));

  writeFile(path("src/index.js"), "import './style.css';\nconsole.log(;\n");
  Error err = b->Build(o);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("vorn :: build failed: 1 error\n✘ [ERROR] Unexpected \";\""));
  EXPECT_THAT(err.Text(), HasSubstr("src/index.js:2:12:"));
  EXPECT_EQ(b->Built().BuiltJS, before.BuiltJS);
  EXPECT_EQ(b->Built().BuiltCSS, before.BuiltCSS);
  EXPECT_EQ(readFile(path("public/index.js")), js);
  EXPECT_EQ(fs::last_write_time(path("public/index.js")), mtime);
}

TEST_F(BuilderTest, EveryBuildFillsItsReport) {
  auto b = NewBuilder(cfg_, "src/index.js");
  EXPECT_EQ(b->LastReport().Number, 0u);
  auto o = options();
  // A warning alone leaves the build successful.
  writeFile(path("src/index.js"), "console.log({a: 1, a: 2});\n");
  // The report reaches a caller in two ways, through this pointer and through LastReport; the
  // successful build is checked by the first, the failed one by the second.
  BuildReport got;
  ASSERT_FALSE(b->Build(o, {"src/index.js"}, &got));
  EXPECT_EQ(got.Number, 1u);
  EXPECT_FALSE(got.Err);
  EXPECT_THAT(got.Errors, IsEmpty());
  ASSERT_EQ(got.Warnings.size(), 1u);
  EXPECT_EQ(got.Warnings[0].ID, "duplicate-object-key");
  EXPECT_THAT(got.Triggers, ElementsAre("src/index.js"));

  // A failed build counts, and its report carries the error as printed.
  writeFile(path("src/index.js"), "console.log(;\n");
  Error err = b->Build(o);
  ASSERT_TRUE(err);
  BuildReport last = b->LastReport();
  EXPECT_EQ(last.Number, 2u);
  EXPECT_EQ(last.Err.Text(), err.Text());
  EXPECT_EQ(last.Errors.size(), 1u);
  // This build was given no triggers, so those of build 1 must not carry over into its report.
  EXPECT_THAT(last.Triggers, IsEmpty());

  writeFile(path("src/index.js"), "console.log(3);\n");
  ASSERT_FALSE(b->Build(o));
  EXPECT_EQ(b->LastReport().Number, 3u);
  EXPECT_FALSE(b->LastReport().Err);
}

// Each report names the outputs whose bytes changed; unchanged outputs are
// not rewritten; a build that changed only style sheets says so.
TEST_F(BuilderTest, ReportsWhichOutputsChangedAndLeavesTheOthersAlone) {
  writeFile(path("src/index.js"), "import './style.css';\nconsole.log(1);\n");
  writeFile(path("src/style.css"), "body { color: red }\n");
  auto b = NewBuilder(cfg_, "src/index.js");
  auto o = options(ModeServer);
  const auto js = path("public/index.js"), jsMap = path("public/index.js.map"), css = path("public/index.css"),
             cssMap = path("public/index.css.map");
  // Outputs are replaced by renaming a new file over the old one, which gives the path another
  // inode. The same inode before and after a build therefore means the file was not replaced. A
  // missing file yields 0 from the zeroed struct, and the check below skips that case, as on the
  // first build.
  auto inode = [](const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  };
  struct Step {
    const char* what;
    std::string file, text;
    std::vector<std::string> changed;
    bool stylesOnly;
  };
  // The steps run in order on one builder, so each is compared with the outputs of the step
  // before. A source map changes together with its output, hence the pairs. StylesOnly needs a
  // changed style sheet and no changed script: it is false for the first build, which writes both,
  // and false when nothing changed.
  std::vector<Step> steps = {
      {"first build", "", "", {jsMap, js, cssMap, css}, false},
      {"nothing changed", "", "", {}, false},
      {"a style sheet", "src/style.css", "body { color: blue }\n", {cssMap, css}, true},
      {"a script", "src/index.js", "import './style.css';\nconsole.log(2);\n", {jsMap, js}, false},
      {"both", "src/style.css", "body { color: green }\n", {cssMap, css}, true},
  };
  for (const Step& step : steps) {
    if (!step.file.empty()) writeFile(path(step.file), step.text);
    // Must be read before the build, which may replace the file.
    auto before = inode(js);
    BuildReport r;
    Error err = b->Build(o, {}, &r);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_THAT(r.Changed, ::testing::UnorderedElementsAreArray(step.changed)) << step.what;
    EXPECT_EQ(r.StylesOnly, step.stylesOnly) << step.what;
    bool jsChanged = std::find(step.changed.begin(), step.changed.end(), js) != step.changed.end();
    if (before && !jsChanged) EXPECT_EQ(inode(js), before) << step.what << ": an unchanged output was rewritten";
    EXPECT_EQ(b->Built().Number, r.Number);
    EXPECT_THAT(b->Built().BuiltJS, ElementsAre(js));
  }
  // An output removed by hand is written again, though its bytes are the same.
  fs::remove(js);
  BuildReport r;
  ASSERT_FALSE(b->Build(o, {}, &r));
  // Only the removed script is listed: its map and the style sheet are still on disk with the
  // right bytes. The builder thus has to look at the disk as well as at the sums it remembers.
  EXPECT_THAT(r.Changed, ElementsAre(js));
  EXPECT_FALSE(r.StylesOnly);
  EXPECT_TRUE(fs::exists(js));
}

TEST_F(BuilderTest, FailedWritesKeepThePreviousPairPublished) {
  writeFile(path("src/index.js"), "import './style.css';\nconsole.log(1);\n");
  writeFile(path("src/style.css"), "a { color: red }\n");
  // Outputs come as index.js.map, index.js, index.css.map, index.css; the
  // last one cannot replace a directory. Nothing was published before.
  fs::create_directories(path("public/index.css/occupied"));
  auto b = NewBuilder(cfg_, "src/index.js");
  Error err = b->Build(options());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("vorn :: failed to write file: "));
  EXPECT_THAT(err.Text(), HasSubstr(path("public/index.css") + ": is a directory"));
  EXPECT_THAT(b->Built().BuiltJS, IsEmpty());
  EXPECT_THAT(b->Built().BuiltCSS, IsEmpty());
  EXPECT_THAT(tempLeftovers(dir_), IsEmpty());

  fs::remove_all(path("public/index.css"));
  ASSERT_FALSE(b->Build(options()));
  const Builder::Outputs good = b->Built();
  ASSERT_EQ(good.BuiltJS.size(), 1u);
  ASSERT_EQ(good.BuiltCSS.size(), 1u);
  const std::string js = readFile(path("public/index.js"));

  // A file system that takes no more than a few bytes per file (as a full
  // disk would): every write fails, the old files stay whole and the old
  // pair stays published.
  writeFile(path("src/index.js"), "import './style.css';\nconsole.log('" + std::string(5000, 'x') + "');\n");
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Writing past the limit raises SIGXFSZ, which ends the process by default; with the signal
  // ignored, the write fails with "file too large" instead. Only the soft limit is lowered, so the
  // process may raise it again afterwards. The 5000 characters in the script make sure that it
  // exceeds 64 bytes.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  err = b->Build(options());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("vorn :: failed to write file: write "));
  EXPECT_THAT(err.Text(), HasSubstr("file too large"));
  EXPECT_EQ(b->Built().BuiltJS, good.BuiltJS);
  EXPECT_EQ(b->Built().BuiltCSS, good.BuiltCSS);
  EXPECT_EQ(readFile(path("public/index.js")), js);
  EXPECT_THAT(tempLeftovers(dir_), IsEmpty());
  // The same source builds again with the limit lifted. The new script must reach the disk now, so
  // the failed attempt must not have been remembered as written.
  ASSERT_FALSE(b->Build(options()));
  EXPECT_THAT(readFile(path("public/index.js")), HasSubstr(std::string(5000, 'x')));

  // A directory that cannot be made fails the first output.
  fs::create_symlink(path("nowhere/at/all"), path("dangling"));
  cfg_->Build->Common.Outdir = "dangling";
  err = b->Build(options());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "vorn :: failed to create directory: mkdir " + path("dangling") + ": file exists");
  EXPECT_EQ(b->Built().BuiltJS, good.BuiltJS);
  EXPECT_EQ(b->Built().BuiltCSS, good.BuiltCSS);
}

// Published from memory: while the hook runs, the changed outputs are held
// (the very bytes, under the time the file gets) and named by the pair, the
// disk still has the last build's; once Build returns the files hold those
// bytes and nothing is held. A write that fails afterwards takes the pair
// back and reports the failure.
TEST_F(BuilderTest, PublishedFromMemoryHoldsTheBytesUntilTheyAreWritten) {
  writeFile(path("src/index.js"), "import './style.css';\nconsole.log('one');\n");
  writeFile(path("src/style.css"), "a { color: red }\n");
  auto b = NewBuilder(cfg_, "src/index.js");
  ASSERT_FALSE(b->Build(options()));
  const Builder::Outputs first = b->Built();
  const std::string js = path("public/index.js"), css = path("public/index.css");
  EXPECT_FALSE(b->InMemory(js));

  writeFile(path("src/index.js"), "import './style.css';\nconsole.log('two');\n");
  std::string heldJS, diskJS;
  int64_t mtime = 0;
  bool cssHeld = true, named = false;
  BuildReport seen, report;
  // Runs inside Build, between publishing and writing, and only copies what it sees; the checks
  // follow once Build has returned. Calling InMemory and Built from here also shows that the
  // announcement does not block them. An ASSERT in the lambda leaves the lambda, not the test.
  auto published = [&](const BuildReport& r) {
    seen = r;
    auto h = b->InMemory(js);
    ASSERT_TRUE(h);
    heldJS = std::string(h->Bytes);
    mtime = h->MtimeNs;
    diskJS = readFile(js);
    cssHeld = b->InMemory(css).has_value();  // unchanged: on disk already
    named = b->Built().Number == r.Number && b->Built().EntryJS == first.EntryJS;
  };
  ASSERT_FALSE(b->Build(options(), {"src/index.js"}, &report, {}, Builder::Inputs::Tracked, published));
  EXPECT_THAT(heldJS, HasSubstr("two"));
  EXPECT_THAT(diskJS, HasSubstr("one"));
  EXPECT_FALSE(cssHeld);
  EXPECT_TRUE(named);
  EXPECT_EQ(seen.Number, report.Number);
  EXPECT_THAT(seen.Changed, ElementsAre(path("public/index.js.map"), js));
  EXPECT_EQ(readFile(js), heldJS);
  EXPECT_FALSE(b->InMemory(js));
  struct stat st {};
  ASSERT_EQ(::stat(js.c_str(), &st), 0);
  // The time in nanoseconds, so that 5 s and 7 ns make 5000000007. It must equal the time
  // announced with the held bytes, so that a reader sees one modification time whether the output
  // came from memory or from disk.
  EXPECT_EQ(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec, mtime);
  EXPECT_THAT(tempLeftovers(dir_), IsEmpty());

  // A full disk after the announcement.
  const Builder::Outputs second = b->Built();
  writeFile(path("src/index.js"), "import './style.css';\nconsole.log('" + std::string(5000, 'x') + "');\n");
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 64;
  bool announced = false;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = b->Build(options(), {}, &report, {}, Builder::Inputs::Tracked,
                       [&](const BuildReport&) { announced = b->InMemory(js).has_value(); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_TRUE(announced);
  ASSERT_TRUE(err);
  EXPECT_THAT(report.Err.Text(), HasSubstr("vorn :: failed to write file: write "));
  EXPECT_FALSE(b->InMemory(js));
  // The failing build was number 3 and was published for a moment; afterwards the pair of build 2
  // is back, and the disk still has that build's script.
  EXPECT_EQ(b->Built().Number, second.Number);
  EXPECT_EQ(readFile(js), heldJS);
  // The next build writes every output again, the unchanged style sheet too.
  ASSERT_FALSE(b->Build(options(), {}, &report, {}, Builder::Inputs::Tracked, [](const BuildReport&) {}));
  // The script, the style sheet and their two maps. With no failure in between, a changed script
  // would list just itself and its map, as above.
  EXPECT_EQ(report.Changed.size(), 4u);
  EXPECT_THAT(readFile(js), HasSubstr(std::string(5000, 'x')));
}

// A build overtaken by a change is neither held nor announced.
TEST_F(BuilderTest, AStaleBuildIsNeitherHeldNorPublished) {
  writeFile(path("src/index.js"), "console.log('one');\n");
  auto b = NewBuilder(cfg_, "src/index.js");
  ASSERT_FALSE(b->Build(options()));
  const uint64_t number = b->Built().Number;
  writeFile(path("src/index.js"), "console.log('two');\n");
  bool published = false;
  // Being overtaken is not an error: Build returns an empty one, although the new script was
  // bundled and then dropped.
  ASSERT_FALSE(b->Build(
      options(), {}, nullptr, [] { return true; }, Builder::Inputs::Tracked,
      [&](const BuildReport&) { published = true; }));
  EXPECT_FALSE(published);
  EXPECT_FALSE(b->InMemory(path("public/index.js")));
  EXPECT_EQ(b->Built().Number, number);
  EXPECT_THAT(readFile(path("public/index.js")), HasSubstr("one"));
}

// Waits until a bundler child other than `spare` is busy with a build
// (a tenth of a second of CPU since it was first seen), then kills it by its
// pid. Returns the pid, or 0 at the deadline.
int killWhenBusy(int spare) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int seen = 0;
  long base = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    int pid = esb::DefaultClient().Pid();
    // A pid of 0 means that no child is running. `spare` leaves out a child already killed, whose
    // pid the client may still report for a moment.
    if (pid != 0 && pid != spare) {
      long now = testfiles::cpuTicks(pid);
      // A child seen for the first time only sets the base. Its total says nothing about the
      // present build, because it may have worked on earlier ones: with a base of 40 ticks it is
      // killed at 50, not at 10.
      if (pid != seen) {
        seen = pid;
        base = now;
      } else if (now >= 0 && now - base >= 10) {
        ::kill(pid, SIGKILL);
        return pid;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

TEST_F(BuilderTest, ARebuildWhoseBundlerDiedIsRetriedOnceOnTheNextChild) {
  // A module large enough that a rebuild takes a good second.
  auto big = [&](const std::string& mark) { writeFile(path("src/big.js"), testfiles::bigModule(mark)); };
  writeFile(path("src/index.js"), "import * as big from './big.js';\nconsole.log(big.mark, big);\n");
  big("first");
  auto b = NewBuilder(cfg_, "src/index.js");
  auto o = options(ModeServer);
  ASSERT_FALSE(b->Build(o));

  // Killed once: the rebuild is built again on the next child and succeeds.
  big("second");
  Error err;
  // Build blocks until the bundler has answered, so it runs on a thread of its own while this one
  // looks for the child. `err` is read only after the join.
  std::thread rebuild([&] { err = b->Build(o); });
  int killed = killWhenBusy(0);
  // Joined before the assertion, because a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  rebuild.join();
  ASSERT_NE(killed, 0) << "the rebuild ended before its child could be killed";
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(b->LastReport().Err);
  // The first build was 1; the killed attempt and its retry together count as one build, number 2.
  EXPECT_EQ(b->LastReport().Number, 2u);
  EXPECT_THAT(readFile(path("public/index.js")), HasSubstr("second"));
  int next = esb::DefaultClient().Pid();
  EXPECT_NE(next, 0);
  EXPECT_NE(next, killed);

  // Killed twice: the second failure is reported, and the old outputs stay.
  big("third");
  std::thread failing([&] { err = b->Build(o); });
  int first = killWhenBusy(0);
  // The second kill has to hit the child started for the retry, so the first pid is left out. If
  // no first child was caught, a second wait of up to 30 seconds would be pointless.
  int second = first ? killWhenBusy(first) : 0;
  failing.join();
  ASSERT_NE(second, 0) << "the rebuild ended before both children could be killed";
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("vorn :: build failed: The service was stopped"));
  EXPECT_EQ(b->LastReport().Number, 3u);
  EXPECT_THAT(readFile(path("public/index.js")), HasSubstr("second"));
  EXPECT_THAT(b->Built().BuiltJS, ElementsAre(path("public/index.js")));
}

TEST_F(BuilderTest, ConcurrentBuildsPublishWholePairs) {
  writeFile(path("src/index.js"), "import './style.css';\nconsole.log(1);\n");
  writeFile(path("src/style.css"), "a { color: red }\n");
  auto b = NewBuilder(cfg_, "src/index.js");
  auto o = options();  // one record for all, as a watcher shares it
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, failed{0};
  std::thread reader([&] {
    while (!stop) {
      b->WaitForWrites(std::chrono::milliseconds(50));
      auto p = b->Built();
      // The sources give one script and one style sheet, so a whole pair has sizes 0 and 0 before
      // the first build and 1 and 1 after it. Unequal sizes mean that the two lists were seen half
      // updated.
      if (p.BuiltJS.size() != p.BuiltCSS.size()) ++torn;
    }
  });
  std::vector<std::thread> builders;
  for (int t = 0; t < 6; ++t)
    builders.emplace_back([&] {
      for (int i = 0; i < 4; ++i)
        if (b->Build(o)) ++failed;
    });
  for (auto& t : builders) t.join();
  // Set only after the builders have finished, so that the reader keeps looking through all 24
  // builds.
  stop = true;
  reader.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_THAT(b->Built().BuiltJS, ElementsAre(path("public/index.js")));
  EXPECT_THAT(readFile(path("public/index.js")), HasSubstr("console.log(1)"));
  EXPECT_THAT(tempLeftovers(dir_), IsEmpty());
}

TEST_F(BuilderTest, RepeatedBuildsOfOneRecordSeeEveryChange) {
  writeFile(path("src/index.js"), "import {a} from './a.js';\nimport env from 'env';\nconsole.log(a, env.PATH);\n");
  auto b = NewBuilder(cfg_, "src/index.js");
  auto o = options(ModeServer);
  for (int i = 0; i < 4; ++i) {
    writeFile(path("src/a.js"), Sprintf("export const a = %d;\n", 100 + i));
    Error err = b->Build(o);
    ASSERT_FALSE(err) << err.Text();
    std::string incremental = readFile(path("public/index.js"));
    EXPECT_THAT(incremental, HasSubstr(Sprintf("a = %d", 100 + i)));
    // A new record bundles without the state of earlier rebuilds. Its output must match the
    // incremental one byte for byte; a rebuild that had kept something old would differ here.
    auto fresh = options(ModeServer);
    ASSERT_FALSE(b->Build(fresh));
    EXPECT_EQ(readFile(path("public/index.js")), incremental);
  }
}

TEST_F(BuilderTest, OwnFilesAndIdleWaits) {
  writeFile(path("src/index.js"), "console.log(1);\n");
  auto b = NewBuilder(cfg_, "src/index.js");
  EXPECT_FALSE(b->IsOwnFile(path("public/index.js")));
  ASSERT_FALSE(b->Build(options()));
  EXPECT_TRUE(b->IsOwnFile(path("public/index.js")));
  EXPECT_TRUE(b->IsOwnFile(path("public/.index.js.vorn-tmp-12-3")));
  EXPECT_FALSE(b->IsOwnFile(path("public/other.js")));
  // A temporary name starts with a dot, followed by the output's name and the marker. Without the
  // dot it is somebody else's file, which the watcher must not ignore.
  EXPECT_FALSE(b->IsOwnFile(path("public/index.js.vorn-tmp-12-3")));
  b->WaitForWrites(std::chrono::seconds(5));  // returns at once when nothing is written
}

TEST_F(BuilderTest, EveryRebuildReadsTheEnvironmentAgain) {
  writeFile(path("src/index.js"), "import env from 'env';\nconsole.log(env.VORN_BUILDER_MARK);\n");
  auto b = NewBuilder(cfg_, "src/index.js");
  auto o = options(ModeServer);  // one record, as a watcher keeps it
  // The source never changes between these builds, so a rebuild that kept the values of `env` from
  // the first would go on printing first-value.
  for (const char* mark : {"first-value", "second-value", "third-value"}) {
    ::setenv("VORN_BUILDER_MARK", mark, 1);  // between builds: nothing reads environ now
    ASSERT_FALSE(b->Build(o));
    EXPECT_THAT(readFile(path("public/index.js")), HasSubstr(mark));
  }
  ::unsetenv("VORN_BUILDER_MARK");
}

TEST_F(BuilderTest, SymlinkedOutputIsWrittenThrough) {
  writeFile(path("src/index.js"), "console.log('through');\n");
  // Without maps, the linked script is the only output of this build.
  cfg_->Build->Common.Sourcemap = false;
  fs::create_directories(path("public"));
  fs::create_directories(path("real"));
  writeFile(path("real/index.js"), "old");
  fs::create_symlink("../real/index.js", path("public/index.js"));
  auto b = NewBuilder(cfg_, "src/index.js");
  ASSERT_FALSE(b->Build(options()));
  // A rename onto the link's own path would put a plain file in its place and leave real/index.js
  // with "old". The link must survive and its target receive the new bytes.
  EXPECT_TRUE(fs::is_symlink(path("public/index.js")));
  EXPECT_THAT(readFile(path("real/index.js")), HasSubstr("through"));
}

}  // namespace
}  // namespace vorn
