// The live-reload hub: the event stream at /livereload.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/esbuild/esbuild.h"

namespace vorn::platform::http {
class ResponseWriter;
struct Request;
}  // namespace vorn::platform::http

namespace vorn {

// What the pages are told of one build.
struct BuildNews {
  uint64_t Number = 0;
  bool Ok = false;
  // A good build that changed style sheets and nothing else: pages swap the
  // sheets named in Sheets (URL paths) instead of reloading.
  bool StylesOnly = false;
  std::vector<std::string> Sheets;
  // A good build with the outputs of the last good one: pages on that code
  // stay as they are (an error overlay goes).
  bool Unchanged = false;
  std::string Error;  // a failed build's error text
  std::vector<platform::esbuild::Message> Errors;
};

// The event stream at /livereload. Every page gets, on connecting, the
// current build as a "build" event, then one such event per build; a good
// build is also announced as the plain message "reload", for pages and
// clients that know nothing else. Protocol: docs/server.md.
// Threads: the hub loop (and the keep-alive) own the pages; ServeHTTP runs
// on request threads, Publish on the rebuild worker, Reload anywhere; each
// hands its message to the loop through the State's inbox, under its mutex.
class LiveReload {
 public:
  LiveReload();
  ~LiveReload();
  void Start();
  void ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request& r);
  // Broadcasts the plain message "reload".
  void Reload();
  // Records the build as the current one and tells every page.
  void Publish(BuildNews news);
  // Names this server process, so a page from another one reloads.
  const std::string& ServerID() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<LiveReload> NewLiveReload();

}  // namespace vorn
