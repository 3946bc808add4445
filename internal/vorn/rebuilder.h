// The rebuild policy of one watch: what to rebuild (the changed paths the
// watcher coalesced), when a build is superseded (a newer change came while
// it ran, so its outputs may hold a file read half-saved), and what to
// publish (the report, with the files the build read watched next).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/esbuild/esbuild.h"
#include "internal/vorn/builder.h"
#include "internal/vorn/seams.h"
#include "internal/vorn/stylesheets.h"
#include "internal/vorn/types.h"

namespace vorn {

class Watcher;

// Threads: New, Start and Stop on the owner's thread; Rebuild (and the stale
// check it hands the build) on the watcher's rebuild worker only, which is
// all that touches inputs_, before_ and unwrittenSince_, so they need no lock.
class Rebuilder : public std::enable_shared_from_this<Rebuilder> {
 public:
  // A watch of `builder`'s entry point and configured patterns, on a
  // notifier of the builder's seams; rebuilds with `options`, then calls
  // `callback` with the report. `owner`, when set, is `builder` itself, kept
  // alive by the rebuilds (the process may be ending, its owners gone,
  // while one still runs). Starts nothing.
  // With `when` FromMemory the callback runs from the build's `published`
  // step (Builder::Build), before the outputs are written.
  static Result<std::shared_ptr<Rebuilder>> New(Builder& builder, std::shared_ptr<Builder> owner,
                                                const platform::esbuild::BuildOptions& options, BuildCallback callback,
                                                Builder::Announce when = Builder::Announce::AfterWrites);

  // Starts the watch (see Watcher::Start for `onChange`).
  Error Start(Callback onChange);

  // Closes the watch, waiting for a rebuild in progress.
  void Stop();

  // For tests: waits (at most `limit`) until no proof of the style sheets
  // is posted or running.
  bool AwaitIdle(std::chrono::milliseconds limit);

  // One rebuild for `changed`: builds, unwritten when superseded; updates
  // the watched inputs; says how it went; calls back. Runs on the watcher's
  // rebuild worker, one at a time.
  void Rebuild(std::vector<std::string> changed);

 private:
  // What tells that a file changed: its inode, size and change time (which
  // no one can set back).
  struct Stamp {
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t ctimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };

  Rebuilder(Builder& builder, std::shared_ptr<Builder> owner, const platform::esbuild::BuildOptions& options,
            BuildCallback callback, std::shared_ptr<Watcher> watch, Builder::Announce when);
  // Asked by the build once the bundler has answered: true leaves its
  // outputs unwritten (see rebuilder.cc).
  bool stale();
  std::vector<Stamp> stamps() const;  // of inputs_, in order
  // Whether a writer holds one of inputs_ open (rebuilder.cc); asks the
  // watcher for the rebuild that follows when so.
  bool writerHolds();
  // The stamps of inputs_ as the rebuild of `changed` begins: those the
  // last rebuild took when it ended, with the changed files taken anew
  // (one pass over the inputs per rebuild, not two), or a full pass.
  std::vector<Stamp> stampsBefore(const std::vector<std::string>& changed);
  // Whether the rebuild of `changed` (absolute paths) can read other files
  // than the last one; fills `specs` with the import specifiers of each
  // changed file as it stands now.
  bool graphMayChange(const std::vector<std::string>& changed,
                      std::unordered_map<std::string, std::optional<std::string>>& specs) const;
  // The rebuild of `changed` (absolute) by the style sheets' own record,
  // when the last graph is proven for it and every change is a sheet that
  // feeds only the style sheet; false when it must be a full build.
  bool styleBuild(const std::vector<std::string>& changed, const std::vector<std::string>& triggers,
                  BuildReport& report, const std::function<bool()>& stale, const Builder::Published& published);
  // What a full build tells the style sheets: a new graph, or an unknown one.
  void afterFullBuild(const BuildReport& report, bool reread);
  void keepInputs(const BuildReport& report);
  // Before `r` goes to the callback: a written build that newer changes
  // overtook is kept (see rebuilder.cc); what it changed joins the next
  // report that is not overtaken.
  void carryOvertaken(BuildReport& r, bool written);
  void follow(const BuildReport& report);
  std::string absolute(const std::string& path) const;

  Builder& builder_;
  std::shared_ptr<Builder> owner_;
  // One copy shared by every rebuild of this watch: the caller's record need
  // not outlive it.
  const platform::esbuild::BuildOptions options_;
  const BuildCallback callback_;
  const Builder::Announce when_;
  std::shared_ptr<Watcher> watch_;
  std::string workDir_;
  // The files the last build read, as they stood when the running rebuild
  // began, and since when rebuilds went unwritten. Touched by the rebuild
  // worker only (Rebuild and the stale check it runs).
  std::vector<std::string> inputs_;
  std::unordered_map<std::string, size_t> inputIndex_;  // of inputs_
  std::vector<Stamp> before_;
  // The stamps the last stale check took, of inputs_ as they are now, and
  // whether they still stand for them.
  std::vector<Stamp> lastStamps_;
  bool lastStampsValid_ = false;
  // The import specifiers of files as the build whose inputs_ these are
  // read them (or unchanged since): a change that leaves a file's the same
  // cannot change what the build reads. A file missing here is unknown.
  std::unordered_map<std::string, std::string> specs_;
  std::string processDir_;  // the changed paths are relative to it
  // The changed files of the running rebuild (absolute); the inputs last
  // found open to no writer, at the stamps they had then; the input last
  // held back for a writer, at its stamp (held back once, then built, as
  // for a writer that keeps a file open).
  std::vector<std::string> changed_;
  std::unordered_map<std::string, Stamp> notOpen_;
  std::optional<std::pair<std::string, Stamp>> deferred_;
  std::optional<Clock::TimePoint> unwrittenSince_;
  // The resolution files (rebuilder.cc, follow) of the sources' directories
  // as last found: those that exist and those that may appear. Rebuild
  // worker only.
  std::vector<std::string> resolutionDirs_, resolution_, unwritten_;
  bool resolutionKnown_ = false;
  bool followedClean_ = false;  // the last follow() was of a build without errors
  // When the running rebuild began, on the file system's clock: a file first
  // watched after it that changed since may have been read before its change
  // (Watcher::SetInputs). 0 for the build before the watch.
  int64_t readSince_ = 0;
  // The style sheets' own record (null when the options allow none), and
  // whether the next rebuild must be a full one: the last full build failed
  // or was overtaken, so the outputs on disk are not of the files' latest
  // script. Rebuild worker only (StyleSheets guards itself).
  std::unique_ptr<StyleSheets> styles_;
  bool needFull_ = true;
  // What written builds that were overtaken (so not announced) changed
  // since the last report that was not: the outputs, whether all were style
  // sheets, and whether there were any. Rebuild worker only.
  std::vector<std::string> overtaken_;
  bool overtakenStylesOnly_ = true, overtakenAny_ = false;
  // Whether a rebuild runs, for AwaitIdle.
  std::mutex idleMu_;
  std::condition_variable idle_;
  bool rebuilding_ = false;
};

}  // namespace vorn
