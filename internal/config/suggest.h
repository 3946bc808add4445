// The nearest of some known words to a mistyped one, for "did you mean"
// hints.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace vorn::config {

// The candidate closest to word, ignoring case, when it is close enough to
// be a typing slip: at most one edit for words of up to four characters,
// two for longer ones (a swap of neighbours is one edit). Ties go to the
// earlier candidate.
std::optional<std::string_view> Nearest(std::string_view word, std::span<const std::string_view> candidates);

}  // namespace vorn::config
