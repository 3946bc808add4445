// vorn's main routine: parse the command line, dispatch init, check the entry
// point, read the configuration and run the task sequence.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/esbuild/esbuild.h"
#include "internal/platform/flag/flag.h"
#include "internal/platform/fspath/fspath.h"
#include "internal/platform/log/log.h"
#include "internal/platform/proc/proc.h"
#include "internal/platform/signals/signals.h"
#include "internal/vorn/init.h"
#include "internal/vorn/runner.h"
#include "internal/vorn/seams.h"
#include "internal/vorn/utils.h"
#include "internal/vorn/vorn.h"

namespace {

using namespace vorn;
namespace log = platform::log;

// A word as a shell would need it in a suggested command line.
std::string shellWord(const std::string& s) {
  bool plain = !s.empty();
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("_./:=@%+-,", c)) plain = false;
  if (plain) return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string commandLine(const std::vector<std::string>& words) {
  std::string out = "vorn";
  for (const auto& w : words) out += " " + shellWord(w);
  return out;
}

// The task option a word names ("build" → "--build"), when it names one.
std::string taskOption(const std::string& word) {
  std::string name = word;
  if (name.starts_with("--"))
    name = name.substr(2);
  else if (name.starts_with("-"))
    name = name.substr(1);
  name = name.substr(0, name.find('='));
  for (const char* task : {"build", "serve", "run", "watch"})
    if (name == task) return std::string("--") + task;
  return "";
}

// A task written as a word in the entry point's place: `vorn build a.ts`.
void hintTaskWord(const std::vector<std::string>& options, const std::vector<std::string>& positional) {
  const std::string& word = positional[0];
  if (word.starts_with("-") || taskOption(word).empty()) return;
  std::vector<std::string> fixed = options;
  fixed.push_back(taskOption(word));
  fixed.insert(fixed.end(), positional.begin() + 1, positional.end());
  std::string line = "did you mean " + taskOption(word) + "?";
  if (positional.size() > 1) line += " (" + commandLine(fixed) + ")";
  log::Out(line + "\n");
}

// An entry point and no task: say what to add, moving task options written
// after the entry point (where they are the script's) in front of it.
int noTask(const std::vector<std::string>& options, const std::vector<std::string>& positional) {
  std::vector<std::string> tasks, rest;
  for (size_t i = 1; i < positional.size(); i++)
    (taskOption(positional[i]).empty() ? rest : tasks).push_back(positional[i]);
  std::vector<std::string> fixed = options;
  // --watch alone is no task either.
  if (std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return taskOption(t) == "--watch"; }))
    tasks.insert(tasks.begin(), "--build");
  fixed.insert(fixed.end(), tasks.begin(), tasks.end());
  fixed.push_back(positional[0]);
  fixed.insert(fixed.end(), rest.begin(), rest.end());
  log::Err("Error: no task given: add --build, --serve or --run before the entry point (" + commandLine(fixed) + ")\n");
  return 2;
}

// Reads the configuration: the file named by --config must be there; the
// default one may be absent. Warnings are printed (on standard error, so
// that a script's output under --run stays its own), an error is returned.
Result<std::shared_ptr<config::Config>> readConfig(const std::string& path, bool named) {
  std::vector<config::Warning> warnings;
  auto read = config::ReadConfig(path, {.Optional = !named, .Warnings = &warnings});
  for (const auto& w : warnings) log::Err("vorn :: " + w.String() + "\n");
  return read;
}

int run(const std::vector<std::string>& commandLine) {
  // Read (and dropped from the environment) before anything reads it.
  const bool restarted = Restarted();
  const std::vector<std::string> args(commandLine.begin() + 1, commandLine.end());
  std::string configPath, host;
  int64_t port = 0;
  bool serve, build, watch, runTask, version, open;
  platform::flag::FlagSet flags;
  flags.String(&configPath, "config", ".vorn.yml", "path to the config file");
  flags.Bool(&serve, "serve", false, "serve");
  flags.Bool(&build, "build", false, "build");
  flags.Bool(&watch, "watch", false, "watch");
  flags.Bool(&runTask, "run", false, "run");
  flags.Bool(&version, "version", false, "print the versions of vorn and its bundler");
  flags.Int(&port, "port", 0, "port of the development server (serve.port)");
  flags.String(&host, "host", "", "address the development server listens on (serve.host)");
  flags.Bool(&open, "open", false, "open the served URL in a browser (serve.open)");
  flags.Usage = ShowHelpMessage;
  switch (flags.Parse(args)) {
    case platform::flag::FlagSet::Outcome::Help:
      return 0;
    case platform::flag::FlagSet::Outcome::Error:
      return 2;
    case platform::flag::FlagSet::Outcome::Parsed:
      break;
  }
  if (flags.IsSet("port") && (port < 0 || port > 65535)) {
    log::Err(Sprintf("invalid value \"%lld\" for flag -port: not a port (0 to 65535)\n", static_cast<long long>(port)));
    ShowHelpMessage();
    return 2;
  }

  if (version) return ShowVersion();

  // "init" is recognised as the first argument as typed, not as a positional.
  if (!args.empty() && args[0] == "init") {
    InitProject();
    return 0;
  }

  const auto& positional = flags.Args();
  const std::vector<std::string> options(args.begin(), args.end() - static_cast<long>(positional.size()));
  if (positional.empty()) {
    log::Out("Error: no entrypoint specified\n");
    return 1;
  }
  const std::string entryPoint = positional[0];
  if (auto st = platform::fspath::Stat(entryPoint); !st && st.error().Errno() == ENOENT) {
    log::Out("Error: entrypoint '" + entryPoint + "' does not exist\n");
    hintTaskWord(options, positional);
    return 1;
  }
  if (!build && !serve && !runTask) {
    if (!watch) return noTask(options, positional);
    log::Out("--watch given, but no action specified (e.g. --build, --serve, --run)\n");
    return 1;
  }

  // The bundler starts while the configuration is read and the task set up
  // (tuned as ExecuteTask tunes it: for hours of rebuilds when watching).
  auto& bundler = platform::esbuild::DefaultClient();
  bundler.SetLongLived(serve || watch);
  bundler.Prestart();

  // A configuration that cannot be used stops vorn: running on the defaults
  // instead would build, serve or run something the file did not ask for.
  auto read = readConfig(configPath, flags.IsSet("config"));
  if (!read) {
    log::Out("vorn :: Failed to read config: " + read.error().Text() + "\n");
    return 1;
  }
  config::Overrides overrides;
  if (flags.IsSet("port")) overrides.Port = port;
  if (flags.IsSet("host")) overrides.Host = host;
  if (flags.IsSet("open")) overrides.Open = open;
  // A restart for an edit of the configuration keeps the tab it opened.
  if (restarted) overrides.Open = false;
  overrides.Apply(**read);
  std::shared_ptr<const config::Config> cfg = *read;

  auto app = NewVorn(cfg, entryPoint, DefaultSeams());
  // Whatever follows the entry point is the script's (flags included: the
  // parser stopped at the entry point).
  app->Runner->Args = ScriptArgs(positional);
  // An edit of the file while a task watches restarts vorn as it was started.
  app->ConfigPath = configPath;
  app->ConfigNamed = flags.IsSet("config");
  app->CommandLine = commandLine;
  return ExecuteTask(*app, build, serve, runTask, watch);
}

}  // namespace

int main(int argc, char** argv) {
  vorn::platform::proc::KeepLargeBuffersMapped();
  vorn::platform::signals::Setup();
  if (argc < 1) return run({"vorn"});
  return run(std::vector<std::string>(argv, argv + argc));
}
