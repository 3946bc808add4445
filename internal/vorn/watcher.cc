// Watching: the watch list, the event loop and the rebuild worker, and
// Builder::StartWatch. Rebuilds are serialised and coalesced: an event marks
// the watch dirty and wakes its one worker, which clears the mark before it
// begins, so every event is followed by a rebuild that starts after it and a
// burst costs one extra rebuild, not one thread per event.
#include "internal/vorn/watcher.h"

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
// and the close asks for a second one, which costs a whole rebuild and a
// second page reload. A writer that keeps the file open delays the rebuild
// by this much at most.
constexpr auto kSettle = std::chrono::milliseconds(30);

// Set once exit(3) has begun: rebuilds still running are abandoned, and none
// starts or reports anything after that.
std::atomic<bool> processEnding{false};

void noteProcessEnd() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit([] { processEnding = true; }); });
}

}  // namespace

struct Watcher::State {
  std::unique_ptr<notify::Notifier> notifier;
  std::vector<std::string> paths;
  std::string cwd;

  Watcher::Rebuild callback;
  Callback onChange;
  Ignore ignore;

  std::mutex mu;
  std::condition_variable wake;
  bool dirty = false, stopping = false, started = false;
  std::set<std::string> unfinished;  // written, not yet closed by the writer
  std::vector<std::string> changed;  // since the last rebuild began, each once
  std::thread worker;

  void onEvent(const notify::Event& e) {
    if (!(e.Ops & (notify::Write | notify::Create | notify::Overflow))) return;
    if (!e.Path.empty() && ignore) {
      std::string abs = e.Path[0] == '/' ? e.Path : platform::fspath::Clean(cwd + "/" + e.Path);
      if (ignore(abs)) return;  // our own output: rebuilding would feed itself
    }
    if (onChange) onChange();
    std::lock_guard<std::mutex> lock(mu);
    if (e.Unfinished) unfinished.insert(e.Path);
    else unfinished.erase(e.Path);
    if (!e.Path.empty() && std::find(changed.begin(), changed.end(), e.Path) == changed.end())
      changed.push_back(e.Path);
    dirty = true;
    wake.notify_one();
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
  std::set<std::string> unique;
  for (const std::string& p : paths) {
    auto found = glob::GlobFiles(p);
    if (!found) return Fail(found.error().Wrap("failed to glob files"));
    unique.insert(found->begin(), found->end());
  }
  auto s = std::make_shared<Watcher::State>();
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
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf))
    return Error(platform::errors::ErrnoText(errno)).Wrap("failed to get current working directory");
  s.cwd = buf;
  s.callback = callback ? std::move(callback) : [](std::vector<std::string>) {};
  s.onChange = std::move(onChange);
  s.ignore = std::move(ignore);
  for (const std::string& p : s.paths) {
    if (Error e = s.notifier->Add(p)) {
      s.notifier->Close();
      std::lock_guard<std::mutex> lock(s.mu);
      s.stopping = true;
      return e;
    }
  }
  s.worker = std::thread(State::work, state_);
  // The handlers hold the state, so the loop outlives a dropped Watcher.
  auto self = state_;
  Error e = s.notifier->Start([self](const notify::Event& ev) { self->onEvent(ev); },
                              [](const Error& err) { platform::log::Out("Watch error: " + err.Text() + "\n"); });
  if (e) {
    Close();
    return e;
  }
  return {};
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
    if (t.get_id() == std::this_thread::get_id()) t.detach();  // Close from the callback
    else t.join();
  }
  return e;
}

const std::vector<std::string>& Watcher::Paths() const { return state_->paths; }

size_t Watcher::WatchCount() const { return state_->notifier->WatchCount(); }

Error Builder::StartWatch(const platform::esbuild::BuildOptions& options, BuildCallback callback, Callback onChange) {
  std::vector<std::string> patterns{EntryPoint};
  if (Config && Config->Watch) patterns.insert(patterns.end(), Config->Watch->Paths.begin(), Config->Watch->Paths.end());
  auto w = NewWatcher(patterns);
  if (!w) return w.error().Wrap("failed to start watcher");
  // One copy shared by every rebuild of this watch: the caller's record need
  // not outlive it. The Builder lives as long as the process.
  auto opts = std::make_shared<const platform::esbuild::BuildOptions>(options);
  // The rebuilds keep the Builder alive: the process may be ending (and its
  // owners gone) while one still runs. A Builder not made by NewBuilder must
  // outlive the watch itself.
  std::shared_ptr<Builder> owner = weak_from_this().lock();
  Builder* self = this;
  noteProcessEnd();
  Error e = (*w)->Start(
      [owner, self, opts, callback](std::vector<std::string> changed) {
        BuildReport report;
        Error err = self->Build(*opts, std::move(changed), &report);
        if (processEnding) return;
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
