/*
 * Turns a set of relative paths into line-based text and back, and deletes from a directory the
 * files such a set names. RecordText escapes what would break a line; ReadRecord undoes that and
 * drops paths that could climb out. RemoveRecorded takes paths from any caller, so it puts each
 * through RecordedFileInside, which checks the spelling again and then the disk.
 */
#include "internal/vorn/record.h"

#include <cerrno>

#include "internal/platform/fspath/fspath.h"

namespace vorn {
namespace {

namespace fspath = platform::fspath;

constexpr std::string_view kHeader = "# vorn: the files its builds wrote into this directory\n";

// Names may hold any byte but "/" and NUL; the three that would break a
// line-based file are escaped.
std::string escape(const std::string& p) {
  std::string out;
  for (char c : p) {
    if (c == '%')
      out += "%25";
    else if (c == '\n')
      out += "%0A";
    else if (c == '\r')
      out += "%0D";
    else
      out += c;
  }
  // Only a leading "#" matters, since ReadRecord skips such lines as comments: "#hash.txt" is
  // stored as "%23hash.txt".
  if (!out.empty() && out[0] == '#') out = "%23" + out.substr(1);
  return out;
}

std::string unescape(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    // Only the four sequences escape writes are decoded; any other "%", such as in "%41" or a
    // cut-off "%2" at the end, stays as it is.
    if (line[i] == '%' && i + 2 < line.size()) {
      std::string_view hex = line.substr(i + 1, 2);
      if (hex == "25" || hex == "0A" || hex == "0D" || hex == "23") {
        out += hex == "25" ? '%' : hex == "0A" ? '\n' : hex == "0D" ? '\r' : '#';
        i += 2;
        continue;
      }
    }
    out += line[i];
  }
  return out;
}

// A path with no way out of its directory: relative, no "." or ".."
// element, no empty one.
bool plainRelative(const std::string& p) {
  if (p.empty() || p[0] == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t end = p.find('/', start);
    std::string_view part(p.data() + start, (end == std::string::npos ? p.size() : end) - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

std::string realPath(const std::string& p) { return fspath::RealPath(p).value_or(""); }

}  // namespace

RecordPaths ReadRecord(const std::string& dir) {
  RecordPaths paths;
  auto text = fspath::ReadFile(dir + "/" + kRecordName);
  if (!text) return paths;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    start = end + 1;
    // Tested before unescaping, so a name stored with "%23" is not taken for a comment.
    if (line.empty() || line[0] == '#') continue;
    std::string p = unescape(line);
    if (plainRelative(p)) paths.insert(std::move(p));
  }
  return paths;
}

std::string RecordText(const RecordPaths& paths) {
  std::string out(kHeader);
  for (const auto& p : paths) out += escape(p) + "\n";
  return out;
}

std::string PathBelow(const std::string& dir, const std::string& path) {
  // The trailing slash keeps "/a/dist2" from counting as below "/a/dist".
  std::string base = dir == "/" ? "/" : dir + "/";
  if (!path.starts_with(base) || path.size() == base.size()) return "";
  return path.substr(base.size());
}

bool RecordedFileInside(const std::string& dir, const std::string& rel) {
  if (!plainRelative(rel)) return false;
  std::string path = dir + "/" + rel;
  if (auto st = fspath::Lstat(path); !st || !st->IsRegular()) return false;
  // Lstat has ruled out a link as the last element, so only the parent needs resolving. A failed
  // lookup gives "", which the return below refuses.
  std::string root = realPath(dir), parent = realPath(fspath::Dir(path));
  return !root.empty() && (parent == root || parent.starts_with(root == "/" ? "/" : root + "/"));
}

Result<size_t> RemoveRecorded(const std::string& dir, const RecordPaths& paths) {
  size_t removed = 0;
  Error first;
  RecordPaths parents;
  for (const auto& rel : paths) {
    if (!RecordedFileInside(dir, rel)) continue;
    std::string path = dir + "/" + rel;
    if (Error e = fspath::Remove(path)) {
      // A file that vanished meanwhile is neither counted nor an error.
      if (!first && !e.Is(platform::errors::Kind::NotFound)) first = e;
      continue;
    }
    ++removed;
    // For "deep/er/old.png" this collects "deep/er" and "deep", stopping at "." so dir itself is
    // never a candidate.
    for (std::string p = fspath::Dir(rel); p != "."; p = fspath::Dir(p)) parents.insert(p);
  }
  // Deepest first; rmdir leaves any directory that still holds something.
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) (void)fspath::RemoveDir(dir + "/" + *it);
  if (first) return Fail(first);
  return removed;
}

}  // namespace vorn
