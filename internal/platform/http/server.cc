// Connections: Beast parses each request; the handler runs on the pool
// thread that completed the read; the response's pieces then leave through
// a chain of asynchronous writes on the connection's strand.
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <thread>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/platform/http/http.h"
#include "internal/platform/http/internal.h"

namespace vorn::platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Strand = net::strand<net::io_context::executor_type>;

namespace {

constexpr size_t kChunk = 64 * 1024;                   // bytes per buffered write
constexpr size_t kHeaderLimit = 64 * 1024;             // request line and fields
constexpr uint64_t kBodyLimit = 1 << 20;               // request bodies are read and dropped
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

struct Piece {
  std::string data;
  std::shared_ptr<File> file;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t size() const { return file ? length : data.size(); }
};

class Response;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Server::Core> core, tcp::socket sock)
      : core_(std::move(core)), strand_(net::make_strand(core_->ioc)), sock_(std::move(sock)), timer_(strand_) {
    core_->connections++;
    beast::error_code ignored;
    sock_.native_non_blocking(true, ignored);  // sendfile and send must never block the pool
  }
  ~Conn() { core_->connections--; }

  void Run() {
    {
      std::lock_guard lock(core_->mu);
      std::erase_if(core_->live, [](auto& w) { return w.expired(); });
      core_->live.push_back(weak_from_this());
    }
    net::dispatch(strand_, [self = shared_from_this()] { self->readRequest(); });
  }

  // Posts work onto this connection's strand unless the server stopped.
  template <class F>
  void Post(F&& f) {
    if (core_->stopped) return;
    net::post(strand_, std::forward<F>(f));
  }

  void CloseNow();
  void Pump();
  bool sendFile(Output op);
  void StartWatch();
  void Finished(bool keepAlive);

  std::shared_ptr<Server::Core> core_;
  Strand strand_;
  tcp::socket sock_;

 private:
  enum class Scan { More, Complete, Bad, TooLong };

  void readRequest();
  Scan scanHeader();
  void readHeader();
  void onRead(beast::error_code ec);
  void reject(int status, std::string_view text);
  void lingerClose();
  void drain();
  void arm(std::chrono::steady_clock::duration d);

  net::steady_timer timer_;
  uint64_t timerGen_ = 0;  // a timer handler from an earlier arming does nothing
  size_t scanned_ = 0;     // header bytes already checked
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<Response> resp_;
  bool writing_ = false;
  bool closed_ = false;
  std::string out_;  // the outgoing bytes, reused for every write
  std::array<char, 512> sink_;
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
    keepAlive_ = false;  // a response kept open ends only with its connection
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

  // The handler has returned.
  void HandlerReturned() {
    bool watch;
    {
      std::lock_guard lock(mu_);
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
      if (p.file) {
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
      if (!p.file || p.length == 0) {
        queue_.pop_front();
        --sendable_;
      }
    }
    buffered_ -= std::min(buffered_, bodyBytes);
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
  bool aborted_ = false;
  std::deque<Piece> queue_;
  size_t sendable_ = 0;
  uint64_t buffered_ = 0;
  uint64_t bodyLen_ = 0;
  std::vector<std::function<void()>> onDone_;
};

// The header is gathered and checked here before Beast sees it: Beast waits
// for a CRLF CRLF that bare line feeds never give, and it then sees the whole
// header at once, so its verdict does not depend on how the bytes arrived.
void Conn::readRequest() {
  if (closed_) return;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  scanned_ = 0;
  arm(std::chrono::milliseconds(core_->headerTimeoutMs.load()));
  readHeader();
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

Conn::Scan Conn::scanHeader() {
  auto data = buf_.data();
  const char* p = static_cast<const char*>(data.data());
  size_t n = std::min(data.size(), kHeaderLimit);
  for (; scanned_ < n; ++scanned_) {
    size_t i = scanned_;
    if (p[i] != '\n') continue;
    if (i == 0 || p[i - 1] != '\r') return Scan::Bad;
    if (i >= 3 && p[i - 2] == '\n' && p[i - 3] == '\r') return Scan::Complete;
  }
  return data.size() >= kHeaderLimit ? Scan::TooLong : Scan::More;
}

void Conn::readHeader() {
  if (closed_) return;
  switch (scanHeader()) {
    case Scan::Bad:
      return reject(400, "Bad Request");
    case Scan::TooLong:
      return reject(431, "Request Header Fields Too Large");
    case Scan::Complete:
      // The header is in: bodies and handlers are not timed.
      ++timerGen_;
      timer_.cancel();
      bhttp::async_read(
          sock_, buf_, *parser_,
          net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); }));
      return;
    case Scan::More:
      break;
  }
  sock_.async_read_some(buf_.prepare(4096),
                        net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, size_t n) {
                          self->buf_.commit(n);
                          if (ec) return self->CloseNow();
                          self->readHeader();
                        }));
}

// Answers a request that cannot be served and closes the connection.
void Conn::reject(int status, std::string_view text) {
  auto msg = std::make_shared<std::string>(
      Sprintf("HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%d %s", status,
              StatusText(status).c_str(), status, std::string(text).c_str()));
  writing_ = true;
  net::async_write(sock_, net::buffer(*msg),
                   net::bind_executor(strand_, [self = shared_from_this(), msg](beast::error_code ec, size_t) {
                     self->writing_ = false;
                     if (ec) return self->CloseNow();
                     self->lingerClose();
                   }));
}

// Closing at once with unread request bytes would reset the connection, and
// a reset can destroy the answer before the client reads it: end the sending
// side, drop what still arrives for a moment, then close.
void Conn::lingerClose() {
  if (closed_) return;
  beast::error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_send, ignored);
  arm(kLingerTime);
  drain();
}

void Conn::drain() {
  sock_.async_read_some(net::buffer(sink_),
                        net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->CloseNow();
                          self->drain();
                        }));
}

void Conn::onRead(beast::error_code ec) {
  if (closed_) return;
  if (ec) {
    if (ec == bhttp::error::header_limit) return reject(431, "Request Header Fields Too Large");
    if (ec == bhttp::error::body_limit) return reject(413, "Request Entity Too Large");
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == net::error::eof ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset || ec == net::error::bad_descriptor)
      return CloseNow();
    return reject(400, "Bad Request");
  }
  auto& msg = parser_->get();
  Request r;
  r.Method = std::string(msg.method_string());
  r.Target = std::string(msg.target());
  r.VersionMajor = msg.version() / 10;
  r.VersionMinor = msg.version() % 10;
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

  bool keepAlive = msg.keep_alive();
  parser_.reset();
  resp_ = std::make_shared<Response>(shared_from_this(), r.Method == "HEAD", r.VersionMinor == 0, keepAlive);
  auto resp = resp_;
  try {
    core_->handler(*resp, r);
  } catch (...) {
    if (!resp->HeadSent()) {
      resp->ResetForError();
      WriteError(*resp, "500 Internal Server Error", 500);
    }
  }
  resp->HandlerReturned();
}

void Conn::StartWatch() {
  // A kept-open response reads on only to notice the client leaving.
  Post([self = shared_from_this()] {
    if (self->closed_) return;
    self->sock_.async_read_some(net::buffer(self->sink_),
                                net::bind_executor(self->strand_, [self](beast::error_code ec, size_t) {
                                  if (ec) return self->CloseNow();
                                  self->StartWatch();
                                }));
  });
}

// A loop rather than recursion: a response of many small file ranges would
// otherwise nest a call per range.
void Conn::Pump() {
  while (!closed_ && !writing_ && resp_) {
    Output op;
    resp_->Next(out_, true, &op);
    if (!out_.empty() && op.file) {
      // The head ahead of a file: one send, held back (MSG_MORE) to leave in
      // the same segment as the file's first bytes.
      ssize_t n = ::send(sock_.native_handle(), out_.data(), out_.size(), MSG_MORE | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return CloseNow();
      out_.erase(0, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (!out_.empty()) {
      writing_ = true;
      net::async_write(sock_, net::buffer(out_),
                       net::bind_executor(strand_, [self = shared_from_this(), op](beast::error_code ec, size_t) {
                         self->writing_ = false;
                         if (ec) return self->CloseNow();
                         if (op.file && !self->sendFile(op)) return;
                         if (op.finish) return self->Finished(op.keepAlive);
                         self->Pump();
                       }));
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
  while (op.length > 0) {
    off_t off = static_cast<off_t>(op.offset);
    size_t want = static_cast<size_t>(std::min<uint64_t>(op.length, 1u << 30));
    ssize_t n = ::sendfile(sock_.native_handle(), op.file->Fd(), &off, want);
    if (n > 0) {
      op.offset += static_cast<uint64_t>(n);
      op.length -= static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      writing_ = true;
      sock_.async_wait(tcp::socket::wait_write,
                       net::bind_executor(strand_, [self = shared_from_this(), op](beast::error_code ec) {
                         self->writing_ = false;
                         if (ec) return self->CloseNow();
                         if (self->sendFile(op)) self->Pump();
                       }));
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
  if (!keepAlive) {
    if (resp) resp->MarkDone(true);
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
  beast::error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_both, ignored);
  sock_.close(ignored);
  auto resp = std::move(resp_);
  resp_.reset();
  if (resp) resp->MarkDone(true);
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
