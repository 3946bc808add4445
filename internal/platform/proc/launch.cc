#include "internal/platform/proc/launch.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vorn::platform::proc::detail {
namespace {

// Every fork with a death signal happens on this thread. It is started on
// first use and never ends, so the signal comes only when vorn itself ends.
class Launcher {
 public:
  static Launcher& get() {
    static Launcher* l = new Launcher;  // never destroyed: it outlives main
    return *l;
  }
  // Runs job on the launcher thread and waits for it.
  void run(const std::function<void()>& job) {
    std::unique_lock lock(mu_);
    bool done = false;
    jobs_.push_back([&] {
      job();
      std::lock_guard l(mu_);
      done = true;
      cv_.notify_all();
    });
    cv_.notify_all();
    cv_.wait(lock, [&] { return done; });
  }

 private:
  Launcher() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// The child's way out before exec: its errno to the parent, then status
// 127.
[[noreturn]] void failChild(int report, int err) {
  while (write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  _exit(127);
}

void closeFrom(int lowest, int keep) {
  // close_range is there from Linux 5.9; before it, every possible
  // descriptor one by one.
  bool closed = keep <= lowest || close_range(lowest, keep - 1, 0) == 0;
  if (closed && close_range(keep + 1, ~0U, 0) == 0) return;
  rlimit rl{};
  int top = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 ? static_cast<int>(rl.rlim_cur) : 65536;
  for (int fd = lowest; fd < top; fd++)
    if (fd != keep) close(fd);
}

// The child, forked or sharing vorn's memory: async-signal-safe calls only,
// and no writes but to its own stack (and errno).
[[noreturn]] void child(const ForkSpec& s, pid_t parent, int report) {
  // The report pipe must survive the descriptor moves below.
  if (report < 3) report = fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (s.deathSignal != 0) {
    if (prctl(PR_SET_PDEATHSIG, s.deathSignal) != 0) failChild(report, errno);
    // vorn died before the call above took effect: nobody would send the
    // signal, so the program is not started at all.
    if (getppid() != parent) _exit(127);
  }
  if (s.newGroup && setpgid(0, 0) != 0) failChild(report, errno);
  for (int target = 0; target < 3; target++) {
    int from = s.from[target];
    if (from == target) continue;
    if (from < 0) {
      from = open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (from < 0) failChild(report, errno);
    }
    if (dup2(from, target) < 0) failChild(report, errno);
    if (s.from[target] < 0 && from != target) close(from);
  }
  closeFrom(3, report);
  // Dispositions to their defaults, then an empty mask: vorn blocks its
  // shutdown signals and ignores SIGPIPE.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig == SIGKILL || sig == SIGSTOP || (sig == SIGHUP && s.keepHangupIgnored)) continue;
    sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(s.path, s.argv, s.envp);
  failChild(report, errno);
}

// Sanitizers intercept the calls the child makes and keep state in memory
// a CLONE_VM child would share; under them the child is a plain fork.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSharedSpawn = false;
#else
constexpr bool kSharedSpawn = true;
#endif

struct ChildArgs {
  const ForkSpec* spec;
  pid_t parent;
  int report;
};

int childEntry(void* a) {
  auto* c = static_cast<ChildArgs*>(a);
  child(*c->spec, c->parent, c->report);
}

// The child as posix_spawn makes it: in vorn's memory, on a stack of its
// own, vorn's thread paused until the exec. A fork would copy the page
// tables and leave every page vorn writes afterwards to a copy-on-write
// fault. All signals are blocked around the clone, so that no handler of
// vorn's runs in the child before it resets them.
pid_t spawnShared(const ForkSpec& spec, pid_t parent, int report) {
  constexpr size_t kStack = 64 * 1024;
  // One stack per spawning thread (the main thread and the launcher spawn
  // side by side): the thread is paused while its child runs on it.
  thread_local void* stack = [] {
    void* p = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }();
  if (!stack) return fork();
  ChildArgs args{&spec, parent, report};
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t p = clone(childEntry, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return p;
}

}  // namespace

int ForkExec(const ForkSpec& spec, pid_t* pid) {
  int result = 0;
  auto job = [&] {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
      result = errno;
      return;
    }
    pid_t parent = getpid();
    pid_t p = kSharedSpawn ? spawnShared(spec, parent, report[1]) : fork();
    if (p == 0) child(spec, parent, report[1]);
    int forkErr = errno;
    close(report[1]);
    if (p < 0) {
      close(report[0]);
      result = forkErr;
      return;
    }
    // End of input at exec (the pipe is close-on-exec), or the child's errno.
    int err = 0;
    ssize_t n;
    while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
      while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
      }
      result = err;
      return;
    }
    *pid = p;
  };
  // The main thread lives as long as vorn too (a restart in place stops the
  // children first): it starts its children itself, without the two
  // hand-offs to the launcher and back.
  if (gettid() == getpid())
    job();
  else
    Launcher::get().run(job);
  return result;
}

}  // namespace vorn::platform::proc::detail
