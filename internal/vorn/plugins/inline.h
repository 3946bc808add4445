// The inline limit: a bundler plug-in that loads an asset as a file of its
// own instead of a data: URL when it is larger than a number of bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/esbuild/esbuild.h"

namespace vorn::plugins {

// Name "inline-limit": for files whose extension is one of `extensions`
// (with their dots; those the loader table inlines), a file larger than
// `limit` bytes loads with the file loader; the others are left to the
// table. Reads a file only when it is above the limit.
platform::esbuild::Plugin InlineLimitPlugin(int64_t limit, const std::vector<std::string>& extensions);

// The RE2 filter that matches a path ending in one of the extensions.
std::string ExtensionFilter(const std::vector<std::string>& extensions);

}  // namespace vorn::plugins
