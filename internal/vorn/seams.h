// The outside world the core reaches through, handed in by its caller: the
// bundler, the file-change notifier and the clock. cmd/vorn passes the real
// ones (DefaultSeams); tests may pass fakes (testing/fakes.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/esbuild/esbuild.h"
#include "internal/platform/notify/notify.h"

namespace vorn {

// The part of the esbuild client the core uses. Called from any thread; the
// implementation guards itself (the real client serialises its requests).
class Bundler {
 public:
  virtual ~Bundler() = default;
  virtual Result<platform::esbuild::BuildResult> Build(const platform::esbuild::BuildOptions& options) = 0;
  // The bundler's own rendering of each message, as its CLI prints it.
  virtual Result<std::vector<std::string>> FormatMessages(const std::vector<platform::esbuild::Message>& messages,
                                                          bool isWarning) = 0;
  // The running child's process id, 0 when there is none: a new id after a
  // failed request says the child died and was replaced.
  virtual int Pid() const = 0;
  // See esbuild::Client::SetLongLived and Stop.
  virtual void SetLongLived(bool longLived) = 0;
  virtual void Stop() = 0;
};

// Monotonic time, for the durations builds report and the bounds the
// rebuild policy keeps. Called from any thread.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Waits on `cv` (with `lock` held) until `done` holds or Now() reaches
  // `deadline`; returns done(). The watcher's grace for a file being saved.
  virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                         const std::function<bool()>& done) const = 0;
};

// Makes the notifier of one watch (each watch has its own).
using NotifierFactory = std::function<Result<std::unique_ptr<platform::notify::Notifier>>()>;

struct Seams {
  std::shared_ptr<vorn::Bundler> Bundler;
  NotifierFactory NewNotifier;
  std::shared_ptr<const vorn::Clock> Clock;
};

// The real ones: the process-wide esbuild client, the platform's notifier
// (inotify) and the steady clock.
Seams DefaultSeams();

}  // namespace vorn
