// vorn's main routine: parse the command line, dispatch init, check the entry
// point, read the configuration and run the task sequence.
#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/esbuild/esbuild.h"
#include "internal/platform/flag/flag.h"
#include "internal/platform/log/log.h"
#include "internal/platform/signals/signals.h"
#include "internal/vorn/init.h"
#include "internal/vorn/runner.h"
#include "internal/vorn/seams.h"
#include "internal/vorn/utils.h"
#include "internal/vorn/vorn.h"

namespace {

int run(const std::vector<std::string>& args) {
  using namespace vorn;
  namespace log = platform::log;

  std::string configPath;
  bool serve, build, watch, runTask, version;
  platform::flag::FlagSet flags;
  flags.String(&configPath, "config", ".vorn.yml", "path to the config file");
  flags.Bool(&serve, "serve", false, "serve");
  flags.Bool(&build, "build", false, "build");
  flags.Bool(&watch, "watch", false, "watch");
  flags.Bool(&runTask, "run", false, "run");
  flags.Bool(&version, "version", false, "print the versions of vorn and its bundler");
  flags.Usage = ShowHelpMessage;
  switch (flags.Parse(args)) {
    case platform::flag::FlagSet::Outcome::Help:
      return 0;
    case platform::flag::FlagSet::Outcome::Error:
      return 2;
    case platform::flag::FlagSet::Outcome::Parsed:
      break;
  }

  if (version) return ShowVersion();

  // "init" is recognised as the first argument as typed, not as a positional.
  if (!args.empty() && args[0] == "init") {
    InitProject();
    return 0;
  }

  if (flags.Args().empty()) {
    log::Out("Error: no entrypoint specified\n");
    return 1;
  }
  const std::string entryPoint = flags.Args()[0];
  struct stat st;
  if (::stat(entryPoint.c_str(), &st) != 0 && errno == ENOENT) {
    log::Out("Error: entrypoint '" + entryPoint + "' does not exist\n");
    return 1;
  }

  // The bundler starts while the configuration is read and the task set up
  // (tuned as ExecuteTask tunes it: for hours of rebuilds when watching).
  if (build || serve || runTask) {
    auto& bundler = platform::esbuild::DefaultClient();
    bundler.SetLongLived(serve || watch);
    bundler.Prestart();
  }

  std::shared_ptr<const config::Config> cfg;
  if (auto read = config::ReadConfig(configPath)) {
    cfg = *read;
  } else {
    log::Out("vorn :: Failed to read config: " + read.error().Text() + "\n");
    cfg = config::GetDefaultConfig();
  }

  auto app = NewVorn(cfg, entryPoint, DefaultSeams());
  // Whatever follows the entry point is the script's (flags included: the
  // parser stopped at the entry point).
  app->Runner->Args = ScriptArgs(flags.Args());
  if (build || serve || runTask) return ExecuteTask(*app, build, serve, runTask, watch);
  if (watch) {
    log::Out("--watch given, but no action specified (e.g. --build, --serve, --run)\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each rebuild moves megabytes of outputs through one buffer. glibc raises
  // its mmap threshold to the size of the first such buffer it frees, after
  // which every later one comes from the heap and its pages stay with the
  // process: serving N=5000 grew from 17 to 42 MB over five rebuilds. A
  // fixed threshold keeps large buffers mapped, and returned when freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  vorn::platform::signals::Setup();
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
