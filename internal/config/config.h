// The configuration of one run: built-in defaults, then the top-level keys of
// the YAML file, then the keys inside each section.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace vorn::config {

// Extension (with its dot) to loader word. One map object is shared by the
// top level and the serve, build and run sections.
using LoaderMap = std::map<std::string, std::string>;

struct Common {
  bool Minify = false;
  bool MinifyWhitespace = false;
  bool MinifyIdentifiers = false;
  bool Bundle = true;
  bool Sourcemap = true;
  std::string Platform = "browser";
  std::string Format = "esm";
  std::string Outdir = "public";
  std::string JSX = "automatic";
  std::string JSXFactory = "React.createElement";
  std::string JSXImportSource;
  // Null means "no map" (a file may set `loader: null`): read it as empty.
  std::shared_ptr<LoaderMap> Loader;
  std::vector<std::string> External;
  // Output naming and code splitting, passed to esbuild as they are; empty
  // means esbuild's own default.
  std::string EntryNames;
  std::string AssetNames;
  std::string ChunkNames;
  bool Splitting = false;
  std::string PublicPath;
};

struct ServeConfig {
  std::string Html = "public/index.html";
  int64_t Port = 1234;
  struct Common Common;
};

struct BuildConfig {
  struct Common Common;
};

struct RunConfig {
  std::string Runtime = "node";
  struct Common Common;
};

struct WatchConfig {
  std::vector<std::string> Paths{"src/**/*.{ts,tsx,js,jsx}"};
};

struct Config {
  // Always set after GetDefaultConfig and after a successful ReadConfig.
  std::shared_ptr<ServeConfig> Serve;
  std::shared_ptr<BuildConfig> Build;
  std::shared_ptr<RunConfig> Run;
  std::shared_ptr<WatchConfig> Watch;
  struct Common Common;
};

// The defaults, with all four sections and the one shared loader map.
std::shared_ptr<Config> GetDefaultConfig();

// Reads the YAML file at filename (relative to the working directory) in
// layers over the defaults. Any failure drops the whole file.
Result<std::shared_ptr<Config>> ReadConfig(const std::string& filename);

// The decoding half of ReadConfig: the document text in layers over the
// defaults. For tests and the fuzzer.
Result<std::shared_ptr<Config>> DecodeConfig(std::string_view text);

}  // namespace vorn::config
