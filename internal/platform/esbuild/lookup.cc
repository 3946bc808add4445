// Finding the esbuild binary and asking it for its version. The order and
// the reasons for it: docs/bundling.md.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>

#include "internal/platform/esbuild/esbuild.h"
#include "internal/platform/fspath/fspath.h"
#include "internal/platform/proc/proc.h"

namespace vorn::platform::esbuild {
namespace {

std::string dirOf(const std::string& path) { return fspath::Dir(path); }

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string absolute(const std::string& path, const std::string& workDir) {
  if (path.empty() || path[0] == '/' || workDir.empty()) return path;
  return workDir == "/" ? "/" + path : workDir + "/" + path;
}

// A usable binary: something that exists, is not a directory, and that we
// may execute. The error says which of these failed.
Error usable(const std::string& path) {
  auto st = fspath::Stat(path);
  if (!st) return st.error();
  if (st->IsDir()) return errors::SystemError("exec", path, EISDIR);
  if (Error e = fspath::CheckExecutable(path)) return errors::SystemError("exec", path, e.Errno());
  return {};
}

}  // namespace

const char* NpmPlatform() {
#if defined(__x86_64__)
  return "linux-x64";
#elif defined(__aarch64__)
  return "linux-arm64";
#elif defined(__i386__)
  return "linux-ia32";
#elif defined(__arm__)
  return "linux-arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux-riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "linux-ppc64";
#elif defined(__s390x__)
  return "linux-s390x";
#elif defined(__loongarch64)
  return "linux-loong64";
#else
  return "linux-unknown";
#endif
}

LookupPlaces CurrentLookupPlaces() {
  LookupPlaces p;
  if (const char* e = std::getenv("VORN_ESBUILD"); e && *e) {
    p.EnvSet = true;
    p.EnvPath = e;
  }
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) p.ExeDir = dirOf(std::string(buf, static_cast<size_t>(n)));
  if (const char* d = std::getenv("VORN_PACKAGE_DIR"); d && *d) p.PackageDir = d;
  if (auto cwd = fspath::WorkingDir()) p.WorkDir = *cwd;
  return p;
}

Result<std::string> FindBinary(const LookupPlaces& places) {
  if (places.EnvSet) {
    std::string path = absolute(places.EnvPath, places.WorkDir);
    if (Error e = usable(path)) return Fail(e.Wrap("VORN_ESBUILD names no usable esbuild binary"));
    return path;
  }

  std::vector<std::string> tried;
  std::set<std::string> seen;
  auto probe = [&](const std::string& path) {
    if (!seen.insert(path).second) return false;
    tried.push_back(path);
    return !usable(path);
  };

  if (!places.ExeDir.empty()) {
    std::string beside = dirOf(places.ExeDir) + "/libexec/vorn/esbuild";
    if (probe(beside)) return beside;
  }

  // Node's own resolution: node_modules in each directory upwards, never
  // in node_modules/node_modules. Started from vorn's package (where npm
  // puts vorn's dependencies, nested there when the project needs another
  // esbuild), then from the project.
  const std::string rel = std::string("node_modules/@esbuild/") + NpmPlatform() + "/bin/esbuild";
  const std::string& packageDir = places.PackageDir.empty() ? places.ExeDir : places.PackageDir;
  for (const std::string& start : {absolute(packageDir, places.WorkDir), places.WorkDir}) {
    if (start.empty() || start[0] != '/') continue;
    for (std::string dir = start;; dir = dirOf(dir)) {
      if (baseOf(dir) != "node_modules") {
        std::string path = (dir == "/" ? "/" : dir + "/") + rel;
        if (probe(path)) return path;
      }
      if (dir == "/") break;
    }
  }

  std::string text =
      std::string("cannot find esbuild ") + kVersion + ": VORN_ESBUILD is not set and none of these is an executable:";
  for (size_t i = 0; i < tried.size(); ++i) text += (i ? ", " : " ") + tried[i];
  text += std::string("; install it with `npm install --save-dev @esbuild/") + NpmPlatform() + "@" + kVersion +
          "` or set VORN_ESBUILD to its path";
  return Fail(Error(text));
}

Result<std::string> FindBinary() { return FindBinary(CurrentLookupPlaces()); }

Result<std::string> BinaryVersion(const std::string& path) {
  // Bounded: a binary that is not esbuild may never answer. The path is
  // run as given, never looked up on PATH.
  proc::Cmd cmd;
  cmd.Path = path;
  cmd.Args = {path, "--version"};
  auto out = proc::OutputOf(std::move(cmd), std::chrono::seconds(10));
  if (!out && out.error().Is(errors::Kind::Timeout))
    return Fail(Errorf("%s --version did not answer within 10 s", path.c_str()));
  if (!out) return Fail(errors::SystemError("exec", path, out.error().Errno()));
  std::string text = std::move(out->Stdout);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (!out->Status.Exited || out->Status.Code != 0 || text.empty() || text.find('\n') != std::string::npos)
    return Fail(Errorf("%s --version did not print a version", path.c_str()));
  return text;
}

}  // namespace vorn::platform::esbuild
