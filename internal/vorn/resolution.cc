// Resolution files and missing packages: see resolution.h.
#include "internal/vorn/resolution.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/platform/fspath/fspath.h"

namespace vorn {
namespace {

namespace fspath = platform::fspath;

// esbuild's text for an import it could not find.
constexpr std::string_view kUnresolved = "Could not resolve \"";

// Bounds a chain of bases (and a cycle of them).
constexpr int kMaxExtends = 16;

bool isFile(const std::string& p) { return fspath::IsRegularFile(p); }

bool isDir(const std::string& p) { return fspath::IsDir(p); }

// JSON with comments and trailing commas, as tsconfig files are written,
// made plain JSON: comments become spaces, a comma before a closing bracket
// goes.
std::string plainJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t comma = std::string::npos;  // a comma in `out` that may be trailing
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '"') {
      comma = std::string::npos;
      size_t j = i + 1;
      while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
      out.append(in.substr(i, j + 1 - i));
      i = j;
    } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '/') {
      while (i < in.size() && in[i] != '\n') i++;
      out += '\n';
    } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '*') {
      size_t end = in.find("*/", i + 2);
      i = end == std::string_view::npos ? in.size() : end + 1;
      out += ' ';
    } else if (c == '}' || c == ']') {
      if (comma != std::string::npos) out[comma] = ' ';
      comma = std::string::npos;
      out += c;
    } else {
      if (c == ',')
        comma = out.size();
      else if (!std::isspace(static_cast<unsigned char>(c)))
        comma = std::string::npos;
      out += c;
    }
  }
  return out;
}

// The "extends" entries of a tsconfig file: one text, or a list of them.
std::vector<std::string> extendsOf(const std::string& path) {
  auto text = fspath::ReadFile(path);
  if (!text) return {};
  auto doc = nlohmann::json::parse(plainJSON(*text), nullptr, false);
  if (!doc.is_object() || !doc.contains("extends")) return {};
  const auto& e = doc["extends"];
  std::vector<std::string> out;
  if (e.is_string()) out.push_back(e.get<std::string>());
  if (e.is_array())
    for (const auto& x : e)
      if (x.is_string()) out.push_back(x.get<std::string>());
  return out;
}

// The file a base names, as TypeScript finds it: the path, with ".json"
// added, or a directory's tsconfig.json. Empty when none exists.
std::string baseFile(const std::string& p) {
  if (isFile(p)) return p;
  if (!p.ends_with(".json") && isFile(p + ".json")) return p + ".json";
  if (isDir(p) && isFile(p + "/tsconfig.json")) return p + "/tsconfig.json";
  return "";
}

// The file a base names; empty when none exists, and then `*missing` is
// where it would be made.
std::string resolveBase(const std::string& spec, const std::string& fromDir, const std::string& root,
                        std::string* missing) {
  if (spec.empty()) return "";
  std::string p;
  if (spec.starts_with('/'))
    p = fspath::Clean(spec);
  else if (spec.starts_with("./") || spec.starts_with("../") || spec == "." || spec == "..")
    p = fspath::Clean(fromDir + "/" + spec);
  if (!p.empty()) {
    std::string f = baseFile(p);
    if (f.empty()) *missing = p.ends_with(".json") ? p : p + ".json";
    return f;
  }
  for (std::string dir = fromDir;; dir = fspath::Dir(dir)) {
    if (std::string f = baseFile(fspath::Clean(dir + "/node_modules/" + spec)); !f.empty()) return f;
    if (dir == root || dir == "/" || !dir.starts_with(root)) break;
  }
  return "";
}

}  // namespace

std::string PackageOf(std::string_view spec) {
  if (spec.empty() || spec.starts_with('.') || spec.starts_with('/') || spec.find(':') != std::string_view::npos)
    return "";
  size_t slash = spec.find('/');
  if (spec.starts_with('@')) {
    if (slash == std::string_view::npos || slash == 1 || slash + 1 == spec.size()) return "";
    slash = spec.find('/', slash + 1);
  }
  return std::string(spec.substr(0, slash));
}

std::vector<std::string> MissingPackages(const std::vector<platform::esbuild::Message>& errors) {
  std::vector<std::string> out;
  for (const auto& m : errors) {
    if (!m.Text.starts_with(kUnresolved)) continue;
    std::string_view rest = std::string_view(m.Text).substr(kUnresolved.size());
    std::string pkg = PackageOf(rest.substr(0, rest.find('"')));
    if (!pkg.empty() && std::find(out.begin(), out.end(), pkg) == out.end()) out.push_back(std::move(pkg));
  }
  return out;
}

std::vector<std::string> ExtendedConfigs(const std::string& path, const std::string& root,
                                         std::vector<std::string>* missing) {
  std::vector<std::string> out;
  std::vector<std::string> todo{path};
  std::set<std::string> seen{path};
  for (int depth = 0; !todo.empty() && depth < kMaxExtends; depth++) {
    std::vector<std::string> next;
    for (const std::string& f : todo)
      for (const std::string& spec : extendsOf(f)) {
        std::string absent;
        std::string base = resolveBase(spec, fspath::Dir(f), root, &absent);
        if (!absent.empty() && missing) missing->push_back(std::move(absent));
        if (base.empty() || !seen.insert(base).second) continue;
        out.push_back(base);
        next.push_back(base);
      }
    todo = std::move(next);
  }
  return out;
}

void ResolutionFiles(const std::vector<std::string>& dirs, const std::string& root, std::vector<std::string>* present,
                     std::vector<std::string>* absent) {
  std::set<std::string> seenDirs, seenFiles;
  for (const std::string& start : dirs) {
    for (std::string dir = start; seenDirs.insert(dir).second; dir = fspath::Dir(dir)) {
      for (std::string_view name : kResolutionFiles) {
        std::string f = dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
        if (!isFile(f)) {
          absent->push_back(std::move(f));
          continue;
        }
        if (seenFiles.insert(f).second) present->push_back(f);
        if (name == "package.json") continue;
        for (std::string& base : ExtendedConfigs(f, root, absent))
          if (seenFiles.insert(base).second) present->push_back(std::move(base));
      }
      if (dir == root || dir == "/" || !dir.starts_with(root + "/")) break;
    }
  }
}

}  // namespace vorn
