// Reexec: the process starts over in place (see proc.h).
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/proc/proc.h"

namespace vorn::platform::proc {

Error Reexec(const std::vector<std::string>& args) {
  if (args.empty()) return Error("restart: no arguments");
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Libraries open sockets and pipes without O_CLOEXEC; none may outlive
  // the image that knows them (a listening socket would keep its port).
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; fd++) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  execv("/proc/self/exe", argv.data());
  return errors::SystemError("exec", "/proc/self/exe", errno);
}

}  // namespace vorn::platform::proc
