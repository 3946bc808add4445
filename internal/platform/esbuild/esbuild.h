// A client of esbuild's stdio service protocol: one long-lived esbuild child
// per process, builds multiplexed over it, plug-in callbacks answered here.
//
// DRAFT: the option and result records below are what the rest of vorn
// relies on; the client itself is declared at the bottom.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace vorn::platform::esbuild {

enum class Format { Default, IIFE, CommonJS, ESModule };
enum class Platform { Default, Browser, Node, Neutral };
enum class JSX { Transform, Preserve, Automatic };
enum class SourceMap { None, Linked };
// None has no flag word; it is sent as "default", which esbuild treats the
// same way in the extension table.
enum class Loader { None, Base64, Binary, Copy, CSS, DataURL, Default, Empty, File, GlobalCSS, JS, JSON, JSX, LocalCSS, Text, TS, TSX };

struct Location {
  std::string File, Namespace, LineText, Suggestion;
  int Line = 0, Column = 0, Length = 0;
};

struct Note {
  std::string Text;
  std::shared_ptr<esbuild::Location> Location;
};

struct Message {
  std::string ID, PluginName, Text;
  std::shared_ptr<esbuild::Location> Location;
  std::vector<Note> Notes;
};

struct OutputFile {
  std::string Path;      // absolute
  std::string Contents;  // raw bytes
};

struct BuildResult {
  std::vector<Message> Errors, Warnings;
  std::vector<OutputFile> OutputFiles;
};

struct OnResolveArgs {
  std::string Path, Importer, Namespace, ResolveDir, Kind;
};
struct OnResolveResult {
  std::string Path, Namespace;
};
struct OnLoadArgs {
  std::string Path, Namespace, Suffix;
};
struct OnLoadResult {
  std::string Contents;
  esbuild::Loader Loader = esbuild::Loader::None;
};

using OnResolveCallback = std::function<Result<OnResolveResult>(const OnResolveArgs&)>;
using OnLoadCallback = std::function<Result<OnLoadResult>(const OnLoadArgs&)>;

// The registration handle a plug-in's Setup receives at the start of a build.
class PluginBuild {
 public:
  virtual ~PluginBuild() = default;
  // filter is an RE2 regular expression; an empty namespace matches all.
  virtual void OnResolve(std::string filter, std::string ns, OnResolveCallback cb) = 0;
  virtual void OnLoad(std::string filter, std::string ns, OnLoadCallback cb) = 0;
};

struct Plugin {
  std::string Name;
  std::function<void(PluginBuild&)> Setup;
};

struct BuildOptions {
  std::vector<std::string> EntryPoints;
  std::vector<Plugin> Plugins;
  bool Bundle = false;
  std::string Outdir;
  std::string Outfile;
  bool MinifySyntax = false;
  bool MinifyWhitespace = false;
  bool MinifyIdentifiers = false;
  std::string JSXFactory;
  std::string JSXImportSource;
  SourceMap Sourcemap = SourceMap::None;
  std::vector<std::string> External;
  esbuild::Format Format = esbuild::Format::Default;
  esbuild::Platform Platform = esbuild::Platform::Default;
  esbuild::JSX JSX = esbuild::JSX::Transform;
  std::map<std::string, esbuild::Loader> Loader;
  std::string AbsWorkingDir;  // empty: the process's working directory
};

}  // namespace vorn::platform::esbuild
