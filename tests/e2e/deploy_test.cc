// Builds that are what they say: production code in `--build`, every common
// asset type loading, large assets as files of their own with root-absolute
// URLs, and a deployable directory that holds exactly its last build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>

#include "tests/e2e/harness.h"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

#define NEED_PACKAGES()                                       \
  if (FixturePackages().empty())                              \
  GTEST_SKIP() << "tests/fixtures/npm is not installed (run " \
                  "scripts/install-deps)"

const char* kPage = "<!DOCTYPE html><html><head>{{ css }}</head><body><div id=\"app\"></div>{{ js }}</body></html>\n";

// Incompressible bytes, so an inlined copy cannot hide in the gzip size.
std::string noise(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    c = static_cast<char>(seed);
  }
  return s;
}

// The one file of dist/ whose name matches re (relative to the project).
std::string findFile(const TempDir& dir, const std::string& sub, const std::string& re) {
  for (const auto& name : Names(Tree(dir, sub)))
    if (std::regex_match(name, std::regex(re))) return name;
  return "";
}

// Starts `vorn --serve`, waits until it answers, runs `check` (when given)
// and stops it with SIGINT.
void serveOnce(const TempDir& dir, int port, const std::function<void()>& check = {}) {
  Process serve(VornBinary(), {"--serve", "src/index.ts"}, {.cwd = dir.Path()});
  ASSERT_TRUE(serve.WaitForErr("Serving on", 20s)) << serve.Out() << serve.Err();
  ASSERT_TRUE(Eventually([&] { return Get(port, "/").status != 0; })) << serve.Err();
  if (check) check();
  serve.Signal(SIGINT);
  EXPECT_EQ(serve.Wait().status, 0) << serve.Out() << serve.Err();
}

Result build(const TempDir& dir, std::vector<std::string> env = {}) {
  Options o{.cwd = dir.Path()};
  if (!env.empty()) {
    env.push_back("PATH=" + std::string(std::getenv("PATH")));
    o.env = env;
  }
  return RunVorn({"--build", "src/index.ts"}, o);
}

TEST(Deploy, TheReadmeExampleShipsReactsProductionBuild) {
  NEED_PACKAGES();
  TempDir dir;
  fs::create_directory_symlink(FixturePackages(), dir / "node_modules");
  dir.Write(
      "src/index.tsx",
      "import { createRoot } from 'react-dom/client';\nimport { useState } from 'react';\n"
      "function App() { const [n, setN] = useState(0); return <button onClick={() => setN(n + 1)}>{n}</button>; }\n"
      "createRoot(document.getElementById('app')!).render(<App />);\n");
  dir.Write("public/index.html", kPage);
  const std::string example = "build: {outdir: dist, entryNames: \"[name]-[hash]\", splitting: true, minify: true";
  dir.Write(".vorn.yml", example + "}\n");
  Result r = RunVorn({"--build", "src/index.tsx"}, {.cwd = dir.Path()});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string js = findFile(dir, "dist", "dist/index-[A-Z0-9]{8}\\.js");
  ASSERT_FALSE(js.empty()) << testing::PrintToString(Names(Tree(dir, "dist")));
  std::string prod = dir.Read(js);
  EXPECT_THAT(prod, HasSubstr("react-dom-client.production"));
  EXPECT_THAT(prod, Not(HasSubstr(".development")));

  // The user's own define wins over vorn's.
  dir.Write(".vorn.yml", example + ", define: {process.env.NODE_ENV: '\"development\"'}}\n");
  r = RunVorn({"--build", "src/index.tsx"}, {.cwd = dir.Path()});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string dev = dir.Read(findFile(dir, "dist", "dist/index-[A-Z0-9]{8}\\.js"));
  EXPECT_THAT(dev, HasSubstr("react-dom-client.development"));
  EXPECT_LT(prod.size() * 10, dev.size() * 7) << prod.size() << " vs " << dev.size();
}

// NODE_ENV per task, and `define` layered like every other key: top level,
// then the section's own entries.
TEST(Deploy, NodeEnvPerTaskAndDefinesLayered) {
  TempDir dir;
  int port = FreePort();
  dir.Write("src/index.ts", "console.log(JSON.stringify([process.env.NODE_ENV, __A__, __B__]));\n");
  dir.Write(".vorn.yml",
            "define: {__A__: '\"top\"', __B__: 'false'}\n"
            "build: {define: {__B__: '\"build\"'}}\n"
            "run: {define: {__A__: '\"run\"'}}\n"
            "serve: {port: " +
                std::to_string(port) + "}\n");

  // --run leaves NODE_ENV to the runtime.
  Result r = RunVorn({"--run", "src/index.ts"},
                     {.cwd = dir.Path(),
                      .env = std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH")), "NODE_ENV=staging"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("[\"staging\",\"run\",false]"));

  r = build(dir);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(dir.Read("public/index.js"), HasSubstr("JSON.stringify([\"production\", \"top\", \"build\"])"));

  serveOnce(dir, port);
  EXPECT_THAT(dir.Read("public/index.js"), HasSubstr("JSON.stringify([\"development\", \"top\", false])"));

  // A replacement esbuild refuses is its error, and the build fails.
  dir.Write(".vorn.yml", "define: {__A__: 'not valid ('}\n");
  r = build(dir);
  EXPECT_THAT(r.out, HasSubstr("Invalid define value"));
}

// Each common asset type, imported from code and from a style sheet, is a
// file of its own; before, each of these failed the build.
TEST(Deploy, EveryCommonAssetTypeLoads) {
  const std::vector<std::string> exts = {"jpg",   "jpeg", "avif", "ico",  "bmp", "cur",  "otf", "mp4",        "webm",
                                         "ogg",   "mp3",  "wav",  "flac", "aac", "wasm", "pdf", "apng",       "jfif",
                                         "pjpeg", "pjp",  "jxl",  "opus", "mov", "m4a",  "vtt", "webmanifest"};
  TempDir dir;
  std::string src = "import './app.css';\n", names;
  for (size_t i = 0; i < exts.size(); ++i) {
    dir.Write("src/a." + exts[i], "asset " + exts[i]);
    src += "import a" + std::to_string(i) + " from './a." + exts[i] + "';\n";
    names += (i ? ", a" : "a") + std::to_string(i);
  }
  dir.Write("src/index.ts", src + "console.log(" + names + ");\n");
  dir.Write("src/app.css", "body { background: url(./bg.jpg) }\n");
  dir.Write("src/bg.jpg", "JPEG");
  Result r = build(dir);
  ASSERT_EQ(r.status, 0) << r.out;
  std::string js = dir.Read("public/index.js");
  for (const auto& ext : exts) {
    std::string file = findFile(dir, "public", "public/a-[A-Z0-9]{8}\\." + ext);
    ASSERT_FALSE(file.empty()) << ext;
    EXPECT_EQ(dir.Read(file), "asset " + ext);
    // The plain build into the template's directory keeps relative URLs.
    EXPECT_THAT(js, HasSubstr("\"./" + file.substr(7) + "\"")) << ext;
  }
  EXPECT_THAT(dir.Read("public/index.css"), testing::ContainsRegex("url\\(\"\\./bg-[A-Z0-9]{8}\\.jpg\"\\)"));
}

// The page names the entry's own script, never a script that is an asset
// (a worker loaded as a file), whether or not envPrefix is set.
TEST(Deploy, AScriptAssetIsNotAPageScript) {
  for (const char* prefix : {"", "envPrefix: PUBLIC_\n"}) {
    TempDir dir;
    dir.Write("public/index.html", kPage);
    dir.Write("src/index.ts", "import url from './worker.js';\nconsole.log(url);\n");
    dir.Write("src/worker.js", "self.onmessage = () => {};\n");
    dir.Write(".vorn.yml", std::string(prefix) + "loader: {.js: file}\nbuild: {outdir: dist}\n");
    Result r = build(dir);
    ASSERT_EQ(r.status, 0) << prefix << r.out;
    ASSERT_FALSE(findFile(dir, "dist", "dist/worker-[A-Z0-9]{8}\\.js").empty()) << prefix;
    std::string page = dir.Read("dist/index.html");
    EXPECT_THAT(page, HasSubstr("<script src=\"/index.js\" type=\"module\"></script>")) << prefix;
    EXPECT_THAT(page, Not(HasSubstr("worker-"))) << prefix;
  }
}

// inlineLimit: assets whose loader is dataurl stay inline up to the limit
// and become files above it; 4096 in the deployable build unless written,
// no limit elsewhere. URLs are root-absolute in the deployable build and the
// dev server's, relative in the plain build, and publicPath wins.
TEST(Deploy, InlineLimitAndAssetURLs) {
  struct Case {
    std::string config;
    std::string outdir;
    bool fontFile, iconFile;
    std::string prefix;  // of the font's URL in the style sheet
  } cases[] = {
      {"build: {outdir: dist}\n", "dist", true, false, "/"},
      {"", "public", false, false, ""},
      {"inlineLimit: 2048\n", "public", true, false, "./"},
      {"inlineLimit: 2048\nbuild: {outdir: dist, inlineLimit: 0}\n", "dist", true, true, "/"},
      {"build: {outdir: dist, inlineLimit: 1000000}\n", "dist", false, false, ""},
      {"build: {outdir: dist, publicPath: 'https://cdn.example.test/app'}\n", "dist", true, false,
       "https://cdn.example.test/app/"},
      // A dataurl loader the user chose counts; one that is not dataurl is left alone.
      {"loader: {.otf: dataurl, .svg: file}\nbuild: {outdir: dist}\n", "dist", true, true, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    TempDir dir;
    dir.Write("public/index.html", kPage);
    dir.Write("src/index.ts", "import './app.css';\nimport icon from './icon.svg';\nconsole.log(icon);\n");
    dir.Write("src/app.css",
              "@font-face { font-family: F; src: url(./font.woff2) format('woff2'), url(./font.otf); }\n");
    dir.Write("src/font.woff2", noise(700 * 1024, 1));
    dir.Write("src/font.otf", noise(700 * 1024, 2));
    dir.Write("src/icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\">" + std::string(1000, ' ') + "</svg>");
    dir.Write(".vorn.yml", c.config);
    Result r = build(dir);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string css = dir.Read(c.outdir + "/index.css");
    std::string js = dir.Read(c.outdir + "/index.js");
    std::string font = findFile(dir, c.outdir, c.outdir + "/font-[A-Z0-9]{8}\\.woff2");
    std::string otf = findFile(dir, c.outdir, c.outdir + "/font-[A-Z0-9]{8}\\.otf");
    std::string icon = findFile(dir, c.outdir, c.outdir + "/icon-[A-Z0-9]{8}\\.svg");
    EXPECT_FALSE(otf.empty());  // file, whatever the limit, unless the user says dataurl
    EXPECT_EQ(!font.empty(), c.fontFile);
    EXPECT_EQ(!icon.empty(), c.iconFile);
    if (c.fontFile) {
      EXPECT_LT(css.size(), 4096u);
      EXPECT_THAT(css, HasSubstr("url(\"" + c.prefix + font.substr(c.outdir.size() + 1) + "\")"));
    } else {
      EXPECT_GT(css.size(), 700u * 1024);
      EXPECT_THAT(css, HasSubstr("url(data:font/woff2;base64,"));
    }
    if (!c.iconFile) EXPECT_THAT(js, HasSubstr("data:image/svg+xml,"));
  }
}

// The dev server's asset URLs are root-absolute too, so a client route
// (/users/7) keeps its images.
TEST(Deploy, DevServerAssetURLsAreRootAbsolute) {
  TempDir dir;
  int port = FreePort();
  dir.Write("public/index.html", kPage);
  dir.Write("src/index.ts", "import photo from './photo.jpg';\nconsole.log(photo);\n");
  dir.Write("src/photo.jpg", "JPEG");
  dir.Write(".vorn.yml", "serve: {port: " + std::to_string(port) + "}\n");
  serveOnce(dir, port, [&] {
    std::string file = findFile(dir, "public", "public/photo-[A-Z0-9]{8}\\.jpg");
    ASSERT_FALSE(file.empty());
    EXPECT_THAT(dir.Read("public/index.js"), HasSubstr("\"/" + file.substr(7) + "\""));
    Response page = Get(port, "/users/7");
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("src=\"/index.js\""));
    EXPECT_EQ(Get(port, "/" + file.substr(7)).body, "JPEG");
  });
}

bool executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
}

// dist/ after two builds holds exactly the second one's files, the copies
// of public/ and what the user put there, and nothing the dev server wrote.
TEST(Deploy, DistHoldsExactlyTheLastBuild) {
  TempDir dir;
  int port = FreePort();
  dir.Write("public/index.html", kPage);
  dir.Write("public/robots.txt", "User-agent: *\n");
  dir.Write("public/img/a.png", "PNG");
  // The user's own file that merely looks like a bundle: copied.
  dir.Write("public/vendor/index.js", "vendor");
  dir.Write("src/index.ts", "import './app.css';\nimport photo from './photo.jpg';\nconsole.log(photo, 1);\n");
  dir.Write("src/app.css", "body { color: red }\n");
  dir.Write("src/photo.jpg", noise(8000, 3));
  dir.Write(".vorn.yml",
            "entryNames: '[name]-[hash]'\nserve: {port: " + std::to_string(port) + "}\nbuild: {outdir: dist}\n");

  // The dev server's outputs in public/: hashed bundle, maps, the photo.
  serveOnce(dir, port);
  auto devFiles = Names(Tree(dir, "public"));
  std::erase(devFiles, "public/robots.txt");  // removed below
  ASSERT_FALSE(findFile(dir, "public", "public/photo-[A-Z0-9]{8}\\.jpg").empty());

  Result r = build(dir);
  ASSERT_EQ(r.status, 0) << r.out;
  auto first = Tree(dir, "dist");
  dir.Write("dist/CNAME", "example.test\n");  // the user's own

  dir.Write("src/index.ts", "import './app.css';\nimport photo from './photo.jpg';\nconsole.log(photo, 2);\n");
  dir.Write("src/app.css", "body { color: blue }\n");
  fs::remove(dir / "public/robots.txt");
  r = build(dir);
  ASSERT_EQ(r.status, 0) << r.out;
  // index-*.js, .css and their maps, and the copy of robots.txt.
  EXPECT_THAT(r.out, HasSubstr("\n  - 5 files of the previous build removed\n\nDone in "));
  std::string js = findFile(dir, "dist", "dist/index-[A-Z0-9]{8}\\.js");
  std::string css = findFile(dir, "dist", "dist/index-[A-Z0-9]{8}\\.css");
  std::string photo = findFile(dir, "dist", "dist/photo-[A-Z0-9]{8}\\.jpg");
  ASSERT_FALSE(js.empty() || css.empty() || photo.empty()) << testing::PrintToString(Names(Tree(dir, "dist")));
  EXPECT_EQ(first.count(js), 0u) << "the second build should have new names";
  EXPECT_THAT(
      Names(Tree(dir, "dist")),
      testing::UnorderedElementsAre(js, js + ".map", css, css + ".map", photo, "dist/index.html", "dist/img/a.png",
                                    "dist/vendor/index.js", "dist/CNAME", "dist/.vorn-outputs"));
  for (const auto& name : Names(Tree(dir, "dist"))) EXPECT_FALSE(executable(dir / name)) << name;
  // The dev server's files are still in public/, and none of them reached dist/.
  for (const auto& name : devFiles) EXPECT_TRUE(dir.Exists(name)) << name;

  // A record that names files outside dist/ (by hand, or a checked-in one)
  // removes nothing there.
  dir.Write("outside.txt", "keep");
  dir.Write("src/keep.txt", "keep");
  fs::create_directory_symlink(dir / "src", dir / "dist/link");
  dir.Write("dist/.vorn-outputs",
            dir.Read("dist/.vorn-outputs") + "../outside.txt\n" + dir.Path() + "/outside.txt\nlink/keep.txt\n");
  r = build(dir);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(dir.Read("outside.txt"), "keep");
  EXPECT_EQ(dir.Read("src/keep.txt"), "keep");
  EXPECT_EQ(dir.Read("dist/CNAME"), "example.test\n");
}

}  // namespace
}  // namespace vorn::e2e
