#include "internal/config/config.h"

#include <cerrno>
#include <variant>

#include "internal/config/check.h"
#include "internal/platform/fspath/fspath.h"
#include "internal/platform/yaml/yaml.h"

namespace vorn::config {
namespace {

namespace yaml = platform::yaml;
using yaml::Decoder;
using yaml::Node;

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Decodes the value of key into r when keys has it; false when it does not.
template <class R, class Keys>
bool decodeKey(Decoder& d, const Keys& keys, R& r, const std::string& key, const Node* v) {
  for (const Key<R>& k : keys) {
    if (k.Name != key) continue;
    std::visit(overloaded{
                   [&](bool R::*m) { d.Bool(v, r.*m); },
                   [&](int64_t R::*m) { d.Int64(v, r.*m); },
                   [&](std::string R::*m) { d.String(v, r.*m); },
                   [&](std::vector<std::string> R::*m) { d.StringList(v, r.*m); },
                   [&](std::shared_ptr<LoaderMap> R::*m) { d.Map(v, r.*m); },
                   [&](typename Key<R>::Decode decode) { decode(d, v, r); },
               },
               k.Field);
    return true;
  }
  return false;
}

// A section record: its own keys, then the common ones.
template <class R, class Keys>
void decodeSection(Decoder& d, const Node* n, std::string_view typeName, const Keys& own, R& r) {
  d.Record(n, typeName, [&](const std::string& key, const Node* v) {
    if (decodeKey(d, own, r, key, v)) return true;
    if constexpr (requires { r.Common; }) return decodeKey(d, kCommonKeys, r.Common, key, v);
    return false;
  });
}

void decodeServe(Decoder& d, const Node* n, ServeConfig& s) {
  decodeSection(d, n, "config.ServeConfig", kServeKeys, s);
}
void decodeBuild(Decoder& d, const Node* n, BuildConfig& b) {
  decodeSection(d, n, "config.BuildConfig", kBuildKeys, b);
}
void decodeRun(Decoder& d, const Node* n, RunConfig& r) { decodeSection(d, n, "config.RunConfig", kRunKeys, r); }
void decodeWatch(Decoder& d, const Node* n, WatchConfig& w) {
  decodeSection(d, n, "config.WatchConfig", kWatchKeys, w);
}

template <class T, class Decode>
void decodeInto(Decoder& d, const Node* v, const std::shared_ptr<T>& ref, Decode decode) {
  // A null section is taken as absent: it keeps what the record holds (the
  // defaults and the top-level keys), so that every section stays usable.
  // The references are always set, so a section always decodes into the
  // record the earlier steps filled.
  if (Decoder::IsNull(v)) return;
  decode(d, v, *ref);
}

void decodeConfig(Decoder& d, const Node* n, Config& c) {
  d.Record(n, "config.Config", [&](const std::string& key, const Node* v) {
    if (key == "serve") return decodeInto(d, v, c.Serve, decodeServe), true;
    if (key == "build") return decodeInto(d, v, c.Build, decodeBuild), true;
    if (key == "run") return decodeInto(d, v, c.Run, decodeRun), true;
    if (key == "watch") return decodeInto(d, v, c.Watch, decodeWatch), true;
    return decodeKey(d, kCommonKeys, c.Common, key, v);
  });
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

namespace {

// Whether the run section's own mapping (merges included) has a platform
// key. The layering cannot tell: a top-level platform reaches the run
// section's record too.
bool runSectionWritesPlatform(const Node* root) {
  const Node* run = nullptr;
  Decoder top;
  top.Record(root, "config.Config", [&](const std::string& key, const Node* v) {
    if (key == "run") run = v;
    return true;
  });
  if (!run || Decoder::IsNull(run)) return false;
  bool written = false;
  Decoder section;
  section.Record(run, "config.RunConfig", [&](const std::string& key, const Node*) {
    if (key == "platform") written = true;
    return true;
  });
  return written;
}

}  // namespace

Result<std::shared_ptr<Config>> DecodeConfig(std::string_view text, std::vector<Warning>* warnings) {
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
  // Only a document whose values all decoded is checked for words, so a
  // value named here is text.
  if ((e = CheckDocument(root, warnings))) return Fail(e);
  c->Run->PlatformWritten = runSectionWritesPlatform(root);
  return c;
}

Result<std::shared_ptr<Config>> ReadConfig(const std::string& filename, const ReadOptions& options) {
  auto path = platform::fspath::Absolute(filename);
  if (!path) return Fail(path.error());
  auto data = platform::fspath::ReadFile(*path);
  if (!data) {
    // Absent, not merely unreadable: a dangling link or a directory in the
    // way is an error even for an optional file.
    if (auto st = platform::fspath::Lstat(*path); options.Optional && !st && st.error().Errno() == ENOENT)
      return GetDefaultConfig();
    return Fail(data.error());
  }
  size_t first = options.Warnings ? options.Warnings->size() : 0;
  auto c = DecodeConfig(*data, options.Warnings);
  if (options.Warnings)
    for (size_t i = first; i < options.Warnings->size(); i++) (*options.Warnings)[i].File = filename;
  return c;
}

std::string Warning::String() const { return Sprintf("%s:%d: %s", File.c_str(), Line, Text.c_str()); }

void Overrides::Apply(Config& c) const {
  if (Port) c.Serve->Port = *Port;
  if (Host) c.Serve->Host = *Host;
  if (Open) c.Serve->Open = *Open;
}

namespace detail {

// A list of names, or a boolean: true accepts every name, false (and null)
// none beyond the built-in ones.
void DecodeAllowedHosts(Decoder& d, const Node* n, ServeConfig& s) {
  const Node* t = n && n->Kind == yaml::NodeKind::Alias && !n->SelfReference ? n->Target : n;
  if (t && t->Kind == yaml::NodeKind::Sequence) {
    if (d.StringList(n, s.AllowedHosts, "[]string or true")) s.AllowAnyHost = false;
    return;
  }
  if (d.Bool(n, s.AllowAnyHost, "[]string or true") && !s.AllowAnyHost) s.AllowedHosts.clear();
}

// null unsets the limit again (the task's default); a number sets it.
void DecodeInlineLimit(Decoder& d, const Node* n, Common& c) {
  if (Decoder::IsNull(n)) {
    c.InlineLimit.reset();
    return;
  }
  int64_t limit = 0;
  if (d.Int64(n, limit)) c.InlineLimit = limit;
}

// A mapping of the two file names; either may be set by a later layer alone.
void DecodeHttps(Decoder& d, const Node* n, ServeConfig& s) {
  d.Record(n, "config.HttpsConfig", [&](const std::string& key, const Node* v) {
    if (key == "cert") return d.String(v, s.HttpsCert), true;
    if (key == "key") return d.String(v, s.HttpsKey), true;
    return false;
  });
}

// A text or a list of texts; null unsets it again (the whole environment).
void DecodeEnvPrefix(Decoder& d, const Node* n, Common& c) {
  if (Decoder::IsNull(n)) {
    c.EnvPrefix.reset();
    return;
  }
  const Node* t = n && n->Kind == yaml::NodeKind::Alias && !n->SelfReference ? n->Target : n;
  std::vector<std::string> prefixes;
  if (t && t->Kind == yaml::NodeKind::Sequence) {
    if (d.StringList(n, prefixes, "string or []string")) c.EnvPrefix = std::move(prefixes);
    return;
  }
  std::string one;
  if (d.String(n, one)) c.EnvPrefix = std::vector<std::string>{one};
}

}  // namespace detail

}  // namespace vorn::config
