#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/platform/http/http.h"
#include "internal/platform/http/testing/testing.h"
#include "internal/vorn/livereload.h"
#include "internal/vorn/server.h"
#include "internal/vorn/vorn.h"

namespace vorn {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

const std::string kReload = "data: reload\n\n";
const std::string kRetry = "retry: 1000\n";

BuildNews good(uint64_t n, bool stylesOnly = false, std::vector<std::string> sheets = {}) {
  BuildNews b;
  b.Number = n;
  b.Ok = true;
  b.StylesOnly = stylesOnly;
  b.Sheets = std::move(sheets);
  return b;
}

BuildNews unchanged(uint64_t n) {
  BuildNews b = good(n);
  b.Unchanged = true;
  return b;
}

BuildNews failed(uint64_t n, std::vector<platform::esbuild::Message> errors = {}) {
  BuildNews b;
  b.Number = n;
  b.Error = "vorn :: build failed: 1 error";
  b.Errors = std::move(errors);
  return b;
}

// The JSON bodies of the "build" events in a stream, in order.
std::vector<nlohmann::json> buildEvents(const std::string& stream) {
  std::vector<nlohmann::json> out;
  const std::string mark = "event: build\ndata: ";
  for (size_t p = stream.find(mark); p != std::string::npos; p = stream.find(mark, p + 1)) {
    size_t from = p + mark.size();
    out.push_back(nlohmann::json::parse(stream.substr(from, stream.find('\n', from) - from)));
  }
  return out;
}

// A hub behind a real loopback server. The handler counts pages whose
// registration has been handed to the hub, so a Reload after the count is
// ordered after those registrations.
struct Hub : ::testing::Test {
  Hub() {
    hub->Start();
    auto s = http::Server::Listen("127.0.0.1:0", [this](http::ResponseWriter& w, const http::Request& r) {
      hub->ServeHTTP(w, r);
      std::lock_guard lock(mu);
      ++registered;
      cv.notify_all();
    });
    EXPECT_TRUE(s);
    srv = *s;
    srv->Start();
  }
  ~Hub() override { srv->Shutdown(); }

  std::unique_ptr<http::RawConn> open() {
    auto c = http::RawConn::Dial("127.0.0.1", srv->Port());
    EXPECT_TRUE(c);
    EXPECT_FALSE((*c)->Send("GET /livereload HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    return std::move(*c);
  }
  void waitRegistered(int n) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return registered >= n; })) << registered << " of " << n;
  }
  static bool has(const std::unique_ptr<http::RawConn>& c, const std::string& text, int times = 1) {
    return c->ReadUntil(
        [&](const std::string& b) {
          int n = 0;
          for (size_t p = b.find(text); p != std::string::npos; p = b.find(text, p + 1)) ++n;
          return n >= times;
        },
        5s);
  }
  bool waitConnections(int n) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (srv->Connections() != n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return srv->Connections() == n;
  }

  std::shared_ptr<LiveReload> hub = NewLiveReload();
  std::shared_ptr<http::Server> srv;
  std::mutex mu;
  std::condition_variable cv;
  int registered = 0;
};

TEST_F(Hub, APageGetsTheHeadersAndTheCurrentBuildAtOnceThenEveryBuild) {
  // Before any build a page gets the headers and the retry interval.
  auto early = open();
  waitRegistered(1);
  ASSERT_TRUE(has(early, kRetry));
  http::ClientResponse head;
  http::ParseResponse(early->Buffer.substr(0, early->Buffer.find("\r\n\r\n") + 4), true, &head);
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.Header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(head.Header.Get("Connection"), "keep-alive");

  hub->Publish(good(1));
  // A good build: its event, then the plain reload, in one chunk.
  ASSERT_TRUE(has(early, kReload));
  auto events = buildEvents(early->Buffer);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["build"], 1);
  EXPECT_EQ(events[0]["ok"], true);
  EXPECT_EQ(events[0]["server"], hub->ServerID());
  EXPECT_NE(early->Buffer.find("}\n\n" + kReload), std::string::npos) << early->Buffer;

  // A page that connects later learns the current build first.
  auto late = open();
  waitRegistered(2);
  ASSERT_TRUE(late->ReadUntil([](const std::string& b) { return b.find("}\n\n") != std::string::npos; }, 5s));
  EXPECT_NE(late->Buffer.find(kRetry + "event: build\ndata: {"), std::string::npos) << late->Buffer;
  EXPECT_EQ(buildEvents(late->Buffer).at(0)["build"], 1);
  EXPECT_EQ(late->Buffer.find(kReload), std::string::npos);  // state, not a reload

  // A failed build is an event without a reload.
  hub->Publish(failed(2));
  hub->Reload();  // the plain message stays available
  for (auto* page : {&early, &late}) {
    ASSERT_TRUE(has(*page, kReload, page == &early ? 2 : 1));
    auto got = buildEvents((*page)->Buffer);
    EXPECT_EQ(got.back()["build"], 2);
    EXPECT_EQ(got.back()["ok"], false);
    EXPECT_EQ(got.back()["error"], "vorn :: build failed: 1 error");
  }
}

// The serve task's callback says nothing of a rebuild that newer changes
// overtook: pages hear of the next one.
TEST_F(Hub, TheServeCallbackSkipsSupersededRebuilds) {
  auto v = NewVorn(config::GetDefaultConfig(), "src/index.js", DefaultSeams());
  v->Server->LiveReload = hub;
  BuildCallback cb = v->serveCallback();
  auto page = open();
  waitRegistered(1);
  BuildReport overtaken;
  overtaken.Number = 1;
  overtaken.Superseded = true;
  cb(overtaken);
  BuildReport next;
  next.Number = 2;
  cb(next);
  ASSERT_TRUE(has(page, kReload));
  auto events = buildEvents(page->Buffer);
  ASSERT_EQ(events.size(), 1u) << page->Buffer;
  EXPECT_EQ(events[0]["build"], 2);
}

// Which build a page must reload for, and which sheets it can swap instead.
TEST_F(Hub, TheStateTellsWhatAPageMustReloadForAndWhichSheetsToSwap) {
  struct Step {
    BuildNews news;
    int reload;
    nlohmann::json styles;
  };
  std::vector<Step> steps = {
      {good(1), 1, nlohmann::json::object()},
      {good(2, true, {"/a.css"}), 1, {{"/a.css", 2}}},
      {failed(3), 1, {{"/a.css", 2}}},  // a failed build changes nothing
      {good(4, true, {"/b.css", "/a.css"}), 1, {{"/a.css", 4}, {"/b.css", 4}}},
      {good(5), 5, nlohmann::json::object()},  // a full change: every page reloads, no sheet is pending
      {good(6, true, {"/sub/c.css"}), 5, {{"/sub/c.css", 6}}},
      {failed(7), 5, {{"/sub/c.css", 6}}},
      {unchanged(8), 5, {{"/sub/c.css", 6}}},  // the outputs of build 6 again: pages stay
  };
  auto page = open();
  waitRegistered(1);
  for (size_t i = 0; i < steps.size(); ++i) {
    hub->Publish(steps[i].news);
    ASSERT_TRUE(page->ReadUntil([&](const std::string& b) { return buildEvents(b).size() == i + 1; }, 5s)) << i;
    auto e = buildEvents(page->Buffer).back();
    EXPECT_EQ(e["build"], steps[i].news.Number) << i;
    EXPECT_EQ(e["reload"], steps[i].reload) << i;
    EXPECT_EQ(e["styles"], steps[i].styles) << i;
  }
  // Every good build but the unchanged one says "reload" to older pages.
  size_t reloads = 0;
  for (size_t at = page->Buffer.find(kReload); at != std::string::npos; at = page->Buffer.find(kReload, at + 1))
    reloads++;
  EXPECT_EQ(reloads, 5u);
}

// The errors travel as fields, whatever the source holds: markup and
// invalid UTF-8 stay text in valid JSON, and a minified line is cut to a
// window around the error with its column moved along.
TEST_F(Hub, ErrorsTravelAsValidJSONWithTheirLocations) {
  platform::esbuild::Message m;
  m.Text = "Unexpected \"<\"";
  m.PluginName = "env";
  m.Location = std::make_shared<platform::esbuild::Location>();
  m.Location->File = "src/a.ts";
  m.Location->Line = 3;
  m.Location->Column = 5;
  m.Location->Length = 1;
  m.Location->LineText = "x = <img src=x onerror=alert(1)> \xff\n</script>";
  platform::esbuild::Note note;
  note.Text = "declared here";
  m.Notes.push_back(note);
  platform::esbuild::Message minified = m;
  minified.Location = std::make_shared<platform::esbuild::Location>(*m.Location);
  minified.Location->LineText = std::string(5000, 'a') + "\xc3\xa9" + std::string(5000, 'b');
  minified.Location->Column = 5000;

  auto page = open();
  waitRegistered(1);
  hub->Publish(failed(7, {m, minified}));
  ASSERT_TRUE(page->ReadUntil([](const std::string& b) { return b.find("}\n\n") != std::string::npos; }, 5s));
  auto e = buildEvents(page->Buffer).at(0);
  ASSERT_EQ(e["errors"].size(), 2u);
  auto first = e["errors"][0];
  EXPECT_EQ(first["file"], "src/a.ts");
  EXPECT_EQ(first["line"], 3);
  EXPECT_EQ(first["column"], 5);
  EXPECT_EQ(first["plugin"], "env");
  EXPECT_EQ(first["text"], "Unexpected \"<\"");
  EXPECT_NE(first["lineText"].get<std::string>().find("<img src=x onerror=alert(1)>"), std::string::npos);
  EXPECT_EQ(first["notes"][0]["text"], "declared here");
  auto cut = e["errors"][1];
  std::string line = cut["lineText"];
  EXPECT_LE(line.size(), 404u);
  size_t col = cut["column"];
  EXPECT_EQ(line.substr(col, 2), "\xc3\xa9");  // still pointing at the same character
}

TEST_F(Hub, ReloadWithoutPagesReturns) {
  for (int i = 0; i < 3; ++i) hub->Reload();
  auto late = open();
  waitRegistered(1);
  ASSERT_TRUE(has(late, kRetry));
  // Plain messages are not kept for pages that come later.
  EXPECT_FALSE(late->ReadUntil([](const std::string& b) { return b.find("data:") != std::string::npos; }, 100ms));
}

TEST_F(Hub, APageThatLeavesDuringBroadcastsHoldsNobodyUp) {
  auto a = open(), gone = open(), c = open();
  waitRegistered(3);
  hub->Reload();
  ASSERT_TRUE(has(gone, kReload));
  gone->Abort();
  for (int i = 0; i < 20; ++i) hub->Reload();
  EXPECT_TRUE(has(a, kReload, 21));
  EXPECT_TRUE(has(c, kReload, 21));
  // Its connection is released, so the hub has let it go.
  EXPECT_TRUE(waitConnections(2)) << srv->Connections();
  a.reset();
  c.reset();
  EXPECT_TRUE(waitConnections(0)) << srv->Connections();
  hub->Reload();
}

TEST_F(Hub, TwoHundredPagesReceiveOneReload) {
  std::vector<std::unique_ptr<http::RawConn>> pages;
  for (int i = 0; i < 200; ++i) pages.push_back(open());
  waitRegistered(200);
  hub->Reload();
  int got = 0;
  for (auto& p : pages) got += has(p, kReload) ? 1 : 0;
  EXPECT_EQ(got, 200);
}

// The keep-alive ticks a minute after Start, whether or not a page is there.
TEST_F(Hub, KeepAliveSendsWaitingAMinuteAfterStart) {
  auto started = std::chrono::steady_clock::now();
  auto page = open();
  waitRegistered(1);
  ASSERT_TRUE(
      page->ReadUntil([](const std::string& b) { return b.find("data: waiting\n\n") != std::string::npos; }, 75s));
  auto after = std::chrono::steady_clock::now() - started;
  EXPECT_GE(after, 59s);
  EXPECT_EQ(page->Buffer.find("reload"), std::string::npos);
}

// A page whose connection has stopped draining.
class StalledWriter : public http::ResponseRecorder {
 public:
  uint64_t Buffered() const override { return 8 << 20; }
  void Close() override {
    closed = true;
    ResponseRecorder::Close();
  }
  std::atomic<bool> closed{false};
};

TEST(LiveReload, AStalledPageIsDroppedAndTheOthersGoOn) {
  auto hub = NewLiveReload();
  hub->Start();
  StalledWriter stalled;
  http::ResponseRecorder fine;
  http::Request r;
  r.Method = "GET";
  r.Path = "/livereload";
  hub->ServeHTTP(stalled, r);
  hub->ServeHTTP(fine, r);
  hub->Reload();
  hub->Reload();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (fine.Body() != kRetry + "\n" + kReload + kReload && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fine.Body(), kRetry + "\n" + kReload + kReload);
  EXPECT_GE(fine.Flushes(), 2);
  EXPECT_TRUE(stalled.closed);
  EXPECT_EQ(stalled.Body(), kRetry + "\n");  // what it got on connecting, and no more
  fine.Hangup();
}

TEST(LiveReload, AWriterThatCannotFlushIsRefused) {
  auto hub = NewLiveReload();
  hub->Start();
  http::ResponseRecorder w(/*canFlush=*/false);
  http::Request r;
  r.Method = "GET";
  hub->ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(), "Streaming unsupported!\n");
  EXPECT_EQ(w.HeaderSnapshot().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.HeaderSnapshot().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.Retained());
}

}  // namespace
}  // namespace vorn
