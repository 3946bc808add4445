// The script runner: bundles the entry point into a temporary module beside
// it, runs the module with the configured runtime, waits, and removes the
// module again, on every way out.
//
// One child at a time: runs are serialised, and Stop (the watcher's onChange)
// ends the running child before the next run begins. SIGINT and SIGTERM
// during a run stop the child and let the run clean up instead of killing
// vorn with the module left behind. See docs/runner.md.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "internal/platform/fspath/fspath.h"
#include "internal/platform/log/log.h"
#include "internal/platform/proc/proc.h"
#include "internal/platform/signals/signals.h"
#include "internal/vorn/vorn.h"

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

std::string newTempFilePath(const std::string& entry) {
  size_t slash = entry.rfind('/');
  std::string dir = slash == std::string::npos ? "." : entry.substr(0, slash);
  int64_t timestamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return platform::fspath::Clean(dir + "/" + Sprintf("vorn-%lld.mjs", static_cast<long long>(timestamp)));
}

Runner::Runner(ConfigPtr c, std::shared_ptr<vorn::Builder> b, std::string entryPoint)
    : Config(std::move(c)),
      EntryPoint(std::move(entryPoint)),
      Builder(std::move(b)),
      TempFilePath(newTempFilePath(EntryPoint)),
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
    case RunEnd::StartFailed: return 1;
    case RunEnd::Interrupted: return 0;
    case RunEnd::Ended:
    case RunEnd::Stopped: break;
  }
  return end.Status.Exited ? end.Status.Code : 128 + end.Status.Signal;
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
  auto stopped = [&] {
    std::lock_guard lock(st->mu);
    return st->interrupted ? RunEnd::Interrupted : RunEnd::Stopped;
  };
  if (clear) ClearScreen();

  auto options = ModeOptions(*r.Config, ModeRunner, entryPoint, r.TempFilePath);
  if (Error err = r.Builder->Build(options)) {
    platform::log::Out("Build error: " + err.Text() + "\n");
    return {RunEnd::BuildFailed, {}};
  }
  // A change or a signal that came while building: the next run (if any)
  // starts after it.
  if (st->stoppedSince(gen)) return {stopped(), {}};

  proc::Cmd cmd = proc::Command(r.Config->Run->Runtime, {r.TempFilePath});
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
