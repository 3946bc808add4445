// Lexical operations on "/"-separated paths.
#pragma once

#include <string>
#include <string_view>

namespace vorn::platform::fspath {

// The shortest lexically equal path: doubled slashes merged, "." elements
// dropped, ".." folded into the element before it (and dropped at the root
// of a rooted path); "." for an empty result.
std::string Clean(std::string_view path);

}  // namespace vorn::platform::fspath
