/*
 * Checks the URLs and the tags that go into the index page. The URL cases are a plain table whose
 * paths need not exist on disk. The rendering test writes a small template to a temporary
 * directory and renders it twice from one PageParts, so its second half builds on what the first
 * left there.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/platform/testing/testing.h"
#include "internal/vorn/page.h"
#include "internal/vorn/test_files.h"

namespace vorn {
namespace {

TEST(PageURL, PathBelowTheRootUnderThePrefix) {
  struct {
    const char* root;
    // In the last case /p/pub is a string prefix of /p/public/index.js, but the character after it
    // is "l" and not "/", so the path counts as outside the root.
    const char* path;
    const char* prefix;
    const char* want;
  } cases[] = {
      {"/p/public", "/p/public/index.js", "", "/index.js"},
      {"/p/dist", "/p/dist/assets/index-AB12CD34.js", "", "/assets/index-AB12CD34.js"},
      {"/p/dist", "/p/dist/./a/../index.css", "", "/index.css"},
      {"/p/dist", "/p/dist/index.js", "/static", "/static/index.js"},
      {"/p/dist", "/p/dist/a/index.js", "https://cdn.example/app/", "https://cdn.example/app/a/index.js"},
      {"/", "/index.js", "", "/index.js"},
      // Outside the root: the base name, as the server always did.
      {"/p/public", "/p/out/index.js", "", "/index.js"},
      {"/p/pub", "/p/public/index.js", "", "/index.js"},
  };
  for (const auto& c : cases) EXPECT_EQ(PageURL(c.root, c.path, c.prefix), c.want) << c.path << " " << c.prefix;
}

TEST(RenderPage, TagsAndEscaping) {
  testutil::TempDir tmp("page");
  std::string dir = tmp.Path();
  // The bars keep the three insertions apart, so one that yields nothing still shows.
  testfiles::writeFile(dir + "/index.html", "{{ css }}|{{ livereload }}|{{ js }}");
  PageParts parts;
  parts.Scripts = {"/a.js", "/x\"&<y.js"};
  parts.Styles = {"/a.css"};
  auto page = RenderPage(dir + "/index.html", parts);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(*page,
            "<link rel=\"stylesheet\" type=\"text/css\" href=\"/a.css\">||<script src=\"/a.js\"></script>"
            "<script src=\"/x&quot;&amp;&lt;y.js\"></script>");
  // Scripts keeps both URLs from above; with Styles cleared, css yields nothing and the output
  // begins with the first bar.
  parts.Module = true;
  parts.LiveReload = "<script>lr</script>";
  parts.Styles.clear();
  page = RenderPage(dir + "/index.html", parts);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->starts_with("|<script>lr</script>|<script src=\"/a.js\" type=\"module\"></script>")) << *page;
}

}  // namespace
}  // namespace vorn
