/*
 * Checks how a configuration and a mode become a bundler options record, and which messages are
 * printed on the way. The tests start from the default configuration, change the fields under
 * test, and pass it to a helper that calls ModeOptions while descriptor 1 points at a temporary
 * file. They then compare the returned record and the caught text with literal expectations.
 * Redirecting descriptor 1 affects the whole process, so nothing else may write to standard output
 * during that call. The table-driven tests build a fresh configuration per case, while some others
 * change one configuration step by step, so there the order of statements matters.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "internal/vorn/mode.h"

namespace vorn {
namespace {

namespace esb = platform::esbuild;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Runs ModeOptions with standard output caught in a file.
struct Made {
  esb::BuildOptions options;
  // What reached descriptor 1 during the call, newlines included; an empty string shows that no
  // word was reported as unknown.
  std::string out;
};
// `temp` matters only to ModeRunner, where it becomes Outfile and gives the directory for the
// packages plug-in; the other two modes ignore it, hence the empty default.
Made make(const config::Config& c, ModeType mode, const std::string& temp = "") {
  char path[] = "/tmp/vorn-mode-out-XXXXXX";
  // mkstemp writes the chosen name over the X's, so `path` has to be a writable array. The same
  // name is used later to read the file and to remove it.
  int fd = mkstemp(path);
  // Keeps a second descriptor for the real standard output; without it the dup2 below would drop
  // the only handle this function has for restoring it.
  int saved = dup(1);
  dup2(fd, 1);
  // Nothing is flushed here, so only text that has reached descriptor 1 by the time ModeOptions
  // returns is caught.
  Made m{ModeOptions(c, mode, "src/index.ts", temp), ""};
  // Restored before any expectation runs, so that gtest's own report goes to the real output and
  // not into the file.
  dup2(saved, 1);
  close(saved);
  close(fd);
  // Opened anew by name because `fd` shares its offset with the redirected descriptor and stands
  // at the end of what was written; a new stream starts at the beginning.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  m.out = ss.str();
  unlink(path);
  return m;
}

TEST(ModeOptions, DefaultConfigurationForTheBuildTask) {
  auto c = config::GetDefaultConfig();
  auto m = make(*c, ModeBuilder);
  const auto& o = m.options;
  EXPECT_EQ(m.out, "");
  EXPECT_THAT(o.EntryPoints, ElementsAre("src/index.ts"));
  // ASSERT rather than EXPECT, since the next line indexes the vector. One plug-in means that no
  // inline limit is in force by default: LimitInlining would have appended a second.
  ASSERT_EQ(o.Plugins.size(), 1u);
  EXPECT_EQ(o.Plugins[0].Name, "env");
  EXPECT_TRUE(o.Bundle);
  EXPECT_EQ(o.Outdir, "public");
  // Outfile is set only for a run; a build is placed by Outdir instead.
  EXPECT_EQ(o.Outfile, "");
  EXPECT_FALSE(o.MinifySyntax || o.MinifyWhitespace || o.MinifyIdentifiers);
  EXPECT_EQ(o.JSX, esb::JSX::Automatic);
  EXPECT_EQ(o.JSXFactory, "React.createElement");
  EXPECT_EQ(o.JSXImportSource, "");
  EXPECT_EQ(o.Sourcemap, esb::SourceMap::Linked);
  EXPECT_EQ(o.Format, esb::Format::ESModule);
  EXPECT_EQ(o.Platform, esb::Platform::Browser);
  EXPECT_THAT(o.External, IsEmpty());
  // Compared as a whole map below, so an extension added to the default table, dropped from it or
  // given another loader fails here until this list is changed too.
  std::map<std::string, esb::Loader> want{
      {".js", esb::Loader::JS},        {".mjs", esb::Loader::JS},       {".cjs", esb::Loader::JS},
      {".jsx", esb::Loader::JSX},      {".ts", esb::Loader::TS},        {".mts", esb::Loader::TS},
      {".tsx", esb::Loader::TSX},      {".css", esb::Loader::CSS},      {".json", esb::Loader::JSON},
      {".txt", esb::Loader::Text},     {".html", esb::Loader::Text},    {".md", esb::Loader::Text},
      {".svg", esb::Loader::DataURL},  {".png", esb::Loader::DataURL},  {".webp", esb::Loader::DataURL},
      {".gif", esb::Loader::DataURL},  {".ttf", esb::Loader::DataURL},  {".eot", esb::Loader::DataURL},
      {".woff", esb::Loader::DataURL}, {".woff2", esb::Loader::DataURL}};
  // And every other web asset type, as a file of its own.
  for (const char* ext : {".jpg",  ".jpeg", ".jfif", ".pjpeg", ".pjp",  ".avif", ".apng", ".jxl",        ".ico",
                          ".bmp",  ".cur",  ".otf",  ".mp4",   ".webm", ".mov",  ".ogg",  ".mp3",        ".wav",
                          ".flac", ".aac",  ".opus", ".m4a",   ".vtt",  ".wasm", ".pdf",  ".webmanifest"})
    want[ext] = esb::Loader::File;
  EXPECT_EQ(o.Loader, want);
  // Whole-map equality also shows that the default build section brings no defines of its own.
  EXPECT_EQ(o.Define, (std::map<std::string, std::string>{{"process.env.NODE_ENV", "\"production\""}}));
  EXPECT_TRUE(o.Incremental);
  // Joining the four strings checks in one step that they are all empty.
  EXPECT_EQ(o.EntryNames + o.AssetNames + o.ChunkNames + o.PublicPath, "");
  EXPECT_FALSE(o.Splitting);
}

// NODE_ENV as each task means it, the section's defines over it; the dev
// server's URLs root-absolute from the served directory; the inline limit's
// plug-in only where a limit is written.
TEST(ModeOptions, DefinesPublicPathAndInlineLimitPerMode) {
  using Defines = std::map<std::string, std::string>;
  // One configuration serves the whole test, and changes made to it stay in force for the checks
  // that follow.
  auto c = config::GetDefaultConfig();
  // Captures `c` by reference, so a call sees the configuration as it is at that moment. `at`
  // throws if NODE_ENV was not defined, which fails the test.
  auto nodeEnv = [&](ModeType mode) { return make(*c, mode).options.Define.at("process.env.NODE_ENV"); };
  EXPECT_EQ(nodeEnv(ModeBuilder), "\"production\"");
  EXPECT_EQ(nodeEnv(ModeServer), "\"development\"");
  EXPECT_EQ(nodeEnv(ModeRunner), "process.env.NODE_ENV");  // the runtime's own

  // The section's defines are written after the mode's own, under the same key, so "test" replaces
  // "development" and the map still has one entry.
  c->Serve->Common.Define = std::make_shared<config::DefineMap>(Defines{{"process.env.NODE_ENV", "\"test\""}});
  c->Run->Common.Define = std::make_shared<config::DefineMap>(Defines{{"DEBUG", "true"}});
  EXPECT_EQ(make(*c, ModeServer).options.Define, (Defines{{"process.env.NODE_ENV", "\"test\""}}));
  EXPECT_EQ(make(*c, ModeRunner).options.Define.at("DEBUG"), "true");

  // With /w as the working directory and /w/public as the served one, "public/build" becomes
  // /w/public/build, and cutting off /w/public leaves "/build". "public" and "./public/" name the
  // served directory itself, and "dist" lies outside it; none of these starts with "/w/public/",
  // so they get "/".
  struct Case {
    std::string outdir, html, want;
  } cases[] = {{"public", "public/index.html", "/"},
               {"public/build", "public/index.html", "/build"},
               {"./public/", "public/index.html", "/"},
               {"dist", "public/index.html", "/"}};
  // The derived path is used only while the serve section's PublicPath is empty, so these cases
  // have to run before "/app" is set.
  for (const auto& k : cases) {
    c->Serve->Common.Outdir = k.outdir;
    c->Serve->Html = k.html;
    EXPECT_EQ(make(*c, ModeServer).options.PublicPath, k.want) << k.outdir;
  }
  c->Serve->Common.PublicPath = "/app";
  EXPECT_EQ(make(*c, ModeServer).options.PublicPath, "/app");
  EXPECT_EQ(make(*c, ModeBuilder).options.PublicPath, "");  // the build task decides

  EXPECT_EQ(make(*c, ModeServer).options.Plugins.size(), 1u);
  // The default table holds dataurl extensions such as .png, so the list of inlined extensions is
  // not empty and the plug-in is added. It is appended after `env`, hence index 1 below.
  c->Serve->Common.InlineLimit = 100;
  auto o = make(*c, ModeServer).options;
  ASSERT_EQ(o.Plugins.size(), 2u);
  EXPECT_EQ(o.Plugins[1].Name, "inline-limit");
  // A negative limit is still a written value, so LimitInlining is called, but it returns before
  // adding the plug-in.
  c->Serve->Common.InlineLimit = -1;  // no limit
  EXPECT_EQ(make(*c, ModeServer).options.Plugins.size(), 1u);
}

// Gives the three sections differing values, so that a field taken from the wrong section shows up
// as a wrong value.
TEST(ModeOptions, EachModeReadsItsOwnSection) {
  auto c = config::GetDefaultConfig();
  // Minify and JSX settings are the same in the three sections: build has to copy them, while a
  // run has to ignore them even though they are written in its own section.
  for (config::Common* s : {&c->Serve->Common, &c->Build->Common, &c->Run->Common}) {
    s->Minify = s->MinifyWhitespace = s->MinifyIdentifiers = true;
    s->JSXFactory = "h";
    s->JSXImportSource = "preact";
  }
  c->Build->Common.Outdir = "dist";
  c->Build->Common.Sourcemap = false;
  c->Build->Common.External = {"react"};
  c->Serve->Common.Outdir = "served";
  c->Serve->Common.Bundle = false;
  // Bundle and Outdir are set here to values that must not come through: a run forces Bundle to
  // true and leaves Outdir empty.
  c->Run->Common.Bundle = false;
  c->Run->Common.Outdir = "never";
  c->Run->Common.Sourcemap = false;
  c->Run->Common.External = {"fs"};
  c->Build->Common.EntryNames = "[name]-[hash]";
  c->Build->Common.AssetNames = "assets/[name]-[hash]";
  c->Build->Common.ChunkNames = "chunks/[hash]";
  c->Build->Common.PublicPath = "/static";
  c->Build->Common.Splitting = true;
  c->Run->Common.EntryNames = "[name]-[hash]";
  c->Run->Common.Splitting = true;

  auto b = make(*c, ModeBuilder).options;
  EXPECT_EQ(b.EntryNames, "[name]-[hash]");
  EXPECT_EQ(b.AssetNames, "assets/[name]-[hash]");
  EXPECT_EQ(b.ChunkNames, "chunks/[hash]");
  EXPECT_EQ(b.PublicPath, "/static");
  EXPECT_TRUE(b.Splitting);
  EXPECT_EQ(b.Outdir, "dist");
  EXPECT_TRUE(b.Bundle);
  EXPECT_TRUE(b.MinifySyntax && b.MinifyWhitespace && b.MinifyIdentifiers);
  EXPECT_EQ(b.JSXFactory, "h");
  EXPECT_EQ(b.JSXImportSource, "preact");
  EXPECT_EQ(b.Sourcemap, esb::SourceMap::None);
  EXPECT_THAT(b.External, ElementsAre("react"));

  auto s = make(*c, ModeServer).options;
  EXPECT_EQ(s.Outdir, "served");
  EXPECT_FALSE(s.Bundle);
  // Serve's Sourcemap was not touched, so it keeps the default; build and run switched theirs off,
  // and reading either would give None.
  EXPECT_EQ(s.Sourcemap, esb::SourceMap::Linked);
  // Build and run both have an EntryNames template by now, and serve has none, so an empty string
  // shows that neither leaked in.
  EXPECT_EQ(s.EntryNames, "");
  EXPECT_FALSE(s.Splitting);

  // The run bundle: always bundled, never minified, its own file, no
  // directory, and only the source-map and external settings of its section
  // (its format and platform: ARunBundlesForTheRuntime).
  auto r = make(*c, ModeRunner, "/p/src/vorn-42.mjs").options;
  EXPECT_TRUE(r.Bundle);
  EXPECT_EQ(r.Outfile, "/p/src/vorn-42.mjs");
  EXPECT_EQ(r.Outdir, "");
  EXPECT_FALSE(r.MinifySyntax || r.MinifyWhitespace || r.MinifyIdentifiers);
  EXPECT_EQ(r.JSXFactory, "");
  EXPECT_EQ(r.JSXImportSource, "");
  EXPECT_EQ(r.Sourcemap, esb::SourceMap::None);
  EXPECT_THAT(r.External, ElementsAre("fs"));
  // One module at a fixed path: no naming templates, no chunks.
  EXPECT_EQ(r.EntryNames, "");
  EXPECT_FALSE(r.Splitting);
  EXPECT_EQ(r.Format, esb::Format::ESModule);
  EXPECT_EQ(r.Platform, esb::Platform::Node);
}

TEST(ModeOptions, ARunBundlesForTheRuntime) {
  // Written out again because the constant in mode.cc has internal linkage; the two texts must
  // match character for character.
  const std::string requireBanner =
      "import { createRequire as __vornCreateRequire } from \"node:module\";\n"
      "const require = __vornCreateRequire(import.meta.url);";
  // `set` changes a fresh default configuration. `plugins` lists names in order, with `env` first
  // so that it is not taken for a package. `banner` is true only for an ES module on the node
  // platform whose runtime is not bun. `suffix` is what RunModuleSuffix should return, and `out`
  // is the exact text printed by ModeOptions.
  struct Case {
    std::string name;
    std::function<void(config::Config&)> set;
    esb::Format format;
    esb::Platform platform;
    std::vector<std::string> plugins;
    bool banner;
    std::string suffix, out;
  } cases[] = {
      {"defaults",
       [](config::Config&) {},
       esb::Format::ESModule,
       esb::Platform::Node,
       {"env", "packages"},
       true,
       ".mjs",
       ""},
      // The top level's words are the page's.
      {"top-level words",
       [](config::Config& c) {
         // "deno" is not a known platform, so reading the top level's word would print a message;
         // the empty `out` of this case shows that it is not read.
         c.Common.Platform = "deno";
         c.Common.Format = "iife";
       },
       esb::Format::ESModule,
       esb::Platform::Node,
       {"env", "packages"},
       true,
       ".mjs",
       ""},
      {"CommonJS",
       [](config::Config& c) { c.Run->Common.Format = "cjs"; },
       esb::Format::CommonJS,
       esb::Platform::Node,
       {"env", "packages"},
       false,
       ".cjs",
       ""},
      {"IIFE",
       [](config::Config& c) { c.Run->Common.Format = "iife"; },
       esb::Format::IIFE,
       esb::Platform::Node,
       {"env", "packages"},
       false,
       ".cjs",
       ""},
      {"unknown format: esbuild's for node",
       [](config::Config& c) { c.Run->Common.Format = "umd"; },
       esb::Format::Default,
       esb::Platform::Node,
       {"env", "packages"},
       false,
       ".cjs",
       "Unknown format: umd, using default\n"},
      {"the run section's platform",
       [](config::Config& c) {
         // Without this flag the platform word is ignored and node is used, so both fields have to
         // be set together.
         c.Run->PlatformWritten = true;
         c.Run->Common.Platform = "neutral";
       },
       esb::Format::ESModule,
       esb::Platform::Neutral,
       {"env", "packages"},
       false,
       ".mjs",
       ""},
      {"the run section's unknown platform",
       [](config::Config& c) {
         // The record keeps Default for both words, but the suffix needs a definite format: an
         // unknown platform counts as browser there, which gives IIFE and so ".cjs". The format
         // message comes first because ModeOptions resolves the format before the platform.
         c.Run->PlatformWritten = true;
         c.Run->Common.Platform = "deno";
         c.Run->Common.Format = "x";
       },
       esb::Format::Default,
       esb::Platform::Default,
       {"env", "packages"},
       false,
       ".cjs",
       "Unknown format: x, using default\nUnknown platform: deno, using default\n"},
      {"bun has a require of its own",
       [](config::Config& c) { c.Run->Runtime = "/opt/bin/bun"; },
       esb::Format::ESModule,
       esb::Platform::Node,
       {"env", "packages"},
       false,
       ".mjs",
       ""},
      {"packages bundled",
       [](config::Config& c) { c.Run->Packages = "bundle"; },
       esb::Format::ESModule,
       esb::Platform::Node,
       {"env"},
       true,
       ".mjs",
       ""},
      {"unknown packages word",
       [](config::Config& c) { c.Run->Packages = "inline"; },
       esb::Format::ESModule,
       esb::Platform::Node,
       {"env", "packages"},
       true,
       ".mjs",
       "Unknown packages: inline, using external\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = config::GetDefaultConfig();
    k.set(*c);
    // The temporary path carries the expected suffix, as a real run's module would; the suffix
    // function itself is checked separately below.
    auto m = make(*c, ModeRunner, "src/vorn-1" + k.suffix);
    EXPECT_EQ(m.options.Format, k.format);
    EXPECT_EQ(m.options.Platform, k.platform);
    std::vector<std::string> plugins;
    for (const auto& p : m.options.Plugins) plugins.push_back(p.Name);
    // Vector equality checks order as well as content.
    EXPECT_EQ(plugins, k.plugins);
    EXPECT_EQ(m.options.BannerJS, k.banner ? requireBanner : "");
    // Called outside `make`, so anything it printed would not be in `m.out`, which holds
    // ModeOptions's output alone.
    EXPECT_EQ(RunModuleSuffix(*c), k.suffix);
    EXPECT_EQ(m.out, k.out);
  }
}

// Words are matched exactly, so "ESM" and the empty string are as unknown as "x". With several
// unknown words the messages follow the order in which they are resolved: format, platform, JSX.
TEST(ModeOptions, WordTablesAndTheirMessages) {
  struct Case {
    std::string format, platform, jsx;
    esb::Format wantFormat;
    esb::Platform wantPlatform;
    esb::JSX wantJSX;
    std::string out;
  } cases[] = {
      {"esm", "browser", "automatic", esb::Format::ESModule, esb::Platform::Browser, esb::JSX::Automatic, ""},
      {"cjs", "node", "transform", esb::Format::CommonJS, esb::Platform::Node, esb::JSX::Transform, ""},
      {"iife", "neutral", "preserve", esb::Format::IIFE, esb::Platform::Neutral, esb::JSX::Preserve, ""},
      {"ESM", "browser", "automatic", esb::Format::Default, esb::Platform::Browser, esb::JSX::Automatic,
       "Unknown format: ESM, using default\n"},
      {"", "browser", "automatic", esb::Format::Default, esb::Platform::Browser, esb::JSX::Automatic,
       "Unknown format: , using default\n"},
      {"esm", "deno", "automatic", esb::Format::ESModule, esb::Platform::Default, esb::JSX::Automatic,
       "Unknown platform: deno, using default\n"},
      // An unknown JSX word means preserve: not esbuild's zero value, not
      // the configured default.
      {"esm", "browser", "react", esb::Format::ESModule, esb::Platform::Browser, esb::JSX::Preserve,
       "Unknown JSX: react, using default\n"},
      {"x", "y", "z", esb::Format::Default, esb::Platform::Default, esb::JSX::Preserve,
       "Unknown format: x, using default\nUnknown platform: y, using default\nUnknown JSX: z, using default\n"},
  };
  for (const auto& k : cases) {
    auto c = config::GetDefaultConfig();
    c->Common.Format = k.format;
    c->Common.Platform = k.platform;
    c->Common.JSX = k.jsx;
    // Both modes take the three words from the top level, so one set of expectations serves for
    // both.
    for (ModeType mode : {ModeBuilder, ModeServer}) {
      auto m = make(*c, mode);
      EXPECT_EQ(m.options.Format, k.wantFormat) << k.format;
      EXPECT_EQ(m.options.Platform, k.wantPlatform) << k.platform;
      EXPECT_EQ(m.options.JSX, k.wantJSX) << k.jsx;
      EXPECT_EQ(m.out, k.out);
    }
  }
}

// Covers the build mode, where format, platform and JSX come from the top level alone. A run
// differs: it does take format and platform from its own section.
TEST(ModeOptions, SectionWordsAreNeverRead) {
  auto c = config::GetDefaultConfig();
  c->Build->Common.Platform = "node";
  c->Build->Common.Format = "cjs";
  c->Build->Common.JSX = "bogus";  // not read, so no message either
  auto m = make(*c, ModeBuilder);
  EXPECT_EQ(m.options.Platform, esb::Platform::Browser);
  EXPECT_EQ(m.options.Format, esb::Format::ESModule);
  EXPECT_EQ(m.options.JSX, esb::JSX::Automatic);
  EXPECT_EQ(m.out, "");
}

TEST(ModeOptions, LoaderWords) {
  // Assigned through the dereference, so the default configuration must already hold a loader map;
  // its previous entries are replaced.
  auto c = config::GetDefaultConfig();
  *c->Common.Loader = {{".svg", "text"},  {".data", "base64"}, {"svg", "text"},   {".js", "jsx"},    {".bin", "binary"},
                       {".x", "default"}, {".f", "file"},      {".u", "dataurl"}, {".weird", "TEXT"}};
  auto m = make(*c, ModeServer);
  const auto& l = m.options.Loader;
  EXPECT_EQ(l.at(".svg"), esb::Loader::Text);
  EXPECT_EQ(l.at("svg"), esb::Loader::Text);  // stored as written
  // The configured words are applied after the default table is copied, so they win for an
  // extension that is in both.
  EXPECT_EQ(l.at(".js"), esb::Loader::JSX);
  EXPECT_EQ(l.at(".bin"), esb::Loader::Binary);
  EXPECT_EQ(l.at(".x"), esb::Loader::Default);
  EXPECT_EQ(l.at(".f"), esb::Loader::File);
  EXPECT_EQ(l.at(".u"), esb::Loader::DataURL);
  // An unknown word still stores an entry, with loader None, instead of leaving the extension out
  // or keeping a default.
  EXPECT_EQ(l.at(".data"), esb::Loader::None);
  EXPECT_EQ(l.at(".weird"), esb::Loader::None);
  EXPECT_EQ(l.at(".png"), esb::Loader::DataURL);  // defaults stay
  // Nine words are configured; .svg and .js replace default entries, and the other seven,
  // including "svg" without its dot, add new ones.
  EXPECT_EQ(l.size(), make(*config::GetDefaultConfig(), ModeServer).options.Loader.size() + 7u);
  // One line per unknown word, in no fixed order.
  std::vector<std::string> lines;
  std::stringstream ss(m.out);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  // Exactly these two lines: the seven known words print nothing.
  EXPECT_THAT(lines, UnorderedElementsAre("Unknown loader: base64 for extension .data, using none",
                                          "Unknown loader: TEXT for extension .weird, using none"));
}

}  // namespace
}  // namespace vorn
