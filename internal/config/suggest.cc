/*
 * Compares lower-cased copies of the word and of each candidate through an edit-distance table,
 * and keeps the closest candidate that falls within a limit set by the word's length.
 */
#include "internal/config/suggest.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace vorn::config {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of adjacent characters.
size_t distance(const std::string& a, const std::string& b) {
  const size_t n = a.size(), m = b.size();
  // d[i][j] is the distance between the first i characters of a and the first j of b, so row 0 and
  // column 0 count pure insertions and deletions.
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; i++) d[i][0] = i;
  for (size_t j = 0; j <= m; j++) d[0][j] = j;
  for (size_t i = 1; i <= n; i++) {
    for (size_t j = 1; j <= m; j++) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

}  // namespace

std::optional<std::string_view> Nearest(std::string_view word, std::span<const std::string_view> candidates) {
  // Keys are short; a long word is no slip of one of them.
  if (word.empty() || word.size() > 64) return std::nullopt;
  const std::string w = lower(word);
  const size_t limit = w.size() <= 4 ? 1 : 2;
  std::optional<std::string_view> best;
  // Starting one past the limit lets the strict "<" below reject distant candidates and keep the
  // earlier of two equals. For "prot" the limit is 1, so "port", one swap away, passes as 1 < 2.
  size_t bestDistance = limit + 1;
  for (std::string_view c : candidates) {
    size_t d = distance(w, lower(c));
    if (d < bestDistance) best = c, bestDistance = d;
  }
  return best;
}

}  // namespace vorn::config
