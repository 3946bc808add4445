/*
 * Checks how package names are taken from import specifiers and bundler messages, and which config
 * files steer resolution. The first two tests work on plain strings; the ResolutionTree ones write
 * small projects into a temporary directory and compare the absolute paths that come back.
 */
#include "internal/vorn/resolution.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/platform/testing/testing.h"
#include "internal/vorn/test_files.h"

namespace vorn {
namespace {

TEST(Resolution, PackageOfASpecifier) {
  // The scoped names giving "" each lack a part: "@scope" has no slash, "@/x" no scope, "@scope/"
  // no name.
  struct Case {
    const char* spec;
    const char* pkg;
  } cases[] = {
      {"pkg", "pkg"},
      {"pkg/sub/file.js", "pkg"},
      {"@scope/pkg", "@scope/pkg"},
      {"@scope/pkg/sub", "@scope/pkg"},
      {"./local", ""},
      {"../up", ""},
      {"/abs/path", ""},
      {"node:fs", ""},
      {"https://cdn/x.js", ""},
      {"@scope", ""},
      {"@/x", ""},
      {"@scope/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PackageOf(c.spec), c.pkg) << c.spec;
}

TEST(Resolution, MissingPackagesFromTheBundlersErrors) {
  // Two of the five add nothing new: "./late" is a relative path and the syntax error lacks the
  // expected prefix. "padder" repeats the package of "padder/lib", so two names remain, in order
  // of first appearance.
  std::vector<platform::esbuild::Message> errors(5);
  errors[0].Text = "Could not resolve \"padder/lib\"";
  errors[1].Text = "Could not resolve \"@acme/up\"";
  errors[2].Text = "Could not resolve \"./late\"";
  errors[3].Text = "Expected \";\" but found \"x\"";
  errors[4].Text = "Could not resolve \"padder\"";
  EXPECT_EQ(MissingPackages(errors), (std::vector<std::string>{"padder", "@acme/up"}));
}

// Gives each test its own project root; root is initialised from tmp, so tmp must be declared
// first.
class ResolutionTree : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& text) { testfiles::writeFile(tmp / rel, text); }
  testutil::TempDir tmp{"resolution"};
  const std::string root = tmp.Path();
};

// Relative bases with and without ".json", a directory's tsconfig.json, a
// package's base, a list of bases, comments and trailing commas; a cycle
// and a base that does not read end the chain.
TEST_F(ResolutionTree, ExtendsChainsAreFollowed) {
  write("tsconfig.json", "{\n  // the project's\n  \"extends\": \"./config/base\", /* more */\n}\n");
  write("config/base.json", "{\"extends\": [\"../shared\", \"@tsconfig/strict/tsconfig.json\",],}");
  // Closes the cycle: the starting file is already in the seen set, so it is not listed again.
  write("shared/tsconfig.json", "{\"extends\": \"../tsconfig.json\"}");
  // Found by climbing from config/ to the root's node_modules. Its own base does not exist, so it
  // is reported with ".json" added.
  write("node_modules/@tsconfig/strict/tsconfig.json", "{\"extends\": \"./missing\"}");
  std::vector<std::string> missing;
  EXPECT_EQ(ExtendedConfigs(root + "/tsconfig.json", root, &missing),
            (std::vector<std::string>{root + "/config/base.json", root + "/shared/tsconfig.json",
                                      root + "/node_modules/@tsconfig/strict/tsconfig.json"}));
  EXPECT_EQ(missing, (std::vector<std::string>{root + "/node_modules/@tsconfig/strict/missing.json"}));
  write("broken/tsconfig.json", "{\"extends\": ");
  EXPECT_TRUE(ExtendedConfigs(root + "/broken/tsconfig.json", root).empty());
}

// Every directory from the sources' up to the root, each once; what exists
// and what may appear.
TEST_F(ResolutionTree, FromTheSourcesUpToTheRoot) {
  write("package.json", "{}");
  write("src/app/tsconfig.json", "{\"extends\": \"../../base.json\"}");
  write("base.json", "{}");
  std::vector<std::string> present, absent;
  // The second start directory was already visited on the way up from the first, so it adds
  // nothing.
  ResolutionFiles({root + "/src/app", root + "/src"}, root, &present, &absent);
  // Files are found from the deepest directory upwards, so sorting makes the comparison
  // independent of that order.
  std::sort(present.begin(), present.end());
  EXPECT_EQ(present,
            (std::vector<std::string>{root + "/base.json", root + "/package.json", root + "/src/app/tsconfig.json"}));
  // Three directories times three names make nine candidates, of which package.json and
  // src/app/tsconfig.json exist. base.json is reached through "extends" and is not one of the
  // nine.
  EXPECT_EQ(absent.size(), 9u - 2u);
  EXPECT_NE(std::find(absent.begin(), absent.end(), root + "/src/jsconfig.json"), absent.end());
  EXPECT_EQ(std::find(absent.begin(), absent.end(), root + "/../package.json"), absent.end())
      << "nothing above the root";
}

}  // namespace
}  // namespace vorn
