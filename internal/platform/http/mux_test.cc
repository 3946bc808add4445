/*
 * Checks path cleaning directly, routing and redirects through a running server, and the unmatched
 * case through a response recorder. The fixture registers one exact pattern and the root subtree,
 * so a response body shows which handler ran and, for the root, which path it saw. The redirect
 * cases send raw targets, and so cover decoding, cleaning and escaping together.
 */
#include "internal/platform/http/testing/testing.h"

namespace vorn::platform::http {
namespace {

using testing::Serving;

TEST(CleanPath, Table) {
  // "/a/." loses its slash because the input ends in a dot, while "/a/./" keeps it; "..." is an
  // ordinary name.
  struct {
    const char *in, *out;
  } cases[] = {
      {"/", "/"},          {"//a.txt", "/a.txt"}, {"/./a.txt", "/a.txt"}, {"/sub/../a.txt", "/a.txt"},
      {"/a//b/", "/a/b/"}, {"/a/./", "/a/"},      {"/a/.", "/a"},         {"/..", "/"},
      {"/../../x", "/x"},  {"/a/...", "/a/..."},  {"/.x", "/.x"},         {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

struct MuxFixture : ::testing::Test {
  MuxFixture() {
    mux.Handle("/livereload", [](ResponseWriter& w, const Request&) { (void)w.Write("hub"); });
    mux.Handle("/", [](ResponseWriter& w, const Request& r) { (void)w.Write("root " + r.Path); });
  }
  // Declared before the server that uses it, so it is built first and destroyed last.
  ServeMux mux;
  Serving s{[this](ResponseWriter& w, const Request& r) { mux.ServeHTTP(w, r); }};
};

TEST_F(MuxFixture, ExactAndSubtreePatterns) {
  EXPECT_EQ(s.Get("/livereload").Body, "hub");
  // Without a trailing slash the pattern matches only its exact path, so this falls through to
  // "/".
  EXPECT_EQ(s.Get("/livereload/").Body, "root /livereload/");
  EXPECT_EQ(s.Get("/livereload/x").Body, "root /livereload/x");
  EXPECT_EQ(s.Get("/some/client/route").Body, "root /some/client/route");
}

TEST_F(MuxFixture, UncleanPathsRedirectWithTheQueryKept) {
  struct {
    const char *target, *location;
  } cases[] = {
      {"//a.txt", "/a.txt"},
      {"/./a.txt?x=1&y=2", "/a.txt?x=1&y=2"},
      {"/sub/../a.txt", "/a.txt"},
      {"/a//b/", "/a/b/"},
      {"/a/./", "/a/"},
      {"/..", "/"},
      {"/%2e%2e/a.txt", "/a.txt"},  // decoded before cleaning
      {"/a%2f..%2fb", "/b"},
      {"/x/../%0d%0aSet-Cookie:%20a", "/%0D%0ASet-Cookie:%20a"},  // no header injection
  };
  for (const auto& c : cases) {
    auto r = s.Get(c.target);
    EXPECT_EQ(r.Status, 301) << c.target;
    EXPECT_EQ(r.Header.Get("Location"), c.location) << c.target;
    EXPECT_FALSE(r.Header.Has("Set-Cookie"));
  }
  // The raw query goes into Location unchanged; only the HTML body escapes its angle brackets.
  auto r = s.Get("//a?q=<b>");
  EXPECT_EQ(r.Header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Body, "<a href=\"/a?q=&lt;b&gt;\">Moved Permanently</a>.\n\n");
}

TEST(ServeMux, NoRouteIs404) {
  ServeMux mux;
  // With no "/" pattern registered, nothing catches "/else".
  mux.Handle("/only", [](ResponseWriter& w, const Request&) { (void)w.Write("x"); });
  ResponseRecorder rec;
  Request r;
  r.Method = "GET";
  r.Path = "/else";
  mux.ServeHTTP(rec, r);
  EXPECT_EQ(rec.Status(), 404);
  EXPECT_EQ(rec.Body(), "404 page not found\n");
  EXPECT_EQ(rec.HeaderSnapshot().Get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace vorn::platform::http
