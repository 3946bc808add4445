// Where the development server listens and whom it answers: --port,
// --host and serve.host, serve.allowedHosts, and the LAN addresses it names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <regex>

#include "tests/e2e/harness.h"

namespace vorn::e2e {
namespace {

using testing::HasSubstr;

// A served project; the server is stopped (SIGINT) and reaped at the end.
struct Served {
  // Declared before p and so destroyed after it: the directory outlasts the Process running in it.
  TempDir dir;
  std::unique_ptr<Process> p;

  // An empty config writes no .vorn.yml at all. The constructor returns once the process is
  // started, not once it listens, so call Up() before any request.
  Served(const std::string& config, const std::vector<std::string>& options) {
    dir.Write("src/index.ts", "console.log(1)\n");
    dir.Write("public/index.html", "<html>{{ js }}</html>\n");
    if (!config.empty()) dir.Write(".vorn.yml", config);
    std::vector<std::string> args{"--serve"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("src/index.ts");
    p = std::make_unique<Process>(VornBinary(), args, Options{.cwd = dir.Path()});
  }
  // The signal has to come first; Wait alone would sit out its limit and then kill the server.
  ~Served() {
    p->Signal(SIGINT);
    p->Wait(10s);
  }
  bool Up() { return p->WaitForErr("vorn :: Serving on", 15s); }
};

TEST(Listen, PortAndHostOptionsWinOverTheFile) {
  int filePort = FreePort(), port = FreePort();
  // With equal ports the last request, meant to find filePort closed, would reach the running
  // server.
  ASSERT_NE(filePort, port);
  Served s("serve:\n  port: " + std::to_string(filePort) + "\n  host: 0.0.0.0\n",
           {"--port", std::to_string(port), "--host", "127.0.0.1"});
  ASSERT_TRUE(s.Up()) << s.p->Out() << s.p->Err();
  EXPECT_THAT(s.p->Err(), HasSubstr("vorn :: Serving on http://127.0.0.1:" + std::to_string(port) + "\n"));
  EXPECT_THAT(s.p->Err(), testing::Not(HasSubstr("On the network")));
  EXPECT_EQ(GetAt("127.0.0.1", port, "/").status, 200);
  EXPECT_EQ(GetAt("127.0.0.2", port, "/").status, 0) << "bound to 127.0.0.1 alone";
  EXPECT_EQ(GetAt("127.0.0.1", filePort, "/").status, 0) << "the file's port is overridden";
}

TEST(Listen, LocalhostIsLoopbackOnBothFamilies) {
  int port = FreePort();
  Served s("serve: {host: localhost, port: " + std::to_string(port) + "}\n", {});
  ASSERT_TRUE(s.Up()) << s.p->Out() << s.p->Err();
  EXPECT_THAT(s.p->Err(), HasSubstr("vorn :: Serving on http://localhost:" + std::to_string(port) + "\n"));
  EXPECT_EQ(GetAt("127.0.0.1", port, "/").status, 200);
  EXPECT_EQ(GetAt("127.0.0.2", port, "/").status, 0);
  // ::1 where the machine has IPv6 loopback (a bind to it tells).
  int probe = socket(AF_INET6, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one and the bind depends on the address alone.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) close(probe);
  if (v6) EXPECT_EQ(GetAt("::1", port, "/").status, 200);
}

TEST(Listen, EveryInterfaceByDefaultWithTheNetworkAddressesNamed) {
  int port = FreePort();
  Served s("port: " + std::to_string(port) + "\n", {});
  ASSERT_TRUE(s.Up()) << s.p->Out() << s.p->Err();
  // The counterpart of the checks above: an answer here shows the bind is wider than 127.0.0.1.
  EXPECT_EQ(GetAt("127.0.0.2", port, "/").status, 200);
  // Every LAN address named after the start-up line answers.
  ASSERT_TRUE(s.p->WaitFor([](auto&, auto& err) { return err.find("Serving on") != std::string::npos; }, 1s));
  // The regex iterators below point into this string, so it must be a named copy that outlives the
  // loop.
  std::string err = s.p->Err();
  std::regex lan("On the network: http://([0-9.]+):" + std::to_string(port) + "\n");
  // A machine without a LAN address gives no match, and the loop passes without a request.
  for (std::sregex_iterator i(err.begin(), err.end(), lan), end; i != end; ++i) {
    EXPECT_GT(i->position(), err.find("Serving on")) << err;
    EXPECT_EQ(GetAt((*i)[1], port, "/").status, 200) << (*i)[1];
  }
}

TEST(Listen, AllowedHostsAdmitsNamedHosts) {
  struct Case {
    std::string config;
    std::vector<std::pair<std::string, int>> hosts;  // Host header, status
  } cases[] = {
      {"", {{"mybox.local", 403}, {"localhost", 200}, {"192.168.1.20:80", 200}}},
      {"serve:\n  allowedHosts: [mybox.local, .dev.test]\n",
       {{"mybox.local:1234", 200},
        {"MyBox.Local", 200},
        {"dev.test", 200},
        {"app.dev.test", 200},
        {"other.test", 403}}},
      {"allowedHosts: true\n", {{"anything.example", 200}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    int port = FreePort();
    // The port line is appended to the config, so a non-empty config must end in a newline and
    // leave the port key at top level.
    Served s(c.config + "port: " + std::to_string(port) + "\n", {});
    ASSERT_TRUE(s.Up()) << s.p->Out() << s.p->Err();
    for (const auto& [host, status] : c.hosts) EXPECT_EQ(GetAt("127.0.0.1", port, "/", host).status, status) << host;
  }
}

}  // namespace
}  // namespace vorn::e2e
