// Following the configuration file while a task watches or serves.
#pragma once

#include "internal/platform/errors/errors.h"
#include "internal/vorn/types.h"

namespace vorn {

struct Vorn;

// Watches the configuration file in use (Vorn::ConfigPath). An edit that
// reads is said ("vorn :: .vorn.yml changed, restarting") and `restart`
// runs: it ends the task's own work (the script, the watch) and calls
// Restart. An edit that does not read is reported and the configuration in
// use stays. Saving the same bytes again does nothing. Does nothing without
// a ConfigPath and a CommandLine.
Error FollowConfig(Vorn& v, Callback restart);

// Starts vorn again in place with the same command line, so that every
// setting of the file takes effect (build options, watch patterns, the
// port): ends the bundler child, then replaces the process image. Returns
// only by ending the process when that fails.
[[noreturn]] void Restart(Vorn& v);

}  // namespace vorn
