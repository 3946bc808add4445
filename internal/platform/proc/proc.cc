#include "internal/platform/proc/proc.h"

#include "internal/platform/proc/launch.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace vorn::platform::proc {

struct Cmd::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  pid_t pid = 0;
  bool done = false;  // reaped; from then on the pid may belong to another process
  ExitStatus status;
  std::function<void()> onExit;
  bool group = false;  // leads a process group of its own
};

namespace {

// Quotes like Go's strconv.Quote, so names read the same as in Go tools'
// messages: escapes for quotes, backslashes, control and invalid bytes.
std::string quote(const std::string& s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += Sprintf("\\x%02x", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    // One UTF-8 sequence, checked for length, continuation bytes, overlong
    // forms, surrogates and range.
    int n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    char32_t r = n == 4 ? c & 0x07 : n == 3 ? c & 0x0f : c & 0x1f;
    bool ok = n > 0 && i + n <= s.size();
    for (int k = 1; ok && k < n; k++) {
      unsigned char cc = s[i + k];
      ok = (cc & 0xc0) == 0x80;
      r = (r << 6) | (cc & 0x3f);
    }
    if (ok) {
      static const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = r >= minimum[n] && r <= 0x10ffff && !(r >= 0xd800 && r <= 0xdfff);
    }
    if (!ok) {
      out += Sprintf("\\x%02x", c);
      i++;
    } else if (r < 0xa0) {
      out += Sprintf("\\u%04x", static_cast<unsigned>(r));  // C1 controls
      i += n;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out + "\"";
}

Error execError(const std::string& name, const std::string& reason) {
  return Error("exec: " + quote(name) + ": " + reason);
}

// Empty on success, else the reason the file cannot be executed.
std::string findExecutable(const std::string& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return errors::SystemError("stat", file, errno).Text();
  if (S_ISDIR(st.st_mode)) return errors::ErrnoText(EISDIR);
  if (faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return "";
  int err = errno;
  // Some sandboxes refuse the check itself; the mode bits then decide.
  if ((err == ENOSYS || err == EPERM) && (st.st_mode & 0111) != 0) return "";
  return errors::ErrnoText(err);
}

}  // namespace

Result<std::string> LookPath(const std::string& file) {
  if (file.find('/') != std::string::npos) {
    std::string why = findExecutable(file);
    if (!why.empty()) return Fail(execError(file, why));
    return file;
  }
  const char* env = getenv("PATH");
  std::string path = env ? env : "";
  // An unset or empty PATH lists no directory at all; inside a list an empty
  // element is the current directory, as in the shell.
  if (!path.empty()) {
    size_t start = 0;
    for (;;) {
      size_t end = path.find(':', start);
      std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (dir.empty()) dir = ".";
      std::string candidate = dir == "." ? file : dir + (dir.back() == '/' ? "" : "/") + file;
      if (findExecutable(candidate).empty()) {
        // The first match is the one a shell would run; when it lies in a
        // relative directory it is refused rather than passed over.
        if (candidate[0] != '/') return Fail(execError(file, ErrDot));
        return candidate;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return Fail(execError(file, ErrNotFound));
}

Cmd Command(std::string name, std::vector<std::string> args) {
  Cmd c;
  c.Path = name;
  c.Args.reserve(args.size() + 1);
  c.Args.push_back(name);
  for (auto& a : args) c.Args.push_back(std::move(a));
  if (!name.empty() && name.find('/') == std::string::npos) {
    auto found = LookPath(name);
    if (found) {
      c.Path = *found;
    } else {
      c.lookErr_ = found.error();
    }
  }
  return c;
}

namespace {

void waitChild(std::shared_ptr<Cmd::State> s) {
  // Wait without reaping first: the zombie keeps the pid reserved while
  // Signal may still be sending to it under the lock.
  siginfo_t info{};
  while (waitid(P_PID, s->pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::function<void()> onExit;
  {
    std::lock_guard lock(s->mu);
    int status = 0;
    pid_t r;
    do {
      r = waitpid(s->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == s->pid) {
      if (WIFEXITED(status)) {
        s->status.Exited = true;
        s->status.Code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        s->status.Signal = WTERMSIG(status);
      }
    }
    s->done = true;
    onExit = std::move(s->onExit);
  }
  s->cv.notify_all();
  if (onExit) onExit();
}

}  // namespace

namespace {

// Where the child's descriptor `target` comes from.
void redirect(posix_spawn_file_actions_t* actions, int from, int target, int mode) {
  if (from == DevNull)
    posix_spawn_file_actions_addopen(actions, target, "/dev/null", mode, 0);
  else if (from != target)
    posix_spawn_file_actions_adddup2(actions, from, target);
}

}  // namespace

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void Setenv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void Unsetenv(const std::string& name) { ::unsetenv(name.c_str()); }

namespace {

// A SIGHUP that vorn ignores was ignored when it started (nohup; vorn
// takes it itself otherwise): the child keeps it ignored, or closing the
// terminal would end the script that nohup was to keep running.
bool hangupIgnored() {
  struct sigaction sa {};
  return sigaction(SIGHUP, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}

// The child by posix_spawn: glibc runs it in a vfork-like clone and reports
// a failed exec (and a failed file action) through its result.
int spawn(const std::string& path, char* const* argv, char* const* envp, const Options& o, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  redirect(&actions, o.Stdin, 0, O_RDONLY);
  redirect(&actions, o.Stdout, 1, O_WRONLY);
  redirect(&actions, o.Stderr, 2, O_WRONLY);
  // Descriptors other parts of vorn hold (the bundler's pipes, watches,
  // sockets) are none of the child's business, whatever their flags.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // vorn blocks SIGINT/SIGTERM/SIGHUP in every thread and ignores SIGPIPE;
  // the child must start with neither.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (hangupIgnored()) sigdelset(&all, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.NewGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  int err = posix_spawn(pid, path.c_str(), &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return err;
}

}  // namespace

Error Cmd::Start() {
  if (state_) return Error("exec: already started");
  if (lookErr_) return lookErr_;
  if (Path.empty()) return Error("exec: no command");

  std::vector<char*> argv;
  argv.reserve(Args.size() + 1);
  for (auto& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  if (Opts.Env) {
    env.reserve(Opts.Env->size() + 1);
    for (auto& e : *Opts.Env) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }
  char* const* envp = Opts.Env ? env.data() : environ;

  auto s = std::make_shared<State>();
  s->onExit = OnExit;
  s->group = Opts.NewGroup;
  pid_t pid = 0;
  int err;
  if (Opts.DeathSignal != 0) {
    // posix_spawn cannot set a parent-death signal.
    detail::ForkSpec spec;
    spec.path = Path.c_str();
    spec.argv = argv.data();
    spec.envp = envp;
    spec.from[0] = Opts.Stdin, spec.from[1] = Opts.Stdout, spec.from[2] = Opts.Stderr;
    spec.newGroup = Opts.NewGroup;
    spec.deathSignal = Opts.DeathSignal;
    spec.keepHangupIgnored = hangupIgnored();
    err = detail::ForkExec(spec, &pid);
  } else {
    err = spawn(Path, argv.data(), envp, Opts, &pid);
  }
  if (err != 0) return errors::SystemError("fork/exec", Path, err);
  s->pid = pid;
  try {
    std::thread(waitChild, s).detach();
  } catch (const std::system_error& e) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Errorf("exec: cannot wait for %s: %s", Path.c_str(), e.what());
  }
  state_ = std::move(s);
  return Error();
}

pid_t Cmd::Pid() const { return state_ ? state_->pid : 0; }

bool Cmd::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

ExitStatus Cmd::Wait() const {
  if (!state_) return {};
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
  return state_->status;
}

bool Cmd::WaitFor(std::chrono::milliseconds limit) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->done; });
}

void Cmd::Signal(int sig) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (!state_->done) kill(state_->pid, sig);
}

void Cmd::SignalGroup(int sig) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  // Until the leader is reaped its pid, and so the group id, is ours.
  if (!state_->done) kill(state_->group ? -state_->pid : state_->pid, sig);
}

void Cmd::Stop(std::chrono::milliseconds grace) const {
  if (!state_) return;
  Signal(SIGTERM);
  if (WaitFor(grace)) return;
  Signal(SIGKILL);
  Wait();
}

Result<Output> OutputOf(Cmd cmd, std::chrono::milliseconds limit) {
  constexpr size_t kKeep = 64 * 1024;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(errors::SystemError("pipe", "", errno));
  cmd.Opts.Stdout = fds[1];
  Error err = cmd.Start();
  ::close(fds[1]);
  if (err) {
    ::close(fds[0]);
    return Fail(err);
  }
  Output out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.Stdout.size() < kKeep) out.Stdout.append(buf, std::min(static_cast<size_t>(n), kKeep - out.Stdout.size()));
  }
  ::close(fds[0]);
  // Output closed: the child is ending; one that closed it early and lingers
  // still gets only what is left of the bound.
  if (!timedOut) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    timedOut = !cmd.WaitFor(std::max(left, std::chrono::milliseconds(0)));
  }
  if (timedOut) {
    cmd.Signal(SIGKILL);
    cmd.Wait();
    return Fail(Error(Sprintf("%s did not end within %lld ms", cmd.Path.c_str(), static_cast<long long>(limit.count())),
                      errors::Kind::Timeout));
  }
  out.Status = cmd.Wait();
  return out;
}

const char* SignalAbbrev(int sig) { return sigabbrev_np(sig); }

void KeepLargeBuffersMapped() {
  // Each rebuild moves megabytes of outputs through one buffer. glibc raises
  // its mmap threshold to the size of the first such buffer it frees, after
  // which every later one comes from the heap and its pages stay with the
  // process: serving N=5000 grew from 17 to 42 MB over five rebuilds. A
  // fixed threshold keeps large buffers mapped, and returned when freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

}  // namespace vorn::platform::proc
