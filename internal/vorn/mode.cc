// ModeOptions: configuration and mode to a bundler options record.
#include <map>
#include <optional>
#include <string>

#include "internal/platform/fspath/fspath.h"
#include "internal/platform/log/log.h"
#include "internal/vorn/mode.h"
#include "internal/vorn/page.h"
#include "internal/vorn/plugins/env.h"
#include "internal/vorn/plugins/inline.h"
#include "internal/vorn/plugins/packages.h"

namespace vorn {
namespace {

namespace esb = platform::esbuild;

const std::map<std::string, esb::Loader>& defaultLoaders() {
  static const std::map<std::string, esb::Loader> table{
      {".js", esb::Loader::JS},
      {".mjs", esb::Loader::JS},
      {".cjs", esb::Loader::JS},
      {".jsx", esb::Loader::JSX},
      {".ts", esb::Loader::TS},
      {".mts", esb::Loader::TS},
      {".tsx", esb::Loader::TSX},
      {".css", esb::Loader::CSS},
      {".json", esb::Loader::JSON},
      {".txt", esb::Loader::Text},
      {".html", esb::Loader::Text},
      {".md", esb::Loader::Text},
      {".svg", esb::Loader::DataURL},
      {".png", esb::Loader::DataURL},
      {".webp", esb::Loader::DataURL},
      {".gif", esb::Loader::DataURL},
      {".ttf", esb::Loader::DataURL},
      {".eot", esb::Loader::DataURL},
      {".woff", esb::Loader::DataURL},
      {".woff2", esb::Loader::DataURL},
      // The other web asset types, which esbuild has no loader for: a file
      // of its own each, imported as its URL.
      {".jpg", esb::Loader::File},
      {".jpeg", esb::Loader::File},
      {".jfif", esb::Loader::File},
      {".pjpeg", esb::Loader::File},
      {".pjp", esb::Loader::File},
      {".avif", esb::Loader::File},
      {".apng", esb::Loader::File},
      {".jxl", esb::Loader::File},
      {".ico", esb::Loader::File},
      {".bmp", esb::Loader::File},
      {".cur", esb::Loader::File},
      {".otf", esb::Loader::File},
      {".mp4", esb::Loader::File},
      {".webm", esb::Loader::File},
      {".mov", esb::Loader::File},
      {".ogg", esb::Loader::File},
      {".mp3", esb::Loader::File},
      {".wav", esb::Loader::File},
      {".flac", esb::Loader::File},
      {".aac", esb::Loader::File},
      {".opus", esb::Loader::File},
      {".m4a", esb::Loader::File},
      {".vtt", esb::Loader::File},
      {".wasm", esb::Loader::File},
      {".pdf", esb::Loader::File},
      {".webmanifest", esb::Loader::File},
  };
  return table;
}

const std::map<std::string, esb::Loader>& loaderWords() {
  static const std::map<std::string, esb::Loader> words{
      {"js", esb::Loader::JS},           {"ts", esb::Loader::TS},           {"jsx", esb::Loader::JSX},
      {"tsx", esb::Loader::TSX},         {"css", esb::Loader::CSS},         {"json", esb::Loader::JSON},
      {"text", esb::Loader::Text},       {"file", esb::Loader::File},       {"binary", esb::Loader::Binary},
      {"dataurl", esb::Loader::DataURL}, {"default", esb::Loader::Default},
  };
  return words;
}

std::optional<esb::Format> formatWord(const std::string& word) {
  if (word == "esm") return esb::Format::ESModule;
  if (word == "cjs") return esb::Format::CommonJS;
  if (word == "iife") return esb::Format::IIFE;
  return std::nullopt;
}

esb::Format formatOf(const std::string& word) {
  if (auto f = formatWord(word)) return *f;
  platform::log::Out(Sprintf("Unknown format: %s, using default\n", word.c_str()));
  return esb::Format::Default;
}

std::optional<esb::Platform> platformWord(const std::string& word) {
  if (word == "browser") return esb::Platform::Browser;
  if (word == "node") return esb::Platform::Node;
  if (word == "neutral") return esb::Platform::Neutral;
  return std::nullopt;
}

esb::Platform platformOf(const std::string& word) {
  if (auto p = platformWord(word)) return *p;
  platform::log::Out(Sprintf("Unknown platform: %s, using default\n", word.c_str()));
  return esb::Platform::Default;
}

esb::JSX jsxOf(const std::string& word) {
  if (word == "automatic") return esb::JSX::Automatic;
  if (word == "transform") return esb::JSX::Transform;
  if (word == "preserve") return esb::JSX::Preserve;
  // Preserve, deliberately: neither esbuild's zero value nor the configured default.
  platform::log::Out(Sprintf("Unknown JSX: %s, using default\n", word.c_str()));
  return esb::JSX::Preserve;
}

void fromSection(esb::BuildOptions& o, const config::Common& s) {
  o.Bundle = s.Bundle;
  o.Outdir = s.Outdir;
  o.MinifySyntax = s.Minify;
  o.MinifyWhitespace = s.MinifyWhitespace;
  o.MinifyIdentifiers = s.MinifyIdentifiers;
  o.JSXFactory = s.JSXFactory;
  o.JSXImportSource = s.JSXImportSource;
  o.Sourcemap = s.Sourcemap ? esb::SourceMap::Linked : esb::SourceMap::None;
  o.External = s.External;
  o.EntryNames = s.EntryNames;
  o.AssetNames = s.AssetNames;
  o.ChunkNames = s.ChunkNames;
  o.Splitting = s.Splitting;
  o.PublicPath = s.PublicPath;
}

// NODE_ENV as the task means it, then the section's own defines, which win.
// A run leaves NODE_ENV to the runtime: defined as itself, since esbuild
// would otherwise write "development" into a bundle for the browser
// platform.
void defines(esb::BuildOptions& o, ModeType mode, const config::Common* s) {
  const char* nodeEnv = mode == ModeBuilder  ? "\"production\""
                        : mode == ModeServer ? "\"development\""
                                             : "process.env.NODE_ENV";
  o.Define["process.env.NODE_ENV"] = nodeEnv;
  if (s && s->Define)
    for (const auto& [expr, text] : *s->Define) o.Define[expr] = text;
}

// The dev server serves the template's directory at "/": asset and chunk
// URLs are made root-absolute from there, so a page on a client route
// (/users/7) still finds them. An outdir outside that directory is not
// served; it gets "/" all the same.
std::string servedPublicPath(const config::Config& c, const std::string& outdir) {
  auto out = platform::fspath::Absolute(outdir.empty() ? "." : outdir);
  auto dir = ServedRoot(c.Serve ? c.Serve->Html : "");
  if (!out || !dir) return "/";
  if (*dir != "/" && out->starts_with(*dir + "/")) return out->substr(dir->size());
  return "/";
}

// A run bundles for the runtime, not for the page: the run section's own
// platform, node when it writes none (bun runs node programs too).
bool runPlatformWritten(const config::Config& c) { return c.Run && c.Run->PlatformWritten; }

esb::Platform runPlatform(const config::Config& c) {
  return runPlatformWritten(c) ? platformOf(c.Run->Common.Platform) : esb::Platform::Node;
}

bool bundlesPackages(const config::RunConfig& r) {
  if (r.Packages == "bundle") return true;
  if (r.Packages != "external")
    platform::log::Out(Sprintf("Unknown packages: %s, using external\n", r.Packages.c_str()));
  return false;
}

// The temporary module's directory, absolute as esbuild's resolve
// directories are.
std::string absoluteDir(const std::string& path) {
  std::string dir = platform::fspath::Dir(path);
  auto abs = platform::fspath::Absolute(dir);
  return abs ? *abs : dir;
}

// node gives `require` only to CommonJS modules, so CommonJS code bundled
// into an ES module (a package, a local .cjs file) would fail with "Dynamic
// require of ... is not supported". esbuild renames a source's own
// top-level `require`, so this one never collides. bun gives every module a
// require of its own.
constexpr const char* requireBanner =
    "import { createRequire as __vornCreateRequire } from \"node:module\";\n"
    "const require = __vornCreateRequire(import.meta.url);";

void forRunner(esb::BuildOptions& o, const config::Config& c, const std::string& tempFilePath) {
  o.Bundle = true;
  o.Outfile = tempFilePath;
  if (!c.Run) return;
  o.Sourcemap = c.Run->Common.Sourcemap ? esb::SourceMap::Linked : esb::SourceMap::None;
  o.External = c.Run->Common.External;
  // npm packages stay where the runtime finds them; the env module's
  // plug-in comes first, so `env` is never taken for a package.
  if (!bundlesPackages(*c.Run)) o.Plugins.push_back(plugins::PackagesPlugin(absoluteDir(tempFilePath)));
  if (o.Format == esb::Format::ESModule && o.Platform == esb::Platform::Node &&
      platform::fspath::Base(c.Run->Runtime) != "bun")
    o.BannerJS = requireBanner;
}

}  // namespace

esb::Format RunModuleFormat(const config::Config& c) {
  if (c.Run) {
    if (auto f = formatWord(c.Run->Common.Format)) return *f;
  }
  // esbuild's default for a bundle: by platform.
  esb::Platform p = esb::Platform::Node;
  if (runPlatformWritten(c)) p = platformWord(c.Run->Common.Platform).value_or(esb::Platform::Browser);
  switch (p) {
    case esb::Platform::Node:
      return esb::Format::CommonJS;
    case esb::Platform::Neutral:
      return esb::Format::ESModule;
    default:
      return esb::Format::IIFE;
  }
}

std::string RunModuleSuffix(const config::Config& c) {
  // node and bun load a .cjs file as CommonJS, a .mjs file as an ES module;
  // an IIFE needs the CommonJS one's require.
  return RunModuleFormat(c) == esb::Format::ESModule ? ".mjs" : ".cjs";
}

esb::BuildOptions ModeOptions(const config::Config& c, ModeType mode, const std::string& entryPoint,
                              const std::string& tempFilePath) {
  esb::BuildOptions o;
  o.EntryPoints = {entryPoint};
  const config::Common* section = nullptr;
  switch (mode) {
    case ModeBuilder:
      if (c.Build) fromSection(o, *(section = &c.Build->Common));
      break;
    case ModeServer:
      if (c.Serve) fromSection(o, *(section = &c.Serve->Common));
      if (o.PublicPath.empty()) o.PublicPath = servedPublicPath(c, o.Outdir);
      break;
    case ModeRunner:
      if (c.Run) section = &c.Run->Common;
      break;
  }
  // First, so that `env` is never taken for a package.
  const auto& prefixes = section ? section->EnvPrefix : c.Common.EnvPrefix;
  o.Plugins.insert(o.Plugins.begin(), prefixes ? plugins::PrefixedEnvPlugin(*prefixes) : plugins::EnvPlugin);
  // Format and platform: a run's own (above); the top level's in the other
  // modes. JSX and the loaders always come from the top level.
  if (mode == ModeRunner) {
    o.Format = formatOf(c.Run ? c.Run->Common.Format : c.Common.Format);
    o.Platform = runPlatform(c);
    forRunner(o, c, tempFilePath);
  } else {
    o.Format = formatOf(c.Common.Format);
    o.Platform = platformOf(c.Common.Platform);
  }
  o.JSX = jsxOf(c.Common.JSX);
  o.Loader = defaultLoaders();
  if (c.Common.Loader) {
    for (const auto& [ext, word] : *c.Common.Loader) {
      auto it = loaderWords().find(word);
      if (it != loaderWords().end()) {
        o.Loader[ext] = it->second;
      } else {
        o.Loader[ext] = esb::Loader::None;
        platform::log::Out(Sprintf("Unknown loader: %s for extension %s, using none\n", word.c_str(), ext.c_str()));
      }
    }
  }
  defines(o, mode, section);
  // The deployable build's default limit is the build task's to add.
  if (section && section->InlineLimit) LimitInlining(o, *section->InlineLimit);
  // Copies of this record share one incremental context, so the rebuilds of
  // a watching task are cheap.
  o.Incremental = esb::NewIncremental();
  return o;
}

}  // namespace vorn

namespace vorn {

void LimitInlining(esb::BuildOptions& o, int64_t limit) {
  if (limit < 0) return;
  std::vector<std::string> inlined;
  for (const auto& [ext, loader] : o.Loader)
    if (loader == esb::Loader::DataURL) inlined.push_back(ext);
  if (!inlined.empty()) o.Plugins.push_back(plugins::InlineLimitPlugin(limit, inlined));
}

}  // namespace vorn
