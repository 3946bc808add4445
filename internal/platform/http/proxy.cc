// The reverse proxy. One exchange per request: a fresh connection to the
// target, the request head rewritten (hop-by-hop fields dropped, Host set to
// the target's, X-Forwarded-* added), the body relayed piece by piece as the
// client sends it, and the answer relayed piece by piece as the target
// sends it, each piece waiting until the client has taken the one before
// (ResponseWriter::OnDrained), so nothing is held whole and a slow client
// slows the target instead of filling memory. An upgrade takes the client
// connection over (Hijack) and relays bytes both ways.
#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/platform/http/http.h"

namespace vorn::platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kTunnelRead = 16 * 1024;

struct Target {
  std::string host;       // as in the URL, brackets removed
  std::string port;       // "80" when the URL has none
  std::string authority;  // host[:port] as the URL has it, for Host
  std::string base;       // a path to put before the request's, "" for none
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<Target> parseTarget(const std::string& url) {
  if (!lower(url).starts_with("http://")) {
    if (lower(url).starts_with("https://"))
      return Fail(Errorf("proxy target %s: https:// targets are not supported; use http://", url.c_str()));
    return Fail(Errorf("proxy target %s: not an http:// URL", url.c_str()));
  }
  std::string rest = url.substr(7);
  auto slash = rest.find_first_of("/?#");
  Target t;
  t.authority = rest.substr(0, slash);
  if (slash != std::string::npos) {
    if (rest[slash] != '/') return Fail(Errorf("proxy target %s: a query or fragment is not allowed", url.c_str()));
    t.base = rest.substr(slash);
    while (t.base.ends_with('/')) t.base.pop_back();
  }
  if (t.authority.empty() || t.authority.find('@') != std::string::npos)
    return Fail(Errorf("proxy target %s: no host", url.c_str()));
  std::string hostPort = t.authority;
  if (hostPort.front() == '[') {
    auto close = hostPort.find(']');
    if (close == std::string::npos) return Fail(Errorf("proxy target %s: unclosed [", url.c_str()));
    t.host = hostPort.substr(1, close - 1);
    std::string after = hostPort.substr(close + 1);
    if (!after.empty() && after[0] != ':') return Fail(Errorf("proxy target %s: bad port", url.c_str()));
    t.port = after.empty() ? "" : after.substr(1);
  } else {
    auto colon = hostPort.rfind(':');
    t.host = hostPort.substr(0, colon);
    t.port = colon == std::string::npos ? "" : hostPort.substr(colon + 1);
  }
  if (t.port.empty()) t.port = "80";
  bool digits =
      t.port.size() <= 5 && std::all_of(t.port.begin(), t.port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(t.port) == 0 || std::stoi(t.port) > 65535)
    return Fail(Errorf("proxy target %s: bad port", url.c_str()));
  if (t.host.empty()) return Fail(Errorf("proxy target %s: no host", url.c_str()));
  return t;
}

// The fields that belong to one connection and are never forwarded
// (RFC 9110 §7.6.1), plus those the Connection field names.
std::set<std::string> hopByHop(const std::vector<std::string>& connection) {
  std::set<std::string> names = {"connection",        "keep-alive",        "proxy-connection", "te",
                                 "trailer",           "transfer-encoding", "upgrade",          "proxy-authorization",
                                 "proxy-authenticate"};
  for (const auto& v : connection) {
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string token = lower(rest.substr(0, comma));
      token.erase(0, token.find_first_not_of(" \t"));
      token.erase(token.find_last_not_of(" \t") + 1);
      if (!token.empty()) names.insert(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return names;
}

std::string clientIP(const std::string& remote) {
  if (remote.starts_with('[')) return remote.substr(1, remote.find(']') - 1);
  return remote.substr(0, remote.rfind(':'));
}

std::string reasonOf(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return errors::ErrnoText(ec.value());
  return ec.message();
}

}  // namespace

struct Proxy::Core {
  std::vector<Route> routes;
  std::vector<Target> targets;  // beside routes
  std::function<void(const std::string&)> log;
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;
};

namespace {

// One proxied request, from its arrival to the end of the answer. Every
// member is touched only on the proxy's one thread.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Proxy::Core> core, const Target& target, std::string targetURL, std::string what)
      : core_(std::move(core)),
        target_(target),
        url_(std::move(targetURL)),
        what_(std::move(what)),
        up_(core_->ioc),
        resolver_(core_->ioc) {}

  // Plain requests: the answer goes through `w`.
  void StartHTTP(std::shared_ptr<ResponseWriter> w, std::shared_ptr<BodyReader> body, std::string head, bool chunked,
                 bool isHead) {
    w_ = std::move(w);
    isHead_ = isHead;
    body_ = std::move(body);
    head_ = std::move(head);
    chunked_ = chunked;
    auto self = shared_from_this();
    w_->OnDone([self] { net::post(self->core_->ioc, [self] { self->clientGone(); }); });
    net::post(core_->ioc, [self] { self->connect(); });
  }

  // Upgrades: bytes both ways over the taken-over connection.
  void StartTunnel(std::shared_ptr<RawStream> raw, std::string head) {
    raw_ = std::move(raw);
    head_ = std::move(head);
    auto self = shared_from_this();
    net::post(core_->ioc, [self] { self->connect(); });
  }

 private:
  void connect() {
    auto self = shared_from_this();
    resolver_.async_resolve(target_.host, target_.port, [self](beast::error_code ec, tcp::resolver::results_type rs) {
      if (ec) return self->failBefore("lookup " + self->target_.host + ": " + reasonOf(ec));
      net::async_connect(self->up_, rs, [self](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return self->failBefore("connect: " + reasonOf(ec));
        beast::error_code ignored;
        self->up_.set_option(tcp::no_delay(true), ignored);
        net::async_write(self->up_, net::buffer(self->head_), [self](beast::error_code ec, size_t) {
          if (ec) return self->failBefore("write: " + reasonOf(ec));
          if (self->raw_) {
            self->tunnelUp();
            self->tunnelDown();
            return;
          }
          self->readHead();
          if (self->body_) self->sendBody();
        });
      });
    });
  }

  // ---- the request body, client to target --------------------------------

  void sendBody() {
    auto self = shared_from_this();
    body_->Read([self](Error err, std::string data, bool last) {
      net::post(self->core_->ioc, [self, err, data = std::move(data), last]() mutable {
        if (self->over_) return;
        if (err) return self->abort();  // the client went away mid-body
        self->bodyPiece(std::move(data), last);
      });
    });
  }

  void bodyPiece(std::string data, bool last) {
    out_.clear();
    if (chunked_ && !data.empty()) out_ = Sprintf("%zx\r\n", data.size()) + data + "\r\n";
    if (!chunked_) out_ = std::move(data);
    if (chunked_ && last) out_ += "0\r\n\r\n";
    auto self = shared_from_this();
    net::async_write(up_, net::buffer(out_), [self, last](beast::error_code ec, size_t) {
      if (self->over_) return;
      // A target that answers and closes before taking the whole body is
      // answered on the read side.
      if (ec) return;
      if (!last) self->sendBody();
    });
  }

  // ---- the answer, target to client --------------------------------------

  void readHead() {
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    parser_->skip(isHead_);  // the answer to HEAD has a length but no body
    auto self = shared_from_this();
    bhttp::async_read_header(up_, buf_, *parser_, [self](beast::error_code ec, size_t) {
      if (self->over_) return;
      if (ec)
        return self->failBefore("read: " + (ec == bhttp::error::end_of_stream
                                                ? "the target closed the connection without an answer"
                                                : reasonOf(ec)));
      self->onHead();
    });
  }

  void onHead() {
    auto& msg = parser_->get();
    int status = static_cast<int>(msg.result_int());
    if (status / 100 == 1) {
      // 100 Continue, 103 Early Hints: interim, not relayed; a 101 without
      // an upgrade asked for is no answer either.
      if (status == 101) return failBefore("the target switched protocols unasked");
      return readHead();
    }
    std::vector<std::string> connection;
    for (const auto& f : msg)
      if (lower(std::string(f.name_string())) == "connection") connection.emplace_back(f.value());
    auto drop = hopByHop(connection);
    Headers& h = w_->Header();
    std::set<std::string> seen;
    for (const auto& f : msg) {
      std::string name(f.name_string());
      std::string key = lower(name);
      if (drop.count(key)) continue;
      // The target's fields replace the server's own of the same name.
      if (seen.insert(key).second) h.Del(name);
      h.Add(name, std::string(f.value()));
    }
    w_->WriteHeader(status);
    headSent_ = true;
    if (parser_->is_done()) return finish();
    // The head at once: an event stream's client waits for it.
    if (w_->Flush()) return abort();
    readBody();
  }

  void readBody() {
    auto self = shared_from_this();
    bhttp::async_read_some(up_, buf_, *parser_, [self](beast::error_code ec, size_t) {
      if (self->over_) return;
      std::string piece;
      piece.swap(self->parser_->get().body());
      bool done = self->parser_->is_done();
      if (ec && !(done && (ec == bhttp::error::end_of_stream || ec == net::error::eof))) {
        // Cut off mid-answer: the client must not take it for whole.
        self->core_->log(self->what_ + ": read: " + reasonOf(ec));
        return self->abort();
      }
      // A failed write means the client has gone (OnDone says so too).
      if (!piece.empty() && (self->w_->Write(piece) || self->w_->Flush())) return self->abort();
      if (done) return self->finish();
      self->w_->OnDrained([self] { net::post(self->core_->ioc, [self] { self->readBody(); }); });
    });
  }

  void finish() {
    over_ = true;
    w_->Finish();
    closeUp();
  }

  // The target could not be reached or gave no answer: 502, one log line.
  void failBefore(const std::string& reason) {
    if (over_) return;
    core_->log(what_ + ": " + reason);
    std::string text = "502 Bad Gateway: the proxy target " + url_ + " failed: " + reason;
    if (raw_) {
      over_ = true;
      std::string body = text + "\n";
      raw_->Write(Sprintf("HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "Content-Length: %zu\r\nConnection: close\r\n\r\n",
                          body.size()) +
                      body,
                  [raw = raw_](Error) { raw->Close(); });
      closeUp();
      return;
    }
    if (headSent_) return abort();
    over_ = true;
    WriteError(*w_, text, 502);
    w_->Finish();
    closeUp();
  }

  void abort() {
    over_ = true;
    if (w_) w_->Close();
    if (raw_) raw_->Close();
    closeUp();
  }

  void clientGone() {
    if (over_) return;
    over_ = true;
    closeUp();
  }

  void closeUp() {
    beast::error_code ignored;
    resolver_.cancel();
    up_.shutdown(tcp::socket::shutdown_both, ignored);
    up_.close(ignored);
  }

  // ---- the tunnel ----------------------------------------------------------

  void tunnelUp() {
    auto self = shared_from_this();
    raw_->Read([self](Error err, std::string data) {
      net::post(self->core_->ioc, [self, err, data = std::move(data)]() mutable {
        if (self->over_) return;
        if (err) return self->abort();
        self->upOut_ = std::move(data);
        net::async_write(self->up_, net::buffer(self->upOut_), [self](beast::error_code ec, size_t) {
          if (self->over_) return;
          if (ec) return self->abort();
          self->tunnelUp();
        });
      });
    });
  }

  void tunnelDown() {
    auto self = shared_from_this();
    downIn_.resize(kTunnelRead);
    up_.async_read_some(net::buffer(downIn_), [self](beast::error_code ec, size_t n) {
      if (self->over_) return;
      if (ec) return self->abort();
      self->raw_->Write(self->downIn_.substr(0, n), [self](Error err) {
        net::post(self->core_->ioc, [self, err] {
          if (self->over_) return;
          if (err) return self->abort();
          self->tunnelDown();
        });
      });
    });
  }

  std::shared_ptr<Proxy::Core> core_;
  Target target_;
  std::string url_;
  std::string what_;  // "GET /api/x -> http://localhost:3000", for the log
  tcp::socket up_;
  tcp::resolver resolver_;
  std::shared_ptr<ResponseWriter> w_;
  std::shared_ptr<BodyReader> body_;
  std::shared_ptr<RawStream> raw_;
  std::string head_;
  bool chunked_ = false;
  bool isHead_ = false;
  bool headSent_ = false;
  bool over_ = false;
  std::string out_;
  std::string upOut_;
  std::string downIn_;
  beast::flat_buffer buf_;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser_;
};

// The request head for the target.
std::string upstreamHead(const Request& r, const Target& t, bool upgrade, bool* chunked) {
  std::string target = t.base + r.RawPath;
  if (target.empty()) target = "/";
  if (r.HasQuery) target += "?" + r.RawQuery;
  std::string out = r.Method + " " + target + " HTTP/1.1\r\nHost: " + t.authority + "\r\n";
  auto drop = hopByHop(r.Header.Values("Connection"));
  for (const char* own : {"host", "expect", "content-length", "x-forwarded-proto", "x-forwarded-host"})
    drop.insert(own);
  std::string forwardedFor;
  for (const auto& [name, value] : r.Header.All()) {
    std::string key = lower(name);
    if (key == "x-forwarded-for") {
      forwardedFor += (forwardedFor.empty() ? "" : ", ") + value;
      continue;
    }
    if (drop.count(key)) continue;
    out += name + ": " + value + "\r\n";
  }
  std::string ip = clientIP(r.RemoteAddr);
  if (!ip.empty()) forwardedFor += (forwardedFor.empty() ? "" : ", ") + ip;
  if (!forwardedFor.empty()) out += "X-Forwarded-For: " + forwardedFor + "\r\n";
  out += std::string("X-Forwarded-Proto: ") + (r.TLS ? "https" : "http") + "\r\n";
  if (!r.Host.empty()) out += "X-Forwarded-Host: " + r.Host + "\r\n";
  *chunked = false;
  if (upgrade) {
    out += "Connection: Upgrade\r\nUpgrade: " + r.Header.Get("Upgrade") + "\r\n";
  } else {
    // One connection per exchange: the target closes it after answering.
    out += "Connection: close\r\n";
    std::string length = r.Header.Get("Content-Length");
    if (r.Body && !r.Header.Get("Transfer-Encoding").empty()) {
      *chunked = true;
      out += "Transfer-Encoding: chunked\r\n";
    } else if (r.Body && !length.empty()) {
      out += "Content-Length: " + length + "\r\n";
    }
  }
  for (char& c : out)
    if (c == '\0') c = ' ';
  return out + "\r\n";
}

}  // namespace

Result<std::shared_ptr<Proxy>> Proxy::New(std::vector<Route> routes, std::function<void(const std::string&)> log) {
  auto core = std::make_shared<Core>();
  for (auto& r : routes) {
    if (!r.Prefix.starts_with('/')) return Fail(Errorf("proxy prefix %s: must begin with /", r.Prefix.c_str()));
    while (r.Prefix.size() > 1 && r.Prefix.ends_with('/')) r.Prefix.pop_back();
    auto t = parseTarget(r.Target);
    if (!t) return Fail(t.error());
    core->targets.push_back(*t);
    core->routes.push_back(std::move(r));
  }
  core->log = log ? std::move(log) : [](const std::string&) {};
  core->work.emplace(core->ioc.get_executor());
  core->thread = std::thread([c = core.get()] {
    for (;;) {
      try {
        c->ioc.run();
        return;
      } catch (...) {
        // An exchange threw: keep the others going.
      }
    }
  });
  return std::shared_ptr<Proxy>(new Proxy(std::move(core)));
}

Proxy::~Proxy() {
  core_->work.reset();
  core_->ioc.stop();
  if (core_->thread.joinable()) core_->thread.join();
}

const Proxy::Route* Proxy::Match(std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& r : core_->routes) {
    bool hit = r.Prefix == "/" || path == r.Prefix || (path.starts_with(r.Prefix) && path[r.Prefix.size()] == '/');
    if (hit && (!best || r.Prefix.size() > best->Prefix.size())) best = &r;
  }
  return best;
}

void Proxy::ServeHTTP(ResponseWriter& w, const Request& r) {
  const Route* route = Match(r.Path);
  if (!route) return WriteError(w, "404 page not found", 404);
  const Target& target = core_->targets[static_cast<size_t>(route - core_->routes.data())];
  std::string what = r.Method + " " + r.RawPath + " -> " + route->Target;
  auto ex = std::make_shared<Exchange>(core_, target, route->Target, what);
  bool chunked = false;
  if (r.Upgrade()) {
    auto raw = w.Hijack();
    if (!raw) return WriteError(w, "501 Not Implemented: this connection cannot be upgraded", 501);
    ex->StartTunnel(std::move(raw), upstreamHead(r, target, true, &chunked));
    return;
  }
  std::string head = upstreamHead(r, target, false, &chunked);
  ex->StartHTTP(w.Retain(), r.Body, std::move(head), chunked, r.Method == "HEAD");
}

}  // namespace vorn::platform::http
