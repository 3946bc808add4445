// The style sheets of a bundle, rebuilt without its script: what the last
// full build says of them (which sheets, in which order, which files feed
// nothing else), a bundler record of their own that builds them alone, and
// the proof that it builds what the full build does.
//
// The record's entry is a style sheet no file backs that `@import`s the
// sheets the scripts import, in the order the full build visited them, by
// absolute path; esbuild orders a bundle's CSS by that walk (then each
// sheet's `@import`s, the last one winning), so the same list gives the same
// sheet. A sheet entry spares esbuild the script stubs of a script entry
// (about 40 % of the rebuild at 5000 sheets); the one mark it leaves, the
// comment before its own empty part, comes off (Trim). Its outputs are named
// as the full build's (the entry's [dir]/[name]). Nothing is taken on trust: after
// every full build that may have changed the graph, the record is built
// once in the background and its outputs compared with the full build's;
// only outputs byte for byte the same arm it for that graph.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/esbuild/esbuild.h"
#include "internal/vorn/seams.h"

namespace vorn {

class Builder;

// Threads: Learn, Disarm, Armed, Covers, Options and Prove on the watch's
// rebuild worker; the proof on a thread of its own; the entry's on-load on
// the bundler's reader thread. mu_ guards what they share.
class StyleSheets {
 public:
  // Null when the sheets of `full` cannot be built alone: no bundle, no
  // output directory (an output file), or code splitting (chunks share
  // sheets with the scripts).
  static std::unique_ptr<StyleSheets> For(const platform::esbuild::BuildOptions& full,
                                          std::shared_ptr<Bundler> bundler);
  ~StyleSheets();  // Stop

  // The graph of a good full build, from its metafile: which sheets the
  // scripts import and in which order, which files feed the style sheet
  // and nothing else. Disarms until the next proof. False when the sheets
  // cannot be built alone: none, a CSS module or a sheet loaded by another
  // loader than css, a sheet no file backs.
  bool Learn(const platform::esbuild::Metafile& meta);
  // A full build that may have changed the graph without saying how (it
  // failed, or was overtaken): nothing is known until the next Learn.
  void Disarm();
  // Proven for the graph last learned.
  bool Armed() const;
  // Whether every one of `changed` (absolute paths) is a sheet the last
  // graph reads that feeds only its style sheet.
  bool Covers(const std::vector<std::string>& changed) const;

  // The sheets-only record: the full build's options with the entry above.
  const platform::esbuild::BuildOptions& Options() const { return options_; }
  // Takes the entry's own mark out of a result of the record; a sheet
  // without it at its end (minified) is left as it is.
  static void Trim(platform::esbuild::BuildResult& result);

  // Whether the sheets-only build's `result` is what a full build gives.
  using Same = std::function<bool(const platform::esbuild::BuildResult& result)>;
  // Builds the record on the prover thread and arms it when `same` holds
  // and no Learn or Disarm came meanwhile. At most kMaxProofs a graph: a
  // proof that fails because a sheet changed in between is tried again
  // after a later full build, one that the record cannot pass is not tried
  // for ever. Nothing when the graph is unknown or already proven.
  void Prove(Same same);
  static constexpr int kMaxProofs = 3;

  // Waits for the proof in progress and ends the prover thread.
  void Stop();

  // For tests: waits (at most `limit`) until no proof is posted or running.
  bool AwaitProofs(std::chrono::milliseconds limit);

 private:
  StyleSheets(const platform::esbuild::BuildOptions& full, std::shared_ptr<Bundler> bundler);
  void proveLoop();

  // The entry module's text, shared with the plug-in that serves it (its
  // callbacks may outlive this object inside the bundler's context).
  struct Entry {
    std::mutex mu;
    std::string text;
  };

  platform::esbuild::BuildOptions options_;
  std::shared_ptr<Bundler> bundler_;
  std::string workDir_;
  std::shared_ptr<Entry> entry_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t graph_ = 0;  // counts the graphs learned (and voided): a proof is of one
  bool known_ = false;  // the graph's sheets can be built alone
  bool armed_ = false;
  int proofs_ = 0;                                 // proofs posted for this graph
  std::set<std::string> alone_;                    // sheets that feed only the style sheet
  std::optional<std::pair<uint64_t, Same>> post_;  // the proof to run, of graph N
  bool running_ = false, stop_ = false;
  std::thread prover_;
};

// Whether the sheets-only build's `result` matches the outputs the last
// build of `b` wrote (as the builder tells outputs apart: size and hash):
// every style sheet, map and asset byte for byte under the same name, and
// no style sheet of the full build missing; its scripts are not looked at.
bool SameSheets(const platform::esbuild::BuildResult& result, const Builder& b);

}  // namespace vorn
