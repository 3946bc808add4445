// The HTTP/1.1 server of the development server, on Boost.Beast/Asio: a
// listener on every interface, a small pool of threads running one
// io_context, a router with clean-path redirects, and the static-file
// responder (content types, conditionals, ranges).
//
// Handlers run on a pool thread and must not block for long. A response
// body is a queue of pieces (text, or a byte range of an open file) that the
// connection sends asynchronously, so a large file or a slow client costs no
// thread. A handler may Retain its writer to keep the response open after it
// returns (an event stream): later Write/Flush calls from any thread queue
// more output, and OnDone tells when the client has gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace vorn::platform::http {

// Header fields; names compare without regard to case and keep the case
// they were first given in.
class Headers {
 public:
  // Replaces every value of the field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The body of a request whose body the server streams to its handler
// (Server::StreamBodies).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads the next piece of the body, as it arrives: `fn(err, data, last)`
  // with `last` set on the final call (data may be empty then). The first
  // read answers a client's "Expect: 100-continue". `fn` runs on a pool
  // thread and must not block; one read at a time.
  virtual void Read(std::function<void(Error, std::string, bool)> fn) = 0;
};

// A connection that a handler has taken over from HTTP
// (ResponseWriter::Hijack): raw bytes both ways, over TLS when the server
// has it. Callbacks run on a pool thread and must not block.
class RawStream {
 public:
  virtual ~RawStream() = default;
  // The next bytes from the client (first those it sent after the request
  // head); an error at its end or on a failure.
  virtual void Read(std::function<void(Error, std::string)> fn) = 0;
  // Queues bytes; `fn` runs once they have been written (or failed).
  virtual void Write(std::string data, std::function<void(Error)> fn) = 0;
  virtual void Close() = 0;
};

struct Request {
  std::string Method;     // as sent, e.g. "GET"
  std::string Target;     // the raw request target
  std::string Path;       // the target's path, percent-decoded
  std::string RawPath;    // the target's path as sent
  std::string RawQuery;   // after "?", undecoded; "" when none
  bool HasQuery = false;  // a "?" was present
  std::string Host;       // the Host header
  int VersionMajor = 1;
  int VersionMinor = 1;
  Headers Header;
  std::string RemoteAddr;  // the client's address and port ("127.0.0.1:5173", "[::1]:5173")
  bool TLS = false;        // it came over TLS
  // Set only where the server streams the body to the handler; the
  // request then reaches the handler before its body.
  std::shared_ptr<BodyReader> Body;
  // Whether the request asks to switch protocols (Connection: upgrade).
  bool Upgrade() const;
};

// An open file whose descriptor closes when the last holder lets go.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response headers; changes after the first flush have no effect.
  virtual Headers& Header() = 0;
  // Sets the status (200 when never called); only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body (discarded for HEAD and bodiless statuses). Fails
  // once the client has gone; a handler with nothing to undo then says so
  // by discarding the error ((void)w.Write(...)).
  virtual Error Write(std::string_view data) = 0;
  // Appends `length` bytes of `file` from `offset`, read in chunks while the
  // socket drains.
  virtual Error WriteFile(std::shared_ptr<File> file, uint64_t offset, uint64_t length) = 0;
  // Appends `data`, which `owner` keeps alive until it has been sent: bytes
  // held in memory elsewhere go out in chunks, like a file, without a copy
  // of their size per response.
  virtual Error WriteShared(std::shared_ptr<const std::string> owner, std::string_view data) = 0;
  // Whether Flush reaches the client incrementally.
  virtual bool CanFlush() const = 0;
  // Sends the status line, the headers and the body written so far without
  // waiting for them to leave. Without a Content-Length the body is then
  // sent chunked (HTTP/1.1) or delimited by closing (HTTP/1.0).
  virtual Error Flush() = 0;
  // Bytes written or flushed that have not yet reached the socket.
  virtual uint64_t Buffered() const = 0;
  // Keeps the response open after the handler returns; the handle may be
  // used from any thread until Close or the client goes away.
  virtual std::shared_ptr<ResponseWriter> Retain() = 0;
  // Runs `fn` once when the response is over: finished, closed, or the
  // client went away (at once when that already happened). It runs on a
  // pool thread and must not block.
  virtual void OnDone(std::function<void()> fn) = 0;
  // Ends the response and closes the connection.
  virtual void Close() = 0;
  // Ends a retained response as a complete one: what is queued is sent and
  // the connection goes on to its next request where it may.
  virtual void Finish() { Close(); }
  // Runs `fn` once every byte written so far has been handed to the socket,
  // or the response is over, so that a producer can wait for a slow client
  // instead of queueing without bound. Runs on a pool thread.
  virtual void OnDrained(std::function<void()> fn) { fn(); }
  // Takes the connection over from HTTP before anything was sent: no
  // response is sent for the request and no further request is read. Null
  // where that is not possible.
  virtual std::shared_ptr<RawStream> Hijack() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The standard error response: status, `text` and a line feed, as
// "text/plain; charset=utf-8" with "X-Content-Type-Options: nosniff".
void WriteError(ResponseWriter& w, std::string_view text, int status);

// Text made safe as HTML element content or a quoted attribute value.
std::string HTMLEscape(std::string_view s);

// The reason phrase of a status ("Not Found").
std::string StatusText(int status);

// A router: a pattern ending in "/" matches its whole subtree, any other
// pattern only its exact path; the longest match wins. A path that is not in
// clean form is redirected (301) to its clean form, query kept.
// Threads: Handle and ServeHTTP from any thread, under mu_.
class ServeMux {
 public:
  void Handle(const std::string& pattern, Handler handler);
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
};

// The process-wide router.
ServeMux& DefaultServeMux();

// Whether `s` is an IPv4 address in dotted-decimal form / an IPv6 address
// (without brackets), as a Host header may carry them.
bool IsIPv4Literal(const std::string& s);
bool IsIPv6Literal(const std::string& s);

// The lexical clean form of a rooted URL path (merged slashes, no "." or
// ".." elements, a trailing slash kept).
std::string CleanPath(std::string_view path);

// How long a connection may take to send a request's header (counted from
// the connection's start, or from the end of the previous response); then it
// is closed. Bodies, responses and event streams are never timed.
inline constexpr std::chrono::milliseconds kHeaderTimeout{30000};

class Server {
 public:
  // Listens on `addr` ("host:port"; an empty host means every interface,
  // IPv6 and IPv4 together where the system allows, else IPv4 only).
  static Result<std::shared_ptr<Server>> Listen(const std::string& addr, Handler handler, int threads = 0);
  ~Server();

  // The bound port (useful with port 0).
  int Port() const;
  // Serves on the pool; returns at once.
  void Start();
  // Closes the listener and every connection, and joins the pool.
  void Shutdown();
  // Connections currently open (tests watch it fall as streams end).
  int Connections() const;
  // Replaces kHeaderTimeout for requests read from now on.
  void SetHeaderTimeout(std::chrono::milliseconds d);
  // Serves TLS with the PEM certificate chain and private key in these
  // files (before Start). The error names the file that is missing,
  // unreadable or not PEM, or says that the key does not match.
  Error UseTLS(const std::string& certFile, const std::string& keyFile);
  bool TLS() const;
  // Requests for which `streams` holds reach the handler as soon as their
  // head has arrived, with Request::Body to read the body as it comes, of
  // any length (before Start). Other bodies are read first and dropped,
  // at most 1 MiB (413 beyond).
  void StreamBodies(std::function<bool(const Request&)> streams);

  struct Core;

 private:
  explicit Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// A reverse proxy: requests under a path prefix go to an http:// target,
// with the prefix kept in the forwarded path. Bodies stream both ways as
// they come (an upload, a chunked answer, an event stream), with no time
// limit; a WebSocket (any "Connection: upgrade") becomes a byte tunnel
// after the target's answer. Upstream I/O runs on one thread of its own.
class Proxy {
 public:
  struct Route {
    std::string Prefix;  // a rooted path ("/api"); matches itself and what lies below it
    std::string Target;  // "http://host[:port][/base]"
  };
  // `log` gets one line per failed exchange. Fails for a prefix that is not
  // rooted or a target that is not an http:// URL.
  static Result<std::shared_ptr<Proxy>> New(std::vector<Route> routes, std::function<void(const std::string&)> log);
  ~Proxy();
  // The route whose prefix matches `path` on whole segments, the longest
  // winning; null for none.
  const Route* Match(std::string_view path) const;
  // Forwards `r` to the target of its route. The server must stream the
  // bodies of these requests (Server::StreamBodies with Match). A target
  // that refuses or fails before answering gives 502 and one log line.
  void ServeHTTP(ResponseWriter& w, const Request& r);

  struct Core;

 private:
  explicit Proxy(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The static-file responder for the file at `path` (see fs.cc).
void ServeFile(ResponseWriter& w, const Request& r, const std::string& path);

// The same responder for the bytes of a file that is held in memory (still
// on its way to the disk): `data`, kept alive by `owner`, with modification
// time `mtime`, under the name `path`. Headers, conditionals, ranges and HEAD
// are those ServeFile gives for a file of these bytes and this time.
void ServeContent(ResponseWriter& w, const Request& r, const std::string& path,
                  std::shared_ptr<const std::string> owner, std::string_view data, time_t mtime);

// The content type for a file name by extension ("" when unknown).
std::string TypeByExtension(std::string_view name);
// The content type of data by sniffing at most its first 512 bytes.
std::string DetectContentType(std::string_view data);

// HTTP dates: IMF-fixdate out; IMF-fixdate, RFC 850 and asctime in.
std::string FormatHTTPDate(time_t t);
bool ParseHTTPDate(std::string_view text, time_t* out);

}  // namespace vorn::platform::http
