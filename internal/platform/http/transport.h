// The byte stream under one server connection: plain TCP, or TLS over it.
// The connection speaks HTTP through this interface alone, so it neither
// knows nor cares which one it has; only plain TCP lets it hand file bytes
// to the kernel (sendfile), which DirectFd tells.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio.hpp>

#include "internal/platform/errors/errors.h"

namespace boost::asio::ssl {
class context;
}

namespace vorn::platform::http::internal {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Strand = net::strand<net::io_context::executor_type>;
using ErrorCode = boost::system::error_code;
using IoFn = std::function<void(const ErrorCode&, size_t)>;
using DoneFn = std::function<void(const ErrorCode&)>;

// Every completion runs on the strand given at construction.
class Transport {
 public:
  virtual ~Transport() = default;
  // The TLS handshake; completes at once for plain TCP.
  virtual void Handshake(DoneFn fn) = 0;
  virtual void ReadSome(net::mutable_buffer b, IoFn fn) = 0;
  // Writes all of `b`.
  virtual void Write(net::const_buffer b, IoFn fn) = 0;
  // The socket when bytes may go to it directly (send, sendfile); -1 when
  // they must pass through the transport (TLS).
  virtual int DirectFd() const = 0;
  virtual void WaitWritable(DoneFn fn) = 0;
  virtual void ShutdownSend() = 0;
  virtual void Close() = 0;
};

std::unique_ptr<Transport> NewPlainTransport(tcp::socket sock, Strand strand);
std::unique_ptr<Transport> NewTLSTransport(tcp::socket sock, Strand strand, net::ssl::context& ctx);

// A server-side TLS context from a PEM certificate chain and its private
// key; the error names the file at fault, or the mismatch.
Result<std::shared_ptr<net::ssl::context>> LoadTLSContext(const std::string& certFile, const std::string& keyFile);

}  // namespace vorn::platform::http::internal
