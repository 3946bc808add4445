// The bundler options of each mode (build, serve, run) from the configuration.
#pragma once

#include <cstdint>
#include <string>

#include "internal/config/config.h"
#include "internal/platform/esbuild/esbuild.h"

namespace vorn {

enum ModeType : int64_t { ModeBuilder = 0, ModeServer = 1, ModeRunner = 2 };

// A bundler options record for the mode. Prints one "Unknown ..." line on
// standard output for each configuration word it does not know.
platform::esbuild::BuildOptions ModeOptions(const config::Config& c, ModeType mode, const std::string& entryPoint,
                                            const std::string& tempFilePath);

// Makes every asset whose loader in `o` is dataurl and whose size is above
// `limit` bytes load as a file instead (a negative limit: none).
void LimitInlining(platform::esbuild::BuildOptions& o, int64_t limit);

}  // namespace vorn
