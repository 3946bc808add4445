#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/platform/http/http.h"
#include "internal/vorn/vorn.h"

namespace vorn {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

const std::string kReload = "data: reload\n\n";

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
    (*c)->Send("GET /livereload HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return std::move(*c);
  }
  void waitRegistered(int n) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return registered >= n; })) << registered << " of " << n;
  }
  static bool has(const std::unique_ptr<http::RawConn>& c, const std::string& text, int times = 1) {
    return c->ReadUntil([&](const std::string& b) {
      int n = 0;
      for (size_t p = b.find(text); p != std::string::npos; p = b.find(text, p + 1)) ++n;
      return n >= times;
    }, 5s);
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

TEST_F(Hub, TwoPagesGetHeadersWithTheFirstMessageAndThenEachMessage) {
  auto a = open(), b = open();
  waitRegistered(2);
  // Nothing, not even the status line, before the first message.
  EXPECT_FALSE(a->ReadUntil([](const std::string& buf) { return !buf.empty(); }, 150ms));
  hub->Reload();
  for (auto* page : {&a, &b}) {
    ASSERT_TRUE(has(*page, kReload));
    http::ClientResponse head;
    http::ParseResponse((*page)->Buffer.substr(0, (*page)->Buffer.find("\r\n\r\n") + 4), true, &head);
    EXPECT_EQ(head.Status, 200);
    EXPECT_EQ(head.Header.Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(head.Header.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(head.Header.Get("Connection"), "keep-alive");
    // The chunk holds exactly one message.
    EXPECT_NE((*page)->Buffer.find("\r\n\r\ne\r\n" + kReload + "\r\n"), std::string::npos) << (*page)->Buffer;
  }
  hub->Reload();
  hub->Reload();
  EXPECT_TRUE(has(a, kReload, 3));
  EXPECT_TRUE(has(b, kReload, 3));
}

TEST_F(Hub, ReloadWithoutPagesReturns) {
  for (int i = 0; i < 3; ++i) hub->Reload();
  auto late = open();
  waitRegistered(1);
  // Messages are not kept for pages that come later.
  EXPECT_FALSE(late->ReadUntil([](const std::string& b) { return !b.empty(); }, 100ms));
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
  ASSERT_TRUE(page->ReadUntil([](const std::string& b) { return b.find("data: waiting\n\n") != std::string::npos; },
                              75s));
  auto after = std::chrono::steady_clock::now() - started;
  EXPECT_GE(after, 59s);
  EXPECT_EQ(page->Buffer.find("reload"), std::string::npos);
}

// A page whose connection has stopped draining.
class StalledWriter : public http::ResponseRecorder {
 public:
  uint64_t Buffered() const override { return 1 << 20; }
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
  while (fine.Body() != kReload + kReload && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fine.Body(), kReload + kReload);
  EXPECT_GE(fine.Flushes(), 2);
  EXPECT_TRUE(stalled.closed);
  EXPECT_EQ(stalled.Body(), "");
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
