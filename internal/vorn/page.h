// The index page: the template rendered with the build's scripts, style
// sheets and the live-reload markup, and the URLs that name outputs.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace vorn {

// What the page template's functions insert: `js` a script tag per URL
// (type="module" when Module), `css` a style-sheet link per URL,
// `livereload` the markup as given.
struct PageParts {
  std::vector<std::string> Scripts, Styles;
  bool Module = false;
  std::string LiveReload;
};

// Reads and renders the template; it must be named index.html. Errors are
// the template engine's.
Result<std::string> RenderPage(const std::string& templatePath, const PageParts& parts);

// The page shown instead when the template cannot be rendered: the error
// (escaped), the live-reload markup as given, and a check that reloads the
// tab once the template renders again (a template edit is no build).
std::string RenderErrorPage(const std::string& error, const std::string& liveReload);

// The URL under which `path` is served when `root` is served at `prefix`
// ("" for "/"): the prefix and the path below root; a path outside root is
// named by its base name.
std::string PageURL(const std::string& root, const std::string& path, const std::string& prefix);

// The directory the development server serves, below which the page names
// outputs by their paths: the template's directory, absolute.
Result<std::string> ServedRoot(const std::string& templatePath);

}  // namespace vorn
