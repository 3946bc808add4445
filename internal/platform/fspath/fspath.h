// Operations on "/"-separated paths: lexical ones, and reading a whole file.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace vorn::platform::fspath {

// The shortest lexically equal path: doubled slashes merged, "." elements
// dropped, ".." folded into the element before it (and dropped at the root
// of a rooted path); "." for an empty result.
std::string Clean(std::string_view path);

// The last element: what follows the last slash, trailing slashes ignored;
// "/" for a path of slashes only, "." for an empty one.
std::string Base(std::string_view path);

// Everything before the last slash: "." when there is none, "/" when the
// slash is the first character. Not cleaned.
std::string Dir(std::string_view path);

// The whole contents of a file; the error names the operation and the path.
Result<std::string> ReadFile(const std::string& path);

}  // namespace vorn::platform::fspath
