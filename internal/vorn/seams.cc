// The real seams: thin adapters over the platform layer.
#include "internal/vorn/seams.h"

namespace vorn {
namespace {

namespace esb = platform::esbuild;

class ClientBundler : public Bundler {
 public:
  explicit ClientBundler(esb::Client& c) : c_(c) {}
  Result<esb::BuildResult> Build(const esb::BuildOptions& options) override { return c_.Build(options); }
  Result<std::vector<std::string>> FormatMessages(const std::vector<esb::Message>& messages, bool isWarning) override {
    return c_.FormatMessages(messages, isWarning);
  }
  int Pid() const override { return c_.Pid(); }
  void SetLongLived(bool longLived) override { c_.SetLongLived(longLived); }
  void Stop() override { c_.Stop(); }

 private:
  // Borrowed, not owned: the client must outlive this adapter.
  esb::Client& c_;
};

class SteadyClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                 const std::function<bool()>& done) const override {
    // Waking early without cause is harmless, because the condition is checked again each time; at
    // the deadline its value at that moment is returned.
    return cv.wait_until(lock, deadline, done);
  }
};

}  // namespace

Seams DefaultSeams() {
  // Built once, on the first call, which the language makes safe across threads. Later calls share
  // the same bundler and clock, while the factory makes a new notifier each time it is called.
  static const auto bundler = std::make_shared<ClientBundler>(esb::DefaultClient());
  static const auto clock = std::make_shared<const SteadyClock>();
  return Seams{bundler, [] { return platform::notify::New(); }, clock};
}

}  // namespace vorn
