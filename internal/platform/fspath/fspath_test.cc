/*
 * Checks the path functions against tables of inputs and expected results, and the file calls
 * against real files in temporary directories. The tables touch no disk. ReadFile is tried on a
 * file with known bytes, a missing name and a directory. StatMany is not held to fixed values but
 * to what Stat says of the same path, so the two have to agree on failures as well.
 */
#include "internal/platform/fspath/fspath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/platform/testing/testing.h"

namespace vorn::platform::fspath {
namespace {

// Elements are compared whole, so "{x,..}" is an ordinary name and stays. In "a/../../b" the first
// ".." cancels "a" and the second has nothing left to fold, so it is kept.
TEST(Clean, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},
               {"/", "/"},
               {"//a//b/", "/a/b"},
               {"/a/./b/../c", "/a/c"},
               {"/../a", "/a"},
               {"a/../../b", "../b"},
               {"./", "."},
               {"/a/{x,..}/b", "/a/{x,..}/b"},
               {"src/./vorn-1.mjs", "src/vorn-1.mjs"},
               {"./main.ts", "main.ts"},
               {"../../x", "../../x"}};
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(BaseAndDir, Table) {
  struct Case {
    const char* in;
    const char* base;
    const char* dir;
  } cases[] = {{"/p/src/index.ts", "index.ts", "/p/src"},
               {"index.ts", "index.ts", "."},
               {"/index.ts", "index.ts", "/"},
               {"/home/me/app/", "app", "/home/me/app"},
               {"/", "/", "/"},
               {"", ".", "."}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
  }
}

TEST(ReadFile, ContentsAndErrors) {
  testutil::TempDir tmp("fspath");
  std::string dir = tmp.Path(), file = dir + "/big.bin";
  std::string data(200000, 'x');  // more than one read
  // A zero byte inside the data shows up any step that treats the contents as a C string.
  data[12345] = '\0';
  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  auto got = ReadFile(file);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, data);
  auto missing = ReadFile(dir + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("open " + dir + "/none"), std::string::npos) << missing.error().Text();
  EXPECT_FALSE(ReadFile(dir).has_value());  // a directory cannot be read
}

// StatMany agrees with Stat path by path: files in several directories,
// a missing file, a missing directory, a link, a relative name; also in a
// list long enough to be shared among threads.
TEST(StatMany, AgreesWithStat) {
  char tmpl[] = "/tmp/vorn-fspath-XXXXXX";
  // mkdtemp replaces the X's in place, hence a writable array, copied into `dir` only afterwards.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // An Error tests true on failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(MkdirAll(dir + "/a/b"));
  ASSERT_FALSE(WriteFile(dir + "/a/one.ts", "1"));
  ASSERT_FALSE(WriteFile(dir + "/a/b/two.ts", "22"));
  ASSERT_EQ(symlink((dir + "/a/one.ts").c_str(), (dir + "/a/b/link.ts").c_str()), 0);
  std::vector<std::string> paths = {dir + "/a/one.ts",         dir + "/a/b/two.ts",  dir + "/a/none.ts",
                                    dir + "/gone/x.ts",        dir + "/a/b/link.ts", dir + "/a/one.ts",
                                    "fspath-relative-missing", dir + "/a/b"};
  std::vector<std::string> many;
  // 8 paths repeated 1500 times make 12000 entries, and index 4 is link.ts in both lists.
  for (int k = 0; k < 1500; k++) many.insert(many.end(), paths.begin(), paths.end());
  for (const auto* list : {&paths, &many}) {
    auto got = StatMany(*list);
    ASSERT_EQ(got.size(), list->size());
    for (size_t i = 0; i < list->size(); i++) {
      SCOPED_TRACE((*list)[i] + " at " + std::to_string(i));
      auto want = Stat((*list)[i]);
      ASSERT_EQ(got[i].has_value(), want.has_value());
      if (want) {
        EXPECT_TRUE(got[i]->SameFile(*want));
        EXPECT_EQ(got[i]->Size, want->Size);
        EXPECT_EQ(got[i]->ChangeNs, want->ChangeNs);
      }
    }
    // one.ts holds one byte; the link's own size would be the length of the path stored in it.
    EXPECT_EQ(got[4]->Size, 1u);  // the link's target
  }
  std::string cleanup = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cleanup.c_str()), 0);
}

}  // namespace
}  // namespace vorn::platform::fspath
