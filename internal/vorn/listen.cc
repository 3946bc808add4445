#include "internal/vorn/listen.h"

#include "internal/platform/netif/netif.h"

namespace vorn {
namespace http = platform::http;

namespace {

std::string hostPort(const std::string& host, int64_t port) {
  bool v6 = host.find(':') != std::string::npos;
  return Sprintf(v6 ? "[%s]:%lld" : "%s:%lld", host.c_str(), static_cast<long long>(port));
}

bool inUse(const Error& err) { return err.Text().find("address already in use") != std::string::npos; }

// The certificate and key of serve.https, checked before anything is
// served; nothing when it is not set.
Error useTLS(const config::ServeConfig& s, http::Server& srv) {
  if (s.HttpsCert.empty() && s.HttpsKey.empty()) return {};
  if (s.HttpsCert.empty() || s.HttpsKey.empty()) return Error("https: serve.https needs both cert and key (PEM files)");
  return srv.UseTLS(s.HttpsCert, s.HttpsKey);
}

}  // namespace

bool EveryInterface(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

Result<Listening> Listen(const config::ServeConfig& s, const http::Handler& handler) {
  Listening l;
  std::string first = EveryInterface(s.Host)  ? Sprintf(":%lld", static_cast<long long>(s.Port))
                      : s.Host == "localhost" ? hostPort("127.0.0.1", s.Port)
                                              : hostPort(s.Host, s.Port);
  auto srv = http::Server::Listen(first, handler);
  if (!srv) return Fail(srv.error());
  if (Error err = useTLS(s, **srv)) return Fail(err);
  l.Servers.push_back(*srv);
  l.Port = (*srv)->Port();
  if (s.Host == "localhost") {
    // A browser may resolve localhost to either family. Without IPv6 the
    // bind fails for want of the address, which is fine; someone else on
    // ::1 at this port is not, as half the browsers would reach them.
    auto v6 = http::Server::Listen(hostPort("::1", l.Port), handler);
    if (v6) {
      if (Error err = useTLS(s, **v6)) return Fail(err);
      l.Servers.push_back(*v6);
    } else if (inUse(v6.error())) {
      return Fail(v6.error());
    }
  }
  return l;
}

std::string ServedURL(const config::ServeConfig& s, int port) {
  std::string shown = EveryInterface(s.Host) || s.Host == "localhost" ? "localhost" : s.Host;
  return (s.HttpsCert.empty() ? "http://" : "https://") + hostPort(shown, port);
}

std::vector<std::string> ServingLines(const config::ServeConfig& s, int port) {
  bool any = EveryInterface(s.Host);
  std::string scheme = s.HttpsCert.empty() ? "http://" : "https://";
  std::vector<std::string> lines{"Serving on " + ServedURL(s, port)};
  if (any)
    for (const auto& a : platform::netif::LanAddresses())
      lines.push_back("On the network: " + scheme + hostPort(a, port));
  return lines;
}

std::string ListenHint(const Error& err, int64_t port) {
  const std::string& t = err.Text();
  std::string why = inUse(err) ? "is taken" : t.find("permission denied") != std::string::npos ? "is not allowed" : "";
  if (why.empty()) return "";
  return Sprintf("Port %lld %s: choose another with --port N (or serve.port in the configuration)",
                 static_cast<long long>(port), why.c_str());
}

}  // namespace vorn
