// `vorn init`: turns an empty working directory into a ready project.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/platform/errors/errors.h"
#include "internal/platform/fspath/fspath.h"
#include "internal/vorn/init.h"
#include "internal/vorn/utils.h"

namespace vorn {
namespace {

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

const char defaultConfig[] =
    "bundle: true\n"
    "platform: browser\n"
    "format: esm\n"
    "sourcemap: true\n"
    "outdir: public\n"
    "\n"
    "watch:\n"
    "  paths: ['src/**/*.{ts,tsx,js,jsx,css,scss,html}', 'public/index.html']\n"
    "\n"
    "serve:\n"
    "  html: public/index.html\n"
    "  port: 1234\n"
    "\n"
    "build:\n"
    "  minify: true\n"
    "  minifyWhitespace: true\n"
    "  minifyIdentifiers: true\n"
    "  sourcemap: false\n"
    "\n"
    "run:\n"
    "  runtime: bun\n"
    "  sourcemap: false\n"
    "\n"
    "jsx: automatic\n"
    "jsxFactory: React.createElement\n";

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

Result<std::string> workingDirectory() {
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return Fail(platform::errors::SystemError("getwd", "", errno));
  return std::string(buf);
}

// Creates or truncates the file with mode 0644 (under the umask) and writes
// the text whole.
Error writeFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return platform::errors::SystemError("open", path, errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return platform::errors::SystemError("write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return platform::errors::SystemError("close", path, errno);
  return {};
}

Error makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return platform::errors::SystemError("mkdir", path, errno);
  return {};
}

// Any entry at all, hidden ones included, makes the directory non-empty.
Result<bool> isEmptyDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return Fail(platform::errors::SystemError("open", path, errno));
  bool empty = true;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  int err = errno;
  ::closedir(d);
  if (empty && err != 0) return Fail(platform::errors::SystemError("readdirent", path, err));
  return empty;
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
  check(writeFile(join(".vorn.yml"), defaultConfig), "failed to write .vorn.yml");
  check(writeFile(join("package.json"), CreateDefaultPackageJson()), "failed to write package.json");
  check(writeFile(join("tsconfig.json"), tsconfigJson), "failed to write tsconfig.json");
  check(writeFile(join(".prettierrc"), prettierrc), "failed to write .prettierrc");
}

}  // namespace vorn
