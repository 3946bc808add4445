// The live-reload scripts the development server gives to pages, embedded
// from internal/vorn/client/*.js at build time.
#pragma once

#include <string_view>

namespace vorn::client {

// The page script, put inline into the page by {{ livereload }}.
extern const std::string_view PageScript;
// The shared worker that holds one event stream for all pages of an origin.
extern const std::string_view WorkerScript;

}  // namespace vorn::client
