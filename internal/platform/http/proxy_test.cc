// The proxy against a real node backend (testdata/backend.mjs) over real
// sockets.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/platform/http/testing/testing.h"

// Runs requests through a Server and Proxy over loopback sockets and checks what comes back,
// against a node process that reports its port on stdout. A test builds a Backend first, because
// its URL goes into the routes, and then a Proxied; locals are destroyed in reverse, so the proxy
// goes before its target. Do handles one request and its answer, while dial gives a bare
// connection to tests that must act halfway through an answer. The match and configuration checks
// need no process, since Proxy::New parses targets without connecting.
extern char** environ;

namespace vorn::platform::http {
namespace {

using namespace std::chrono_literals;

// node running the backend; it ends when its stdin closes, and is killed
// and reaped in any case.
struct Backend {
  Backend() {
    // Close-on-exec on all four ends; the dup2 actions clear the flag on the child's 0 and 1
    // alone. A child that inherited in[1] would hold its own stdin open and never see it end.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = std::string(VORN_SOURCE_DIR) + "/internal/platform/http/testdata/backend.mjs";
    const char* argv[] = {"node", script.c_str(), nullptr};
    // posix_spawnp returns the error number, and a failed call leaves pid unspecified, so it is
    // put back to -1 for Stop.
    if (posix_spawnp(&pid, "node", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls in 100 ms slices so the deadline is looked at even when nothing arrives; the line may
    // come in several reads. A child that exits early ends the loop through a zero read, because
    // the parent's copy of out[1] is closed.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&p, 1, 100) <= 0) continue;
      char b[64];
      ssize_t n = ::read(out[0], b, sizeof b);
      if (n <= 0) break;
      line.append(b, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // Stops at the newline; an empty line gives 0, which the next check reports.
    port = std::atoi(line.c_str());
    EXPECT_GT(port, 0) << "the backend did not start";
  }
  ~Backend() { Stop(); }
  // May run twice, by hand and then from the destructor: both fields are reset to -1. The wait
  // after the kill means the process is gone on return, and its listening socket with it.
  void Stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    // Also protects the kill below: a pid of -1 would signal every process this one may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }
  pid_t pid = -1;
  int port = 0;
  int stdin_ = -1;
};

// A server whose every request goes through a proxy with `routes`.
struct Proxied {
  explicit Proxied(std::vector<Proxy::Route> routes) {
    auto p = Proxy::New(std::move(routes), [this](const std::string& line) {
      // Exchanges log from the proxy's own thread while the test reads through Logs.
      std::lock_guard lock(mu);
      logs.push_back(line);
    });
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    if (!p) return;
    proxy = *p;
    // Port 0 lets the kernel pick a free port; Do and dial ask srv->Port() for it.
    auto s = Server::Listen("127.0.0.1:0", [this](ResponseWriter& w, const Request& r) {
      if (proxy->Match(r.Path)) return proxy->ServeHTTP(w, r);
      WriteError(w, "not proxied", 404);
    });
    EXPECT_TRUE(s);
    srv = *s;
    // Without this the server reads a body itself, drops it, and answers 413 above 1 MiB. It is
    // set before Start because the pool threads read it without a lock.
    srv->StreamBodies([this](const Request& r) { return proxy->Match(r.Path) != nullptr; });
    srv->Start();
  }
  ~Proxied() {
    // Closes the connections and joins the pool, so no handler still uses this object's members
    // while they are destroyed.
    if (srv) srv->Shutdown();
  }
  ClientResponse Do(const std::string& raw, std::chrono::milliseconds timeout = 10s) {
    auto r = RoundTrip(srv->Port(), raw, timeout);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : ClientResponse{};
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu);
    return logs;
  }
  std::shared_ptr<Proxy> proxy;
  std::shared_ptr<Server> srv;
  std::mutex mu;
  std::vector<std::string> logs;
};

std::unique_ptr<RawConn> dial(int port) {
  auto c = RawConn::Dial("127.0.0.1", port);
  EXPECT_TRUE(c);
  return c ? std::move(*c) : nullptr;
}

bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(Proxy, MatchesWholeSegmentsLongestPrefixFirst) {
  // New trims the trailing slash of "/api/v2/", so the match below reports "/api/v2".
  auto p = Proxy::New({{"/api", "http://127.0.0.1:1"}, {"/api/v2/", "http://127.0.0.1:2"}, {"/ws", "http://[::1]:3"}},
                      nullptr);
  ASSERT_TRUE(p) << p.error().Text();
  struct Case {
    const char* path;
    const char* prefix;  // "" for no match
  } cases[] = {
      {"/api", "/api"},         {"/api/", "/api"},    {"/api/users/7", "/api"}, {"/apiary", ""}, {"/api/v2", "/api/v2"},
      {"/api/v2/x", "/api/v2"}, {"/api/v20", "/api"}, {"/ws", "/ws"},           {"/", ""},       {"/other/api", ""},
  };
  // "/api/v2/x" hits both prefixes and the longer wins, 7 characters over 4. "/api/v20" also
  // starts with "/api/v2", but the next character is '0' and not '/', so "/api" is left.
  for (const auto& c : cases) {
    auto* r = (*p)->Match(c.path);
    EXPECT_EQ(r ? r->Prefix : "", c.prefix) << c.path;
  }
  struct Bad {
    Proxy::Route route;
    const char* error;
  } bad[] = {
      {{"api", "http://x"}, "proxy prefix api: must begin with /"},
      {{"/a", "https://x"}, "proxy target https://x: https:// targets are not supported; use http://"},
      {{"/a", "localhost:3000"}, "proxy target localhost:3000: not an http:// URL"},
      {{"/a", "http://x:99999"}, "proxy target http://x:99999: bad port"},
      {{"/a", "http://"}, "proxy target http://: no host"},
  };
  for (const auto& b : bad) {
    auto q = Proxy::New({b.route}, nullptr);
    ASSERT_FALSE(q) << b.route.Target;
    EXPECT_EQ(q.error().Text(), b.error);
  }
}

TEST(Proxy, ForwardsAGetWithTheTargetsHostAndWithoutHopByHopFields) {
  Backend b;
  Proxied p({{"/api", b.URL()}, {"/api/base", b.URL() + "/base/"}});
  auto r = p.Do(
      "GET /api/echo?x=1&y=%20 HTTP/1.1\r\nHost: localhost:5173\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\n"
      "Keep-Alive: timeout=5\r\nTE: trailers\r\nProxy-Authorization: Basic c2VjcmV0\r\nX-Forwarded-For: 10.0.0.9\r\n"
      "X-Kept: yes\r\n\r\n");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header.Get("Content-Type"), "application/json");
  // Both cookies survive because onHead deletes a name only the first time it meets it, then adds
  // each value.
  EXPECT_EQ(r.Header.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(has(r.Body, "\"url\":\"/api/echo?x=1&y=%20\"")) << r.Body;
  EXPECT_TRUE(has(r.Body, "\"host\":\"127.0.0.1:" + std::to_string(b.port) + "\"")) << r.Body;
  EXPECT_TRUE(has(r.Body, "\"x-forwarded-for\":\"10.0.0.9, 127.0.0.1\"")) << r.Body;
  EXPECT_TRUE(has(r.Body, "\"x-forwarded-proto\":\"http\"")) << r.Body;
  EXPECT_TRUE(has(r.Body, "\"x-forwarded-host\":\"localhost:5173\"")) << r.Body;
  EXPECT_TRUE(has(r.Body, "\"x-kept\":\"yes\"")) << r.Body;
  // "te" is searched with its quotes so that it matches a whole JSON name and not letters inside
  // another word.
  for (const char* gone : {"x-hop", "keep-alive", "\"te\"", "proxy-authorization"})
    EXPECT_FALSE(has(r.Body, gone)) << gone << " in " << r.Body;
  // A target with a path puts it before the request's.
  r = p.Do("GET /api/base/api/echo HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The matched prefix is not stripped: "/base/" loses its slash and goes before the full path,
  // "/base" + "/api/base/api/echo".
  EXPECT_TRUE(has(r.Body, "\"url\":\"/base/api/base/api/echo\"")) << r.Body;

  // Two answers on one kept-alive client connection, the second a HEAD.
  auto c = dial(p.srv->Port());
  // Both requests leave in one send; the second waits in the server's buffer until the first
  // answer is finished.
  EXPECT_FALSE(c->Send("GET /api/echo HTTP/1.1\r\nHost: x\r\n\r\nHEAD /api/echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  ClientResponse first, second;
  ASSERT_TRUE(c->ReadUntil(
      [&](const std::string& buf) {
        // The second answer is parsed from where the first ended, and as one to HEAD, so no body
        // is awaited despite any Content-Length.
        size_t n = ParseResponse(buf, false, &first);
        return n > 0 && ParseResponse(std::string_view(buf).substr(n), true, &second) > 0;
      },
      10s))
      << c->Buffer;
  EXPECT_TRUE(has(first.Body, "\"method\":\"GET\""));
  EXPECT_EQ(second.Status, 200);
  EXPECT_EQ(second.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(second.Body, "");
}

TEST(Proxy, StreamsALargeUploadAndAChunkedAnswer) {
  Backend b;
  Proxied p({{"/api", b.URL()}});
  // 5 MiB is well past the 1 MiB limit for bodies that are not streamed.
  std::string body(5 * 1024 * 1024, '\0');
  uint32_t sum = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    // Cannot overflow: 5242880 bytes of at most 255 add up to 1336934400. A sum ignores order, so
    // it shows lost or altered bytes, not swapped ones.
    sum += static_cast<unsigned char>(body[i]);
  }
  std::string want = "{\"length\":" + std::to_string(body.size()) + ",\"sum\":" + std::to_string(sum);
  auto r = p.Do("POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body);
  EXPECT_EQ(r.Status, 200);
  EXPECT_TRUE(r.Body.starts_with(want)) << r.Body;
  // Chunked from the client, and with Expect: 100-continue: the client is
  // told to go on, and the body arrives whole.
  auto c = dial(p.srv->Port());
  EXPECT_FALSE(
      c->Send("POST /api/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"));
  // The server sends this only when the proxy first asks for the body, which it does after
  // connecting and writing the head to the target.
  ASSERT_TRUE(c->ReadUntil([](const std::string& buf) { return has(buf, "HTTP/1.1 100 Continue\r\n\r\n"); }, 10s));
  EXPECT_FALSE(c->Send("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  ClientResponse up;
  // 25 is the length of the interim answer, 21 characters and two CRLFs; the final answer follows
  // it in the same buffer.
  ASSERT_TRUE(c->ReadUntil(
      [&](const std::string& buf) { return ParseResponse(std::string_view(buf).substr(25), false, &up) > 0; }, 10s));
  // "hello" and " world" are 5 + 6 = 11 bytes, and their values add up to 532 + 584 = 1116.
  EXPECT_TRUE(up.Body.starts_with("{\"length\":11,\"sum\":1116")) << up.Body;

  r = p.Do("GET /api/chunked HTTP/1.1\r\nHost: x\r\n\r\n");
  // The target's own Transfer-Encoding is dropped as hop-by-hop; this one is set by the server,
  // which sends the head before it knows the length.
  EXPECT_EQ(r.Header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.Body, "piece 0;piece 1;piece 2;");
}

TEST(Proxy, EventsArriveOneByOne) {
  Backend b;
  Proxied p({{"/api", b.URL()}});
  auto c = dial(p.srv->Port());
  EXPECT_FALSE(c->Send("GET /api/events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n"));
  ASSERT_TRUE(c->ReadUntil([](const std::string& buf) { return has(buf, "data: 1\n\n"); }, 10s)) << c->Buffer;
  EXPECT_TRUE(has(c->Buffer, "Content-Type: text/event-stream"));
  EXPECT_FALSE(has(c->Buffer, "data: 2"));
  // The backend sends the second event only now.
  EXPECT_EQ(p.Do("GET /api/next?n=2 HTTP/1.1\r\nHost: x\r\n\r\n").Body, "sent to 1");
  ASSERT_TRUE(c->ReadUntil([](const std::string& buf) { return has(buf, "data: 2\n\n"); }, 10s)) << c->Buffer;
  // The client leaves: the backend's stream goes too.
  c->Abort();
  std::string sent;
  // The departure takes time to travel: the server's watching read fails, OnDone fires, and the
  // exchange closes its socket to the target. Hence up to 200 tries, 10 ms apart.
  for (int i = 0; i < 200 && sent != "sent to 0"; ++i) {
    std::this_thread::sleep_for(10ms);
    sent = p.Do("GET /api/next?n=3 HTTP/1.1\r\nHost: x\r\n\r\n").Body;
  }
  EXPECT_EQ(sent, "sent to 0");
}

TEST(Proxy, TunnelsAWebSocket) {
  Backend b;
  Proxied p({{"/ws", b.URL()}});
  auto c = dial(p.srv->Port());
  EXPECT_FALSE(c->Send(
      "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  ASSERT_TRUE(c->ReadUntil([](const std::string& buf) { return has(buf, "\r\n\r\n"); }, 10s)) << c->Buffer;
  EXPECT_TRUE(c->Buffer.starts_with("HTTP/1.1 101 ")) << c->Buffer;
  // This value is computed from the request's key, so the key reached the backend unchanged.
  EXPECT_TRUE(has(c->Buffer, "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")) << c->Buffer;
  c->Buffer.clear();
  for (std::string text : {"hello", "and again"}) {
    // A final text frame with the mask bit set, as clients must send, and the mask 1, 2, 3, 4.
    // Lengths below 126 fit in the second byte: "hello" gives 0x85.
    std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | text.size()), 1, 2, 3, 4};
    // The mask repeats every four bytes, so byte i is XORed with 1 + i % 4.
    for (size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ (1 + i % 4));
    EXPECT_FALSE(c->Send(frame));
    std::string want = std::string{static_cast<char>(0x81), static_cast<char>(text.size())} + text;
    // Equality, not a search: a stray byte in the tunnel would keep this from matching until the
    // time runs out.
    ASSERT_TRUE(c->ReadUntil([&](const std::string& buf) { return buf == want; }, 10s)) << c->Buffer;
    c->Buffer.clear();
  }
}

TEST(Proxy, AStoppedTargetGives502AndOneLogLine) {
  Backend b;
  int port = b.port;
  b.Stop();
  Proxied p({{"/api", "http://127.0.0.1:" + std::to_string(port)}});
  // The connect fails before the proxy reads any of the body, so the answer goes out with the body
  // unread.
  auto r = p.Do("POST /api/x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(r.Status, 502);
  EXPECT_EQ(r.Body, "502 Bad Gateway: the proxy target http://127.0.0.1:" + std::to_string(port) +
                        " failed: connect: connection refused\n");
  auto logs = p.Logs();
  // The proxy logs before it answers, so the line is already there when Do returns.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "POST /api/x -> http://127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  // An upgrade to it gets the same answer, and the server goes on.
  auto c = dial(p.srv->Port());
  EXPECT_FALSE(c->Send("GET /api/ws HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n"));
  // The connection was taken over before the connect failed, so the exchange writes this 502 as
  // raw bytes and then closes.
  EXPECT_TRUE(c->WaitClosed(10s));
  EXPECT_TRUE(c->Buffer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << c->Buffer;
  EXPECT_EQ(p.Do("GET /other HTTP/1.1\r\nHost: x\r\n\r\n").Status, 404);
}

}  // namespace
}  // namespace vorn::platform::http
