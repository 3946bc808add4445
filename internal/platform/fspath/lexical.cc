/*
 * Works on the text of a path without asking the file system, so ".." is folded even after an
 * element that is a symlink. The functions do not call one another, and the results are new
 * strings.
 */
#include "internal/platform/fspath/fspath.h"

#include <vector>

namespace vorn::platform::fspath {

std::string Clean(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // "<=" lets an empty path run once; the last element sets i to size + 1, which ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == ".") {
      // a doubled slash or the current directory
    } else if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);  // a relative path may climb out
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  size_t slash = path.rfind('/', end);
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  // For "/home/me/app/" end is 11 and the slash before it is at 8, so three characters from 9 are
  // taken: "app".
  return std::string(path.substr(start, end + 1 - start));
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out;
  if (dir.empty()) return std::string(name);
  out = dir;
  if (out.back() != '/') out += '/';
  return out += name;
}

}  // namespace vorn::platform::fspath
