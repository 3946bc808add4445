// Starting, awaiting and stopping child processes without a shell.
//
// A command names one program, never split into words. A name without "/"
// is looked up on PATH (an empty element meaning the current directory); a
// name found through a relative directory is refused, so that a file planted
// in the project cannot stand in for a tool the user meant from PATH. A name
// with "/" is used as given. The child inherits the environment (unless
// given one) and the working directory, reads and writes the descriptors of
// its Options (/dev/null for input by default), keeps no other descriptor,
// and starts with default signal dispositions and an empty signal mask.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace vorn::platform::proc {

// The error texts of a failed lookup, after `exec: "NAME": `.
inline constexpr const char* ErrNotFound = "executable file not found in $PATH";
inline constexpr const char* ErrDot = "cannot run executable found relative to current directory";

// Finds the executable `file` on PATH. A name with "/" is only checked.
// Failures read `exec: "NAME": <reason>`.
Result<std::string> LookPath(const std::string& file);

// A descriptor of Options that stands for /dev/null.
inline constexpr int DevNull = -1;

// How a child is set up. Room for more: each field's default is what a
// child gets without it.
struct Options {
  int Stdin = DevNull;  // descriptors the child reads and writes
  int Stdout = 1;
  int Stderr = 2;
  // A process group of its own, so that the terminal's Ctrl-C reaches vorn
  // only and SignalGroup reaches what the child started.
  bool NewGroup = false;
  // The whole environment ("NAME=value"); unset: vorn's own.
  std::optional<std::vector<std::string>> Env;
  // Sent to the child by the kernel when vorn ends, whatever ends it
  // (SIGKILL included); 0: none. Such a child is forked on a launcher
  // thread that lives as long as vorn, since the kernel sends the signal
  // when the forking thread ends, and a child whose parent died before the
  // signal was set ends without running the program.
  int DeathSignal = 0;
};

// vorn's environment, "NAME=value" each.
std::vector<std::string> Environ();
// One variable of vorn's environment; nullopt when unset.
std::optional<std::string> Getenv(const std::string& name);
// Changes vorn's own environment (which children inherit); only for a
// marker of vorn's that is taken out again before anything else reads it.
void Setenv(const std::string& name, const std::string& value);
void Unsetenv(const std::string& name);

// How a child ended.
struct ExitStatus {
  bool Exited = false;  // ended by exit; Code holds its status
  int Code = 0;
  int Signal = 0;  // the signal that ended it, when not Exited
};

class Cmd {
 public:
  Cmd() = default;

  std::string Path;               // the program to execute
  std::vector<std::string> Args;  // argv, Args[0] being the name as given
  Options Opts;
  // Runs on the waiting thread once the child has been reaped (so Done() is
  // true by then). Set before Start.
  std::function<void()> OnExit;

  // Starts the child and a thread that waits for it. A failure to execute
  // the program is reported here ("fork/exec PATH: reason"), not by Wait.
  Error Start();

  pid_t Pid() const;
  bool Done() const;
  // Blocks until the child has ended.
  ExitStatus Wait() const;
  // Waits at most `limit`; true when the child has ended.
  bool WaitFor(std::chrono::milliseconds limit) const;
  // Sends a signal unless the child has already been reaped, so a reused
  // process id is never hit.
  void Signal(int sig) const;
  // The same for the child's whole process group (Options::NewGroup).
  void SignalGroup(int sig) const;
  // SIGTERM; SIGKILL when the child is still there after `grace`; then waits
  // for it to end.
  void Stop(std::chrono::milliseconds grace) const;

  struct State;

 private:
  Error lookErr_;
  std::shared_ptr<State> state_;
  friend Cmd Command(std::string name, std::vector<std::string> args);
};

// A command for the program `name` with `args` after it. A lookup failure
// is kept and returned by Start.
Cmd Command(std::string name, std::vector<std::string> args);

// What a short-lived child printed and how it ended.
struct Output {
  std::string Stdout;  // at most the first 64 KiB
  ExitStatus Status;
};

// Runs `cmd` with its standard output read into the result, for at most
// `limit`: a child still running then is killed and the call fails with the
// kind Timeout. A failure to start is Start's error.
Result<Output> OutputOf(Cmd cmd, std::chrono::milliseconds limit);

// The signal's abbreviation without "SIG" ("TERM"), or null when unknown.
const char* SignalAbbrev(int sig);

// Process-wide: buffers of 256 KiB and more are mapped on their own and go
// back to the system when freed (see proc.cc). Called once, at start-up.
void KeepLargeBuffersMapped();

}  // namespace vorn::platform::proc

namespace vorn::platform::proc {

// Replaces this process with a new start of the running executable (not a
// lookup of args[0]) with `args` as its argv: the same process id, standard
// streams, environment, working directory and signal mask; every other
// descriptor is closed by the exec, so listening sockets and pipes to
// children go with the old image. Returns only on failure.
Error Reexec(const std::vector<std::string>& args);

}  // namespace vorn::platform::proc
