// `vorn init`: turns an empty working directory into a ready project.
#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/platform/errors/errors.h"
#include "internal/platform/fspath/fspath.h"
#include "internal/vorn/embedded.h"
#include "internal/vorn/init.h"
#include "internal/vorn/utils.h"

namespace vorn {
namespace {

namespace fspath = platform::fspath;

const char indexHtml[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "  <meta charset=\"UTF-8\">\n"
    "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
    "  <meta name=\"color-scheme\" content=\"light dark\">\n"
    "  <title>Application</title>\n"
    "  {{ css }}\n"
    "</head>\n"
    "<body>\n"
    "  <div id=\"app\"></div>\n"
    "  {{ livereload }}\n"
    "  {{ js }}\n"
    "</body>\n"
    "</html>";

const char indexTs[] = "console.log('Hello, world!')\n";

// "bundler" resolves as esbuild does (TypeScript 7 no longer has "node");
// vorn/client types the env module, asset imports and NODE_ENV.
const char tsconfigJson[] =
    "{\n"
    "  \"compilerOptions\": {\n"
    "    \"module\": \"ES2022\",\n"
    "    \"target\": \"ESNext\",\n"
    "    \"allowSyntheticDefaultImports\": true,\n"
    "    \"moduleResolution\": \"bundler\",\n"
    "    \"types\": [\"vorn/client\"]\n"
    "  }\n"
    "}";

const char prettierrc[] =
    "{\n"
    "  \"printWidth\": 80,\n"
    "  \"semi\": true,\n"
    "  \"singleQuote\": false,\n"
    "  \"tabWidth\": 2\n"
    "}";

Result<std::string> workingDirectory() { return fspath::WorkingDir(); }

// Creates or truncates the file with mode 0644 (under the umask) and writes
// the text whole.
Error writeFile(const std::string& path, std::string_view text) { return fspath::WriteFile(path, text, 0644); }

Error makeDir(const std::string& path) {
  Error e = fspath::Mkdir(path, 0755);
  return e.Is(platform::errors::Kind::Exists) ? Error() : e;
}

// Any entry at all, hidden ones included, makes the directory non-empty.
Result<bool> isEmptyDir(const std::string& path) {
  auto entries = fspath::ReadDir(path);
  if (!entries) return Fail(entries.error());
  return entries->empty();
}

}  // namespace

std::string CreateDefaultPackageJson() {
  auto cwd = workingDirectory();
  if (!cwd) Die("failed to get current working directory: %s", cwd.error().Text().c_str());
  // The name goes in as a JSON string, so a directory name with quotes or
  // backslashes still gives a valid manifest; ordinary names are unchanged.
  std::string name =
      nlohmann::json(platform::fspath::Base(*cwd)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "{\n"
         "  \"name\": " +
         name +
         ",\n"
         "  \"version\": \"0.0.1\",\n"
         "  \"scripts\": {\n"
         "    \"serve\": \"vorn --serve src/index.ts\",\n"
         "    \"build\": \"vorn --build src/index.ts\",\n"
         "    \"build:watch\": \"vorn --build --watch src/index.ts\",\n"
         "    \"run\": \"vorn --run src/index.ts\",\n"
         "    \"run:watch\": \"vorn --run --watch src/index.ts\"\n"
         "  },\n"
         "  \"keywords\": [],\n"
         "  \"author\": \"\",\n"
         "  \"license\": \"ISC\"\n"
         "}";
}

void InitProject() {
  auto cwd = workingDirectory();
  if (!cwd) Die("failed to get current working directory: %s", cwd.error().Text().c_str());
  auto empty = isEmptyDir(*cwd);
  if (!empty) Die("failed to read current working directory: %s", empty.error().Text().c_str());
  if (!*empty) Die("current working directory is not empty");

  auto join = [&](const char* name) { return *cwd == "/" ? "/" + std::string(name) : *cwd + "/" + name; };
  auto check = [](const Error& err, const char* what) {
    if (err) Die("%s: %s", what, err.Text().c_str());
  };
  check(makeDir(join("public")), "failed to create public directory");
  check(writeFile(join("public/index.html"), indexHtml), "failed to write index.html");
  check(makeDir(join("src")), "failed to create src directory");
  check(writeFile(join("src/index.ts"), indexTs), "failed to write index.ts");
  check(writeFile(join(".vorn.yml"), embedded::ScaffoldConfig), "failed to write .vorn.yml");
  check(writeFile(join("package.json"), CreateDefaultPackageJson()), "failed to write package.json");
  check(writeFile(join("tsconfig.json"), tsconfigJson), "failed to write tsconfig.json");
  check(writeFile(join(".prettierrc"), prettierrc), "failed to write .prettierrc");
}

}  // namespace vorn
