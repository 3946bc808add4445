// The page is for client routes a browser navigates to; a missing asset or
// an API call answered with the page (200, HTML) would hide the mistake.
#include "internal/vorn/fallback.h"

#include <string>

#include "internal/platform/http/http.h"

namespace vorn {
namespace {

constexpr std::string_view kWellKnown = "/.well-known/";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool belowWellKnown(std::string_view path) { return path.starts_with(kWellKnown); }

std::string_view lastSegment(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// No extension (no dot after the first character), or ".html".
bool pageName(std::string_view segment) {
  auto dot = segment.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return true;
  return lower(segment.substr(dot)) == ".html";
}

// Fetch metadata, where the browser sends it: the page only for a
// navigation, never for an image, a script or a fetch().
bool documentDestination(const platform::http::Headers& h) {
  if (!h.Has("Sec-Fetch-Dest")) return true;
  std::string dest = lower(h.Get("Sec-Fetch-Dest"));
  for (const char* d : {"document", "iframe", "frame", "fencedframe", "embed", "object"})
    if (dest == d) return true;
  return false;
}

// Over plain HTTP to a LAN address browsers send no fetch metadata; an
// Accept header that rules HTML out (application/json) still tells.
bool acceptsHTML(const platform::http::Headers& h, bool& named) {
  named = false;
  if (!h.Has("Accept")) return true;
  std::string accept;
  for (const auto& v : h.Values("Accept")) accept += lower(v) + ",";
  named = accept.find("text/html") != std::string::npos;
  return named || accept.find("*/*") != std::string::npos || accept.find("text/*") != std::string::npos;
}

}  // namespace

bool PrivatePath(std::string_view path) {
  if (belowWellKnown(path)) path.remove_prefix(kWellKnown.size() - 1);
  return path.find("/.") != std::string_view::npos;
}

bool ReadMethod(std::string_view method) { return method == "GET" || method == "HEAD"; }

bool WantsPage(const platform::http::Request& r) {
  if (!ReadMethod(r.Method) || belowWellKnown(r.Path) || !pageName(lastSegment(r.Path))) return false;
  bool namesHTML = false;
  if (!acceptsHTML(r.Header, namesHTML)) return false;
  // A request that asks for HTML by name wants a document, whatever its
  // destination (the error page's own check for a fixed template is one).
  return namesHTML || documentDestination(r.Header);
}

}  // namespace vorn
