/*
 * Decides which imports stay imports for the runtime to load. The resolve callback reduces an
 * import path to its package name, looks that package up from the importer and from moduleDir, and
 * marks the import external only when both walks end at the same directory. An empty result leaves
 * the import to esbuild.
 */
#include "internal/vorn/plugins/packages.h"

#include "internal/platform/fspath/fspath.h"

namespace vorn::plugins {

namespace esb = platform::esbuild;

std::string PackageName(const std::string& importPath) {
  const std::string& p = importPath;
  if (p.empty() || p[0] == '.' || p[0] == '/' || p[0] == '#') return "";
  // Without a slash this is npos, so a colon anywhere counts as a scheme; in "a/b:c" the colon
  // comes after the slash and the package is "a".
  size_t slash = p.find('/');
  // A scheme ("node:fs", "data:...", "https://...") is not a package.
  if (p.find(':') < slash) return "";
  if (p[0] != '@') return p.substr(0, slash);
  if (slash == std::string::npos || slash == 1) return "";  // "@scope" alone
  size_t second = p.find('/', slash + 1);
  if (second == slash + 1) return "";
  return p.substr(0, second);
}

std::string FindPackage(const std::string& dir, const std::string& name) {
  std::string d = platform::fspath::Clean(dir);
  for (;;) {
    if (platform::fspath::Base(d) != "node_modules") {
      std::string candidate = (d == "/" ? "" : d) + "/node_modules/" + name;
      if (platform::fspath::IsDir(candidate)) return candidate;
    }
    if (d == "/" || d.empty() || d == ".") return "";
    d = platform::fspath::Dir(d);
  }
}

esb::Plugin PackagesPlugin(std::string moduleDir) {
  return {"packages", [moduleDir = std::move(moduleDir)](esb::PluginBuild& build) {
            build.OnResolve("^[^./#]", "file",
                            [moduleDir](const esb::OnResolveArgs& args) -> Result<esb::OnResolveResult> {
                              if (args.Kind == "entry-point") return esb::OnResolveResult{};
                              std::string name = PackageName(args.Path);
                              if (name.empty()) return esb::OnResolveResult{};
                              std::string found = FindPackage(args.ResolveDir, name);
                              // A copy nearer to the importer differs from the one moduleDir
                              // reaches, so leaving it external would load another package or
                              // none.
                              if (found.empty() || found != FindPackage(moduleDir, name)) return esb::OnResolveResult{};
                              return esb::OnResolveResult{args.Path, "", true};
                            });
          }};
}

}  // namespace vorn::plugins
