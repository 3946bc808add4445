// Builder: runs the bundler, writes its outputs and records the scripts and
// style sheets among them. A build's steps: bundle, write what changed,
// classify the outputs, publish them. (StartWatch lives with the rebuild
// policy, rebuilder.cc.)
#include "internal/vorn/builder.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "internal/platform/esbuild/esbuild.h"
#include "internal/platform/fspath/fspath.h"
#include "internal/platform/log/log.h"
#include "internal/vorn/record.h"

namespace vorn {
namespace {

namespace esb = platform::esbuild;
namespace fspath = platform::fspath;

// Whether the file is there with `size` bytes.
bool hasSize(const std::string& path, size_t size) {
  auto st = fspath::Stat(path);
  return st && st->Size == size;
}

}  // namespace

struct Builder::State {
  explicit State(vorn::Seams s) : seams(std::move(s)) {}
  const vorn::Seams seams;
  std::mutex buildMu;  // one Build at a time; guards sums
  // Size and hash of each output as last written, to tell which outputs a
  // build changed (and to leave unchanged ones alone). Only the running
  // Build touches it.
  std::map<std::string, std::pair<size_t, size_t>> sums;
  // Size and hash of the page template at the last good build: the page
  // changes with it even when the outputs do not. Like sums.
  std::optional<std::pair<size_t, size_t>> pageSum;

  std::atomic<bool> trackInputs{false};  // ask every build for its metafile
  OutputsHook beforeWrites;              // guarded by buildMu

  // Guards the members below it: what request threads and the event thread
  // read while a Build runs.
  mutable std::mutex mu;
  mutable std::condition_variable writesDone;
  Outputs built;
  bool writing = false;
  bool flushing = false;  // held outputs of the published build are being written
  // The outputs announced before they reached the disk, by path (absolute,
  // cleaned); each leaves once written, all of them when a write fails.
  std::map<std::string, Held> held;
  std::set<std::string> own;  // every output path written so far
  uint64_t builds = 0;        // numbers the reports
  BuildReport last;
  std::atomic<bool> plainFiles{false};

  // What each output directory's record holds, as far as this process
  // knows: read once, then kept up to date by every write of it.
  std::mutex recordMu;
  std::map<std::string, RecordPaths> records;

  RecordPaths& knownRecord(const std::string& dir) {
    auto it = records.find(dir);
    if (it != records.end()) return it->second;
    RecordPaths paths = ReadRecord(dir);
    // Files gone since (removed by hand, an earlier build's) leave it.
    std::erase_if(paths, [&](const std::string& rel) { return !fspath::Lstat(dir + "/" + rel); });
    return records.emplace(dir, std::move(paths)).first->second;
  }

  Error writeRecord(const std::string& dir, const RecordPaths& paths) {
    return writeOutput(dir + "/" + kRecordName, RecordText(paths));
  }

  // Adds the outputs below the build's output directory to its record
  // before the first of them is written. Only a new name rewrites it, so a
  // rebuild under the same names costs nothing. A directory where no record
  // can be written still gets its outputs: the record is a help to later
  // builds, not a condition of this one.
  void recordOutputs(const esb::BuildOptions& options, const esb::BuildResult& result);

  // What a build changed: every output that is (or is about to be) on disk,
  // in the bundler's order; those of them to write; the sums of this
  // build's outputs; whether only style sheets changed; the first failed
  // write.
  struct Written {
    std::vector<const esb::OutputFile*> done;
    std::vector<const esb::OutputFile*> changed;
    std::map<std::string, std::pair<size_t, size_t>> sums;
    bool stylesOnly = false;
    Error err;
  };

  // The steps of Build, in order; buildMu is held.
  BuildReport startReport(std::vector<std::string> triggers);
  Result<esb::BuildResult> bundle(const esb::BuildOptions& options, Inputs inputs);
  Written sumChanged(const esb::BuildResult& result, BuildReport& report);
  void hold(const Written& w, int64_t mtimeNs);
  void writeChanged(Written& w, int64_t mtimeNs);
  // `partial`: the build made only some of the outputs (BuildStyles); the
  // others stay as they are.
  void publish(Outputs next, Written& written, std::pair<size_t, size_t> page, BuildReport& report,
               bool partial = false);
  void flushed(const Written& w, Outputs previous, BuildReport& report);
  Error finish(BuildReport report, Error err, Clock::TimePoint started, BuildReport* out);

  // One output: its directory made when missing, the path counted as ours
  // before the first byte lands (so the watcher ignores it), the file
  // replaced atomically (with modification time `mtimeNs` when not
  // negative); a held copy of it leaves once it is written.
  Error writeOutput(const std::string& path, std::string_view contents, int64_t mtimeNs = -1) {
    std::string dir = fspath::Dir(path);
    if (auto st = fspath::Stat(dir); !st && st.error().Errno() == ENOENT) {
      if (Error e = fspath::MkdirAll(dir)) return Errorf("vorn :: failed to create directory: %s", e.Text().c_str());
    }
    {
      std::lock_guard lock(mu);
      own.insert(path);
    }
    // Bundle outputs are made 0777 (narrowed by the umask); plain files, as
    // a deployable directory holds, 0666, and keep no execute bit.
    if (Error e = fspath::WriteFileAtomic(path, contents, plainFiles ? 0666 : 0777, mtimeNs))
      return Errorf("vorn :: failed to write file: %s", e.Text().c_str());
    std::lock_guard lock(mu);
    held.erase(fspath::Clean(path));
    return {};
  }
};

namespace {

// esbuild's own rendering of each error (location, source line, notes,
// plug-in name), or a plain one when the service cannot format them.
std::string renderErrors(Bundler& bundler, const std::vector<esb::Message>& errors) {
  std::string head = Sprintf("%zu error%s", errors.size(), errors.size() == 1 ? "" : "s");
  auto blocks = bundler.FormatMessages(errors, false);
  if (!blocks) return head + "\n" + esb::PlainMessages(errors);
  std::string out = head + "\n";
  for (const std::string& b : *blocks) out += b;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// esbuild's rendering of the warnings, each block as its CLI prints it.
std::string renderWarnings(Bundler& bundler, const std::vector<esb::Message>& warnings) {
  std::string out;
  if (auto blocks = bundler.FormatMessages(warnings, true)) {
    for (const std::string& b : *blocks) out += b;
  } else {
    for (const esb::Message& m : warnings) {
      if (m.Location) out += Sprintf("%s:%d:%d: ", m.Location->File.c_str(), m.Location->Line, m.Location->Column);
      out += "WARNING: " + m.Text + "\n";
    }
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out + "\n";
}

// The entry point as the metafile names it: relative to the working
// directory, cleaned.
std::string metafileName(const std::string& entry, const std::string& cwd) {
  std::string p = fspath::Clean(entry);
  if (!p.starts_with('/')) return p;
  std::string base = fspath::Clean(cwd);
  if (base == "/") return p.substr(1);
  if (p.starts_with(base + "/")) return p.substr(base.size() + 1);
  return p;
}

// The outputs of the build's own entry point (absolute paths): the output
// whose entryPoint it is, and the style sheet esbuild bundled for it. The
// chunks of dynamic imports carry their own entryPoint and are left out.
// Nullopt when the metafile is missing or says nothing usable; then every
// output counts as the entry's.
std::optional<std::set<std::string>> entryOutputs(const esb::Metafile& meta, const std::string& cwd,
                                                  const std::vector<std::string>& entries) {
  std::set<std::string> names;
  for (const auto& e : entries) names.insert(metafileName(e, cwd));
  std::set<std::string> out;
  auto absolute = [&](const std::string& rel) { return fspath::Clean(rel.starts_with('/') ? rel : cwd + "/" + rel); };
  for (const esb::MetafileOutput& o : meta.Outputs) {
    if (o.EntryPoint.empty() || !names.count(o.EntryPoint)) continue;
    out.insert(absolute(o.Path));
    if (!o.CssBundle.empty()) out.insert(absolute(o.CssBundle));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

BuildReport Builder::State::startReport(std::vector<std::string> triggers) {
  BuildReport report;
  report.Triggers = std::move(triggers);
  // Numbered before its outputs are published, so a page knows which
  // build it was served from.
  std::lock_guard lock(mu);
  report.Number = ++builds;
  return report;
}

Result<esb::BuildResult> Builder::State::bundle(const esb::BuildOptions& options, Inputs inputs) {
  // The metafile says which files the build read, for the watcher, and
  // which output belongs to which entry point (which only matters with
  // code splitting). esbuild spends about a tenth of a large build writing
  // it, so only the builds that use it ask: a watching task's rebuild only
  // when a change may have altered the import graph.
  esb::BuildOptions withMeta = options;
  bool forInputs = trackInputs && inputs == Inputs::Tracked;
  withMeta.Metafile = options.Metafile || options.Splitting || forInputs;
  // A record with and without the metafile are two requests to esbuild, so
  // one incremental context cannot serve both. The context is kept for the
  // usual save (no import touched); a build that asks for the files it
  // read only because of a changed import is a fresh build, which at the
  // sizes measured costs what a rebuild costs (docs/performance.md) and
  // keeps the bundler at one context's memory.
  if (withMeta.Metafile && !options.Metafile && !options.Splitting) withMeta.Incremental.reset();
  // A bundler child that died in the middle (killed, out of memory) loses
  // only its request: the same record is built once more on a new child, so
  // the change being built is not dropped. A second failure is reported.
  Bundler& client = *seams.Bundler;
  int child = client.Pid();
  auto result = client.Build(withMeta);
  if (!result && child != 0 && client.Pid() != child) result = client.Build(withMeta);
  return result;
}

Builder::State::Written Builder::State::sumChanged(const esb::BuildResult& result, BuildReport& report) {
  Written w;
  w.stylesOnly = !sums.empty();
  for (const esb::OutputFile& f : result.OutputFiles) {
    std::pair<size_t, size_t> sum = SumOf(f.Contents);
    w.sums[f.Path] = sum;
    w.done.push_back(&f);
    auto old = sums.find(f.Path);
    // The same bytes as last time, still on disk: nothing to write.
    if (old != sums.end() && old->second == sum && hasSize(f.Path, sum.first)) continue;
    report.Changed.push_back(f.Path);
    if (!f.Path.ends_with(".css") && !f.Path.ends_with(".css.map")) w.stylesOnly = false;
    w.changed.push_back(&f);
  }
  return w;
}

// The held copies become this build's changed outputs: whatever an earlier
// build held is replaced, as its pages are now told of this one.
void Builder::State::hold(const Written& w, int64_t mtimeNs) {
  std::lock_guard lock(mu);
  held.clear();
  for (const esb::OutputFile* f : w.changed) held[fspath::Clean(f->Path)] = {f->Data, f->Contents, mtimeNs};
}

// Writes the changed outputs one after the other, up to the first failure.
void Builder::State::writeChanged(Written& w, int64_t mtimeNs) {
  for (size_t i = 0; i < w.changed.size(); i++) {
    const esb::OutputFile& f = *w.changed[i];
    if ((w.err = writeOutput(f.Path, f.Contents, mtimeNs))) {
      // Not on disk: the pair does not name it (a build that publishes
      // after its writes keeps the previous pair anyway).
      std::erase(w.done, &f);
      break;
    }
  }
}

// The new pair is filled privately and published at once, so a page never
// sees a half-filled pair, and only when every write succeeded: after a
// failed write the previous pair stays, as its files are still whole (each
// write replaces its file atomically).
void Builder::State::publish(Outputs next, Written& w, std::pair<size_t, size_t> page, BuildReport& report,
                             bool partial) {
  if (partial && !w.err) w.sums.insert(sums.begin(), sums.end());  // the outputs it did not make stay
  // An output that went away is a change of its own.
  bool removed = false;
  for (const auto& [path, sum] : sums)
    if (!w.sums.count(path)) removed = true;
  if (removed) w.stylesOnly = false;
  report.StylesOnly = !w.err && w.stylesOnly && !report.Changed.empty();
  report.Unchanged = !w.err && !sums.empty() && report.Changed.empty() && !removed && pageSum == page;
  if (!w.err) pageSum = page;
  // After a failed write the files on disk are not known: compare against
  // nothing next time.
  if (w.err) w.sums.clear();
  sums = std::move(w.sums);
  {
    std::lock_guard lock(mu);
    if (!w.err) built = std::move(next);
    writing = false;
  }
  writesDone.notify_all();
}

// The held outputs of a build published from memory have been written (or
// the first failure stopped that): the disk is settled. After a failure the
// build fails as one written before publishing does: the held copies go,
// the previous pair comes back (its files are whole, each write replaced
// its file atomically), and since the files on disk are not known the next
// build compares against nothing and so writes every output again.
void Builder::State::flushed(const Written& w, Outputs previous, BuildReport& report) {
  if (w.err) {
    sums.clear();
    report.StylesOnly = report.Unchanged = false;
  }
  {
    std::lock_guard lock(mu);
    if (w.err) {
      held.clear();
      built = std::move(previous);
    }
    flushing = false;
  }
  writesDone.notify_all();
}

// Every way out records the report, failures included. Warnings do not
// fail a build; they follow its outputs, on the stream of the build errors
// (and before the error of a failed build, which the caller prints).
Error Builder::State::finish(BuildReport report, Error err, Clock::TimePoint started, BuildReport* out) {
  if (!report.Warnings.empty()) platform::log::Out(renderWarnings(*seams.Bundler, report.Warnings));
  report.Err = err;
  report.Took = std::chrono::duration_cast<std::chrono::milliseconds>(seams.Clock->Now() - started);
  std::lock_guard lock(mu);
  if (out) *out = report;
  last = std::move(report);
  return err;
}

void Builder::State::recordOutputs(const esb::BuildOptions& options, const esb::BuildResult& result) {
  if (options.Outdir.empty()) return;
  std::string dir = fspath::Clean(options.Outdir.starts_with('/') ? options.Outdir
                                                                  : esb::WorkingDirOf(options) + "/" + options.Outdir);
  std::lock_guard lock(recordMu);
  RecordPaths& known = knownRecord(dir);
  bool added = false;
  for (const esb::OutputFile& f : result.OutputFiles) {
    std::string rel = PathBelow(dir, platform::fspath::Clean(f.Path));
    if (!rel.empty() && known.insert(rel).second) added = true;
  }
  // A record that cannot be written sits beside outputs that cannot be
  // either: the build reports those.
  if (added) (void)writeRecord(dir, known);
}

namespace {

// The outputs on disk, sorted into scripts and style sheets, and among them
// the entry point's own (from the metafile, when the build has one).
Builder::Outputs classify(const std::vector<const esb::OutputFile*>& done, const BuildReport& report,
                          const esb::BuildOptions& options) {
  std::optional<std::set<std::string>> entry;
  if (report.Meta) entry = entryOutputs(*report.Meta, esb::WorkingDirOf(options), options.EntryPoints);
  Builder::Outputs next;
  next.Number = report.Number;
  for (const esb::OutputFile* f : done) {
    next.Files.push_back({f->Path, f->Contents.size()});
    std::string base = fspath::Base(f->Path);
    size_t dot = base.rfind('.');
    std::string ext = dot == std::string::npos ? "" : base.substr(dot);
    bool isEntry = !entry || entry->count(fspath::Clean(f->Path));
    if (ext == ".js" || ext == ".mjs") {
      next.BuiltJS.push_back(f->Path);
      if (isEntry) next.EntryJS.push_back(f->Path);
    } else if (ext == ".css") {
      next.BuiltCSS.push_back(f->Path);
      if (isEntry) next.EntryCSS.push_back(f->Path);
    }
  }
  return next;
}

}  // namespace

namespace {

// The page template's size and hash; zeros when it cannot be read.
std::pair<size_t, size_t> pageSum(const ConfigPtr& c) {
  if (!c || !c->Serve) return {0, 0};
  auto text = platform::fspath::ReadFile(c->Serve->Html);
  if (!text) return {0, 0};
  return {text->size(), std::hash<std::string>{}(*text)};
}

}  // namespace

Builder::Builder(ConfigPtr c, std::string entryPoint, vorn::Seams seams)
    : Config(std::move(c)), EntryPoint(std::move(entryPoint)), state_(std::make_shared<State>(std::move(seams))) {}

std::shared_ptr<Builder> NewBuilder(ConfigPtr c, std::string entryPoint, vorn::Seams seams) {
  return std::make_shared<Builder>(std::move(c), std::move(entryPoint), std::move(seams));
}

const vorn::Seams& Builder::World() const { return state_->seams; }

Builder::Outputs Builder::Built() const {
  std::lock_guard lock(state_->mu);
  return state_->built;
}

void Builder::WaitForWrites(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  state_->writesDone.wait_for(lock, limit, [&] { return !state_->writing; });
}

void Builder::WaitForDisk(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  state_->writesDone.wait_for(lock, limit, [&] { return !state_->writing && !state_->flushing; });
}

std::optional<Builder::Held> Builder::InMemory(const std::string& absPath) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->held.find(absPath);
  if (it == state_->held.end()) return std::nullopt;
  return it->second;
}

Error Builder::WriteFile(const std::string& path, const std::string& contents) {
  return state_->writeOutput(path, contents);
}

bool Builder::IsOwnFile(const std::string& absPath) const {
  if (fspath::IsAtomicTemp(absPath)) return true;
  std::lock_guard lock(state_->mu);
  return state_->own.count(absPath) > 0;
}

void Builder::TrackInputs(bool on) { state_->trackInputs = on; }

void Builder::BeforeWrites(OutputsHook hook) {
  std::lock_guard serial(state_->buildMu);
  state_->beforeWrites = std::move(hook);
}

void Builder::WritePlainFiles(bool on) { state_->plainFiles = on; }

RecordPaths Builder::Recorded(const std::string& dir) {
  std::lock_guard lock(state_->recordMu);
  return state_->knownRecord(dir);
}

Error Builder::WriteRecord(const std::string& dir, RecordPaths paths) {
  std::lock_guard lock(state_->recordMu);
  Error err = state_->writeRecord(dir, paths);
  state_->records[dir] = std::move(paths);
  return err;
}

BuildReport Builder::LastReport() const {
  std::lock_guard lock(state_->mu);
  return state_->last;
}

Builder::Sum Builder::SumOf(std::string_view bytes) { return {bytes.size(), std::hash<std::string_view>{}(bytes)}; }

std::map<std::string, Builder::Sum> Builder::WrittenSums() const {
  std::lock_guard serial(state_->buildMu);
  return state_->sums;
}

bool Builder::IsScriptOutput(std::string_view path) {
  for (std::string_view ext : {".js", ".mjs", ".cjs", ".js.map", ".mjs.map", ".cjs.map"})
    if (path.ends_with(ext)) return true;
  return false;
}

bool Builder::BuildStyles(const esb::BuildOptions& options, std::vector<std::string> triggers, BuildReport* out,
                          const std::function<bool()>& stale, const Published& published,
                          const std::function<void(esb::BuildResult&)>& adjust) {
  State& s = *state_;
  std::lock_guard serial(s.buildMu);
  auto started = s.seams.Clock->Now();
  auto result = s.seams.Bundler->Build(options);
  if (result && adjust) adjust(*result);
  // Errors are the full build's to report, with the script's beside them.
  if (!result || !result->Errors.empty()) return false;
  esb::BuildResult kept;
  for (esb::OutputFile& f : result->OutputFiles)
    if (!IsScriptOutput(f.Path)) kept.OutputFiles.push_back(std::move(f));
  if (kept.OutputFiles.empty()) return false;
  for (const esb::OutputFile& f : kept.OutputFiles)
    if (!s.sums.count(f.Path)) return false;
  BuildReport report = s.startReport(std::move(triggers));
  report.StyleBuild = true;
  report.Warnings = result->Warnings;
  auto finish = [&](Error err) { return s.finish(std::move(report), std::move(err), started, out); };
  if (stale && stale()) {
    (void)finish({});  // unwritten: the next rebuild follows
    return true;
  }
  Outputs next;
  {
    std::lock_guard lock(s.mu);
    s.writing = true;
    next = s.built;
  }
  State::Written written = s.sumChanged(kept, report);
  next.Number = report.Number;
  for (File& f : next.Files)
    if (auto it = written.sums.find(f.Path); it != written.sums.end()) f.Size = it->second.first;
  if (published) {
    // From memory, as Build does: held, published, announced, then written.
    int64_t mtime = fspath::ChangeClockNs();
    s.hold(written, mtime);
    Outputs previous;
    {
      std::lock_guard lock(s.mu);
      s.flushing = !written.changed.empty();
      previous = s.built;
    }
    s.publish(std::move(next), written, pageSum(Config), report, true);
    published(report);
    s.writeChanged(written, mtime);
    s.flushed(written, std::move(previous), report);
    (void)finish(written.err);
    return true;
  }
  s.writeChanged(written, -1);
  Error err = written.err;
  s.publish(std::move(next), written, pageSum(Config), report, true);
  (void)finish(err);
  return true;
}

Error Builder::Build(const esb::BuildOptions& options, std::vector<std::string> triggers, BuildReport* out,
                     const std::function<bool()>& stale, Inputs inputs, const Published& published) {
  State& s = *state_;
  std::lock_guard serial(s.buildMu);
  auto started = s.seams.Clock->Now();
  BuildReport report = s.startReport(std::move(triggers));
  auto finish = [&](Error err) { return s.finish(std::move(report), std::move(err), started, out); };
  auto result = s.bundle(options, inputs);
  if (!result) return finish(Errorf("vorn :: build failed: %s", result.error().Text().c_str()));
  report.Errors = result->Errors;
  report.Warnings = result->Warnings;
  if (!result->Errors.empty())
    return finish(Errorf("vorn :: build failed: %s", renderErrors(*s.seams.Bundler, result->Errors).c_str()));
  // A change came while the bundler ran, so it may have read a file half
  // saved (truncated, not yet written); the next build follows at once.
  if (stale && stale()) return finish({});
  if (s.beforeWrites) s.beforeWrites(result->OutputFiles);

  {
    std::lock_guard lock(s.mu);
    s.writing = true;
  }
  s.recordOutputs(options, *result);
  State::Written written = s.sumChanged(*result, report);
  auto readMeta = [&] {
    if (report.Meta || result->Metafile.empty()) return;
    if (auto meta = esb::ParseMetafile(result->Metafile))
      report.Meta = std::make_shared<const esb::Metafile>(std::move(*meta));
  };
  // Each written file gets the time its held copy was served under.
  int64_t mtime = fspath::ChangeClockNs();
  if (published) {
    // Announced from memory: the pages' requests get the held bytes while
    // the files are written. The entry's own outputs are told apart by a
    // metafile the record asks for (code splitting, a deployable page);
    // then it is read first. One asked only for the inputs waits.
    s.hold(written, mtime);
    if (options.Splitting || options.Metafile) readMeta();
    Outputs previous;
    {
      std::lock_guard lock(s.mu);
      s.flushing = !written.changed.empty();
      previous = s.built;
    }
    Outputs next = classify(written.done, report, options);
    s.publish(std::move(next), written, pageSum(Config), report);
    published(report);
    s.writeChanged(written, mtime);
    s.flushed(written, std::move(previous), report);
    readMeta();
    return finish(written.err);
  }
  s.writeChanged(written, -1);
  // Read after the writes, so the outputs reach the disk without waiting
  // for it: at a few thousand modules the metafile is megabytes.
  readMeta();
  Outputs next = classify(written.done, report, options);
  Error err = written.err;
  s.publish(std::move(next), written, pageSum(Config), report);
  return finish(err);
}

}  // namespace vorn
