// The builder: runs the bundler, writes its outputs and records them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/esbuild/esbuild.h"
#include "internal/vorn/record.h"
#include "internal/vorn/seams.h"
#include "internal/vorn/types.h"

namespace vorn {

class Rebuilder;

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
  // Built by the style sheets' own record, the script left as it was
  // (Builder::BuildStyles).
  bool StyleBuild = false;
  // A good build whose outputs are byte for byte the last good build's, with
  // the page template unchanged too: a page is already on this code.
  bool Unchanged = false;
  // The build's metafile: the files it read and its outputs; null when the
  // bundler failed. Paths relative to the build's working directory. Shared:
  // at thousands of modules it is large, and reports are copied.
  std::shared_ptr<const platform::esbuild::Metafile> Meta;
  // A rebuild that finished with newer changes already waiting: the next
  // rebuild follows at once, so pages are not reloaded into this one.
  bool Superseded = false;
};
using BuildCallback = std::function<void(const BuildReport&)>;

// Threads: Build runs on the main thread and on watches' rebuild workers,
// serialised by the State's build lock; Built, LastReport, WaitForWrites and
// IsOwnFile are called from request threads and the notifier's event thread
// and read under the State's mutex; StartWatch and StopWatch hold watchesMu_.
class Builder : public std::enable_shared_from_this<Builder> {
 public:
  // The bundler and the clock of every build, and the notifier of every
  // watch, come from `seams`.
  Builder(ConfigPtr c, std::string entryPoint, Seams seams);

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
  // `inputs` says whether the build may read other files than the last one
  // (see Inputs).
  enum class Inputs {
    // Reported (BuildReport::Meta) when inputs are tracked (TrackInputs).
    Tracked,
    // The caller knows the build reads the files the last one read (no
    // change touched an import): nothing is reported, which spares the
    // bundler the metafile.
    Unchanged,
  };
  //
  // `published`, when set, is called once a good build's outputs are in
  // memory and published (Built), before any of them reaches the disk: the
  // serve task announces the build there, and until each output is written
  // this builder serves its bytes (InMemory). A write that fails then
  // fails the build as it would have before publishing: the held copies go,
  // the previous outputs are published again, and the report Build fills
  // says why. Without it, every output is on disk before Build returns.
  using Published = std::function<void(const BuildReport&)>;
  Error Build(const platform::esbuild::BuildOptions& options, std::vector<std::string> triggers = {},
              BuildReport* report = nullptr, const std::function<bool()>& stale = {}, Inputs inputs = Inputs::Tracked,
              const Published& published = {});

  // An output held in memory: announced, not yet on disk. Owner keeps
  // Bytes alive; MtimeNs is the modification time the file gets when
  // written.
  struct Held {
    std::shared_ptr<const std::string> Owner;
    std::string_view Bytes;
    int64_t MtimeNs = 0;
  };
  // The held output at `absPath` (absolute, cleaned), if any.
  std::optional<Held> InMemory(const std::string& absPath) const;

  // A build of the style sheets alone, through their own record `options`
  // (stylesheets.h). Its scripts are dropped; its other outputs replace
  // those of the same names, the rest stay as the last build left them, and
  // the whole is published as a build of its own (BuildReport::StyleBuild).
  // False, with nothing written, reported or numbered, when it cannot stand
  // in for a full build: the bundler failed or found errors, or an output is
  // one the last build did not write. The caller then builds in full. True
  // otherwise; `triggers`, `report`, `stale` and `published` as for Build.
  // `adjust`, when set, is applied to the bundler's answer first.
  bool BuildStyles(const platform::esbuild::BuildOptions& options, std::vector<std::string> triggers,
                   BuildReport* report, const std::function<bool()>& stale, const Published& published = {},
                   const std::function<void(platform::esbuild::BuildResult&)>& adjust = {});

  // Size and hash of an output's bytes: how builds tell outputs apart.
  using Sum = std::pair<size_t, size_t>;
  static Sum SumOf(std::string_view bytes);
  // The sums of the outputs the last build left on disk, by path; waits for
  // a build in progress.
  std::map<std::string, Sum> WrittenSums() const;
  // Whether an output is a script or a script's source map (by extension).
  static bool IsScriptOutput(std::string_view path);

  // A copy of the last build's report (Number 0 before the first build).
  BuildReport LastReport() const;

  // With `on`, every build reports the files it read (BuildReport::Meta),
  // which watching needs; otherwise only builds with code splitting do.
  void TrackInputs(bool on);

  // With `on`, files written from then on are plain: 0666 before the umask
  // for a new one, no execute bit kept on an existing one (a deployable
  // directory). Off, the default: new outputs get 0777 before the umask and
  // existing ones keep their bits.
  void WritePlainFiles(bool on);

  // Every build into an output directory adds its outputs there to the
  // directory's record (record.h). Recorded: the record of dir (absolute,
  // cleaned) as this builder knows it, read from the directory the first
  // time. WriteRecord replaces it.
  RecordPaths Recorded(const std::string& dir);
  Error WriteRecord(const std::string& dir, RecordPaths paths);

  // Writes one file the way outputs are written (beside it, then renamed
  // over; missing directories made) and counts it as this builder's own.
  Error WriteFile(const std::string& path, const std::string& contents);

  // Waits until no build is writing outputs, at most `limit`. Page requests
  // call it so they are served from finished outputs. A build that
  // publishes from memory (Build's `published`) counts as writing until its
  // outputs are held, not until they are on disk; WaitForDisk waits for that.
  void WaitForWrites(std::chrono::milliseconds limit) const;
  void WaitForDisk(std::chrono::milliseconds limit) const;

  // True for a path (absolute, cleaned) that a build of this builder writes:
  // its outputs and the temporary files it writes them through. The watcher
  // ignores such paths so that watching the output directory cannot feed
  // itself.
  bool IsOwnFile(const std::string& absPath) const;

  // Watches the entry point and the configured patterns; after each change
  // rebuilds with `options` and then calls `callback` with the rebuild's
  // report (also after a failed rebuild). Rebuilds are serialised and
  // coalesced; the policy is the Rebuilder's (rebuilder.h). `onChange`, when
  // set, runs on the watcher's event thread for every triggering event
  // before the rebuild is scheduled (the run task stops its running script
  // there).
  //
  // With `when` FromMemory the callback runs as soon as a good rebuild's
  // outputs are held in memory, before they are written (Build's
  // `published`); for a watch whose outputs others read from the disk
  // (the run task's script), AfterWrites, the default.
  enum class Announce { AfterWrites, FromMemory };
  Error StartWatch(const platform::esbuild::BuildOptions& options, BuildCallback callback, Callback onChange = {},
                   Announce when = Announce::AfterWrites);

  // Closes every watch StartWatch began, waiting for a rebuild in progress.
  void StopWatch();

  // For tests: waits (at most `limit` each) until the watches' work in the
  // background is done (the proofs of their style sheets, stylesheets.h).
  bool AwaitWatchesIdle(std::chrono::milliseconds limit);

  // Called on the building thread with the outputs of each good build just
  // before they are written, so that work on their bytes can run beside the
  // writes (the copies keep the bytes alive). An empty function: none.
  using OutputsHook = std::function<void(const std::vector<platform::esbuild::OutputFile>&)>;
  void BeforeWrites(OutputsHook hook);

  // What the builder reaches the outside world through.
  const vorn::Seams& World() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::mutex watchesMu_;
  std::vector<std::shared_ptr<Rebuilder>> watches_;
};

// A Builder owned by a shared pointer, as StartWatch wants it; the real
// bundler, notifier and clock unless `seams` says otherwise.
std::shared_ptr<Builder> NewBuilder(ConfigPtr c, std::string entryPoint, Seams seams = DefaultSeams());

}  // namespace vorn
