// Texts embedded from internal/vorn/embed/ at build time (embed.cmake).
#pragma once

#include <string_view>

namespace vorn::embedded {

// The banner of a run under bun with maps on: a function expression, to be
// called with the temporary module's file name (embed/bun_stacks.js).
extern const std::string_view BunMappedStacks;
// The .vorn.yml that `vorn init` writes (embed/vorn.yml).
extern const std::string_view ScaffoldConfig;

}  // namespace vorn::embedded
