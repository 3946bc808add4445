// libFuzzer target: any document text through the decoding of ReadConfig.
// It must end with a configuration whose four sections are set, or with a
// "yaml: " error; crashes, hangs and memory blow-ups are failures.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = vorn::config::DecodeConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r) {
    const auto& c = **r;
    if (!c.Serve || !c.Build || !c.Run || !c.Watch) __builtin_trap();
  } else if (!r.error() || r.error().Text().rfind("yaml: ", 0) != 0) {
    __builtin_trap();
  }
  return 0;
}
