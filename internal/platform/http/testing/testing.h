// Test support for HTTP: a recording ResponseWriter for handler tests, a
// raw client over a socket that shows the bytes a server sends, and a server
// on an ephemeral port. Linked only by tests (vorn_http_testing).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/testing/testing.h"

namespace vorn::platform::http {

// A writer that records everything, for handler tests.
class ResponseRecorder : public ResponseWriter {
 public:
  explicit ResponseRecorder(bool canFlush = true) : canFlush_(canFlush) {}
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  Error WriteFile(std::shared_ptr<File> file, uint64_t offset, uint64_t length) override;
  Error WriteShared(std::shared_ptr<const std::string> owner, std::string_view data) override;
  bool CanFlush() const override { return canFlush_; }
  Error Flush() override;
  uint64_t Buffered() const override { return 0; }
  std::shared_ptr<ResponseWriter> Retain() override;
  void OnDone(std::function<void()> fn) override;
  void Close() override;

  int Status() const;
  std::string Body() const;
  Headers HeaderSnapshot() const;
  int Flushes() const;
  bool Retained() const;
  // Raises the done signal as a departing client would.
  void Hangup();

 private:
  mutable std::mutex mu_;
  bool canFlush_;
  int status_ = 0;
  Headers header_;
  std::string body_;
  int flushes_ = 0;
  bool retained_ = false;
  bool done_ = false;
  std::vector<std::function<void()>> onDone_;
};

struct ClientResponse {
  int Status = 0;
  Headers Header;
  std::string Body;
};

// One TCP connection to a loopback server, read with deadlines.
class RawConn {
 public:
  static Result<std::unique_ptr<RawConn>> Dial(const std::string& host, int port);
  ~RawConn();
  Error Send(std::string_view data);
  // Reads until done(Buffer) holds; false on the deadline or end of stream.
  bool ReadUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout);
  // Reads until the server closes; false on the deadline.
  bool WaitClosed(std::chrono::milliseconds timeout);
  bool Closed() const { return eof_; }
  // Closes with a reset.
  void Abort();
  // Ends the sending side; the server reads end of stream.
  void CloseWrite();

  std::string Buffer;  // every byte read so far

 private:
  RawConn() = default;
  int fd_ = -1;
  bool eof_ = false;
};

// Parses one response at the start of raw; returns the bytes it took, 0
// while incomplete.
size_t ParseResponse(std::string_view raw, bool head, ClientResponse* out);

// Sends one raw request and reads one response.
Result<ClientResponse> RoundTrip(int port, const std::string& request,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                                 const std::string& host = "127.0.0.1");

}  // namespace vorn::platform::http

namespace vorn::platform::http::testing {

// A fresh directory, removed with its contents when the test binary ends.
inline std::string TempDir() {
  static std::vector<std::unique_ptr<testutil::TempDir>> made;
  made.push_back(std::make_unique<testutil::TempDir>("http"));
  return made.back()->Path();
}

inline void WriteFileText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A server on an ephemeral loopback port.
struct Serving {
  explicit Serving(Handler h, int threads = 0) {
    auto s = Server::Listen("127.0.0.1:0", std::move(h), threads);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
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
    return Do("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n");
  }
  std::shared_ptr<Server> srv;
};

}  // namespace vorn::platform::http::testing
