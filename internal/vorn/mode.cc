// ModeOptions: configuration and mode to a bundler options record.
#include <map>
#include <string>

#include "internal/platform/log/log.h"
#include "internal/vorn/mode.h"
#include "internal/vorn/plugins/env.h"

namespace vorn {
namespace {

namespace esb = platform::esbuild;

const std::map<std::string, esb::Loader>& defaultLoaders() {
  static const std::map<std::string, esb::Loader> table{
      {".js", esb::Loader::JS},        {".mjs", esb::Loader::JS},        {".cjs", esb::Loader::JS},
      {".jsx", esb::Loader::JSX},      {".ts", esb::Loader::TS},         {".mts", esb::Loader::TS},
      {".tsx", esb::Loader::TSX},      {".css", esb::Loader::CSS},       {".json", esb::Loader::JSON},
      {".txt", esb::Loader::Text},     {".html", esb::Loader::Text},     {".md", esb::Loader::Text},
      {".svg", esb::Loader::DataURL},  {".png", esb::Loader::DataURL},   {".webp", esb::Loader::DataURL},
      {".gif", esb::Loader::DataURL},  {".ttf", esb::Loader::DataURL},   {".eot", esb::Loader::DataURL},
      {".woff", esb::Loader::DataURL}, {".woff2", esb::Loader::DataURL},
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

esb::Format formatOf(const std::string& word) {
  if (word == "esm") return esb::Format::ESModule;
  if (word == "cjs") return esb::Format::CommonJS;
  if (word == "iife") return esb::Format::IIFE;
  platform::log::Out(Sprintf("Unknown format: %s, using default\n", word.c_str()));
  return esb::Format::Default;
}

esb::Platform platformOf(const std::string& word) {
  if (word == "browser") return esb::Platform::Browser;
  if (word == "node") return esb::Platform::Node;
  if (word == "neutral") return esb::Platform::Neutral;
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

}  // namespace

esb::BuildOptions ModeOptions(const config::Config& c, ModeType mode, const std::string& entryPoint,
                              const std::string& tempFilePath) {
  esb::BuildOptions o;
  o.EntryPoints = {entryPoint};
  o.Plugins = {plugins::EnvPlugin};
  switch (mode) {
    case ModeBuilder:
      if (c.Build) fromSection(o, c.Build->Common);
      break;
    case ModeServer:
      if (c.Serve) fromSection(o, c.Serve->Common);
      break;
    case ModeRunner:
      o.Bundle = true;
      o.Outfile = tempFilePath;
      if (c.Run) {
        o.Sourcemap = c.Run->Common.Sourcemap ? esb::SourceMap::Linked : esb::SourceMap::None;
        o.External = c.Run->Common.External;
      }
      break;
  }
  // These four always come from the top level, in every mode.
  o.Format = formatOf(c.Common.Format);
  o.Platform = platformOf(c.Common.Platform);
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
  // Copies of this record share one incremental context, so the rebuilds of
  // a watching task are cheap.
  o.Incremental = esb::NewIncremental();
  return o;
}

}  // namespace vorn
