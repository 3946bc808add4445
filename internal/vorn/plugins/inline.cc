/*
 * Decides per asset whether it stays inlined or becomes a file of its own. The extensions become
 * one path filter, so the load callback runs just for matching files; it then compares the size
 * with the limit and either declines or returns the contents with the file loader.
 */
#include "internal/vorn/plugins/inline.h"

#include <cerrno>
#include <cstring>

#include "internal/platform/fspath/fspath.h"

namespace vorn::plugins {
namespace {

namespace esb = platform::esbuild;

std::string quoteMeta(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::strchr("\\.+*?()|[]{}^$", c)) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// For .png and .svg this gives (?:\.png|\.svg)$; the quoting makes each dot match only a dot.
std::string ExtensionFilter(const std::vector<std::string>& extensions) {
  std::string alternatives;
  for (const auto& ext : extensions) alternatives += (alternatives.empty() ? "" : "|") + quoteMeta(ext);
  return "(?:" + alternatives + ")$";
}

esb::Plugin InlineLimitPlugin(int64_t limit, const std::vector<std::string>& extensions) {
  std::string filter = ExtensionFilter(extensions);
  return {"inline-limit", [limit, filter](esb::PluginBuild& build) {
            // Only files on disk: another plug-in's virtual modules keep
            // their own loading.
            build.OnLoad(filter, "file", [limit](const esb::OnLoadArgs& args) -> Result<esb::OnLoadResult> {
              // A file that cannot be looked at is esbuild's to report.
              auto st = platform::fspath::Stat(args.Path);
              // Declining passes the file on to the loader table; a file of exactly limit bytes is
              // declined too.
              if (!st || static_cast<int64_t>(st->Size) <= limit) return esb::OnLoadResult{.Declined = true};
              auto data = platform::fspath::ReadFile(args.Path);
              if (!data) return Fail(data.error());
              return esb::OnLoadResult{std::move(*data), esb::Loader::File};
            });
          }};
}

}  // namespace vorn::plugins
