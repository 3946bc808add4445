// Die and the usage text.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/platform/log/log.h"
#include "internal/vorn/utils.h"

namespace vorn {

// Measures the message first, then formats it into a string of that size, so long messages are not
// cut short.
void Die(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // Reading a va_list uses it up, so the measuring pass gets a copy.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string msg(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The extra byte is for the terminator.
  if (n > 0) std::vsnprintf(msg.data(), msg.size() + 1, format, args);
  va_end(args);
  platform::log::Err(msg + "\n");
  std::exit(1);
}

void ShowHelpMessage() {
  platform::log::Out(
      "Usage:\n  vorn [init] [--config <path>] [--serve] [--build] [--watch] [--port <n>] [--host <address>] [--open] "
      "<entrypoint>\n");
}

}  // namespace vorn
