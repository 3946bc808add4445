// Content types by extension: a built-in table, merged once with the
// system's /etc/mime.types, which may add extensions and replace entries.
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "internal/platform/http/http.h"
#include "internal/platform/http/internal.h"

namespace vorn::platform::http {
namespace {

std::mutex tableMu;
// Callers hold tableMu for as long as they use the returned reference, since the map has no lock
// of its own. It is never deleted, so a lookup during process exit still finds it.
std::unordered_map<std::string, std::string>& table() {
  static auto* t = new std::unordered_map<std::string, std::string>{
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  return *t;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, which a plain char above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

namespace internal {

void LoadMimeTypes(const std::string& path) {
  std::ifstream in(path);
  // Without the file the built-in entries stand alone.
  if (!in) return;
  std::string line;
  std::lock_guard lock(tableMu);
  // A line holds a type and then its extensions without dots: "text/markdown md MKD" stores
  // "text/markdown; charset=utf-8" under ".md" and ".mkd". A line left blank once its '#' part is
  // cut yields no type and is skipped.
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type, ext;
    if (!(fields >> type)) continue;
    // Text types without a charset are served as UTF-8, as the table does.
    if (type.starts_with("text/") && lower(type).find("charset=") == std::string::npos) type += "; charset=utf-8";
    while (fields >> ext) table()["." + lower(ext)] = type;
  }
}

}  // namespace internal

std::string TypeByExtension(std::string_view name) {
  static std::once_flag once;
  // Must come before the lock below: the load takes tableMu itself, and a std::mutex locked twice
  // by one thread deadlocks.
  std::call_once(once, [] { internal::LoadMimeTypes("/etc/mime.types"); });
  auto slash = name.rfind('/');
  // Dropping the directory keeps a dot in it from counting: "/a.b/file" has no extension.
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::lock_guard lock(tableMu);
  auto it = table().find(lower(name.substr(dot)));
  return it == table().end() ? std::string() : it->second;
}

}  // namespace vorn::platform::http
