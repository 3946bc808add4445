// Pattern expansion against real directory trees. GlobFiles works below the
// process's working directory, so each test changes into its own temp tree
// and back; this binary starts no threads.
#include "internal/glob/glob.h"
#include "internal/platform/testing/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vorn::glob {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Gives each test a temporary tree with "proj" as its working directory. Tests reach siblings of
// "proj" through root_, to check matches outside the working directory.
class GlobTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_{"glob"};
  void SetUp() override {
    root_ = tmp_.Path();
    old_ = fs::current_path();
    Enter("proj");
  }
  // TearDown runs before tmp_ is destroyed, so the process has left the tree by then.
  void TearDown() override { fs::current_path(old_); }
  // Makes root/<dir> (with parents) the working directory.
  void Enter(const std::string& dir) {
    // Directories are taken from root_ and not from the current directory, so a second call moves
    // to a sibling of "proj".
    fs::create_directories(root_ / dir);
    fs::current_path(root_ / dir);
  }
  static void File(const std::string& path) {
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  // The target is stored as written and resolved from the link's own directory when followed, so
  // it need not exist. A relative `path` is created below the working directory.
  static void Link(const std::string& target, const std::string& path) {
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
  }
  static std::vector<std::string> Glob(const std::string& pattern) {
    auto r = GlobFiles(pattern);
    EXPECT_TRUE(r.has_value()) << pattern << ": " << r.error().Text();
    // After a failure the empty list lets the caller's own expectation still run and report.
    return r ? *r : std::vector<std::string>{};
  }

  fs::path root_, old_;
};

// The tree pairs names that differ only in how a pattern reads them: "[id].ts" is a file in its
// own right, while the class "[id]" matches the "i" of "i.ts". \xC3\xBC is one character in two
// bytes.
TEST_F(GlobTest, PatternTable) {
  for (const char* f : {"src/a.ts", "src/a.mjs", "src/x/y/b.tsx", "src/.cache/c.js", "lib/a.ts", "src/a*b",
                        "u/\xC3\xBC.ts", "[id].ts", "i.ts"})
    File(f);
  // The wanted lists are in byte order, because ElementsAreArray checks order as well as content:
  // "src/a*b" precedes "src/a.mjs" since "*" sorts before ".".
  struct Case {
    const char* pattern;
    std::vector<std::string> want;
  } cases[] = {
      {"src/**/*.{ts,tsx,js,jsx}", {"src/.cache/c.js", "src/a.ts", "src/x/y/b.tsx"}},
      {"src", {"src"}},
      {"src/", {"src"}},
      {"src/**",
       {"src/.cache", "src/.cache/c.js", "src/a*b", "src/a.mjs", "src/a.ts", "src/x", "src/x/y", "src/x/y/b.tsx"}},
      {"src/*", {"src/.cache", "src/a*b", "src/a.mjs", "src/a.ts", "src/x"}},
      {"src/a.ts", {"src/a.ts"}},
      {"/src/a.ts", {"src/a.ts"}},
      {"//src//./x/../a.ts", {"src/a.ts"}},
      {"src/missing.ts", {}},
      {"missing/**", {}},
      {"missing/*.ts", {}},
      {"src/?.ts", {"src/a.ts"}},
      {"src/?.?s", {"src/a.ts"}},
      {"src/[a-c].ts", {"src/a.ts"}},
      {"src/[!a].ts", {}},
      {"src/[^b].ts", {"src/a.ts"}},
      {"src/[\\a].ts", {"src/a.ts"}},
      {"src/a\\*b", {"src/a*b"}},
      {"src/a\\.\\m*", {"src/a.mjs"}},
      {"src/a**s", {"src/a.mjs", "src/a.ts"}},
      {"{src,lib}/a.ts", {"lib/a.ts", "src/a.ts"}},
      {"{src,lib}/a.{ts,}", {"lib/a.ts", "src/a.ts"}},
      {"src/{x/y,.cache}/*", {"src/.cache/c.js", "src/x/y/b.tsx"}},
      {"src/{x/{y,z},q}/b.tsx", {"src/x/y/b.tsx"}},
      {"{src/x/y/b,lib/a}.ts{,x}", {"lib/a.ts", "src/x/y/b.tsx"}},
      {"**/a.ts", {"lib/a.ts", "src/a.ts"}},
      {"src/**/**/b.tsx", {"src/x/y/b.tsx"}},
      {"u/?.ts", {"u/\xC3\xBC.ts"}},
      {"u/??.ts", {}},
      {"u/[\xC3\xA0-\xC3\xBF].ts", {"u/\xC3\xBC.ts"}},
      {"SRC/a.ts", {}},
      {"[id].ts", {"i.ts"}},  // an entry point with pattern characters is a pattern
      {"\\[id\\].ts", {"[id].ts"}},
      {".", {"."}},
  };
  // Groups holding a "/" are expanded before any name is compared: "{src/x/y/b,lib/a}.ts{,x}"
  // becomes "src/x/y/b.ts{,x}" and "lib/a.ts{,x}". The remaining group is left to the component
  // matcher.
  for (const Case& c : cases) EXPECT_THAT(Glob(c.pattern), ElementsAreArray(c.want)) << c.pattern;
}

// A path matches exactly when expansion would return it: checked for every
// entry of a tree against patterns of every kind.
TEST_F(GlobTest, MatchPathAgreesWithExpansion) {
  for (const char* f : {"src/a.ts", "src/a.mjs", "src/x/y/b.tsx", "src/.cache/c.js", "lib/a.ts", "src/a*b",
                        "u/\xC3\xBC.ts", "[id].ts", "i.ts", "src/x/a.ts"})
    File(f);
  std::vector<std::string> entries;
  // Iterating "." yields paths such as "./src/a.ts"; normalizing drops the "./" so they compare
  // equal to what GlobFiles returns.
  for (const auto& e : fs::recursive_directory_iterator("."))
    entries.push_back(fs::path(e.path()).lexically_normal().string());
  auto cwd = EscapedWorkingDir();
  ASSERT_TRUE(cwd.has_value());
  // The directory is needed in two forms: escaped in front of the pattern, and plain in front of
  // the path, which is never read as a pattern.
  const std::string abs = fs::current_path().string();
  // These patterns reach MatchPath without the cleaning GlobFiles does, so the list holds only
  // clean ones, with no "..", doubled or trailing "/".
  for (const char* pattern : {"src/**/*.{ts,tsx,js,jsx}",
                              "src",
                              "src/**",
                              "src/*",
                              "src/a.ts",
                              "src/?.?s",
                              "src/[!a].ts",
                              "src/a\\*b",
                              "src/a**s",
                              "{src,lib}/a.{ts,}",
                              "src/{x/y,.cache}/*",
                              "src/{x/{y,z},q}/b.tsx",
                              "{src/x/y/b,lib/a}.ts{,x}",
                              "**/a.ts",
                              "src/**/**/b.tsx",
                              "u/?.ts",
                              "u/[\xC3\xA0-\xC3\xBF].ts",
                              "[id].ts",
                              "\\[id\\].ts",
                              "**"}) {
    SCOPED_TRACE(pattern);
    std::vector<std::string> want = Glob(pattern);
    std::string absPattern = *cwd + "/" + pattern;
    for (const std::string& e : entries) {
      bool expanded = std::find(want.begin(), want.end(), e) != want.end();
      // Comparing with the expansion result for all entries catches false matches as well as
      // missed ones.
      EXPECT_EQ(MatchPath(absPattern, abs + "/" + e), expanded) << e;
    }
  }
}

// BaseOf works on text alone, so these paths need not exist and no fixture is used.
TEST(BaseOf, Table) {
  struct Case {
    const char* pattern;
    const char* dir;
    bool recursive;
  } cases[] = {
      {"/p/src/**/*.ts", "/p/src", true},
      {"/p/src/*.ts", "/p/src", false},
      {"/p/src/**", "/p/src", true},
      {"/p/src/index.ts", "/p/src", false},
      {"/p/{src,lib}/a.ts", "/p", true},
      {"/p/src/a\\*b/*.ts", "/p/src/a*b", false},
      {"/*.ts", "/", false},
      {"/**/*.ts", "/", true},
  };
  // The directory stops at the first component with a special character: "/p/{src,lib}/a.ts" gives
  // "/p", and is recursive because a component follows. An escaped "*" is fixed text and comes
  // back without its backslash. A fully fixed path gives up its last component, so
  // "/p/src/index.ts" yields "/p/src".
  for (const Case& c : cases) {
    Base b = BaseOf(c.pattern);
    EXPECT_EQ(b.Dir, c.dir) << c.pattern;
    EXPECT_EQ(b.Recursive, c.recursive) << c.pattern;
  }
}

TEST_F(GlobTest, MalformedComponentFailsOnlyAgainstAnEntry) {
  // src missing, then empty: no entry to compare with, so no error.
  EXPECT_THAT(Glob("src/[a-"), IsEmpty());
  // The directory now exists but lists no names, and the walk returns before it compiles the
  // component.
  fs::create_directory("src");
  EXPECT_THAT(Glob("src/[a-"), IsEmpty());
  // One entry is enough, whatever its name: the component is compiled before any name is compared
  // with it.
  File("src/a.ts");
  for (const char* p : {"src/[a-", "src/{a,b", "src/a\\", "src/[]", "src/[-a]", "src/[a-]", "src/[a\\", "src/{[a-,b}",
                        "src/[a-]/x.ts"}) {
    auto r = GlobFiles(p);
    // Has to stop the test here, because the next line reads the error, which exists only in a
    // failed result.
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().Text(), "failed to match pattern: syntax error in pattern") << p;
  }
  // A malformed later component is never reached when nothing matches before it.
  EXPECT_THAT(Glob("nothing*/[a-"), IsEmpty());
}

TEST(MatchComponent, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*", ".hidden", true},      {"*", "", true},         {"a*b*c", "abc", true},
      {"a*b*c", "axbyc", true},    {"a*b*c", "acb", false}, {"{a,{b,c}}x", "cx", true},
      {"{a,{b,c}}x", "dx", false}, {"{,a}x", "x", true},    {"\\*", "*", true},
      {"\\*", "a", false},         {"?", "\xC3\xBC", true}, {"??", "\xC3\xBC", false},
      {"?", "\xFF", true},         {"[!a]", "b", true},     {"[!a]", "a", false},
      {"[\\-a]", "-", true},       {"[a-c-]", "b", false},  {"a}b,c", "a}b,c", true},
      {"[{,}]", ",", true},        {"[z-a]", "m", false},   {"a[\\]]b", "a]b", true},
      {"[+--]", ",", true},        {"x.ts", "X.ts", false}, {"{a*,b}{c,}", "axc", true},
  };
  for (const Case& c : cases) {
    auto r = MatchComponent(c.pattern, c.name);
    // This row expects a syntax error, so its `want` value is not used and it must leave the loop
    // before the success check below.
    if (std::string(c.pattern) == "[a-c-]") {
      EXPECT_FALSE(r.has_value()) << "element after a range begins with -";
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.pattern;
    EXPECT_EQ(*r, c.want) << c.pattern << " vs " << c.name;
  }
  // Many stars against a long non-matching name stay linear.
  std::string stars;
  // The pattern repeats "*a" 30 times and ends in a "b" the name lacks. Backtracking would try a
  // vast number of placements before giving up; the automaton has 92 states, three for each "*a"
  // plus the "b" and the accepting one, and visits each at most once per character.
  for (int i = 0; i < 30; i++) stars += "*a";
  auto r = MatchComponent(stars + "b", std::string(250, 'a'));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
}

TEST_F(GlobTest, SymbolicLinks) {
  // "dir" leads to src/x, "dead.ts" to nothing, "self" to links itself and "up" to proj. The last
  // two point at directories already on the path, so following them would loop.
  File("src/x/y/b.tsx");
  Link("../src/x", "links/dir");
  Link("nowhere.ts", "links/dead.ts");
  Link(".", "links/self");
  Link("..", "links/up");
  // "self" and "up" are listed but not entered, while "dir" is entered because src/x is not on the
  // current path. "dead.ts" is missing since a final `**` drops links whose target cannot be
  // found.
  EXPECT_THAT(Glob("links/**"),
              ElementsAreArray({"links/dir", "links/dir/y", "links/dir/y/b.tsx", "links/self", "links/up"}));
  // A dangling link is returned when its own name matches the last component.
  EXPECT_THAT(Glob("links/*.ts"), ElementsAreArray({"links/dead.ts"}));
  // Without special characters the path is looked up directly instead of through a directory
  // listing, and that route has to accept a dangling link too.
  EXPECT_THAT(Glob("links/dead.ts"), ElementsAreArray({"links/dead.ts"}));
  // Later components are matched inside a linked directory.
  EXPECT_THAT(Glob("links/dir/*/*.tsx"), ElementsAreArray({"links/dir/y/b.tsx"}));
  // If `**` entered "up", the same file would also appear as links/up/src/x/y/b.tsx.
  EXPECT_THAT(Glob("links/**/b.tsx"), ElementsAreArray({"links/dir/y/b.tsx"}));
  // A named component may go back up through a link; only `**` stops at cycles.
  EXPECT_THAT(Glob("links/u?/src/x/y/*"), ElementsAreArray({"links/up/src/x/y/b.tsx"}));
}

TEST_F(GlobTest, MatchesOutsideTheWorkingDirectory) {
  fs::path root = root_;
  File((root / "other/o.ts").string());
  File((root / "projx/f.ts").string());
  File("src/a.ts");
  // The ".." is resolved as text before the walk begins, so the result is the plain absolute path
  // under root with no ".." left in it.
  EXPECT_THAT(Glob("../other/*.ts"), ElementsAreArray({(root / "other/o.ts").string()}));
  // "proj" is a text prefix of "projx" but not a parent of it.
  EXPECT_THAT(Glob("../projx/*.ts"), ElementsAreArray({(root / "projx/f.ts").string()}));
  // Climbing out and back in resolves to a path inside the working directory, so the match comes
  // back relative.
  EXPECT_THAT(Glob("../proj/src/*.ts"), ElementsAreArray({"src/a.ts"}));
}

TEST_F(GlobTest, WorkingDirectoryWithPatternCharacters) {
  // Read as a pattern, this name would not match itself: "[1]" stands for a bare "1" and the
  // braces for "a" or "b". Escaping the working directory is what keeps its files reachable.
  Enter("p[1]{a,b}*?");
  File("src/a.ts");
  // The two patterns take different routes: this one is a direct lookup of the unescaped path, the
  // next starts a walk from the unescaped directory.
  EXPECT_THAT(Glob("src/a.ts"), ElementsAreArray({"src/a.ts"}));
  EXPECT_THAT(Glob("src/**/*.{ts,tsx}"), ElementsAreArray({"src/a.ts"}));
}

}  // namespace
}  // namespace vorn::glob
