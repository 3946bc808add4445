/*
 * Runs small pages through the template engine and compares the output or the exact error text.
 * Two tables cover parsing from a string by way of render, and the last test covers files, where
 * the base name decides which template is defined.
 */
#include "internal/platform/tmpl/tmpl.h"
#include "internal/platform/testing/testing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace vorn::platform::tmpl {
namespace {

// The functions return markup with angle brackets and quotes, so any escaping of their output
// would show in the comparisons.
Template page() {
  Template t("index.html");
  t.Funcs({{"css", [] { return std::string("<link>"); }},
           {"js", [] { return std::string("<script src=\"/a.js\"></script>"); }},
           {"livereload", [] { return std::string("<script>lr</script>"); }}});
  return t;
}

// Parses under the main template's name, so that Execute finds it; a parse error comes back
// through the same Result.
Result<std::string> render(std::string_view text) {
  Template t = page();
  if (Error e = t.Parse("index.html", text)) return Fail(e);
  return t.Execute();
}

TEST(Template, CallsFunctionsVerbatimWithCommentsAndTrimMarkers) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"", ""},
      {"plain <b>&</b> text {", "plain <b>&</b> text {"},
      {"<head>{{ css }}</head><body>{{livereload}}{{ js }}</body>",
       "<head><link></head><body><script>lr</script><script src=\"/a.js\"></script></body>"},
      {"a {{/* note {{ nope }} */}} b", "a  b"},
      {"a\n  {{- css -}}  \n b", "a<link>b"},
      {"a  {{- /* gone */ -}}\n\tb", "ab"},
  };
  for (const auto& c : cases) {
    auto r = render(c.in);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(Template, ErrorsNameTheTemplateAndLine) {
  struct {
    const char *in, *err;
  } cases[] = {
      {"a\nb\n{{ foo }}", "template: index.html:3: function \"foo\" not defined"},
      {"{{ css", "template: index.html:1: unclosed action"},
      {"\n{{/* never closed", "template: index.html:2: unclosed comment"},
      {"{{/* c */ x }}", "template: index.html:1: comment ends before closing delimiter"},
      {"{{ }}", "template: index.html:1: missing value for command"},
      {"{{ js 1 }}", "template: index.html:1: function \"js\" takes no arguments"},
      {"{{ .Title }}",
       "template: index.html:1: unsupported action \".Title\": only calls of functions without arguments and comments "
       "are allowed"},
      {"{{\n}}\n{{ if css }}x{{ end }}", "template: index.html:1: missing value for command"},
      {"{{/* a\nb */}}\n{{ range }}",
       "template: index.html:3: unsupported action \"range\": only calls of functions without arguments and comments "
       "are allowed"},
      {"{{-3}}",
       "template: index.html:1: unsupported action \"-3\": only calls of functions without arguments and "
       "comments are allowed"},
  };
  for (const auto& c : cases) {
    auto r = render(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(Template, FilesParseUnderTheirBaseName) {
  testutil::TempDir tmp("tmpl");
  std::string dir = tmp.Path();
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // ParseFile reads it.
  std::ofstream(dir + "/index.html") << "<p>{{ css }}</p>";
  std::ofstream(dir + "/page.html") << "<p>{{ css }}</p>";
  std::ofstream(dir + "/bad.html") << "\n{{ nope }}";

  Template ok = page();
  // An Error is true when it holds a failure, so false here means the file parsed.
  ASSERT_FALSE(ok.ParseFile(dir + "/index.html"));
  EXPECT_EQ(*ok.Execute(), "<p><link></p>");

  Template other = page();
  // The parse succeeds but defines "page.html", while the main template is still "index.html", so
  // it is Execute that fails.
  ASSERT_FALSE(other.ParseFile(dir + "/page.html"));
  auto r = other.Execute();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "template: \"index.html\" is an incomplete or empty template");

  Template bad = page();
  EXPECT_EQ(bad.ParseFile(dir + "/bad.html").Text(), "template: bad.html:2: function \"nope\" not defined");

  Template missing = page();
  // A file that cannot be opened is reported by its full path, unlike parse errors, which use the
  // base name.
  EXPECT_EQ(missing.ParseFile(dir + "/none.html").Text(), "open " + dir + "/none.html: no such file or directory");
}

}  // namespace
}  // namespace vorn::platform::tmpl
