// SIGINT, SIGTERM and SIGHUP without async-signal handlers: the signals are
// blocked in every thread and taken by one dispatcher thread with sigwait.
// SIGHUP (the terminal closed) counts as SIGTERM everywhere; one that was
// ignored at start (nohup) is left alone.
//
// Until something asks for them (Wait or an Interceptor), they keep their
// default effect and end the process.
#pragma once

#include <functional>
#include <memory>

namespace vorn::platform::signals {

// Call first in main, before any thread exists: blocks SIGINT/SIGTERM/SIGHUP for
// the process, ignores SIGPIPE (a dead pipe peer must not kill vorn) and
// starts the dispatcher.
void Setup();

// Registers the queue that holds one signal (once per process; the
// registration stays). From then on a signal no longer ends the process but
// waits for Wait. A task calls it before it says it is ready (say, the
// "Serving on" line), so a signal sent right after that line is not lost
// to the default action.
void Subscribe();

// Subscribes, then takes one signal from the queue.
int Wait();

// While an Interceptor lives, its function runs on the dispatcher thread for
// every SIGINT/SIGTERM/SIGHUP, and the signal no longer ends the process.
class Interceptor {
 public:
  explicit Interceptor(std::function<void(int)> fn);
  ~Interceptor();
  Interceptor(const Interceptor&) = delete;
  Interceptor& operator=(const Interceptor&) = delete;

 private:
  long id_;
};

}  // namespace vorn::platform::signals
