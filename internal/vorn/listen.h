// Where the development server listens (serve.host, serve.port), and the
// addresses it tells the user about.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"

namespace vorn {

struct Listening {
  // One listener, or two for "localhost" (IPv4 and IPv6 loopback).
  std::vector<std::shared_ptr<platform::http::Server>> Servers;
  int Port = 0;  // the bound port (serve.port 0 picks one)
};

// Whether host means every interface: empty, "0.0.0.0" or "::".
bool EveryInterface(const std::string& host);

// Listens where s says: every interface; for "localhost", 127.0.0.1 and ::1
// on one port (::1 is left out where the system has no IPv6); else the
// address, or the name resolved once. With serve.https, over TLS: a missing,
// unreadable or mismatched certificate or key is the error.
Result<Listening> Listen(const config::ServeConfig& s, const platform::http::Handler& handler);

// The start-up lines (https:// with serve.https): the URL to open, then, when listening on every
// interface, the LAN addresses ("On the network: http://192.168.1.20:1234").
std::vector<std::string> ServingLines(const config::ServeConfig& s, int port);
// The URL of the "Serving on" line.
std::string ServedURL(const config::ServeConfig& s, int port);

// A line that says how to choose another port when err is a port that is
// taken or not allowed; empty otherwise.
std::string ListenHint(const Error& err, int64_t port);

}  // namespace vorn
