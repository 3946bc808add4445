// The index page: the template with its css, js and livereload functions.
// The development server renders it for every request, the build task once
// into the output directory.
#include "internal/vorn/page.h"
#include "internal/platform/fspath/fspath.h"
#include "internal/platform/http/http.h"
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

// Asks for the page as HTML (so the server renders it, not a 404) every
// second, and reloads once it renders.
constexpr const char* kRecoverScript =
    "<script>(() => { const check = () => fetch(location.href, { headers: { Accept: 'text/html' }, cache: "
    "'no-store' }).then((r) => (r.ok ? location.reload() : setTimeout(check, 1000)), () => setTimeout(check, "
    "1000)); setTimeout(check, 1000); })();</script>";

}  // namespace

std::string RenderErrorPage(const std::string& error, const std::string& liveReload) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>vorn: the page template failed</title>"
         "<style>body{font:14px/1.5 system-ui,sans-serif;margin:2em;color:#222}"
         "pre{background:#fee;border-left:4px solid #c00;padding:1em;white-space:pre-wrap}</style></head>\n"
         "<body><h1>The page template could not be rendered</h1>\n<pre>" +
         platform::http::HTMLEscape(error) + "</pre>\n<p>This tab reloads by itself once the template is fixed.</p>\n" +
         liveReload + kRecoverScript + "\n</body></html>\n";
}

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
