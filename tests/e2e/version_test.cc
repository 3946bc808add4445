// `vorn --version` and how a vorn that stands alone finds (or misses) its
// bundler.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/e2e/harness.h"

// Runs vorn from the build tree and as a lone copy, with an environment cleared of the variables
// that could point it to a bundler, and reads from its output which bundler it took or why it took
// none. The lone-copy tests share a fixture that lays out a binary and a project side by side;
// each test then adds a bundler or a variable before it runs vorn. The declaration stands outside
// the namespaces because it names the C library's global.
extern char** environ;

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;

// The text comes without its newline, and is empty if the file cannot be opened.
std::string versionFile() {
  std::ifstream in(VORN_SOURCE_DIR "/VERSION");
  std::string v;
  std::getline(in, v);
  return v;
}

// The test's environment without VORN_ESBUILD, plus `extra`.
std::vector<std::string> envWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  // The list ends with a null pointer. The lengths 13 and 17 take in the equals sign, so a longer
  // name such as VORN_ESBUILD_X is kept.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "VORN_ESBUILD=", 13) != 0 && std::strncmp(*e, "VORN_PACKAGE_DIR=", 17) != 0) env.push_back(*e);
  // The additions come after the filtering, so a VORN_ESBUILD given here is the only one in the
  // list.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

TEST(Version, PrintsVornAndBundlerVersions) {
  TempDir dir;
  auto r = RunVorn({"--version"}, {.cwd = dir.Path(), .env = envWith({})});
  EXPECT_EQ(r.status, 0) << r.err;
  // The macros are string literals that join their neighbours at compile time. The path in
  // brackets shows that the bundler beside the build's own vorn was used.
  EXPECT_EQ(r.out, "vorn " + versionFile() + "\nesbuild " VORN_ESBUILD_VERSION " (" VORN_BINARY_DIR "/libexec/vorn/esbuild)\n");
  EXPECT_EQ(r.err, "");
}

// A copy of vorn without libexec beside it, as when the binary is copied
// on its own.
class AloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // From bin/vorn the bundler would be at libexec/vorn/esbuild one level up, and nothing creates
    // that directory.
    fs::create_directories(dir_ / "bin");
    fs::copy_file(VornBinary(), dir_ / "bin/vorn");
    dir_.Write("proj/src/index.ts", "console.log('hi')\n");
    dir_.Write("proj/.vorn.yml", "outdir: out\n");
  }
  Result run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // The working directory is the project, not the binary's directory, so the two places searched
    // for node_modules differ.
    Options o{.cwd = dir_ / "proj", .env = envWith(env)};
    Process p(dir_ / "bin/vorn", args, o);
    return p.Wait(30s);
  }
  std::string npmEsbuild(const std::string& under) {
#if defined(__aarch64__)
    return under + "/node_modules/@esbuild/linux-arm64/bin/esbuild";
#else
    return under + "/node_modules/@esbuild/linux-x64/bin/esbuild";
#endif
  }
  // GoogleTest makes a new fixture for each test, so a bundler installed by one is not found by
  // another.
  TempDir dir_;
};

TEST_F(AloneTest, MissingBundlerNamesEveryPlaceTried) {
  for (auto args : {std::vector<std::string>{"--version"}, std::vector<std::string>{"--build", "src/index.ts"}}) {
    SCOPED_TRACE(args[0]);
    auto r = run(args, {});
    // Both streams are searched as one text, so the message may come on either.
    std::string all = r.out + r.err;
    EXPECT_NE(all.find("cannot find esbuild " VORN_ESBUILD_VERSION), std::string::npos) << all;
    EXPECT_NE(all.find("VORN_ESBUILD is not set"), std::string::npos) << all;
    EXPECT_NE(all.find(dir_ / "libexec/vorn/esbuild"), std::string::npos) << all;
    EXPECT_NE(all.find(npmEsbuild(dir_ / "bin")), std::string::npos) << all;
    EXPECT_NE(all.find(npmEsbuild(dir_ / "proj")), std::string::npos) << all;
    EXPECT_FALSE(dir_.Exists("proj/out/index.js"));
    if (args[0] == "--version") {
      EXPECT_EQ(r.status, 1);
    }
  }
}

TEST_F(AloneTest, FindsTheBundlerInTheProjectsNodeModules) {
  std::string esbuild = npmEsbuild(dir_ / "proj");
  // Copying a file does not create the directories above it.
  fs::create_directories(fs::path(esbuild).parent_path());
  fs::copy_file(VORN_BINARY_DIR "/libexec/vorn/esbuild", esbuild);
  auto r = run({"--build", "src/index.ts"}, {});
  EXPECT_TRUE(dir_.Exists("proj/out/index.js")) << r.out << r.err;
  r = run({"--version"}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  // The path in brackets proves that the project's copy was taken.
  EXPECT_NE(r.out.find("esbuild " VORN_ESBUILD_VERSION " (" + esbuild + ")"), std::string::npos) << r.out;
}

TEST_F(AloneTest, VornEsbuildIsUsedOrRefused) {
  // A script that only prints a version is enough to be refused, as long as 0.27.0 is not the
  // pinned version.
  dir_.Write("old/esbuild", "#!/bin/sh\necho 0.27.0\n");
  ::chmod((dir_ / "old/esbuild").c_str(), 0755);
  struct Case {
    std::string value;
    int status;
    std::string says;
  } cases[] = {
      {VORN_BINARY_DIR "/libexec/vorn/esbuild", 0, "esbuild " VORN_ESBUILD_VERSION " (" VORN_BINARY_DIR "/libexec/vorn/esbuild)"},
      {dir_ / "nothing/esbuild", 1, "VORN_ESBUILD names no usable esbuild binary: stat " + (dir_ / "nothing/esbuild")},
      {dir_ / "old/esbuild", 1, "vorn needs esbuild " VORN_ESBUILD_VERSION " exactly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = run({"--version"}, {"VORN_ESBUILD=" + c.value});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace vorn::e2e
