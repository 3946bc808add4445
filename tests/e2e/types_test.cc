// The editor's view of a vorn project: the scaffold's tsconfig and the
// declarations of the npm package (vorn/client) pass the pinned TypeScript,
// and they type what the bundles really hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/harness.h"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

Result tsc(const TempDir& dir) {
  Process p("node", {FixturePackages() + "/typescript/bin/tsc", "--noEmit", "-p", "."},
            {.cwd = dir.Path(), .shellPrefix = ":;"});
  return p.Wait(60s);
}

TEST(Types, TheScaffoldAndAnAppThatImportsEnvAssetsAndStyles) {
  if (FixturePackages().empty()) GTEST_SKIP() << "tests/fixtures/npm is not installed (run scripts/install-deps)";
  TempDir dir;
  ASSERT_EQ(RunVorn({"init"}, {.cwd = dir.Path()}).status, 0);
  // As `npm install --save-dev vorn` lays the package out.
  fs::create_directories(dir / "node_modules");
  fs::create_directory_symlink(std::string(VORN_SOURCE_DIR) + "/scripts/npm", dir / "node_modules/vorn");
  Result r = tsc(dir);
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  dir.Write("src/app.ts",
            "import env from 'env';\nimport logo from './logo.png';\nimport photo from './photo.jpg';\n"
            "import styles from './app.module.css';\nimport './app.css';\n"
            "const api: string | undefined = env.API_URL;\n"
            "const img: HTMLImageElement = document.createElement('img');\nimg.src = logo || photo;\n"
            "img.className = styles.title ?? '';\n"
            "if (process.env.NODE_ENV === 'production') console.log(api);\n");
  for (const char* f : {"src/logo.png", "src/photo.jpg"}) dir.Write(f, "IMG");
  dir.Write("src/app.module.css", ".title { color: red }\n");
  dir.Write("src/app.css", "body { margin: 0 }\n");
  r = tsc(dir);
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // The declarations are types, not `any`: a misuse is caught.
  dir.Write("src/wrong.ts", "import logo from './logo.png';\nconst n: number = logo;\nconsole.log(n);\n");
  r = tsc(dir);
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("wrong.ts(2,7): error TS2322"));
  fs::remove(dir / "src/wrong.ts");

  // What the bundle holds matches: a URL text and a map of class names.
  dir.Write("src/index.ts", "import './app';\n");
  r = RunVorn({"--build", "src/index.ts"}, {.cwd = dir.Path()});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string js = dir.Read("public/index.js");
  EXPECT_THAT(js, testing::ContainsRegex("\\{title:\"\\w+\"\\}"));
  EXPECT_THAT(js, HasSubstr("data:image/png"));
}

}  // namespace
}  // namespace vorn::e2e
