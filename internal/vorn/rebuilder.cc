// The rebuild policy: Builder::StartWatch and the Rebuilder it makes.
//
// Outputs of a rebuild overtaken by a change are not written: they may hold
// a file read half-saved. Such a build is never written when one of the
// files the last build read changed while it ran (its event may not have
// been read yet, but it will come and bring the next rebuild), or when one
// of them is still being written (a save that truncated it just before the
// build began). A build that only has an event waiting, with every file it
// read unchanged, is held back for kMaxUnwritten in a row at most, so a
// watched file that changes all the time without being read cannot keep
// every build out. A save may also show before its first event is queued
// (a file truncated by an open that has not returned yet): a build is not
// written while a writer holds a file it read open.
#include "internal/vorn/rebuilder.h"

#include <algorithm>
#include <chrono>

#include "internal/platform/fspath/fspath.h"
#include "internal/platform/log/log.h"
#include "internal/vorn/imports.h"
#include "internal/vorn/resolution.h"
#include "internal/vorn/watcher.h"

namespace vorn {
namespace {

// How long rebuilds overtaken by newer changes may go without writing.
constexpr auto kMaxUnwritten = std::chrono::milliseconds(2000);

// The files a build read, as absolute paths: the metafile's inputs (all of
// them, or after a failed bundle the files its messages point at), less
// modules no file backs ("<namespace>:<path>"), dependencies and vorn's own
// outputs.
std::vector<std::string> filesRead(const Builder& b, const BuildReport& r, const std::string& workDir) {
  std::vector<std::string> out;
  // A name that may be "<namespace>:<path>", or that a message points at,
  // counts only when it names a file.
  auto take = [&](const std::string& n, bool check) {
    if (InNodeModules(n)) return;
    std::string abs = platform::fspath::Clean(n.starts_with('/') ? n : workDir + "/" + n);
    if ((check || n.find(':') != std::string::npos) && !platform::fspath::IsRegularFile(abs)) return;
    if (!b.IsOwnFile(abs)) out.push_back(std::move(abs));
  };
  if (r.Meta)
    for (const std::string& n : r.Meta->Inputs) take(n, false);
  for (const auto* list : {&r.Errors, &r.Warnings})
    for (const auto& m : *list)
      if (m.Location && !m.Location->File.empty()) take(m.Location->File, true);
  return out;
}

// One line per rebuild on the standard logger: what changed and how it went.
void sayRebuilt(const BuildReport& r) {
  std::string what = r.Triggers.empty() ? std::string("files") : r.Triggers[0];
  if (r.Triggers.size() > 1) what += Sprintf(" (+%zu more)", r.Triggers.size() - 1);
  if (r.Unchanged) {
    platform::log::Printf("vorn :: %s changed, no change in the output\n", what.c_str());
    return;
  }
  const char* how = r.Err ? "build failed" : r.StyleBuild ? "style sheets rebuilt" : "rebuilt";
  platform::log::Printf("vorn :: %s changed, %s in %lld ms\n", what.c_str(), how,
                        static_cast<long long>(r.Took.count()));
}

}  // namespace

Result<std::shared_ptr<Rebuilder>> Rebuilder::New(Builder& builder, std::shared_ptr<Builder> owner,
                                                  const platform::esbuild::BuildOptions& options,
                                                  BuildCallback callback, Builder::Announce when) {
  std::vector<std::string> patterns{builder.EntryPoint};
  if (builder.Config && builder.Config->Watch)
    patterns.insert(patterns.end(), builder.Config->Watch->Paths.begin(), builder.Config->Watch->Paths.end());
  auto w = NewWatcher(patterns, builder.World());
  if (!w) return Fail(w.error().Wrap("failed to start watcher"));
  return std::shared_ptr<Rebuilder>(new Rebuilder(builder, std::move(owner), options, std::move(callback), *w, when));
}

Rebuilder::Rebuilder(Builder& builder, std::shared_ptr<Builder> owner, const platform::esbuild::BuildOptions& options,
                     BuildCallback callback, std::shared_ptr<Watcher> watch, Builder::Announce when)
    : builder_(builder),
      owner_(std::move(owner)),
      options_(options),
      callback_(std::move(callback)),
      when_(when),
      watch_(std::move(watch)),
      workDir_(platform::esbuild::WorkingDirOf(options)),
      processDir_(platform::esbuild::WorkingDirOf({})),
      styles_(StyleSheets::For(options, builder.World().Bundler)) {
  // What the build before the watch read is watched from the start.
  if (BuildReport last = builder_.LastReport(); last.Number > 0) {
    inputs_ = filesRead(builder_, last, workDir_);
    for (size_t i = 0; i < inputs_.size(); i++) inputIndex_.emplace(inputs_[i], i);
    follow(last);
    needFull_ = static_cast<bool>(last.Err);
    if (styles_ && last.Meta && !last.Err) styles_->Learn(*last.Meta);
  }
}

std::string Rebuilder::absolute(const std::string& path) const {
  return platform::fspath::Clean(path.starts_with('/') ? path : processDir_ + "/" + path);
}

Error Rebuilder::Start(Callback onChange) {
  builder_.TrackInputs(true);  // the rebuilds say what to watch next
  NoteProcessEnd();
  // The watcher's handlers reach the policy weakly: it holds the watcher.
  std::weak_ptr<Rebuilder> self = weak_from_this();
  Builder* b = &builder_;
  auto owner = owner_;
  Error e = watch_->Start(
      [self](std::vector<std::string> changed) {
        if (auto r = self.lock()) r->Rebuild(std::move(changed));
      },
      std::move(onChange), [owner, b](const std::string& abs) { return b->IsOwnFile(abs); });
  if (e) return e.Wrap("failed to start watcher");
  if (styles_) styles_->Prove([b](const platform::esbuild::BuildResult& r) { return SameSheets(r, *b); });
  return {};
}

void Rebuilder::Stop() {
  (void)watch_->Close();  // closing a notifier cannot fail
  if (styles_) styles_->Stop();
}

namespace {

template <typename Stamp>
Stamp stampOf(const std::string& path) {
  auto st = platform::fspath::Stat(path);
  if (!st) return {};
  return {st->Inode, static_cast<int64_t>(st->Size), st->ChangeNs};
}

}  // namespace

std::vector<Rebuilder::Stamp> Rebuilder::stamps() const {
  std::vector<Stamp> out(inputs_.size());
  auto infos = platform::fspath::StatMany(inputs_);
  for (size_t i = 0; i < inputs_.size(); i++)
    if (const auto& st = infos[i]) out[i] = {st->Inode, static_cast<int64_t>(st->Size), st->ChangeNs};
  return out;
}

// A file that changed after the last pass without being among `changed`
// has its event still to come: its old stamp here makes this rebuild count
// as overtaken, as its event would.
std::vector<Rebuilder::Stamp> Rebuilder::stampsBefore(const std::vector<std::string>& changed) {
  if (!lastStampsValid_ || changed.empty()) return stamps();
  // A trigger that is not itself a file the build read (a directory that came
  // back, a package that arrived, a new match) may stand for changes to any
  // of them: stamp them all, or the build would look overtaken by them.
  for (const std::string& c : changed)
    if (!inputIndex_.count(c)) return stamps();
  std::vector<Stamp> out = lastStamps_;
  for (const std::string& c : changed) out[inputIndex_.at(c)] = stampOf<Stamp>(c);
  return out;
}

bool Rebuilder::graphMayChange(const std::vector<std::string>& changed,
                               std::unordered_map<std::string, std::optional<std::string>>& specs) const {
  // Nothing named (events were lost) or nothing known of what was read.
  bool may = changed.empty() || inputs_.empty();
  for (const std::string& c : changed) {
    std::optional<std::string> now = FileImportSpecifiers(c);
    auto known = specs_.find(c);
    // A file the last build did not read (new, or matched by a pattern
    // only), or one that steers resolution (a package.json the build also
    // imports), may change how a specifier resolves.
    std::string base = platform::fspath::Base(c);
    bool steers =
        std::find(std::begin(kResolutionFiles), std::end(kResolutionFiles), base) != std::end(kResolutionFiles) ||
        std::find(resolution_.begin(), resolution_.end(), c) != resolution_.end();
    if (!now || steers || !inputIndex_.count(c) || known == specs_.end() || known->second != *now) may = true;
    specs[c] = std::move(now);
  }
  return may;
}

// Asked of the changed files (read, or about to be, even before the build
// says so) and of the inputs whose stamps moved since they were last found
// closed: a few system calls each, not a pass over every input.
bool Rebuilder::writerHolds() {
  auto holds = [&](const std::string& f, const Stamp& stamp) {
    std::optional<bool> open = platform::fspath::OpenForWriting(f);
    if (!open) return false;  // the system will not say: the events decide
    if (!*open) {
      notOpen_[f] = stamp;
      return false;
    }
    if (deferred_ && deferred_->first == f && deferred_->second == stamp) return false;
    deferred_.emplace(f, stamp);
    watch_->Defer(f);
    return true;
  };
  for (const std::string& f : changed_)
    if (auto it = inputIndex_.find(f); it == inputIndex_.end() && holds(f, stampOf<Stamp>(f))) return true;
  for (size_t i = 0; i < inputs_.size(); i++) {
    const std::string& f = inputs_[i];
    auto known = notOpen_.find(f);
    bool named = std::find(changed_.begin(), changed_.end(), f) != changed_.end();
    if (known != notOpen_.end() && known->second == lastStamps_[i] && !named) continue;
    if (holds(f, lastStamps_[i])) return true;
  }
  return false;
}

bool Rebuilder::stale() {
  // Events already queued (a truncation just before the build began) count.
  watch_->Sync();
  lastStamps_ = stamps();
  lastStampsValid_ = true;
  if (lastStamps_ != before_ || watch_->BeingWritten(inputs_)) return true;
  // A save of the same size within the file system's timestamp granularity
  // leaves the stamps as they were; its event says the file moved.
  for (const std::string& p : watch_->PendingPaths())
    if (inputIndex_.count(p)) return true;
  if (writerHolds()) return true;
  auto now = builder_.World().Clock->Now();
  if (watch_->Pending()) {
    if (!unwrittenSince_) unwrittenSince_ = now;
    if (now - *unwrittenSince_ < kMaxUnwritten) return true;
  }
  unwrittenSince_.reset();
  return false;
}

// Without a metafile (a failed build, or one overtaken before its outputs
// were written) the build says little of what it read: the files known so
// far stay, so the next build is still checked against all of them.
void Rebuilder::keepInputs(const BuildReport& report) {
  std::vector<std::string> read = filesRead(builder_, report, workDir_);
  bool same = report.Meta ? read == inputs_ : read.empty();
  if (!same) {
    if (report.Meta) {
      inputs_ = std::move(read);
    } else {
      for (std::string& f : read)
        if (!inputIndex_.count(f)) inputs_.push_back(std::move(f));
    }
    inputIndex_.clear();
    for (size_t i = 0; i < inputs_.size(); i++) inputIndex_.emplace(inputs_[i], i);
    lastStampsValid_ = false;
  }
  // A good build without a metafile read what the one before read and was
  // started by no file that steers resolution (those ask for the
  // metafile): after a good build, follow() would find what it found.
  if (same && !report.Meta && report.Errors.empty() && followedClean_) return;
  follow(report);
  followedClean_ = report.Errors.empty();
}

// The bundler also reads what steers its resolution, which its metafile
// leaves out: the package.json, tsconfig.json and jsconfig.json files above
// the sources and the bases they extend are watched like the files it read;
// the places where such a file may appear, and where a package it could not
// find would be installed, are watched for.
void Rebuilder::follow(const BuildReport& report) {
  std::vector<std::string> dirs;
  for (const std::string& f : inputs_) dirs.push_back(platform::fspath::Dir(f));
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  // Most rebuilds have the sources of the one before and edit none of these.
  bool edited = std::any_of(report.Triggers.begin(), report.Triggers.end(), [&](const std::string& t) {
    std::string base = platform::fspath::Base(t);
    std::string abs = platform::fspath::Clean(t.starts_with('/') ? t : workDir_ + "/" + t);
    return std::find(std::begin(kResolutionFiles), std::end(kResolutionFiles), base) != std::end(kResolutionFiles) ||
           std::find(resolution_.begin(), resolution_.end(), abs) != resolution_.end() ||
           std::find(unwritten_.begin(), unwritten_.end(), abs) != unwritten_.end();
  });
  if (dirs != resolutionDirs_ || edited || !resolutionKnown_) {
    resolution_.clear();
    unwritten_.clear();
    ResolutionFiles(dirs, workDir_, &resolution_, &unwritten_);
    resolutionDirs_ = std::move(dirs);
    resolutionKnown_ = true;
  }
  std::vector<std::string> watched = inputs_;
  watched.insert(watched.end(), resolution_.begin(), resolution_.end());
  watch_->SetInputs(watched, !report.Meta, readSince_);
  std::vector<std::string> awaited = unwritten_;
  for (const std::string& pkg : MissingPackages(report.Errors)) awaited.push_back(workDir_ + "/node_modules/" + pkg);
  watch_->SetAwaited(awaited);
}

bool Rebuilder::AwaitIdle(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(idleMu_);
    if (!idle_.wait_for(lock, limit, [&] { return !rebuilding_; })) return false;
  }
  return !styles_ || styles_->AwaitProofs(limit);
}

bool Rebuilder::styleBuild(const std::vector<std::string>& changed, const std::vector<std::string>& triggers,
                           BuildReport& report, const std::function<bool()>& stale,
                           const Builder::Published& published) {
  if (!styles_ || needFull_ || !styles_->Armed() || !styles_->Covers(changed)) return false;
  return builder_.BuildStyles(styles_->Options(), triggers, &report, stale, published, &StyleSheets::Trim);
}

// A build written with newer changes already waiting goes to the callback
// as Superseded, and pages are not told of it: the next build is to be. But
// that one is compared with the overtaken one's outputs, so when it writes
// the same bytes (a save that changed nothing, a watched file that is not
// read) it would say Unchanged and pages would stay on the build before the
// overtaken one, without the save it built. So the next report that is not
// overtaken also carries what the overtaken ones changed.
void Rebuilder::carryOvertaken(BuildReport& r, bool written) {
  if (r.Err) return;  // kept for the next good build
  if (r.Superseded) {
    if (!written || r.Unchanged) return;
    for (const std::string& c : r.Changed)
      if (std::find(overtaken_.begin(), overtaken_.end(), c) == overtaken_.end()) overtaken_.push_back(c);
    overtakenStylesOnly_ = overtakenStylesOnly_ && r.StylesOnly;
    overtakenAny_ = true;
    return;
  }
  if (!overtakenAny_) return;
  bool stylesOnly = (r.StylesOnly || r.Unchanged) && overtakenStylesOnly_;
  for (std::string& c : overtaken_)
    if (std::find(r.Changed.begin(), r.Changed.end(), c) == r.Changed.end()) r.Changed.push_back(std::move(c));
  r.StylesOnly = stylesOnly;
  r.Unchanged = false;
  overtaken_.clear();
  overtakenStylesOnly_ = true;
  overtakenAny_ = false;
}

void Rebuilder::afterFullBuild(const BuildReport& report, bool reread) {
  if (!styles_) return;
  if (report.Meta && !report.Err)
    styles_->Learn(*report.Meta);
  else if (reread)
    styles_->Disarm();
}

void Rebuilder::Rebuild(std::vector<std::string> changed) {
  struct Busy {
    Rebuilder& r;
    explicit Busy(Rebuilder& r) : r(r) { set(true); }
    ~Busy() { set(false); }
    void set(bool on) {
      std::lock_guard lock(r.idleMu_);
      r.rebuilding_ = on;
      r.idle_.notify_all();
    }
  } busy(*this);
  BuildReport report;
  std::vector<std::string> abs;
  for (const std::string& c : changed) abs.push_back(absolute(c));
  before_ = stampsBefore(abs);
  changed_ = abs;
  lastStampsValid_ = false;  // until this rebuild's own pass
  readSince_ = platform::fspath::ChangeClockNs();
  std::unordered_map<std::string, std::optional<std::string>> specs;
  bool reread = graphMayChange(abs, specs);
  bool held = false;  // the outputs were left unwritten for a newer change
  auto check = [this, &held] { return held = stale(); };
  // Announced from memory, the callback runs inside the full build, as soon
  // as the outputs are held; the report it gets says all but the writes.
  bool announced = false;
  Builder::Published published;
  if (when_ == Builder::Announce::FromMemory) {
    published = [&](const BuildReport& r) {
      announced = true;
      BuildReport early = r;
      early.Superseded = watch_->Pending();
      carryOvertaken(early, true);  // published: its writes follow
      if (callback_) callback_(early);
    };
  }
  // A save of sheets alone rebuilds only them when that is proven safe;
  // anything else, or a sheets-only build that cannot stand in, is built in
  // full.
  bool styled = !reread && styleBuild(abs, changed, report, check, published);
  Error err = report.Err;
  if (!styled) {
    err = builder_.Build(options_, std::move(changed), &report, check,
                         reread ? Builder::Inputs::Tracked : Builder::Inputs::Unchanged, published);
    afterFullBuild(report, reread);
  }
  if (!styled || err) needFull_ = held || static_cast<bool>(err);
  if (ProcessEnding()) return;
  // What the changed files import is known from here when the build said
  // what it read; otherwise (failed, overtaken) it is not known any more.
  if (reread) {
    for (auto& [path, s] : specs) {
      if (report.Meta && s)
        specs_[path] = std::move(*s);
      else
        specs_.erase(path);
    }
  }
  keepInputs(report);
  report.Superseded = watch_->Pending();
  sayRebuilt(report);
  if (err) platform::log::Out("Watch build error: " + err.Text() + "\n");
  // A build announced from memory whose writes then failed is announced
  // again, as the failure it turned out to be.
  if (!announced || err) carryOvertaken(report, !held && !err);
  if (callback_ && (!announced || err)) callback_(report);
  // After the announcement, never before it: the proof of a new graph.
  Builder* b = &builder_;
  if (styles_ && !styled && !needFull_)
    styles_->Prove([b](const platform::esbuild::BuildResult& r) { return SameSheets(r, *b); });
}

Error Builder::StartWatch(const platform::esbuild::BuildOptions& options, BuildCallback callback, Callback onChange,
                          Announce when) {
  // A Builder not made by NewBuilder must outlive the watch itself.
  auto r = Rebuilder::New(*this, weak_from_this().lock(), options, std::move(callback), when);
  if (!r) return r.error();
  if (Error e = (*r)->Start(std::move(onChange))) return e;
  std::lock_guard lock(watchesMu_);
  watches_.push_back(*r);
  return {};
}

bool Builder::AwaitWatchesIdle(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<Rebuilder>> ws;
  {
    std::lock_guard lock(watchesMu_);
    ws = watches_;
  }
  bool idle = true;
  for (auto& w : ws) idle = w->AwaitIdle(limit) && idle;
  return idle;
}

void Builder::StopWatch() {
  std::vector<std::shared_ptr<Rebuilder>> ws;
  {
    std::lock_guard lock(watchesMu_);
    ws.swap(watches_);
  }
  for (auto& w : ws) w->Stop();
}

}  // namespace vorn
