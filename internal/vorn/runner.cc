// The script runner: bundles the entry point into a temporary module beside
// it, runs the module with the configured runtime, waits, and removes the
// module again, on every way out.
//
// One child at a time: runs are serialised, and Stop (the watcher's onChange)
// ends the running child before the next run begins. SIGINT and SIGTERM
// during a run stop the child and let the run clean up instead of killing
// vorn with the module left behind. See docs/runner.md.
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "internal/platform/fspath/fspath.h"
#include "internal/platform/log/log.h"
#include "internal/platform/proc/proc.h"
#include "internal/platform/signals/signals.h"
#include "internal/vorn/mode.h"
#include "internal/vorn/runner.h"
#include "internal/vorn/utils.h"

namespace vorn {

namespace proc = platform::proc;

// SIGTERM first so a script can tidy up; a script that ignores it is killed
// after this long.
constexpr std::chrono::milliseconds stopGrace{2000};

struct Runner::State {
  std::mutex runMu;  // held for a whole run: at most one child exists

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  uint64_t stopGen = 0;  // bumped by Stop and Interrupt
  bool interrupted = false;
  bool running = false;  // a run is between its start and the end of its clean-up

  void stop() {
    {
      std::lock_guard lock(mu);
      stopGen++;
    }
    cv.notify_all();
  }
  void interrupt() {
    {
      std::lock_guard lock(mu);
      stopGen++;
      interrupted = true;
    }
    cv.notify_all();
  }
  bool stoppedSince(uint64_t gen) const {
    std::lock_guard lock(mu);
    return stopGen != gen;
  }
};

namespace {

void removeFile(const std::string& path) { unlink(path.c_str()); }

}  // namespace

std::string newTempFilePath(const std::string& entry, const std::string& suffix) {
  size_t slash = entry.rfind('/');
  std::string dir = slash == std::string::npos ? "." : entry.substr(0, slash);
  int64_t timestamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return platform::fspath::Clean(dir + "/" + Sprintf("vorn-%lld", static_cast<long long>(timestamp)) + suffix);
}

std::vector<std::string> ScriptArgs(const std::vector<std::string>& positionals) {
  if (positionals.empty()) return {};
  auto from = positionals.begin() + 1;
  if (from != positionals.end() && *from == "--") ++from;
  return {from, positionals.end()};
}

Runner::Runner(ConfigPtr c, std::shared_ptr<vorn::Builder> b, std::string entryPoint)
    : Config(std::move(c)),
      EntryPoint(std::move(entryPoint)),
      Builder(std::move(b)),
      TempFilePath(newTempFilePath(EntryPoint, RunModuleSuffix(*Config))),
      state_(std::make_shared<State>()) {}

std::shared_ptr<Runner> NewRunner(ConfigPtr c, std::shared_ptr<Builder> b, std::string entryPoint) {
  return std::make_shared<Runner>(std::move(c), std::move(b), std::move(entryPoint));
}

namespace {

// The files a run leaves behind: the module, and its map when maps are on.
std::vector<std::string> filesToCleanup(const Runner& r) {
  std::vector<std::string> files{r.TempFilePath};
  if (r.Config->Run->Common.Sourcemap) files.push_back(r.TempFilePath + ".map");
  return files;
}

// The standard output of `program args`, or "" when it cannot be run or
// takes longer than `limit`.
std::string outputOf(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit) {
  proc::Cmd cmd = proc::Command(program, args);
  cmd.Opts.Stderr = proc::DevNull;
  auto out = proc::OutputOf(std::move(cmd), limit);
  return out ? out->Stdout : "";
}

// node maps stack traces through linked source maps only when asked to,
// with --enable-source-maps (node 12.12 and later). The runtime is node
// when it is called so; its version is asked once per process.
bool nodeTakesMapFlag(const std::string& runtime) {
  std::string base = platform::fspath::Base(runtime);
  if (base != "node" && base != "nodejs") return false;
  static std::mutex mu;
  static std::map<std::string, bool> known;
  std::lock_guard lock(mu);
  if (auto it = known.find(runtime); it != known.end()) return it->second;
  int major = 0, minor = 0;
  std::string version = outputOf(runtime, {"--version"}, std::chrono::milliseconds(5000));
  bool ok = sscanf(version.c_str(), "v%d.%d", &major, &minor) == 2 && (major > 12 || (major == 12 && minor >= 12));
  known[runtime] = ok;
  return ok;
}

// The runtime's arguments: the map flag when it applies, the module, then
// the script's own arguments.
std::vector<std::string> runtimeArgs(const Runner& r) {
  const std::string& runtime = r.Config->Run->Runtime;
  std::vector<std::string> args;
  if (r.Config->Run->Common.Sourcemap && nodeTakesMapFlag(runtime)) args.push_back("--enable-source-maps");
  args.push_back(r.TempFilePath);
  // bun takes a "--" right after the module as its own and drops it.
  if (platform::fspath::Base(runtime) == "bun" && !r.Args.empty() && r.Args[0] == "--") args.push_back("--");
  args.insert(args.end(), r.Args.begin(), r.Args.end());
  return args;
}

// bun ignores a module's source map (linked or inline) when it formats
// stacks and prints uncaught errors, and has no flag to change that. When
// maps are on, the module starts with this instead: stacks are formatted
// through the map beside the module (read on first use), and an uncaught
// error or unhandled rejection that the script does not handle itself is
// printed with its mapped stack, ending the script with status 1 as bun
// would.
constexpr const char* bunMappedStacks = R"js((() => {
  // Modules are loaded on first use: a script that never formats a stack
  // pays nothing.
  const get = (m) => (typeof process.getBuiltinModule === "function" ? process.getBuiltinModule(m) : require(m));
  const maps = new Map();
  const mapFor = (file) => {
    if (!/\/vorn-[0-9]+\.[cm]js$/.test(file)) return null;
    if (!maps.has(file)) {
      let m = null;
      try {
        const { SourceMap } = get("node:module");
        m = new SourceMap(JSON.parse(get("node:fs").readFileSync(file + ".map", "utf8")));
      } catch {}
      maps.set(file, m);
    }
    return maps.get(file);
  };
  const where = (cs) => {
    let file = cs.getFileName() || "<anonymous>", line = cs.getLineNumber(), col = cs.getColumnNumber();
    if (file.startsWith("file://")) file = decodeURIComponent(file.slice(7));
    const m = line > 0 && mapFor(file);
    const e = m && m.findEntry(line - 1, Math.max(col - 1, 0));
    if (e && e.originalSource) {
      const { dirname, resolve } = get("node:path");
      return resolve(dirname(file), e.originalSource) + ":" + (e.originalLine + 1) + ":" + (e.originalColumn + 1);
    }
    return file + ":" + line + ":" + col;
  };
  Error.prepareStackTrace = (err, callsites) => {
    let head;
    try { head = String(err); } catch { head = "Error"; }
    return head + callsites.map((cs) => {
      const fn = cs.getFunctionName();
      return "\n    at " + (fn ? fn + " (" + where(cs) + ")" : where(cs));
    }).join("");
  };
  const fatal = (kind) => (e) => {
    if (process.listenerCount(kind) > 1) return;
    get("node:fs").writeSync(2, (e instanceof Error ? e.stack : "Uncaught " + get("node:util").inspect(e)) + "\n");
    process.exit(1);
  };
  process.on("uncaughtException", fatal("uncaughtException"));
  process.on("unhandledRejection", fatal("unhandledRejection"));
})();)js";

bool mapsStacksInTheModule(const Runner& r) {
  return r.Config->Run->Common.Sourcemap && platform::fspath::Base(r.Config->Run->Runtime) == "bun";
}

}  // namespace

namespace {

// How a run ended.
struct RunEnd {
  enum How { BuildFailed, StartFailed, Ended, Stopped, Interrupted } How = Ended;
  proc::ExitStatus Status;  // when Ended or Stopped
};

// The process's exit status for a run: the script's status, 128 + the
// signal that ended it, 1 when no script could be run, 0 when vorn itself
// was asked to stop (as for every task ended by SIGINT/SIGTERM).
int exitStatusOf(const RunEnd& end) {
  switch (end.How) {
    case RunEnd::BuildFailed:
    case RunEnd::StartFailed:
      return 1;
    case RunEnd::Interrupted:
      return 0;
    case RunEnd::Ended:
    case RunEnd::Stopped:
      break;
  }
  return end.Status.Exited ? end.Status.Code : 128 + end.Status.Signal;
}

// The line after a run under --watch; none after a run that a change or a
// signal stopped, since a new run or the end of vorn follows at once.
std::string endOfRunLine(const RunEnd& end) {
  std::string what;
  bool crashed = true;
  switch (end.How) {
    case RunEnd::Stopped:
    case RunEnd::Interrupted:
      return "";
    case RunEnd::BuildFailed:
      what = "build failed";
      break;
    case RunEnd::StartFailed:
      what = "the runtime did not start";
      break;
    case RunEnd::Ended:
      if (end.Status.Exited) {
        what = Sprintf("script exited with status %d", end.Status.Code);
        crashed = end.Status.Code != 0;
      } else {
        const char* name = sigabbrev_np(end.Status.Signal);
        what = name ? Sprintf("script killed by signal SIG%s (%d)", name, end.Status.Signal)
                    : Sprintf("script killed by signal %d", end.Status.Signal);
      }
      break;
  }
  std::string text = "vorn :: " + what + ", waiting for changes";
  if (isatty(1)) text = (crashed ? "\033[1;31m" : "\033[2m") + text + "\033[0m";
  return text + "\n";
}

// The build and the script of one run, once it holds the run lock.
RunEnd buildAndRun(Runner& r, const std::shared_ptr<Runner::State>& st, const std::string& entryPoint, uint64_t gen,
                   bool clear) {
  auto stopped = [&] {
    std::lock_guard lock(st->mu);
    return st->interrupted ? RunEnd::Interrupted : RunEnd::Stopped;
  };
  if (clear) ClearScreen();

  auto options = ModeOptions(*r.Config, ModeRunner, entryPoint, r.TempFilePath);
  if (mapsStacksInTheModule(r)) options.BannerJS = bunMappedStacks;
  if (Error err = r.Builder->Build(options)) {
    platform::log::Out("Build error: " + err.Text() + "\n");
    return {RunEnd::BuildFailed, {}};
  }
  // A change or a signal that came while building: the next run (if any)
  // starts after it.
  if (st->stoppedSince(gen)) return {stopped(), {}};

  proc::Cmd cmd = proc::Command(r.Config->Run->Runtime, runtimeArgs(r));
  cmd.OnExit = [st] {
    { std::lock_guard lock(st->mu); }  // no lost wake-up between test and wait
    st->cv.notify_all();
  };
  if (Error err = cmd.Start()) {
    platform::log::Out("Error starting process: " + err.Text() + "\n");
    return {RunEnd::StartFailed, {}};
  }
  {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return cmd.Done() || st->stopGen != gen; });
  }
  if (!cmd.Done()) {
    cmd.Stop(stopGrace);
    return {stopped(), cmd.Wait()};
  }
  // The script may have ended from the same Ctrl-C that interrupts vorn.
  if (st->stoppedSince(gen)) return {stopped(), cmd.Wait()};
  return {RunEnd::Ended, cmd.Wait()};
}

// One run; `clear` writes ClearScreen first (re-runs under --watch). The
// clearing counts as part of the run, so Finish waits for it.
RunEnd runOnce(Runner& r, const std::shared_ptr<Runner::State>& st, const std::string& entryPoint, bool clear) {
  // Before anything else: from here a signal stops this run instead of
  // ending vorn by its default action.
  platform::signals::Interceptor onSignal([st](int) { st->interrupt(); });
  std::lock_guard runLock(st->runMu);

  auto cleanup = [&] {
    for (const auto& f : filesToCleanup(r)) removeFile(f);
  };
  uint64_t gen;
  {
    std::lock_guard lock(st->mu);
    if (st->interrupted) {
      // A rebuild may have written the module just before this call.
      cleanup();
      return {RunEnd::Interrupted, {}};
    }
    gen = st->stopGen;
    st->running = true;
  }
  struct Finally {
    std::function<void()> fn;
    ~Finally() { fn(); }
  } finally{[&] {
    cleanup();
    {
      std::lock_guard lock(st->mu);
      st->running = false;
    }
    st->cv.notify_all();
  }};
  RunEnd end = buildAndRun(r, st, entryPoint, gen, clear);
  // Written while the run still counts as running, so Finish (and the
  // normal screen) comes after it.
  if (r.Watching) {
    if (std::string line = endOfRunLine(end); !line.empty()) platform::log::Out(line);
  }
  return end;
}

}  // namespace

int Runner::Run(const std::string& entryPoint) { return exitStatusOf(runOnce(*this, state_, entryPoint, false)); }

void Runner::Rerun(const std::string& entryPoint) { runOnce(*this, state_, entryPoint, true); }

void Runner::Stop() { state_->stop(); }

void Runner::Interrupt() { state_->interrupt(); }

bool Runner::Interrupted() const {
  std::lock_guard lock(state_->mu);
  return state_->interrupted;
}

void Runner::WaitInterrupt() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->interrupted; });
}

void Runner::Finish(std::chrono::milliseconds limit) {
  auto st = state_;
  {
    std::unique_lock lock(st->mu);
    st->cv.wait_for(lock, limit, [&] { return !st->running; });
  }
  // A watcher rebuild may be writing the module right now.
  Builder->WaitForWrites(limit);
  for (const auto& f : filesToCleanup(*this)) removeFile(f);
}

}  // namespace vorn
