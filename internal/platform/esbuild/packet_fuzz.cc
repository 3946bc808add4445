// libFuzzer target for the packet decoder. It needs a clang whose C++ library
// has std::expected (clang 14 on Debian 12 has not); packet_test.cc runs a
// seeded mutation loop over the same decoder in every build meanwhile:
//   clang++ -std=c++2b -fsanitize=fuzzer,address,undefined -I. \
//     internal/platform/esbuild/packet_fuzz.cc internal/platform/esbuild/packet.cc \
//     internal/platform/errors/errors.cc
#include <cstddef>
#include <cstdint>

#include "internal/platform/esbuild/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = vorn::platform::esbuild::packet::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (p) {
    // What decodes must encode and decode again.
    std::string wire = vorn::platform::esbuild::packet::Encode(p->id, p->isRequest, p->value);
    if (!vorn::platform::esbuild::packet::Decode(std::string_view(wire).substr(4))) __builtin_trap();
  }
  return 0;
}
