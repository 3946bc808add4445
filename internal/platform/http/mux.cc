/*
 * Routes requests by decoded path, after redirecting paths that are not in clean form. Cleaning
 * comes first, so handlers are matched against one spelling of each path, except for CONNECT,
 * which skips that step. The redirect escapes the path again for its Location header and once more
 * as HTML for the body. Route lookups share one mutex with registration, and the handler runs
 * after it is released.
 */
#include <vector>

#include "internal/platform/fspath/fspath.h"
#include "internal/platform/http/http.h"
#include "internal/platform/http/internal.h"

namespace vorn::platform::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escapes a path for a Location header: everything but unreserved and
// sub-delimiter characters, so no control byte or space can leave in it.
std::string escapePath(std::string_view p) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    // '%' is not in the kept set: the path is already decoded, so a literal percent sign has to
    // leave as "%25".
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The unsigned loop variable keeps both indexes within 0 to 15; a carriage return (13) gives
      // "%0D".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace internal {

// Decodes in one pass, so "%252e" becomes "%2e" and is not decoded again. On failure `out` may
// hold the part decoded so far.
bool DecodePath(std::string_view raw, std::string* out) {
  out->clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both digits must exist: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= raw.size()) return false;
      int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Checked after decoding, so it catches "%00" as well as a raw NUL.
    if (c == '\0') return false;
    *out += c;
  }
  return true;
}

}  // namespace internal

std::string CleanPath(std::string_view path) {
  std::string out = fspath::Clean("/" + std::string(path));
  if (out != "/" && path.ends_with('/')) out += '/';  // a trailing slash survives cleaning
  return out;
}

void ServeMux::Handle(const std::string& pattern, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[pattern] = std::move(handler);
}

void ServeMux::ServeHTTP(ResponseWriter& w, const Request& r) const {
  if (r.Method != "CONNECT") {
    std::string clean = CleanPath(r.Path);
    if (clean != r.Path) {
      std::string location = escapePath(clean);
      if (!r.RawQuery.empty()) location += "?" + r.RawQuery;
      w.Header().Set("Location", location);
      if (r.Method == "GET" || r.Method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(301);
      if (r.Method == "GET") (void)w.Write("<a href=\"" + HTMLEscape(location) + "\">Moved Permanently</a>.\n\n");
      return;
    }
  }
  // The handler is copied out under the lock and called outside it, so a slow one does not hold up
  // other requests and one that calls Handle does not deadlock.
  Handler h;
  {
    std::lock_guard lock(mu_);
    auto exact = routes_.find(r.Path);
    if (exact != routes_.end()) {
      h = exact->second;
    } else {
      size_t best = 0;
      for (const auto& [pattern, handler] : routes_) {
        // For "/docs/a", "/" sets best to 1 and "/docs/" raises it to 6, whatever order they are
        // visited in.
        if (pattern.ends_with('/') && r.Path.starts_with(pattern) && pattern.size() > best) {
          best = pattern.size();
          h = handler;
        }
      }
    }
  }
  // Also reached when the matching route was registered with an empty function.
  if (!h) {
    WriteError(w, "404 page not found", 404);
    return;
  }
  h(w, r);
}

ServeMux& DefaultServeMux() {
  static ServeMux* mux = new ServeMux;  // lives as long as the process
  return *mux;
}

}  // namespace vorn::platform::http
