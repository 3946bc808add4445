#include "internal/platform/signals/signals.h"

#include <pthread.h>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

namespace vorn::platform::signals {
namespace {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool subscribed = false;  // a Wait has registered the one-slot queue
  int pending = 0;          // the queue's slot; 0 when empty
  long nextID = 1;
  std::map<long, std::function<void(int)>> interceptors;
};

State& state() {
  static State* s = new State;  // never destroyed: the dispatcher outlives main
  return *s;
}

void dispatch(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    State& s = state();
    std::map<long, std::function<void(int)>> fns;
    bool handled;
    {
      std::lock_guard lock(s.mu);
      fns = s.interceptors;
      handled = s.subscribed || !fns.empty();
      if (s.subscribed && s.pending == 0) s.pending = sig;  // one slot: extra signals drop
    }
    if (!handled) {
      // Nobody asked for it: the default action, which ends the process.
      std::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(sig);
      continue;
    }
    for (auto& [id, fn] : fns) fn(sig);
    s.cv.notify_all();
  }
}

}  // namespace

void Setup() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal sends SIGHUP: it must end vorn as SIGTERM does, with
  // the script stopped and the temporary module removed. A SIGHUP that was
  // ignored when vorn started (nohup) stays ignored.
  struct sigaction hup {};
  if (sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN) sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(dispatch, set).detach();
}

void Subscribe() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.subscribed = true;
}

int Wait() {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.subscribed = true;
  s.cv.wait(lock, [&] { return s.pending != 0; });
  int sig = s.pending;
  s.pending = 0;
  return sig;
}

Interceptor::Interceptor(std::function<void(int)> fn) {
  State& s = state();
  std::lock_guard lock(s.mu);
  id_ = s.nextID++;
  s.interceptors[id_] = std::move(fn);
}

Interceptor::~Interceptor() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.interceptors.erase(id_);
}

}  // namespace vorn::platform::signals
