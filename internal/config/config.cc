#include "internal/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/fspath/fspath.h"
#include "internal/platform/yaml/yaml.h"

namespace vorn::config {
namespace {

namespace yaml = platform::yaml;
using yaml::Decoder;
using yaml::Node;

// The common keys, for the top level and the serve, build and run sections.
// Returns false for a key that is not one of them.
bool commonField(Decoder& d, Common& c, const std::string& key, const Node* v) {
  if (key == "minify")
    d.Bool(v, c.Minify);
  else if (key == "minifyWhitespace")
    d.Bool(v, c.MinifyWhitespace);
  else if (key == "minifyIdentifiers")
    d.Bool(v, c.MinifyIdentifiers);
  else if (key == "bundle")
    d.Bool(v, c.Bundle);
  else if (key == "sourcemap")
    d.Bool(v, c.Sourcemap);
  else if (key == "platform")
    d.String(v, c.Platform);
  else if (key == "format")
    d.String(v, c.Format);
  else if (key == "outdir")
    d.String(v, c.Outdir);
  else if (key == "jsx")
    d.String(v, c.JSX);
  else if (key == "jsxFactory")
    d.String(v, c.JSXFactory);
  else if (key == "jsxImportSource")
    d.String(v, c.JSXImportSource);
  else if (key == "loader")
    d.Map(v, c.Loader);
  else if (key == "external")
    d.StringList(v, c.External);
  else if (key == "entryNames")
    d.String(v, c.EntryNames);
  else if (key == "assetNames")
    d.String(v, c.AssetNames);
  else if (key == "chunkNames")
    d.String(v, c.ChunkNames);
  else if (key == "splitting")
    d.Bool(v, c.Splitting);
  else if (key == "publicPath")
    d.String(v, c.PublicPath);
  else
    return false;
  return true;
}

void decodeServe(Decoder& d, const Node* n, ServeConfig& s) {
  d.Record(n, "config.ServeConfig", [&](const std::string& key, const Node* v) {
    if (key == "html") return d.String(v, s.Html), true;
    if (key == "port") return d.Int64(v, s.Port), true;
    return commonField(d, s.Common, key, v);
  });
}

void decodeBuild(Decoder& d, const Node* n, BuildConfig& b) {
  d.Record(n, "config.BuildConfig",
           [&](const std::string& key, const Node* v) { return commonField(d, b.Common, key, v); });
}

void decodeRun(Decoder& d, const Node* n, RunConfig& r) {
  d.Record(n, "config.RunConfig", [&](const std::string& key, const Node* v) {
    if (key == "runtime") return d.String(v, r.Runtime), true;
    return commonField(d, r.Common, key, v);
  });
}

void decodeWatch(Decoder& d, const Node* n, WatchConfig& w) {
  d.Record(n, "config.WatchConfig", [&](const std::string& key, const Node* v) {
    if (key == "paths") return d.StringList(v, w.Paths), true;
    return false;
  });
}

// Zero values, for a section reference that holds no record when its
// mapping arrives.
Common zeroCommon() {
  Common c;
  c.Bundle = c.Sourcemap = false;
  c.Platform.clear();
  c.Format.clear();
  c.Outdir.clear();
  c.JSX.clear();
  c.JSXFactory.clear();
  return c;
}

template <class T, class Zero, class Decode>
void decodeSection(Decoder& d, const Node* v, std::shared_ptr<T>& ref, Zero zero, Decode decode) {
  // A null section is taken as absent: it keeps what the record holds (the
  // defaults and the top-level keys), so that every section stays usable.
  if (Decoder::IsNull(v)) return;
  if (!ref) ref = std::make_shared<T>(zero());
  decode(d, v, *ref);
}

void decodeConfig(Decoder& d, const Node* n, Config& c) {
  d.Record(n, "config.Config", [&](const std::string& key, const Node* v) {
    if (key == "serve") {
      decodeSection(
          d, v, c.Serve,
          [] {
            ServeConfig s;
            s.Html.clear();
            s.Port = 0;
            s.Common = zeroCommon();
            return s;
          },
          decodeServe);
    } else if (key == "build") {
      decodeSection(
          d, v, c.Build,
          [] {
            BuildConfig b;
            b.Common = zeroCommon();
            return b;
          },
          decodeBuild);
    } else if (key == "run") {
      decodeSection(
          d, v, c.Run,
          [] {
            RunConfig r;
            r.Runtime.clear();
            r.Common = zeroCommon();
            return r;
          },
          decodeRun);
    } else if (key == "watch") {
      decodeSection(
          d, v, c.Watch,
          [] {
            WatchConfig w;
            w.Paths.clear();
            return w;
          },
          decodeWatch);
    } else {
      return commonField(d, c.Common, key, v);
    }
    return true;
  });
}

Result<std::string> absolutePath(const std::string& filename) {
  if (!filename.empty() && filename[0] == '/') return platform::fspath::Clean(filename);
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(platform::errors::SystemError("getwd", "", errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return platform::fspath::Clean(cwd + "/" + filename);
}

}  // namespace

std::shared_ptr<Config> GetDefaultConfig() {
  auto loader = std::make_shared<LoaderMap>();
  auto c = std::make_shared<Config>();
  c->Serve = std::make_shared<ServeConfig>();
  c->Build = std::make_shared<BuildConfig>();
  c->Run = std::make_shared<RunConfig>();
  c->Watch = std::make_shared<WatchConfig>();
  c->Common.Loader = c->Serve->Common.Loader = c->Build->Common.Loader = c->Run->Common.Loader = loader;
  return c;
}

Result<std::shared_ptr<Config>> DecodeConfig(std::string_view text) {
  // Parsed once: each of the five steps would parse the same text the same
  // way, so a syntax error surfaces before step one as it would in it.
  auto doc = yaml::Parse(text);
  if (!doc) return Fail(doc.error());
  const Node* root = doc->Root();
  auto c = GetDefaultConfig();
  // Top-level keys reach each section first; the whole record last, so that
  // keys inside a section win over the top level.
  auto step = [&](auto&& decode) {
    Decoder d;
    decode(d);
    return d.Finish();
  };
  Error e;
  if ((e = step([&](Decoder& d) { decodeBuild(d, root, *c->Build); }))) return Fail(e);
  if ((e = step([&](Decoder& d) { decodeServe(d, root, *c->Serve); }))) return Fail(e);
  if ((e = step([&](Decoder& d) { decodeRun(d, root, *c->Run); }))) return Fail(e);
  if ((e = step([&](Decoder& d) { decodeWatch(d, root, *c->Watch); }))) return Fail(e);
  if ((e = step([&](Decoder& d) { decodeConfig(d, root, *c); }))) return Fail(e);
  return c;
}

Result<std::shared_ptr<Config>> ReadConfig(const std::string& filename) {
  auto path = absolutePath(filename);
  if (!path) return Fail(path.error());
  auto data = platform::fspath::ReadFile(*path);
  if (!data) return Fail(data.error());
  return DecodeConfig(*data);
}

}  // namespace vorn::config
