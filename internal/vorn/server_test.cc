/*
 * Checks the development server by what it answers: statuses, headers and bytes fetched over a
 * real loopback connection, or taken straight from ServeHTTP and BuildIndex. The fixture writes a
 * small project into a temporary directory and builds it before each test; a test may then edit
 * sources or settings and build again. Server and tests share one builder, so a page reflects the
 * latest build without a restart. Requests through get need serve first, because serve opens the
 * port. The last test stands apart: it runs Start on detached threads, reads the log through a
 * redirected standard error, and has its own directory, builder and port.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/platform/http/http.h"
#include "internal/platform/http/testing/testing.h"
#include "internal/platform/testing/testing.h"
#include "internal/vorn/builder.h"
#include "internal/vorn/client_scripts.h"
#include "internal/vorn/mode.h"
#include "internal/vorn/server.h"
#include "internal/vorn/test_files.h"

namespace vorn {
namespace {

using testfiles::readFile;
using testfiles::writeFile;

namespace fs = std::filesystem;
namespace http = platform::http;
using namespace std::chrono_literals;

// The page with its live-reload script tag replaced by "LIVERELOAD(build)",
// once the tag is checked: the page script inline, the build the page's
// outputs come from, this server's id and the worker's URL.
std::string withoutScript(const std::string& page, const Server& server) {
  const std::string open = "<script data-build=\"";
  size_t at = page.find(open);
  // A page without the tag comes back unchanged, so the caller's comparison with the LIVERELOAD
  // text fails and shows the page as it was.
  if (at == std::string::npos) return page;
  size_t end = page.find("</script>", at);
  // The 9 is the length of the closing script tag, which stays part of the cut-out text.
  std::string tag = page.substr(at, end + 9 - at);
  // The build is what stands between the opening text and the next quote. With build 12, open is
  // 20 characters long and the quote is at 22, so substr(20, 2) gives "12".
  std::string build = tag.substr(open.size(), tag.find('"', open.size()) - open.size());
  std::string attrs = "\" data-server=\"" + server.LiveReload->ServerID() + "\" data-worker=\"/livereload.worker.js?v=";
  // The text starts with the quote that closes data-build, so finding it right after the build
  // number proves the order of the attributes. The version after "v=" is left unchecked.
  EXPECT_EQ(tag.find(attrs), open.size() + build.size()) << tag.substr(0, 200);
  // The first quote followed by ">" ends the opening tag. From there up to the last nine
  // characters must be the page script exactly, with nothing added around it.
  size_t script = tag.find("\">") + 2;
  EXPECT_EQ(tag.substr(script, tag.size() - 9 - script), client::PageScript);
  // One tag is replaced, the first. A second one would stay in the result, which lets callers
  // check that a page has no more than one.
  return page.substr(0, at) + "LIVERELOAD(" + build + ")" + page.substr(end + 9);
}

// The template's directory is also the served directory: with the template in public/, the URL
// /index.js means public/index.js. A test that sets Html to another place moves the root of the
// URLs with it.
std::shared_ptr<config::Config> configFor(const std::string& dir) {
  auto c = config::GetDefaultConfig();
  c->Serve->Html = dir + "/public/index.html";  // absolute: tests never change the working directory
  return c;
}

// A project built once into public/, served by a Server behind the routes
// that Start mounts, on an ephemeral loopback port.
class DevServer : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the directory, declared first, outlives the builder
  // and the servers that use paths below it.
  testutil::TempDir tmp_{"server"};
  void SetUp() override {
    dir_ = tmp_.Path();
    // The order of the placeholders matters to the tests that compare whole pages: css in the
    // head, then livereload directly before js in the body.
    writeFile(dir_ + "/public/index.html",
              "<html><head>{{ css }}</head>\n<body>{{ livereload }}{{ js }}</body></html>\n");
    writeFile(dir_ + "/src/index.js", "import './style.css';\nconsole.log('hi');\n");
    writeFile(dir_ + "/src/style.css", "body { color: red }\n");
    // One level above public/, so a request that climbs a single step out of the served directory
    // would return this text.
    writeFile(dir_ + "/secret.txt", "outside the served directory");
    cfg_ = configFor(dir_);
    builder_ = NewBuilder(cfg_, "src/index.js");
    auto opts = ModeOptions(*cfg_, ModeServer, "src/index.js", "");
    // The entry point is a relative path and the process's working directory is elsewhere, so the
    // build has to be told where the project lies. Tests that build again set this too.
    opts.AbsWorkingDir = dir_;
    Error err = builder_->Build(opts);
    // A fatal failure here makes the framework skip the test's body, but TearDown still runs.
    ASSERT_FALSE(err) << err.Text();
  }
  void TearDown() override {
    // Null when a test never called serve, or when SetUp failed. Shutting down here stops the
    // listener while mux_ and server_, which its handler uses, still exist.
    if (srv_) srv_->Shutdown();
  }

  // Serves with a server over `cfg` (the builder's by default).
  void serve(std::shared_ptr<config::Config> cfg = nullptr) {
    // Another `cfg` changes what the server reads, not what builder_ has built, so a test can pair
    // the same outputs with a different template. Call serve once in a test: a second call would
    // put the routes on mux_ again and replace the first listener without shutting it down.
    server_ = NewDevServer(cfg ? cfg : cfg_, "src/index.js", builder_);
    server_->Mount(mux_);
    auto s = http::Server::Listen("127.0.0.1:0",
                                  [this](http::ResponseWriter& w, const http::Request& r) { mux_.ServeHTTP(w, r); });
    ASSERT_TRUE(s);
    srv_ = *s;
    srv_->Start();
  }

  // `extra` must consist of whole header lines, each ended by CRLF, because the blank line that
  // ends the head is added right behind it. The default host's port is not the listener's: the
  // server does not compare the two. A failed round trip is recorded as a test failure and gives
  // an empty response, so the caller's checks go on.
  http::ClientResponse get(const std::string& target, const std::string& extra = "",
                           const std::string& host = "localhost:1234") {
    auto r = http::RoundTrip(srv_->Port(), "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n");
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : http::ClientResponse{};
  }

  std::string dir_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<Builder> builder_;
  std::shared_ptr<Server> server_;
  http::ServeMux mux_;
  std::shared_ptr<http::Server> srv_;
};

TEST_F(DevServer, PagesForTheRootAndEveryPathWithoutAFile) {
  serve();
  // The build number is 1 because SetUp's build is the first of this builder. The URLs are the
  // outputs' paths below public/.
  const std::string want =
      "<html><head><link rel=\"stylesheet\" type=\"text/css\" href=\"/index.css\"></head>\n<body>"
      "LIVERELOAD(1)<script src=\"/index.js\" type=\"module\"></script></body></html>\n";
  // The two paths below /livereload/ show that the stream takes its exact path and not a prefix.
  // /x/index.html names no existing file, so it gets the page and not the redirect that
  // /index.html gets.
  for (const char* path : {"/", "/some/client/route", "/livereload/x", "/livereload/", "/sub/", "/x/index.html"}) {
    auto r = get(path);
    EXPECT_EQ(r.Status, 200) << path;
    EXPECT_EQ(r.Header.Get("Content-Type"), "text/html") << path;
    EXPECT_EQ(r.Header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(withoutScript(r.Body, *server_), want) << path;
  }
}

TEST_F(DevServer, StaticFilesAndTheIndexRedirect) {
  serve();
  auto js = get("/index.js");
  EXPECT_EQ(js.Status, 200);
  EXPECT_EQ(js.Header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.Body, readFile(dir_ + "/public/index.js"));
  EXPECT_EQ(js.Header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(get("/index.css").Header.Get("Content-Type"), "text/css; charset=utf-8");
  // A trailing slash is cleaned away: the file, not the page; a directory
  // with or without one gets the page.
  auto slashed = get("/index.js/");
  EXPECT_EQ(slashed.Status, 200);
  EXPECT_EQ(slashed.Header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(slashed.Body, js.Body);
  // An existing but empty directory: it must give the page, neither a listing nor a 404.
  fs::create_directories(dir_ + "/public/dir");
  for (const char* path : {"/dir", "/dir/"}) {
    auto page = get(path);
    EXPECT_EQ(page.Header.Get("Content-Type"), "text/html") << path;
    EXPECT_NE(page.Body.find("<script src=\"/index.js\""), std::string::npos) << path;
  }

  // The Location is relative to the request's own URL, so /index.html leads to / and the query is
  // carried along: ?x=1 becomes ./?x=1.
  auto idx = get("/index.html");
  EXPECT_EQ(idx.Status, 301);
  EXPECT_EQ(idx.Header.Get("Location"), "./");
  // A browser may remember a 301 for good; no-store keeps it from doing so, which matters when
  // another project is later served on the same port.
  EXPECT_EQ(idx.Header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(get("/index.html?x=1").Header.Get("Location"), "./?x=1");
}

// A rebuild announced from memory: requests while its files are written get
// the new bytes whole, with the headers the file gives once written (the
// same Last-Modified), and the page names the new build; the disk then
// holds exactly what was served.
TEST_F(DevServer, OutputsHeldInMemoryAreServedAsTheFilesWillBe) {
  serve();
  const std::string before = get("/index.js").Body;
  writeFile(dir_ + "/src/index.js", "import './style.css';\nconsole.log('held');\n");
  auto opts = ModeOptions(*cfg_, ModeServer, "src/index.js", "");
  opts.AbsWorkingDir = dir_;
  http::ClientResponse during, range, page, post;
  std::string disk;
  // The callback runs inside Build, when the new outputs exist in memory but are not yet written.
  // The answers are collected there and checked after Build has returned and the files are on
  // disk.
  ASSERT_FALSE(builder_->Build(opts, {}, nullptr, {}, Builder::Inputs::Tracked, [&](const BuildReport&) {
    during = get("/index.js");
    range = get("/index.js", "Range: bytes=0-9\r\n");
    page = get("/");
    post = http::RoundTrip(srv_->Port(), "POST /index.js HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n")
               .value_or(http::ClientResponse{});
    // Read after the requests: if the file is still the old one at this point, the new bytes they
    // got cannot have come from disk.
    disk = readFile(dir_ + "/public/index.js");
  }));
  EXPECT_EQ(disk, before);
  EXPECT_EQ(during.Status, 200);
  EXPECT_NE(during.Body.find("held"), std::string::npos);
  EXPECT_EQ(range.Status, 206);
  // Both ends of a byte range are included, so 0-9 is ten bytes.
  EXPECT_EQ(range.Body, during.Body.substr(0, 10));
  // SetUp's build was number 1, so the page must already name build 2 while its files are still
  // being held.
  EXPECT_NE(page.Body.find("<script data-build=\"2\""), std::string::npos);
  EXPECT_EQ(post.Status, 405);
  auto after = get("/index.js");
  EXPECT_EQ(after.Body, during.Body);
  EXPECT_EQ(readFile(dir_ + "/public/index.js"), during.Body);
  for (const char* h : {"Content-Type", "Content-Length", "Last-Modified", "Cache-Control", "Accept-Ranges"})
    EXPECT_EQ(during.Header.Get(h), after.Header.Get(h)) << h;
}

TEST_F(DevServer, TraversalNeverLeavesTheServedDirectory) {
  serve();
  // %2e is a dot and %2f a slash: the same step up is written plainly, with encoded dots, with
  // encoded slashes and with both.
  for (const char* path : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/a/..%2f..%2fsecret.txt",
                           "/%2e%2e%2f%2e%2e%2fsecret.txt"}) {
    auto r = get(path);
    // Compares the body and not the status, since some of these paths are answered with a redirect
    // and others directly.
    EXPECT_NE(r.Body, "outside the served directory") << path;
    // A redirect is followed by hand, for one step. A cleaned path such as /secret.txt lies inside
    // public/, where no such file exists, and its extension rules out the page, so the answer is
    // 404.
    if (r.Status == 301) {
      auto next = get(r.Header.Get("Location"));
      EXPECT_EQ(next.Status, 404) << path;
      EXPECT_NE(next.Body, "outside the served directory") << path;
    }
  }
  // Even a handler reached without the router's cleaning stays inside.
  http::ResponseRecorder w;
  http::Request r;
  r.Method = "GET";
  r.Path = "/../secret.txt";
  r.Host = "localhost";
  server_->ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
}

// The page answers GET and HEAD of what may be a client route a browser
// navigates to; a missing asset, an API call or another method gets 404,
// and another method on a file 405.
TEST_F(DevServer, ThePageOnlyWhereAPageIsWanted) {
  serve();
  // What a browser sends when it opens a page; fetchCall below is what a script's fetch sends by
  // default. Sec-Fetch-Dest tells them apart: "document" against "empty".
  const std::string navigation =
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\nSec-Fetch-Dest: document\r\n";
  const std::string fetchCall = "Accept: */*\r\nSec-Fetch-Dest: empty\r\n";
  // The extension of the last segment decides, whatever its case: /About.HTML and /v1.2/users get
  // the page, /missing.png does not even on a navigation. A POST gives 404 where no file exists
  // and 405 where one does.
  struct {
    std::string method, path, headers;
    int status;
  } cases[] = {
      {"GET", "/users/7", "", 200},
      {"GET", "/users/7", navigation, 200},
      {"HEAD", "/users/7", navigation, 200},
      {"GET", "/about.html", navigation, 200},
      {"GET", "/About.HTML", "", 200},
      {"GET", "/v1.2/users", "", 200},
      {"GET", "/sub/", "", 200},
      {"GET", "/", navigation, 200},
      {"GET", "/missing.png", navigation, 404},
      {"GET", "/lib/app.min.js", "", 404},
      {"POST", "/users/7", navigation, 404},
      {"DELETE", "/", "", 404},
      {"GET", "/api/x", fetchCall, 404},
      {"GET", "/api/x", "Accept: application/json\r\n", 404},
      {"GET", "/logo", "Accept: image/avif,image/webp,*/*\r\nSec-Fetch-Dest: image\r\n", 404},
      {"GET", "/app", "Sec-Fetch-Dest: script\r\n", 404},
      // A fetch that asks for HTML by name gets it (the error page's check).
      {"GET", "/api/x", "Accept: text/html\r\nSec-Fetch-Dest: empty\r\n", 200},
      {"GET", "/.well-known/appspecific/com.chrome.devtools.json", fetchCall, 404},
      {"GET", "/.well-known/change-password", navigation, 404},
      {"GET", "/index.js", fetchCall, 200},
      {"HEAD", "/index.js", "", 200},
      {"POST", "/index.js", "Content-Length: 2\r\n\r\nhi", 405},
      {"PUT", "/index.css", "", 405},
  };
  for (const auto& c : cases) {
    std::string head = c.headers;
    std::string body;
    // A case may carry a body after a blank line in its headers. For "Content-Length: 2", CRLF,
    // CRLF, "hi", the blank line is found at 17: the body starts at 21, and cutting the head to 19
    // keeps one CRLF, to which the request adds the second.
    if (auto blank = head.find("\r\n\r\n"); blank != std::string::npos) {
      body = head.substr(blank + 4);
      head.resize(blank + 2);
    }
    auto r = http::RoundTrip(srv_->Port(),
                             c.method + " " + c.path + " HTTP/1.1\r\nHost: localhost\r\n" + head + "\r\n" + body);
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->Status, c.status) << c.method << " " << c.path << " " << c.headers;
    if (c.status == 404) {
      EXPECT_EQ(r->Body, "404 page not found\n") << c.path;
    }
    if (c.status == 405) {
      EXPECT_EQ(r->Header.Get("Allow"), "GET, HEAD") << c.path;
    }
    // Paths that start with /index. are the built files; any other 200 in the table must be the
    // page.
    if (c.status == 200 && !c.path.starts_with("/index.")) {
      EXPECT_EQ(r->Header.Get("Content-Type"), "text/html") << c.path;
      // An answer to HEAD has the headers of the page but no body to search.
      if (c.method == "GET") {
        EXPECT_NE(r->Body.find("<script src=\"/index.js\""), std::string::npos) << c.path;
      }
    }
  }
}

// Files and directories whose names begin with a dot are the project's,
// not the site's: with the template in the project root they are beside it.
TEST_F(DevServer, DotFilesAreNeverServed) {
  writeFile(dir_ + "/index.html", "<p>{{ js }}</p>");
  writeFile(dir_ + "/.env", "SECRET=1");
  writeFile(dir_ + "/.git/config", "[core]");
  writeFile(dir_ + "/.vorn.yml", "port: 1");
  writeFile(dir_ + "/public/.vorn-outputs", "index.js");
  writeFile(dir_ + "/.well-known/security.txt", "Contact: me");
  writeFile(dir_ + "/.well-known/.hidden", "no");
  // With the template in the project root, the whole project becomes the served directory. The
  // builder still writes to public/, so its script is reached as /public/index.js.
  auto cfg = configFor(dir_);
  cfg->Serve->Html = dir_ + "/index.html";
  serve(cfg);
  // Some of these exist and some, like /.env.local, do not; both get 404 and never the page. POST
  // gets 404 as well, not the 405 of an ordinary file, so the answer does not tell whether the
  // file is there.
  for (const char* path : {"/.env", "/.git/config", "/.git/", "/.vorn.yml", "/public/.vorn-outputs", "/.env.local",
                           "/src/.cache/x", "/.well-known/.hidden", "/.well-known"}) {
    for (const char* method : {"GET", "HEAD", "POST"}) {
      auto r = http::RoundTrip(srv_->Port(), std::string(method) + " " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Status, 404) << method << " " << path;
      EXPECT_EQ(r->Body.find("SECRET"), std::string::npos);
    }
  }
  // .well-known is the one dot name whose contents are served, although the directory itself and
  // dot names inside it are refused above.
  auto known = get("/.well-known/security.txt");
  EXPECT_EQ(known.Status, 200);
  EXPECT_EQ(known.Body, "Contact: me");
  EXPECT_EQ(get("/public/index.js").Status, 200);
}

TEST_F(DevServer, ScriptTagsFollowTheTopLevelFormat) {
  struct {
    const char* format;
    bool module;
  } cases[] = {{"esm", true}, {"cjs", false}, {"iife", false}, {"ESM", false}};
  // The value is compared exactly: "ESM" in capitals does not produce a module tag. No rebuild is
  // needed, because the tag follows the configuration and not the built file.
  for (const auto& c : cases) {
    auto cfg = configFor(dir_);
    cfg->Common.Format = c.format;
    cfg->Serve->Common.Format = "esm";  // the section's own format does not count
    auto s = NewDevServer(cfg, "src/index.js", builder_);
    auto page = s->BuildIndex();
    ASSERT_TRUE(page) << page.error().Text();
    std::string tag =
        c.module ? "<script src=\"/index.js\" type=\"module\"></script>" : "<script src=\"/index.js\"></script>";
    EXPECT_NE(page->find(tag), std::string::npos) << c.format << ": " << *page;
  }
}

TEST_F(DevServer, NoStyleSheetLeavesCssEmpty) {
  // SetUp's build had a style sheet. Without the import the entry has none, so the page must stop
  // linking one.
  writeFile(dir_ + "/src/index.js", "console.log('no css');\n");
  auto opts = ModeOptions(*cfg_, ModeServer, "src/index.js", "");
  opts.AbsWorkingDir = dir_;
  ASSERT_FALSE(builder_->Build(opts));
  auto s = NewDevServer(cfg_, "src/index.js", builder_);
  auto page = s->BuildIndex();
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->starts_with("<html><head></head>")) << *page;
}

// Hashed names in a subdirectory, with a chunk: the page names the entry's
// current files by their path below the served directory, and they load.
TEST_F(DevServer, HashedNestedAndSplitOutputs) {
  writeFile(dir_ + "/src/index.js", "import './style.css';\nimport('./lazy.js').then((m) => m.f());\n");
  writeFile(dir_ + "/src/lazy.js", "export function f() {}\n");
  // Must be set before ModeOptions, which takes the build's options from the configuration.
  cfg_->Serve->Common.EntryNames = "assets/[name]-[hash]";
  cfg_->Serve->Common.Splitting = true;
  auto opts = ModeOptions(*cfg_, ModeServer, "src/index.js", "");
  opts.AbsWorkingDir = dir_;
  ASSERT_FALSE(builder_->Build(opts));
  auto built = builder_->Built();
  // Two scripts are built, the entry and the chunk for lazy.js, but one is an entry, and the page
  // may name just that one.
  ASSERT_EQ(built.BuiltJS.size(), 2u);
  ASSERT_EQ(built.EntryJS.size(), 1u);
  ASSERT_EQ(built.EntryCSS.size(), 1u);
  // "/public/" is eight characters long, so adding 7 keeps its last slash: a path ending in
  // /public/assets/index-X.js becomes the URL /assets/index-X.js.
  std::string js = built.EntryJS[0].substr(built.EntryJS[0].rfind("/public/") + 7);
  std::string css = built.EntryCSS[0].substr(built.EntryCSS[0].rfind("/public/") + 7);
  EXPECT_TRUE(js.starts_with("/assets/index-") && js.ends_with(".js")) << js;
  serve();
  auto page = get("/");
  EXPECT_NE(page.Body.find("<script src=\"" + js + "\" type=\"module\"></script></body>"), std::string::npos)
      << page.Body;
  EXPECT_NE(page.Body.find("href=\"" + css + "\""), std::string::npos) << page.Body;
  EXPECT_EQ(page.Body.find("lazy-"), std::string::npos) << "the chunk is loaded by the code, not by the page";
  EXPECT_EQ(get(js).Status, 200);
  EXPECT_EQ(get(css).Header.Get("Content-Type"), "text/css; charset=utf-8");

  // A second build with other contents names the new files.
  writeFile(dir_ + "/src/lazy.js", "export function f() { return 2; }\n");
  // The entry's own code changes too, from f() to f(1), so its hash and therefore its name must
  // differ.
  writeFile(dir_ + "/src/index.js", "import './style.css';\nimport('./lazy.js').then((m) => m.f(1));\n");
  ASSERT_FALSE(builder_->Build(opts));
  std::string next = builder_->Built().EntryJS[0];
  next = next.substr(next.rfind("/public/") + 7);
  EXPECT_NE(next, js);
  EXPECT_NE(get("/").Body.find(next), std::string::npos);
}

TEST_F(DevServer, TemplateFailuresAre500WithTheEngineText) {
  writeFile(dir_ + "/public/page.html", "<p>{{ js }}</p>");
  writeFile(dir_ + "/public/bad/index.html", "line one\n{{ foo }}");
  struct {
    std::string html, body;
  } cases[] = {
      {dir_ + "/public/page.html", "template: \"index.html\" is an incomplete or empty template\n"},
      {dir_ + "/public/bad/index.html", "template: index.html:2: function \"foo\" not defined\n"},
      {dir_ + "/public/./x/../gone/index.html",
       "open " + dir_ + "/public/gone/index.html: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    auto cfg = configFor(dir_);
    cfg->Serve->Html = c.html;
    auto s = NewDevServer(cfg, "src/index.js", builder_);
    http::ResponseRecorder w;
    http::Request r;
    r.Method = "GET";
    r.Path = "/";
    s->ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), 500) << c.html;
    // An HTML page with the error escaped and the live-reload script, so an
    // open tab recovers by itself.
    std::string escaped = std::regex_replace(c.body, std::regex("\""), "&#34;");
    // Drops the newline that ends each expected text; in the page the closing tag follows the
    // message directly.
    escaped.pop_back();
    EXPECT_NE(w.Body().find("<pre>" + escaped + "</pre>"), std::string::npos) << w.Body();
    EXPECT_EQ(withoutScript(w.Body(), *s).find("<script data-build"), std::string::npos);
    EXPECT_NE(withoutScript(w.Body(), *s).find("LIVERELOAD(1)"), std::string::npos);
    EXPECT_EQ(w.HeaderSnapshot().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.HeaderSnapshot().Get("Cache-Control"), "no-store");
  }
  // Markup in the error is shown, not run.
  writeFile(dir_ + "/public/bad/index.html", "{{ <img src=x onerror=alert(1)> }}");
  auto cfg = configFor(dir_);
  cfg->Serve->Html = dir_ + "/public/bad/index.html";
  http::ResponseRecorder w;
  http::Request r;
  r.Method = "GET";
  r.Path = "/";
  NewDevServer(cfg, "src/index.js", builder_)->ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body().find("<img"), std::string::npos) << w.Body();
  EXPECT_NE(w.Body().find("&lt;img"), std::string::npos) << w.Body();
  // The template is read on every request.
  serve();
  writeFile(dir_ + "/public/index.html", "fresh {{ css }}");
  // The new template has no livereload or js placeholder, and the whole body is compared: the
  // server adds nothing that the template does not ask for.
  EXPECT_EQ(get("/").Body, "fresh <link rel=\"stylesheet\" type=\"text/css\" href=\"/index.css\">");
}

TEST_F(DevServer, CrossOriginOnlyForLoopbackOrigins) {
  serve();
  // Scheme and whole host must match, with any port: localhost, a name below it, or a loopback
  // address. A host that merely begins like one is refused, and so is a value with a path, which
  // an origin cannot have.
  struct {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://localhost:5173", true},
      {"https://app.localhost", true},
      {"http://127.0.0.1:1", true},
      {"http://[::1]:8080", true},
      {"http://LOCALHOST:3000", true},
      {"http://evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"null", false},
      {"file://localhost", false},
      {"http://localhost:3000/path", false},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/", "/index.js", "/index.html"}) {
      auto r = get(path, std::string("Origin: ") + c.origin + "\r\n");
      // An allowed origin is sent back exactly as it came, capitals included, because the browser
      // compares it with its own text.
      EXPECT_EQ(r.Header.Get("Access-Control-Allow-Origin"), c.allowed ? c.origin : "") << c.origin << " " << path;
      // Sent for refused origins too, since the answer depends on the request's Origin and a cache
      // must not reuse it for another one.
      EXPECT_EQ(r.Header.Get("Vary"), "Origin");
    }
  }
  EXPECT_FALSE(get("/").Header.Has("Access-Control-Allow-Origin"));
}

TEST_F(DevServer, HostMustBeLocalOrAnAddress) {
  serve();
  // A browser puts the name from the URL into Host, so a foreign name shows itself even when it
  // resolves to this machine. Case and a trailing dot do not matter, and any IP address passes. A
  // name that begins like an address is still a name, and a missing bracket or a port that is not
  // a number is refused.
  struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"localhost:1234", true},
      {"localhost", true},
      {"LocalHost.:1234", true},
      {"app.localhost:1", true},
      {"127.0.0.1:1234", true},
      {"[::1]:1234", true},
      {"192.168.1.20:1234", true},
      {"[fe80::1]", true},
      {"evil.example", false},
      {"evil.example:1234", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"[::1", false},
      {"localhost:x", false},
  };
  // Every route of the server has the guard: files, the worker's script and
  // (for refused hosts: an allowed one would hold the stream open) the stream.
  for (const auto& c : cases) {
    for (const char* path : {"/index.js", "/livereload.worker.js?v=1", "/livereload"}) {
      if (c.allowed && std::string(path) == "/livereload") continue;
      auto r = get(path, "", c.host);
      EXPECT_EQ(r.Status, c.allowed ? 200 : 403) << c.host << " " << path;
      if (!c.allowed) {
        EXPECT_EQ(r.Body,
                  "403 Forbidden: the Host header names neither this machine (localhost) nor an IP address "
                  "(allow a name with serve.allowedHosts)\n");
        EXPECT_EQ(r.Header.Get("Cache-Control"), "no-store");
      }
    }
  }
}

// Start mounts the routes on the process-wide router, listens on the
// configured port and logs; it blocks for good here (no signal comes), so
// it runs on a thread that the test process leaves behind.
TEST(ServerStart, ServesOnTheConfiguredPortAndLogs) {
  testutil::TempDir tmp("start");
  std::string dir = tmp.Path();
  writeFile(dir + "/public/index.html", "<p>{{ livereload }}</p>");
  // Has the URL path of the worker's script, so Start must log that it is not served, and the
  // request for that path further down must get client::WorkerScript.
  writeFile(dir + "/public/livereload.worker.js", "hidden by the worker's path");
  // A free port: bind to 0, read it, let it go.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  // The port is stored in network byte order. Without ntohs, port 8080 (0x1F90) would read as
  // 36895 (0x901F) on a little-endian machine.
  int port = ntohs(a.sin_port);
  ::close(probe);

  auto cfg = configFor(dir);
  cfg->Serve->Port = port;
  auto builder = NewBuilder(cfg, "src/index.js");
  auto server = NewDevServer(cfg, "src/index.js", builder);

  // Capture standard error while it starts.
  std::string logPath = dir + "/stderr.log";
  // Descriptor 2 belongs to the whole process, so redirecting it also catches what the server's
  // thread logs. The saved copy is put back before the first ASSERT, which may leave the test and
  // would otherwise leave later output in the log.
  int saved = ::dup(2);
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(logFd, 2);
  // The lambda holds its own reference to the server, which therefore stays alive after the test
  // has returned.
  std::thread([server] { (void)server->Start(); }).detach();
  std::optional<http::ClientResponse> page;
  // Waits for the listener: 500 tries with a 10 ms pause allow about five seconds when connections
  // are refused at once.
  for (int i = 0; i < 500 && !page; ++i) {
    auto r = http::RoundTrip(port, "GET /livereload/x HTTP/1.1\r\nHost: localhost\r\n\r\n", 1000ms);
    if (r)
      page = *r;
    else
      std::this_thread::sleep_for(10ms);
  }
  // The start-up lines follow the bind, so a page can be answered before
  // they are written.
  for (int i = 0; i < 500 && readFile(logPath).find("Serving on") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(logFd);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Status, 200);
  // Build 0, because this builder has not built anything yet; the page is served all the same.
  EXPECT_EQ(withoutScript(page->Body, *server), "<p>LIVERELOAD(0)</p>");
  std::string log = readFile(logPath);
  EXPECT_NE(log.find(" vorn :: Serving on http://localhost:" + std::to_string(port) + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Server error"), std::string::npos) << log;
  EXPECT_NE(log.find(" vorn :: " + dir +
                     "/public/livereload.worker.js is not served: /livereload.worker.js is the "
                     "live-reload worker's path\n"),
            std::string::npos)
      << log;

  // The stream is mounted at its exact path, behind the Host guard.
  auto c = http::RawConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->Send("GET /livereload HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  bool got = false;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    // The request may be sent before the hub has taken on the stream, and a single reload could
    // then pass it by. It is repeated, with up to 50 ms of reading each time, until one arrives or
    // five seconds are over.
    server->LiveReload->Reload();
    // The blank line ends an event in the stream, so a match means that the event arrived
    // complete.
    got = (*c)->ReadUntil([](const std::string& b) { return b.find("data: reload\n\n") != std::string::npos; }, 50ms);
  }
  EXPECT_TRUE(got);
  auto refused = http::RoundTrip(port, "GET /livereload HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 403);
  // The shared worker's script is the server's own, behind the same guard.
  auto worker = http::RoundTrip(port, "GET /livereload.worker.js?v=1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->Status, 200);
  EXPECT_EQ(worker->Header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(worker->Body, client::WorkerScript);
  worker = http::RoundTrip(port, "GET /livereload.worker.js HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->Status, 403);

  // A second server on the same port reports the failure and keeps waiting.
  auto second = NewDevServer(cfg, "src/index.js", builder);
  saved = ::dup(2);
  // Emptied on opening, so the first server's "Serving on" line cannot be mistaken for one of the
  // second server.
  logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(logFd, 2);
  std::thread([second] { (void)second->Start(); }).detach();
  std::string log2;
  for (int i = 0; i < 500 && log2.find("Server error") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    log2 = readFile(logPath);
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(logFd);
  for (int i = 0; i < 500 && log2.find("choose another") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    log2 = readFile(logPath);
  }
  // No "Serving on" for a port that was never bound; how to pick another.
  EXPECT_EQ(log2.find("Serving on"), std::string::npos) << log2;
  auto error =
      log2.find("vorn :: Server error: listen tcp :" + std::to_string(port) + ": bind: address already in use\n");
  auto hint = log2.find("vorn :: Port " + std::to_string(port) +
                        " is taken: choose another with --port N (or serve.port in the configuration)\n");
  EXPECT_NE(error, std::string::npos) << log2;
  EXPECT_NE(hint, std::string::npos) << log2;
  // The cause is logged before the advice. A hint that was not found would be npos, the largest
  // value, and pass here, so the two checks above are needed.
  EXPECT_LT(error, hint);
}

}  // namespace
}  // namespace vorn
