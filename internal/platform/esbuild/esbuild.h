// A client of esbuild's stdio service protocol: one long-lived esbuild child
// per process, builds multiplexed over it, plug-in callbacks answered here.
// How it works: docs/bundling.md.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace vorn::platform::esbuild {

enum class Format { Default, IIFE, CommonJS, ESModule };
enum class Platform { Default, Browser, Node, Neutral };
enum class JSX { Transform, Preserve, Automatic };
enum class SourceMap { None, Linked };
// None has no flag word; it is sent as "default", which esbuild treats the
// same way in the extension table.
enum class Loader {
  None,
  Base64,
  Binary,
  Copy,
  CSS,
  DataURL,
  Default,
  Empty,
  File,
  GlobalCSS,
  JS,
  JSON,
  JSX,
  LocalCSS,
  Text,
  TS,
  TSX
};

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
  std::string Path;           // absolute
  std::string_view Contents;  // raw bytes, kept alive by Data
  // The buffer Contents lies in (the service's answer, not copied again).
  std::shared_ptr<const std::string> Data;
};

struct BuildResult {
  std::vector<Message> Errors, Warnings;
  std::vector<OutputFile> OutputFiles;
  std::string Metafile;  // esbuild's JSON, when BuildOptions::Metafile is on
};

// The parts of a metafile vorn uses. Paths are as esbuild writes them:
// relative to the build's working directory, or "<namespace>:<path>" for a
// module that no file backs.
struct MetafileOutput {
  std::string Path, EntryPoint;  // EntryPoint empty for a chunk or an asset
  std::string CssBundle;         // the style sheet bundled for an entry's imports
  uint64_t Bytes = 0;
  std::vector<std::string> Inputs;
  std::vector<uint64_t> InputBytes;  // each input's bytes in this output, as Inputs
};
struct Metafile {
  std::vector<std::string> Inputs;  // every module the build read
  std::vector<MetafileOutput> Outputs;
};
Result<Metafile> ParseMetafile(std::string_view json);

struct OnResolveArgs {
  std::string Path, Importer, Namespace, ResolveDir, Kind;
};
// An empty Path means "not handled here": the next callback, then esbuild's
// own resolver, gets the import.
struct OnResolveResult {
  std::string Path, Namespace;
  // Left as an import in the output, Path written as it stands.
  bool External = false;
};
struct OnLoadArgs {
  std::string Path, Namespace, Suffix;
};
// Loader None leaves the choice to the extension table. Declined: not handled
// here; the next callback, then esbuild itself, loads the file.
struct OnLoadResult {
  std::string Contents;
  esbuild::Loader Loader = esbuild::Loader::None;
  bool Declined = false;
  // Where the module's own imports resolve from: a module that no file
  // backs needs one, or its imports do not resolve.
  std::string ResolveDir;
};

// Callbacks run on the client's reader thread: they must be quick and must
// not call back into the client. An error becomes a build error under the
// plug-in's name.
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

class Incremental;

// Every build runs with esbuild's silent log level and with writing off: the
// outputs come back in memory and the caller writes them.
struct BuildOptions {
  std::vector<std::string> EntryPoints;
  // Entries whose outputs are named: {out, in}, `out` relative to Outdir
  // without extension (what the entry-name template's [dir]/[name] would
  // be); sent after EntryPoints.
  std::vector<std::pair<std::string, std::string>> NamedEntryPoints;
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
  std::string BannerJS;  // text put before the script output
  esbuild::Format Format = esbuild::Format::Default;
  esbuild::Platform Platform = esbuild::Platform::Default;
  esbuild::JSX JSX = esbuild::JSX::Transform;
  std::map<std::string, esbuild::Loader> Loader;
  // Expression to replacement text, as esbuild's --define takes them.
  std::map<std::string, std::string> Define;
  // Output naming templates ("" leaves esbuild's default), code splitting
  // and the URL prefix of assets and chunks.
  std::string EntryNames, AssetNames, ChunkNames;
  bool Splitting = false;
  std::string PublicPath;
  bool Metafile = false;
  std::string AbsWorkingDir;  // empty: the process's working directory
  // Shared by the copies of one record: when set, repeated builds of the
  // record go through one incremental context (see Incremental). Null: every
  // build is a fresh one.
  std::shared_ptr<esbuild::Incremental> Incremental;
};

// The directory a build of `o` resolves in: AbsWorkingDir, or the process's
// working directory now ("" when it cannot be read).
std::string WorkingDirOf(const BuildOptions& o);

// The version this client speaks; the child must report exactly this one.
inline constexpr const char* kVersion = VORN_ESBUILD_VERSION;  // from deps/package.json

// The handle behind BuildOptions::Incremental. The first build of a record
// is a plain build (a one-shot build costs no more than that); from the
// second on, an esbuild context is made and rebuilt, its rebuilds serialised.
// A record whose options no longer match the context's (a copy changed
// after the fact) falls back to plain builds. The context is disposed when
// the last copy of the record goes away. With `contextFirst` the first
// build already makes the context: for a record that is built again for sure,
// whose later builds should not pay for the first.
std::shared_ptr<Incremental> NewIncremental(bool contextFirst = false);

class Client;

// An incremental esbuild context. Rebuilds are serialised; a context whose
// service child died is made anew on the next child transparently.
class Context {
 public:
  ~Context();  // disposes
  Result<BuildResult> Rebuild();
  void Dispose();

  struct State;

 private:
  friend class Client;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// One esbuild service child, started on first use and again after it died.
// Build errors (also a request esbuild refuses, such as an invalid flag
// word) come back inside BuildResult::Errors; the error value is for a
// service that cannot be started or that died during the request.
// Threads: every method may be called from any thread (the Impl's mutexes
// guard the child and the builds in flight); plug-in callbacks run on the
// child's reader thread.
class Client {
 public:
  explicit Client(std::string binaryPath, std::string version = kVersion);
  // A client without a binary: every request fails with `why`.
  explicit Client(Error why);
  ~Client();  // Stop
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A build with `options`; through the record's incremental context when
  // it has one.
  Result<BuildResult> Build(const BuildOptions& options);
  Result<std::unique_ptr<Context>> NewContext(const BuildOptions& options);

  // How the next child started collects its garbage (unless the user's
  // environment sets GOGC or GOMEMLIMIT). A child for one build runs with
  // the collector off, under a 512 MiB limit, as esbuild's own CLI does; a
  // child that serves a watching task for hours collects in proportion to
  // its live heap (GOGC=200), since with the collector off its heap would
  // sit at the limit and, for a large project, collect constantly there.
  void SetLongLived(bool longLived);

  // esbuild's own rendering of each message (no colour), as its CLI prints
  // it: location, source line with marker, notes, plug-in name.
  Result<std::vector<std::string>> FormatMessages(const std::vector<Message>& messages, bool isWarning);

  // Starts the child now without waiting for it, so that its start (a few
  // milliseconds of Go runtime) overlaps the caller's own work; the first
  // request waits for its handshake as usual. Nothing when a child runs.
  void Prestart();

  // Disposes the contexts, closes the child's stdin, waits about a second,
  // then ends it by signal. Later requests fail; nothing is restarted.
  void Stop();

  // For process exit: disposes the contexts and closes the child's stdin;
  // waits for the child (as Stop does) only when a build is still in flight.
  // An idle child leaves by itself at end of input, so vorn's exit does not
  // wait for the kernel to tear down the child's heap.
  void StopAtExit();

  // The running child's process id, 0 when there is none (for tests).
  int Pid() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// What the bundler lookup looks at; CurrentLookupPlaces() fills it from the
// process (environment, /proc/self/exe, working directory).
struct LookupPlaces {
  bool EnvSet = false;     // VORN_ESBUILD is set and not empty
  std::string EnvPath;     // its value
  std::string ExeDir;      // the directory of vorn's executable
  std::string PackageDir;  // VORN_PACKAGE_DIR: vorn's npm package, set by its launcher
  std::string WorkDir;
};
LookupPlaces CurrentLookupPlaces();

// The npm platform word of this build ("linux-x64", "linux-arm64", ...).
const char* NpmPlatform();

// The esbuild binary to use, in this order: VORN_ESBUILD (which must name a
// usable binary: no further search when it is set); <exe dir>/../libexec/
// vorn/esbuild; node_modules/@esbuild/<platform>/bin/esbuild in each
// directory upwards from vorn's npm package (the executable's directory
// when there is none), then from the working directory. The error names
// every place tried. The version is checked at the handshake.
Result<std::string> FindBinary(const LookupPlaces& places);
Result<std::string> FindBinary();

// What `path --version` prints (bounded wait).
Result<std::string> BinaryVersion(const std::string& path);

// The process-wide client on FindBinary()'s binary (every request fails with
// the lookup's error when there is none), stopped at process exit.
Client& DefaultClient();

// A one-line-per-message rendering, used when esbuild cannot format them:
// "file:line:column: ERROR: [plugin: name] text".
std::string PlainMessages(const std::vector<Message>& messages);

}  // namespace vorn::platform::esbuild
