#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/esbuild/esbuild.h"
#include "internal/platform/testing/testing.h"

namespace vorn::platform::esbuild {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

class LookupTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_{"lookup"};
  void SetUp() override { dir_ = tmp_.Path(); }

  std::string exe(const std::string& rel, mode_t mode = 0755) {
    std::string path = dir_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string npm(const std::string& under) {
    return under + "/node_modules/@esbuild/" + NpmPlatform() + "/bin/esbuild";
  }

  std::string dir_;
};

TEST_F(LookupTest, VornEsbuildWinsAndIsNeverPassedOver) {
  std::string own = exe("own/esbuild");
  exe("prefix/libexec/vorn/esbuild");
  LookupPlaces p;
  p.ExeDir = dir_ + "/prefix/bin";
  p.WorkDir = dir_;

  p.EnvSet = true;
  p.EnvPath = own;
  EXPECT_EQ(FindBinary(p).value_or(""), own);
  p.EnvPath = "own/esbuild";  // relative to the working directory
  EXPECT_EQ(FindBinary(p).value_or(""), own);

  // A setting that names nothing usable is an error, although a binary
  // waits beside vorn.
  exe("own/plain", 0644);
  fs::create_directories(dir_ + "/own/dir");
  for (std::string bad : {dir_ + "/own/missing", dir_ + "/own/plain", dir_ + "/own/dir"}) {
    p.EnvPath = bad;
    auto r = FindBinary(p);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().Text(), AllOf(HasSubstr("VORN_ESBUILD"), HasSubstr(bad)));
  }
}

TEST_F(LookupTest, BesideVornBeforeNodeModules) {
  std::string beside = exe("prefix/libexec/vorn/esbuild");
  exe(npm("proj").substr(dir_.size() + 1));
  LookupPlaces p;
  p.ExeDir = dir_ + "/prefix/bin";
  p.WorkDir = dir_ + "/proj";
  EXPECT_EQ(FindBinary(p).value_or(""), beside);
}

TEST_F(LookupTest, NodeModulesFromThePackageThenTheWorkingDirectory) {
  // npm nests vorn's esbuild inside vorn's package when the project holds
  // another esbuild at the top.
  std::string nested =
      exe("proj/node_modules/vorn/node_modules/@esbuild/" + std::string(NpmPlatform()) + "/bin/esbuild");
  std::string hoisted = exe("proj/node_modules/@esbuild/" + std::string(NpmPlatform()) + "/bin/esbuild");
  std::string other = exe("elsewhere/node_modules/@esbuild/" + std::string(NpmPlatform()) + "/bin/esbuild");
  std::string platformBin = dir_ + "/proj/node_modules/@vorn/" + NpmPlatform() + "/bin";

  LookupPlaces p;
  p.ExeDir = platformBin;
  p.WorkDir = dir_ + "/elsewhere/src";
  p.PackageDir = dir_ + "/proj/node_modules/vorn";
  EXPECT_EQ(FindBinary(p).value_or(""), nested);

  // Started without the launcher: upwards from the executable, skipping
  // node_modules/node_modules.
  p.PackageDir.clear();
  EXPECT_EQ(FindBinary(p).value_or(""), hoisted);

  // Nothing up from the executable: the project of the working directory.
  p.ExeDir = dir_ + "/bin";
  EXPECT_EQ(FindBinary(p).value_or(""), other);

  // A file that cannot be executed is passed over.
  ::chmod(other.c_str(), 0644);
  EXPECT_FALSE(FindBinary(p));
}

TEST_F(LookupTest, NotFoundNamesEveryPlace) {
  LookupPlaces p;
  p.ExeDir = dir_ + "/prefix/bin";
  p.WorkDir = dir_ + "/proj";
  p.PackageDir = dir_ + "/pkg";
  auto r = FindBinary(p);
  ASSERT_FALSE(r);
  const std::string& t = r.error().Text();
  EXPECT_THAT(t, AllOf(HasSubstr("VORN_ESBUILD is not set"), HasSubstr(dir_ + "/prefix/libexec/vorn/esbuild"),
                       HasSubstr(npm(dir_ + "/pkg")), HasSubstr(npm(dir_ + "/proj")), HasSubstr(npm(dir_)),
                       HasSubstr("npm install --save-dev @esbuild/"), HasSubstr(kVersion)));
  // Each place once, though both searches pass through the same parents.
  std::string top = npm(dir_) + ",";
  EXPECT_EQ(t.find(top), t.rfind(top));
  EXPECT_THAT(t, Not(HasSubstr("node_modules/node_modules")));
}

TEST(BinaryVersion, AsksTheRealBinary) {
  EXPECT_EQ(BinaryVersion(VORN_BINARY_DIR "/libexec/vorn/esbuild").value_or(""), kVersion);
  EXPECT_FALSE(BinaryVersion("/bin/false"));
  EXPECT_FALSE(BinaryVersion("/nonexistent/esbuild"));
}

}  // namespace
}  // namespace vorn::platform::esbuild
