// `vorn --version`.
#include <string>

#include "internal/platform/esbuild/esbuild.h"
#include "internal/platform/log/log.h"
#include "internal/vorn/utils.h"
#include "vorn_version.h"

namespace vorn {

// Prints vorn's own line before looking for the bundler, so it appears even when the binary is
// missing or its version cannot be read; either failure returns 1.
int ShowVersion() {
  namespace esb = platform::esbuild;
  namespace log = platform::log;
  log::Out("vorn " VORN_VERSION "\n");
  auto path = esb::FindBinary();
  if (!path) {
    log::Err("Error: " + path.error().Text() + "\n");
    return 1;
  }
  auto version = esb::BinaryVersion(*path);
  if (!version) {
    log::Err("Error: " + version.error().Text() + "\n");
    return 1;
  }
  log::Out("esbuild " + *version + " (" + *path + ")\n");
  // An exact match is needed, so a newer bundler fails like an older one, after its version and
  // path were printed.
  if (*version != esb::kVersion) {
    log::Err("Error: vorn needs esbuild " + std::string(esb::kVersion) +
             " exactly (its service protocol is tied to the version), but " + *path + " is " + *version + "\n");
    return 1;
  }
  return 0;
}

}  // namespace vorn
