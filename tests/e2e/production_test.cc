// `vorn --build` for deployment: the page rendered into the output
// directory, the template directory's files copied beside it, the size
// table, and the default layout left exactly as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>

#include "tests/e2e/harness.h"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs `vorn --build` on small projects in temporary directories and checks the exit status, the
// printed report and the files produced. writeApp lays down a common project around this template;
// tests that need another shape write their own files. Tree takes a directory as a map from path
// to contents, so comparing its names also catches files that should not be there. Where names
// carry a hash, the test finds them first and builds the expected page from them. In a built page
// the css and js slots become tags and livereload becomes nothing.
const char* kTemplate = "<html><head>{{ css }}</head><body>{{ livereload }}{{ js }}</body></html>\n";

// The script imports the style sheet, so the single entry point src/index.ts yields both a .js and
// a .css output.
void writeApp(const TempDir& dir) {
  dir.Write("src/index.ts", "import './app.css';\ndocument.body.dataset.app = 'yes';\n");
  dir.Write("src/app.css", "body { color: red }\n");
  dir.Write("public/index.html", kTemplate);
}

TEST(ProductionBuild, DefaultLayoutWritesTheBundleOnlyAndHints) {
  TempDir dir;
  writeApp(dir);
  dir.Write("public/logo.png", "PNG");
  // Taken before the build, so that old files can be compared and then subtracted from the later
  // tree.
  auto before = Tree(dir);
  Result r = RunVorn({"--build", "src/index.ts"}, {.cwd = dir.Path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto after = Tree(dir);
  // What was there is untouched; what is new is the bundle under esbuild's
  // own names and the record of them, nothing else (no page, no copies, no
  // hashed names).
  for (const auto& [name, contents] : before) EXPECT_EQ(after[name], contents) << name;
  // Looking up a vanished file in the loop above adds an empty entry to the map; erasing by the
  // old names removes those too and leaves only what is new.
  for (const auto& [name, _] : before) after.erase(name);
  EXPECT_THAT(Names(after), ::testing::ElementsAre("public/.vorn-outputs", "public/index.css", "public/index.css.map",
                                                   "public/index.js", "public/index.js.map"));
  // The record names files relative to its own directory and does not list itself.
  EXPECT_EQ(after["public/.vorn-outputs"],
            "# vorn: the files its builds wrote into this directory\n"
            "index.css\nindex.css.map\nindex.js\nindex.js.map\n");
  EXPECT_THAT(r.out, HasSubstr("\n  public/index.js.map "));
  EXPECT_THAT(r.out, ::testing::EndsWith(
                         "ms\nTip: public/index.html is the development template; set `build: {outdir: dist}` to get a "
                         "deployable page in dist/\n"));
  EXPECT_EQ(r.err, "");
}

TEST(ProductionBuild, RendersThePageAndCopiesTheStaticFiles) {
  TempDir dir;
  writeApp(dir);
  dir.Write(".vorn.yml", "build:\n  outdir: dist\n  entryNames: 'assets/[name]-[hash]'\n  publicPath: /app\n");
  dir.Write("public/favicon.ico", "ICO");
  dir.Write("public/robots.txt", "User-agent: *\n");
  dir.Write("public/img/logo.png", "PNG");
  dir.Write("public/fonts/a/b.woff2", "WOFF");
  // Written by the dev server's builds (a build into public/ with hashed
  // names and chunks, and one with esbuild's own names), left by a killed
  // run, and a half-written output.
  dir.Write("src/lazy.ts", "export const lazy = 1;\n");
  dir.Write("src/index.ts", dir.Read("src/index.ts") + "import('./lazy');\n");
  dir.Write("dev.yml", "entryNames: '[name]-[hash]'\nsplitting: true\n");
  // Both preparatory builds read dev.yml instead of .vorn.yml, so they write into public/ and not
  // into dist/. The first leaves hashed names and chunks, the second plain ones.
  ASSERT_EQ(RunVorn({"--config", "dev.yml", "--build", "src/index.ts"}, {.cwd = dir.Path()}).status, 0);
  dir.Write("dev.yml", "{}\n");
  ASSERT_EQ(RunVorn({"--config", "dev.yml", "--build", "src/index.ts"}, {.cwd = dir.Path()}).status, 0);
  // Confirms the premise: without build output in public/, its absence from dist/ would prove
  // nothing.
  ASSERT_TRUE(dir.Exists("public/index.js"));
  for (const char* name : {"vorn-1700000000.mjs", ".index.js.vorn-tmp-12-0"})
    dir.Write(std::string("public/") + name, "dev");
  Result r = RunVorn({"--build", "src/index.ts"}, {.cwd = dir.Path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  auto dist = Tree(dir, "dist");
  std::string js, css;
  for (const auto& [name, _] : dist) {
    // substr(4) drops "dist" and keeps the slash: dist/assets/index-ABCD1234.js gives
    // /assets/index-ABCD1234.js. That form fits after "dist" for the file and after "/app" for the
    // URL.
    if (std::regex_match(name, std::regex("dist/assets/index-[A-Z0-9]{8}\\.js"))) js = name.substr(4);
    if (std::regex_match(name, std::regex("dist/assets/index-[A-Z0-9]{8}\\.css"))) css = name.substr(4);
  }
  ASSERT_FALSE(js.empty() || css.empty()) << testing::PrintToString(Names(dist));
  // The complete list: none of the dev builds' files, the .mjs or the temporary file in public/
  // may appear. lazy.ts has no chunk of its own, since this configuration does not ask for
  // splitting.
  EXPECT_THAT(Names(dist),
              ::testing::UnorderedElementsAre("dist" + js, "dist" + js + ".map", "dist" + css, "dist" + css + ".map",
                                              "dist/index.html", "dist/favicon.ico", "dist/robots.txt",
                                              "dist/img/logo.png", "dist/fonts/a/b.woff2", "dist/.vorn-outputs"));
  EXPECT_EQ(dist["dist/img/logo.png"], "PNG");
  EXPECT_EQ(dist["dist/index.html"], "<html><head><link rel=\"stylesheet\" type=\"text/css\" href=\"/app" + css +
                                         "\"></head><body><script src=\"/app" + js +
                                         "\" type=\"module\"></script></body></html>\n");
  EXPECT_EQ(dir.Read("public/index.html"), kTemplate);

  // The table: every output with its size, gzip for scripts and style
  // sheets, largest first, then the copies and the time; no hint.
  std::smatch m;
  std::string out = r.out;
  std::vector<uint64_t> sizes;
  // A row is matched from the newline before it and leaves the one after it unread, so adjacent
  // rows both match.
  std::regex row("\n  (dist/\\S+) +([0-9.]+)(b|kb)( +gzip [0-9.]+k?b)?");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), row); it != std::sregex_iterator(); ++it) {
    // Sizes are brought to bytes so that rows in different units compare: 1.5kb becomes 1536.
    double n = std::stod((*it)[2]) * ((*it)[3] == "kb" ? 1024 : 1);
    sizes.push_back(static_cast<uint64_t>(n));
    std::string name = (*it)[1];
    // A name ending in .js.map does not end in .js, so source maps must show no gzip figure.
    bool script = name.ends_with(".js") || name.ends_with(".css");
    EXPECT_EQ((*it)[4].matched, script) << name;
  }
  // The script, the style sheet, their two maps and the page; the copies and .vorn-outputs get no
  // row.
  EXPECT_EQ(sizes.size(), 5u) << out;
  // Ascending when read backwards means largest first, with equal sizes allowed.
  EXPECT_TRUE(std::is_sorted(sizes.rbegin(), sizes.rend())) << out;
  // The four static files hold 3 + 14 + 3 + 4 = 24 bytes; the template and the dev builds'
  // leftovers are not counted.
  EXPECT_THAT(out, HasSubstr("  + 4 files copied from public/ (24b)\n\nDone in "));
  EXPECT_THAT(out, Not(HasSubstr("Tip:")));
}

// A bundle of many pieces: the gzip size shown is within a few bytes of one
// zlib stream's at level 6 (python3 computes that one).
TEST(ProductionBuild, GzipSizeOfALargeBundleMatchesGzip) {
  TempDir dir;
  std::string src;
  // A fixed seed gives the same source on every run. It must not be zero, because the shifts and
  // xors below would then yield zero forever.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // The varying digits keep the text from compressing to almost nothing. The largest product,
    // 19999 * 7919, is about 158 million and fits an int.
    src += "export const v" + std::to_string(i) + " = \"" + std::to_string(x % 1000003) + "-" +
           std::to_string(i * 7919 % 10007) + "\";\n";
  }
  dir.Write("src/index.ts", src);
  dir.Write(".vorn.yml", "sourcemap: false\n");
  Result r = RunVorn({"--build", "src/index.ts"}, {.cwd = dir.Path()});
  ASSERT_EQ(r.status, 0) << r.out;
  std::smatch m;
  // Group 1 is the plain size and group 2 the compressed one; the pattern requires both in kb.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("public/index.js +([0-9.]+)kb  gzip ([0-9.]+)kb"))) << r.out;
  // Guards the premise: a smaller bundle would not exercise the sizing of several pieces.
  ASSERT_GT(std::stod(m[1]), 600.0) << "the bundle should span several pieces";
  // The value 31 asks zlib for its largest window with a gzip wrapper, so the header and trailer
  // count towards the length.
  FILE* p = ::popen(("python3 -c 'import sys, zlib; c = zlib.compressobj(6, zlib.DEFLATED, 31); "
                     "d = open(sys.argv[1], \"rb\").read(); print(len(c.compress(d) + c.flush()))' '" +
                     dir.Path() + "/public/index.js'")
                        .c_str(),
                    "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {0};
  // Nothing to read, as when python3 is missing, fails the test here instead of comparing against
  // zero.
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  ::pclose(p);
  double want = std::stod(buf) / 1024;
  // The tolerance is 0.1% plus 0.1 kb, the fixed part leaving room for the rounded figure in the
  // table: for 200 kb it is 0.3 kb.
  EXPECT_NEAR(std::stod(m[2]), want, want * 0.001 + 0.1) << r.out;
}

// With no public/index.html there is nothing to render or copy, and the build still succeeds. The
// tip stays away because outdir is already set.
TEST(ProductionBuild, WithoutATemplateOnlyTheBundle) {
  TempDir dir;
  dir.Write("src/index.ts", "console.log(1);\n");
  dir.Write(".vorn.yml", "build: {outdir: dist}\n");
  Result r = RunVorn({"--build", "src/index.ts"}, {.cwd = dir.Path()});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(Names(Tree(dir, "dist")),
              ::testing::ElementsAre("dist/.vorn-outputs", "dist/index.js", "dist/index.js.map"));
  EXPECT_THAT(r.out, Not(HasSubstr("Tip:")));
}

// A template in the project's root: the page is rendered, but the project
// (sources, configuration, node_modules) is not copied into dist/.
TEST(ProductionBuild, ATemplateInTheRootCopiesNothing) {
  TempDir dir;
  dir.Write("src/index.ts", "console.log(1);\n");
  dir.Write("index.html", "{{ js }}");
  dir.Write("node_modules/x/index.js", "x");
  // Turning source maps off keeps the expected list to the record, the page and the script.
  dir.Write(".vorn.yml", "serve: {html: index.html}\nbuild: {outdir: dist, sourcemap: false}\n");
  Result r = RunVorn({"--build", "src/index.ts"}, {.cwd = dir.Path()});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(Names(Tree(dir, "dist")),
              ::testing::ElementsAre("dist/.vorn-outputs", "dist/index.html", "dist/index.js"));
  // Without a publicPath the script's URL starts at the root.
  EXPECT_EQ(dir.Read("dist/index.html"), "<script src=\"/index.js\" type=\"module\"></script>");
}

// outdir: . holds public/: the project's own index.html and files are not
// overwritten by a page or by copies.
TEST(ProductionBuild, AnOutdirHoldingTheTemplateGetsNoPage) {
  TempDir dir;
  writeApp(dir);
  dir.Write(".vorn.yml", "build: {outdir: .}\n");
  // The project's own files hold "mine", unlike the template and public/robots.txt, so an
  // overwrite would show in the contents.
  dir.Write("index.html", "mine");
  dir.Write("public/robots.txt", "public");
  dir.Write("robots.txt", "mine");
  Result r = RunVorn({"--build", "src/index.ts"}, {.cwd = dir.Path()});
  ASSERT_EQ(r.status, 0) << r.out;
  // Shows the build did write into the root, so the untouched files below were spared and not
  // merely never reached.
  EXPECT_TRUE(dir.Exists("index.js"));
  EXPECT_EQ(dir.Read("index.html"), "mine");
  EXPECT_EQ(dir.Read("robots.txt"), "mine");
}

// Covers an unknown template function, an empty template and a bundling error. In the first two
// the script itself is valid, so a missing dist/ shows that the page is rendered before any output
// is written.
TEST(ProductionBuild, FailuresEndWithStatusOneAndWriteNothing) {
  struct Case {
    std::string config, page, out;
  } cases[] = {
      {"build: {outdir: dist}\n", "<p>\n{{ nope }}</p>",
       "Build error: vorn :: failed to render the page: template: index.html:2: function \"nope\" not defined\n"},
      {"build: {outdir: dist}\nserve: {html: public/app.html}\n", "",
       "Build error: vorn :: failed to render the page: template: \"index.html\" is an incomplete or empty template\n"},
      {"format: cjs\nbuild: {outdir: dist, splitting: true}\n", "{{ js }}",
       "Build error: vorn :: build failed: 1 error\n"
       "\xE2\x9C\x98 [ERROR] Splitting currently only works with the \"esm\" format\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    TempDir dir;
    dir.Write("src/index.ts", "console.log(1);\n");
    dir.Write(".vorn.yml", c.config);
    dir.Write("public/index.html", c.page);
    // The same page goes to both names, so a case can choose its template through serve.html
    // alone.
    dir.Write("public/app.html", c.page);
    Result r = RunVorn({"--build", "src/index.ts"}, {.cwd = dir.Path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(dir.Exists("dist"));
  }
}

TEST(ProductionBuild, OutdirInsideTheTemplateDirectoryIsNotCopiedIntoItself) {
  TempDir dir;
  writeApp(dir);
  dir.Write(".vorn.yml", "build: {outdir: public/dist}\n");
  dir.Write("public/a.txt", "a");
  // The second run starts with public/dist already filled by the first; copying it along would
  // produce public/dist/dist/.
  for (int i = 0; i < 2; ++i) {
    Result r = RunVorn({"--build", "src/index.ts"}, {.cwd = dir.Path()});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // The list is the same after two builds as one build should give: a.txt is copied and nothing is
  // nested.
  EXPECT_THAT(Names(Tree(dir, "public/dist")),
              ::testing::UnorderedElementsAre(
                  "public/dist/.vorn-outputs", "public/dist/a.txt", "public/dist/index.html", "public/dist/index.js",
                  "public/dist/index.js.map", "public/dist/index.css", "public/dist/index.css.map"));
  EXPECT_THAT(dir.Read("public/dist/index.html"), HasSubstr("<script src=\"/index.js\" type=\"module\">"));
}

}  // namespace
}  // namespace vorn::e2e
