// Helpers shared by the files of this folder and their tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform::http::internal {

// Adds the extensions of a mime.types file to the table (replacing entries).
void LoadMimeTypes(const std::string& path);

struct ByteRange {
  uint64_t Start = 0;
  uint64_t Length = 0;
};

enum class RangeResult { None, Ok, Malformed, NoOverlap };

// Parses a Range header against a file of `size` bytes. None means the
// header asks for no range (empty, an unknown unit, "bytes=" alone).
RangeResult ParseRange(std::string_view header, uint64_t size, std::vector<ByteRange>* out);

// Percent-decodes a URL path; false for a malformed escape or a NUL byte.
bool DecodePath(std::string_view raw, std::string* out);

}  // namespace vorn::platform::http::internal
