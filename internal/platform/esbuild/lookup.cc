// Finding the esbuild binary and asking it for its version. The order and
// the reasons for it: docs/bundling.md.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>

#include "internal/platform/esbuild/esbuild.h"

extern char** environ;

namespace vorn::platform::esbuild {
namespace {

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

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
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errors::SystemError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return errors::SystemError("exec", path, EISDIR);
  if (::access(path.c_str(), X_OK) != 0) return errors::SystemError("exec", path, errno);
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
  if (::getcwd(buf, sizeof buf)) p.WorkDir = buf;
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
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(errors::SystemError("pipe", "", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--version"), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return Fail(errors::SystemError("exec", path, rc));
  }

  // Bounded: a binary that is not esbuild may never answer.
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() < 4096) text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return Fail(Errorf("%s --version did not answer within 10 s", path.c_str()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty() || text.find('\n') != std::string::npos)
    return Fail(Errorf("%s --version did not print a version", path.c_str()));
  return text;
}

}  // namespace vorn::platform::esbuild
