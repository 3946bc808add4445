// The index page: the template with its css, js and livereload functions.
// The development server renders it for every request, the build task once
// into the output directory.
#include "internal/vorn/page.h"
#include "internal/platform/fspath/fspath.h"
#include "internal/platform/tmpl/tmpl.h"

namespace vorn {

Result<std::string> ServedRoot(const std::string& templatePath) {
  auto page = platform::fspath::Absolute(templatePath);
  if (!page) return Fail(page.error());
  return platform::fspath::Dir(*page);
}

std::string PageURL(const std::string& root, const std::string& path, const std::string& prefix) {
  std::string p = platform::fspath::Clean(path);
  std::string r = platform::fspath::Clean(root);
  std::string rel;
  if (r == "/" && p.size() > 1) {
    rel = p.substr(1);
  } else if (p.size() > r.size() + 1 && p.starts_with(r) && p[r.size()] == '/') {
    rel = p.substr(r.size() + 1);
  } else {
    auto slash = p.rfind('/');
    rel = slash == std::string::npos ? p : p.substr(slash + 1);
  }
  std::string base = prefix.empty() ? "/" : prefix;
  if (base.back() != '/') base += '/';
  return base + rel;
}

namespace {

// A URL as an attribute value: a file name cannot end the attribute.
std::string attr(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '"')
      out += "&quot;";
    else if (c == '<')
      out += "&lt;";
    else
      out += c;
  }
  return out;
}

}  // namespace

Result<std::string> RenderPage(const std::string& templatePath, const PageParts& parts) {
  platform::tmpl::Template t("index.html");
  t.Funcs({
      {"livereload", [&] { return parts.LiveReload; }},
      {"js",
       [&] {
         std::string scripts;
         for (const auto& url : parts.Scripts)
           scripts += parts.Module ? Sprintf("<script src=\"%s\" type=\"module\"></script>", attr(url).c_str())
                                   : Sprintf("<script src=\"%s\"></script>", attr(url).c_str());
         return scripts;
       }},
      {"css",
       [&] {
         std::string links;
         for (const auto& url : parts.Styles)
           links += Sprintf("<link rel=\"stylesheet\" type=\"text/css\" href=\"%s\">", attr(url).c_str());
         return links;
       }},
  });
  if (Error err = t.ParseFile(templatePath)) return Fail(err);
  return t.Execute();
}

}  // namespace vorn
