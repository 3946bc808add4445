// The development server: the index page, static files and the live-reload
// stream.
#pragma once

#include <memory>
#include <string>

#include "internal/platform/errors/errors.h"
#include "internal/vorn/builder.h"
#include "internal/vorn/livereload.h"
#include "internal/vorn/types.h"

namespace vorn::platform::http {
class Proxy;
class ResponseWriter;
class ServeMux;
struct Request;
}  // namespace vorn::platform::http

namespace vorn {

// Threads: Start on the main thread; ServeHTTP and
// BuildIndex on request threads; Announce on the rebuild worker. The fields
// are set before Start and only read afterwards; the Builder and the hub
// guard themselves.
class Server {
 public:
  Server(ConfigPtr cfg, std::string entryPoint, std::shared_ptr<Builder> builder);

  ConfigPtr Config;
  std::string EntryPoint;
  std::shared_ptr<vorn::LiveReload> LiveReload;
  std::shared_ptr<vorn::Builder> Builder;
  // serve.proxy's routes, made by Start; null when none are configured.
  std::shared_ptr<platform::http::Proxy> Proxy;

  // Starts the hub and the listener (on the process-wide router, with the
  // routes of Mount), then blocks until SIGINT or SIGTERM.
  Error Start();
  // Puts the server's routes on `mux`: the live-reload stream and its worker
  // script, and the page and static files under "/".
  void Mount(platform::http::ServeMux& mux);
  void ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request& r);
  Result<std::string> BuildIndex();
  Error TriggerRebuild();
  // Tells the pages of a build (the serve task's rebuild callback).
  void Announce(const BuildReport& report);
  // The URL path under which pages fetch the output at `path` (absolute).
  std::string SheetURL(const std::string& path) const;

 private:
  Error startProxy();
  // The file a URL path names below the served directory.
  Result<std::string> filePath(const std::string& urlPath) const;
  // 405 for anything but a read of a file.
  static void refuseWrite(platform::http::ResponseWriter& w);
  // Serves an output that the builder holds in memory (announced before
  // its write); true when answered.
  bool serveHeld(platform::http::ResponseWriter& w, const platform::http::Request& r, const std::string& file);
  // Answers 503 for a missing bundle while the last build failed.
  bool failedOutput(platform::http::ResponseWriter& w, const platform::http::Request& r);
  // The page, or the error page when the template cannot be rendered.
  void servePage(platform::http::ResponseWriter& w);
  std::string liveReloadMarkup(uint64_t build) const;
};

std::shared_ptr<Server> NewDevServer(ConfigPtr cfg, std::string entryPoint, std::shared_ptr<Builder> builder);

}  // namespace vorn
