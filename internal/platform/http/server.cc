// Connections: Beast parses each request head (and body) from the bytes
// that one read loop gathers; the handler runs on the connection's strand;
// the response's pieces then leave through a chain of asynchronous writes
// on that strand, file ranges by sendfile(2) where the transport allows.
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/platform/http/http.h"
#include "internal/platform/http/internal.h"
#include "internal/platform/http/transport.h"

namespace vorn::platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using internal::Strand;

namespace {

constexpr size_t kChunk = 64 * 1024;                   // bytes per buffered write
constexpr size_t kReadSize = 16 * 1024;                // bytes per read
constexpr size_t kHeaderLimit = 64 * 1024;             // request line and fields
constexpr uint64_t kBodyLimit = 1 << 20;               // bodies not streamed are read and dropped
constexpr auto kLingerTime = std::chrono::seconds(1);  // draining a rejected request before the close

class Conn;

}  // namespace

struct Server::Core {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  // The acceptor is not safe for concurrent use: its completions and its
  // closing in Shutdown run on this strand, one at a time.
  net::strand<net::io_context::executor_type> acceptStrand = net::make_strand(ioc);
  Handler handler;
  std::function<bool(const Request&)> streams;
  std::shared_ptr<net::ssl::context> tls;
  int threads = 2;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> pool;
  std::atomic<int> connections{0};
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::vector<std::weak_ptr<Conn>> live;
  int port = 0;
  std::atomic<int64_t> headerTimeoutMs{kHeaderTimeout.count()};
};

bool Request::Upgrade() const {
  for (const auto& v : Header.Values("Connection")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (token.size() == 7 && std::equal(token.begin(), token.end(), "upgrade", [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
          }))
        return Header.Has("Upgrade");
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

namespace {

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string headerSafe(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

// What Response::Next hands the connection besides its bytes.
struct Output {
  std::shared_ptr<File> file;  // a file range to send after the bytes
  uint64_t offset = 0;
  uint64_t length = 0;
  bool finish = false;  // the response is complete
  bool keepAlive = false;
};

// A piece of a body: text of its own, a range of a file, or a range of
// bytes that someone else holds (shared).
struct Piece {
  std::string data;
  std::shared_ptr<File> file;
  std::shared_ptr<const std::string> owner;
  std::string_view shared;  // within *owner
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t size() const { return file || owner ? length : data.size(); }
};

class Response;

std::string remoteText(const tcp::socket& sock) {
  beast::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Server::Core> core, tcp::socket sock)
      : core_(std::move(core)), strand_(net::make_strand(core_->ioc)), timer_(strand_) {
    core_->connections++;
    beast::error_code ignored;
    sock.native_non_blocking(true, ignored);  // send and sendfile must never block the pool
    remote_ = remoteText(sock);
    tls_ = core_->tls != nullptr;
    transport_ = tls_ ? internal::NewTLSTransport(std::move(sock), strand_, *core_->tls)
                      : internal::NewPlainTransport(std::move(sock), strand_);
  }
  ~Conn() { core_->connections--; }

  void Run();

  // Posts work onto this connection's strand unless the server stopped.
  template <class F>
  void Post(F&& f) {
    if (core_->stopped) return;
    net::post(strand_, std::forward<F>(f));
  }

  void CloseNow();
  void Pump();
  void StartWatch();
  void Finished(bool keepAlive);
  void ReadBody(std::function<void(Error, std::string, bool)> fn);
  std::shared_ptr<RawStream> Hijack();
  void RawRead(std::function<void(Error, std::string)> fn);
  void RawWrite(std::string data, std::function<void(Error)> fn);

  std::shared_ptr<Server::Core> core_;
  Strand strand_;

 private:
  enum class Scan { More, Complete, Bad, TooLong };
  // What the bytes read next are for.
  enum class Phase {
    Header,    // a request head
    Drop,      // a body read before the handler and dropped
    Body,      // a body streamed to the handler
    Handling,  // none: the response is under way (read only to notice the client leaving)
    Raw,       // the handler's, after Hijack
  };

  void readRequest();
  void readMore();
  void onData(const beast::error_code& ec);
  void advance();
  Scan scanHeader();
  void onHeader();
  void dropBody();
  void deliverBody();
  bool bodyStep(std::string* piece, beast::error_code* ec);
  void bodyFailed(const beast::error_code& ec);
  void callHandler(Request r);
  void reject(int status, std::string_view text);
  void lingerClose();
  void arm(std::chrono::steady_clock::duration d);
  bool sendFile(Output op);
  void sendContinue();
  void rawFlush();

  std::unique_ptr<internal::Transport> transport_;
  std::string remote_;
  bool tls_ = false;
  net::steady_timer timer_;
  uint64_t timerGen_ = 0;  // a timer handler from an earlier arming does nothing
  Phase phase_ = Phase::Header;
  size_t scanned_ = 0;  // header bytes already checked
  beast::flat_buffer buf_;
  std::array<char, kReadSize> in_;  // what the one outstanding read fills
  bool reading_ = false;
  bool draining_ = false;  // after a rejection: bytes are read and dropped
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request pending_;  // the request whose body is being dropped
  std::shared_ptr<Response> resp_;
  bool writing_ = false;
  bool closed_ = false;
  bool watching_ = false;   // a retained response: reads notice the client leaving
  bool bodyDone_ = true;    // the request's body has been read whole
  bool expect100_ = false;  // the client waits for "100 Continue" before its body
  std::function<void(Error, std::string, bool)> bodyWaiter_;
  std::function<void(Error, std::string)> rawWaiter_;
  std::deque<std::pair<std::string, std::function<void(Error)>>> rawOut_;
  std::string out_;  // the outgoing bytes, reused for every write
  std::string continue_;
};

class Body : public BodyReader {
 public:
  explicit Body(std::shared_ptr<Conn> c) : conn_(std::move(c)) {}
  void Read(std::function<void(Error, std::string, bool)> fn) override {
    auto c = conn_;
    if (c->core_->stopped) return fn(Error("http: server closed"), "", true);
    net::post(c->strand_, [c, fn = std::move(fn)]() mutable { c->ReadBody(std::move(fn)); });
  }

 private:
  std::shared_ptr<Conn> conn_;
};

class Raw : public RawStream {
 public:
  explicit Raw(std::shared_ptr<Conn> c) : conn_(std::move(c)) {}
  ~Raw() override { Close(); }
  void Read(std::function<void(Error, std::string)> fn) override {
    auto c = conn_;
    net::post(c->strand_, [c, fn = std::move(fn)]() mutable { c->RawRead(std::move(fn)); });
  }
  void Write(std::string data, std::function<void(Error)> fn) override {
    auto c = conn_;
    net::post(c->strand_, [c, data = std::move(data), fn = std::move(fn)]() mutable {
      c->RawWrite(std::move(data), std::move(fn));
    });
  }
  void Close() override {
    auto c = conn_;
    net::post(c->strand_, [c] { c->CloseNow(); });
  }

 private:
  std::shared_ptr<Conn> conn_;
};

class Response : public ResponseWriter, public std::enable_shared_from_this<Response> {
 public:
  Response(std::shared_ptr<Conn> conn, bool head, bool http10, bool keepAlive)
      : conn_(std::move(conn)), head_(head), http10_(http10), keepAlive_(keepAlive) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    std::lock_guard lock(mu_);
    if (status_ == 0) status_ = status;
  }

  Error Write(std::string_view data) override {
    Piece p;
    p.data.assign(data);
    return add(std::move(p));
  }

  Error WriteFile(std::shared_ptr<File> file, uint64_t offset, uint64_t length) override {
    Piece p;
    p.file = std::move(file);
    p.offset = offset;
    p.length = length;
    return add(std::move(p));
  }

  Error WriteShared(std::shared_ptr<const std::string> owner, std::string_view data) override {
    Piece p;
    p.owner = std::move(owner);
    p.shared = data;
    p.length = data.size();
    return add(std::move(p));
  }

  bool CanFlush() const override { return true; }

  Error Flush() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error("http: connection has been closed");
      if (status_ == 0) status_ = 200;
      flushRequested_ = true;
      sendable_ = queue_.size();
    }
    kick();
    return {};
  }

  uint64_t Buffered() const override {
    std::lock_guard lock(mu_);
    return buffered_;
  }

  std::shared_ptr<ResponseWriter> Retain() override {
    std::lock_guard lock(mu_);
    retained_ = true;
    return shared_from_this();
  }

  void OnDone(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    if (done_) {
      lock.unlock();
      fn();
      return;
    }
    onDone_.push_back(std::move(fn));
  }

  void Close() override {
    auto c = conn_;
    c->Post([c] { c->CloseNow(); });
  }

  void Finish() override {
    {
      std::lock_guard lock(mu_);
      if (closed_ || ended_) return;
      ended_ = true;
      if (status_ == 0) status_ = 200;
      sendable_ = queue_.size();
    }
    kick();
  }

  void OnDrained(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (!done_ && buffered_ > 0) {
        drained_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  std::shared_ptr<RawStream> Hijack() override {
    {
      std::lock_guard lock(mu_);
      if (headSent_ || closed_ || hijacked_) return nullptr;
      hijacked_ = true;
    }
    return conn_->Hijack();
  }

  bool Hijacked() const {
    std::lock_guard lock(mu_);
    return hijacked_;
  }

  // The handler has returned.
  void HandlerReturned() {
    bool watch;
    {
      std::lock_guard lock(mu_);
      if (hijacked_) return;
      watch = retained_;
      if (!retained_) {
        ended_ = true;
        if (status_ == 0) status_ = 200;
        sendable_ = queue_.size();
      }
    }
    if (watch) conn_->StartWatch();
    kick();
  }

  // Called on the strand: fills `out` with the next bytes to write (the
  // head, text, file bytes read with pread) and, where the connection can
  // send a file itself (`sendFile`), names a file range to send after them.
  // `out` is the connection's own buffer, reused from response to response,
  // so a body costs no allocation of its size.
  void Next(std::string& out, bool sendFile, Output* op) {
    std::vector<std::function<void()>> drained;
    next(out, sendFile, op, &drained);
    for (auto& fn : drained) fn();
  }

  void next(std::string& out, bool sendFile, Output* op, std::vector<std::function<void()>>* drained) {
    std::lock_guard lock(mu_);
    *op = Output{};
    out.clear();
    if (closed_) return;
    if (!headSent_) {
      if (!flushRequested_ && !ended_) return;
      out = head();
      headSent_ = true;
    }
    uint64_t bodyBytes = 0;
    while (sendable_ > 0 && out.size() < kChunk) {
      Piece& p = queue_.front();
      if (p.file && !chunked_ && sendFile) {
        // The kernel copies it from the page cache to the socket.
        op->file = p.file;
        op->offset = p.offset;
        op->length = p.length;
        bodyBytes += p.length;
        queue_.pop_front();
        --sendable_;
        break;
      }
      if (p.owner) {
        copyShared(p, out, &bodyBytes);
      } else if (p.file) {
        if (!readFile(p, out, &bodyBytes)) {
          // The file shrank or failed under us; the promised length cannot
          // be kept, so the connection must end.
          op->finish = true;
          op->keepAlive = false;
          return;
        }
      } else {
        bodyBytes += p.data.size();
        if (chunked_) out += Sprintf("%zx\r\n", p.data.size());
        out += p.data;
        if (chunked_) out += "\r\n";
        p.length = 0;
      }
      if ((!p.file && !p.owner) || p.length == 0) {
        queue_.pop_front();
        --sendable_;
      }
    }
    buffered_ -= std::min(buffered_, bodyBytes);
    if (buffered_ == 0) drained->swap(drained_);
    if (out.empty() && !op->file && ended_ && queue_.empty()) {
      if (chunked_ && !trailerSent_) {
        trailerSent_ = true;
        out = "0\r\n\r\n";
        return;
      }
      op->finish = true;
      op->keepAlive = keepAlive_;
    }
  }

  // The response is over: fires the done callbacks once.
  void MarkDone(bool closed) {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mu_);
      if (closed) closed_ = true;
      if (done_) return;
      done_ = true;
      fns.swap(onDone_);
      for (auto& fn : drained_) fns.push_back(std::move(fn));
      drained_.clear();
      queue_.clear();
      buffered_ = 0;
    }
    for (auto& fn : fns) fn();
  }

  bool HeadSent() const {
    std::lock_guard lock(mu_);
    return headSent_;
  }

  // Replaces whatever the handler set by an error response (the handler
  // threw before sending anything).
  void ResetForError() {
    std::lock_guard lock(mu_);
    header_ = Headers();
    status_ = 0;
    queue_.clear();
    sendable_ = 0;
    buffered_ = 0;
    bodyLen_ = 0;
  }

 private:
  Error add(Piece p) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error("http: connection has been closed");
      if (status_ == 0) status_ = 200;
      if (head_ || !bodyAllowed(status_)) {
        bodyLen_ += p.size();  // counted for HEAD's Content-Length, never sent
        return {};
      }
      if (p.size() == 0) return {};
      bodyLen_ += p.size();
      buffered_ += p.size();
      queue_.push_back(std::move(p));
      if (headSent_) {
        // Already streaming: more output waits for the next flush.
      }
    }
    return {};
  }

  // Appends the next chunk of a shared piece to `out`, framed when chunked.
  void copyShared(Piece& p, std::string& out, uint64_t* bodyBytes) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(p.length, kChunk - std::min(kChunk - 1, out.size())));
    std::string_view part = p.shared.substr(static_cast<size_t>(p.offset), want);
    if (chunked_) out += Sprintf("%zx\r\n", part.size());
    out += part;
    if (chunked_) out += "\r\n";
    p.offset += part.size();
    p.length -= part.size();
    *bodyBytes += part.size();
  }

  // Appends the next chunk of a file piece to `out`, framed when chunked;
  // false when the file gave less than promised.
  bool readFile(Piece& p, std::string& out, uint64_t* bodyBytes) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(p.length, kChunk - std::min(kChunk - 1, out.size())));
    size_t frame = chunked_ ? Sprintf("%zx\r\n", want).size() : 0;
    size_t at = out.size();
    ssize_t n = 0;
    // Grown without zero-filling: the bytes are read straight over it.
    out.resize_and_overwrite(at + frame + want + (chunked_ ? 2 : 0), [&](char* buf, size_t len) {
      n = ::pread(p.file->Fd(), buf + at + frame, want, static_cast<off_t>(p.offset));
      if (n <= 0) return at;
      if (chunked_) {
        std::string size = Sprintf("%zx\r\n", static_cast<size_t>(n));
        size_t shift = frame - size.size();  // a shorter read has a shorter size line
        std::memmove(buf + at + size.size(), buf + at + frame, static_cast<size_t>(n));
        std::memcpy(buf + at, size.data(), size.size());
        std::memcpy(buf + at + size.size() + static_cast<size_t>(n), "\r\n", 2);
        return len - shift - (want - static_cast<size_t>(n));
      }
      return at + static_cast<size_t>(n);
    });
    if (n <= 0) return false;
    p.offset += static_cast<uint64_t>(n);
    p.length -= static_cast<uint64_t>(n);
    *bodyBytes += static_cast<uint64_t>(n);
    return true;
  }

  void kick() {
    auto c = conn_;
    c->Post([c] { c->Pump(); });
  }

  std::string head() {
    if (status_ == 0) status_ = 200;
    bool allowed = bodyAllowed(status_);
    if (!ended_) {
      // Streaming: the length is unknown.
      if (allowed && !head_ && !header_.Has("Content-Length")) {
        if (http10_) {
          keepAlive_ = false;
        } else {
          chunked_ = true;
          header_.Set("Transfer-Encoding", "chunked");
        }
      }
    } else if (allowed && !header_.Has("Content-Length") && !(head_ && bodyLen_ == 0)) {
      header_.Set("Content-Length", std::to_string(bodyLen_));
    }
    if (allowed && !header_.Has("Content-Type") && bodyLen_ > 0 && !queue_.empty() && !queue_.front().file)
      header_.Set("Content-Type", DetectContentType(queue_.front().data));
    if (!header_.Has("Date")) header_.Set("Date", FormatHTTPDate(::time(nullptr)));
    if (!header_.Has("Connection")) {
      if (!keepAlive_)
        header_.Set("Connection", "close");
      else if (http10_)
        header_.Set("Connection", "keep-alive");
    }
    std::string out = Sprintf("HTTP/1.%d %d %s\r\n", http10_ ? 0 : 1, status_, StatusText(status_).c_str());
    for (const auto& [name, value] : header_.All()) {
      out += headerSafe(name);
      out += ": ";
      out += headerSafe(value);
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  std::shared_ptr<Conn> conn_;
  const bool head_;
  const bool http10_;
  mutable std::mutex mu_;
  Headers header_;
  int status_ = 0;
  bool keepAlive_;
  bool retained_ = false;
  bool flushRequested_ = false;
  bool ended_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  bool trailerSent_ = false;
  bool closed_ = false;
  bool done_ = false;
  bool hijacked_ = false;
  std::vector<std::function<void()>> drained_;
  std::deque<Piece> queue_;
  size_t sendable_ = 0;
  uint64_t buffered_ = 0;
  uint64_t bodyLen_ = 0;
  std::vector<std::function<void()>> onDone_;
};

void Conn::Run() {
  {
    std::lock_guard lock(core_->mu);
    std::erase_if(core_->live, [](auto& w) { return w.expired(); });
    core_->live.push_back(weak_from_this());
  }
  net::dispatch(strand_, [self = shared_from_this()] {
    // The handshake counts against the head's time.
    self->arm(std::chrono::milliseconds(self->core_->headerTimeoutMs.load()));
    self->transport_->Handshake([self](const beast::error_code& ec) {
      if (ec) return self->CloseNow();
      self->readRequest();
    });
  });
}

// The head is gathered and checked here before Beast sees it: Beast waits
// for a CRLF CRLF that bare line feeds never give, and it then sees the whole
// head at once, so its verdict does not depend on how the bytes arrived.
void Conn::readRequest() {
  if (closed_) return;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(std::numeric_limits<uint64_t>::max());  // decided once the head says who reads the body
  scanned_ = 0;
  phase_ = Phase::Header;
  watching_ = false;
  bodyDone_ = true;
  expect100_ = false;
  arm(std::chrono::milliseconds(core_->headerTimeoutMs.load()));
  advance();
}

// (Re)arms the connection's one timer; when it fires the connection closes.
void Conn::arm(std::chrono::steady_clock::duration d) {
  uint64_t gen = ++timerGen_;
  timer_.expires_after(d);
  timer_.async_wait(net::bind_executor(strand_, [self = shared_from_this(), gen](beast::error_code ec) {
    if (ec || gen != self->timerGen_) return;
    self->CloseNow();
  }));
}

// The one read of the connection: whatever phase wants bytes asks for more
// here, and the bytes join buf_ before the phase looks at them.
void Conn::readMore() {
  if (reading_ || closed_) return;
  reading_ = true;
  transport_->ReadSome(net::buffer(in_), [self = shared_from_this()](const beast::error_code& ec, size_t n) {
    self->reading_ = false;
    if (n > 0) {
      auto dst = self->buf_.prepare(n);
      std::memcpy(dst.data(), self->in_.data(), n);
      self->buf_.commit(n);
    }
    self->onData(ec);
  });
}

void Conn::onData(const beast::error_code& ec) {
  if (!ec) return advance();
  if (draining_) return CloseNow();
  switch (phase_) {
    case Phase::Body:
      if (bodyWaiter_) {
        auto fn = std::move(bodyWaiter_);
        bodyWaiter_ = nullptr;
        fn(Error("http: the client went away before the end of the body"), "", true);
      }
      break;
    case Phase::Raw:
      if (rawWaiter_ && buf_.size() == 0) {
        auto fn = std::move(rawWaiter_);
        rawWaiter_ = nullptr;
        fn(Error(ec == net::error::eof ? "EOF" : ec.message()), "");
      }
      return;  // the stream's owner decides when to close
    default:
      break;
  }
  CloseNow();
}

void Conn::advance() {
  if (closed_) return;
  if (draining_) {
    buf_.consume(buf_.size());
    return readMore();
  }
  switch (phase_) {
    case Phase::Header:
      switch (scanHeader()) {
        case Scan::Bad:
          return reject(400, "Bad Request");
        case Scan::TooLong:
          return reject(431, "Request Header Fields Too Large");
        case Scan::Complete:
          return onHeader();
        case Scan::More:
          return readMore();
      }
      return;
    case Phase::Drop:
      return dropBody();
    case Phase::Body:
      if (bodyWaiter_) {
        auto fn = std::move(bodyWaiter_);
        bodyWaiter_ = nullptr;
        ReadBody(std::move(fn));
      }
      return;
    case Phase::Handling:
      // Bytes of a next request wait in buf_; reading stops at a head's
      // worth so a client cannot make us hold more.
      if (watching_ && buf_.size() < kHeaderLimit) readMore();
      return;
    case Phase::Raw:
      if (rawWaiter_ && buf_.size() > 0) {
        auto fn = std::move(rawWaiter_);
        rawWaiter_ = nullptr;
        RawRead(std::move(fn));
      }
      return;
  }
}

Conn::Scan Conn::scanHeader() {
  auto data = buf_.data();
  const char* p = static_cast<const char*>(data.data());
  size_t n = std::min(data.size(), kHeaderLimit);
  for (; scanned_ < n; ++scanned_) {
    size_t i = scanned_;
    if (p[i] != '\n') continue;
    if (i == 0 || p[i - 1] != '\r') return Scan::Bad;
    if (i >= 3 && p[i - 2] == '\n' && p[i - 3] == '\r') {
      scanned_ = i + 1;
      return Scan::Complete;
    }
  }
  return data.size() >= kHeaderLimit ? Scan::TooLong : Scan::More;
}

// Answers a request that cannot be served and closes the connection.
void Conn::reject(int status, std::string_view text) {
  auto msg = std::make_shared<std::string>(
      Sprintf("HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%d %s", status,
              StatusText(status).c_str(), status, std::string(text).c_str()));
  phase_ = Phase::Handling;
  writing_ = true;
  transport_->Write(net::buffer(*msg), [self = shared_from_this(), msg](const beast::error_code& ec, size_t) {
    self->writing_ = false;
    if (ec) return self->CloseNow();
    self->lingerClose();
  });
}

// Closing at once with unread request bytes would reset the connection, and
// a reset can destroy the answer before the client reads it: end the sending
// side, drop what still arrives for a moment, then close.
void Conn::lingerClose() {
  if (closed_) return;
  transport_->ShutdownSend();
  arm(kLingerTime);
  draining_ = true;
  advance();
}

void Conn::onHeader() {
  // The head is in: bodies and handlers are not timed.
  ++timerGen_;
  timer_.cancel();
  beast::error_code ec;
  size_t n = parser_->put(net::buffer(buf_.data().data(), scanned_), ec);
  if (!ec && !parser_->is_header_done()) ec = bhttp::error::partial_message;
  if (ec) {
    if (ec == bhttp::error::header_limit) return reject(431, "Request Header Fields Too Large");
    return reject(400, "Bad Request");
  }
  buf_.consume(n);
  scanned_ = 0;

  auto& msg = parser_->get();
  Request r;
  r.Method = std::string(msg.method_string());
  r.Target = std::string(msg.target());
  r.VersionMajor = msg.version() / 10;
  r.VersionMinor = msg.version() % 10;
  r.RemoteAddr = remote_;
  r.TLS = tls_;
  for (const auto& f : msg) r.Header.Add(std::string(f.name_string()), std::string(f.value()));
  if (r.VersionMajor != 1) return reject(505, "HTTP Version Not Supported");
  auto hosts = r.Header.Values("Host");
  if (hosts.size() > 1) return reject(400, "Bad Request: too many Host headers");
  if (hosts.empty() && r.VersionMinor >= 1) return reject(400, "Bad Request: missing required Host header");
  if (!hosts.empty()) r.Host = hosts[0];

  std::string_view target = r.Target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    // Absolute form: the authority stands in for Host.
    auto rest = target.substr(target.find("//") + 2);
    auto slash = rest.find('/');
    r.Host = std::string(rest.substr(0, std::min(slash, rest.find('?'))));
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  if (!target.starts_with('/')) return reject(400, "Bad Request");
  auto q = target.find('?');
  r.RawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) {
    r.HasQuery = true;
    r.RawQuery = std::string(target.substr(q + 1));
  }
  if (auto hash = r.RawQuery.find('#'); hash != std::string::npos) r.RawQuery.resize(hash);
  if (!internal::DecodePath(r.RawPath, &r.Path)) return reject(400, "Bad Request");

  if (parser_->is_done()) return callHandler(std::move(r));
  bodyDone_ = false;
  if (core_->streams && core_->streams(r)) {
    auto expect = r.Header.Get("Expect");
    expect100_ = r.VersionMinor >= 1 && expect.size() == 12 && strncasecmp(expect.c_str(), "100-continue", 12) == 0;
    phase_ = Phase::Body;
    r.Body = std::make_shared<Body>(shared_from_this());
    return callHandler(std::move(r));
  }
  if (auto length = parser_->content_length(); length && *length > kBodyLimit)
    return reject(413, "Request Entity Too Large");
  parser_->body_limit(kBodyLimit);  // counts down a chunked body's chunks
  pending_ = std::move(r);
  phase_ = Phase::Drop;
  dropBody();
}

// Parses what buf_ holds of the body into *piece; false on a parse error.
bool Conn::bodyStep(std::string* piece, beast::error_code* ec) {
  piece->clear();
  while (buf_.size() > 0 && !parser_->is_done()) {
    size_t n = parser_->put(buf_.data(), *ec);
    buf_.consume(n);
    if (*ec == bhttp::error::need_more) {
      *ec = {};
      break;
    }
    if (*ec) return false;
    if (n == 0) break;
  }
  piece->swap(parser_->get().body());
  parser_->get().body().clear();
  if (parser_->is_done()) bodyDone_ = true;
  return true;
}

void Conn::bodyFailed(const beast::error_code& ec) {
  if (ec == bhttp::error::body_limit) return reject(413, "Request Entity Too Large");
  reject(400, "Bad Request");
}

void Conn::dropBody() {
  std::string piece;
  beast::error_code ec;
  if (!bodyStep(&piece, &ec)) return bodyFailed(ec);
  if (!bodyDone_) return readMore();
  callHandler(std::move(pending_));
}

void Conn::callHandler(Request r) {
  if (phase_ != Phase::Body) phase_ = Phase::Handling;
  bool http10 = r.VersionMinor == 0;
  bool keepAlive = parser_->get().keep_alive();
  resp_ = std::make_shared<Response>(shared_from_this(), r.Method == "HEAD", http10, keepAlive);
  auto resp = resp_;
  try {
    core_->handler(*resp, r);
  } catch (...) {
    if (!resp->HeadSent() && !resp->Hijacked()) {
      resp->ResetForError();
      WriteError(*resp, "500 Internal Server Error", 500);
    }
  }
  resp->HandlerReturned();
}

void Conn::ReadBody(std::function<void(Error, std::string, bool)> fn) {
  if (closed_) return fn(Error("http: connection has been closed"), "", true);
  if (phase_ != Phase::Body) return fn({}, "", true);
  if (expect100_) {
    bodyWaiter_ = std::move(fn);
    return sendContinue();
  }
  std::string piece;
  beast::error_code ec;
  if (!bodyStep(&piece, &ec)) {
    // The answer may be under way already: no error response, only the end.
    fn(Error("http: malformed request body"), "", true);
    return CloseNow();
  }
  if (piece.empty() && !bodyDone_) {
    bodyWaiter_ = std::move(fn);
    return readMore();
  }
  if (bodyDone_) {
    phase_ = Phase::Handling;
    if (watching_) readMore();
  }
  fn({}, std::move(piece), bodyDone_);
}

// The client holds its body back until told to send it; unless an answer
// has begun, which tells it not to.
void Conn::sendContinue() {
  expect100_ = false;
  if (writing_ || !resp_ || resp_->HeadSent()) return advance();
  continue_ = "HTTP/1.1 100 Continue\r\n\r\n";
  writing_ = true;
  transport_->Write(net::buffer(continue_), [self = shared_from_this()](const beast::error_code& ec, size_t) {
    self->writing_ = false;
    if (ec) return self->CloseNow();
    self->advance();
    self->Pump();
  });
}

void Conn::StartWatch() {
  // A kept-open response reads on only to notice the client leaving; a body
  // still streaming to the handler is read first.
  Post([self = shared_from_this()] {
    if (self->closed_ || self->phase_ == Phase::Raw) return;
    self->watching_ = true;
    if (self->phase_ == Phase::Handling) self->readMore();
  });
}

std::shared_ptr<RawStream> Conn::Hijack() {
  // Called by the handler, on the strand: no read is outstanding for the
  // request's head is complete and it has no body to speak of.
  phase_ = Phase::Raw;
  ++timerGen_;
  timer_.cancel();
  resp_.reset();  // the response never goes out, and must not hold the connection
  return std::make_shared<Raw>(shared_from_this());
}

void Conn::RawRead(std::function<void(Error, std::string)> fn) {
  if (closed_) return fn(Error("http: connection has been closed"), "");
  if (buf_.size() > 0) {
    auto d = buf_.data();
    std::string data(static_cast<const char*>(d.data()), d.size());
    buf_.consume(d.size());
    return fn({}, std::move(data));
  }
  rawWaiter_ = std::move(fn);
  readMore();
}

void Conn::RawWrite(std::string data, std::function<void(Error)> fn) {
  if (closed_) return fn(Error("http: connection has been closed"));
  rawOut_.emplace_back(std::move(data), std::move(fn));
  rawFlush();
}

void Conn::rawFlush() {
  if (writing_ || rawOut_.empty() || closed_) return;
  writing_ = true;
  transport_->Write(net::buffer(rawOut_.front().first),
                    [self = shared_from_this()](const beast::error_code& ec, size_t) {
                      self->writing_ = false;
                      auto fn = std::move(self->rawOut_.front().second);
                      self->rawOut_.pop_front();
                      if (fn) fn(ec ? Error(ec.message()) : Error());
                      if (ec) return self->CloseNow();
                      self->rawFlush();
                    });
}

// A loop rather than recursion: a response of many small file ranges would
// otherwise nest a call per range.
void Conn::Pump() {
  int fd = transport_->DirectFd();
  while (!closed_ && !writing_ && resp_) {
    Output op;
    resp_->Next(out_, fd >= 0, &op);
    if (!out_.empty() && op.file) {
      // The head ahead of a file: one send, held back (MSG_MORE) to leave in
      // the same segment as the file's first bytes.
      ssize_t n = ::send(fd, out_.data(), out_.size(), MSG_MORE | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return CloseNow();
      out_.erase(0, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (!out_.empty()) {
      writing_ = true;
      transport_->Write(net::buffer(out_), [self = shared_from_this(), op](const beast::error_code& ec, size_t) {
        self->writing_ = false;
        if (ec) return self->CloseNow();
        if (op.file && !self->sendFile(op)) return;
        if (op.finish) return self->Finished(op.keepAlive);
        self->Pump();
      });
      return;
    }
    if (op.file) {
      if (!sendFile(op)) return;
      continue;
    }
    if (op.finish) Finished(op.keepAlive);
    return;
  }
}

// Sends a file range with sendfile(2); the file's bytes never pass through
// ours. True when all of it went at once; otherwise it goes on when the
// socket takes more (and pumps on), or the connection closed.
bool Conn::sendFile(Output op) {
  int fd = transport_->DirectFd();
  while (op.length > 0) {
    off_t off = static_cast<off_t>(op.offset);
    size_t want = static_cast<size_t>(std::min<uint64_t>(op.length, 1u << 30));
    ssize_t n = ::sendfile(fd, op.file->Fd(), &off, want);
    if (n > 0) {
      op.offset += static_cast<uint64_t>(n);
      op.length -= static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      writing_ = true;
      transport_->WaitWritable([self = shared_from_this(), op](const beast::error_code& ec) {
        self->writing_ = false;
        if (ec) return self->CloseNow();
        if (self->sendFile(op)) self->Pump();
      });
      return false;
    }
    // A failure, or the file shrank under us: the promised length cannot
    // be kept, so the connection must end.
    CloseNow();
    return false;
  }
  return true;
}

void Conn::Finished(bool keepAlive) {
  auto resp = std::move(resp_);
  resp_.reset();
  if (!keepAlive || !bodyDone_) {
    if (resp) resp->MarkDone(true);
    // A body the handler left unread may still be arriving.
    if (!bodyDone_) return lingerClose();
    return CloseNow();
  }
  if (resp) resp->MarkDone(false);
  readRequest();
}

void Conn::CloseNow() {
  if (closed_) return;
  closed_ = true;
  ++timerGen_;
  timer_.cancel();
  transport_->Close();
  auto resp = std::move(resp_);
  resp_.reset();
  if (resp) resp->MarkDone(true);
  if (bodyWaiter_) {
    auto fn = std::move(bodyWaiter_);
    bodyWaiter_ = nullptr;
    fn(Error("http: connection has been closed"), "", true);
  }
  if (rawWaiter_) {
    auto fn = std::move(rawWaiter_);
    rawWaiter_ = nullptr;
    fn(Error("http: connection has been closed"), "");
  }
  // A write under way keeps its bytes until it completes (with an error).
  std::deque<std::pair<std::string, std::function<void(Error)>>> out;
  while (rawOut_.size() > (writing_ ? 1u : 0u)) {
    out.push_back(std::move(rawOut_.back()));
    rawOut_.pop_back();
  }
  for (auto& [data, fn] : out)
    if (fn) fn(Error("http: connection has been closed"));
}

void acceptLoop(std::shared_ptr<Server::Core> core) {
  auto accepted = [core](beast::error_code ec, tcp::socket sock) {
    if (ec == net::error::operation_aborted || core->stopped || !core->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or a similar passing failure: try again shortly
      // rather than spinning.
      auto timer = std::make_shared<net::steady_timer>(core->ioc, std::chrono::milliseconds(50));
      timer->async_wait(net::bind_executor(core->acceptStrand, [core, timer](beast::error_code) { acceptLoop(core); }));
      return;
    }
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Conn>(core, std::move(sock))->Run();
    acceptLoop(core);
  };
  core->acceptor.async_accept(net::make_strand(core->ioc), net::bind_executor(core->acceptStrand, std::move(accepted)));
}

Error listenError(const std::string& addr, const char* op, const beast::error_code& ec) {
  std::string reason = ec.category() == boost::system::system_category() ? errors::ErrnoText(ec.value()) : ec.message();
  return Errorf("listen tcp %s: %s: %s", addr.c_str(), op, reason.c_str());
}

Error openAndBind(tcp::acceptor& a, const tcp::endpoint& ep, bool dualStack, const std::string& addr) {
  beast::error_code ec;
  a.open(ep.protocol(), ec);
  if (ec) return listenError(addr, "socket", ec);
  a.set_option(net::socket_base::reuse_address(true), ec);
  if (dualStack) {
    a.set_option(net::ip::v6_only(false), ec);
    if (ec) {
      a.close(ec);
      return Error("no dual stack");
    }
  }
  a.bind(ep, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    return listenError(addr, "bind", ec);
  }
  a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    return listenError(addr, "listen", ec);
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<Server>> Server::Listen(const std::string& addr, Handler handler, int threads) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail(Errorf("listen tcp: address %s: missing port in address", addr.c_str()));
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  char* end = nullptr;
  long port = std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || port < 0 || port > 65535)
    return Fail(Errorf("listen tcp: address %s: invalid port", addr.c_str()));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto core = std::make_shared<Core>();
  core->handler = std::move(handler);
  unsigned hw = std::thread::hardware_concurrency();
  core->threads = threads > 0 ? threads : static_cast<int>(std::clamp(hw, 2u, 8u));
  auto p = static_cast<unsigned short>(port);
  if (host.empty()) {
    Error err = openAndBind(core->acceptor, tcp::endpoint(net::ip::address_v6::any(), p), true, addr);
    if (err) err = openAndBind(core->acceptor, tcp::endpoint(net::ip::address_v4::any(), p), false, addr);
    if (err) return Fail(err);
  } else {
    beast::error_code ec;
    auto ip = net::ip::make_address(host, ec);
    if (ec) {
      // A name: resolve it once.
      tcp::resolver resolver(core->ioc);
      auto results = resolver.resolve(host, portText, ec);
      if (ec || results.empty())
        return Fail(Errorf("listen tcp %s: lookup %s: no such host", addr.c_str(), host.c_str()));
      ip = results.begin()->endpoint().address();
    }
    if (Error err = openAndBind(core->acceptor, tcp::endpoint(ip, p), false, addr)) return Fail(err);
  }
  core->port = core->acceptor.local_endpoint().port();
  return std::shared_ptr<Server>(new Server(std::move(core)));
}

Server::~Server() { Shutdown(); }

int Server::Port() const { return core_->port; }

int Server::Connections() const { return core_->connections.load(); }

void Server::SetHeaderTimeout(std::chrono::milliseconds d) { core_->headerTimeoutMs = d.count(); }

Error Server::UseTLS(const std::string& certFile, const std::string& keyFile) {
  auto ctx = internal::LoadTLSContext(certFile, keyFile);
  if (!ctx) return ctx.error();
  core_->tls = *ctx;
  return {};
}

bool Server::TLS() const { return core_->tls != nullptr; }

void Server::StreamBodies(std::function<bool(const Request&)> streams) { core_->streams = std::move(streams); }

void Server::Start() {
  if (!core_->pool.empty() || core_->stopped) return;
  core_->work.emplace(core_->ioc.get_executor());
  acceptLoop(core_);
  for (int i = 0; i < core_->threads; ++i) {
    core_->pool.emplace_back([core = core_.get()] {
      for (;;) {
        try {
          core->ioc.run();
          return;
        } catch (...) {
          // A handler threw past its own catch: keep the pool alive.
        }
      }
    });
  }
}

void Server::Shutdown() {
  if (core_->stopped.exchange(true)) return;
  auto core = core_;
  net::post(core->acceptStrand, [core] {
    beast::error_code ignored;
    core->acceptor.close(ignored);
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard lock(core->mu);
      for (auto& w : core->live)
        if (auto c = w.lock()) conns.push_back(c);
    }
    for (auto& c : conns) net::post(c->strand_, [c] { c->CloseNow(); });
  });
  core->work.reset();
  for (auto& t : core->pool)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  core->pool.clear();
}

}  // namespace vorn::platform::http
