// The watcher: the watched set, the event loop and the rebuild worker.
// Private to internal/vorn: the rest of the program reaches it only through
// Builder::StartWatch.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/vorn/seams.h"
#include "internal/vorn/types.h"

namespace vorn {

// Threads: Start, Close and Paths on the owner's thread; the notifier's event
// thread delivers events (and runs onChange); the worker runs the callback,
// and from it Pending, BeingWritten, Sync and SetInputs. The State's mu
// guards the dirty mark, the changed paths and the files being written; its
// setMu the watched set.
class Watcher {
 public:
  // Decides, for the absolute cleaned path of an event, that it must not
  // trigger (the builder's own outputs).
  using Ignore = std::function<bool(const std::string& absPath)>;
  // A rebuild, given the changed paths that asked for it (in the order they
  // first changed, each once; empty after a queue overflow).
  using Rebuild = std::function<void(std::vector<std::string> changed)>;

  struct State;
  explicit Watcher(std::shared_ptr<State> s) : state_(std::move(s)) {}

  // Registers every listed path on the calling thread, then the directories
  // where new matches can appear, then starts the rebuild worker and the
  // event loop. A path that cannot be registered fails the call and starts
  // nothing, except for the system's watch limit, which is said once while
  // watching goes on. After each triggering event (a write, creation,
  // deletion or renaming of a watched file, a new match, or a queue
  // overflow) `onChange` runs on the event thread and
  // the worker is woken; the worker runs `callback` once for any number of
  // events that arrived before it began, and once more for those that arrive
  // while it runs. Dropping the Watcher leaves the loop running.
  Error Start(Rebuild callback, Callback onChange = {}, Ignore ignore = {});

  // Stops the loop and the worker, waiting for a running callback to end
  // (unless called from the callback or from onChange). Safe to repeat.
  Error Close();

  // Whether a triggering event has come since the running (or last)
  // rebuild began, so that another rebuild follows.
  bool Pending() const;

  // The changed paths (absolute) of the events since the running (or last)
  // rebuild began, each once.
  std::vector<std::string> PendingPaths() const;

  // Whether one of `absPaths` is being written (seen opened for writing or
  // truncated, and not yet closed): what a build read of it may be half a
  // save.
  bool BeingWritten(const std::vector<std::string>& absPaths) const;

  // Treats `absPath` as being written (see BeingWritten) and asks for one
  // more rebuild, which waits for the file's save to close, or the grace
  // to pass: a writer holds it open, its first event not yet queued.
  void Defer(const std::string& absPath);

  // Takes in every event the system has queued so far, so that Pending and
  // BeingWritten are true as of the call. Called from the rebuild callback
  // on the worker (the Rebuilder's stale check); never from onChange or the
  // event thread, where it would wait for itself.
  void Sync();

  // The watch list: paths relative to the working directory (absolute for
  // matches outside it), sorted, without duplicates.
  const std::vector<std::string>& Paths() const;

  // Watches `files` (absolute, or relative to the working directory) as
  // the files the last build read, in place of the previous ones, or beside
  // them when `keep`.
  // With `readSince` (an fspath::ChangeClockNs reading taken before the
  // build that read them began), a file new to the inputs whose status
  // changed after it counts as changed: the build may have read it before
  // that change, and its watch did not exist to see it.
  void SetInputs(const std::vector<std::string>& files, bool keep = false, int64_t readSince = 0);

  // Watches for `paths` (absolute, or relative to the working directory) to
  // appear, in place of those of the call before: the appearance of one,
  // and any change at or below one that exists, triggers a rebuild. What
  // the last build looked for and did not find (a package not installed, a
  // tsconfig.json not written yet).
  void SetAwaited(const std::vector<std::string>& paths);

  // True when a change of `path` triggers a rebuild: a match of the
  // patterns (also one that appeared later) or a file the build read.
  bool Watches(const std::string& path) const;

  // Kernel watches in use, for measurements.
  size_t WatchCount() const;

 private:
  std::shared_ptr<State> state_;
};

// A watcher of the matches of `paths` (patterns relative to the working
// directory), on a notifier and the clock of `seams`; starts nothing.
Result<std::shared_ptr<Watcher>> NewWatcher(const std::vector<std::string>& paths, const Seams& seams);

// True for a path inside a node_modules directory (relative, or with a
// leading directory): dependencies are neither watched nor read as inputs.
bool InNodeModules(const std::string& path);

// Arranges, once per process, that ProcessEnding turns true when exit(3)
// begins; from then on no rebuild starts or reports anything.
void NoteProcessEnd();
bool ProcessEnding();

}  // namespace vorn
