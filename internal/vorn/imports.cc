// A scan, not a parse: it finds every word that can introduce a specifier
// and keeps what follows it. Sound because the grammar puts every
// specifier right after one of these words (blanks and comments aside):
// `from '…'`, `import '…'`, `import(…)`, `require(…)`, `@import '…'`,
// `url(…)`; esbuild's CSS `composes: … from '…'` is a `from` too.
#include "internal/vorn/imports.h"

#include <array>
#include <cstdint>

#include "internal/platform/fspath/fspath.h"

namespace vorn {
namespace {

// Larger files are not read: a change to one counts as a change of the graph.
constexpr uint64_t kMaxSource = 8 << 20;

bool wordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Past blanks and comments from `i`.
size_t skipBlank(std::string_view t, size_t i) {
  while (i < t.size()) {
    char c = t[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      i++;
    } else if (t.substr(i, 2) == "//") {
      size_t nl = t.find('\n', i);
      i = nl == std::string_view::npos ? t.size() : nl;
    } else if (t.substr(i, 2) == "/*") {
      size_t end = t.find("*/", i + 2);
      i = end == std::string_view::npos ? t.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

// The end (one past) of the string literal that opens at `i`.
size_t stringEnd(std::string_view t, size_t i) {
  char q = t[i];
  for (size_t j = i + 1; j < t.size(); j++) {
    if (t[j] == '\\') {
      j++;
    } else if (t[j] == q) {
      return j + 1;
    } else if (q != '`' && t[j] == '\n') {
      return j;
    }
  }
  return t.size();
}

// The end (one past) of the parenthesised group that opens at `i`, strings
// inside it skipped; an unclosed group runs to the end of the text.
size_t groupEnd(std::string_view t, size_t i) {
  int depth = 0;
  for (size_t j = i; j < t.size(); j++) {
    char c = t[j];
    if (c == '"' || c == '\'' || c == '`') {
      j = stringEnd(t, j) - 1;
    } else if (c == '(') {
      depth++;
    } else if (c == ')' && --depth == 0) {
      return j + 1;
    }
  }
  return t.size();
}

constexpr std::array<std::string_view, 4> kWords{"import", "require", "from", "url"};

}  // namespace

std::string ImportSpecifiers(std::string_view t) {
  std::string out;
  for (size_t i = 0; i < t.size(); i++) {
    if (i > 0 && wordChar(t[i - 1])) continue;
    if (t[i] == '@' && t.substr(i + 1, 3) == "jsx") {
      // A pragma names the JSX runtime: the rest of its line counts.
      size_t nl = t.find('\n', i);
      size_t end = nl == std::string_view::npos ? t.size() : nl;
      out.append(t.substr(i, end - i)).push_back('\0');
      i = end;
      continue;
    }
    for (std::string_view w : kWords) {
      if (t.substr(i, w.size()) != w || (i + w.size() < t.size() && wordChar(t[i + w.size()]))) continue;
      out.append(w);
      size_t j = skipBlank(t, i + w.size());
      if (j < t.size() && (t[j] == '"' || t[j] == '\'' || t[j] == '`')) {
        out.append(t.substr(j, stringEnd(t, j) - j));
      } else if (j < t.size() && t[j] == '(') {
        out.append(t.substr(j, groupEnd(t, j) - j));
      }
      out.push_back('\0');
      i += w.size() - 1;
      break;
    }
  }
  return out;
}

std::optional<std::string> FileImportSpecifiers(const std::string& path) {
  auto st = platform::fspath::Stat(path);
  if (!st || !st->IsRegular() || st->Size > kMaxSource) return std::nullopt;
  auto text = platform::fspath::ReadFile(path);
  if (!text) return std::nullopt;
  return ImportSpecifiers(*text);
}

}  // namespace vorn
