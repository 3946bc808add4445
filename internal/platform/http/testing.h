// Fixtures shared by this folder's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/platform/http/http.h"

namespace vorn::platform::http::testing {

// A fresh directory, removed with its contents when the test binary ends.
inline std::string TempDir() {
  // The function-local static is built on the first call and destroyed at normal program exit,
  // when its destructor deletes the directories; a run that ends by a signal or abort leaves them
  // in /tmp.
  struct Made {
    std::vector<std::string> dirs;
    ~Made() {
      for (const auto& d : dirs) std::filesystem::remove_all(d);
    }
  };
  static Made made;
  // mkdtemp writes the chosen name over the X's, so this must be a writable array; the returned
  // pointer refers to it, and returning a std::string copies the name out before the array goes
  // away.
  char tmpl[] = "/tmp/vorn-http-XXXXXX";
  char* d = ::mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  if (!d) return "";
  made.dirs.push_back(d);
  return d;
}

inline void WriteFileText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A server on an ephemeral loopback port.
struct Serving {
  explicit Serving(Handler h, int threads = 0) {
    auto s = Server::Listen("127.0.0.1:0", std::move(h), threads);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    // On a failed Listen the test is marked failed but goes on, with srv null and Port() giving 0.
    if (s) {
      srv = *s;
      srv->Start();
    }
  }
  ~Serving() {
    if (srv) srv->Shutdown();
  }
  int Port() const { return srv ? srv->Port() : 0; }
  ClientResponse Do(const std::string& raw) {
    auto r = RoundTrip(Port(), raw);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text()) << " for " << raw;
    return r ? *r : ClientResponse{};
  }
  ClientResponse Get(const std::string& target, const std::string& extra = "") {
    // The blank line that ends the headers is appended right after extra, so extra must be empty
    // or whole header lines, each with its own "\r\n".
    return Do("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n");
  }
  std::shared_ptr<Server> srv;
};

}  // namespace vorn::platform::http::testing
