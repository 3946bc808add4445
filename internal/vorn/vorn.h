// The core of vorn: the application object and its task sequence, the
// builder, the watcher, the live-reload hub, the development server, the
// script runner and the project initialiser.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/esbuild/esbuild.h"

namespace vorn::platform::http {
class ResponseWriter;
struct Request;
}  // namespace vorn::platform::http

namespace vorn {

struct Vorn;
using ConfigPtr = std::shared_ptr<const config::Config>;
using Callback = std::function<void()>;

// ---- utils -----------------------------------------------------------------

// Writes the formatted message and a line feed to standard error and exits 1.
[[noreturn]] void Die(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ShowHelpMessage();
void EnterAltScreen();
void ExitAltScreen();
void ClearScreen();

// `vorn --version`: vorn's version and the bundler's, one line each. Returns
// the exit status: 1 when the bundler is missing or of another version.
int ShowVersion();

// ---- mode ------------------------------------------------------------------

enum ModeType : int64_t { ModeBuilder = 0, ModeServer = 1, ModeRunner = 2 };

// A bundler options record for the mode. Prints one "Unknown ..." line on
// standard output for each configuration word it does not know.
platform::esbuild::BuildOptions ModeOptions(const config::Config& c, ModeType mode, const std::string& entryPoint,
                                            const std::string& tempFilePath);

// ---- builder ---------------------------------------------------------------

class Watcher;

// What one build did, filled by every Build and handed to watching callbacks.
struct BuildReport {
  uint64_t Number = 0;  // 1, 2, ... for the life of the process; failed builds count
  Error Err;            // empty when the build succeeded (as printed after the label)
  std::vector<platform::esbuild::Message> Errors, Warnings;
  std::vector<std::string> Triggers;  // changed files that started this rebuild (empty at first)
  std::chrono::milliseconds Took{0};
  // Outputs whose bytes differ from the last build's (new ones included);
  // the others were left as they were.
  std::vector<std::string> Changed;
  // A good build that changed style sheets (or their maps) and nothing else.
  bool StylesOnly = false;
  // The build's metafile: the files it read and its outputs; null when the
  // bundler failed. Paths relative to the build's working directory. Shared:
  // at thousands of modules it is large, and reports are copied.
  std::shared_ptr<const platform::esbuild::Metafile> Meta;
  // A rebuild that finished with newer changes already waiting: the next
  // rebuild follows at once, so pages are not reloaded into this one.
  bool Superseded = false;
};
using BuildCallback = std::function<void(const BuildReport&)>;

class Builder : public std::enable_shared_from_this<Builder> {
 public:
  Builder(ConfigPtr c, std::string entryPoint);

  ConfigPtr Config;
  std::string EntryPoint;

  // One written output and its size in bytes.
  struct File {
    std::string Path;
    uint64_t Size = 0;
  };
  // The script and style-sheet outputs of the last build that wrote all its
  // outputs, published together.
  struct Outputs {
    std::vector<std::string> BuiltJS;
    std::vector<std::string> BuiltCSS;
    // The ones the page names: the entry point's own outputs, without the
    // chunks of code splitting. The same as the two above without splitting.
    std::vector<std::string> EntryJS;
    std::vector<std::string> EntryCSS;
    std::vector<File> Files;  // every output written, in the bundler's order
    uint64_t Number = 0;      // the build that wrote them
  };
  // A consistent copy of the pair.
  Outputs Built() const;

  // One build: bundles, writes the outputs (each replaced atomically) and
  // records them, and fills the build's report (`triggers` are the changed
  // files that asked for it; `report`, when set, receives a copy). Calls are
  // serialised. `stale`, when set, is asked once the bundler has answered:
  // true (a newer change is waiting) leaves the outputs unwritten.
  Error Build(const platform::esbuild::BuildOptions& options, std::vector<std::string> triggers = {},
              BuildReport* report = nullptr, const std::function<bool()>& stale = {});

  // A copy of the last build's report (Number 0 before the first build).
  BuildReport LastReport() const;

  // With `on`, every build reports the files it read (BuildReport::Meta),
  // which watching needs; otherwise only builds with code splitting do.
  void TrackInputs(bool on);

  // Writes one file the way outputs are written (beside it, then renamed
  // over; missing directories made) and counts it as this builder's own.
  Error WriteFile(const std::string& path, const std::string& contents);

  // Waits until no build is writing outputs, at most `limit`. Page requests
  // call it so they are served from finished outputs.
  void WaitForWrites(std::chrono::milliseconds limit) const;

  // True for a path (absolute, cleaned) that a build of this builder writes:
  // its outputs and the temporary files it writes them through. The watcher
  // ignores such paths so that watching the output directory cannot feed
  // itself.
  bool IsOwnFile(const std::string& absPath) const;

  // Watches the entry point and the configured patterns; after each change
  // rebuilds with `options` and then calls `callback` with the rebuild's
  // report (also after a failed rebuild). Rebuilds are serialised and coalesced. `onChange`, when set,
  // runs on the watcher's event thread for every triggering event before the
  // rebuild is scheduled (the run task stops its running script there).
  Error StartWatch(const platform::esbuild::BuildOptions& options, BuildCallback callback, Callback onChange = {});

  // Closes every watch StartWatch began, waiting for a rebuild in progress.
  void StopWatch();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::mutex watchesMu_;
  std::vector<std::shared_ptr<Watcher>> watches_;
};

std::shared_ptr<Builder> NewBuilder(ConfigPtr c, std::string entryPoint);

// ---- page ------------------------------------------------------------------

// What the page template's functions insert: `js` a script tag per URL
// (type="module" when Module), `css` a style-sheet link per URL,
// `livereload` the markup as given.
struct PageParts {
  std::vector<std::string> Scripts, Styles;
  bool Module = false;
  std::string LiveReload;
};

// Reads and renders the template; it must be named index.html. Errors are
// the template engine's.
Result<std::string> RenderPage(const std::string& templatePath, const PageParts& parts);

// The URL under which `path` is served when `root` is served at `prefix`
// ("" for "/"): the prefix and the path below root; a path outside root is
// named by its base name.
std::string PageURL(const std::string& root, const std::string& path, const std::string& prefix);

// The path made absolute against the working directory and cleaned.
Result<std::string> AbsolutePath(const std::string& path);

// ---- production build ------------------------------------------------------

// The build task: builds with the build section's settings and, when the
// output directory is not the page template's, renders the page into
// <outdir>/index.html and copies the template directory's other files
// there. With `report`, prints the size table (and, with the default
// layout, how to get a deployable page) on standard output.
Error BuildForProduction(Vorn& v, bool report);

// ---- watcher ---------------------------------------------------------------

class Watcher;
Result<std::shared_ptr<Watcher>> NewWatcher(const std::vector<std::string>& paths);

// ---- live reload -----------------------------------------------------------

// What the pages are told of one build.
struct BuildNews {
  uint64_t Number = 0;
  bool Ok = false;
  // A good build that changed style sheets and nothing else: pages swap the
  // sheets named in Sheets (URL paths) instead of reloading.
  bool StylesOnly = false;
  std::vector<std::string> Sheets;
  std::string Error;  // a failed build's error text
  std::vector<platform::esbuild::Message> Errors;
};

// The event stream at /livereload. Every page gets, on connecting, the
// current build as a "build" event, then one such event per build; a good
// build is also announced as the plain message "reload", for pages and
// clients that know nothing else. Protocol: docs/server.md.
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

// ---- server ----------------------------------------------------------------

class Server {
 public:
  Server(ConfigPtr cfg, std::string entryPoint, std::shared_ptr<Builder> builder);

  ConfigPtr Config;
  std::string EntryPoint;
  std::shared_ptr<vorn::LiveReload> LiveReload;
  std::shared_ptr<vorn::Builder> Builder;

  // Starts the hub and the listener, then blocks until SIGINT or SIGTERM.
  Error Start();
  void ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request& r);
  Result<std::string> BuildIndex();
  Error TriggerRebuild();
  // Tells the pages of a build (the serve task's rebuild callback).
  void Announce(const BuildReport& report);
  // The URL path under which pages fetch the output at `path` (absolute).
  std::string SheetURL(const std::string& path) const;
};

std::shared_ptr<Server> NewDevServer(ConfigPtr cfg, std::string entryPoint, std::shared_ptr<Builder> builder);

// ---- runner ----------------------------------------------------------------

class Runner {
 public:
  Runner(ConfigPtr c, std::shared_ptr<vorn::Builder> b, std::string entryPoint);

  ConfigPtr Config;
  std::string EntryPoint;
  std::shared_ptr<vorn::Builder> Builder;
  std::string TempFilePath;
  // The script's own arguments, after the module path, on every run.
  std::vector<std::string> Args;
  // Under --watch: after each run that ends by itself (or cannot run), one
  // line says how it ended and that vorn waits for changes. Set before the
  // first run.
  bool Watching = false;

  // Builds into TempFilePath, runs the runtime on it, waits, cleans up.
  // Runs never overlap: a second caller waits for the first to finish.
  // Returns the exit status for vorn: the script's, 128 + the signal that
  // ended it, 1 when the build failed or the runtime could not be started,
  // 0 when SIGINT/SIGTERM (Interrupt) stopped the run.
  int Run(const std::string& entryPoint);

  // For `--run --watch`: writes ClearScreen and runs, unless interrupted.
  // The check and the clearing are one step, so nothing is drawn after
  // Finish has returned.
  void Rerun(const std::string& entryPoint);

  // Stops the running script (SIGTERM, SIGKILL after a short grace), or
  // keeps a run that is still building from starting one. Runs begun after
  // the call are not affected. Does not block.
  void Stop();

  // Stop, and from now on no run starts a build or a script. What SIGINT and
  // SIGTERM do during a run. Does not block.
  void Interrupt();
  bool Interrupted() const;
  // Blocks until Interrupt has been called.
  void WaitInterrupt() const;

  // Waits at most `limit` for a run in progress to finish its clean-up, then
  // removes the temporary module (and its map) should anything have written
  // it since.
  void Finish(std::chrono::milliseconds limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::string newTempFilePath(const std::string& entry);
// The script's arguments from the positional arguments of the command line
// (the entry point first): everything after the entry point, less one "--"
// right after it.
std::vector<std::string> ScriptArgs(const std::vector<std::string>& positionals);
std::shared_ptr<Runner> NewRunner(ConfigPtr c, std::shared_ptr<Builder> b, std::string entryPoint);

// ---- application -----------------------------------------------------------

struct Vorn {
  ConfigPtr Config;
  std::shared_ptr<vorn::Builder> Builder;
  std::shared_ptr<vorn::Server> Server;
  std::shared_ptr<vorn::Runner> Runner;

  BuildCallback generalCallback(bool run, const std::string& entryPoint);
  BuildCallback serveCallback();
};

std::shared_ptr<Vorn> NewVorn(ConfigPtr c, const std::string& entryPoint);
// Runs the task sequence; returns the process's exit status.
int ExecuteTask(Vorn& v, bool build, bool serve, bool run, bool watch);
// Starts watching and serving; blocks until a signal. Returns 1 when watching
// or listening failed (said on standard output), else 0.
int startServerWithWatching(Vorn& v, const platform::esbuild::BuildOptions& opts);

// ---- init ------------------------------------------------------------------

void InitProject();
std::string CreateDefaultPackageJson();

}  // namespace vorn
