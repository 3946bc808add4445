// Starting a child that is sent a signal when vorn dies (Linux
// PR_SET_PDEATHSIG), which posix_spawn cannot set: fork and exec by hand.
// Private to this folder.
#pragma once

#include <sys/types.h>

namespace vorn::platform::proc::detail {

// What the child gets, made before the fork: the child itself allocates
// nothing.
struct ForkSpec {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int from[3] = {-1, 1, 2};  // where descriptors 0, 1, 2 come from; -1 (DevNull): /dev/null
  bool newGroup = false;
  int deathSignal = 0;
  bool keepHangupIgnored = false;  // every other signal starts at its default
};

// Forks on the main thread or on the launcher thread (threads that live as
// long as vorn, since the kernel sends the signal when the forking thread
// ends) and executes the program. 0 with *pid set, or the errno of the failed start (the child
// reaped).
int ForkExec(const ForkSpec& spec, pid_t* pid);

}  // namespace vorn::platform::proc::detail
