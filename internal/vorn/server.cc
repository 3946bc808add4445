// The development server: the generated index page, static files and the
// live-reload stream, on the process-wide router.
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/fspath/fspath.h"
#include "internal/platform/http/http.h"
#include "internal/platform/log/log.h"
#include "internal/platform/signals/signals.h"
#include "internal/vorn/browser.h"
#include "internal/vorn/client_scripts.h"
#include "internal/vorn/fallback.h"
#include "internal/vorn/listen.h"
#include "internal/vorn/mode.h"
#include "internal/vorn/page.h"
#include "internal/vorn/server.h"

namespace vorn {
namespace http = platform::http;
namespace log = platform::log;

namespace {

// How long a page request waits for a rebuild that is writing its outputs.
constexpr auto kWriteWait = std::chrono::milliseconds(3000);

// The shared worker's path: the server's own, like /livereload. A file of
// that name in the served directory is not served.
constexpr const char* kWorkerPath = "/livereload.worker.js";

// The worker's URL carries a digest of its script, so a browser never keeps
// an older worker alive for pages of a newer vorn.
const std::string& workerURL() {
  static const std::string url =
      Sprintf("%s?v=%016zx", kWorkerPath, std::hash<std::string_view>{}(client::WorkerScript));
  return url;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A name the bundler writes: a script, a style sheet or a source map.
bool isOutputName(const std::string& urlPath) {
  std::string name = lower(platform::fspath::Base(urlPath));
  for (const char* ext : {".js", ".mjs", ".css", ".map"})
    if (name.ends_with(ext)) return true;
  return false;
}

bool isLocalName(const std::string& host) {
  return host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"));
}

bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p)
    if (c < '0' || c > '9') return false;
  return true;
}

// A name of serve.allowedHosts (or serve.host itself): the name, or with a
// leading dot the name and every name below it.
bool namedAllowed(const config::ServeConfig& s, const std::string& host) {
  if (s.AllowAnyHost) return true;
  auto matches = [&](std::string name) {
    name = lower(name);
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.starts_with(".")) return host == name.substr(1) || (host.size() > name.size() && host.ends_with(name));
    return !name.empty() && host == name;
  };
  if (matches(s.Host)) return true;
  for (const auto& name : s.AllowedHosts)
    if (matches(name)) return true;
  return false;
}

// A Host that a browser on this machine can have reached us by: a loopback
// name, any address literal (so the server stays reachable from the local
// network by address), or a name the configuration allows. A page from
// another site that rebinds its own DNS name to our address arrives with
// that name and is refused.
bool hostAllowed(const config::ServeConfig& s, const std::string& hostHeader) {
  if (hostHeader.empty()) return true;  // HTTP/1.0 without Host: no name to rebind
  std::string host = lower(hostHeader);
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    std::string rest = host.substr(close + 1);
    if (!rest.empty() && !(rest[0] == ':' && validPort(rest.substr(1)))) return false;
    return http::IsIPv6Literal(host.substr(1, close - 1));
  }
  auto colon = host.rfind(':');
  if (colon != std::string::npos) {
    if (!validPort(host.substr(colon + 1))) return false;
    host.resize(colon);
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  return isLocalName(host) || http::IsIPv4Literal(host) || namedAllowed(s, host);
}

// An Origin of a page served from this machine's loopback names.
bool loopbackOrigin(const std::string& origin) {
  std::string o = lower(origin);
  std::string rest;
  if (o.starts_with("http://")) {
    rest = o.substr(7);
  } else if (o.starts_with("https://")) {
    rest = o.substr(8);
  } else {
    return false;
  }
  std::string host = rest, port;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(0, close + 1);
    port = rest.substr(close + 1);
  } else if (auto colon = rest.find(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon);
  }
  if (!port.empty() && !(port[0] == ':' && validPort(port.substr(1)))) return false;
  return isLocalName(host) || host == "127.0.0.1" || host == "[::1]";
}

// The headers every response of the server's handlers carries, and the
// DNS-rebinding guard. False when the request has been answered.
bool admit(const config::ServeConfig& s, http::ResponseWriter& w, const http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Vary", "Origin");
  std::string origin = r.Header.Get("Origin");
  if (!origin.empty() && loopbackOrigin(origin)) w.Header().Set("Access-Control-Allow-Origin", origin);
  if (!hostAllowed(s, r.Host)) {
    http::WriteError(w,
                     "403 Forbidden: the Host header names neither this machine (localhost) nor an IP address "
                     "(allow a name with serve.allowedHosts)",
                     403);
    return false;
  }
  return true;
}

// The listeners Start leaves serving, released at exit.
struct Serving {
  std::mutex mu;
  std::vector<std::shared_ptr<http::Server>> servers;
  void Add(std::shared_ptr<http::Server> s) {
    std::lock_guard lock(mu);
    servers.push_back(std::move(s));
  }
  ~Serving() {
    std::lock_guard lock(mu);
    servers.clear();
  }
};

}  // namespace

Server::Server(ConfigPtr cfg, std::string entryPoint, std::shared_ptr<vorn::Builder> builder)
    : Config(std::move(cfg)),
      EntryPoint(std::move(entryPoint)),
      LiveReload(NewLiveReload()),
      Builder(std::move(builder)) {}

std::shared_ptr<Server> NewDevServer(ConfigPtr cfg, std::string entryPoint, std::shared_ptr<vorn::Builder> builder) {
  return std::make_shared<Server>(std::move(cfg), std::move(entryPoint), std::move(builder));
}

void Server::Mount(http::ServeMux& mux) {
  auto hub = LiveReload;
  mux.Handle("/livereload", [this, hub](http::ResponseWriter& w, const http::Request& r) {
    if (!hostAllowed(*Config->Serve, r.Host)) {
      admit(*Config->Serve, w, r);
      return;
    }
    hub->ServeHTTP(w, r);
  });
  mux.Handle(kWorkerPath, [this](http::ResponseWriter& w, const http::Request& r) {
    if (!admit(*Config->Serve, w, r)) return;
    w.Header().Set("Content-Type", "text/javascript; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(client::WorkerScript);
  });
  mux.Handle("/", [this](http::ResponseWriter& w, const http::Request& r) { ServeHTTP(w, r); });
}

Error Server::Start() {
  LiveReload->Start();
  // The build before serving is the current one for the first pages.
  if (Builder && Builder->LastReport().Number > 0) Announce(Builder->LastReport());
  Mount(http::DefaultServeMux());
  // A file the worker's path hides is named once, so its absence in the
  // browser is no mystery.
  if (auto root = ServedRoot(Config->Serve->Html)) {
    std::string hidden = platform::fspath::Clean(*root + kWorkerPath);
    if (platform::fspath::Stat(hidden))
      log::Printf("vorn :: %s is not served: %s is the live-reload worker's path\n", hidden.c_str(), kWorkerPath);
  }

  if (Error err = startProxy()) {
    log::Printf("vorn :: Server error: %s\n", err.Text().c_str());
    return err;
  }
  // From here a signal waits for the Wait below: one sent as soon as the
  // start-up line is out must shut down gracefully, not by its default.
  platform::signals::Subscribe();
  auto listening = Listen(
      *Config->Serve, [](http::ResponseWriter& w, const http::Request& r) { http::DefaultServeMux().ServeHTTP(w, r); });
  if (!listening) {
    log::Printf("vorn :: Server error: %s\n", listening.error().Text().c_str());
    if (auto hint = ListenHint(listening.error(), Config->Serve->Port); !hint.empty())
      log::Printf("vorn :: %s\n", hint.c_str());
    return listening.error();
  }
  // Serves until the process ends; exit does not wait for open streams. The
  // list is locked: a second Start (a test's) may add beside the first, and
  // exit may tear it down while another Start still runs.
  static Serving serving;
  for (const auto& srv : listening->Servers) {
    // A proxied body goes to the target as it arrives, of any size.
    if (auto proxy = Proxy)
      srv->StreamBodies([proxy](const http::Request& r) { return proxy->Match(r.Path) != nullptr; });
    srv->Start();
    serving.Add(srv);
  }
  // Said once the port is bound, so the URL is one that answers.
  for (const auto& line : ServingLines(*Config->Serve, listening->Port)) log::Printf("vorn :: %s\n", line.c_str());
  if (Config->Serve->Open) OpenBrowser(ServedURL(*Config->Serve, listening->Port));

  platform::signals::Wait();
  log::Print("vorn :: Signal received, gracefully shutting down.\n");
  return {};
}

Error Server::startProxy() {
  const auto& routes = Config->Serve->Proxy;
  if (!routes || routes->empty()) return {};
  std::vector<http::Proxy::Route> list;
  for (const auto& [prefix, target] : *routes) list.push_back({prefix, target});
  auto proxy = http::Proxy::New(
      std::move(list), [](const std::string& line) { log::Printf("vorn :: Proxy error: %s\n", line.c_str()); });
  if (!proxy) return proxy.error().Wrap("serve.proxy");
  Proxy = *proxy;
  return {};
}

void Server::ServeHTTP(http::ResponseWriter& w, const http::Request& r) {
  if (!admit(*Config->Serve, w, r)) return;
  // The Host guard and the origin rule above hold for proxied paths too;
  // they never fall back to the page.
  if (Proxy && Proxy->Match(r.Path)) return Proxy->ServeHTTP(w, r);
  // The project's own files (.env, .git/, .vorn.yml) are not the site's.
  if (PrivatePath(r.Path)) return http::WriteError(w, "404 page not found", 404);
  // A rebuild that is replacing outputs finishes first, so the page and the
  // files come from one build.
  if (Builder) Builder->WaitForWrites(kWriteWait);

  auto file = filePath(r.Path);
  if (!file) return http::WriteError(w, file.error().Text(), 500);
  if (serveHeld(w, r, *file)) return;
  if (auto st = platform::fspath::Stat(*file); st && !st->IsDir()) {
    if (ReadMethod(r.Method)) return http::ServeFile(w, r, *file);
    return refuseWrite(w);
  }
  if (ReadMethod(r.Method) && failedOutput(w, r)) return;
  if (!WantsPage(r)) return http::WriteError(w, "404 page not found", 404);
  servePage(w);
}

Result<std::string> Server::filePath(const std::string& urlPath) const {
  auto dir = ServedRoot(Config->Serve->Html);
  if (!dir) return Fail(dir.error());
  // The URL path is rooted, so its clean form cannot climb out of dir. The
  // join is lexical and drops a trailing slash: "/app.js/" names app.js.
  return platform::fspath::Clean(*dir + platform::fspath::Clean("/" + urlPath));
}

// A file, on disk or held, takes only reads.
void Server::refuseWrite(http::ResponseWriter& w) {
  w.Header().Set("Allow", "GET, HEAD");
  http::WriteError(w, "405 Method Not Allowed", 405);
}

bool Server::serveHeld(http::ResponseWriter& w, const http::Request& r, const std::string& file) {
  if (!Builder) return false;
  if (auto held = Builder->InMemory(file)) {
    // Announced, not yet on disk: the very bytes the file will hold.
    if (!ReadMethod(r.Method)) {
      refuseWrite(w);
      return true;
    }
    http::ServeContent(w, r, file, held->Owner, held->Bytes, static_cast<time_t>(held->MtimeNs / 1000000000));
    return true;
  }
  // An output reached by another name (a link to the output directory) is
  // not among the held ones: it is served once the disk has it.
  if (isOutputName(r.Path)) Builder->WaitForDisk(kWriteWait);
  return false;
}

bool Server::failedOutput(http::ResponseWriter& w, const http::Request& r) {
  // A bundle the failed build did not write: say why, as the bundler's own
  // server does, instead of a bare 404.
  if (!Builder || !isOutputName(r.Path)) return false;
  Error failed = Builder->LastReport().Err;
  if (!failed) return false;
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(503);
  (void)w.Write(failed.Text() + "\n");
  return true;
}

void Server::servePage(http::ResponseWriter& w) {
  auto page = BuildIndex();
  if (!page) {
    // HTML with the live-reload script, so an open tab recovers by itself
    // once the template is fixed.
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(500);
    (void)w.Write(RenderErrorPage(page.error().Text(), liveReloadMarkup(Builder ? Builder->Built().Number : 0)));
    return;
  }
  w.Header().Set("Content-Type", "text/html");
  w.WriteHeader(200);
  (void)w.Write(*page);
}

std::string Server::liveReloadMarkup(uint64_t build) const {
  return Sprintf("<script data-build=\"%llu\" data-server=\"%s\" data-worker=\"%s\">",
                 static_cast<unsigned long long>(build), LiveReload->ServerID().c_str(), workerURL().c_str()) +
         std::string(client::PageScript) + "</script>";
}

Result<std::string> Server::BuildIndex() {
  auto target = platform::fspath::Absolute(Config->Serve->Html);
  if (!target) return Fail(target.error());
  // The served directory is the root: an output below it is named by its
  // path there (a hashed or nested name included).
  std::string root = *ServedRoot(*target);  // absolute already: cannot fail
  Builder::Outputs built;
  if (Builder) built = Builder->Built();
  PageParts parts;
  parts.Module = Config->Common.Format == "esm";
  parts.LiveReload = liveReloadMarkup(built.Number);
  for (const auto& p : built.EntryJS) parts.Scripts.push_back(PageURL(root, p, ""));
  for (const auto& p : built.EntryCSS) parts.Styles.push_back(PageURL(root, p, ""));
  return RenderPage(*target, parts);
}

void Server::Announce(const BuildReport& report) {
  BuildNews news;
  news.Number = report.Number;
  news.Ok = !report.Err;
  news.StylesOnly = report.StylesOnly;
  news.Unchanged = report.Unchanged;
  for (const auto& path : report.Changed)
    if (path.ends_with(".css")) news.Sheets.push_back(SheetURL(path));
  if (report.Err) {
    news.Error = report.Err.Text();
    news.Errors = report.Errors;
  }
  LiveReload->Publish(std::move(news));
}

std::string Server::SheetURL(const std::string& path) const {
  // As the page's links name it: by its path below the served directory.
  auto root = ServedRoot(Config->Serve->Html);
  if (!root) return "/" + platform::fspath::Base(path);
  return PageURL(*root, path, "");
}

Error Server::TriggerRebuild() {
  auto opts = ModeOptions(*Config, ModeServer, Builder->EntryPoint, "");
  return Builder->Build(opts);
}

}  // namespace vorn
