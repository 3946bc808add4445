// Watching: the watched set, the event loop and the rebuild worker, and
// Builder::StartWatch. Rebuilds are serialised and coalesced: an event marks
// the watch dirty and wakes its one worker, which clears the mark before it
// begins, so every event is followed by a rebuild that starts after it and a
// burst costs one extra rebuild, not one thread per event.
//
// The watched set (docs/watching.md): the matches of the patterns, found at
// start and as files appear in the directories where new matches can appear,
// and the files that the last build read.
#include "internal/vorn/watcher.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/glob/glob.h"
#include "internal/platform/fspath/fspath.h"
#include "internal/platform/log/log.h"
#include "internal/platform/notify/notify.h"

namespace vorn {

namespace notify = platform::notify;

namespace {

// How long a rebuild waits for a file that is being written to be closed.
// An editor's save (truncate, write, close) takes microseconds, so the wait
// ends at the close; without it the first write of a save starts a rebuild
// and the close asks for a second one. A tool that truncates, pauses (a
// formatter, a network drive) and then writes would otherwise have its empty
// intermediate file built and served. A writer that keeps the file open
// longer delays the rebuild by this much, then it builds anyway. A watched
// file that was deleted or renamed away gets the same grace to come back:
// editors that save by moving the old file aside and writing a new one would
// otherwise start a rebuild that fails.
constexpr auto kSettle = std::chrono::milliseconds(1000);

// Deep enough for any source tree; a bound against pathological ones.
constexpr int kMaxDepth = 64;

// How long rebuilds overtaken by newer changes may go without writing.
constexpr auto kMaxUnwritten = std::chrono::milliseconds(2000);

// Set once exit(3) has begun: rebuilds still running are abandoned, and none
// starts or reports anything after that.
std::atomic<bool> processEnding{false};

void noteProcessEnd() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit([] { processEnding = true; }); });
}

// Dependencies change by installing, which is a restart; their directories
// can hold tens of thousands of files.
bool skippedDir(const std::string& name) { return name == "node_modules" || name == ".git"; }

bool inNodeModules(const std::string& path) {
  return path.starts_with("node_modules/") || path.find("/node_modules/") != std::string::npos;
}

bool isWatchLimit(const Error& e) { return e.Text().find("max_user_watches") != std::string::npos; }

}  // namespace

struct Watcher::State {
  std::unique_ptr<notify::Notifier> notifier;
  std::vector<std::string> paths;  // the matches found at start
  std::string cwd;
  std::vector<std::string> patterns;  // absolute and cleaned, for matching new files
  std::vector<glob::Base> bases;      // where new matches can appear

  Watcher::Rebuild callback;
  Callback onChange;
  Ignore ignore;

  std::mutex mu;
  std::condition_variable wake;
  bool dirty = false, stopping = false, started = false;
  std::set<std::string> unfinished;  // written and not yet closed, or removed and not yet back
  std::vector<std::string> changed;  // since the last rebuild began, each once
  std::thread worker;

  // The watched set. Paths are spelt relative to the working directory
  // (absolute outside it), as the notifier reports them once cleaned.
  std::mutex setMu;
  std::set<std::string> listed;         // matches of the patterns
  std::set<std::string> listedDirs;     // those that are directories: every entry counts
  std::set<std::string> inputs;         // files the last build read
  std::vector<std::string> lastInputs;  // as last given to setInputs, to skip repeats
  std::set<std::string> registered;     // given to the notifier
  bool limitSaid = false;

  std::string absOf(const std::string& p) const {
    return p.starts_with('/') ? platform::fspath::Clean(p) : platform::fspath::Clean(cwd + "/" + p);
  }
  std::string relOf(const std::string& abs) const {
    if (abs == cwd) return ".";
    if (cwd == "/") return abs.substr(1);
    if (abs.starts_with(cwd + "/")) return abs.substr(cwd.size() + 1);
    return abs;
  }
  bool matches(const std::string& abs) const {
    for (const std::string& p : patterns)
      if (glob::MatchPath(p, abs)) return true;
    return false;
  }
  bool belowRecursiveBase(const std::string& abs) const {
    for (const glob::Base& b : bases) {
      if (!b.Recursive) continue;
      std::string prefix = b.Dir == "/" ? "/" : b.Dir + "/";
      if (abs.starts_with(prefix) && !inNodeModules(abs.substr(prefix.size()) + "/")) return true;
    }
    return false;
  }

  // Registers a path with the notifier; setMu is held. The first refusal for
  // the watch limit is said once, and watching goes on with what it has.
  // Other failures are returned at start (`strict`) and ignored later, when
  // a file may vanish between its event and its registration.
  Error add(const std::string& path, bool strict) {
    if (registered.count(path)) return {};
    Error e = notifier->Add(path);
    if (!e) {
      registered.insert(path);
      return {};
    }
    if (isWatchLimit(e)) {
      if (!limitSaid) platform::log::Out("Watch error: " + e.Text() + "; changes there are not seen\n");
      limitSaid = true;
      return {};
    }
    return strict ? e : Error();
  }

  // Watches `dir` for new entries, and its subdirectories when `recursive`.
  // Files found in it that match a pattern and were not known join the
  // listed set and are appended to `found`. setMu is held.
  void watchTree(const std::string& dir, bool recursive, std::vector<std::string>* found, int depth = 0) {
    if (depth > kMaxDepth) return;
    add(dir, false);
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({name, e->d_type == DT_DIR});
    }
    closedir(d);
    for (auto& [name, isDir] : entries) {
      std::string p = dir == "." ? name : dir + "/" + name;
      struct stat st;
      if (!isDir && lstat(p.c_str(), &st) == 0) isDir = S_ISDIR(st.st_mode);  // DT_UNKNOWN file systems
      // Links are not followed, so a link cycle cannot walk forever.
      if (isDir && recursive) {
        if (!skippedDir(name)) watchTree(p, true, found, depth + 1);
        continue;
      }
      if (found && !isDir && !listed.count(p) && matches(absOf(p))) {
        listed.insert(p);
        found->push_back(p);
      }
    }
  }

  // The changed paths an event stands for, empty when it asks for no
  // rebuild; grows the watched set for new matches and new directories (a
  // new directory stands for the matches already in it). setMu is taken
  // here.
  std::vector<std::string> wanted(const std::string& p, const std::string& abs, uint32_t ops) {
    std::lock_guard lock(setMu);
    if (listed.count(p) || inputs.count(p) || listedDirs.count(platform::fspath::Dir(p))) return {p};
    if (!(ops & notify::Create)) return {};
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return {};  // gone again already
    if (S_ISDIR(st.st_mode)) {
      std::vector<std::string> found;
      if (belowRecursiveBase(abs)) watchTree(p, true, &found);
      return found;
    }
    if (!matches(abs)) return {};
    listed.insert(p);
    return {p};
  }

  void onEvent(const notify::Event& e) {
    constexpr uint32_t kChanges = notify::Write | notify::Create | notify::Remove | notify::Rename;
    std::string p;
    std::vector<std::string> names;
    if (!(e.Ops & notify::Overflow)) {
      if (!(e.Ops & kChanges) || e.Path.empty()) return;
      std::string abs = absOf(e.Path);
      if (ignore && ignore(abs)) return;  // our own output: rebuilding would feed itself
      p = relOf(abs);
      names = wanted(p, abs, e.Ops);
      if (names.empty()) return;
    }
    if (onChange) onChange();
    std::lock_guard<std::mutex> lock(mu);
    if (!p.empty()) {
      bool gone = (e.Ops & (notify::Remove | notify::Rename)) && !(e.Ops & notify::Create);
      if (e.Unfinished || gone)
        unfinished.insert(p);
      else
        unfinished.erase(p);
    }
    for (const std::string& n : names)
      if (std::find(changed.begin(), changed.end(), n) == changed.end()) changed.push_back(n);
    dirty = true;
    wake.notify_one();
  }

  // The files the last build read become the inputs, replacing the
  // previous ones unless `keep` (a failed build says little of what it read).
  void setInputs(const std::vector<std::string>& files, bool keep) {
    std::lock_guard lock(setMu);
    // Most rebuilds read the same files as the one before.
    if (!keep && files == lastInputs) return;
    if (!keep)
      lastInputs = files;
    else
      lastInputs.clear();
    std::set<std::string> next;
    if (keep) next = inputs;
    for (const std::string& f : files) {
      std::string p = relOf(absOf(f));
      add(p, false);
      next.insert(std::move(p));
    }
    inputs = std::move(next);
  }

  static void work(std::shared_ptr<State> s) {
    std::unique_lock<std::mutex> lock(s->mu);
    for (;;) {
      s->wake.wait(lock, [&] { return s->dirty || s->stopping; });
      if (s->stopping || processEnding) break;
      if (!s->unfinished.empty()) {
        s->wake.wait_for(lock, kSettle, [&] { return s->unfinished.empty() || s->stopping; });
        s->unfinished.clear();
        if (s->stopping || processEnding) break;
      }
      s->dirty = false;  // events from here on ask for one more run
      std::vector<std::string> changed = std::move(s->changed);
      s->changed.clear();
      lock.unlock();
      try {
        s->callback(std::move(changed));
      } catch (const std::exception& ex) {
        platform::log::Out(std::string("Watch error: ") + ex.what() + "\n");
      } catch (...) {
        platform::log::Out("Watch error: unknown failure in the rebuild\n");
      }
      lock.lock();
    }
  }
};

Result<std::shared_ptr<Watcher>> NewWatcher(const std::vector<std::string>& paths) {
  auto n = notify::New();
  if (!n) return Fail(n.error().Wrap(Sprintf("failed to create %s watcher", notify::BackendName())));
  auto cwd = glob::EscapedWorkingDir();
  if (!cwd) return Fail(cwd.error());
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf))
    return Fail(Error(platform::errors::ErrnoText(errno)).Wrap("failed to get current working directory"));
  auto s = std::make_shared<Watcher::State>();
  s->cwd = buf;
  std::set<std::string> unique;
  for (const std::string& p : paths) {
    auto found = glob::GlobFiles(p);
    if (!found) return Fail(found.error().Wrap("failed to glob files"));
    unique.insert(found->begin(), found->end());
    std::string abs = platform::fspath::Clean(*cwd + "/" + p);
    s->patterns.push_back(abs);
    s->bases.push_back(glob::BaseOf(abs));
  }
  s->notifier = std::move(*n);
  s->paths.assign(unique.begin(), unique.end());
  return std::make_shared<Watcher>(std::move(s));
}

Error Watcher::Start(Rebuild callback, Callback onChange, Ignore ignore) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.started || s.stopping) return Error("watcher already started or closed");
    s.started = true;
  }
  s.callback = callback ? std::move(callback) : [](std::vector<std::string>) {};
  s.onChange = std::move(onChange);
  s.ignore = std::move(ignore);
  Error failed;
  {
    std::lock_guard lock(s.setMu);
    for (const std::string& p : s.paths) {
      std::string rel = s.relOf(s.absOf(p));
      if ((failed = s.add(p, true))) break;
      s.listed.insert(rel);
      struct stat st;
      if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) s.listedDirs.insert(rel);
    }
    // The directories where new matches can appear; a missing one adds nothing.
    if (!failed)
      for (const glob::Base& b : s.bases) {
        struct stat st;
        if (stat(b.Dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !inNodeModules(s.relOf(b.Dir) + "/"))
          s.watchTree(s.relOf(b.Dir), b.Recursive, nullptr);
      }
  }
  if (failed) {
    s.notifier->Close();
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopping = true;
    return failed;
  }
  s.worker = std::thread(State::work, state_);
  // The handlers hold the state, so the loop outlives a dropped Watcher.
  auto self = state_;
  Error e = s.notifier->Start(
      [self](const notify::Event& ev) { self->onEvent(ev); },
      [self](const Error& err) {
        // A directory below a `**` pattern may come and go: it is watched
        // again when it comes back.
        static constexpr std::string_view kGone = " was removed; changes in it are no longer seen";
        std::string t = err.Text();
        if (t.ends_with(kGone) && self->belowRecursiveBase(self->absOf(t.substr(0, t.size() - kGone.size())))) return;
        platform::log::Out("Watch error: " + t + "\n");
      });
  if (e) {
    Close();
    return e;
  }
  return {};
}

void Watcher::SetInputs(const std::vector<std::string>& files, bool keep) { state_->setInputs(files, keep); }

bool Watcher::Watches(const std::string& path) const {
  State& s = *state_;
  std::string p = s.relOf(s.absOf(path));
  std::lock_guard lock(s.setMu);
  return s.listed.count(p) || s.inputs.count(p);
}

Error Watcher::Close() {
  State& s = *state_;
  Error e = s.notifier->Close();
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopping = true;
    t = std::move(s.worker);
    s.wake.notify_one();
  }
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // Close from the callback
    else
      t.join();
  }
  return e;
}

bool Watcher::Pending() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->dirty && !state_->stopping;
}

bool Watcher::BeingWritten(const std::vector<std::string>& absPaths) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  for (const std::string& p : state_->unfinished)
    if (std::find(absPaths.begin(), absPaths.end(), state_->absOf(p)) != absPaths.end()) return true;
  return false;
}

void Watcher::Sync() { state_->notifier->Sync(); }

const std::vector<std::string>& Watcher::Paths() const { return state_->paths; }

size_t Watcher::WatchCount() const { return state_->notifier->WatchCount(); }

namespace {

// The files a build read, as absolute paths: the metafile's inputs (all of
// them, or after a failed bundle the files its messages point at), less
// modules no file backs ("<namespace>:<path>"), dependencies and vorn's own
// outputs.
std::vector<std::string> filesRead(const Builder& b, const BuildReport& r, const std::string& workDir) {
  std::vector<std::string> out;
  // A name that may be "<namespace>:<path>", or that a message points at,
  // counts only when it names a file.
  auto take = [&](const std::string& n, bool check) {
    if (inNodeModules(n)) return;
    std::string abs = platform::fspath::Clean(n.starts_with('/') ? n : workDir + "/" + n);
    struct stat st;
    if ((check || n.find(':') != std::string::npos) && (stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) return;
    if (!b.IsOwnFile(abs)) out.push_back(std::move(abs));
  };
  if (r.Meta)
    for (const std::string& n : r.Meta->Inputs) take(n, false);
  for (const auto* list : {&r.Errors, &r.Warnings})
    for (const auto& m : *list)
      if (m.Location && !m.Location->File.empty()) take(m.Location->File, true);
  return out;
}

// What tells that a file changed: its inode, size and change time (which no
// one can set back).
struct Stamp {
  ino_t ino = 0;
  off_t size = 0;
  int64_t ctimeNs = 0;
  bool operator==(const Stamp&) const = default;
};

std::vector<Stamp> stampsOf(const std::vector<std::string>& files) {
  std::vector<Stamp> out(files.size());
  for (size_t i = 0; i < files.size(); i++) {
    struct stat st;
    if (stat(files[i].c_str(), &st) == 0)
      out[i] = {st.st_ino, st.st_size, static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  }
  return out;
}

// The rebuild step's record of the files the last build read, as they stood
// when the running rebuild began, and since when rebuilds went unwritten.
struct Overtaking {
  std::vector<std::string> inputs;
  std::vector<Stamp> before;
  std::optional<std::chrono::steady_clock::time_point> unwrittenSince;
};

// One line per rebuild on the standard logger: what changed and how it went.
void sayRebuilt(const BuildReport& r) {
  std::string what = r.Triggers.empty() ? std::string("files") : r.Triggers[0];
  if (r.Triggers.size() > 1) what += Sprintf(" (+%zu more)", r.Triggers.size() - 1);
  platform::log::Printf("vorn :: %s changed, %s in %lld ms\n", what.c_str(), r.Err ? "build failed" : "rebuilt",
                        static_cast<long long>(r.Took.count()));
}

}  // namespace

Error Builder::StartWatch(const platform::esbuild::BuildOptions& options, BuildCallback callback, Callback onChange) {
  std::vector<std::string> patterns{EntryPoint};
  if (Config && Config->Watch)
    patterns.insert(patterns.end(), Config->Watch->Paths.begin(), Config->Watch->Paths.end());
  auto w = NewWatcher(patterns);
  if (!w) return w.error().Wrap("failed to start watcher");
  TrackInputs(true);  // the rebuilds say what to watch next
  // One copy shared by every rebuild of this watch: the caller's record need
  // not outlive it. The Builder lives as long as the process.
  auto opts = std::make_shared<const platform::esbuild::BuildOptions>(options);
  std::string workDir = options.AbsWorkingDir;
  if (workDir.empty()) {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf)) workDir = buf;
  }
  // What the build before the watch read is watched from the start.
  std::vector<std::string> seed;
  if (BuildReport last = LastReport(); last.Number > 0) {
    seed = filesRead(*this, last, workDir);
    (*w)->SetInputs(seed, !last.Meta);
  }
  // The rebuilds keep the Builder alive: the process may be ending (and its
  // owners gone) while one still runs. A Builder not made by NewBuilder must
  // outlive the watch itself. The watch is reached weakly: it holds this
  // function.
  std::shared_ptr<Builder> owner = weak_from_this().lock();
  Builder* self = this;
  std::weak_ptr<Watcher> watch = *w;
  // Outputs of a rebuild overtaken by a change are not written: they may
  // hold a file read half-saved. Such a build is never written when one of
  // the files the last build read changed while it ran (its event may not
  // have been read yet, but it will come and bring the next rebuild), or
  // when one of them is still being written (a save that truncated it just
  // before the build began). A build that only has an event
  // waiting, with every file it read unchanged, is held back for
  // kMaxUnwritten in a row at most, so a watched file that changes all the
  // time without being read cannot keep every build out.
  auto guard = std::make_shared<Overtaking>();
  guard->inputs = std::move(seed);
  auto stale = [watch, guard] {
    auto w = watch.lock();
    // Events already queued (a truncation just before the build began) count.
    if (w) w->Sync();
    if (stampsOf(guard->inputs) != guard->before || (w && w->BeingWritten(guard->inputs))) return true;
    auto now = std::chrono::steady_clock::now();
    if (w && w->Pending()) {
      if (!guard->unwrittenSince) guard->unwrittenSince = now;
      if (now - *guard->unwrittenSince < kMaxUnwritten) return true;
    }
    guard->unwrittenSince.reset();
    return false;
  };
  noteProcessEnd();
  Error e = (*w)->Start(
      [owner, self, opts, callback, watch, workDir, stale, guard](std::vector<std::string> changed) {
        BuildReport report;
        guard->before = stampsOf(guard->inputs);
        Error err = self->Build(*opts, std::move(changed), &report, stale);
        if (processEnding) return;
        // Without a metafile (a failed build, or one overtaken before its
        // outputs were written) the build says little of what it read: the
        // files known so far stay, so the next build is still checked
        // against all of them.
        std::vector<std::string> read = filesRead(*self, report, workDir);
        if (report.Meta) {
          guard->inputs = std::move(read);
        } else {
          for (std::string& f : read)
            if (std::find(guard->inputs.begin(), guard->inputs.end(), f) == guard->inputs.end())
              guard->inputs.push_back(std::move(f));
        }
        if (auto w = watch.lock()) {
          w->SetInputs(guard->inputs, !report.Meta);
          report.Superseded = w->Pending();
        }
        sayRebuilt(report);
        if (err) platform::log::Out("Watch build error: " + err.Text() + "\n");
        if (callback) callback(report);
      },
      std::move(onChange), [owner, self](const std::string& abs) { return self->IsOwnFile(abs); });
  if (e) return e.Wrap("failed to start watcher");
  std::lock_guard lock(watchesMu_);
  watches_.push_back(*w);
  return {};
}

void Builder::StopWatch() {
  std::vector<std::shared_ptr<Watcher>> ws;
  {
    std::lock_guard lock(watchesMu_);
    ws.swap(watches_);
  }
  for (auto& w : ws) w->Close();
}

}  // namespace vorn
