#include "internal/platform/fspath/fspath.h"

#include <gtest/gtest.h>

namespace vorn::platform::fspath {
namespace {

TEST(Clean, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},          {"/", "/"},          {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
               {"/../a", "/a"},    {"a/../../b", "../b"}, {"./", "."},       {"/a/{x,..}/b", "/a/{x,..}/b"},
               {"src/./vorn-1.mjs", "src/vorn-1.mjs"}, {"./main.ts", "main.ts"}, {"../../x", "../../x"}};
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vorn::platform::fspath
