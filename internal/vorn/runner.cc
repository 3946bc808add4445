// The script runner: bundles the entry point into a temporary module beside
// it, runs the module with the configured runtime, waits, and removes the
// module again, on every way out.
//
// One child at a time: runs are serialised, and Stop (the watcher's onChange)
// ends the running child before the next run begins. SIGINT and SIGTERM
// during a run stop the child and let the run clean up instead of killing
// vorn with the module left behind. See docs/runner.md.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/platform/fspath/fspath.h"
#include "internal/platform/log/log.h"
#include "internal/platform/proc/proc.h"
#include "internal/platform/signals/signals.h"
#include "internal/vorn/embedded.h"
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

// A file that may already be gone.
void removeFile(const std::string& path) { (void)platform::fspath::Remove(path); }

// The temporary module's name: this prefix, decimal digits, one of these
// suffixes (RunModuleSuffix).
constexpr std::string_view kTempPrefix = "vorn-";
constexpr std::string_view kTempSuffixes[] = {".mjs", ".cjs"};

}  // namespace

bool IsTempModuleName(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  for (std::string_view suffix : kTempSuffixes) {
    if (!name.ends_with(suffix)) continue;
    std::string_view digits = name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - suffix.size());
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

std::string newTempFilePath(const std::string& entry, const std::string& suffix) {
  int64_t timestamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return platform::fspath::Clean(platform::fspath::Dir(entry) + "/" + std::string(kTempPrefix) +
                                 std::to_string(timestamp) + suffix);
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
  cmd.Opts.DeathSignal = SIGTERM;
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

// The banner that maps bun's stacks through the module's source map
// (embed/bun_stacks.js), called with the module's file name.
std::string bunMappedStacks(const std::string& module) {
  return std::string(embedded::BunMappedStacks) + "(" + nlohmann::json(platform::fspath::Base(module)).dump() + ");";
}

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
        const char* name = proc::SignalAbbrev(end.Status.Signal);
        what = name ? Sprintf("script killed by signal SIG%s (%d)", name, end.Status.Signal)
                    : Sprintf("script killed by signal %d", end.Status.Signal);
      }
      break;
  }
  std::string text = "vorn :: " + what + ", waiting for changes";
  if (platform::log::StdoutIsTerminal())
    text = platform::log::Styled(text, crashed ? platform::log::Style::BoldRed : platform::log::Style::Dim);
  return text + "\n";
}

// The build and the script of one run, once it holds the run lock.
RunEnd buildAndRun(Runner& r, const std::shared_ptr<Runner::State>& st, const std::string& entryPoint, uint64_t gen,
                   bool clear) {
  auto stopped = [&] {
    std::lock_guard lock(st->mu);
    return st->interrupted ? RunEnd::Interrupted : RunEnd::Stopped;
  };
  if (clear) platform::log::ClearScreen();

  auto options = ModeOptions(*r.Config, ModeRunner, entryPoint, r.TempFilePath);
  if (mapsStacksInTheModule(r)) options.BannerJS = bunMappedStacks(r.TempFilePath);
  if (Error err = r.Builder->Build(options)) {
    platform::log::Out("Build error: " + err.Text() + "\n");
    return {RunEnd::BuildFailed, {}};
  }
  // A change or a signal that came while building: the next run (if any)
  // starts after it.
  if (st->stoppedSince(gen)) return {stopped(), {}};

  proc::Cmd cmd = proc::Command(r.Config->Run->Runtime, runtimeArgs(r));
  // A plain run is a command-line tool's: it reads vorn's own input (a pipe,
  // a file, the terminal's prompts). Under --watch no run could read it
  // again, and successive runs would compete for the terminal.
  if (!r.Watching) cmd.Opts.Stdin = 0;
  // Whatever ends vorn, SIGKILL included, ends the script too.
  cmd.Opts.DeathSignal = SIGTERM;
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
