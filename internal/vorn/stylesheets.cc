// StyleSheets: the sheets-only record, what it may rebuild, and its proof.
//
// Left to this file: which output name the record's entry gets (the full
// build's entry without its extension: with one entry point the output base
// is the entry's own directory, so [dir] is empty and [name] is that); which
// sheets are "alone" (those the style sheet reads, loaded as css, that put
// no byte in any other output); how often a graph is proven (kMaxProofs).
#include "internal/vorn/stylesheets.h"

#include <algorithm>

#include "internal/platform/fspath/fspath.h"
#include "internal/vorn/builder.h"

namespace vorn {
namespace {

namespace esb = platform::esbuild;
namespace fspath = platform::fspath;

// The entry's path and the plug-in namespace of its module.
constexpr const char* kEntry = "vorn-style-sheets";

// The loader of a file as esbuild picks it from the table: the longest
// suffix that starts at a dot of the base name and is in the table.
esb::Loader loaderOf(const std::string& path, const std::map<std::string, esb::Loader>& table) {
  std::string base = fspath::Base(path);
  for (size_t dot = base.find('.'); dot != std::string::npos; dot = base.find('.', dot + 1)) {
    auto it = table.find(base.substr(dot));
    if (it != table.end()) return it->second;
  }
  return esb::Loader::None;
}

bool isStyleOutput(const std::string& path) { return path.ends_with(".css") || path.ends_with(".css.map"); }

// A CSS string for `s`.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += Sprintf("\\%x ", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The comment esbuild puts before the entry module's (empty) part of the
// sheet when it does not minify: "/* <namespace>:<path> */".
constexpr std::string_view kEntryMark = "\n/* vorn-style-sheets:vorn-style-sheets */\n";

// The plug-in that serves the entry module, from `entry` as it stands at
// each build.
template <typename Entry>
esb::Plugin entryPlugin(std::shared_ptr<Entry> entry, std::string workDir) {
  return {"vorn-style-sheets", [entry, workDir](esb::PluginBuild& b) {
            b.OnResolve(std::string("^") + kEntry + "$", "",
                        [](const esb::OnResolveArgs& a) -> Result<esb::OnResolveResult> {
                          if (a.Kind != "entry-point") return esb::OnResolveResult{};
                          return esb::OnResolveResult{kEntry, kEntry};
                        });
            b.OnLoad(".*", kEntry, [entry, workDir](const esb::OnLoadArgs&) -> Result<esb::OnLoadResult> {
              esb::OnLoadResult r;
              {
                std::lock_guard lock(entry->mu);
                r.Contents = entry->text;
              }
              r.Loader = esb::Loader::CSS;
              r.ResolveDir = workDir;
              return r;
            });
          }};
}

}  // namespace

std::unique_ptr<StyleSheets> StyleSheets::For(const esb::BuildOptions& full, std::shared_ptr<Bundler> bundler) {
  if (!full.Bundle || full.Outdir.empty() || !full.Outfile.empty() || full.Splitting || full.EntryPoints.size() != 1 ||
      !full.NamedEntryPoints.empty())
    return nullptr;
  return std::unique_ptr<StyleSheets>(new StyleSheets(full, std::move(bundler)));
}

StyleSheets::StyleSheets(const esb::BuildOptions& full, std::shared_ptr<Bundler> bundler)
    : options_(full),
      bundler_(std::move(bundler)),
      workDir_(esb::WorkingDirOf(full)),
      entry_(std::make_shared<Entry>()) {
  std::string base = fspath::Base(full.EntryPoints[0]);
  size_t dot = base.rfind('.');
  options_.NamedEntryPoints = {{dot == 0 || dot == std::string::npos ? base : base.substr(0, dot), kEntry}};
  options_.EntryPoints.clear();
  options_.Metafile = false;
  options_.AbsWorkingDir = workDir_;
  // Its own context, made by the proof already: every save after it is a
  // rebuild that parses only the sheets that changed.
  options_.Incremental = esb::NewIncremental(true);
  options_.Plugins.insert(options_.Plugins.begin(), entryPlugin(entry_, workDir_));
  prover_ = std::thread([this] { proveLoop(); });
}

StyleSheets::~StyleSheets() { Stop(); }

bool StyleSheets::Learn(const esb::Metafile& meta) {
  auto abs = [&](const std::string& rel) { return fspath::Clean(rel.starts_with('/') ? rel : workDir_ + "/" + rel); };
  const esb::MetafileOutput* script = nullptr;
  const esb::MetafileOutput* sheet = nullptr;
  int entries = 0;
  for (const esb::MetafileOutput& o : meta.Outputs)
    if (!o.EntryPoint.empty()) {
      entries++;
      script = &o;
    }
  if (entries == 1 && !script->CssBundle.empty())
    for (const esb::MetafileOutput& o : meta.Outputs)
      if (o.Path == script->CssBundle) sheet = &o;
  std::set<std::string> read, alone;
  bool ok = sheet != nullptr;
  for (size_t i = 0; ok && i < sheet->Inputs.size(); i++) {
    const std::string& in = sheet->Inputs[i];
    // A module no file backs ("ns:path") cannot be imported by its path.
    ok = in.find(':') == std::string::npos && loaderOf(in, options_.Loader) == esb::Loader::CSS;
    read.insert(in);
  }
  std::string text;
  if (ok) {
    // The scripts' own imports of sheets: the script's inputs that the
    // style sheet reads, in the order of the script's walk.
    for (const std::string& in : script->Inputs)
      if (read.count(in)) text += "@import " + quoted(abs(in)) + ";\n";
    alone = read;
    // A sheet that also puts bytes in another output (a script, an asset)
    // feeds more than the style sheet.
    for (const esb::MetafileOutput& o : meta.Outputs) {
      if (&o == sheet) continue;
      for (size_t i = 0; i < o.Inputs.size() && i < o.InputBytes.size(); i++)
        if (o.InputBytes[i] > 0) alone.erase(o.Inputs[i]);
    }
    ok = !text.empty();
  }
  std::set<std::string> absAlone;
  for (const std::string& in : alone) absAlone.insert(abs(in));
  {
    std::lock_guard lock(entry_->mu);
    if (ok) entry_->text = std::move(text);
  }
  std::lock_guard lock(mu_);
  graph_++;
  known_ = ok;
  armed_ = false;
  proofs_ = 0;
  alone_ = ok ? std::move(absAlone) : std::set<std::string>{};
  return ok;
}

void StyleSheets::Disarm() {
  std::lock_guard lock(mu_);
  graph_++;
  known_ = false;
  armed_ = false;
  alone_.clear();
}

bool StyleSheets::Armed() const {
  std::lock_guard lock(mu_);
  return armed_;
}

bool StyleSheets::Covers(const std::vector<std::string>& changed) const {
  std::lock_guard lock(mu_);
  return !changed.empty() &&
         std::all_of(changed.begin(), changed.end(), [&](const std::string& c) { return alone_.count(c) > 0; });
}

void StyleSheets::Prove(Same same) {
  std::lock_guard lock(mu_);
  if (!known_ || armed_ || stop_ || proofs_ >= kMaxProofs) return;
  proofs_++;
  post_.emplace(graph_, std::move(same));
  cv_.notify_all();
}

void StyleSheets::proveLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || post_; });
    if (stop_) return;
    auto [graph, same] = std::move(*post_);
    post_.reset();
    // Posted before the proof that armed this graph ended: a second build
    // of the record would only hold back the sheets-only builds it serves.
    if (armed_ && graph == graph_) continue;
    running_ = true;
    lock.unlock();
    auto result = bundler_->Build(options_);
    if (result) Trim(*result);
    bool passed = result && result->Errors.empty() && same(*result);
    lock.lock();
    if (passed && graph == graph_) armed_ = true;
    running_ = false;
    cv_.notify_all();
  }
}

void StyleSheets::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    post_.reset();
  }
  cv_.notify_all();
  if (prover_.joinable()) prover_.join();
}

bool StyleSheets::AwaitProofs(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return !post_ && !running_; });
}

void StyleSheets::Trim(esb::BuildResult& result) {
  for (esb::OutputFile& f : result.OutputFiles) {
    if (!f.Path.ends_with(".css")) continue;
    size_t at = f.Contents.rfind(kEntryMark);
    if (at == std::string_view::npos) continue;
    std::string_view after = f.Contents.substr(at + kEntryMark.size());
    if (!after.empty() && !after.starts_with("/*# sourceMappingURL=")) continue;
    auto text = std::make_shared<std::string>(f.Contents.substr(0, at));
    text->append(after);
    f.Data = text;
    f.Contents = *text;
  }
}

bool SameSheets(const esb::BuildResult& result, const Builder& b) {
  auto written = b.WrittenSums();
  size_t sheets = 0;
  for (const esb::OutputFile& f : result.OutputFiles) {
    if (Builder::IsScriptOutput(f.Path)) continue;
    auto it = written.find(f.Path);
    if (it == written.end() || it->second != Builder::SumOf(f.Contents)) return false;
    if (isStyleOutput(f.Path)) sheets++;
  }
  size_t want = std::count_if(written.begin(), written.end(), [](const auto& w) { return isStyleOutput(w.first); });
  return sheets > 0 && sheets == want;
}

}  // namespace vorn
