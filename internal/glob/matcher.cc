// Pattern expansion against the file system. The fixed leading directories
// are looked up directly; every later component is compared with the names
// its directory lists, one component at a time.
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "internal/glob/component.h"
#include "internal/glob/glob.h"
#include "internal/platform/fspath/fspath.h"

namespace vorn::glob {
namespace {

bool isMeta(char c) { return c == '*' || c == '?' || c == '[' || c == '{'; }

namespace fspath = platform::fspath;
using fspath::FileType;

std::string join(const std::string& dir, const std::string& name) { return fspath::Join(dir, name); }

struct entry {
  std::string name;
  FileType type;  // Unknown when the file system does not say
  // Only directories and links (or the unknown) can lead further down, so
  // plain files need no stat(2) while walking.
  bool mayBeDir() const {
    return type == FileType::Directory || type == FileType::Symlink || type == FileType::Unknown;
  }
};

std::vector<entry> listDir(const std::string& dir) {
  std::vector<entry> names;
  auto listed = fspath::ReadDir(dir);
  if (!listed) return names;  // unreadable or vanished: adds nothing
  for (auto& e : *listed) names.push_back({std::move(e.Name), e.Type});
  return names;
}

// The first component of a pattern remainder: ends at the first "/" outside
// braces; `\` escapes the next character, and inside a class "{", "}" and ","
// are plain characters. A brace group that holds a "/" spans components, so
// it is expanded in place and the caller starts again on each alternative.
struct split {
  std::string component, rest;
  bool hasRest = false;
  std::vector<std::string> alternatives;  // set when a spanning group was expanded
};

// Splits the body of a brace group (without its braces) at its own commas.
std::vector<std::string> splitAlternatives(const std::string& body) {
  std::vector<std::string> out;
  int depth = 0;
  bool inClass = false;
  size_t start = 0;
  for (size_t i = 0; i < body.size(); i++) {
    char c = body[i];
    if (c == '\\') {
      i++;
      continue;
    }
    if (inClass) {
      if (c == ']' || c == '/') inClass = false;
      continue;
    }
    if (c == '[')
      inClass = true;
    else if (c == '{')
      depth++;
    else if (c == '}')
      depth--;
    else if (c == ',' && depth == 0) {
      out.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(body.substr(start));
  return out;
}

split splitFirst(const std::string& r) {
  split s;
  int depth = 0;
  bool inClass = false, groupSlash = false;
  size_t groupStart = std::string::npos;
  for (size_t i = 0; i < r.size(); i++) {
    char c = r[i];
    if (c == '\\') {
      i++;
      continue;
    }
    if (inClass && c != '/') {
      if (c == ']') inClass = false;
      continue;
    }
    inClass = false;
    if (c == '[') {
      inClass = true;
    } else if (c == '{') {
      if (depth++ == 0) {
        groupStart = i;
        groupSlash = false;
      }
    } else if (c == '}' && depth > 0) {
      if (--depth == 0 && groupSlash) {
        std::string head = r.substr(0, groupStart), tail = r.substr(i + 1);
        for (const std::string& alt : splitAlternatives(r.substr(groupStart + 1, i - groupStart - 1)))
          s.alternatives.push_back(head + alt + tail);
        return s;
      }
    } else if (c == '/') {
      if (depth == 0) {
        s.component = r.substr(0, i);
        s.rest = r.substr(i + 1);
        s.hasRest = true;
        return s;
      }
      groupSlash = true;
    }
  }
  size_t end = std::string::npos;
  if (depth > 0) end = r.find('/', groupStart);  // unclosed "{": the matcher reports it
  s.component = r.substr(0, end);
  if (end != std::string::npos) {
    s.rest = r.substr(end + 1);
    s.hasRest = true;
  }
  return s;
}

struct fileID {
  uint64_t dev;
  uint64_t ino;
  bool operator==(const fileID&) const = default;
};

class expander {
 public:
  std::set<std::string> found;
  std::vector<fileID> ancestors;  // directories on the current path, for cycle checks

  Error walk(const std::string& dir, const std::string& pattern) {
    split s = splitFirst(pattern);
    if (!s.alternatives.empty()) {
      for (const std::string& alt : s.alternatives)
        if (Error e = walk(dir, alt)) return e;
      return {};
    }
    if (s.component.empty()) {  // left by an empty alternative, as in "a/{,b/}c"
      if (!s.hasRest)
        found.insert(dir);
      else
        return walk(dir, s.rest);
      return {};
    }
    if (s.component == "**") {
      if (!s.hasRest) return all(dir);
      return dirsBelow(dir, s.rest);
    }
    std::vector<entry> names = listDir(dir);
    if (names.empty()) return {};
    auto comp = compiled(s.component);
    if (!comp) return comp.error();
    for (const entry& n : names) {
      if (!(*comp)->Match(n.name)) continue;
      std::string p = join(dir, n.name);
      if (!s.hasRest) {
        found.insert(p);  // whatever it is, a dangling link included
        continue;
      }
      if (!n.mayBeDir()) continue;
      auto st = fspath::Stat(p);
      if (!st || !st->IsDir()) continue;
      // A named component cannot loop, so it descends even into an ancestor.
      ancestors.push_back({st->Device, st->Inode});
      Error e = walk(p, s.rest);
      ancestors.pop_back();
      if (e) return e;
    }
    return {};
  }

  // Records the directories from the root down to `dir`, so that a link back
  // to any of them is not followed by `**`.
  void seed(const std::string& dir) {
    auto push = [&](const std::string& p) {
      if (auto st = fspath::Stat(p)) ancestors.push_back({st->Device, st->Inode});
    };
    push("/");
    if (dir == "/") return;
    for (size_t j = dir.find('/', 1);; j = dir.find('/', j + 1)) {
      push(dir.substr(0, j));
      if (j == std::string::npos) break;
    }
  }

 private:
  std::map<std::string, Result<std::shared_ptr<Component>>> cache_;

  Result<std::shared_ptr<Component>> compiled(const std::string& text) {
    auto it = cache_.find(text);
    if (it == cache_.end()) {
      auto c = Component::Compile(text);
      Result<std::shared_ptr<Component>> r = c ? Result<std::shared_ptr<Component>>(std::make_shared<Component>(*c))
                                               : Result<std::shared_ptr<Component>>(Fail(c.error()));
      it = cache_.emplace(text, std::move(r)).first;
    }
    return it->second;
  }

  // Runs `f` with `dir` on the ancestor path, unless that would close a cycle.
  template <class F>
  Error inside(const std::string& dir, const fspath::FileInfo& st, F f) {
    fileID id{st.Device, st.Inode};
    for (const fileID& a : ancestors)
      if (a == id) return {};
    ancestors.push_back(id);
    Error e = f();
    ancestors.pop_back();
    return e;
  }

  // `**` as the last component: every entry below `dir`.
  Error all(const std::string& dir) {
    for (const entry& n : listDir(dir)) {
      std::string p = join(dir, n.name);
      if (!n.mayBeDir()) {
        found.insert(p);
        continue;
      }
      auto st = fspath::Stat(p);
      if (!st) continue;  // a dangling link, or gone
      found.insert(p);
      if (st->IsDir())
        if (Error e = inside(p, *st, [&] { return all(p); })) return e;
    }
    return {};
  }

  // `**` followed by more: the rest matched in `dir` and in every directory
  // below it.
  Error dirsBelow(const std::string& dir, const std::string& rest) {
    if (Error e = walk(dir, rest)) return e;
    for (const entry& n : listDir(dir)) {
      if (!n.mayBeDir()) continue;
      std::string p = join(dir, n.name);
      auto st = fspath::Stat(p);
      if (!st || !st->IsDir()) continue;
      if (Error e = inside(p, *st, [&] { return dirsBelow(p, rest); })) return e;
    }
    return {};
  }
};

// A component is fixed when it holds no unescaped `*`, `?`, `[` or `{`, no
// escaped "/" and no trailing lone `\`; `unescaped` receives its literal text.
bool fixedComponent(const std::string& c, std::string& unescaped) {
  unescaped.clear();
  for (size_t i = 0; i < c.size(); i++) {
    if (c[i] == '\\') {
      if (i + 1 >= c.size() || c[i + 1] == '/') return false;
      unescaped += c[++i];
    } else if (isMeta(c[i])) {
      return false;
    } else {
      unescaped += c[i];
    }
  }
  return true;
}

// The position of the next "/" that is not escaped, or npos.
size_t nextSlash(const std::string& s, size_t from) {
  for (size_t i = from; i < s.size(); i++) {
    if (s[i] == '\\')
      i++;
    else if (s[i] == '/')
      return i;
  }
  return std::string::npos;
}

// Matches the pattern remainder `pattern` against comps[i..].
bool matchFrom(const std::string& pattern, const std::vector<std::string>& comps, size_t i, int depth = 0) {
  if (depth > 256) return false;
  split s = splitFirst(pattern);
  if (!s.alternatives.empty()) {
    for (const std::string& alt : s.alternatives)
      if (matchFrom(alt, comps, i, depth + 1)) return true;
    return false;
  }
  if (s.component.empty()) return s.hasRest ? matchFrom(s.rest, comps, i, depth + 1) : i == comps.size();
  if (s.component == "**") {
    if (!s.hasRest) return i < comps.size();  // everything below, not the directory itself
    for (size_t k = i; k <= comps.size(); k++)
      if (matchFrom(s.rest, comps, k, depth + 1)) return true;
    return false;
  }
  if (i >= comps.size()) return false;
  std::string lit;
  bool ok;
  if (fixedComponent(s.component, lit)) {
    ok = lit == comps[i];
  } else {
    auto c = Component::Compile(s.component);
    ok = c && c->Match(comps[i]);
  }
  if (!ok) return false;
  return s.hasRest ? matchFrom(s.rest, comps, i + 1, depth + 1) : i + 1 == comps.size();
}

}  // namespace

bool MatchPath(const std::string& absPattern, const std::string& absPath) {
  if (absPattern.empty() || absPattern[0] != '/' || absPath.empty() || absPath[0] != '/') return false;
  std::vector<std::string> comps;
  for (size_t i = 1; i < absPath.size();) {
    size_t j = absPath.find('/', i);
    if (j == std::string::npos) j = absPath.size();
    if (j > i) comps.push_back(absPath.substr(i, j - i));
    i = j + 1;
  }
  return matchFrom(absPattern.substr(1), comps, 0);
}

Base BaseOf(const std::string& absPattern) {
  Base b;
  std::string lit;
  size_t i = 1;
  for (;;) {
    size_t j = nextSlash(absPattern, i);
    std::string comp = absPattern.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (!fixedComponent(comp, lit)) {
      // Special characters from here on: anything below may match when
      // more components follow, or when this one may span them.
      b.Recursive = j != std::string::npos || comp == "**";
      break;
    }
    if (j == std::string::npos) break;  // a fixed path: new matches appear in its directory
    b.Dir += "/" + lit;
    i = j + 1;
  }
  if (b.Dir.empty()) b.Dir = "/";
  return b;
}

namespace {

Result<std::string> workingDir() {
  auto cwd = fspath::WorkingDir();
  if (!cwd)
    return Fail(
        Error(platform::errors::ErrnoText(cwd.error().Errno())).Wrap("failed to get current working directory"));
  return cwd;
}

// `text` as a pattern that matches exactly it.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (isMeta(c) || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Result<std::string> EscapedWorkingDir() {
  auto cwd = workingDir();
  if (!cwd) return Fail(cwd.error());
  return escaped(*cwd);
}

Result<bool> MatchComponent(const std::string& component, const std::string& name) {
  auto c = Component::Compile(component);
  if (!c) return Fail(c.error());
  return c->Match(name);
}

Result<std::vector<std::string>> Expand(const std::string& absPattern) {
  // Walk the fixed leading components.
  std::string fixed, lit;
  size_t i = 1, restStart = std::string::npos;
  for (;;) {
    size_t j = nextSlash(absPattern, i);
    std::string comp = absPattern.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (!fixedComponent(comp, lit)) {
      restStart = i;
      break;
    }
    fixed += "/" + lit;
    if (j == std::string::npos) break;
    i = j + 1;
  }
  std::vector<std::string> out;
  if (restStart == std::string::npos) {  // no special characters: the path itself
    if (fixed.empty()) fixed = "/";
    if (fspath::Lstat(fixed)) out.push_back(fixed);
    return out;
  }
  if (fixed.empty()) fixed = "/";
  if (!fspath::IsDir(fixed)) return out;
  expander x;
  x.seed(fixed);
  if (Error e = x.walk(fixed, absPattern.substr(restStart))) return Fail(e);
  out.assign(x.found.begin(), x.found.end());
  return out;
}

Result<std::vector<std::string>> GlobFiles(const std::string& pattern) {
  auto wd = workingDir();
  if (!wd) return Fail(wd.error());
  const std::string& cwd = *wd;
  // The working directory is text, not pattern: a project in "/tmp/[x]" must
  // still match its own files.
  auto matches = Expand(platform::fspath::Clean(escaped(cwd) + "/" + pattern));
  if (!matches) return Fail(matches.error().Wrap("failed to match pattern"));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& m : *matches) {
    std::string rel;
    if (m == cwd)
      rel = ".";
    else if (cwd == "/")
      rel = m.substr(1);
    else if (m.compare(0, cwd.size() + 1, cwd + "/") == 0)
      rel = m.substr(cwd.size() + 1);
    else
      rel = m;  // outside the working directory: kept absolute so it still names the file
    if (seen.insert(rel).second) out.push_back(std::move(rel));
  }
  return out;
}

}  // namespace vorn::glob
