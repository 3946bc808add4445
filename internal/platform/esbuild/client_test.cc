/*
 * Runs a real esbuild child through Client and checks what comes back: outputs held in memory,
 * build errors, plug-in callbacks, contexts, metafiles and recovery after a crash. A test writes
 * its sources into the fixture's temporary directory, builds them with options() and reads the
 * script back with js(). virtualModule() supplies module text from a callback, which also serves
 * as a probe: it counts loads, slows a build or kills the child halfway through one. Tests that
 * kill the child wait for the client to notice before they build again. ParseMetafile is also
 * tested alone, on literal text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/platform/esbuild/esbuild.h"
#include "internal/platform/testing/testing.h"

namespace vorn::platform::esbuild {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Joined at compile time, so VORN_BINARY_DIR has to be a string literal. The path goes straight to
// Client without FindBinary's search, so VORN_ESBUILD in the environment does not change which
// binary is tested.
const char* kBinary = VORN_BINARY_DIR "/libexec/vorn/esbuild";

// googletest makes a new fixture for each test, so sources do not leak from one test to the next.
// A Client is a local of the test body and is therefore destroyed before tmp_, while the directory
// its child works in still exists.
class ClientTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_{"client"};
  void SetUp() override { dir_ = tmp_.Path(); }

  // Creates the parent directories first, so `rel` may be nested, as in "src/a.css". An existing
  // file is truncated, which is how tests edit a source between rebuilds. The stream is a
  // temporary: it closes at the end of the statement, so the text is on disk before the next build
  // reads it.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << text;
  }

  // "out" is relative to AbsWorkingDir, which is why tests expect output paths to start with dir_
  // + "/out/". The record is returned by value, so a test can change its own without touching
  // another's.
  BuildOptions options(const std::string& entry = "index.js") {
    BuildOptions o;
    o.EntryPoints = {entry};
    o.Bundle = true;
    o.Outdir = "out";
    o.AbsWorkingDir = dir_;
    return o;
  }

  // A plug-in that serves the bare import "virtual" with `contents()`.
  static Plugin virtualModule(std::function<std::string()> contents) {
    // `contents` is copied into Setup and again into the on-load callback, since both run after
    // this function has returned.
    return {"virtual", [contents](PluginBuild& b) {
              // The anchors keep the filter to the exact import "virtual"; './virtual' or
              // 'virtual/x' would not match.
              b.OnResolve("^virtual$", "", [](const OnResolveArgs& a) -> Result<OnResolveResult> {
                // Moving the import into a namespace of its own keeps esbuild from looking for a
                // file of that name, and it is what routes the module to the on-load callback
                // below.
                return OnResolveResult{a.Path, "virtual-ns"};
              });
              // The filter can match everything because the namespace already limits it to modules
              // resolved above.
              b.OnLoad(".*", "virtual-ns", [contents](const OnLoadArgs&) -> Result<OnLoadResult> {
                // The text must be valid JSON. `contents` is called at every load, so one plug-in
                // can give different answers or count how often it was asked.
                return OnLoadResult{contents(), Loader::JSON};
              });
            }};
  }

  // Returns a copy, because Contents is a view into a buffer owned by the result, and callers pass
  // temporaries such as *c.Build(o). A map listed before its script is skipped, as "index.js.map"
  // does not end in ".js". With no script the answer is empty.
  static std::string js(const BuildResult& r) {
    for (const auto& f : r.OutputFiles)
      if (f.Path.ends_with(".js")) return std::string(f.Contents);
    return "";
  }

  std::string dir_;
};

// Waits (bounded) until the client no longer reports `pid` as its child.
bool childGone(const Client& c, int pid) {
  // 500 polls of 10 ms bound the wait at about five seconds.
  for (int i = 0; i < 500; ++i) {
    // Pid() is 0 when there is no child, so both "none" and "already replaced" count as gone.
    if (c.Pid() != pid) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Asks the kernel where childGone() asks the client. Signal 0 delivers nothing and merely checks
// that the process exists. A zombie still exists for kill(), so true means the child has been
// reaped as well as ended; another errno, such as EPERM, counts as still there.
bool processGone(int pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(ClientTest, BuildsWithPluginsInMemory) {
  write("index.js", "import v from 'virtual';\nconsole.log(v.greeting);\n");
  Client c(kBinary);
  auto o = options();
  // A linked map is an output of its own, hence the two files expected below.
  o.Sourcemap = SourceMap::Linked;
  o.Plugins = {virtualModule([] { return std::string(R"({"greeting":"hi"})"); })};
  auto r = c.Build(o);
  // Two separate failures are checked here and in later tests: a false result means the service
  // itself failed, while problems in the sources arrive in r->Errors of a true result.
  ASSERT_TRUE(r) << r.error().Text();
  // The streamed operand is evaluated only if the assertion fails, so Errors[0] is not touched
  // when the list is empty.
  ASSERT_TRUE(r->Errors.empty()) << r->Errors[0].Text;
  ASSERT_EQ(r->OutputFiles.size(), 2u);
  // esbuild lists each map just before its file; paths are absolute.
  EXPECT_EQ(r->OutputFiles[0].Path, dir_ + "/out/index.js.map");
  EXPECT_EQ(r->OutputFiles[1].Path, dir_ + "/out/index.js");
  // The JSON module is printed as a JavaScript object, so its quoted key becomes a bare property
  // name.
  EXPECT_THAT(r->OutputFiles[1].Contents, HasSubstr("greeting: \"hi\""));
  EXPECT_FALSE(fs::exists(dir_ + "/out"));  // writing is the caller's job
}

// A declined load falls through to esbuild's own loading; a handled one
// with a loader overrides the extension table. Defines replace expressions.
TEST_F(ClientTest, DeclinedLoadsAndDefines) {
  write("index.js",
        "import a from './a.png';\nimport b from './b.png';\n"
        "console.log(a, b, process.env.NODE_ENV, __FLAG__);\n");
  write("a.png", "AAAA");
  write("b.png", "BBBB");
  Client c(kBinary);
  auto o = options();
  o.Loader = {{".png", Loader::DataURL}};
  // The values are source text, not strings: "\"production\"" carries its own quotes to become a
  // string literal, while "true" becomes a boolean.
  o.Define = {{"process.env.NODE_ENV", "\"production\""}, {"__FLAG__", "true"}};
  o.Plugins = {{"pick", [](PluginBuild& b) {
                  // "file" is esbuild's namespace for modules on disk, so both images reach this
                  // callback.
                  b.OnLoad("\\.png$", "file", [](const OnLoadArgs& a) -> Result<OnLoadResult> {
                    // Declining a.png sends it to the extension table, where .png means DataURL;
                    // its four letters then appear inline as "data:image/png,AAAA".
                    if (a.Path.ends_with("/a.png")) return OnLoadResult{.Declined = true};
                    // The File loader emits the bytes as a separate output and turns the import
                    // into that output's path, hence "./b-" followed by a hash.
                    return OnLoadResult{"BBBB", Loader::File};
                  });
                }}};
  auto r = c.Build(o);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->Errors.empty()) << r->Errors[0].Text;
  std::string out = js(*r);
  EXPECT_THAT(out, HasSubstr("\"data:image/png,AAAA\""));
  EXPECT_THAT(out, HasSubstr("./b-"));
  EXPECT_THAT(out, HasSubstr("\"production\", true"));
  bool asset = false;
  // Looked up by suffix and contents, because the hash in the name is not known here.
  for (const auto& f : r->OutputFiles) asset |= f.Path.ends_with(".png") && f.Contents == "BBBB";
  EXPECT_TRUE(asset);
}

// A resolver may leave an import in the output as it stands.
TEST_F(ClientTest, APluginCanMarkAnImportExternal) {
  write("index.js", "import pad from 'left-pad';\nimport v from 'virtual';\nconsole.log(pad, v);\n");
  Client c(kBinary);
  auto o = options();
  // ES module output is needed for the import to survive as an import statement; other formats
  // would turn it into a require call.
  o.Format = Format::ESModule;
  o.Plugins = {{"outside",
                [](PluginBuild& b) {
                  b.OnResolve("^left-pad$", "", [](const OnResolveArgs& a) -> Result<OnResolveResult> {
                    // The third field is External. The path is passed on unchanged, so the output
                    // names the package just as the source did.
                    return OnResolveResult{a.Path, "", true};
                  });
                }},
               virtualModule([] { return std::string("{}"); })};
  auto r = c.Build(o);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->Errors.empty()) << r->Errors[0].Text;
  EXPECT_THAT(js(*r), HasSubstr("import pad from \"left-pad\";"));
}

// Answers far larger than the pipe and the read buffer arrive whole, the
// contents of each output exact, and stay valid after the answer is gone.
TEST_F(ClientTest, LargeOutputsArriveWhole) {
  std::string text;
  uint32_t x = 1;
  for (int i = 0; i < 3 << 20; ++i) {
    // A fixed seed makes the text the same in every run, and unsigned overflow wraps by
    // definition. The letter comes from the high bits, since the low bits of such a generator
    // repeat quickly. First step: x = 1103527590, x >> 16 = 16838, 16838 % 26 = 16, which gives
    // 'q'. Text with little repetition lets a dropped or swapped chunk show; plain letters need no
    // escaping, so the bundle must contain all 3 MiB verbatim.
    x = x * 1103515245 + 12345;
    text += static_cast<char>('a' + (x >> 16) % 26);
  }
  write("big.txt", text);
  write("index.js", "import t from './big.txt';\nconsole.log(t.length);\n");
  write("small.js", "console.log('small');\n");
  Client c(kBinary);
  auto o = options();
  o.Loader = {{".txt", Loader::Text}};
  // Declared outside the loop so that the outputs outlive the results they came from.
  std::vector<OutputFile> kept;
  for (int round = 0; round < 2; ++round) {
    // A small build in flight beside the large one gets its own answer.
    auto small = std::async(std::launch::async, [&] { return c.Build(options("small.js")); });
    // Should an assertion below leave the test early, the destructor of the std::async future
    // still waits for the small build, so its thread cannot outlive the client it uses.
    auto r = c.Build(o);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->OutputFiles.size(), 1u);
    EXPECT_GT(r->OutputFiles[0].Contents.size(), text.size());
    EXPECT_NE(r->OutputFiles[0].Contents.find(text), std::string_view::npos);
    auto s = small.get();
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_THAT(js(*s), HasSubstr("small"));
    // Data moves along with Contents and keeps the buffer alive once `r` is destroyed at the end
    // of the round. The comparison after the loop then reads both views.
    kept.push_back(std::move(r->OutputFiles[0]));
  }
  EXPECT_EQ(kept[0].Contents, kept[1].Contents);
}

// Three kinds of failure go through one client in turn. Each must give a true result with the
// problem in Errors, and each later build shows that the service survived the one before.
TEST_F(ClientTest, ReportsBuildErrorsAndRefusedRequests) {
  write("index.js", "import 'virtual';\nimport './missing';\n");
  Client c(kBinary);

  // A plug-in's failure becomes an error under its name; esbuild's own
  // error follows.
  auto o = options();
  o.Plugins = {{"virtual", [](PluginBuild& b) {
                  b.OnResolve("^virtual$", "",
                              [](const OnResolveArgs&) -> Result<OnResolveResult> { return Fail(Error("nope")); });
                }}};
  auto r = c.Build(o);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Errors.size(), 2u);
  EXPECT_EQ(r->Errors[0].Text, "nope");
  EXPECT_EQ(r->Errors[0].PluginName, "virtual");
  EXPECT_EQ(r->Errors[1].Text, "Could not resolve \"./missing\"");
  ASSERT_TRUE(r->Errors[1].Location);
  EXPECT_EQ(r->Errors[1].Location->File, "index.js");
  // Lines count from 1: './missing' is imported on the second line of index.js.
  EXPECT_EQ(r->Errors[1].Location->Line, 2);
  EXPECT_TRUE(r->OutputFiles.empty());

  // A request esbuild refuses outright (a filter that is no RE2 pattern)
  // is a failed build too, not a crash of the service.
  o.Plugins = {{"bad", [](PluginBuild& b) {
                  // An unclosed group is not a valid pattern, so the request fails before any
                  // callback could run.
                  b.OnLoad("(", "", [](const OnLoadArgs&) -> Result<OnLoadResult> { return OnLoadResult{}; });
                }}};
  r = c.Build(o);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Errors.size(), 1u);
  EXPECT_THAT(r->Errors[0].Text, HasSubstr("not a valid Go regular expression"));

  // An extension without its dot fails the build in esbuild's words.
  o.Plugins.clear();
  o.Loader = {{"svg", Loader::Text}};
  r = c.Build(o);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Errors.size(), 1u);
  EXPECT_EQ(r->Errors[0].Text, "Invalid file extension: \"svg\"");
}

TEST_F(ClientTest, FormatsMessagesAsEsbuildPrintsThem) {
  Client c(kBinary);
  Message m;
  m.Text = "Could not resolve \"x\"";
  m.PluginName = "env";
  // The last three numbers are line, column and length. Columns count from 0: in "import 'x';" the
  // opening quote is at 7, and the three characters 'x' with their quotes give the marker "~~~"
  // checked below.
  m.Location = std::make_shared<Location>(Location{"src/a.js", "", "import 'x';", "", 3, 7, 3});
  // A note may have no location; the null pointer must pass through the request without harm.
  m.Notes.push_back({"a note", nullptr});
  // false marks the messages as errors, which gives the "[ERROR]" label.
  auto f = c.FormatMessages({m}, false);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_EQ(f->size(), 1u);
  EXPECT_THAT((*f)[0], HasSubstr("✘ [ERROR] Could not resolve \"x\" [plugin env]"));
  EXPECT_THAT((*f)[0], HasSubstr("src/a.js:3:7:"));
  EXPECT_THAT((*f)[0], HasSubstr("3 │ import 'x';"));
  EXPECT_THAT((*f)[0], HasSubstr("~~~"));
  EXPECT_THAT((*f)[0], HasSubstr("a note"));
  EXPECT_THAT((*f)[0], Not(HasSubstr("\x1b[")));  // no colour
}

TEST_F(ClientTest, ConcurrentBuildsGetTheirOwnCallbacks) {
  Client c(kBinary);
  constexpr int kThreads = 8, kRounds = 5;
  // All entries import the same name, so nothing but the value in the output tells whose callback
  // answered.
  for (int t = 0; t < kThreads; ++t) write(Sprintf("e%d.js", t), "import v from 'virtual';\nconsole.log(v.n);\n");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        auto o = options(Sprintf("e%d.js", t));
        // Unique per build, since there are fewer than 100 rounds: thread 3 in round 2 expects
        // 302. An answer sent to the wrong build would therefore carry a foreign number.
        std::string want = Sprintf("%d", t * 100 + round);
        o.Plugins = {virtualModule([want] {
          std::this_thread::sleep_for(1ms);  // let the builds overlap
          return "{\"n\":" + want + "}";
        })};
        auto r = c.Build(o);
        // Problems are counted rather than asserted, because a fatal assertion would return from
        // this lambda alone and leave the test running.
        if (!r || !r->Errors.empty() || js(*r).find("n: " + want) == std::string::npos) ++failures;
      }
    });
  }
  // Joined before `failures` is read and before the client goes away; destroying a thread that is
  // still joinable would terminate the process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(ClientTest, ChildRunsInItsOwnProcessGroupAndStopLeavesNoChild) {
  write("index.js", "console.log(1)\n");
  Client c(kBinary);
  ASSERT_TRUE(c.Build(options()));
  // Kept now, because after Stop() the client has no child whose id it could report.
  int pid = c.Pid();
  ASSERT_GT(pid, 0);
  // A process whose group id equals its own id leads that group.
  EXPECT_EQ(::getpgid(pid), pid);  // Ctrl-C at the terminal does not reach it
  // A live context must not keep the child from leaving.
  auto ctx = c.NewContext(options());
  ASSERT_TRUE(ctx) << ctx.error().Text();
  ASSERT_TRUE((*ctx)->Rebuild());
  c.Stop();
  EXPECT_TRUE(processGone(pid));
  // Stop() is final: unlike after a crash, a later build must not start a new child. It fails
  // through the error value, not through BuildResult::Errors.
  auto after = c.Build(options());
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().Text(), HasSubstr("no longer running"));
}

TEST_F(ClientTest, KilledChildFailsItsBuildAndIsRestarted) {
  write("index.js", "import v from 'virtual';\nconsole.log(v);\n");
  Client c(kBinary);
  auto o = options();
  o.Plugins = {virtualModule([] { return std::string("{}"); })};
  ASSERT_TRUE(c.Build(o));

  // Killed while idle: the next build starts a new child.
  int first = c.Pid();
  ::kill(first, SIGKILL);
  // Without this wait the next build could still be sent to the dead child and fail, instead of
  // starting a new one.
  ASSERT_TRUE(childGone(c, first));
  auto r = c.Build(o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Errors.empty());
  int second = c.Pid();
  EXPECT_NE(second, first);

  // Killed in the middle of a build: that build fails, saying why.
  auto dying = options();
  // The kill happens inside the on-load callback, while esbuild is waiting for its answer, so the
  // build is certain to be unfinished when the child dies.
  dying.Plugins = {virtualModule([&c] {
    ::kill(c.Pid(), SIGKILL);
    return std::string("{}");
  })};
  r = c.Build(dying);
  // Contrast with a build error: here the result itself is false, as no answer ever came.
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("The service was stopped"));
  EXPECT_THAT(r.error().Text(), HasSubstr("signal 9"));
  ASSERT_TRUE(childGone(c, second));
  r = c.Build(o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Errors.empty());
}

TEST_F(ClientTest, UnusableBinariesGiveClearErrors) {
  write("index.js", "console.log(1)\n");
  // Both the exit status and the text on stderr must turn up in the client's error.
  write("exits", "#!/bin/sh\necho 'it broke' >&2\nexit 3\n");
  // Imitates the start of esbuild's protocol: a four-byte little-endian length, 6, then the six
  // characters "0.27.0". printf reads at most three octal digits per escape, so the fourth 0
  // already belongs to the version. The sleep keeps the process alive, so the refusal must come
  // from the version and not from an early exit.
  write("oldversion", "#!/bin/sh\nprintf '\\006\\000\\000\\0000.27.0'\nexec sleep 30\n");
  // ">&-" closes stdout, so the client sees end of input while the process lives on. exec replaces
  // the shell, so the signal hits the sleeping process directly.
  write("closesout", "#!/bin/sh\nexec sleep 30 >&-\n");
  ::chmod((dir_ + "/closesout").c_str(), 0755);
  ::chmod((dir_ + "/exits").c_str(), 0755);
  ::chmod((dir_ + "/oldversion").c_str(), 0755);
  // `want` lists substrings that must all occur in the one error text.
  struct Case {
    std::string binary, version;
    std::vector<std::string> want;
  } cases[] = {
      {dir_ + "/missing/esbuild",
       kVersion,
       {"cannot start esbuild", dir_ + "/missing/esbuild", "no such file or directory"}},
      {dir_ + "/index.js", kVersion, {"cannot start esbuild", "permission denied"}},
      {dir_ + "/exits", kVersion, {"exited with status 3", "it broke"}},
      // Closed its output but lingers: ended by signal after a short wait.
      {dir_ + "/closesout", kVersion, {"cannot start esbuild", "signal 9"}},
      // The real binary refuses a host of another version by itself.
      {kBinary, "0.0.1", {"Host version \"0.0.1\" does not match binary version \"" + std::string(kVersion) + "\""}},
      // A binary that answers with another version is refused by us.
      {dir_ + "/oldversion",
       kVersion,
       {"Host version \"" + std::string(kVersion) + "\" does not match binary version \"0.27.0\""}},
  };
  // index.js serves as the file without execute permission, since write() does not set any. A
  // fresh client per case keeps one failed start from affecting the next.
  for (const auto& k : cases) {
    Client c(k.binary, k.version);
    auto r = c.Build(options());
    ASSERT_FALSE(r) << k.binary;
    for (const auto& w : k.want) EXPECT_THAT(r.error().Text(), HasSubstr(w)) << k.binary;
    // A failed start must leave no child behind.
    EXPECT_EQ(c.Pid(), 0);
  }
}

TEST_F(ClientTest, ContextRebuildsPickUpChangesAndMatchFreshBuilds) {
  write("index.js", "import {a} from './a.js';\nconsole.log(a);\n");
  write("a.js", "export const a = 1;\n");
  Client c(kBinary);
  std::atomic<int> loads{0};
  auto o = options();
  // Nothing imports the module yet, so the plug-in is registered from the start but its loads
  // begin with the edit below.
  o.Plugins = {virtualModule([&] {
    ++loads;
    return std::string("{}");
  })};
  auto ctx = c.NewContext(o);
  ASSERT_TRUE(ctx) << ctx.error().Text();
  auto first = (*ctx)->Rebuild();
  ASSERT_TRUE(first) << first.error().Text();
  // A fresh build of the same sources is the reference: the context must give the very same
  // script.
  EXPECT_EQ(js(*first), js(*c.Build(o)));

  // An edit, a new file and a new import of the plug-in's module.
  write("b.js", "export const b = 2;\n");
  write("index.js",
        "import {a} from './a.js';\nimport {b} from './b.js';\nimport v from 'virtual';\nconsole.log(a, b, v);\n");
  auto second = (*ctx)->Rebuild();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_THAT(js(*second), HasSubstr("var b = 2"));
  EXPECT_EQ(js(*second), js(*c.Build(o)));
  // Read after the fresh build above, which uses the same plug-in and so counts too. The single
  // rebuild that follows may then add exactly one.
  int before = loads.load();
  ASSERT_TRUE((*ctx)->Rebuild());
  EXPECT_EQ(loads.load(), before + 1);  // the module is loaded again at every rebuild

  // A failing rebuild reports its errors; the next good one recovers.
  write("a.js", "export const a = ;\n");
  auto bad = (*ctx)->Rebuild();
  // A syntax error is a build error, so the rebuild itself still succeeds as a request.
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->Errors.empty());
  EXPECT_TRUE(bad->OutputFiles.empty());
  write("a.js", "export const a = 1;\n");

  // The child dies: the context is made again on the next one.
  int pid = c.Pid();
  ::kill(pid, SIGKILL);
  // The context is tied to the child that died; the rebuild has to find that out and make it anew
  // on another child.
  ASSERT_TRUE(childGone(c, pid));
  auto again = (*ctx)->Rebuild();
  ASSERT_TRUE(again) << again.error().Text();
  // a.js was restored before the kill, so the sources equal those of the second rebuild and the
  // scripts can be compared directly.
  EXPECT_EQ(js(*again), js(*second));

  (*ctx)->Dispose();
  EXPECT_FALSE((*ctx)->Rebuild());
}

// An entry named by the caller, served by a plug-in's module whose imports
// resolve from the directory its on-load answer gives.
TEST_F(ClientTest, NamedEntryFromAPluginModule) {
  write("src/a.css", ".a { color: red }\n");
  Client c(kBinary);
  auto o = options();
  // options() named index.js, which this test does not write; left in place, it would fail to
  // resolve.
  o.EntryPoints.clear();
  // The pair is {out, in}: "the-entry" is what the resolver is asked for, and "styles/main" gives
  // out/styles/main.js.
  o.NamedEntryPoints = {{"styles/main", "the-entry"}};
  std::string srcDir = dir_ + "/src";
  o.Plugins = {{"entry", [srcDir](PluginBuild& b) {
                  b.OnResolve("^the-entry$", "", [](const OnResolveArgs& a) -> Result<OnResolveResult> {
                    return OnResolveResult{a.Path, "entry-ns"};
                  });
                  b.OnLoad(".*", "entry-ns", [srcDir](const OnLoadArgs&) -> Result<OnLoadResult> {
                    OnLoadResult r{"import './a.css';\n", Loader::JS};
                    // The module has no file behind it, so this directory is what makes './a.css'
                    // mean src/a.css.
                    r.ResolveDir = srcDir;
                    return r;
                  });
                }}};
  auto r = c.Build(o);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->Errors.empty()) << PlainMessages(r->Errors);
  std::vector<std::string> paths;
  for (const auto& f : r->OutputFiles) paths.push_back(f.Path);
  // CSS imported from a script entry is bundled into a style sheet beside it, under the same name.
  EXPECT_THAT(paths, ::testing::UnorderedElementsAre(dir_ + "/out/styles/main.js", dir_ + "/out/styles/main.css"));
  for (const auto& f : r->OutputFiles)
    if (f.Path.ends_with(".css")) EXPECT_THAT(std::string(f.Contents), HasSubstr("color: red"));
}

TEST_F(ClientTest, IncrementalHandleServesCopiesOfOneRecord) {
  write("index.js", "import {a} from './a.js';\nconsole.log(a);\n");
  write("a.js", "export const a = 1;\n");
  Client c(kBinary);
  auto o = options();
  o.Incremental = NewIncremental();
  // Copies the shared pointer, so both records hold the same handle and build through one context.
  auto copy = o;
  for (int i = 0; i < 4; ++i) {
    write("a.js", Sprintf("export const a = %d;\n", 10 + i));
    // Rounds 0 and 2 use `o`, rounds 1 and 3 its copy. Round 0 is a plain build and the later ones
    // go through the context; each must see the value just written, from 10 to 13.
    auto r = c.Build(i % 2 ? copy : o);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(r->Errors.empty());
    auto fresh = o;
    // Drops this copy's reference alone; `o` keeps the handle, so the context lives on while the
    // reference build runs without it.
    fresh.Incremental.reset();
    EXPECT_EQ(js(*r), js(*c.Build(fresh)));
    EXPECT_THAT(js(*r), HasSubstr(Sprintf("a = %d", 10 + i)));
  }
  // A copy changed afterwards is not the same build: it gets its own result.
  copy.Outdir = "elsewhere";
  auto r = c.Build(copy);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->OutputFiles.empty());
  // The new directory in the path shows that the result was not taken from the context, which
  // still writes to "out".
  EXPECT_EQ(r->OutputFiles[0].Path, dir_ + "/elsewhere/index.js");
}

// The metafile of a plain build and of every incremental rebuild names the
// files read (a plug-in's module under its namespace) and each output's
// entry point.
TEST_F(ClientTest, MetafileOfBuildsAndRebuilds) {
  write("index.js", "import data from './data.json';\nimport v from 'virtual';\nconsole.log(data, v);\n");
  write("data.json", "{\"a\": 1}\n");
  Client c(kBinary);
  auto o = options();
  o.Metafile = true;
  o.Sourcemap = SourceMap::Linked;
  o.Plugins = {virtualModule([] { return std::string("{}"); })};
  o.Incremental = NewIncremental();
  // Round 0 is a plain build, round 1 the first through the context, and round 2 a rebuild after
  // an edit.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) write("index.js", "import v from 'virtual';\nconsole.log(v);\n");
    auto r = c.Build(o);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE(r->Errors.empty());
    auto m = ParseMetafile(r->Metafile);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    if (round < 2) {
      EXPECT_THAT(m->Inputs, ::testing::UnorderedElementsAre("data.json", "virtual-ns:virtual", "index.js"));
    } else {
      // The edit removed the import of data.json, so the rebuild must drop it from the inputs.
      EXPECT_THAT(m->Inputs, ::testing::UnorderedElementsAre("virtual-ns:virtual", "index.js"));
    }
    ASSERT_EQ(m->Outputs.size(), 2u);  // the bundle and its map
    for (const auto& out : m->Outputs) {
      // Metafile paths are relative to the working directory, unlike the absolute paths in
      // OutputFiles.
      if (out.Path == "out/index.js") {
        EXPECT_EQ(out.EntryPoint, "index.js");
        EXPECT_EQ(out.Bytes, js(*r).size());
        EXPECT_THAT(out.Inputs, ::testing::Contains("index.js"));
      } else {
        EXPECT_EQ(out.Path, "out/index.js.map");
        EXPECT_EQ(out.EntryPoint, "");
      }
    }
  }
  // Without the option there is none.
  o.Metafile = false;
  // Without the handle this is a plain build, so no context made with the metafile on is involved.
  o.Incremental.reset();
  auto r = c.Build(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Metafile, "");
}

TEST(Metafile, ParsesEscapesAndRejectsMalformedText) {
  auto m = ParseMetafile(
      R"({"inputs":{"a\"b\u00e9\ud83d\ude00.js":{"bytes":1,"imports":[{"path":"x","kind":"import-statement"}]},)"
      R"("b.js":{"bytes":2,"format":"esm","with":{}}},"outputs":{"o.js":{"imports":[],)"
      R"("exports":[],"entryPoint":"b.js","cssBundle":"o.css","inputs":{"b.js":{"bytesInOutput":0},"c.css":{"bytesInOutput":7}},"bytes":12}}})");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_THAT(m->Inputs, ::testing::ElementsAre("a\"b\xc3\xa9\xf0\x9f\x98\x80.js", "b.js"));
  ASSERT_EQ(m->Outputs.size(), 1u);
  EXPECT_EQ(m->Outputs[0].Path, "o.js");
  EXPECT_EQ(m->Outputs[0].EntryPoint, "b.js");
  EXPECT_EQ(m->Outputs[0].CssBundle, "o.css");
  EXPECT_EQ(m->Outputs[0].Bytes, 12u);
  EXPECT_THAT(m->Outputs[0].Inputs, ::testing::ElementsAre("b.js", "c.css"));
  // Runs parallel to Inputs. b.js stays listed although it adds 0 bytes, so the two lists keep the
  // same length.
  EXPECT_THAT(m->Outputs[0].InputBytes, ::testing::ElementsAre(0u, 7u));
  // Both sections may be absent.
  EXPECT_TRUE(ParseMetafile("{}").has_value());
  // In turn: no text, an unclosed object, a missing value, a missing colon, an unknown escape, an
  // unclosed string, text after the end and a trailing comma. Several sit under the unused key
  // "a", so skipped values must be well formed too.
  for (const char* bad : {"", "{", R"({"inputs":{"a.js":})", R"({"inputs":{"a.js" 1}})", R"({"a":"\q"})",
                          R"({"a":"unterminated)", R"({"a":1} x)", R"({"a":[1,]})"}) {
    SCOPED_TRACE(bad);
    auto r = ParseMetafile(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Text(), HasSubstr("metafile: "));
  }
}

}  // namespace
}  // namespace vorn::platform::esbuild

namespace vorn::platform::esbuild {
namespace {

TEST_F(ClientTest, NamingSplittingAndMetafileReachEsbuild) {
  // A dynamic import is what gives splitting a separate chunk to create.
  write("index.js", "import('./lazy.js').then((m) => m.f());\n");
  write("lazy.js", "export function f() {}\n");
  Client c(kBinary);
  auto o = options();
  o.Format = Format::ESModule;
  o.Splitting = true;
  o.EntryNames = "[name]-[hash]";
  o.ChunkNames = "chunks/[name]-[hash]";
  o.PublicPath = "/static";
  o.Metafile = true;
  // Applied to a plain build and to a rebuild, since both must carry the same options and results.
  // The fatal assertions return from this lambda only, which is why it returns nothing.
  auto check = [&](const BuildResult& r) {
    ASSERT_TRUE(r.Errors.empty()) << r.Errors[0].Text;
    ASSERT_EQ(r.OutputFiles.size(), 2u);
    EXPECT_THAT(r.OutputFiles[0].Path, ::testing::MatchesRegex(".*/out/index-[A-Z0-9]{8}\\.js"));
    EXPECT_THAT(r.OutputFiles[1].Path, ::testing::MatchesRegex(".*/out/chunks/lazy-[A-Z0-9]{8}\\.js"));
    // The public path goes before the chunk's own path, "/static" and "chunks/lazy-…", in place of
    // a relative import.
    EXPECT_THAT(r.OutputFiles[0].Contents, HasSubstr("import(\"/static/chunks/lazy-"));
    EXPECT_THAT(r.Metafile, HasSubstr("\"entryPoint\": \"index.js\""));
  };
  auto plain = c.Build(o);
  ASSERT_TRUE(plain) << plain.error().Text();
  check(*plain);
  // A context's result arrives in on-end, metafile included.
  auto ctx = c.NewContext(o);
  ASSERT_TRUE(ctx) << ctx.error().Text();
  auto rebuilt = (*ctx)->Rebuild();
  ASSERT_TRUE(rebuilt) << rebuilt.error().Text();
  check(*rebuilt);

  // Only the format changes, so the single error expected must come from combining it with
  // splitting.
  o.Format = Format::IIFE;
  auto refused = c.Build(o);
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->Errors.size(), 1u);
  EXPECT_EQ(refused->Errors[0].Text, "Splitting currently only works with the \"esm\" format");
}

}  // namespace
}  // namespace vorn::platform::esbuild
