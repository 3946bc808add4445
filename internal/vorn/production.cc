// The build task: the bundle, and when the output directory is not the page
// template's, a deployable directory around it (the rendered page and the
// template directory's other files); then the size table.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "internal/platform/fspath/fspath.h"
#include "internal/platform/log/log.h"
#include "internal/vorn/builder.h"
#include "internal/vorn/mode.h"
#include "internal/vorn/page.h"
#include "internal/vorn/plugins/env.h"
#include "internal/vorn/production.h"
#include "internal/vorn/record.h"
#include "internal/vorn/runner.h"
#include "internal/vorn/vorn.h"

extern char** environ;

namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace fspath = platform::fspath;

bool sameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto sa = fspath::Stat(a), sb = fspath::Stat(b);
  return sa && sb && sa->SameFile(*sb);
}

bool isFile(const std::string& p) { return fspath::IsRegularFile(p); }

// The run task's temporary module and its map ("vorn-<digits>.mjs"), left
// behind only by a run that was killed; the runner removes them otherwise.
bool runTempName(std::string name) {
  if (name.ends_with(".map")) name.resize(name.size() - 4);
  return IsTempModuleName(name);
}

// The compressed size of one piece, primed with the 32 KiB before it as
// the dictionary, as one stream over the whole would have seen them.
uint64_t deflatedSize(std::string_view dict, std::string_view piece) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  if (!dict.empty())
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
  std::string out(deflateBound(&z, piece.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  z.avail_in = static_cast<uInt>(piece.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  uint64_t n = rc == Z_STREAM_END ? z.total_out : 0;
  deflateEnd(&z);
  return n;
}

// gzip sizes (level 6, as gzip and the usual servers compress) of each
// text. A large bundle is compressed in 256 KiB pieces on several threads,
// so the table costs a one-shot build little; the sum is within a few
// bytes of a single stream's size.
std::vector<uint64_t> gzipSizes(const std::vector<std::string_view>& texts) {
  constexpr size_t kPiece = 256 * 1024, kWindow = 32 * 1024, kGzipFrame = 18;  // header and trailer
  struct Task {
    size_t text, offset;
  };
  std::vector<Task> tasks;
  for (size_t i = 0; i < texts.size(); ++i)
    for (size_t off = 0; off < texts[i].size() || off == 0; off += kPiece) {
      tasks.push_back({i, off});
      if (texts[i].empty()) break;
    }
  std::vector<uint64_t> pieces(tasks.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t t; (t = next.fetch_add(1)) < tasks.size();) {
      std::string_view all = texts[tasks[t].text];
      size_t off = tasks[t].offset;
      size_t dictStart = off > kWindow ? off - kWindow : 0;
      pieces[t] = deflatedSize(all.substr(dictStart, off - dictStart), all.substr(off, kPiece));
    }
  };
  size_t threads = std::min<size_t>({tasks.size(), std::max(1u, std::thread::hardware_concurrency()), 8});
  std::vector<std::thread> pool;
  for (size_t i = 1; i < threads; ++i) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  std::vector<uint64_t> sizes(texts.size(), kGzipFrame);
  for (size_t t = 0; t < tasks.size(); ++t) sizes[tasks[t].text] += pieces[t];
  return sizes;
}

bool gzipped(const std::string& path) {
  return path.ends_with(".js") || path.ends_with(".mjs") || path.ends_with(".css");
}

// The gzip sizes of a build's scripts and style sheets by path, computed on
// a thread of their own from the bundler's answer while the builder writes
// the files: off the path to exit but for what the writes do not cover.
class GzipInBackground {
 public:
  void Start(const std::vector<platform::esbuild::OutputFile>& outputs) {
    std::vector<platform::esbuild::OutputFile> texts;
    for (const auto& f : outputs)
      if (gzipped(f.Path)) texts.push_back(f);
    // Without a thread to spare the table reads the files back instead.
    try {
      start(std::move(texts));
    } catch (const std::system_error&) {
    }
  }
  // Empty when nothing was started or it could not run.
  std::map<std::string, uint64_t> Take() {
    if (!sizes_.valid()) return {};
    try {
      return sizes_.get();
    } catch (const std::system_error&) {
      return {};
    }
  }

 private:
  void start(std::vector<platform::esbuild::OutputFile> texts) {
    sizes_ = std::async(std::launch::async, [texts = std::move(texts)] {
      std::vector<std::string_view> views;
      for (const auto& f : texts) views.push_back(f.Contents);
      std::vector<uint64_t> gz = gzipSizes(views);
      std::map<std::string, uint64_t> byPath;
      for (size_t i = 0; i < texts.size(); ++i) byPath[texts[i].Path] = gz[i];
      return byPath;
    });
  }

  std::future<std::map<std::string, uint64_t>> sizes_;  // its destructor waits
};

std::string sizeText(uint64_t n) {
  if (n < 1024) return Sprintf("%llub", static_cast<unsigned long long>(n));
  if (n < 1024 * 1024) return Sprintf("%.1fkb", static_cast<double>(n) / 1024);
  return Sprintf("%.1fmb", static_cast<double>(n) / (1024 * 1024));
}

// Where the page comes from and where it goes.
struct Layout {
  std::string templatePath, templateDir, outdir, devOutdir;
  bool haveTemplate = false;
  bool sameDir = false;
  // An outdir that holds the template's directory (outdir: .) would get the
  // page and the copies among the project's own files: nothing is rendered.
  bool holdsTemplate = false;
  // A template in the project's root (serve.html: index.html) makes its
  // directory the whole project: sources, node_modules, .git. Nothing of it
  // is copied; the page alone is rendered.
  bool templateInRoot = false;
  // The build meant to be deployed: its own directory, neither the
  // template's nor one that holds it. Root-absolute URLs, the inline limit,
  // plain files and exactly this build's files there.
  bool deployable() const { return !sameDir && !holdsTemplate && !outdir.empty(); }
  bool render() const { return haveTemplate && deployable(); }
};

// The deployable build's inline limit when none is written, as Vite's.
constexpr int64_t kDeployInlineLimit = 4096;

Result<Layout> layoutOf(const config::Config& c) {
  Layout l;
  auto tmpl = fspath::Absolute(c.Serve->Html);
  if (!tmpl) return Fail(tmpl.error());
  l.templatePath = *tmpl;
  l.templateDir = *ServedRoot(l.templatePath);  // absolute already: cannot fail
  l.haveTemplate = isFile(l.templatePath);
  if (auto cwd = fspath::WorkingDir()) {
    l.templateInRoot = *cwd == l.templateDir || l.templateDir == "/" || cwd->starts_with(l.templateDir + "/");
  }
  if (!c.Build->Common.Outdir.empty()) {
    auto out = fspath::Absolute(c.Build->Common.Outdir);
    if (!out) return Fail(out.error());
    l.outdir = *out;
    l.sameDir = sameFile(l.outdir, l.templateDir);
    l.holdsTemplate = l.outdir == "/" || l.templateDir.starts_with(l.outdir + "/");
  }
  if (!c.Serve->Common.Outdir.empty()) {
    auto dev = fspath::Absolute(c.Serve->Common.Outdir);
    if (!dev) return Fail(dev.error());
    l.devOutdir = *dev;
  }
  return l;
}

struct Copied {
  size_t count = 0;
  uint64_t bytes = 0;
  size_t removed = 0;  // files of the previous deployable build
};

struct Copy {
  std::string src, dst;
};

// The files of the template directory to copy into the output directory:
// all but the template, the output directory itself, what vorn wrote there
// (the records of the directories say what: the dev server's bundle, maps,
// chunks and assets), the records themselves and vorn's temporary files.
// Symbolic links to directories are not followed (no loops); links to files
// are copied as files.
Result<std::vector<Copy>> planCopies(const Layout& l, Builder& b) {
  std::set<std::string> written;
  auto addRecord = [&](const std::string& dir) {
    for (const auto& rel : ReadRecord(dir)) written.insert(dir + "/" + rel);
  };
  if (!l.devOutdir.empty()) addRecord(l.devOutdir);
  addRecord(l.templateDir);
  std::vector<Copy> copies;
  std::error_code ec;
  fs::recursive_directory_iterator it(l.templateDir, fs::directory_options::none, ec), end;
  if (ec) return Fail(Errorf("vorn :: failed to copy files: %s: %s", l.templateDir.c_str(), ec.message().c_str()));
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(Errorf("vorn :: failed to copy files: %s", ec.message().c_str()));
    std::string src = fspath::Clean(it->path().string());
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      // Its record is read before its files come up.
      if (sameFile(src, l.outdir))
        it.disable_recursion_pending();
      else
        addRecord(src);
      continue;
    }
    std::string base = fspath::Base(src);
    if (!isFile(src) || src == l.templatePath || b.IsOwnFile(src) || written.count(src) || base == kRecordName ||
        runTempName(base))
      continue;
    copies.push_back({src, l.outdir + src.substr(l.templateDir.size())});
  }
  return copies;
}

Result<Copied> writeCopies(const std::vector<Copy>& copies, Builder& b) {
  Copied done;
  for (const Copy& c : copies) {
    auto data = fspath::ReadFile(c.src);
    if (!data) return Fail(Errorf("vorn :: failed to copy file: %s", data.error().Text().c_str()));
    if (Error e = b.WriteFile(c.dst, *data)) return Fail(e);
    ++done.count;
    done.bytes += data->size();
  }
  return done;
}

std::string relativeToCwd(const std::string& path) {
  auto cwd = fspath::WorkingDir();
  if (!cwd) return path;
  std::string base = *cwd == "/" ? "/" : *cwd + "/";
  return path.starts_with(base) ? path.substr(base.size()) : path;
}

// One short table, largest first, as esbuild prints its outputs. `gz`
// holds the gzip sizes known already; the others are read from the disk.
std::string sizeTable(std::vector<Builder::File> files, std::map<std::string, uint64_t> gz, const Copied& copied,
                      const std::string& from, std::chrono::milliseconds took) {
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.Size > b.Size; });
  struct Row {
    std::string name, size, gzip;
  };
  std::vector<Row> rows;
  std::vector<std::string> texts;
  std::vector<size_t> textRow;
  for (const auto& f : files) {
    rows.push_back({relativeToCwd(f.Path), sizeText(f.Size), ""});
    if (!gzipped(f.Path)) continue;
    if (auto known = gz.find(f.Path); known != gz.end()) {
      rows.back().gzip = "gzip " + sizeText(known->second);
    } else if (auto data = fspath::ReadFile(f.Path)) {
      texts.push_back(std::move(*data));
      textRow.push_back(rows.size() - 1);
    }
  }
  auto read = gzipSizes(std::vector<std::string_view>(texts.begin(), texts.end()));
  for (size_t i = 0; i < read.size(); ++i) rows[textRow[i]].gzip = "gzip " + sizeText(read[i]);
  size_t nameWidth = 0, sizeWidth = 0;
  for (const auto& r : rows) {
    nameWidth = std::max(nameWidth, r.name.size());
    sizeWidth = std::max(sizeWidth, r.size.size());
  }
  std::string out = "\n";
  for (const auto& r : rows) {
    std::string line =
        "  " + r.name + std::string(nameWidth - r.name.size() + 2 + sizeWidth - r.size.size(), ' ') + r.size;
    if (!r.gzip.empty()) line += "  " + r.gzip;
    out += line + "\n";
  }
  if (copied.count > 0)
    out += Sprintf("  + %zu file%s copied from %s (%s)\n", copied.count, copied.count == 1 ? "" : "s", from.c_str(),
                   sizeText(copied.bytes).c_str());
  if (copied.removed > 0)
    out += Sprintf("  - %zu file%s of the previous build removed\n", copied.removed, copied.removed == 1 ? "" : "s");
  out += Sprintf("\nDone in %lldms\n", static_cast<long long>(took.count()));
  return out;
}

// Deployable files are plain files while the build task writes them; the
// tasks after it (serve, watch) write bundle outputs as always.
class PlainFiles {
 public:
  PlainFiles(Builder& b, bool on) : b_(b), on_(on) { b_.WritePlainFiles(on_); }
  ~PlainFiles() {
    if (on_) b_.WritePlainFiles(false);
  }

 private:
  Builder& b_;
  bool on_;
};

// The deployable directory holds exactly this build: its record first
// names the files of both builds (so a build stopped half way still knows
// what to remove next time), then, once the page is written, the files of
// the previous build that this one did not write are removed and the
// record names this build's alone. Files vorn did not write stay.
class DeployRecord {
 public:
  DeployRecord(Builder& b, const Layout& l) : b_(b), l_(l), before_(b.Recorded(l.outdir)) {}

  void Add(const std::string& path) {
    if (auto rel = PathBelow(l_.outdir, fspath::Clean(path)); !rel.empty()) now_.insert(rel);
  }
  Error Begin() {
    RecordPaths both = before_;
    both.insert(now_.begin(), now_.end());
    return b_.WriteRecord(l_.outdir, both);
  }
  // The number of files removed.
  Result<size_t> Finish() {
    RecordPaths stale;
    std::set_difference(before_.begin(), before_.end(), now_.begin(), now_.end(), std::inserter(stale, stale.end()));
    auto removed = RemoveRecorded(l_.outdir, stale);
    if (!removed) return Fail(Errorf("vorn :: failed to remove an old output: %s", removed.error().Text().c_str()));
    if (Error e = b_.WriteRecord(l_.outdir, now_)) return Fail(e);
    return *removed;
  }

 private:
  Builder& b_;
  const Layout& l_;
  RecordPaths before_, now_;
};

// A bundle with the whole environment in it leaves the machine with the
// build: said once per process, with how to choose.
void warnOfWholeEnvironment() {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  platform::log::Err(
      Sprintf("vorn :: warning: the env module embeds all %zu environment variables in the bundle; "
              "set envPrefix (for example envPrefix: PUBLIC_) to keep only those whose names start "
              "with it\n",
              plugins::EnvVariables(environ).size()));
}

}  // namespace

Error BuildForProduction(Vorn& v, bool report) {
  auto started = std::chrono::steady_clock::now();
  const config::Config& c = *v.Config;
  auto options = ModeOptions(c, ModeBuilder, v.Builder->EntryPoint, "");
  auto layout = layoutOf(c);
  if (!layout) return layout.error();
  const Layout& l = *layout;
  if (l.deployable()) {
    // Root-absolute, as the page's own tags: a client route (/users/7)
    // keeps its images and fonts.
    if (options.PublicPath.empty()) options.PublicPath = "/";
    if (!c.Build->Common.InlineLimit) LimitInlining(options, kDeployInlineLimit);
  }
  PageParts parts;
  parts.Module = c.Common.Format == "esm";
  // A template that cannot be rendered fails the build before any output
  // is written.
  if (l.render()) {
    if (auto page = RenderPage(l.templatePath, parts); !page)
      return Errorf("vorn :: failed to render the page: %s", page.error().Text().c_str());
  }
  PlainFiles plain(*v.Builder, l.deployable());
  std::optional<DeployRecord> record;
  if (l.deployable()) record.emplace(*v.Builder, l);
  // Without envPrefix, the plug-in notes whether the bundle took env (a
  // metafile would say it too, but esbuild writes and sends one for every
  // module of the project).
  auto envLoaded = std::make_shared<std::atomic<bool>>(false);
  if (!c.Build->Common.EnvPrefix)
    for (auto& p : options.Plugins)
      if (p.Name == plugins::EnvPlugin.Name) p = plugins::NotingEnvPlugin(envLoaded);
  // The page names the entry's own outputs, which the metafile tells apart.
  if (l.render()) options.Metafile = true;
  GzipInBackground gzip;
  if (report) v.Builder->BeforeWrites([&gzip](const auto& outputs) { gzip.Start(outputs); });
  Error buildErr = v.Builder->Build(options);
  if (report) v.Builder->BeforeWrites({});
  if (buildErr) return buildErr;
  if (*envLoaded) warnOfWholeEnvironment();

  Builder::Outputs built = v.Builder->Built();
  std::vector<Builder::File> files = built.Files;
  Copied copied;
  if (l.render()) {
    const std::string& prefix = c.Build->Common.PublicPath;
    for (const auto& p : built.EntryJS) parts.Scripts.push_back(PageURL(l.outdir, p, prefix));
    for (const auto& p : built.EntryCSS) parts.Styles.push_back(PageURL(l.outdir, p, prefix));
    auto page = RenderPage(l.templatePath, parts);
    if (!page) return Errorf("vorn :: failed to render the page: %s", page.error().Text().c_str());
    std::vector<Copy> copies;
    if (!l.templateInRoot) {
      auto plan = planCopies(l, *v.Builder);
      if (!plan) return plan.error();
      copies = std::move(*plan);
    }
    std::string pagePath = l.outdir + "/index.html";
    for (const auto& f : files) record->Add(f.Path);
    for (const auto& cp : copies) record->Add(cp.dst);
    record->Add(pagePath);
    if (Error e = record->Begin()) return e;
    // Files first, the page last: a server already serving the directory
    // never gets a page that names files not yet there.
    auto done = writeCopies(copies, *v.Builder);
    if (!done) return done.error();
    copied = *done;
    if (Error e = v.Builder->WriteFile(pagePath, *page)) return e;
    files.push_back({pagePath, page->size()});
  } else if (record) {
    for (const auto& f : files) record->Add(f.Path);
  }
  if (record) {
    auto removed = record->Finish();
    if (!removed) return removed.error();
    copied.removed = *removed;
  }
  if (!report) return {};
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::string out = sizeTable(std::move(files), gzip.Take(), copied, relativeToCwd(l.templateDir) + "/", took);
  if (l.haveTemplate && l.sameDir)
    out += Sprintf(
        "Tip: %s is the development template; set `build: {outdir: "
        "dist}` to get a deployable page in dist/\n",
        relativeToCwd(l.templatePath).c_str());
  platform::log::Out(out);
  return {};
}

}  // namespace vorn
