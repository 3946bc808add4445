
/*
 * Runs esbuild builds through a child service that is started on demand and replaced once found
 * dead. Options become a request of entries and flags; plug-in callbacks go into a BuildState,
 * registered under the request's key before the call, so that the child's resolve, load and end
 * requests find it. A one-shot build drops that state when answered, while a context keeps it for
 * later rebuilds and is made anew on a new child. An incremental handle turns to a context when
 * its request is repeated. Stopping is final: contexts are disposed first, then the child is
 * ended.
 */
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "internal/platform/esbuild/esbuild.h"
#include "internal/platform/esbuild/messages.h"
#include "internal/platform/esbuild/service.h"
#include "internal/platform/fspath/fspath.h"

namespace vorn::platform::esbuild {

using namespace std::chrono_literals;
using packet::Value;

namespace {

// Null means that no --format flag is sent, so a new Format value needs its word here to reach
// esbuild.
const char* formatWord(Format f) {
  switch (f) {
    case Format::IIFE:
      return "iife";
    case Format::CommonJS:
      return "cjs";
    case Format::ESModule:
      return "esm";
    default:
      return nullptr;
  }
}

const char* platformWord(Platform p) {
  switch (p) {
    case Platform::Browser:
      return "browser";
    case Platform::Node:
      return "node";
    case Platform::Neutral:
      return "neutral";
    default:
      return nullptr;
  }
}

const char* jsxWord(JSX j) {
  switch (j) {
    case JSX::Preserve:
      return "preserve";
    case JSX::Automatic:
      return "automatic";
    default:
      return "transform";
  }
}

// Empty strings and enum values without a word add no flag, which leaves esbuild's default in
// force. The JSX mode is sent each time, as transform for values not named in jsxWord. Lists give
// one flag per item: an External of react becomes --external:react, a Define of X as 1 becomes
// --define:X=1. The flags are also part of fingerprintOf, so an option that should tell two
// incremental builds apart has to show up in the request.
std::vector<std::string> flagsFor(const BuildOptions& o) {
  std::vector<std::string> f;
  f.push_back("--log-level=silent");
  if (o.Bundle) f.push_back("--bundle");
  if (!o.Outdir.empty()) f.push_back("--outdir=" + o.Outdir);
  if (!o.Outfile.empty()) f.push_back("--outfile=" + o.Outfile);
  if (o.MinifySyntax) f.push_back("--minify-syntax");
  if (o.MinifyWhitespace) f.push_back("--minify-whitespace");
  if (o.MinifyIdentifiers) f.push_back("--minify-identifiers");
  if (!o.JSXFactory.empty()) f.push_back("--jsx-factory=" + o.JSXFactory);
  if (!o.JSXImportSource.empty()) f.push_back("--jsx-import-source=" + o.JSXImportSource);
  if (o.Sourcemap == SourceMap::Linked) f.push_back("--sourcemap=linked");
  for (const auto& e : o.External) f.push_back("--external:" + e);
  if (!o.BannerJS.empty()) f.push_back("--banner:js=" + o.BannerJS);
  if (const char* w = formatWord(o.Format)) f.push_back(std::string("--format=") + w);
  if (const char* w = platformWord(o.Platform)) f.push_back(std::string("--platform=") + w);
  f.push_back(std::string("--jsx=") + jsxWord(o.JSX));
  for (const auto& [ext, loader] : o.Loader) f.push_back("--loader:" + ext + "=" + LoaderWord(loader));
  for (const auto& [expr, text] : o.Define) f.push_back("--define:" + expr + "=" + text);
  if (!o.EntryNames.empty()) f.push_back("--entry-names=" + o.EntryNames);
  if (!o.AssetNames.empty()) f.push_back("--asset-names=" + o.AssetNames);
  if (!o.ChunkNames.empty()) f.push_back("--chunk-names=" + o.ChunkNames);
  if (o.Splitting) f.push_back("--splitting");
  if (!o.PublicPath.empty()) f.push_back("--public-path=" + o.PublicPath);
  if (o.Metafile) f.push_back("--metafile");
  return f;
}

// The parts of a build request that do not change from build to build.
Value requestBody(const BuildOptions& o) {
  Value req = Value::Map();
  Value entries = Value::Array();
  for (const auto& e : o.EntryPoints) entries.arr.push_back(Value::Array({Value::String(""), Value::String(e)}));
  for (const auto& [out, in] : o.NamedEntryPoints)
    entries.arr.push_back(Value::Array({Value::String(out), Value::String(in)}));
  Value flags = Value::Array();
  for (auto& f : flagsFor(o)) flags.arr.push_back(Value::String(std::move(f)));
  req.Set("entries", std::move(entries));
  req.Set("flags", std::move(flags));
  // The outputs come back inside the answer instead of being written to disk by the child;
  // resultFrom picks them up.
  req.Set("write", Value::Bool(false));
  // The service's own cwd is the one vorn had when the child started; the
  // build wants the process's directory now.
  req.Set("absWorkingDir", Value::String(WorkingDirOf(o)));
  req.Set("nodePaths", Value::Array());
  return req;
}

struct Callback {
  int32_t id;
  std::string plugin;
  OnResolveCallback resolve;
  OnLoadCallback load;
};

// The callbacks of one build or context, found by the key of each request.
struct BuildState {
  // Filled during the plug-ins' setup, before the request is sent, and only read afterwards, which
  // is why answerResolve and answerLoad take no lock.
  std::vector<Callback> resolvers, loaders;
  bool isContext = false;
  // on-end of a context's rebuild carries the result.
  std::mutex mu;
  // Written by the on-end handler and taken by the waiting rebuild, both under mu.
  std::optional<BuildResult> ended;
};

// Records each registration twice under one id: as a declaration in the plug-in's request map and
// as a callback in the BuildState. It refers to locals of setupPlugins, so a plug-in may use it
// during Setup but must not keep it.
class Registrar : public PluginBuild {
 public:
  Registrar(BuildState& s, Value& plugin, std::string name, int32_t& nextID)
      : s_(s), plugin_(plugin), name_(std::move(name)), nextID_(nextID) {}
  void OnResolve(std::string filter, std::string ns, OnResolveCallback cb) override {
    int32_t id = nextID_++;
    add("onResolve", id, std::move(filter), std::move(ns));
    s_.resolvers.push_back({id, name_, std::move(cb), {}});
  }
  void OnLoad(std::string filter, std::string ns, OnLoadCallback cb) override {
    int32_t id = nextID_++;
    add("onLoad", id, std::move(filter), std::move(ns));
    s_.loaders.push_back({id, name_, {}, std::move(cb)});
  }

 private:
  void add(const char* field, int32_t id, std::string filter, std::string ns) {
    Value cb = Value::Map();
    cb.Set("id", Value::Int(id));
    cb.Set("filter", Value::String(std::move(filter)));
    cb.Set("namespace", Value::String(std::move(ns)));
    // The field has to be in the map already, which setupPlugins sees to with empty arrays; a
    // field that is not there gets nothing.
    for (auto& [k, v] : plugin_.map)
      if (k == field) v.arr.push_back(std::move(cb));
  }
  BuildState& s_;
  Value& plugin_;
  std::string name_;
  int32_t& nextID_;
};

// Runs the plug-ins' setup and returns the request's plugins field (null
// when there are none).
Value setupPlugins(const BuildOptions& o, BuildState& s) {
  if (o.Plugins.empty()) return Value::Null();
  Value plugins = Value::Array();
  // One counter serves the whole request and both kinds of callback, since a callback is looked up
  // by id alone: a plug-in with two resolvers and one loader takes 0, 1 and 2, and the next
  // plug-in starts at 3.
  int32_t nextID = 0;
  for (const Plugin& p : o.Plugins) {
    Value pv = Value::Map();
    pv.Set("name", Value::String(p.Name));
    pv.Set("onStart", Value::Bool(false));
    pv.Set("onEnd", Value::Bool(false));
    pv.Set("onResolve", Value::Array());
    pv.Set("onLoad", Value::Array());
    Registrar r(s, pv, p.Name, nextID);
    if (p.Setup) p.Setup(r);
    plugins.arr.push_back(std::move(pv));
  }
  return plugins;
}

Value pluginError(const std::string& plugin, int32_t id, const std::string& text) {
  Message m;
  m.PluginName = plugin;
  m.Text = text;
  Value r = Value::Map();
  r.Set("id", Value::Int(id));
  r.Set("errors", Value::Array({MessageToValue(m)}));
  return r;
}

// Tries the callbacks in the order of the request's ids; the first one to give a path wins. With
// ids 2 and 5, an empty path from 2 passes the question on to 5, whose path goes back under id 5,
// while an error from 2 ends the search at once. An empty map means that no callback took the
// path.
Value answerResolve(const BuildState& s, const Value& req) {
  OnResolveArgs args{req.GetString("path"), req.GetString("importer"), req.GetString("namespace"),
                     req.GetString("resolveDir"), req.GetString("kind")};
  const auto* ids = req.GetArray("ids");
  if (!ids) return Value::Map();
  for (const Value& idv : *ids) {
    for (const Callback& cb : s.resolvers) {
      if (idv.kind != Value::Kind::Int || cb.id != idv.i) continue;
      Result<OnResolveResult> r = [&]() -> Result<OnResolveResult> {
        // An exception thrown by a plug-in is reported as an error under its name, like a returned
        // Error, and does not unwind into the service code that called the handler.
        try {
          return cb.resolve(args);
        } catch (const std::exception& e) {
          return Fail(Error(e.what()));
        } catch (...) {
          return Fail(Error("unknown exception"));
        }
      }();
      if (!r) return pluginError(cb.plugin, cb.id, r.error().Text());
      if (r->Path.empty()) continue;  // not handled: the next callback
      Value out = Value::Map();
      out.Set("id", Value::Int(cb.id));
      out.Set("path", Value::String(r->Path));
      if (!r->Namespace.empty()) out.Set("namespace", Value::String(r->Namespace));
      if (r->External) out.Set("external", Value::Bool(true));
      return out;
    }
  }
  return Value::Map();
}

// Searches as answerResolve does, but passing is an explicit flag here: Declined moves on to the
// next id, whereas empty Contents are a proper answer, as for an empty file.
Value answerLoad(const BuildState& s, const Value& req) {
  OnLoadArgs args{req.GetString("path"), req.GetString("namespace"), req.GetString("suffix")};
  const auto* ids = req.GetArray("ids");
  if (!ids) return Value::Map();
  for (const Value& idv : *ids) {
    for (const Callback& cb : s.loaders) {
      if (idv.kind != Value::Kind::Int || cb.id != idv.i) continue;
      Result<OnLoadResult> r = [&]() -> Result<OnLoadResult> {
        try {
          return cb.load(args);
        } catch (const std::exception& e) {
          return Fail(Error(e.what()));
        } catch (...) {
          return Fail(Error("unknown exception"));
        }
      }();
      if (!r) return pluginError(cb.plugin, cb.id, r.error().Text());
      if (r->Declined) continue;  // not handled: the next callback
      Value out = Value::Map();
      out.Set("id", Value::Int(cb.id));
      out.Set("contents", Value::Bytes(std::move(r->Contents)));  // bytes, never a string
      if (r->Loader != Loader::None) out.Set("loader", Value::String(LoaderWord(r->Loader)));
      if (!r->ResolveDir.empty()) out.Set("resolveDir", Value::String(r->ResolveDir));
      return out;
    }
  }
  return Value::Map();
}

// Takes the output contents out of v as views into the answer's buffer: a
// rebuild's outputs can be many megabytes, and a copy would double vorn's
// peak memory.
BuildResult resultFrom(Value& v) {
  BuildResult r;
  r.Errors = MessagesFromValue(v.Get("errors"));
  r.Warnings = MessagesFromValue(v.Get("warnings"));
  if (Value* files = v.GetMut("outputFiles"); files && files->kind == Value::Kind::Array) {
    r.OutputFiles.reserve(files->arr.size());
    for (Value& f : files->arr) {
      Value* contents = f.GetMut("contents");
      OutputFile out{f.GetString("path"), {}, nullptr};
      // With an owner the content is a view into a shared buffer, so the owner moves along to keep
      // the bytes alive. Without one the string is first moved to the heap and the view is taken
      // from there, because a view of contents->str would dangle once v is gone.
      if (contents && contents->owner) {
        out.Contents = contents->view;
        out.Data = std::move(contents->owner);
      } else if (contents && (contents->kind == Value::Kind::String || contents->kind == Value::Kind::Bytes)) {
        out.Data = std::make_shared<const std::string>(std::move(contents->str));
        out.Contents = *out.Data;
      }
      r.OutputFiles.push_back(std::move(out));
    }
  }
  // Metafile is a string of its own, so a value that is a view into the shared buffer has to be
  // copied.
  if (Value* m = v.GetMut("metafile"); m && (m->kind == Value::Kind::String || m->kind == Value::Kind::Bytes))
    r.Metafile = m->owner ? std::string(m->view) : std::move(m->str);
  return r;
}

// A request esbuild refused ({error: text}) is a failed build with that
// one message.
BuildResult refused(const std::string& text) {
  BuildResult r;
  Message m;
  m.Text = text;
  r.Errors.push_back(std::move(m));
  return r;
}

}  // namespace

// ---- client ------------------------------------------------------------

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  std::string binary, version;
  Error unusable;  // why there is no binary to start

  std::mutex mu;  // guards svc, early and stopped
  std::shared_ptr<Service> svc;
  std::shared_ptr<Service> early;  // spawned by Prestart, its version not awaited yet
  bool stopped = false;
  bool longLived = false;

  // Read through newKey, which masks off the sign bit; a negative key is therefore free to mean
  // that there is none.
  std::atomic<int32_t> nextKey{0};
  std::mutex buildsMu;
  // Guarded by buildsMu. A one-shot build's entry lasts for one call, a context's until it is
  // disposed or a rebuild finds its child dead.
  std::map<int32_t, std::shared_ptr<BuildState>> builds;

  // Hands out the living child, else the one Prestart left in early, else a new one. The child is
  // chosen and spawned under mu, and stopped is checked there too, so none is started once stop
  // has set it. early is only set while svc is null, so at most one of the two holds a child.
  Result<std::shared_ptr<Service>> service() {
    // Must stay declared above the lock: locals are destroyed in reverse order, so the mutex is
    // free again before this reference goes.
    std::shared_ptr<Service> old;  // a dead child is joined outside the lock
    std::lock_guard lock(mu);
    if (unusable) return Fail(unusable);
    if (stopped) return Fail(Error("The service is no longer running: vorn is shutting down"));
    if (svc && svc->Alive()) return svc;
    old = std::move(svc);
    if (early) {
      svc = std::move(early);
      early.reset();
      return svc;
    }
    // The handshake is awaited by the first request, once that request is
    // on its way.
    auto s = Service::Spawn(binary, version, handler(), longLived);
    if (!s) return Fail(s.error());
    svc = *s;
    return svc;
  }

  // The handler goes to the service, which Impl itself holds; a strong pointer in it would tie the
  // two into a cycle and keep both alive. Once Impl is gone, requests get an empty answer.
  Service::RequestHandler handler() {
    std::weak_ptr<Impl> self = weak_from_this();
    return [self](Value& req) {
      if (auto impl = self.lock()) return impl->handle(req);
      return Value::Map();
    };
  }

  // Does nothing when a child is already held, even a dead one, which service() replaces at the
  // next request.
  void prestart() {
    std::lock_guard lock(mu);
    if (unusable || stopped || svc || early) return;
    // A child that cannot be started fails again, with its reason, at the
    // first request.
    if (auto s = Service::Spawn(binary, version, handler(), longLived)) early = *s;
  }

  // The returned pointer shares ownership, so a request being answered keeps its state even if
  // forget removes the entry meanwhile.
  std::shared_ptr<BuildState> state(int32_t key) {
    std::lock_guard lock(buildsMu);
    auto it = builds.find(key);
    return it == builds.end() ? nullptr : it->second;
  }

  // Keys only grow, so no key is used twice on one child.
  int32_t newKey() { return nextKey.fetch_add(1) & 0x7fffffff; }

  void forget(int32_t key) {
    std::lock_guard lock(buildsMu);
    builds.erase(key);
  }

  // Answers what the child asks during a build, choosing the state by key. on-start is answered
  // before the state is checked, so it gets its two empty lists even for an unknown key. on-end
  // keeps the result for the rebuild that waits for it and returns an empty map.
  Value handle(Value& req) {
    std::string command = req.GetString("command");
    auto s = state(req.GetInt("key", -1));
    if (command == "on-start") {
      Value r = Value::Map();
      r.Set("errors", Value::Array());
      r.Set("warnings", Value::Array());
      return r;
    }
    if (!s) return Value::Map();  // a build nobody waits for any more
    if (command == "on-resolve") return answerResolve(*s, req);
    if (command == "on-load") return answerLoad(*s, req);
    if (command == "on-end") {
      std::lock_guard lock(s->mu);
      s->ended = resultFrom(req);
    }
    return Value::Map();
  }

  // A build request with a fresh key; on return the state is registered.
  Result<Value> send(const std::shared_ptr<Service>& s, Value req, const std::shared_ptr<BuildState>& st, int32_t key) {
    {
      // Registered before the call, because the child may ask for this key's callbacks while Call
      // is still waiting for the answer.
      std::lock_guard lock(buildsMu);
      builds[key] = st;
    }
    req.Set("command", Value::String("build"));
    req.Set("key", Value::Int(key));
    return s->Call(req, std::nullopt, Service::Expect::Outputs);
  }

  // Failure has two forms here: an Error when there is no service or the call failed, and a
  // BuildResult with Errors when esbuild refused the request or the build went wrong. Callers have
  // to look at both.
  Result<BuildResult> build(const BuildOptions& o) {
    auto s = service();
    if (!s) return Fail(s.error());
    auto st = std::make_shared<BuildState>();
    Value req = requestBody(o);
    req.Set("context", Value::Bool(false));
    Value plugins = setupPlugins(o, *st);
    if (!plugins.IsNull()) req.Set("plugins", std::move(plugins));
    int32_t key = newKey();
    auto resp = send(*s, std::move(req), st, key);
    // Dropped whatever the outcome: entries left behind would pile up, and stop would take them
    // for builds still in progress.
    forget(key);
    if (!resp) return Fail(resp.error());
    if (const Value* e = resp->Get("error"); e && e->IsString()) return refused(e->str);
    return resultFrom(*resp);
  }

  // Sets stopped under mu first, so that service() and prestart() start no child behind its back,
  // then works on its own reference to the child with the mutex released.
  void stop(bool atExit = false) {
    std::shared_ptr<Service> s;
    std::vector<int32_t> contexts;
    bool busy = false;
    {
      std::lock_guard lock(mu);
      stopped = true;
      s = svc ? svc : early;
    }
    if (!s) return;
    {
      std::lock_guard lock(buildsMu);
      for (auto& [key, st] : builds) {
        if (st->isContext)
          contexts.push_back(key);
        else
          busy = true;
      }
    }
    // An undisposed context makes esbuild abort when its stdin closes.
    auto deadline = std::chrono::steady_clock::now() + 1s;
    for (int32_t key : contexts) {
      // The contexts share one second between them: if the first disposal takes 700 ms, the rest
      // have 300 ms. Once that is used up or the child has died, the remaining ones are skipped.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !s->Alive()) break;
      Value req = Value::Map();
      req.Set("command", Value::String("dispose"));
      req.Set("key", Value::Int(key));
      (void)s->Call(req, left);
    }
    // At exit with no one-shot build registered, closing the child's input is enough and the
    // process need not wait for it. With such a build in progress the full Stop is used.
    if (atExit && !busy) {
      s->CloseInput();
      return;
    }
    s->Stop(1s);
  }
};

// ---- context -----------------------------------------------------------

struct Context::State {
  std::weak_ptr<Client::Impl> client;
  BuildOptions options;  // kept to make the context anew on a new child
  std::mutex mu;         // serialises rebuilds: esbuild merges overlapping ones
  std::shared_ptr<Service> svc;
  std::shared_ptr<BuildState> build;
  // Negative while no context stands on a child; svc and build are set and reset together with it.
  int32_t key = -1;
  bool disposed = false;

  // Makes the context on the current child. Errors of the options (an
  // extension without its dot, say) come back as a failed build.
  Result<std::optional<BuildResult>> create(const std::shared_ptr<Client::Impl>& c) {
    auto s = c->service();
    if (!s) return Fail(s.error());
    auto st = std::make_shared<BuildState>();
    st->isContext = true;
    Value req = requestBody(options);
    req.Set("context", Value::Bool(true));
    Value plugins = setupPlugins(options, *st);
    if (!plugins.IsNull()) req.Set("plugins", std::move(plugins));
    int32_t k = c->newKey();
    auto resp = c->send(*s, std::move(req), st, k);
    if (resp) {
      if (const Value* e = resp->Get("error"); e && e->IsString()) {
        c->forget(k);
        return std::optional<BuildResult>(refused(e->str));
      }
      BuildResult r = resultFrom(*resp);
      if (!r.Errors.empty()) {
        c->forget(k);
        return std::optional<BuildResult>(std::move(r));
      }
    } else {
      c->forget(k);
      return Fail(resp.error());
    }
    svc = *s;
    build = st;
    key = k;
    return std::optional<BuildResult>();
  }

  // The caller holds mu. Without a context this does nothing, so the destructor may follow an
  // explicit Dispose. The child gets up to two seconds to answer, and the local state is cleared
  // whether or not it does.
  void disposeLocked() {
    if (key < 0) return;
    auto c = client.lock();
    if (c && svc && svc->Alive()) {
      Value req = Value::Map();
      req.Set("command", Value::String("dispose"));
      req.Set("key", Value::Int(key));
      (void)svc->Call(req, 2000ms);
    }
    if (c) c->forget(key);
    key = -1;
    svc.reset();
    build.reset();
  }

  // Makes the context first if there is none or its child has died, then asks for a rebuild. The
  // result is not in the answer itself: it arrives in the on-end request, which handle stores in
  // build->ended.
  Result<BuildResult> rebuild() {
    std::lock_guard lock(mu);
    auto c = client.lock();
    if (!c || disposed) return Fail(Error("Cannot rebuild: the context was disposed"));
    if (key >= 0 && !(svc && svc->Alive())) {
      // The child died: its contexts went with it.
      c->forget(key);
      key = -1;
      svc.reset();
      build.reset();
    }
    if (key < 0) {
      auto made = create(c);
      if (!made) return Fail(made.error());
      if (*made) return std::move(**made);
    }
    // A rebuild answer without an on-end before it means esbuild merged it
    // into a build already running; ask again, as esbuild's own client does.
    for (int attempt = 0; attempt < 3; ++attempt) {
      {
        // Clears what an earlier rebuild left, which would otherwise pass for this one's result.
        // The lock must end before the call, since the on-end handler needs it to store the new
        // result.
        std::lock_guard l(build->mu);
        build->ended.reset();
      }
      Value req = Value::Map();
      req.Set("command", Value::String("rebuild"));
      req.Set("key", Value::Int(key));
      auto resp = svc->Call(req, std::nullopt, Service::Expect::Outputs);
      if (!resp) return Fail(resp.error());
      if (const Value* e = resp->Get("error"); e && e->IsString()) return refused(e->str);
      std::lock_guard l(build->mu);
      if (build->ended) return std::move(*build->ended);
    }
    return Fail(Error("esbuild answered the rebuild without its result"));
  }
};

Context::~Context() { Dispose(); }

Result<BuildResult> Context::Rebuild() { return state_->rebuild(); }

// Shares its mutex with rebuild, so it waits for one that is running. The disposed mark keeps a
// later Rebuild from making the context again.
void Context::Dispose() {
  std::lock_guard lock(state_->mu);
  state_->disposed = true;
  state_->disposeLocked();
}

// ---- incremental handle ------------------------------------------------

class Incremental {
 public:
  // Held by Client::Build for the whole build, so builds that share a handle run one after
  // another.
  std::mutex mu;
  std::weak_ptr<Client::Impl> owner;
  std::string fingerprint;
  bool used = false;
  bool contextFirst = false;
  std::unique_ptr<Context> context;
};

std::shared_ptr<Incremental> NewIncremental(bool contextFirst) {
  auto h = std::make_shared<Incremental>();
  h->contextFirst = contextFirst;
  return h;
}

namespace {

// What makes two builds the same build: the request and the plug-in names.
// (Plug-in callbacks cannot be compared; a record keeps its plug-ins.)
std::string fingerprintOf(const BuildOptions& o) {
  std::string fp = packet::Encode(0, true, requestBody(o));
  for (const Plugin& p : o.Plugins) {
    // The separator keeps the name boundaries: plug-ins a and bc must not give the same
    // fingerprint as ab and c.
    fp += '\0';
    fp += p.Name;
  }
  return fp;
}

}  // namespace

// ---- Client ------------------------------------------------------------

Client::Client(std::string binaryPath, std::string version) : impl_(std::make_shared<Impl>()) {
  impl_->binary = std::move(binaryPath);
  impl_->version = std::move(version);
}

// The reason is kept and returned by each request that needs the service.
Client::Client(Error why) : impl_(std::make_shared<Impl>()) { impl_->unusable = std::move(why); }

Client::~Client() { Stop(); }

// With a handle, the first build fixes the fingerprint and runs one-shot; the second with the same
// request makes the context and rebuilds it, as do the later ones. With contextFirst the context
// is made on the first build already. The working directory is part of the request, so a changed
// one counts as a different build.
Result<BuildResult> Client::Build(const BuildOptions& options) {
  if (!options.Incremental) return impl_->build(options);
  Incremental& h = *options.Incremental;
  std::lock_guard lock(h.mu);
  std::string fp = fingerprintOf(options);
  auto owner = h.owner.lock();
  // A request that differs, or one from another living client, is built one-shot and leaves the
  // handle and its context as they were.
  if (h.used && (fp != h.fingerprint || (owner && owner != impl_))) return impl_->build(options);
  if (!h.used) {
    h.used = true;
    h.fingerprint = std::move(fp);
    h.owner = impl_;
    if (!h.contextFirst) return impl_->build(options);
  }
  if (!h.context) {
    auto st = std::make_shared<Context::State>();
    st->client = impl_;
    st->options = options;
    st->options.Incremental.reset();  // the context must not keep its own handle alive
    h.context.reset(new Context(std::move(st)));
    // Set again because the client of the first build may be gone by now, and the context belongs
    // to this one.
    h.owner = impl_;
  }
  return h.context->Rebuild();
}

// Makes the context at once, so rejected options surface here as an Error holding the messages,
// not as a failed first rebuild.
Result<std::unique_ptr<Context>> Client::NewContext(const BuildOptions& options) {
  auto st = std::make_shared<Context::State>();
  st->client = impl_;
  st->options = options;
  st->options.Incremental.reset();
  std::lock_guard lock(st->mu);
  auto made = st->create(impl_);
  if (!made) return Fail(made.error());
  if (*made) {
    std::string text = PlainMessages((*made)->Errors);
    return Fail(Error("Context failed: " + text));
  }
  return std::unique_ptr<Context>(new Context(std::move(st)));
}

// An empty list returns before the service is asked for, so it starts no child.
Result<std::vector<std::string>> Client::FormatMessages(const std::vector<Message>& messages, bool isWarning) {
  if (messages.empty()) return std::vector<std::string>{};
  auto s = impl_->service();
  if (!s) return Fail(s.error());
  Value req = Value::Map();
  req.Set("command", Value::String("format-msgs"));
  Value list = Value::Array();
  for (const Message& m : messages) list.arr.push_back(MessageToValue(m));
  req.Set("messages", std::move(list));
  req.Set("isWarning", Value::Bool(isWarning));
  req.Set("color", Value::Bool(false));
  auto resp = (*s)->Call(req);
  if (!resp) return Fail(resp.error());
  if (const Value* e = resp->Get("error"); e && e->IsString()) return Fail(Error(e->str));
  std::vector<std::string> out;
  if (const auto* texts = resp->GetArray("messages"))
    for (const Value& t : *texts) out.push_back(std::string(t.Data()));
  // Callers can pair texts with messages by position only if the counts agree.
  if (out.size() != messages.size()) return Fail(Error("esbuild returned a different number of formatted messages"));
  return out;
}

void Client::Stop() { impl_->stop(); }

// Applies to children spawned afterwards, so it has to come before Prestart or the first request
// to have an effect on that child.
void Client::SetLongLived(bool longLived) {
  std::lock_guard lock(impl_->mu);
  impl_->longLived = longLived;
}

void Client::StopAtExit() { impl_->stop(true); }

void Client::Prestart() { impl_->prestart(); }

// Used for both the request and, through it, the fingerprint. When the process's directory cannot
// be determined, the result is empty.
std::string WorkingDirOf(const BuildOptions& o) {
  if (!o.AbsWorkingDir.empty()) return o.AbsWorkingDir;
  return fspath::WorkingDir().value_or("");
}

// Gives 0 when no living child is in use; one that Prestart started counts only after a request
// has taken it over.
int Client::Pid() const {
  std::lock_guard lock(impl_->mu);
  return impl_->svc && impl_->svc->Alive() ? impl_->svc->Pid() : 0;
}

Client& DefaultClient() {
  // Never destroyed: threads may still build while the process exits; the
  // exit handler only ends the child.
  static Client* client = [] {
    // A missing binary does not fail here: the client is made with the reason, and requests report
    // it. The exit handler is registered once, since the initialiser of a local static runs once
    // even when threads race to it.
    auto found = FindBinary();
    auto* c = found ? new Client(*found) : new Client(found.error());
    std::atexit([] { DefaultClient().StopAtExit(); });
    return c;
  }();
  return *client;
}

}  // namespace vorn::platform::esbuild
