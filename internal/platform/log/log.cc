/*
 * Formats a message, puts a local time stamp before it and sends it to standard error as one
 * complete line, without buffering. Printf builds the text and hands it to Print, which assembles
 * the line before a single Err call.
 */
#include "internal/platform/log/log.h"

#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "internal/platform/errors/errors.h"

namespace vorn::platform::log {
namespace {

void writeAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing terminal
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void Out(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void Err(std::string_view text) { writeAll(STDERR_FILENO, text); }

void Print(std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char stamp[32];
  // The stamp takes 20 characters, and its trailing space means back() below has something to read
  // even for an empty message.
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += message;
  if (line.back() != '\n') line += '\n';
  Err(line);
}

void Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char small[512];
  va_list copy;
  // vsnprintf uses up the list it is given, so the first try works on a copy and args stays fresh
  // for a second.
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string msg;
  // Up to 511 characters fit beside the terminator; from 512 on, the text is formatted again at
  // its exact size.
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    msg.assign(small, n);
  } else if (n >= 0) {
    msg.resize(static_cast<size_t>(n));
    std::vsnprintf(msg.data(), msg.size() + 1, format, args);
  }
  va_end(args);
  Print(msg);
}

}  // namespace vorn::platform::log
