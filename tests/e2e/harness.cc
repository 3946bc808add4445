/*
 * Starts vorn as a child process in a throwaway project directory and lets a test watch it from
 * outside: its output streams, its files, its HTTP answers and its entries in /proc. A Process
 * spawns the child, and two reader threads append its streams to strings under a mutex, waking the
 * waiters at each chunk. Wait reaps the child before joining the readers, so a Result holds
 * everything written up to the closing of the pipes. Lookups report absence as a plain value, such
 * as an empty string or status 0, so they can be polled through Eventually.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vorn::e2e {

std::string VornBinary() { return std::string(VORN_BINARY_DIR) + "/bin/vorn"; }

// An empty TMPDIR counts as unset. mkdtemp fills in the X's inside tmpl itself, and canonical then
// resolves symlinks, so Path() can be compared with paths that a child reports in resolved form.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vorn-e2e-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(tmpl).string();
}

TempDir::~TempDir() {
  // Errors go into ec because a destructor must not throw.
  std::error_code ec;
  // Make everything removable again first: tests take permissions away.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// Truncates and rewrites the file in place rather than renaming a finished one over it, so a
// concurrent reader can meet it empty or half written. Missing parent directories are created.
void TempDir::Write(const std::string& rel, const std::string& contents) const {
  std::filesystem::path p = *this / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << contents;
}

// A missing file reads as "", the same as an empty one; Exists tells them apart.
std::string TempDir::Read(const std::string& rel) const {
  std::ifstream f(*this / rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool TempDir::Exists(const std::string& rel) const {
  struct stat st;
  return ::lstat((*this / rel).c_str(), &st) == 0;
}

// Keys are relative to the project root, not to sub: for sub "public" a key looks like
// "public/index.js". A missing sub gives an empty map.
std::map<std::string, std::string> Tree(const TempDir& dir, const std::string& sub) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  fs::path root = dir.Path();
  if (!fs::exists(root / sub)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root / sub))
    if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = dir.Read(fs::relative(e.path(), root));
  return files;
}

std::vector<std::string> Names(const std::map<std::string, std::string>& files) {
  std::vector<std::string> out;
  for (const auto& [name, _] : files) out.push_back(name);
  return out;
}

std::string FixturePackages() {
  std::string dir = std::string(VORN_SOURCE_DIR) + "/tests/fixtures/npm/node_modules";
  struct stat st;
  return ::stat((dir + "/.vorn-installed-lock").c_str(), &st) == 0 ? dir : "";
}

Process::Process(const std::string& program, const std::vector<std::string>& args, const Options& opts) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the spawned program. The dup2 copies at 1
  // and 2 lose the flag and stay open. A stray write end held elsewhere would keep the readers
  // from seeing end of file.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  std::vector<std::string> argv;
  if (!opts.shellPrefix.empty()) {
    // The shell receives program as $0 and args as "$@", so nothing needs quoting. exec replaces
    // the shell under the same pid, so Signal reaches the program, while limits and ignored
    // signals set by the prefix carry over.
    std::string cmd = opts.shellPrefix + " exec \"$0\" \"$@\"";
    argv = {"/bin/sh", "-c", cmd, program};
  } else {
    argv = {program};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers refer into argv's strings, so argv must not change from here until the spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  std::vector<std::string> envStore;
  std::vector<char*> cenv;
  char** envp = environ;
  // A given env replaces the whole environment; nothing is merged from the test's own.
  if (opts.env) {
    envStore = *opts.env;
    for (auto& e : envStore) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    envp = cenv.data();
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and default dispositions keep the child from inheriting signals that the test
  // runner blocks or ignores, which would make a SIGINT or SIGTERM sent by a test go unnoticed.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = ::posix_spawn(&pid_, argv[0].c_str(), &fa, &attr, cargv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // posix_spawn returns the error number instead of setting errno. The readers have not started
  // yet, so the read ends are closed here.
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  auto reader = [this](int fd, std::string* into) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // The lock is taken after the blocking read, so Out and Err stay available while the child
      // is silent.
      std::lock_guard lock(mu_);
      into->append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
  };
  outReader_ = std::thread(reader, outPipe[0], &out_);
  errReader_ = std::thread(reader, errPipe[0], &err_);
}

// The readers use this object's members, so they must be joined before those are destroyed.
// Killing the child first closes its ends of the pipes.
Process::~Process() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    reap(5s);
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

std::string Process::Out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Err() {
  std::lock_guard lock(mu_);
  return err_;
}

bool Process::WaitForOut(const std::string& needle, std::chrono::milliseconds limit) {
  return WaitFor([&](const std::string& o, const std::string&) { return o.find(needle) != std::string::npos; }, limit);
}

bool Process::WaitForErr(const std::string& needle, std::chrono::milliseconds limit) {
  return WaitFor([&](const std::string&, const std::string& e) { return e.find(needle) != std::string::npos; }, limit);
}

void Process::Signal(int sig) {
  // Once reaped, the pid may belong to another process, so no signal is sent.
  if (!reaped_) ::kill(pid_, sig);
}

// Polls until the child is collected. Past the limit it records the timeout, sends SIGKILL and
// keeps polling, so a timed-out child is still reaped.
void Process::reap(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported the shell's way: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      reaped_ = true;
      return;
    }
    // waitpid has no such child to give; status_ keeps the value it had.
    if (r < 0 && errno != EINTR) {
      reaped_ = true;
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut_ = true;
      ::kill(pid_, SIGKILL);
      deadline = std::chrono::steady_clock::now() + 5s;
    }
    std::this_thread::sleep_for(5ms);
  }
}

Result Process::Wait(std::chrono::milliseconds limit) {
  if (!reaped_) reap(limit);
  // The pipes close when the child and anything that inherited them are gone.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  Result r;
  r.status = status_;
  r.timedOut = timedOut_;
  std::lock_guard lock(mu_);
  r.out = out_;
  r.err = err_;
  return r;
}

Result RunVorn(const std::vector<std::string>& args, const Options& opts, std::chrono::milliseconds limit) {
  Process p(VornBinary(), args, opts);
  return p.Wait(limit);
}

// pred runs at least once, even with a zero limit, and the limit is checked only between calls, so
// a slow pred can overrun it.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Binding to port 0 makes the kernel pick a port. It is not reserved after the close, and two
// calls may return the same one. Failure gives 0.
int FreePort() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  int port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin6_port);
  close(fd);
  return port;
}

Response Get(int port, const std::string& path) { return GetAt("127.0.0.1", port, path); }

// Takes a numeric IPv4 or IPv6 address, with no name lookup. Status stays 0 when nothing answers
// with HTTP, which is how tests recognise a closed port.
Response GetAt(const std::string& address, int port, const std::string& path, const std::string& host) {
  Response r;
  sockaddr_storage a{};
  socklen_t alen = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&a); inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    alen = sizeof *v4;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
             inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    alen = sizeof *v6;
  } else {
    return r;
  }
  int fd = socket(a.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return r;
  // A server silent for five seconds makes read fail, which ends the loop with whatever has
  // arrived.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // HTTP/1.0 without keep-alive has the server close the connection after the response, so reading
  // to end of file collects it all.
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  std::string all;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), alen) == 0 && write(fd, req.data(), req.size()) >= 0) {
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, n);
  }
  close(fd);
  if (all.rfind("HTTP/1.", 0) != 0 || all.size() < 12) return r;
  // In "HTTP/1.1 200 OK" the code occupies positions 9 to 11, hence the minimum of 12 characters
  // above.
  r.status = std::stoi(all.substr(9, 3));
  auto split = all.find("\r\n\r\n");
  if (split == std::string::npos) return r;
  r.body = all.substr(split + 4);
  std::string head = all.substr(0, split);
  auto cl = head.find("Content-Length: ");
  // A response without a Content-Length header in this exact spelling is never complete; a body
  // cut short fails the size comparison.
  r.complete = cl != std::string::npos && std::stoul(head.substr(cl + 16)) == r.body.size();
  return r;
}

bool PortFree(int port) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  int on = 1;
  // Connections of earlier requests may linger in TIME_WAIT; only a
  // listener counts.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(port);
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Alive(int pid) {
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  // The process name may itself contain parentheses, so the last one is sought. In "42 (esbuild) S
  // 1" it is at 11 and the state at 13. A zombie, Z, counts as dead.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The kernel lists children under the thread that created them, so every task is walked.
// Grandchildren are not included.
std::vector<Child> Children(pid_t pid) {
  std::vector<Child> out;
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* tasks = opendir(base.c_str())) {
    while (dirent* t = readdir(tasks)) {
      if (t->d_name[0] == '.') continue;
      std::istringstream kids(Slurp(base + "/" + t->d_name + "/children"));
      for (int kid; kids >> kid;) {
        if (Alive(kid)) out.push_back({kid, Slurp("/proc/" + std::to_string(kid) + "/cmdline")});
      }
    }
    closedir(tasks);
  }
  return out;
}

// Samples about every 2 ms, so a child that lives shorter than that can be missed. most_ is the
// highest number of matches in one sample, while seen_ gathers pids over the whole run.
ChildWatch::ChildWatch(pid_t pid, std::string mark) {
  thread_ = std::thread([this, pid, mark] {
    while (running_) {
      size_t now = 0;
      {
        std::lock_guard lock(mu_);
        for (const Child& c : Children(pid)) {
          if (c.cmdline.find(mark) == std::string::npos) continue;
          now++;
          seen_.insert(c.pid);
        }
        if (now > most_) most_ = now;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
}

ChildWatch::~ChildWatch() { Stop(); }

// Can be called repeatedly: the destructor calls it again after an explicit Stop, and joinable is
// false by then.
void ChildWatch::Stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

size_t ChildWatch::Most() {
  std::lock_guard lock(mu_);
  return most_;
}

std::set<int> ChildWatch::Seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<std::string> TempModules(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind("vorn-", 0) == 0) out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

std::string BunDir() {
  for (const char* arch : {"x64", "aarch64"}) {
    std::string d = std::string(VORN_SOURCE_DIR) + "/deps/node_modules/@oven/bun-linux-" + arch + "/bin";
    if (access((d + "/bun").c_str(), X_OK) == 0) return d;
  }
  return "";
}

std::vector<std::string> EnvWithBun() {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string s = *e;
    // The bun directory goes in front, so its bun is found before any other on the PATH.
    if (s.rfind("PATH=", 0) == 0) s = "PATH=" + BunDir() + ":" + s.substr(5);
    env.push_back(s);
  }
  return env;
}

// Returns false when the fixtures are not installed or node_modules already exists. The packages
// are linked, not copied, so a write below node_modules changes the shared fixtures.
bool LinkTestPackages(const TempDir& dir) {
  std::string packages = std::string(VORN_SOURCE_DIR) + "/tests/fixtures/npm/node_modules";
  if (access((packages + "/.vorn-installed-lock").c_str(), R_OK) != 0) return false;
  return symlink(packages.c_str(), (dir / "node_modules").c_str()) == 0;
}

}  // namespace vorn::e2e
