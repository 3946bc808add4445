// Linked like the vorn binary (static libstdc++ and libgcc, the glibc
// stand-ins of internal/platform/compat/glibc_compat.cc): an exception must still unwind
// through several frames and std::random_device must still give numbers.
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>

namespace {

[[gnu::noinline]] int deep(int n) {
  if (n == 0) throw std::runtime_error("bottom");
  return deep(n - 1) + 1;
}

}  // namespace

int main() {
  try {
    deep(20);
    std::puts("no exception");
    return 1;
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()) != "bottom") return 1;
  }
  std::random_device rd;
  unsigned seen = 0;
  for (int i = 0; i < 8; ++i) seen |= rd();
  if (seen == 0) {
    std::puts("random_device gave only zeros");
    return 1;
  }
  std::puts("ok");
  return 0;
}
