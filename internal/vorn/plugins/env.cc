#include "internal/vorn/plugins/env.h"

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

extern char** environ;

namespace vorn::plugins {
namespace {

namespace esb = platform::esbuild;

// Length of the valid UTF-8 sequence at s[i] (RFC 3629: no overlong forms,
// no surrogates, nothing past U+10FFFF), or 0 when the byte there does not
// start one.
size_t utf8Length(const unsigned char* s, size_t n, size_t i) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    unsigned char c1 = s[i + 1];
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = s[i + 1];
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// One U+FFFD for every byte that is not part of a valid sequence, as Go's
// decoder counts them (a truncated sequence of three bytes gives three).
std::string validUTF8(std::string_view in) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    size_t len = utf8Length(s, in.size(), i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(in.data() + i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> EnvVariables(char* const* envp, const std::vector<std::string>* prefixes) {
  auto wanted = [&](std::string_view name) {
    if (!prefixes) return true;
    for (const auto& p : *prefixes)
      if (name.starts_with(p)) return true;
    return false;
  };
  // std::map orders std::string keys by unsigned bytes.
  std::map<std::string, std::string> vars;
  for (char* const* e = envp; e && *e; ++e) {
    const char* entry = *e;
    if (*entry == '\0') continue;
    const char* eq = std::strchr(entry, '=');
    if (!eq) continue;
    std::string name(entry, eq);
    if (wanted(name)) vars.emplace(std::move(name), std::string(eq + 1));  // the first one stays
  }
  return vars;
}

std::string EnvModuleText(char* const* envp, const std::vector<std::string>* prefixes) {
  auto vars = EnvVariables(envp, prefixes);
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [name, value] : vars) {
    // Two names that differ only in invalid bytes meet here; the first in
    // byte order keeps the member.
    obj.emplace(validUTF8(name), validUTF8(value));
  }
  try {
    return obj.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";  // unreachable after validUTF8; never let a library exception escape a callback
  }
}

namespace {

esb::Plugin envPlugin(std::optional<std::vector<std::string>> prefixes,
                      std::shared_ptr<std::atomic<bool>> loaded = nullptr) {
  return esb::Plugin{
      "env",
      [prefixes, loaded](esb::PluginBuild& build) {
        build.OnResolve("^env$", "", [](const esb::OnResolveArgs& args) -> Result<esb::OnResolveResult> {
          return esb::OnResolveResult{args.Path, "env-ns"};
        });
        build.OnLoad(".*", "env-ns", [prefixes, loaded](const esb::OnLoadArgs&) -> Result<esb::OnLoadResult> {
          if (loaded) *loaded = true;
          return esb::OnLoadResult{EnvModuleText(environ, prefixes ? &*prefixes : nullptr), esb::Loader::JSON};
        });
      },
  };
}

}  // namespace

const esb::Plugin EnvPlugin = envPlugin(std::nullopt);

esb::Plugin PrefixedEnvPlugin(std::vector<std::string> prefixes) { return envPlugin(std::move(prefixes)); }

esb::Plugin NotingEnvPlugin(std::shared_ptr<std::atomic<bool>> loaded) {
  return envPlugin(std::nullopt, std::move(loaded));
}

}  // namespace vorn::plugins
