// libFuzzer target: any document text through the decoding of ReadConfig.
// It must end with a configuration whose four sections are set, or with a
// "yaml: " error or an unknown word's ("line N: ..."); crashes, hangs and
// memory blow-ups are failures.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<vorn::config::Warning> warnings;
  auto r = vorn::config::DecodeConfig(std::string_view(reinterpret_cast<const char*>(data), size), &warnings);
  if (r) {
    const auto& c = **r;
    if (!c.Serve || !c.Build || !c.Run || !c.Watch) __builtin_trap();
  } else if (const auto& t = r.error().Text();
             !r.error() || (!t.starts_with("yaml: ") && !t.starts_with("line ") && !t.starts_with("unknown words:"))) {
    __builtin_trap();
  }
  return 0;
}
