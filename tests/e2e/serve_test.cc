// `vorn --serve` on its main path, as a page meets it: the page with its
// scripts, the bundle, and the live-reload event stream that tells the page
// of every save, good or broken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/e2e/harness.h"

namespace vorn::e2e {
namespace {

// One GET of /livereload held open, its bytes read as they arrive. HTTP/1.0,
// so that the events come unchunked.
class EventStream {
 public:
  explicit EventStream(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string req =
        "GET /livereload HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAccept: text/event-stream\r\n\r\n";
    ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          write(fd_, req.data(), req.size()) == static_cast<ssize_t>(req.size());
  }
  ~EventStream() {
    if (fd_ >= 0) close(fd_);
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Reads until what came after `from` holds `needle`, at most `limit`.
  bool WaitFor(const std::string& needle, size_t from, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (ok_ && text_.find(needle, from) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      text_.append(buf, n);
    }
    return ok_;
  }
  const std::string& Text() const { return text_; }

 private:
  int fd_;
  bool ok_ = false;
  std::string text_;
};

TEST(Serve, PageBundleAndLiveReloadStreamFollowEverySave) {
  TempDir dir;
  int port = FreePort();
  dir.Write("src/index.ts", "console.log('first save');\n");
  dir.Write("public/index.html", "<html><body>{{ livereload }}{{ js }}</body></html>\n");
  dir.Write(".vorn.yml", "serve:\n  port: " + std::to_string(port) + "\n");
  Process p(VornBinary(), {"--serve", "src/index.ts"}, {.cwd = dir.Path()});
  ASSERT_TRUE(p.WaitForErr("vorn :: Serving on", 30s)) << p.Out() << p.Err();

  Response page;
  ASSERT_TRUE(Eventually([&] { return (page = Get(port, "/")).status == 200; }, 30s)) << p.Err();
  EXPECT_NE(page.body.find("<script src=\"/index.js\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("data-worker=\"/livereload.worker.js"), std::string::npos) << page.body;
  EXPECT_NE(Get(port, "/index.js").body.find("first save"), std::string::npos);

  // A page that connects gets the headers and the current build at once.
  EventStream events(port);
  ASSERT_TRUE(events.WaitFor("\n\n", 0, 30s)) << events.Text();
  EXPECT_EQ(events.Text().rfind("HTTP/1.", 0), 0u) << events.Text();
  EXPECT_NE(events.Text().find("Content-Type: text/event-stream"), std::string::npos) << events.Text();
  ASSERT_TRUE(events.WaitFor("event: build\ndata: {\"build\":1,", 0, 30s)) << events.Text();

  // A save: a good build, and the word to reload.
  size_t before = events.Text().size();
  dir.Write("src/index.ts", "console.log('second save');\n");
  ASSERT_TRUE(events.WaitFor("data: reload\n\n", before, 30s)) << events.Text() << p.Err();
  EXPECT_NE(events.Text().find("\"ok\":true", before), std::string::npos) << events.Text();
  EXPECT_NE(Get(port, "/index.js").body.find("second save"), std::string::npos);

  // A broken save: the error and where it is, and no reload.
  before = events.Text().size();
  dir.Write("src/index.ts", "let x = ;\n");
  ASSERT_TRUE(events.WaitFor("\"ok\":false", before, 30s)) << events.Text() << p.Err();
  ASSERT_TRUE(events.WaitFor("\n\n", before, 5s)) << events.Text();
  std::string broken = events.Text().substr(before);
  EXPECT_NE(broken.find("src/index.ts"), std::string::npos) << broken;
  EXPECT_EQ(broken.find("data: reload"), std::string::npos) << broken;

  p.Signal(SIGTERM);
  Result end = p.Wait();
  EXPECT_FALSE(end.timedOut);
  EXPECT_EQ(end.status, 0);
}

// A save of a sheet alone rebuilds the sheets alone, and what it writes is
// what a full build writes: sheets imported from two scripts, an `@import`
// chain, a `url()` asset and linked source maps. The script is left as it
// was; the next script save, a full build, carries the newest sheet and
// gives the same style sheet and map byte for byte.
TEST(Serve, SheetSavesRebuildTheSheetsAloneAsAFullBuildWould) {
  TempDir dir;
  int port = FreePort();
  dir.Write("src/index.ts", "import './base.css';\nimport {widget} from './widget';\nconsole.log(widget);\n");
  dir.Write("src/widget.ts", "import './widget.css';\nimport './base.css';\nexport const widget = 'w1';\n");
  dir.Write("src/base.css", "@import './theme.css';\nbody { background: url(./dot.png) }\n");
  dir.Write("src/theme.css", "@import './colors.css';\n.t { color: var(--c) }\n");
  dir.Write("src/colors.css", ":root { --c: red }\n");
  dir.Write("src/widget.css", ".w { margin: 1px }\n");
  dir.Write("src/dot.png", "\x89PNG not really");
  dir.Write("public/index.html", "<html><head>{{ css }}</head><body>{{ livereload }}{{ js }}</body></html>\n");
  dir.Write(".vorn.yml", "sourcemap: true\nloader:\n  .png: file\nserve:\n  port: " + std::to_string(port) + "\n");
  Process p(VornBinary(), {"--serve", "src/index.ts"}, {.cwd = dir.Path()});
  ASSERT_TRUE(p.WaitForErr("vorn :: Serving on", 30s)) << p.Out() << p.Err();
  ASSERT_TRUE(dir.Exists("public/index.css"));

  // The first save of a file asks for the import graph (a full build); the
  // next ones of the sheet are built alone.
  dir.Write("src/colors.css", ":root { --c: green }\n");
  ASSERT_TRUE(p.WaitForErr("vorn :: src/colors.css changed, rebuilt in ", 30s)) << p.Err();
  struct stat script {};
  ASSERT_EQ(stat((dir / "public/index.js").c_str(), &script), 0);
  std::string js = dir.Read("public/index.js");
  bool alone = false;
  for (int i = 0; i < 50 && !alone; i++) {  // until the graph is proven
    std::string n = "--n: " + std::to_string(i) + ";";
    dir.Write("src/colors.css", ":root { --c: blue; " + n + " }\n");
    ASSERT_TRUE(Eventually([&] { return dir.Read("public/index.css").find(n) != std::string::npos; }, 30s)) << p.Err();
    alone = p.WaitForErr("vorn :: src/colors.css changed, style sheets rebuilt in ", 200ms);
  }
  ASSERT_TRUE(alone) << p.Err();
  struct stat after {};
  ASSERT_EQ(stat((dir / "public/index.js").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, script.st_ino) << "the script was written again";
  EXPECT_EQ(after.st_mtim.tv_nsec, script.st_mtim.tv_nsec);
  EXPECT_EQ(dir.Read("public/index.js"), js);
  std::string css = dir.Read("public/index.css"), map = dir.Read("public/index.css.map");
  EXPECT_NE(css.find("/*# sourceMappingURL=/index.css.map */"), std::string::npos) << css;
  EXPECT_NE(map.find("../src/colors.css"), std::string::npos) << map;
  std::string asset;
  for (const auto& [name, text] : Tree(dir, "public"))
    if (name.starts_with("public/dot-") && name.ends_with(".png")) asset = name.substr(7);
  EXPECT_NE(css.find("url(\"/" + asset + "\")"), std::string::npos) << css;

  // A script save: a full build, which has seen the sheet's last save.
  dir.Write("src/widget.ts", "import './widget.css';\nimport './base.css';\nexport const widget = 'w2';\n");
  ASSERT_TRUE(Eventually([&] { return dir.Read("public/index.js").find("w2") != std::string::npos; }, 30s)) << p.Err();
  EXPECT_EQ(dir.Read("public/index.css"), css);
  EXPECT_EQ(dir.Read("public/index.css.map"), map);
  // Sheets in esbuild's order: the @import chain first, then the sheets in
  // the order the scripts import them.
  size_t colors = css.find("/* src/colors.css */"), theme = css.find("/* src/theme.css */"),
         base = css.find("/* src/base.css */"), widget = css.find("/* src/widget.css */");
  EXPECT_TRUE(colors < theme && theme < base && base < widget && widget != std::string::npos) << css;

  p.Signal(SIGTERM);
  Result end = p.Wait();
  EXPECT_FALSE(end.timedOut);
  EXPECT_EQ(end.status, 0);
}

}  // namespace
}  // namespace vorn::e2e
