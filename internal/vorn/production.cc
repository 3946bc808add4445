// The build task: the bundle, and when the output directory is not the page
// template's, a deployable directory around it (the rendered page and the
// template directory's other files); then the size table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/platform/fspath/fspath.h"
#include "internal/platform/log/log.h"
#include "internal/vorn/builder.h"
#include "internal/vorn/mode.h"
#include "internal/vorn/page.h"
#include "internal/vorn/production.h"
#include "internal/vorn/vorn.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace fspath = platform::fspath;

bool sameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool isFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool hashPart(std::string_view s) {
  if (s.size() != 8) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// What another task of vorn leaves in the directory it builds into (the
// template's, by default): the entry's script, style sheet and maps under
// esbuild's default names or hashed ones, the chunks of splitting, and the
// run task's temporary module.
bool devOutputName(std::string name, const std::string& stem) {
  if (name.ends_with(".map")) name.resize(name.size() - 4);
  if (name.starts_with("vorn-") && name.ends_with(".mjs")) {
    std::string_view digits(name.data() + 5, name.size() - 9);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  }
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  if (ext != ".js" && ext != ".mjs" && ext != ".css") return false;
  std::string n = name.substr(0, dot);
  for (const std::string& s : {stem, std::string("chunk")}) {
    if (n == s) return true;
    if (n.size() == s.size() + 9 && n.starts_with(s) && n[s.size()] == '-' &&
        hashPart(std::string_view(n).substr(s.size() + 1)))
      return true;
  }
  return false;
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
std::vector<uint64_t> gzipSizes(const std::vector<std::string>& texts) {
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
  bool render() const { return haveTemplate && !sameDir && !holdsTemplate && !outdir.empty(); }
};

Result<Layout> layoutOf(const config::Config& c) {
  Layout l;
  auto tmpl = AbsolutePath(c.Serve->Html);
  if (!tmpl) return Fail(tmpl.error());
  l.templatePath = *tmpl;
  l.templateDir = fspath::Dir(l.templatePath);
  l.haveTemplate = isFile(l.templatePath);
  if (auto cwd = AbsolutePath(".")) {
    l.templateInRoot = *cwd == l.templateDir || l.templateDir == "/" || cwd->starts_with(l.templateDir + "/");
  }
  if (!c.Build->Common.Outdir.empty()) {
    auto out = AbsolutePath(c.Build->Common.Outdir);
    if (!out) return Fail(out.error());
    l.outdir = *out;
    l.sameDir = sameFile(l.outdir, l.templateDir);
    l.holdsTemplate = l.outdir == "/" || l.templateDir.starts_with(l.outdir + "/");
  }
  if (!c.Serve->Common.Outdir.empty()) {
    auto dev = AbsolutePath(c.Serve->Common.Outdir);
    if (!dev) return Fail(dev.error());
    l.devOutdir = *dev;
  }
  return l;
}

struct Copied {
  size_t count = 0;
  uint64_t bytes = 0;
};

// Copies the template directory's files into the output directory, but
// for the template, the output directory itself, vorn's temporary files and
// the outputs of vorn's other tasks. Symbolic links to directories are not
// followed (no loops); links to files are copied as files.
Result<Copied> copyStatic(const Layout& l, Builder& b, const std::string& entryPoint) {
  std::string stem = fspath::Base(entryPoint);
  if (auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
  Copied done;
  std::error_code ec;
  fs::recursive_directory_iterator it(l.templateDir, fs::directory_options::none, ec), end;
  if (ec) return Fail(Errorf("vorn :: failed to copy files: %s: %s", l.templateDir.c_str(), ec.message().c_str()));
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(Errorf("vorn :: failed to copy files: %s", ec.message().c_str()));
    std::string src = fspath::Clean(it->path().string());
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      if (sameFile(src, l.outdir)) it.disable_recursion_pending();
      continue;
    }
    if (!isFile(src) || src == l.templatePath || b.IsOwnFile(src)) continue;
    std::string parent = fspath::Dir(src);
    if ((parent == l.templateDir || parent == l.devOutdir) && devOutputName(fspath::Base(src), stem)) continue;
    auto data = fspath::ReadFile(src);
    if (!data) return Fail(Errorf("vorn :: failed to copy file: %s", data.error().Text().c_str()));
    std::string dst = l.outdir + src.substr(l.templateDir.size());
    if (Error e = b.WriteFile(dst, *data)) return Fail(e);
    ++done.count;
    done.bytes += data->size();
  }
  return done;
}

std::string relativeToCwd(const std::string& path) {
  auto cwd = AbsolutePath(".");
  if (!cwd) return path;
  std::string base = *cwd == "/" ? "/" : *cwd + "/";
  return path.starts_with(base) ? path.substr(base.size()) : path;
}

// One short table, largest first, as esbuild prints its outputs.
std::string sizeTable(std::vector<Builder::File> files, const Copied& copied, const std::string& from,
                      std::chrono::milliseconds took) {
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.Size > b.Size; });
  struct Row {
    std::string name, size, gzip;
  };
  std::vector<Row> rows;
  std::vector<std::string> texts;
  std::vector<size_t> textRow;
  for (const auto& f : files) {
    rows.push_back({relativeToCwd(f.Path), sizeText(f.Size), ""});
    if (f.Path.ends_with(".js") || f.Path.ends_with(".mjs") || f.Path.ends_with(".css")) {
      if (auto data = fspath::ReadFile(f.Path)) {
        texts.push_back(std::move(*data));
        textRow.push_back(rows.size() - 1);
      }
    }
  }
  auto gz = gzipSizes(texts);
  for (size_t i = 0; i < gz.size(); ++i) rows[textRow[i]].gzip = "gzip " + sizeText(gz[i]);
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
  out += Sprintf("\nDone in %lldms\n", static_cast<long long>(took.count()));
  return out;
}

}  // namespace

Error BuildForProduction(Vorn& v, bool report) {
  auto started = std::chrono::steady_clock::now();
  const config::Config& c = *v.Config;
  auto options = ModeOptions(c, ModeBuilder, v.Builder->EntryPoint, "");
  auto layout = layoutOf(c);
  if (!layout) return layout.error();
  const Layout& l = *layout;
  PageParts parts;
  parts.Module = c.Common.Format == "esm";
  // A template that cannot be rendered fails the build before any output
  // is written.
  if (l.render()) {
    if (auto page = RenderPage(l.templatePath, parts); !page)
      return Errorf("vorn :: failed to render the page: %s", page.error().Text().c_str());
  }
  if (Error err = v.Builder->Build(options)) return err;

  Builder::Outputs built = v.Builder->Built();
  std::vector<Builder::File> files = built.Files;
  Copied copied;
  if (l.render()) {
    const std::string& prefix = c.Build->Common.PublicPath;
    for (const auto& p : built.EntryJS) parts.Scripts.push_back(PageURL(l.outdir, p, prefix));
    for (const auto& p : built.EntryCSS) parts.Styles.push_back(PageURL(l.outdir, p, prefix));
    auto page = RenderPage(l.templatePath, parts);
    if (!page) return Errorf("vorn :: failed to render the page: %s", page.error().Text().c_str());
    // Files first, the page last: a server already serving the directory
    // never gets a page that names files not yet there.
    if (!l.templateInRoot) {
      auto done = copyStatic(l, *v.Builder, v.Builder->EntryPoint);
      if (!done) return done.error();
      copied = *done;
    }
    std::string pagePath = l.outdir + "/index.html";
    if (Error e = v.Builder->WriteFile(pagePath, *page)) return e;
    files.push_back({pagePath, page->size()});
  }
  if (!report) return {};
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::string out = sizeTable(std::move(files), copied, relativeToCwd(l.templateDir) + "/", took);
  if (l.haveTemplate && l.sameDir)
    out += Sprintf(
        "Tip: %s is the development template; set `build: {outdir: "
        "dist}` to get a deployable page in dist/\n",
        relativeToCwd(l.templatePath).c_str());
  platform::log::Out(out);
  return {};
}

}  // namespace vorn
