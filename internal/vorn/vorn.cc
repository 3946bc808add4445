// The application object and the task sequence: build, serve, then either
// run (once or on every change) or watch.
#include "internal/vorn/vorn.h"

#include <atomic>
#include <chrono>

#include "internal/platform/log/log.h"
#include "internal/platform/signals/signals.h"
#include "internal/vorn/follow.h"
#include "internal/vorn/mode.h"
#include "internal/vorn/production.h"
#include "internal/vorn/runner.h"
#include "internal/vorn/server.h"
#include "internal/vorn/utils.h"

namespace vorn {
namespace {

// How long the run-watch task waits, on SIGINT/SIGTERM, for a run in
// progress to stop its script and clean up: beyond the stop grace.
constexpr std::chrono::milliseconds runShutdownLimit{5000};

void report(const char* label, const Error& err) { platform::log::Out(std::string(label) + " " + err.Text() + "\n"); }

// Follows the configuration file; `restart` ends the task and restarts. A
// failure leaves the task as it is, without following.
void follow(Vorn& v, Callback restart) {
  if (Error err = FollowConfig(v, std::move(restart))) report("Watch error:", err);
}

// The restart of a task that only rebuilds while the main thread waits for
// a signal: the watch ends (waiting for a rebuild that is writing), then
// vorn starts again from the follower's thread.
Callback restartWatching(Vorn& v) {
  return [&v] {
    v.Builder->StopWatch();
    Restart(v);
  };
}

}  // namespace

std::shared_ptr<Vorn> NewVorn(ConfigPtr c, const std::string& entryPoint, Seams seams) {
  auto v = std::make_shared<Vorn>();
  v->Config = c;
  v->Builder = NewBuilder(c, entryPoint, std::move(seams));
  v->Server = NewDevServer(c, entryPoint, v->Builder);
  v->Runner = NewRunner(c, v->Builder, entryPoint);
  return v;
}

BuildCallback Vorn::generalCallback(bool run, const std::string& entryPoint) {
  if (!run) return [](const BuildReport&) {};
  auto runner = Runner;
  return [runner, entryPoint](const BuildReport&) { runner->Run(entryPoint); };
}

BuildCallback Vorn::serveCallback() {
  auto server = Server;
  // A rebuild overtaken by a newer change is not announced: the next one is.
  return [server](const BuildReport& report) {
    if (!report.Superseded) server->Announce(report);
  };
}

namespace {

// Starts watching and serving; blocks until a signal. Returns 1 when watching
// or listening failed (said on standard output), else 0.
int startServerWithWatching(Vorn& v, const platform::esbuild::BuildOptions& opts) {
  // Pages read the outputs from the server, which serves a rebuild's bytes
  // from memory until they are on disk: it is announced before its writes.
  if (Error err = v.Builder->StartWatch(opts, v.serveCallback(), {}, Builder::Announce::FromMemory)) {
    report("Server watch error:", err);
    return 1;
  }
  follow(v, restartWatching(v));
  if (Error err = v.Server->Start()) {
    // Nothing to serve: stop rebuilding and end the bundler child before
    // leaving, rather than leaving a watcher running without a server.
    v.Builder->StopWatch();
    v.Builder->World().Bundler->Stop();
    return 1;
  }
  return 0;
}

}  // namespace

int ExecuteTask(Vorn& v, bool build, bool serve, bool run, bool watch) {
  const config::Config& c = *v.Config;
  const std::string entryPoint = v.Builder->EntryPoint;
  // With --serve or --watch no failed build ends vorn: the user fixes the
  // code and the next change rebuilds.
  const bool keepGoing = serve || watch;
  // The bundler child lives as long as vorn: tune it for hours of rebuilds
  // when a task watches, for one quick build otherwise.
  v.Builder->World().Bundler->SetLongLived(keepGoing);
  // Only watching uses the list of files each build read.
  v.Builder->TrackInputs(keepGoing);

  if (build) {
    // The size table is for a build that is the whole of the task sequence:
    // watching and serving keep their own lines, a script's output its own.
    if (Error err = BuildForProduction(v, !serve && !watch && !run)) {
      report("Build error:", err);
      if (!keepGoing) return 1;
    }
  }

  if (serve) {
    auto options = ModeOptions(c, ModeServer, entryPoint, "");
    // A failed first build still starts the server: its page says so, and
    // the watcher picks up the fix.
    if (Error err = v.Builder->Build(options)) report("Build before serve error:", err);
    if (int status = startServerWithWatching(v, options)) return status;
  }

  if (run) {
    if (!watch) return v.Runner->Run(entryPoint);
    auto runner = v.Runner;
    runner->Watching = true;
    // From here SIGINT/SIGTERM end the task in order (the script stopped,
    // the module removed, the normal screen back) rather than killing vorn;
    // this also covers the first build and the first run.
    platform::signals::Interceptor onSignal([runner](int) { runner->Interrupt(); });
    auto options = ModeOptions(c, ModeRunner, entryPoint, runner->TempFilePath);
    // A failure here is shown by the first run's own build below.
    (void)v.Builder->Build(options);
    if (runner->Interrupted()) {
      runner->Finish(runShutdownLimit);
      return 0;
    }
    platform::log::EnterAltScreen();
    platform::log::ClearScreen();
    // Watching starts before the first run, not after it: a script that
    // keeps running (a server) would otherwise never be watched. onChange
    // stops the running script at once, so every change is followed by a
    // run that starts after it, and never by a second child beside the first.
    Error watchErr = v.Builder->StartWatch(
        options, [runner, entryPoint](const BuildReport&) { runner->Rerun(entryPoint); }, [runner] { runner->Stop(); });
    if (watchErr) {
      platform::log::ExitAltScreen();  // the message must stay on the normal screen
      report("Watch error:", watchErr);
      runner->Finish(runShutdownLimit);
      return 1;
    }
    // A restart ends the task as a signal does, on this thread, then
    // starts again.
    auto restarting = std::make_shared<std::atomic<bool>>(false);
    follow(v, [runner, restarting] {
      *restarting = true;
      runner->Interrupt();
    });
    // A failed first build is watched too: the run's own build shows the
    // error (with the line that says vorn waits), and the next change builds
    // and runs again.
    runner->Run(entryPoint);
    runner->WaitInterrupt();
    // No rebuild may write the module after the clean-up below.
    v.Builder->StopWatch();
    runner->Finish(runShutdownLimit);
    platform::log::ExitAltScreen();
    if (*restarting) Restart(v);
    return 0;
  }

  if (watch && !serve) {
    auto options = ModeOptions(c, ModeServer, entryPoint, "");
    platform::signals::Subscribe();  // as the serve task does before its start-up line
    if (Error err = v.Builder->StartWatch(options, v.generalCallback(false, entryPoint))) {
      report("Watch error:", err);
      return 1;
    }
    follow(v, restartWatching(v));
    platform::signals::Wait();
  }
  return 0;
}

}  // namespace vorn
