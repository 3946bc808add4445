// The file system side of fspath against a real scratch directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/platform/fspath/fspath.h"
#include "internal/platform/testing/testing.h"

namespace vorn::platform::fspath {
namespace {

using errors::Kind;

uint32_t modeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Files, WorkingDirAndAbsolute) {
  testutil::TempDir dir("fspath");
  dir.Enter();
  EXPECT_EQ(WorkingDir().value_or(""), dir.Path());
  EXPECT_EQ(Absolute("a/./b/../c").value_or(""), dir / "a/c");
  EXPECT_EQ(Absolute("/x//y/").value_or(""), "/x/y");
}

TEST(Files, StatKindsAndListing) {
  testutil::TempDir dir("fspath");
  ASSERT_FALSE(MkdirAll(dir / "a/b/c"));
  ASSERT_FALSE(MkdirAll(dir / "a/b/c"));  // again: nothing to do
  ASSERT_FALSE(WriteFile(dir / "a/f", "12345"));
  ASSERT_EQ(::symlink("f", (dir / "a/link").c_str()), 0);
  EXPECT_TRUE(Mkdir(dir / "a").Is(Kind::Exists));
  EXPECT_TRUE(MkdirAll(dir / "a/f/x"));  // a file in the way

  auto f = Stat(dir / "a/link");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->IsRegular());
  EXPECT_EQ(f->Size, 5u);
  EXPECT_TRUE(f->SameFile(*Stat(dir / "a/f")));
  EXPECT_TRUE(Lstat(dir / "a/link")->IsSymlink());
  EXPECT_TRUE(IsDir(dir / "a/b") && !IsDir(dir / "a/f") && IsRegularFile(dir / "a/f"));
  EXPECT_TRUE(Stat(dir / "none").error().Is(Kind::NotFound));
  EXPECT_TRUE(Stat(dir / "a/f/under-a-file").error().Is(Kind::NotFound));

  auto entries = ReadDir(dir / "a");
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "f", "link"}));
  EXPECT_TRUE(ReadDir(dir / "none").error().Is(Kind::NotFound));
  EXPECT_EQ(RealPath(dir / "a/link").value_or(""), dir / "a/f");

  EXPECT_FALSE(Remove(dir / "a/link"));
  EXPECT_TRUE(Remove(dir / "a/link").Is(Kind::NotFound));
  EXPECT_TRUE(RemoveDir(dir / "a/b"));  // not empty
  EXPECT_FALSE(RemoveDir(dir / "a/b/c"));
}

// A replacement is whole or absent: written beside and renamed over, with
// the old permission bits, through a symlink to its target, and in place
// where the directory refuses new files.
TEST(Files, WriteFileAtomic) {
  testutil::TempDir dir("fspath");
  std::string p = dir / "out.js";
  ASSERT_FALSE(WriteFileAtomic(p, "one"));
  EXPECT_EQ(ReadFile(p).value_or(""), "one");
  ::chmod(p.c_str(), 0640);
  ASSERT_FALSE(WriteFileAtomic(p, "two"));
  EXPECT_EQ(ReadFile(p).value_or(""), "two");
  EXPECT_EQ(modeOf(p), 0640u);
  // A plain file's mode takes no execute bit from the old file.
  ::chmod(p.c_str(), 0755);
  ASSERT_FALSE(WriteFileAtomic(p, "three", 0666));
  EXPECT_EQ(modeOf(p), 0644u);

  ASSERT_EQ(::symlink("out.js", (dir / "link.js").c_str()), 0);
  ASSERT_FALSE(WriteFileAtomic(dir / "link.js", "through"));
  EXPECT_TRUE(Lstat(dir / "link.js")->IsSymlink());
  EXPECT_EQ(ReadFile(p).value_or(""), "through");

  for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
    EXPECT_FALSE(IsAtomicTemp(e.path().string())) << e.path();
  EXPECT_TRUE(IsAtomicTemp("/x/.out.js.vorn-tmp-12-3"));
  EXPECT_FALSE(IsAtomicTemp("/x/out.js"));

  EXPECT_TRUE(WriteFileAtomic(dir / "missing/out.js", "x").Is(Kind::NotFound));
  if (::geteuid() != 0) {
    ::chmod(dir.Path().c_str(), 0555);  // no temporary file may be made here
    EXPECT_FALSE(WriteFileAtomic(p, "in place"));
    EXPECT_EQ(ReadFile(p).value_or(""), "in place");
    ::chmod(dir.Path().c_str(), 0755);
  }
}

}  // namespace
}  // namespace vorn::platform::fspath
