/*
 * Runs a Client whose child process is started ahead of the first build, against the esbuild
 * binary in the build tree and against two binaries that cannot serve. Prestart reports nothing
 * here, so its outcome is read from the Build that follows, from Pid, or from how long destruction
 * takes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/platform/esbuild/esbuild.h"
#include "internal/platform/testing/testing.h"

namespace vorn::platform::esbuild {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const char* kBinary = VORN_BINARY_DIR "/libexec/vorn/esbuild";

class PrestartTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_{"prestart"};
  void SetUp() override {
    dir_ = tmp_.Path();
    std::ofstream(dir_ + "/index.js") << "export const x = 1\n";
  }
  BuildOptions options() {
    BuildOptions o;
    o.EntryPoints = {"index.js"};
    o.Bundle = true;
    o.Outdir = "out";
    o.AbsWorkingDir = dir_;
    return o;
  }
  std::string dir_;
};

TEST_F(PrestartTest, TheFirstBuildUsesThePrestartedChild) {
  Client c(kBinary);
  c.Prestart();
  c.Prestart();  // one child, not two
  auto r = c.Build(options());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->OutputFiles.size(), 1u);
  int pid = c.Pid();
  ASSERT_GT(pid, 0);
  // The same pid after a second build shows that the child is kept between builds, not started
  // again for each.
  ASSERT_TRUE(c.Build(options()));
  EXPECT_EQ(c.Pid(), pid);
  c.Stop();
  EXPECT_EQ(c.Pid(), 0);
}

TEST_F(PrestartTest, FailuresShowAtTheFirstRequest) {
  std::ofstream(dir_ + "/old") << "#!/bin/sh\nprintf '\\006\\000\\000\\0000.27.0'\nexec sleep 30\n";
  fs::permissions(dir_ + "/old", fs::perms::owner_all);
  struct Case {
    std::string binary;
    std::string says;
  } cases[] = {
      {dir_ + "/missing", "no such file or directory"},
      {dir_ + "/old", "does not match binary version \"0.27.0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binary);
    Client client(c.binary);
    client.Prestart();
    auto r = client.Build(options());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr(c.says));
  }
}

TEST_F(PrestartTest, StopEndsAChildThatNeverBuilt) {
  // Taken before the inner block, so the measured time covers the destructor as well as the start.
  auto start = std::chrono::steady_clock::now();
  {
    Client c(kBinary);
    c.Prestart();
  }  // the destructor stops it
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace vorn::platform::esbuild
