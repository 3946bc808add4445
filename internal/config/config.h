// The configuration of one run: built-in defaults, then the top-level keys of
// the YAML file, then the keys inside each section.
//
// Each record is followed by the table of its keys. A table line is the
// whole registration of a key: it decodes the key, layers it, and makes it
// known, so that it draws no "unknown key" warning (docs/config.md).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace vorn::platform::yaml {
class Decoder;
struct Node;
}  // namespace vorn::platform::yaml

namespace vorn::config {

// Extension (with its dot) to loader word. One map object is shared by the
// top level and the serve, build and run sections.
using LoaderMap = std::map<std::string, std::string>;
// Expression to replacement text, as esbuild's define takes them. Unlike the
// loader map, each record has its own: a section's entries add to the top
// level's and replace equal keys.
using DefineMap = LoaderMap;
// Path prefix to proxy target URL (serve.proxy).
using ProxyMap = LoaderMap;

// A key of record R: its YAML name, the field it fills (decoded by the
// field's type, or by a function of its own for anything else), and, for a
// text or a map of texts, the words its values may be (none: any text).
template <class R>
struct Key {
  using Decode = void (*)(platform::yaml::Decoder&, const platform::yaml::Node*, R&);
  std::string_view Name;
  std::variant<bool R::*, int64_t R::*, std::string R::*, std::vector<std::string> R::*,
               std::shared_ptr<LoaderMap> R::*, Decode>
      Field;
  std::span<const std::string_view> Words = {};
};

inline constexpr std::string_view kPlatformWords[] = {"browser", "node", "neutral"};
inline constexpr std::string_view kFormatWords[] = {"esm", "cjs", "iife"};
inline constexpr std::string_view kJSXWords[] = {"automatic", "transform", "preserve"};
inline constexpr std::string_view kLoaderWords[] = {"js",   "ts",   "jsx",    "tsx",     "css",    "json",
                                                    "text", "file", "binary", "dataurl", "default"};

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
  std::shared_ptr<DefineMap> Define;  // null: none written
  // Bytes; a dataurl asset above it loads as a file. Unset: the task's
  // default (4096 in the deployable build, no limit elsewhere).
  std::optional<int64_t> InlineLimit;
  // envPrefix: the env module holds only the variables whose names start
  // with one of these. Unset: the whole environment.
  std::optional<std::vector<std::string>> EnvPrefix;
};

namespace detail {
void DecodeInlineLimit(platform::yaml::Decoder& d, const platform::yaml::Node* n, Common& c);
void DecodeEnvPrefix(platform::yaml::Decoder& d, const platform::yaml::Node* n, Common& c);
}  // namespace detail

// The keys of the top level and of the serve, build and run sections.
inline constexpr Key<Common> kCommonKeys[] = {
    {"minify", &Common::Minify},
    {"minifyWhitespace", &Common::MinifyWhitespace},
    {"minifyIdentifiers", &Common::MinifyIdentifiers},
    {"bundle", &Common::Bundle},
    {"sourcemap", &Common::Sourcemap},
    {"platform", &Common::Platform, kPlatformWords},
    {"format", &Common::Format, kFormatWords},
    {"outdir", &Common::Outdir},
    {"jsx", &Common::JSX, kJSXWords},
    {"jsxFactory", &Common::JSXFactory},
    {"jsxImportSource", &Common::JSXImportSource},
    {"loader", &Common::Loader, kLoaderWords},
    {"external", &Common::External},
    {"entryNames", &Common::EntryNames},
    {"assetNames", &Common::AssetNames},
    {"chunkNames", &Common::ChunkNames},
    {"splitting", &Common::Splitting},
    {"publicPath", &Common::PublicPath},
    {"define", &Common::Define},
    {"inlineLimit", &detail::DecodeInlineLimit},
    {"envPrefix", &detail::DecodeEnvPrefix},
};

struct ServeConfig {
  std::string Html = "public/index.html";
  int64_t Port = 1234;
  // The address to listen on: empty for every interface; "localhost" for
  // loopback only, IPv4 and IPv6.
  std::string Host;
  // Host names the Host guard accepts besides localhost and IP addresses;
  // AllowAnyHost (`allowedHosts: true`) accepts every name.
  std::vector<std::string> AllowedHosts;
  bool AllowAnyHost = false;
  // Open the served URL in a browser once the server listens.
  bool Open = false;
  // Path prefix to the http:// URL that requests under it are forwarded to
  // ("/api": "http://localhost:3000"); null or empty for none.
  std::shared_ptr<ProxyMap> Proxy;
  // `https: {cert: FILE, key: FILE}`: PEM files to serve TLS with; both
  // empty for plain HTTP.
  std::string HttpsCert;
  std::string HttpsKey;
  struct Common Common;
};

namespace detail {
void DecodeAllowedHosts(platform::yaml::Decoder& d, const platform::yaml::Node* n, ServeConfig& s);
void DecodeHttps(platform::yaml::Decoder& d, const platform::yaml::Node* n, ServeConfig& s);
}  // namespace detail

// The serve section's own keys (also read at the top level).
inline constexpr Key<ServeConfig> kServeKeys[] = {
    {"html", &ServeConfig::Html},   {"port", &ServeConfig::Port},
    {"host", &ServeConfig::Host},   {"allowedHosts", &detail::DecodeAllowedHosts},
    {"proxy", &ServeConfig::Proxy}, {"https", &detail::DecodeHttps},
    {"open", &ServeConfig::Open},
};

struct BuildConfig {
  struct Common Common;
};

// The build section has only the common keys.
inline constexpr std::span<const Key<BuildConfig>> kBuildKeys = {};

struct RunConfig {
  std::string Runtime = "node";
  // npm packages: "external" (loaded from node_modules when the script
  // runs) or "bundle".
  std::string Packages = "external";
  // Whether the run section itself writes `platform`: a run takes its
  // platform from there, and is for node otherwise (a top-level platform is
  // the page's).
  bool PlatformWritten = false;
  struct Common Common;
};

inline constexpr std::string_view kPackagesWords[] = {"external", "bundle"};

inline constexpr Key<RunConfig> kRunKeys[] = {
    {"runtime", &RunConfig::Runtime},
    {"packages", &RunConfig::Packages, kPackagesWords},
};

// No common keys: a watch section holds only its own.
struct WatchConfig {
  std::vector<std::string> Paths{"src/**/*.{ts,tsx,js,jsx}"};
};

inline constexpr Key<WatchConfig> kWatchKeys[] = {
    {"paths", &WatchConfig::Paths},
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

// Something in a file that was read but may not mean what its author
// meant: an unknown key or section. Reading goes on.
struct Warning {
  std::string File;  // as the caller named it
  int Line = 0;      // 1-based
  std::string Text;  // unknown key "minfy" (did you mean "minify"?)
  // "<file>:<line>: <text>".
  std::string String() const;
};

struct ReadOptions {
  // A file that is not there gives the defaults instead of an error.
  bool Optional = false;
  // Receives the warnings, in document order; may be null.
  std::vector<Warning>* Warnings = nullptr;
};

// Reads the YAML file at filename (relative to the working directory) in
// layers over the defaults. Any failure drops the whole file: an error that
// cannot be read, decoded, or holds a word a key does not take.
Result<std::shared_ptr<Config>> ReadConfig(const std::string& filename, const ReadOptions& options = {});

// The decoding half of ReadConfig: the document text in layers over the
// defaults. Warnings get no File. For tests, the fuzzer, and re-reading.
Result<std::shared_ptr<Config>> DecodeConfig(std::string_view text, std::vector<Warning>* warnings = nullptr);

// Settings of the command line, which win over the file.
struct Overrides {
  std::optional<int64_t> Port;
  std::optional<std::string> Host;
  std::optional<bool> Open;
  void Apply(Config& c) const;
};

}  // namespace vorn::config
