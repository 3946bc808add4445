// FollowConfig: see follow.h. Restarting re-executes vorn rather than
// rebuilding its parts in place: the configuration is read once and shared
// without locks by the builder, the server and the runner, and a fresh start
// is the one way every setting is sure to take effect. The process keeps its
// id, terminal and signal mask; its descriptors (the listening socket, the
// bundler's pipes) close, so the new start can listen on the same port.
#include "internal/vorn/follow.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/fspath/fspath.h"
#include "internal/platform/log/log.h"
#include "internal/platform/proc/proc.h"
#include "internal/vorn/vorn.h"
#include "internal/vorn/watcher.h"

namespace vorn {
namespace {

// The path as a watch pattern: its pattern characters escaped, and an
// absolute one spelt relative to the working directory (patterns are
// joined to it).
std::string patternOf(const std::string& path) {
  std::string p = path;
  if (p.starts_with('/')) {
    auto wd = platform::fspath::WorkingDir();
    std::string cwd = wd ? *wd : "/";
    std::string up;
    for (char c : cwd)
      if (c == '/') up += "../";
    if (cwd == "/") up.clear();
    p = up + p.substr(1);
  }
  std::string out;
  for (char c : p) {
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == '{') out += '\\';
    out += c;
  }
  return out;
}

struct Follower {
  std::string path;
  bool named = false;
  Callback restart;
  std::mutex mu;
  std::optional<std::string> text;  // the file as last seen; none when absent

  void changed() {
    std::lock_guard lock(mu);
    auto now = platform::fspath::ReadFile(path);
    std::optional<std::string> seen;
    if (now) seen = std::move(*now);
    if (seen == text) return;  // touched, or saved unchanged
    text = seen;
    auto read = config::ReadConfig(path, {.Optional = !named});
    if (!read) {
      platform::log::Out("vorn :: Failed to read config: " + read.error().Text() +
                         "; keeping the previous configuration\n");
      return;
    }
    platform::log::Printf("vorn :: %s changed, restarting\n", path.c_str());
    restart();
  }
};

}  // namespace

namespace {
// Set for the new image only; Restarted takes it out again.
constexpr const char* kRestartMarker = "VORN_RESTARTED_FOR_CONFIG";
}  // namespace

bool Restarted() {
  static const bool restarted = [] {
    bool set = platform::proc::Getenv(kRestartMarker).has_value();
    platform::proc::Unsetenv(kRestartMarker);
    return set;
  }();
  return restarted;
}

void Restart(Vorn& v) {
  v.Builder->World().Bundler->Stop();
  platform::proc::Setenv(kRestartMarker, "1");
  Error e = platform::proc::Reexec(v.CommandLine);
  // The task has stopped: nothing is left to go on with.
  platform::log::Out("vorn :: cannot restart: " + e.Text() + "\n");
  std::_Exit(1);
}

Error FollowConfig(Vorn& v, Callback restart) {
  if (v.ConfigPath.empty() || v.CommandLine.empty()) return {};
  auto f = std::make_shared<Follower>();
  f->path = v.ConfigPath;
  f->named = v.ConfigNamed;
  f->restart = std::move(restart);
  if (auto t = platform::fspath::ReadFile(f->path)) f->text = std::move(*t);
  auto w = NewWatcher({patternOf(f->path)}, v.Builder->World());
  if (!w) return w.error().Wrap("failed to follow " + f->path);
  if (Error e = (*w)->Start([f](std::vector<std::string>) { f->changed(); }))
    return e.Wrap("failed to follow " + f->path);
  v.ConfigWatch = *w;
  return {};
}

}  // namespace vorn
