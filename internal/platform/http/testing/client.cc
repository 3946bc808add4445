// A small blocking client over a raw socket, for tests that need to see the
// bytes a server sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/http/testing/testing.h"

namespace vorn::platform::http {

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<RawConn>> RawConn::Dial(const std::string& host, int port) {
  // The host is a numeric address, since inet_pton resolves no names; a colon, as in "::1",
  // selects IPv6.
  bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errors::SystemError("socket", "", errno));
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    // Saved first because close may overwrite errno, and the error should tell why connect failed.
    int err = errno;
    ::close(fd);
    return Fail(errors::SystemError("dial", host, err));
  }
  auto c = std::unique_ptr<RawConn>(new RawConn);
  c->fd_ = fd;
  return c;
}

Error RawConn::Send(std::string_view data) {
  while (!data.empty()) {
    // With MSG_NOSIGNAL a peer that has gone away gives EPIPE here, where a SIGPIPE would by
    // default end the whole test binary.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::SystemError("write", "", errno);
    }
    // send may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool RawConn::ReadUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate sees bytes left from earlier calls before anything is read, so a condition that
  // already holds returns true even with a zero timeout or after end of stream.
  while (!done(Buffer)) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // This test also keeps a negative value from poll, which would take it as no time limit. The
    // cast drops fractions, so less than one millisecond left counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A receive error such as a reset is recorded like an orderly end of stream, so Closed()
      // does not tell the two apart. The next pass tries the predicate once more and then returns
      // false.
      eof_ = true;
      continue;
    }
    Buffer.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool RawConn::WaitClosed(std::chrono::milliseconds timeout) {
  // The predicate never holds, so only the end of the stream, the deadline or a failed poll stops
  // the reading; what arrives meanwhile is still kept in Buffer.
  ReadUntil([](const std::string&) { return false; }, timeout);
  return eof_;
}

void RawConn::Abort() {
  // A reset, as a browser tab that is killed leaves it.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  // Keeps the destructor from closing the same number again, which may by then belong to another
  // descriptor.
  fd_ = -1;
}

void RawConn::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

// Works from the start of raw on each call and keeps no state between calls, so a caller can retry
// with a longer buffer. The result is built in a local and moved to out only once the response is
// complete; a return of 0 leaves out untouched.
size_t ParseResponse(std::string_view raw, bool head, ClientResponse* out) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  ClientResponse r;
  std::string_view lines = raw.substr(0, end);
  auto eol = lines.find("\r\n");
  std::string_view status = lines.substr(0, eol);
  // "HTTP/1.1 200" is 12 characters long, with the three status digits at offset 9.
  if (status.size() < 12) return 0;
  r.Status = std::atoi(std::string(status.substr(9, 3)).c_str());
  // Each pass first drops the line before it, so the status line goes on the first one. With eol
  // at npos the line just handled was the last.
  while (eol != std::string_view::npos) {
    lines.remove_prefix(eol + 2);
    eol = lines.find("\r\n");
    std::string_view line = lines.substr(0, eol);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.Header.Add(line.substr(0, colon), value);
  }
  size_t pos = end + 4;
  // These responses end at the blank line whatever their headers say; an answer to HEAD may state
  // a Content-Length for a body that is not sent.
  bool noBody = head || r.Status / 100 == 1 || r.Status == 204 || r.Status == 304;
  if (noBody) {
  } else if (r.Header.Get("Transfer-Encoding") == "chunked") {
    for (;;) {
      auto le = raw.find("\r\n", pos);
      if (le == std::string_view::npos) return 0;
      // The size is hexadecimal and strtoull stops at the first other character, so "1a;x" gives
      // 26 and a chunk extension is ignored.
      size_t n = std::strtoull(std::string(raw.substr(pos, le - pos)).c_str(), nullptr, 16);
      pos = le + 2;
      if (n == 0) {
        if (raw.size() < pos + 2) return 0;
        pos += 2;
        break;
      }
      // The 2 is the line break after the chunk data. For "5\r\nhello\r\n" at position 0, pos is 3
      // here and n is 5, so 10 bytes are needed and pos moves on to 10.
      if (raw.size() < pos + n + 2) return 0;
      r.Body.append(raw.substr(pos, n));
      pos += n + 2;
    }
  } else if (r.Header.Has("Content-Length")) {
    size_t n = std::strtoull(r.Header.Get("Content-Length").c_str(), nullptr, 10);
    if (raw.size() < pos + n) return 0;
    r.Body = std::string(raw.substr(pos, n));
    pos += n;
  } else {
    return 0;  // delimited by closing; the caller takes what is there at EOF
  }
  *out = std::move(r);
  // The count covers headers and body, so bytes beyond it belong to whatever follows on the
  // connection.
  return pos;
}

Result<ClientResponse> RoundTrip(int port, const std::string& request, std::chrono::milliseconds timeout,
                                 const std::string& host) {
  auto c = RawConn::Dial(host, port);
  if (!c) return Fail(c.error());
  if (Error err = (*c)->Send(request)) return Fail(err);
  bool head = request.starts_with("HEAD ");
  ClientResponse r;
  // The whole buffer is parsed again after each read; r is filled by the pass that finds a
  // complete response.
  bool ok = (*c)->ReadUntil([&](const std::string& b) { return ParseResponse(b, head, &r) > 0; }, timeout);
  if (!ok) {
    if ((*c)->Closed()) {
      // A body delimited by closing the connection.
      auto& b = (*c)->Buffer;
      auto end = b.find("\r\n\r\n");
      if (end != std::string::npos) {
        // Only the header block is passed, with head set, so that parsing finishes at the blank
        // line and fills in the status and headers; the body is then everything after it.
        ParseResponse(b.substr(0, end + 4) + "", true, &r);
        r.Body = b.substr(end + 4);
        return r;
      }
    }
    return Fail(Errorf("no complete response within %lld ms; got %zu bytes", static_cast<long long>(timeout.count()),
                       (*c)->Buffer.size()));
  }
  return r;
}

}  // namespace vorn::platform::http
