// The script runner: the bundle run under node or bun, once or after every
// change.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/vorn/builder.h"
#include "internal/vorn/types.h"

namespace vorn {

// Threads: Run on the main thread, Rerun on the rebuild worker (runs are
// serialised by the State's run lock); Stop on the event thread (onChange);
// Interrupt on the signal thread; the State's mu guards the stop generation
// and the interrupted mark. Args and Watching are set before the first run.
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

// The temporary module beside the entry: vorn-<nanoseconds><suffix>.
std::string newTempFilePath(const std::string& entry, const std::string& suffix = ".mjs");
// Whether a file name is one of those (a suffix of RunModuleSuffix).
bool IsTempModuleName(std::string_view name);
// The script's arguments from the positional arguments of the command line
// (the entry point first): everything after the entry point, less one "--"
// right after it.
std::vector<std::string> ScriptArgs(const std::vector<std::string>& positionals);
std::shared_ptr<Runner> NewRunner(ConfigPtr c, std::shared_ptr<Builder> b, std::string entryPoint);

}  // namespace vorn
