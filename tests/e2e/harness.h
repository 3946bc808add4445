// Drives the built vorn binary in temporary projects: run to completion with
// a deadline, or start in the background, watch its output, signal it.
// Every child is reaped; none outlives its test.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vorn::e2e {

using namespace std::chrono_literals;

std::string VornBinary();  // <build>/bin/vorn

// A fresh directory under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file, creating its parent directories.
  void Write(const std::string& rel, const std::string& contents) const;
  std::string Read(const std::string& rel) const;
  bool Exists(const std::string& rel) const;

 private:
  std::string path_;
};

// Every regular file under dir/sub, by its path relative to dir, with its
// contents; empty when sub does not exist.
std::map<std::string, std::string> Tree(const TempDir& dir, const std::string& sub = "");
// The names of such a map, in order.
std::vector<std::string> Names(const std::map<std::string, std::string>& files);

// The real npm packages of tests/fixtures/npm (React, TypeScript, ...), as
// scripts/install-deps installs them; empty when they are not installed.
std::string FixturePackages();

struct Result {
  int status = -1;  // exit status, or 128 + signal number
  std::string out, err;
  bool timedOut = false;
};

struct Options {
  std::string cwd;
  std::optional<std::vector<std::string>> env;  // default: the test's environment
  std::string shellPrefix;                      // e.g. "umask 077;" run through /bin/sh
};

class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args, const Options& opts);
  ~Process();  // SIGKILL and reap if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Out();
  std::string Err();
  // Waits until stdout (or stderr) contains needle, at most `limit`.
  bool WaitForOut(const std::string& needle, std::chrono::milliseconds limit = 10s);
  bool WaitForErr(const std::string& needle, std::chrono::milliseconds limit = 10s);
  // Waits until the predicate over (stdout, stderr) holds, at most `limit`.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(out_, err_); });
  }
  void Signal(int sig);
  // Waits for the exit at most `limit`, then kills it.
  Result Wait(std::chrono::milliseconds limit = 20s);

 private:
  void reap(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  bool timedOut_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

// Runs vorn with args in cwd to completion (killed after `limit`).
Result RunVorn(const std::vector<std::string>& args, const Options& opts, std::chrono::milliseconds limit = 30s);

// Polls `pred` every few milliseconds until it holds, at most `limit`.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s);

// A port nothing listens on right now.
int FreePort();

struct Response {
  int status = 0;  // 0: no answer
  std::string body;
  bool complete = false;  // the body has the length the header promised
};

// GET over HTTP/1.0 on loopback, with a 5 s read limit.
Response Get(int port, const std::string& path);
// The same at an IPv4 or IPv6 address, naming `host` in the Host header.
Response GetAt(const std::string& address, int port, const std::string& path, const std::string& host = "localhost");

// Whether nothing listens on the port (a listener on any address holds it).
bool PortFree(int port);

// A whole file; empty when it cannot be read.
std::string Slurp(const std::string& path);

// The live (not zombie) children of pid, from every thread, with their
// command lines (arguments joined by NUL bytes).
struct Child {
  int pid;
  std::string cmdline;
};
std::vector<Child> Children(pid_t pid);
// Whether pid is a live process (not gone, not a zombie).
bool Alive(int pid);

// Watches, on a thread of its own every 2 ms until stopped, the children of
// pid whose command line contains `mark`: the most alive at once, and every
// one seen.
class ChildWatch {
 public:
  ChildWatch(pid_t pid, std::string mark);
  ~ChildWatch();
  void Stop();
  size_t Most();
  std::set<int> Seen();

 private:
  std::atomic<bool> running_{true};
  std::mutex mu_;
  size_t most_ = 0;
  std::set<int> seen_;
  std::thread thread_;
};

// Names of temporary run modules and their maps (vorn-*) in a directory.
std::vector<std::string> TempModules(const std::string& dir);

// The directory of bun's real binary from deps ("" when not installed), and
// the test's environment with it first on PATH (npm's .bin/bun is only an
// install-script stub).
std::string BunDir();
std::vector<std::string> EnvWithBun();

// Makes dir/node_modules a link to the pinned test packages
// (tests/fixtures/npm, installed by scripts/install-deps); false when they
// are not installed.
bool LinkTestPackages(const TempDir& dir);

}  // namespace vorn::e2e
