// Fakes of the core's seams, for tests: a notifier that delivers scripted
// events, a bundler whose builds return scripted results and can be held
// until released, and a clock that moves only when told. Every wait here is
// bounded, so a test that goes wrong fails instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/esbuild/esbuild.h"
#include "internal/platform/notify/notify.h"
#include "internal/vorn/seams.h"

namespace vorn::fakes {

namespace esb = platform::esbuild;
namespace notify = platform::notify;

inline constexpr auto kFakeWaitLimit = std::chrono::seconds(10);

// The test's side of a fake notifier. Emit delivers an event at once, on the
// calling thread (as the reading thread would); Queue holds it back until
// the next Sync, like an event the system has queued but nobody has read.
// Deliveries are serialised, as the real notifier's handlers are.
class FakeNotifier {
 public:
  void Emit(const notify::Event& e) {
    std::lock_guard deliver(deliverMu_);
    notify::EventHandler h;
    {
      std::lock_guard lock(mu_);
      if (!started_ || closed_) return;
      h = onEvent_;
    }
    h(e);
  }
  void Queue(const notify::Event& e) {
    std::lock_guard lock(mu_);
    queued_.push_back(e);
  }
  // The paths added, for checks.
  std::set<std::string> Added() const {
    std::lock_guard lock(mu_);
    return added_;
  }
  // A factory for Seams::NewNotifier whose notifiers all report to this one.
  static NotifierFactory Factory(std::shared_ptr<FakeNotifier> fake) {
    return [fake]() -> Result<std::unique_ptr<notify::Notifier>> {
      return std::unique_ptr<notify::Notifier>(new Handle(fake));
    };
  }

 private:
  class Handle : public notify::Notifier {
   public:
    explicit Handle(std::shared_ptr<FakeNotifier> f) : f_(std::move(f)) {}
    Error Add(const std::string& path) override {
      std::lock_guard lock(f_->mu_);
      f_->added_.insert(path);
      return {};
    }
    Error Start(notify::EventHandler onEvent, notify::ErrorHandler) override {
      std::lock_guard lock(f_->mu_);
      f_->onEvent_ = std::move(onEvent);
      f_->started_ = true;
      return {};
    }
    Error Close() override {
      std::lock_guard lock(f_->mu_);
      f_->closed_ = true;
      return {};
    }
    void Sync() override {
      std::deque<notify::Event> events;
      {
        std::lock_guard lock(f_->mu_);
        events.swap(f_->queued_);
      }
      for (const notify::Event& e : events) f_->Emit(e);
    }
    size_t WatchCount() const override {
      std::lock_guard lock(f_->mu_);
      return f_->added_.size();
    }

   private:
    std::shared_ptr<FakeNotifier> f_;
  };

  std::mutex deliverMu_;  // one delivery at a time
  mutable std::mutex mu_;
  notify::EventHandler onEvent_;
  bool started_ = false, closed_ = false;
  std::deque<notify::Event> queued_;
  std::set<std::string> added_;
};

// A bundler whose n-th build (1, 2, ...) returns Script(n) (or, when set,
// Respond(n, options), for a test that tells records apart), without its
// metafile when the build did not ask for one, as esbuild does. While Hold
// is on, each build waits, once started, until Release lets one build
// finish.
class FakeBundler : public Bundler {
 public:
  std::function<Result<esb::BuildResult>(int n)> Script;
  std::function<Result<esb::BuildResult>(int n, const esb::BuildOptions& options)> Respond;

  Result<esb::BuildResult> Build(const esb::BuildOptions& options) override {
    std::unique_lock lock(mu_);
    int n = ++started_;
    askedMeta_.push_back(options.Metafile);
    cv_.notify_all();
    cv_.wait_for(lock, kFakeWaitLimit, [&] { return !hold_ || released_ >= n; });
    auto script = Script;
    auto respond = Respond;
    lock.unlock();
    auto r = respond ? respond(n, options) : script ? script(n) : Result<esb::BuildResult>(esb::BuildResult{});
    if (r && !options.Metafile) r->Metafile.clear();
    return r;
  }
  // Whether each build so far asked for the metafile, in order.
  std::vector<bool> AskedMeta() const {
    std::lock_guard lock(mu_);
    return askedMeta_;
  }
  // No rendering of its own: the builder falls back to its plain one.
  Result<std::vector<std::string>> FormatMessages(const std::vector<esb::Message>&, bool) override {
    return Fail(Error("the fake bundler formats nothing"));
  }
  int Pid() const override { return 1; }
  void SetLongLived(bool) override {}
  void Stop() override {}

  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    released_ = started_;
    cv_.notify_all();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_++;
    cv_.notify_all();
  }
  // Waits until the n-th build has started; false after the limit.
  bool AwaitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kFakeWaitLimit, [&] { return started_ >= n; });
  }
  int Started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

  // A result with one output file, and a metafile naming `inputs` (paths
  // relative to the build's working directory).
  static esb::BuildResult Output(const std::string& path, std::string contents,
                                 const std::vector<std::string>& inputs) {
    esb::BuildResult r;
    auto data = std::make_shared<const std::string>(std::move(contents));
    r.OutputFiles.push_back({path, std::string_view(*data), data});
    std::string meta = "{\"inputs\":{";
    for (size_t i = 0; i < inputs.size(); i++)
      meta += (i ? ",\"" : "\"") + inputs[i] + "\":{\"bytes\":1,\"imports\":[]}";
    r.Metafile = meta + "},\"outputs\":{}}";
    return r;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int started_ = 0, released_ = 0;
  std::vector<bool> askedMeta_;
};

// A clock that stands still until Advance. Its timed waits end when their
// done() holds or Advance has carried Now() past their deadline.
class FakeClock : public Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                 const std::function<bool()>& done) const override {
    waiters(+1);
    // The waiter's own condition variable is not ours to notify, so the
    // wait looks at the fake time every millisecond; Advance ends it soon.
    while (!done() && Now() < deadline) cv.wait_for(lock, std::chrono::milliseconds(1));
    waiters(-1);
    return done();
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // Waits until a timed wait is in progress; false after the limit.
  bool AwaitWaiter() const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kFakeWaitLimit, [&] { return waiting_ > 0; });
  }

 private:
  void waiters(int d) const {
    std::lock_guard lock(mu_);
    waiting_ += d;
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_{std::chrono::hours(1)};
  mutable int waiting_ = 0;
};

// Seams made of the three fakes.
struct Fakes {
  std::shared_ptr<FakeNotifier> Notifier = std::make_shared<FakeNotifier>();
  std::shared_ptr<FakeBundler> Bundler = std::make_shared<FakeBundler>();
  std::shared_ptr<FakeClock> Clock = std::make_shared<FakeClock>();
  vorn::Seams Seams() const { return {Bundler, FakeNotifier::Factory(Notifier), Clock}; }
};

}  // namespace vorn::fakes
