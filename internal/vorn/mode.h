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
// The format of a run's module: the run section's word, or for an unknown
// one esbuild's default for the run's platform. Prints nothing.
platform::esbuild::Format RunModuleFormat(const config::Config& c);
// The temporary module's extension for that format: ".mjs" for an ES
// module, ".cjs" otherwise.
std::string RunModuleSuffix(const config::Config& c);

}  // namespace vorn
