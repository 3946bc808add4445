// SIGINT and SIGTERM without async-signal handlers: the two signals are
// blocked in every thread and taken by one dispatcher thread with sigwait.
//
// Until something asks for them (Wait or an Interceptor), they keep their
// default effect and end the process.
#pragma once

#include <functional>
#include <memory>

namespace vorn::platform::signals {

// Call first in main, before any thread exists: blocks SIGINT/SIGTERM for
// the process, ignores SIGPIPE (a dead pipe peer must not kill vorn) and
// starts the dispatcher.
void Setup();

// Registers a queue that holds one signal (once per process; the
// registration stays) and takes one signal from it.
int Wait();

// While an Interceptor lives, its function runs on the dispatcher thread for
// every SIGINT/SIGTERM, and the signal no longer ends the process.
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
