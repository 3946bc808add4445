/*
 * Runs the HTTP server on loopback and checks what clients see on the wire, from plain answers and
 * malformed input to time-outs, streaming, handler errors and listen failures. Get is used where
 * the parsed response is enough, and RawConn where the exact bytes, their timing or the closing of
 * the connection matters. RawConn collects what arrives in Buffer, so Buffer is examined after
 * ReadUntil or WaitClosed has returned. Handlers may run while the test body does, so state shared
 * between them is atomic or guarded by a mutex.
 */
#include <atomic>
#include <thread>

#include "internal/platform/http/testing/testing.h"

namespace vorn::platform::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::Serving;

// The body depends on the method, so a test can tell which request was answered: GET gives 9 bytes
// and HEAD would give 10.
void hello(ResponseWriter& w, const Request& r) {
  w.Header().Set("X-Path", r.Path);
  w.Header().Set("X-Query", r.RawQuery);
  (void)w.Write("hello " + r.Method);
}

TEST(Server, AnswersWithLengthDateAndSniffedType) {
  Serving s(hello);
  auto r = s.Get("/a%20b?x=1");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "hello GET");
  EXPECT_EQ(r.Header.Get("Content-Length"), "9");
  EXPECT_EQ(r.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  // The path reaches the handler percent-decoded, %20 as a space, while the query stays raw and
  // loses its question mark.
  EXPECT_EQ(r.Header.Get("X-Path"), "/a b");
  EXPECT_EQ(r.Header.Get("X-Query"), "x=1");
  time_t t;
  EXPECT_TRUE(ParseHTTPDate(r.Header.Get("Date"), &t));
}

TEST(Server, HeadGetsHeadersWithoutBody) {
  Serving s(hello);
  auto c = RawConn::Dial("127.0.0.1", s.Port());
  ASSERT_TRUE(c);
  // Both requests go out in one Send, so the GET response has to follow directly on the HEAD
  // headers. A body sent for HEAD would sit where the second status line is expected.
  EXPECT_FALSE((*c)->Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ClientResponse head, get;
  ASSERT_TRUE((*c)->ReadUntil(
      [&](const std::string& b) {
        // n is the length of the HEAD response, so the second parse starts right behind it. Until
        // both parses give more than zero, ReadUntil goes on reading.
        size_t n = ParseResponse(b, true, &head);
        return n > 0 && ParseResponse(std::string_view(b).substr(n), false, &get) > 0;
      },
      5s));
  // Ten is the length of "hello HEAD", which the handler wrote but the client must not receive.
  EXPECT_EQ(head.Header.Get("Content-Length"), "10");
  EXPECT_EQ(get.Body, "hello GET");
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  Serving s(hello);
  auto c = RawConn::Dial("127.0.0.1", s.Port());
  ASSERT_TRUE(c);
  // Each round clears Buffer first, or the previous response would satisfy the parse before the
  // new one arrives.
  for (int i = 0; i < 3; ++i) {
    (*c)->Buffer.clear();
    EXPECT_FALSE((*c)->Send("GET /k HTTP/1.1\r\nHost: x\r\n\r\n"));
    ClientResponse r;
    ASSERT_TRUE((*c)->ReadUntil([&](const std::string& b) { return ParseResponse(b, false, &r) > 0; }, 5s));
    EXPECT_EQ(r.Body, "hello GET");
  }
  // HTTP/1.0 without keep-alive ends the connection after the response.
  (*c)->Buffer.clear();
  EXPECT_FALSE((*c)->Send("GET /k HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE((*c)->WaitClosed(5s));
  EXPECT_NE((*c)->Buffer.find("Connection: close"), std::string::npos);
}

TEST(Server, MalformedRequestsGetAnErrorAndHarmNothing) {
  Serving s(hello);
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Header Line\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /a%00b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET relative HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999\r\n\r\n", 413},
  };
  // Each case needs its own connection, because the server is expected to close it after the
  // error. The 413 case sends no body bytes, so that refusal has to come from the declared length
  // alone.
  for (const auto& c : cases) {
    auto conn = RawConn::Dial("127.0.0.1", s.Port());
    ASSERT_TRUE(conn);
    EXPECT_FALSE((*conn)->Send(c.raw));
    EXPECT_TRUE((*conn)->WaitClosed(5s)) << c.raw.substr(0, 40);
    EXPECT_TRUE((*conn)->Buffer.starts_with("HTTP/1.1 " + std::to_string(c.status))) << (*conn)->Buffer;
  }
  // A client that sends half a request and leaves.
  {
    // conn is destroyed at the end of this block with the Host header half sent, so the last check
    // runs after an abandoned request.
    auto conn = RawConn::Dial("127.0.0.1", s.Port());
    ASSERT_TRUE(conn);
    EXPECT_FALSE((*conn)->Send("GET / HTTP/1.1\r\nHo"));
  }
  EXPECT_EQ(s.Get("/still").Body, "hello GET");
}

// Bare line feeds (alone or mixed with CRLF) make a request unparsable at
// every length, and however the bytes arrive.
TEST(Server, BareLineFeedsGet400AtAnyLength) {
  Serving s(hello);
  // The sizes vary where the bare line feed falls. The 3000-letter request is 3024 bytes long, so
  // a split sends 1512 bytes without any line feed, and the bare one arrives in the second part.
  struct Case {
    std::string raw;
    bool split;  // sent in two parts with a pause between them
  } cases[] = {
      {"GET / HTTP/1.1\nHost: a\n\n", false},
      {"GET /" + std::string(440, 'a') + " HTTP/1.1\nHost: a\n\n", false},
      {"GET /" + std::string(3000, 'a') + " HTTP/1.1\nHost: a\n\n", false},
      {"GET /" + std::string(3000, 'a') + " HTTP/1.1\nHost: a\n\n", true},
      {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: a\nX: y\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\n\n", false},
  };
  for (const auto& c : cases) {
    auto conn = RawConn::Dial("127.0.0.1", s.Port());
    ASSERT_TRUE(conn);
    if (c.split) {
      EXPECT_FALSE((*conn)->Send(c.raw.substr(0, c.raw.size() / 2)));
      // Without the pause, TCP could easily deliver both halves in a single read.
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE((*conn)->Send(c.raw.substr(c.raw.size() / 2)));
    } else {
      EXPECT_FALSE((*conn)->Send(c.raw));
    }
    EXPECT_TRUE((*conn)->WaitClosed(5s)) << c.raw.size();
    EXPECT_TRUE((*conn)->Buffer.starts_with("HTTP/1.1 400 ")) << c.raw.size() << ": " << (*conn)->Buffer;
  }
}

TEST(Server, HeadersThatNeverFinishAreCutOffButStreamsAndBodiesAreNot) {
  // The handler captures kept and mu by reference, so they are declared before the server and thus
  // destroyed after it.
  std::shared_ptr<ResponseWriter> kept;
  std::mutex mu;
  Serving s([&](ResponseWriter& w, const Request& r) {
    if (r.Path == "/stream") {
      std::lock_guard lock(mu);
      kept = w.Retain();
      (void)kept->Write("open");
      (void)kept->Flush();
      return;
    }
    (void)w.Write("done " + r.Path);
  });
  s.srv->SetHeaderTimeout(300ms);
  // GoogleTest's ASSERT macros return void and cannot be used in a lambda that returns a value,
  // hence EXPECT and a null result.
  auto dial = [&] {
    auto c = RawConn::Dial("127.0.0.1", s.Port());
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  };
  auto silent = dial();
  auto partial = dial();
  EXPECT_FALSE(partial->Send("GET / HTTP/1.1\r\nHost: a\r\n"));
  // Keep-alive: the wait for the second request's header is timed too.
  auto idle = dial();
  EXPECT_FALSE(idle->Send("GET /first HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(idle->ReadUntil([](const std::string& b) { return b.find("done /first") != std::string::npos; }, 5s));
  auto stream = dial();
  EXPECT_FALSE(stream->Send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(stream->ReadUntil([](const std::string& b) { return b.find("open") != std::string::npos; }, 5s));
  auto body = dial();
  // The header is complete but two of the four body bytes are missing, so the server is now
  // waiting for a body and not for a header.
  EXPECT_FALSE(body->Send("POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nab"));

  for (auto* c : {silent.get(), partial.get(), idle.get()}) EXPECT_TRUE(c->WaitClosed(5s));
  // An unfinished header is cut off without any response. The idle connection is left out here,
  // since its Buffer holds the first answer.
  EXPECT_TRUE(silent->Buffer.empty());
  EXPECT_TRUE(partial->Buffer.empty());
  // By now the body and the stream have outlived the time-out several times.
  std::this_thread::sleep_for(600ms);
  // This wait is meant to run out: false means the stream is still open.
  EXPECT_FALSE(stream->WaitClosed(10ms));
  EXPECT_FALSE(body->Send("cd"));
  EXPECT_TRUE(body->ReadUntil([](const std::string& b) { return b.find("done /body") != std::string::npos; }, 5s));
  std::lock_guard lock(mu);
  // A false result from Write means success, so the retained writer still works long after its
  // handler returned.
  EXPECT_FALSE(kept->Write("still"));
}

// Mutations of valid requests: every one gets an answer or a close within
// its deadline, and the server keeps serving.
TEST(Server, SurvivesMutatedRequests) {
  Serving s(hello);
  const std::string seeds[] = {
      "GET /a?b=c HTTP/1.1\r\nHost: localhost\r\nRange: bytes=0-1\r\n\r\n",
      "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
      "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "GET http://localhost/abs HTTP/1.0\r\n\r\n",
  };
  // The fixed seed makes runs of the same build repeatable. The shift keeps the high bits, because
  // the low bits of this kind of generator repeat in short cycles.
  uint64_t state = 42;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  };
  for (int i = 0; i < 1000; ++i) {
    std::string req = seeds[i % std::size(seeds)];
    int edits = 1 + next() % 4;
    // Erasing can leave nothing of the request, and next() % req.size() would then divide by zero.
    for (int e = 0; e < edits && !req.empty(); ++e) {
      size_t at = next() % req.size();
      switch (next() % 4) {
        case 0:
          req[at] = static_cast<char>(next() & 0xFF);
          break;
        case 1:
          req.erase(at, 1 + next() % 8);
          break;
        case 2:
          req.insert(at, std::string(1 + next() % 3, static_cast<char>(next() & 0xFF)));
          break;
        case 3:
          req.insert(at, req.substr(0, next() % req.size()));
          break;
      }
    }
    auto c = RawConn::Dial("127.0.0.1", s.Port());
    ASSERT_TRUE(c);
    // A mutated request may still be valid, or announce more bytes than it has. Closing the write
    // side afterwards tells the server that no more will come, so it need not keep the connection
    // waiting.
    EXPECT_FALSE((*c)->Send(req));
    (*c)->CloseWrite();
    EXPECT_TRUE((*c)->WaitClosed(5000ms)) << ::testing::PrintToString(req);
    // A close without an answer is accepted, but whatever is sent must begin like a status line.
    if (!(*c)->Buffer.empty()) {
      EXPECT_TRUE((*c)->Buffer.starts_with("HTTP/1.")) << ::testing::PrintToString(req);
    }
  }
  EXPECT_EQ(s.Get("/after").Body, "hello GET");
}

TEST(Server, ServesRequestsConcurrently) {
  // One handler blocks until a second request has been handled: with a
  // single thread this would deadlock.
  std::atomic<bool> second{false};
  Serving s(
      [&](ResponseWriter& w, const Request& r) {
        if (r.Path == "/wait") {
          // The deadline turns a server that cannot overlap requests into a failed comparison with
          // "alone" instead of a hung test.
          auto deadline = std::chrono::steady_clock::now() + 5s;
          while (!second && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
          (void)w.Write(second ? "saw second" : "alone");
          return;
        }
        second = true;
        (void)w.Write("second");
      },
      3);
  std::thread first([&] { EXPECT_EQ(s.Get("/wait").Body, "saw second"); });
  // The head start makes it likely that /wait is already blocked. In the other order it would find
  // second set at once and prove no overlap.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.Get("/other").Body, "second");
  first.join();
}

TEST(Server, FlushStreamsChunkedAndRetainedResponsesOutliveTheHandler) {
  std::shared_ptr<ResponseWriter> kept;
  std::atomic<int> done{0};
  std::mutex mu;
  Serving s([&](ResponseWriter& w, const Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    std::lock_guard lock(mu);
    kept = w.Retain();
    kept->OnDone([&] { done++; });
  });
  auto c = RawConn::Dial("127.0.0.1", s.Port());
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Nothing is sent before the first flush.
  EXPECT_FALSE((*c)->ReadUntil([](const std::string& b) { return !b.empty(); }, 200ms));
  std::shared_ptr<ResponseWriter> w;
  // The handler stores the writer from another thread, so this polls for up to 500 times 5 ms, or
  // 2.5 seconds. The copy in w then allows writing without the lock.
  for (int i = 0; i < 500 && !w; ++i) {
    {
      std::lock_guard lock(mu);
      w = kept;
    }
    if (!w) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(w);
  (void)w->Write("one");
  (void)w->Flush();
  // A chunk is its size in hexadecimal, CRLF, the data and CRLF, so each flushed three-byte write
  // must appear as a chunk of its own.
  ASSERT_TRUE((*c)->ReadUntil([](const std::string& b) { return b.find("3\r\none\r\n") != std::string::npos; }, 5s));
  EXPECT_NE((*c)->Buffer.find("Transfer-Encoding: chunked"), std::string::npos);
  (void)w->Write("two");
  (void)w->Flush();
  ASSERT_TRUE((*c)->ReadUntil([](const std::string& b) { return b.find("3\r\ntwo\r\n") != std::string::npos; }, 5s));
  EXPECT_EQ(done.load(), 0);
  EXPECT_EQ(s.srv->Connections(), 1);
  (*c)->Abort();
  // The server notices the abort in its own time, so the callback count is polled before it is
  // compared.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (done.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(done.load(), 1);
  EXPECT_TRUE(w->Write("late"));  // fails: the client has gone
  {
    // kept and w both share the writer, and both are released before the connection count is
    // expected to fall to zero.
    std::lock_guard lock(mu);
    kept.reset();
  }
  w.reset();
  deadline = std::chrono::steady_clock::now() + 5s;
  while (s.srv->Connections() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(s.srv->Connections(), 0);
}

TEST(Server, HandlerExceptionBecomes500) {
  Serving s([](ResponseWriter& w, const Request&) {
    // Headers set before the throw must not leak into the error response.
    w.Header().Set("X-Half", "1");
    throw std::runtime_error("boom");
  });
  auto r = s.Get("/");
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, "500 Internal Server Error\n");
  EXPECT_FALSE(r.Header.Has("X-Half"));
  EXPECT_EQ(s.Get("/").Status, 500);  // and the server goes on
}

TEST(Server, ListenFailureNamesTheAddress) {
  Serving s(hello);
  // s still holds this port, which makes the second bind fail.
  auto again = Server::Listen("127.0.0.1:" + std::to_string(s.Port()), hello);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "listen tcp 127.0.0.1:" + std::to_string(s.Port()) + ": bind: address already in use");
  // 99999 is above 65535, the highest TCP port.
  auto bad = Server::Listen(":99999", hello);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "listen tcp: address :99999: invalid port");
}

TEST(Server, EveryInterfaceIncludesIPv6AndIPv4Loopback) {
  auto srv = Server::Listen(":0", hello);
  ASSERT_TRUE(srv) << srv.error().Text();
  (*srv)->Start();
  auto v4 = RoundTrip((*srv)->Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->Body, "hello GET");
  // This dial only probes for IPv6 loopback, so a host without it skips the second half.
  if (RawConn::Dial("::1", (*srv)->Port())) {
    auto v6 = RoundTrip((*srv)->Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 5s, "::1");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->Body, "hello GET");
  }
  (*srv)->Shutdown();
}

}  // namespace
}  // namespace vorn::platform::http
