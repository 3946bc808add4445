/*
 * Keeps header fields as a flat list in insertion order that lookups scan from the front, closes
 * the descriptor a File owns, and writes plain-text error responses. Name lookups and removals
 * share one case-blind comparison, so a field added as "ETag" is found as "etag".
 */
#include <strings.h>

#include <boost/beast/http/status.hpp>

#include "internal/platform/http/http.h"

namespace vorn::platform::http {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  // The size test stops "Content" from matching "Content-Type"; strncasecmp gets a length because
  // a view need not end in NUL.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (sameName(f.first, name)) return f.second;
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (sameName(f.first, name)) out.push_back(f.second);
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (sameName(f.first, name)) return true;
  return false;
}

std::string StatusText(int status) {
  auto s = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast marks a code it does not know with this text, so 299 becomes "status code 299".
  if (s.empty() || s == "<unknown-status>") return "status code " + std::to_string(status);
  return std::string(s.data(), s.size());
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  // A length set earlier for the intended body would not fit the error text.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

}  // namespace vorn::platform::http
