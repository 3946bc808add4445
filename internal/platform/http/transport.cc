/*
 * Gives a server connection one asynchronous byte stream over either a bare TCP socket or a TLS
 * stream wrapped around one, and builds the TLS context that the second kind needs. Each transport
 * takes over its socket and sends its completions through the strand it was given, so handlers of
 * one connection do not run at the same time. The context is loaded from a certificate and key
 * that are checked in turn, so that the first problem found decides the error text. A transport
 * expects Handshake to complete before data is read or written.
 */
#include "internal/platform/http/transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/ssl.hpp>

namespace vorn::platform::http::internal {
namespace {

namespace ssl = net::ssl;

class Plain : public Transport {
 public:
  Plain(tcp::socket sock, Strand strand) : sock_(std::move(sock)), strand_(std::move(strand)) {}
  void Handshake(DoneFn fn) override {
    // Posted instead of called directly, so the callback never runs inside the caller's own stack
    // frame; callers see the same order of events as with a real handshake.
    net::post(strand_, [fn = std::move(fn)] { fn(ErrorCode()); });
  }
  void ReadSome(net::mutable_buffer b, IoFn fn) override {
    // The buffer is only referred to, not copied, so its memory must stay valid until fn runs.
    sock_.async_read_some(b, net::bind_executor(strand_, std::move(fn)));
  }
  void Write(net::const_buffer b, IoFn fn) override {
    // async_write may take several socket writes to send all of b, so the next Write must wait for
    // fn or the bytes of the two could mix.
    net::async_write(sock_, b, net::bind_executor(strand_, std::move(fn)));
  }
  // native_handle is not a const member in Asio, hence the cast; nothing in the socket is changed.
  int DirectFd() const override { return const_cast<tcp::socket&>(sock_).native_handle(); }
  void WaitWritable(DoneFn fn) override {
    sock_.async_wait(tcp::socket::wait_write, net::bind_executor(strand_, std::move(fn)));
  }
  void ShutdownSend() override {
    ErrorCode ignored;
    // The overload with an error code does not throw when the peer has already disconnected.
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  void Close() override {
    ErrorCode ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    // Closing cancels outstanding operations; their callbacks still run later, with an error, so
    // whatever they use must outlive this call.
    sock_.close(ignored);
  }

 private:
  tcp::socket sock_;
  Strand strand_;
};

class TLS : public Transport {
 public:
  TLS(tcp::socket sock, Strand strand, ssl::context& ctx) : stream_(std::move(sock), ctx), strand_(std::move(strand)) {}
  void Handshake(DoneFn fn) override {
    stream_.async_handshake(ssl::stream_base::server, net::bind_executor(strand_, std::move(fn)));
  }
  void ReadSome(net::mutable_buffer b, IoFn fn) override {
    stream_.async_read_some(b, net::bind_executor(strand_, std::move(fn)));
  }
  void Write(net::const_buffer b, IoFn fn) override {
    net::async_write(stream_, b, net::bind_executor(strand_, std::move(fn)));
  }
  int DirectFd() const override { return -1; }
  void WaitWritable(DoneFn fn) override {
    // Waits on the TCP socket beneath the TLS stream, so it reports room in the kernel's send
    // buffer and nothing about the state of the TLS session.
    stream_.lowest_layer().async_wait(tcp::socket::wait_write, net::bind_executor(strand_, std::move(fn)));
  }
  // No close_notify: the peers of a development server do not need one,
  // and waiting for its answer would only hold the connection open.
  void ShutdownSend() override {
    ErrorCode ignored;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
  }
  void Close() override {
    ErrorCode ignored;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
  }

 private:
  ssl::stream<tcp::socket> stream_;
  Strand strand_;
};

// Whether the file opens for reading, with the reason when not, so that a
// missing or unreadable file is named as such rather than as bad PEM.
Error readable(const char* what, const std::string& file) {
  // Without O_NONBLOCK, opening a named pipe that has no writer would hang here.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return Errorf("https: the %s %s cannot be read: %s", what, file.c_str(), errors::ErrnoText(errno).c_str());
  ::close(fd);
  return {};
}

// OpenSSL's reason for the first failure (Asio keeps it in the code). Its
// texts vary between versions, so only the mismatch is told apart.
std::string opensslReason(const ErrorCode& ec) {
  // Drops what the failed call left in this thread's OpenSSL error queue, where it could be
  // mistaken for the result of a later call. The reason is looked up from ec, so nothing needed is
  // lost.
  ERR_clear_error();
  const char* r = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
  // The lookup gives null for a code without a registered text.
  return r ? r : "not in PEM form";
}

}  // namespace

std::unique_ptr<Transport> NewPlainTransport(tcp::socket sock, Strand strand) {
  return std::make_unique<Plain>(std::move(sock), std::move(strand));
}

std::unique_ptr<Transport> NewTLSTransport(tcp::socket sock, Strand strand, ssl::context& ctx) {
  return std::make_unique<TLS>(std::move(sock), std::move(strand), ctx);
}

Result<std::shared_ptr<ssl::context>> LoadTLSContext(const std::string& certFile, const std::string& keyFile) {
  if (Error err = readable("certificate", certFile)) return Fail(err);
  if (Error err = readable("key", keyFile)) return Fail(err);
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  // With these versions switched off, TLS 1.2 is the oldest that a client can negotiate.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ErrorCode ec;
  // The certificate goes in before the key because OpenSSL compares a new key with a certificate
  // already loaded; that is how a mismatch can show up as an error of use_private_key_file below.
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return Fail(Errorf("https: the certificate %s holds no PEM certificate", certFile.c_str()));
  ctx->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) {
    std::string reason = opensslReason(ec);
    if (reason == "key values mismatch")
      return Fail(Errorf("https: the key %s does not belong to the certificate %s", keyFile.c_str(), certFile.c_str()));
    return Fail(Errorf("https: the key %s holds no PEM private key", keyFile.c_str()));
  }
  // A key of another type than the certificate, such as RSA beside EC, is stored in a separate
  // slot, so loading it succeeds and the mismatch appears only in this check.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    ERR_clear_error();
    return Fail(Errorf("https: the key %s does not belong to the certificate %s", keyFile.c_str(), certFile.c_str()));
  }
  return ctx;
}

}  // namespace vorn::platform::http::internal
