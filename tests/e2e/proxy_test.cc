// serve.proxy and serve.https through the built binary: a node backend
// behind the proxy, and a certificate made by openssl, read by a node client
// (testdata/http-client.mjs) that trusts only it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>

#include "tests/e2e/harness.h"

namespace vorn::e2e {
namespace {

using testing::HasSubstr;

// The first PATH entry holding an executable `name` wins; the bare name comes back when none does.
// An empty entry means the current directory: with PATH "/a::/b" the candidates are /a/name,
// ./name and /b/name, in that order.
std::string onPath(const std::string& name) {
  std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  // The bound is <= so that a trailing colon still yields its empty entry: for "/bin:" the second
  // round starts at 5, the string's size, where substr gives "" rather than throwing.
  for (size_t at = 0; at <= path.size();) {
    size_t colon = path.find(':', at);
    std::string dir = path.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    std::string file = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(file.c_str(), X_OK) == 0) return file;
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return name;
}

// The node backend of the proxy tests, on a port of its own.
struct Backend {
  Backend()
      : p(onPath("node"), {std::string(VORN_SOURCE_DIR) + "/internal/platform/http/testdata/backend.mjs"}, Options{}) {
    // The backend's first line is its port; waiting for the newline keeps atoi from reading half a
    // number. A constructor cannot hold an ASSERT, so a backend that prints nothing is only a
    // recorded failure and leaves port at 0.
    EXPECT_TRUE(p.WaitForOut("\n", 10s)) << p.Err();
    port = std::atoi(p.Out().c_str());
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }
  Process p;
  int port = 0;
};

// A served project with `config`; stopped (SIGINT) and reaped at the end.
struct Served {
  // Declared before p and so destroyed after it: the project stays on disk while ~Served waits for
  // the server to end.
  TempDir dir;
  int port = FreePort();
  std::unique_ptr<Process> p;

  explicit Served(const std::string& config) {
    dir.Write("src/index.ts", "console.log(1)\n");
    dir.Write("public/index.html", "<html><body>{{ livereload }}{{ js }}</body></html>\n");
    // `config` is pasted in under serve:, so its lines must come indented by two spaces: "  proxy:
    // ..." becomes serve.proxy. The file has to be written before the process below starts and
    // reads it.
    dir.Write(".vorn.yml", "serve:\n  port: " + std::to_string(port) + "\n" + config);
    p = std::make_unique<Process>(VornBinary(), std::vector<std::string>{"--serve", "src/index.ts"},
                                  Options{.cwd = dir.Path()});
  }
  ~Served() {
    p->Signal(SIGINT);
    p->Wait(10s);
  }
  bool Up() { return p->WaitForErr("vorn :: Serving on", 15s); }
  // The client's lines for the named checks.
  std::string Client(const std::string& scheme, const std::string& ca, std::vector<std::string> checks) {
    // The client takes its base URL, the certificate to trust ("-" over plain http) and then the
    // checks; the tests expect its lines in the order of `checks`.
    std::vector<std::string> args{std::string(VORN_SOURCE_DIR) + "/tests/e2e/testdata/http-client.mjs",
                                  scheme + "://localhost:" + std::to_string(port), ca};
    args.insert(args.end(), checks.begin(), checks.end());
    Process c(onPath("node"), args, Options{});
    auto r = c.Wait(30s);
    EXPECT_FALSE(r.timedOut);
    return r.out;
  }
};

TEST(ServeProxy, ForwardsEveryKindOfExchangeToTheBackend) {
  // Declared before the server, the backend is destroyed after it and is there for as long as
  // requests are forwarded.
  Backend b;
  Served s("  proxy:\n    /api: " + b.URL() + "\n");
  ASSERT_TRUE(s.Up()) << s.p->Err();
  std::string out = s.Client("http", "-", {"get", "post", "chunked", "events", "ws"});
  // The host is the backend's address although the client asked for localhost, and the posted body
  // is 5 * 1024 * 1024 = 5242880 bytes.
  EXPECT_EQ(out, "get: 200 /api/echo?q=1 host=127.0.0.1:" + std::to_string(b.port) +
                     " proto=http\n"
                     "post: 200 5242880\n"
                     "chunked: 200 chunked piece 0;piece 1;piece 2;\n"
                     "events: one by one\n"
                     "ws: 101 hello\n");
  // The Host guard stands before the proxy, and a proxied path that the
  // backend does not know is its 404, never the page.
  EXPECT_EQ(GetAt("127.0.0.1", s.port, "/api/echo", "evil.example").status, 403);
  auto r = Get(s.port, "/api/nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "backend: no such route");
}

TEST(ServeProxy, AStoppedBackendGives502AndOneLogLine) {
  // The test starts nothing on this port, so a connection to it is refused.
  int dead = FreePort();
  Served s("  proxy: {/api: 'http://127.0.0.1:" + std::to_string(dead) + "'}\n");
  ASSERT_TRUE(s.Up()) << s.p->Err();
  auto r = Get(s.port, "/api/users");
  EXPECT_EQ(r.status, 502);
  std::string target = "http://127.0.0.1:" + std::to_string(dead);
  EXPECT_EQ(r.body, "502 Bad Gateway: the proxy target " + target + " failed: connect: connection refused\n");
  // The log line and the response reach the test by different ways, so the line is waited for, not
  // expected to be there already.
  EXPECT_TRUE(s.p->WaitForErr("vorn :: Proxy error: GET /api/users -> " + target + ": connect: connection refused\n"))
      << s.p->Err();
  EXPECT_EQ(Get(s.port, "/").status, 200);
}

TEST(ServeProxy, ABadTargetStopsTheServerWithItsReason) {
  TempDir dir;
  dir.Write("src/index.ts", "console.log(1)\n");
  dir.Write("public/index.html", "<html></html>\n");
  dir.Write(".vorn.yml", "serve:\n  port: " + std::to_string(FreePort()) + "\n  proxy: {/api: 'localhost:3000'}\n");
  // RunVorn rather than Served: this server has to end by itself, and its exit status is part of
  // what is checked.
  auto r = RunVorn({"--serve", "src/index.ts"}, Options{.cwd = dir.Path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("vorn :: Server error: serve.proxy: proxy target localhost:3000: not an http:// URL\n"));
}

// A self-signed certificate for localhost made by openssl in dir.
bool makeCert(const TempDir& dir, const std::string& name) {
  // -nodes leaves the key without a passphrase, so nothing has to be typed to load it. The
  // subjectAltName covers localhost, the name Client connects to.
  Process p(onPath("openssl"),
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
             "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
             dir / (name + ".key"), "-out", dir / (name + ".pem")},
            Options{});
  return p.Wait(30s).status == 0;
}

TEST(ServeHTTPS, ServesThePageTheStreamAndTheProxyOverTLS) {
  Backend b;
  TempDir certs;
  ASSERT_TRUE(makeCert(certs, "dev"));
  Served s("  https: {cert: " + certs / "dev.pem" + ", key: " + certs / "dev.key" + "}\n  proxy: {/api: '" + b.URL() +
           "'}\n");
  ASSERT_TRUE(s.Up()) << s.p->Err();
  EXPECT_THAT(s.p->Err(), HasSubstr("vorn :: Serving on https://localhost:" + std::to_string(s.port) + "\n"));
  std::string out = s.Client("https", certs / "dev.pem", {"page", "livereload", "get", "ws"});
  EXPECT_EQ(out,
            "page: 200 with script\n"
            "livereload: retry: 1000\n"
            "get: 200 /api/echo?q=1 host=127.0.0.1:" +
                std::to_string(b.port) +
                " proto=https\n"
                "ws: 101 hello\n");
}

TEST(ServeHTTPS, AKeyOfAnotherCertificateExitsWithALine) {
  TempDir certs;
  // Both pairs are made the same way with the same subject, so the mix of a's certificate and b's
  // key is the one thing wrong.
  ASSERT_TRUE(makeCert(certs, "a") && makeCert(certs, "b"));
  TempDir dir;
  dir.Write("src/index.ts", "console.log(1)\n");
  dir.Write("public/index.html", "<html></html>\n");
  dir.Write(".vorn.yml", "serve:\n  port: " + std::to_string(FreePort()) + "\n  https:\n    cert: " + certs / "a.pem" +
                             "\n    key: " + certs / "b.key" + "\n");
  auto r = RunVorn({"--serve", "src/index.ts"}, Options{.cwd = dir.Path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("vorn :: Server error: https: the key " + certs / "b.key" +
                               " does not belong to the certificate " + certs / "a.pem" + "\n"));
  EXPECT_THAT(r.err, testing::Not(HasSubstr("Serving on")));
  // A missing file is named as such.
  dir.Write(".vorn.yml", "serve:\n  port: " + std::to_string(FreePort()) +
                             "\n  https: {cert: none.pem, key: " + certs / "a.key" + "}\n");
  r = RunVorn({"--serve", "src/index.ts"}, Options{.cwd = dir.Path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("https: the certificate none.pem cannot be read: no such file or directory\n"));
}

}  // namespace
}  // namespace vorn::e2e
