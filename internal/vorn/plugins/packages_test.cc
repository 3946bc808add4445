/*
 * Checks how imports are sorted into external packages and bundled code. The table test covers
 * names alone. The fixture's tests lay out node_modules trees in a temporary directory, first for
 * the upward search on its own, then for a real esbuild run with the env and packages plug-ins
 * together, judged by the text of the bundle.
 */
#include "internal/vorn/plugins/packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/testing/testing.h"
#include "internal/vorn/plugins/env.h"

namespace vorn::plugins {
namespace {

namespace fs = std::filesystem;
namespace esb = platform::esbuild;
using ::testing::HasSubstr;
using ::testing::Not;

// "@/alias" is refused because its slash is at index 1, leaving no scope name, and "@scope//x"
// because nothing stands between its two slashes.
TEST(PackageName, BareImportsOnly) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"express", "express"},
      {"express/lib/router", "express"},
      {"@types/node", "@types/node"},
      {"@scope/name/deep/file.js", "@scope/name"},
      {"lodash.merge", "lodash.merge"},
      {"./local", ""},
      {"../up", ""},
      {"/abs/path", ""},
      {"#internal", ""},
      {"node:fs", ""},
      {"data:text/javascript,1", ""},
      {"https://example.test/x.js", ""},
      {"@scope", ""},
      {"@/alias", ""},
      {"@scope//x", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PackageName(c.path), c.want) << c.path;
}

class Packages : public ::testing::Test {
 protected:
  testutil::TempDir tmp_{"packages"};
  void SetUp() override { dir_ = tmp_.Path(); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << text;
  }
  // Installs a package below `at`. Its export names that place, so the bundle's text tells which
  // copy was taken in.
  void package(const std::string& at, const std::string& name) {
    write(at + "/node_modules/" + name + "/package.json", "{\"name\":\"" + name + "\",\"main\":\"index.js\"}");
    write(at + "/node_modules/" + name + "/index.js", "module.exports = '" + name + " from " + at + "';\n");
  }
  std::string dir_;
};

TEST_F(Packages, FindPackageWalksUpAsNodeDoes) {
  package("app", "express");
  package("app", "@scope/name");
  package("app/src/deep", "nested");
  write("app/src/deep/node_modules/node_modules/ghost/package.json", "{}");
  write("app/node_modules/plain-file", "not a directory");
  std::string app = dir_ + "/app";
  EXPECT_EQ(FindPackage(app + "/src/deep", "express"), app + "/node_modules/express");
  EXPECT_EQ(FindPackage(app, "@scope/name"), app + "/node_modules/@scope/name");
  EXPECT_EQ(FindPackage(app + "/src/deep", "nested"), app + "/src/deep/node_modules/nested");
  // The search only goes up, so a package installed in the deeper directory is not found from src.
  EXPECT_EQ(FindPackage(app + "/src", "nested"), "");
  EXPECT_EQ(FindPackage(app, "plain-file"), "");
  // A directory called node_modules is never searched for a node_modules of
  // its own.
  EXPECT_EQ(FindPackage(app + "/src/deep/node_modules", "ghost"), "");
  // The walk continues past the temporary directory up to the root, so the name must be one that
  // no machine has installed.
  EXPECT_EQ(FindPackage(app, "missing-package-xyz"), "");
}

TEST_F(Packages, InstalledPackagesStayImportsAndTheRestIsBundled) {
  package("app", "express");
  package("app/src/lib", "nested");
  package("app", "env");  // the env module's plug-in comes first
  write("app/src/lib/use.js", "export { default as nested } from 'nested';\n");
  write("app/src/index.js",
        "import express from 'express';\n"
        "import env from 'env';\n"
        "import { nested } from './lib/use.js';\n"
        "import { readFileSync } from 'fs';\n"
        "console.log(express, nested, env.PATH !== undefined, readFileSync);\n");
  esb::Client client(VORN_BINARY_DIR "/libexec/vorn/esbuild");
  esb::BuildOptions o;
  o.AbsWorkingDir = dir_ + "/app";
  o.EntryPoints = {"src/index.js"};
  // The order matters: env is also an installed package here, and PackagesPlugin would leave it
  // external if it were asked first. The module directory is app/src, where Outfile puts the
  // bundle.
  o.Plugins = {EnvPlugin, PackagesPlugin(dir_ + "/app/src")};
  o.Bundle = true;
  o.Outfile = "src/vorn-1.mjs";
  o.Format = esb::Format::ESModule;
  o.Platform = esb::Platform::Node;
  auto r = client.Build(o);
  ASSERT_TRUE(r) << r.error().Text();
  for (const auto& e : r->Errors) ADD_FAILURE() << e.Text;
  ASSERT_EQ(r->OutputFiles.size(), 1u);
  std::string js(r->OutputFiles[0].Contents);
  EXPECT_THAT(js, HasSubstr("import express from \"express\";"));
  // No fs package is installed, so the plug-in passes this import on; esbuild keeps it because the
  // platform is node, whose built-in it is.
  EXPECT_THAT(js, HasSubstr("import { readFileSync } from \"fs\";"));
  // Only src/lib sees this one; from the module's directory the runtime
  // would not find it, so it is bundled.
  EXPECT_THAT(js, HasSubstr("nested from app/src/lib"));
  // The decoy's export text must be absent: env was answered by the plug-in.
  EXPECT_THAT(js, Not(HasSubstr("env from app")));

  // Not installed anywhere: esbuild's own error, with the importing line.
  write("app/src/index.js", "import pad from 'left-pad-missing';\nconsole.log(pad);\n");
  // The options are unchanged, only the source differs. The failed resolution arrives in Errors
  // while the call itself succeeds.
  r = client.Build(o);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Errors.size(), 1u);
  EXPECT_THAT(r->Errors[0].Text, HasSubstr("Could not resolve \"left-pad-missing\""));
}

}  // namespace
}  // namespace vorn::plugins
