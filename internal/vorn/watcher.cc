// Watching: the watched set, the event loop and the rebuild worker (the
// rebuild policy is the Rebuilder's, rebuilder.cc). Rebuilds are serialised and coalesced: an event marks
// the watch dirty and wakes its one worker, which clears the mark before it
// begins, so every event is followed by a rebuild that starts after it and a
// burst costs one extra rebuild, not one thread per event.
//
// The watched set (docs/watching.md): the matches of the patterns, found at
// start and as files appear in the directories where new matches can appear,
// and the files that the last build read.
#include "internal/vorn/watcher.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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
namespace fspath = platform::fspath;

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

// Dependencies change by installing, which is a restart; their directories
// can hold tens of thousands of files.
bool skippedDir(const std::string& name) { return name == "node_modules" || name == ".git"; }

}  // namespace

bool InNodeModules(const std::string& path) {
  return path.starts_with("node_modules/") || path.find("/node_modules/") != std::string::npos;
}

namespace {
// Set once exit(3) has begun: rebuilds still running are abandoned, and none
// starts or reports anything after that.
std::atomic<bool> processEnding{false};
}  // namespace

bool ProcessEnding() { return processEnding; }

void NoteProcessEnd() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit([] { processEnding = true; }); });
}

struct Watcher::State {
  std::unique_ptr<notify::Notifier> notifier;
  std::shared_ptr<const Clock> clock;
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
  // Directories watched whole, from the working directory down to each
  // directory that holds something watched, so that one that leaves and
  // comes back (a branch switch, a rename away and back) is seen returning.
  std::set<std::string> anchors;
  std::set<std::string> baseDirs;        // the patterns' bases, relative
  std::set<std::string> awaited;         // whose appearance rebuilds (setAwaited)
  std::vector<std::string> lastAwaited;  // as last given, to skip repeats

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
      if (abs.starts_with(prefix) && !InNodeModules(abs.substr(prefix.size()) + "/")) return true;
    }
    return false;
  }

  // Whether `set` holds `p` or a path below it.
  static bool atOrBelow(const std::set<std::string>& set, const std::string& p) {
    if (set.count(p)) return true;
    std::string prefix = p + "/";
    auto it = set.lower_bound(prefix);
    return it != set.end() && it->starts_with(prefix);
  }
  template <class F>
  static void eachAtOrBelow(const std::set<std::string>& set, const std::string& p, F f) {
    if (set.count(p)) f(p);
    std::string prefix = p + "/";
    for (auto it = set.lower_bound(prefix); it != set.end() && it->starts_with(prefix); ++it) f(*it);
  }
  static bool isDir(const std::string& p) { return fspath::IsDir(p); }
  // `p` or a directory above it is awaited.
  bool underAwaited(const std::string& p) const {
    if (awaited.empty()) return false;
    for (std::string d = p; d != "." && !d.empty() && d != "/"; d = platform::fspath::Dir(d))
      if (awaited.count(d)) return true;
    return false;
  }
  // Whether the path stands for something watched: a directory that holds
  // (or is) a listed path, an input, a pattern's base, an awaited path or
  // an anchor.
  bool holdsWatched(const std::string& p) const {
    return atOrBelow(listed, p) || atOrBelow(inputs, p) || atOrBelow(baseDirs, p) || atOrBelow(awaited, p) ||
           atOrBelow(anchors, p);
  }

  // Watches `dir` and every directory above it up to the working directory,
  // each whole, top down; the first that does not exist ends the walk (its
  // parent sees it appear). A directory outside the working directory keeps
  // only its own watch. setMu is held.
  void anchor(const std::string& dir) {
    if (dir.starts_with('/') || (anchors.count(dir) && registered.count(dir))) return;
    std::vector<std::string> chain;
    for (std::string d = dir;; d = platform::fspath::Dir(d)) {
      chain.push_back(d);
      if (d == "." || d.empty() || d == "/" || chain.size() > kMaxDepth) break;
    }
    if (chain.back() != ".") chain.push_back(".");
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      anchors.insert(*it);
      if (registered.count(*it)) continue;
      if (!isDir(*it)) break;
      (void)add(*it, false);  // not strict: never fails
    }
  }

  // An awaited path that exists is watched: a directory (a package) with
  // everything below it, a file by itself. setMu is held.
  bool arrive(const std::string& a) {
    auto st = fspath::Stat(a);
    if (!st) return false;
    if (st->IsDir())
      watchTree(a, true, nullptr);
    else
      (void)add(a, false);  // not strict: never fails
    return true;
  }

  // A directory at `p` appeared (made, or renamed into place) where
  // something watched was: what was known below it is registered again (its
  // watches left with the directory that went) and the matches in it that
  // were not known join `found`. True when the build knew something below
  // it, so that its return rebuilds. setMu is held.
  bool reattach(const std::string& p, std::vector<std::string>* found) {
    bool knew = atOrBelow(listed, p) || atOrBelow(inputs, p);
    std::string prefix = p + "/";
    auto below = [&](const std::string& x) { return x == p || x.starts_with(prefix); };
    std::erase_if(registered, below);
    // Every directory that held something, watched again from the top down
    // (anchor), so that one made meanwhile is seen by its parent.
    std::set<std::string> dirs;
    eachAtOrBelow(anchors, p, [&](const std::string& a) { dirs.insert(a); });
    for (const std::string& d : baseDirs)
      if (below(d)) dirs.insert(d);
    auto dirOf = [&](const std::string& f) { dirs.insert(platform::fspath::Dir(f)); };
    eachAtOrBelow(listed, p, dirOf);
    eachAtOrBelow(inputs, p, dirOf);
    eachAtOrBelow(awaited, p, dirOf);
    for (const std::string& d : dirs) anchor(d);
    for (const glob::Base& b : bases)
      if (std::string d = relOf(b.Dir); below(d) && isDir(d)) watchTree(d, b.Recursive, found);
    auto again = [&](const std::string& f) { (void)add(f, false); };
    eachAtOrBelow(listed, p, again);
    eachAtOrBelow(inputs, p, again);
    eachAtOrBelow(awaited, p, [&](const std::string& a) { knew |= arrive(a); });
    return knew;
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
    if (e.Is(platform::errors::Kind::WatchLimit)) {
      // The limit is the user's, shared by every watch of the process (the
      // configuration file's too): said once.
      static std::atomic<bool> limitSaid{false};
      if (!limitSaid.exchange(true)) platform::log::Out("Watch error: " + e.Text() + "; changes there are not seen\n");
      return {};
    }
    return strict ? e : Error();
  }

  // Watches `dir` for new entries, and its subdirectories when `recursive`.
  // Files found in it that match a pattern and were not known join the
  // listed set and are appended to `found`. setMu is held.
  void watchTree(const std::string& dir, bool recursive, std::vector<std::string>* found, int depth = 0) {
    if (depth > kMaxDepth) return;
    (void)add(dir, false);  // not strict: never fails
    auto entries = fspath::ReadDir(dir);
    if (!entries) return;
    for (const fspath::DirEntry& e : *entries) {
      const std::string& name = e.Name;
      bool isDir = e.Type == fspath::FileType::Directory;
      std::string p = dir == "." ? name : dir + "/" + name;
      if (!isDir && e.Type == fspath::FileType::Unknown)  // file systems that do not say
        if (auto st = fspath::Lstat(p)) isDir = st->IsDir();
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
    bool created = ops & notify::Create;
    if (created && isDir(p) && holdsWatched(p)) {
      std::vector<std::string> found;
      if (reattach(p, &found)) found.insert(found.begin(), p);
      return found;
    }
    if (listed.count(p) || inputs.count(p) || listedDirs.count(platform::fspath::Dir(p))) return {p};
    if (underAwaited(p)) {
      if (created && isDir(p)) watchTree(p, true, nullptr);
      return {p};
    }
    // A directory that held what the build read left: it fails now, and its
    // return rebuilds again.
    if ((ops & (notify::Remove | notify::Rename)) && !created)
      return atOrBelow(listed, p) || atOrBelow(inputs, p) ? std::vector<std::string>{p} : std::vector<std::string>{};
    if (!created) return {};
    auto st = fspath::Stat(p);
    if (!st) return {};  // gone again already
    if (st->IsDir()) {
      std::vector<std::string> found;
      if (belowRecursiveBase(abs)) watchTree(p, true, &found);
      return found;
    }
    if (!matches(abs)) return {};
    listed.insert(p);
    return {p};
  }

  // A watched directory is gone. One below a `**` pattern, or one that held
  // something watched, may come and go: it is watched again when it comes
  // back (its parent is watched for that). Any other is said, as what was
  // listed in it is no longer seen.
  void onGone(const std::string& dir) {
    std::string rel = relOf(absOf(dir));
    {
      std::lock_guard lock(setMu);
      registered.erase(rel);
      if (belowRecursiveBase(absOf(dir)) || holdsWatched(rel)) return;
    }
    platform::log::Out("Watch error: " + dir + " was removed; changes in it are no longer seen\n");
  }

  void onEvent(const notify::Event& e) {
    if (e.Ops & notify::Gone) return onGone(e.Path);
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
    markLocked(names);
  }

  // `names` changed: one more rebuild. mu is held.
  void markLocked(const std::vector<std::string>& names) {
    for (const std::string& n : names)
      if (std::find(changed.begin(), changed.end(), n) == changed.end()) changed.push_back(n);
    dirty = true;
    wake.notify_one();
  }

  // The files the last build read become the inputs, replacing the
  // previous ones unless `keep` (a failed build says little of what it read).
  void setInputs(const std::vector<std::string>& files, bool keep, int64_t readSince) {
    std::vector<std::string> late;
    {
      std::lock_guard lock(setMu);
      late = replaceInputs(files, keep, readSince);
    }
    if (late.empty()) return;
    // Changed after the build that read them began, before their watch
    // existed: no event will say so.
    if (onChange) onChange();
    std::lock_guard<std::mutex> lock(mu);
    markLocked(late);
  }

  // setMu is held. Returns the files new to the inputs that changed after
  // `readSince` (a ChangeClockNs reading; 0: not asked).
  std::vector<std::string> replaceInputs(const std::vector<std::string>& files, bool keep, int64_t readSince) {
    std::vector<std::string> late;
    // Most rebuilds read the same files as the one before.
    if (!keep && files == lastInputs) return late;
    if (!keep)
      lastInputs = files;
    else
      lastInputs.clear();
    std::set<std::string> next;
    if (keep) next = inputs;
    std::string lastDir;
    for (const std::string& f : files) {
      std::string p = relOf(absOf(f));
      if (readSince && !inputs.count(p) && !registered.count(p))
        if (auto st = fspath::Stat(p); st && st->ChangeNs > readSince) late.push_back(p);
      (void)add(p, false);  // not strict: never fails
      if (std::string d = platform::fspath::Dir(p); d != lastDir) {
        anchor(d);
        lastDir = std::move(d);
      }
      next.insert(std::move(p));
    }
    inputs = std::move(next);
    return late;
  }

  void setAwaited(const std::vector<std::string>& paths) {
    std::lock_guard lock(setMu);
    if (paths == lastAwaited) return;
    lastAwaited = paths;
    awaited.clear();
    for (const std::string& a : paths) {
      std::string p = relOf(absOf(a));
      anchor(platform::fspath::Dir(p));
      arrive(p);
      awaited.insert(std::move(p));
    }
  }

  static void work(std::shared_ptr<State> s) {
    std::unique_lock<std::mutex> lock(s->mu);
    for (;;) {
      s->wake.wait(lock, [&] { return s->dirty || s->stopping; });
      if (s->stopping || processEnding) break;
      if (!s->unfinished.empty()) {
        s->clock->WaitUntil(s->wake, lock, s->clock->Now() + kSettle,
                            [&] { return s->unfinished.empty() || s->stopping; });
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

Result<std::shared_ptr<Watcher>> NewWatcher(const std::vector<std::string>& paths, const Seams& seams) {
  auto n = seams.NewNotifier();
  if (!n) return Fail(n.error().Wrap(Sprintf("failed to create %s watcher", notify::BackendName())));
  auto cwd = glob::EscapedWorkingDir();
  if (!cwd) return Fail(cwd.error());
  auto wd = fspath::WorkingDir();
  if (!wd)
    return Fail(Error(platform::errors::ErrnoText(wd.error().Errno())).Wrap("failed to get current working directory"));
  auto s = std::make_shared<Watcher::State>();
  s->cwd = *wd;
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
  s->clock = seams.Clock;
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
      if (fspath::IsDir(p)) s.listedDirs.insert(rel);
    }
    // The directories where new matches can appear; a missing one is
    // watched for from the nearest directory above it that exists.
    if (!failed)
      for (const glob::Base& b : s.bases) {
        std::string dir = s.relOf(b.Dir);
        if (InNodeModules(dir + "/")) continue;
        s.baseDirs.insert(dir);
        s.anchor(dir);
        if (State::isDir(dir)) s.watchTree(dir, b.Recursive, nullptr);
      }
    if (!failed)
      for (const std::string& p : s.listed) s.anchor(platform::fspath::Dir(p));
  }
  if (failed) {
    (void)s.notifier->Close();  // cannot fail
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopping = true;
    return failed;
  }
  s.worker = std::thread(State::work, state_);
  // The handlers hold the state, so the loop outlives a dropped Watcher.
  auto self = state_;
  Error e = s.notifier->Start([self](const notify::Event& ev) { self->onEvent(ev); },
                              [](const Error& err) { platform::log::Out("Watch error: " + err.Text() + "\n"); });
  if (e) {
    (void)Close();  // the start's error is the one to report
    return e;
  }
  return {};
}

void Watcher::SetInputs(const std::vector<std::string>& files, bool keep, int64_t readSince) {
  state_->setInputs(files, keep, readSince);
}

void Watcher::SetAwaited(const std::vector<std::string>& paths) { state_->setAwaited(paths); }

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

std::vector<std::string> Watcher::PendingPaths() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<std::string> out;
  for (const std::string& p : state_->changed) out.push_back(state_->absOf(p));
  return out;
}

bool Watcher::BeingWritten(const std::vector<std::string>& absPaths) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  for (const std::string& p : state_->unfinished)
    if (std::find(absPaths.begin(), absPaths.end(), state_->absOf(p)) != absPaths.end()) return true;
  return false;
}

void Watcher::Defer(const std::string& absPath) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->stopping) return;
  state_->unfinished.insert(state_->relOf(state_->absOf(absPath)));
  state_->dirty = true;
  state_->wake.notify_one();
}

void Watcher::Sync() { state_->notifier->Sync(); }

const std::vector<std::string>& Watcher::Paths() const { return state_->paths; }

size_t Watcher::WatchCount() const { return state_->notifier->WatchCount(); }

}  // namespace vorn
