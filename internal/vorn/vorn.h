// The core of vorn as cmd/vorn sees it: the application object and its task
// sequence. Each role has a header of its own beside this one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/vorn/builder.h"
#include "internal/vorn/seams.h"
#include "internal/vorn/types.h"

namespace vorn {

class Server;
class Runner;
class Watcher;

struct Vorn {
  ConfigPtr Config;
  std::shared_ptr<vorn::Builder> Builder;
  std::shared_ptr<vorn::Server> Server;
  std::shared_ptr<vorn::Runner> Runner;

  // The configuration file in use (named by --config, or the default one)
  // and the whole command line, argv[0] first: while a task watches, an
  // edit of the file restarts vorn with them (follow.h). Empty: not
  // followed.
  std::string ConfigPath;
  bool ConfigNamed = false;
  std::vector<std::string> CommandLine;
  std::shared_ptr<Watcher> ConfigWatch;

  BuildCallback generalCallback(bool run, const std::string& entryPoint);
  BuildCallback serveCallback();
};

// The application on `seams` (DefaultSeams for the real bundler, notifier
// and clock).
std::shared_ptr<Vorn> NewVorn(ConfigPtr c, const std::string& entryPoint, Seams seams);
// Runs the task sequence; returns the process's exit status.
int ExecuteTask(Vorn& v, bool build, bool serve, bool run, bool watch);

// Whether this process is vorn started again by Restart (a configuration
// edit). The marker is taken out of the environment at the first call, so
// that builds and children see the user's environment.
bool Restarted();

}  // namespace vorn
