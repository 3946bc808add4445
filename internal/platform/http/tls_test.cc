// TLS with a certificate that openssl makes for the test, read back by
// node trusting it as its one CA.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <mutex>
#include <thread>

#include "internal/platform/http/testing/testing.h"

extern char** environ;

namespace vorn::platform::http {
namespace {

using namespace std::chrono_literals;

// Runs argv with a bound on its time; its standard output, or "" when it
// failed or ran over.
std::string run(std::vector<std::string> args, std::chrono::seconds limit = 20s) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  bool started = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd p{out[0], POLLIN, 0};
  while (started && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 100) <= 0) continue;
    char b[4096];
    ssize_t n = ::read(out[0], b, sizeof b);
    if (n <= 0) break;
    text.append(b, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (!started) return "";
  ::kill(pid, SIGKILL);  // harmless when it has ended; bounds one that has not
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

// A self-signed certificate for localhost and 127.0.0.1, and its key.
struct Cert {
  Cert() {
    dir = testing::TempDir();
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    made = !run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                 "-keyout", key, "-out", cert})
                .empty() ||
           ::access(cert.c_str(), R_OK) == 0;
    EXPECT_TRUE(made) << "openssl could not make a certificate";
  }
  std::string dir, cert, key;
  bool made = false;
};

// node fetching `path` over https with only `ca` trusted; prints the
// status, then the body as it arrives, stopping after `until` is seen.
std::string fetch(int port, const std::string& ca, const std::string& path, const std::string& until = "") {
  // No process.exit: it may drop output still on its way into the pipe;
  // node ends by itself once the request is over.
  std::string js = R"(
const [port, ca, path, until] = process.argv.slice(1);
const req = require('https').get({ host: '127.0.0.1', servername: 'localhost', port, path, agent: false,
                                   ca: require('fs').readFileSync(ca) }, (res) => {
  process.stdout.write(res.statusCode + ' ' + res.headers['content-type'] + '\n');
  let seen = '';
  res.on('data', (d) => { seen += d; process.stdout.write(d); if (until && seen.includes(until)) req.destroy(); });
});
req.on('error', (e) => { if (!req.destroyed || e.code !== 'ECONNRESET') console.log('error ' + e.code); });
)";
  return run({"node", "-e", js, std::to_string(port), ca, path, until});
}

TEST(TLS, ServesFilesAndStreamsToAClientThatTrustsTheCertificate) {
  Cert c;
  ASSERT_TRUE(c.made);
  std::string big(300 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  testing::WriteFileText(c.dir + "/big.txt", big);
  std::mutex mu;
  std::vector<std::shared_ptr<ResponseWriter>> streams;
  auto srv = Server::Listen("127.0.0.1:0", [&](ResponseWriter& w, const Request& r) {
    if (r.Path == "/events") {
      w.Header().Set("Content-Type", "text/event-stream");
      auto kept = w.Retain();
      EXPECT_FALSE(kept->Write(std::string("data: ") + (r.TLS ? "over tls" : "plain") + "\n\n"));
      EXPECT_FALSE(kept->Flush());
      std::lock_guard lock(mu);
      streams.push_back(kept);
      return;
    }
    ServeFile(w, r, c.dir + "/big.txt");
  });
  ASSERT_TRUE(srv);
  ASSERT_FALSE((*srv)->UseTLS(c.cert, c.key));
  EXPECT_TRUE((*srv)->TLS());
  (*srv)->Start();
  int port = (*srv)->Port();

  // A file goes through the TLS stream (no sendfile there), whole.
  std::string got = fetch(port, c.cert, "/big.txt");
  EXPECT_TRUE(got == "200 text/plain; charset=utf-8\n" + big) << got.size() << " bytes: " << got.substr(0, 80);
  got = fetch(port, c.cert, "/events", "over tls");
  EXPECT_EQ(got, "200 text/event-stream\ndata: over tls\n\n");

  // A client that does not trust the certificate gets no answer, and one
  // that speaks plain HTTP to it is closed; the server goes on.
  auto other = Cert();
  EXPECT_EQ(fetch(port, other.cert, "/big.txt"), "error DEPTH_ZERO_SELF_SIGNED_CERT\n");
  auto plain = RawConn::Dial("127.0.0.1", port);
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE((*plain)->WaitClosed(5s));
  EXPECT_FALSE((*plain)->Buffer.starts_with("HTTP/1.1 200"));
  EXPECT_EQ(fetch(port, c.cert, "/events", "over tls"), "200 text/event-stream\ndata: over tls\n\n");
  (*srv)->Shutdown();
}

TEST(TLS, BadFilesAreNamed) {
  Cert a, b;
  ASSERT_TRUE(a.made && b.made);
  testing::WriteFileText(a.dir + "/junk.pem", "not a certificate\n");
  auto srv = Server::Listen("127.0.0.1:0", [](ResponseWriter& w, const Request&) { (void)w.Write("x"); });
  ASSERT_TRUE(srv);
  struct Case {
    std::string cert, key, error;
  } cases[] = {
      {a.dir + "/none.pem", a.key,
       "https: the certificate " + a.dir + "/none.pem cannot be read: no such file or directory"},
      {a.cert, a.dir + "/none.pem", "https: the key " + a.dir + "/none.pem cannot be read: no such file or directory"},
      {a.dir + "/junk.pem", a.key, "https: the certificate " + a.dir + "/junk.pem holds no PEM certificate"},
      {a.cert, a.dir + "/junk.pem", "https: the key " + a.dir + "/junk.pem holds no PEM private key"},
      {a.cert, b.key, "https: the key " + b.key + " does not belong to the certificate " + a.cert},
  };
  for (const auto& c : cases) {
    Error err = (*srv)->UseTLS(c.cert, c.key);
    EXPECT_EQ(err.Text(), c.error);
  }
  EXPECT_FALSE((*srv)->TLS());
}

}  // namespace
}  // namespace vorn::platform::http
