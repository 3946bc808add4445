#include "internal/platform/esbuild/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/platform/fspath/fspath.h"

namespace vorn::platform::esbuild {
namespace {

using namespace std::chrono_literals;
using packet::Value;

// Output files travel inside one packet; anything beyond this is a broken
// stream, not a bundle.
constexpr uint32_t kMaxPacket = 1u << 30;
constexpr size_t kStderrKeep = 8192;
constexpr auto kHandshakeLimit = 10s;

// A write to a pipe whose reader died raises SIGPIPE, whose default action
// would end vorn. The signal is blocked in this thread for the write and a
// pending one is taken back, so nothing depends on the process disposition.
bool writeAll(int fd, const std::string& bytes) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  const char* p = bytes.data();
  size_t left = bytes.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) {
        timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
      }
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// The first lines of the child's stderr, enough to show a refusal or the
// head of a panic without its goroutine dump.
std::string stderrHead(const std::string& s) {
  std::string out;
  int lines = 0;
  size_t pos = 0;
  while (pos < s.size() && lines < 12 && out.size() < 2000) {
    size_t nl = s.find('\n', pos);
    std::string line = s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? s.size() : nl + 1;
    if (line.empty()) continue;
    out += "\n    ";
    out += line;
    ++lines;
  }
  return out;
}

std::string describeStatus(const proc::ExitStatus& status) {
  if (status.Exited) return Sprintf("esbuild exited with status %d", status.Code);
  if (status.Signal) return Sprintf("esbuild was ended by signal %d (%s)", status.Signal, strsignal(status.Signal));
  return "esbuild ended";
}

}  // namespace

struct Service::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<Value> result;

  void Fulfil(Result<Value> r) {
    std::lock_guard lock(mu);
    if (done) return;
    result = std::move(r);
    done = true;
    cv.notify_all();
  }
};

Result<std::shared_ptr<Service>> Service::Start(const std::string& binary, const std::string& version,
                                                RequestHandler handler, bool longLived) {
  auto s = Spawn(binary, version, std::move(handler), longLived);
  if (!s) return s;
  if (Error e = (*s)->AwaitVersion()) return Fail(e);
  return s;
}

namespace {

void closeAll(std::initializer_list<int> fds) {
  for (int fd : fds) ::close(fd);
}

// The three pipes of a child: its stdin, stdout and stderr, each with both
// ends close-on-exec (the child gets its ends by dup2).
struct Pipes {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
};

Result<Pipes> openPipes() {
  Pipes p;
  if (::pipe2(p.in, O_CLOEXEC) != 0) return Fail(platform::errors::SystemError("pipe", "", errno));
  if (::pipe2(p.out, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll({p.in[0], p.in[1]});
    return Fail(platform::errors::SystemError("pipe", "", e));
  }
  if (::pipe2(p.err, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll({p.in[0], p.in[1], p.out[0], p.out[1]});
    return Fail(platform::errors::SystemError("pipe", "", e));
  }
  // A rebuild's outputs come back as one packet of many megabytes; a larger
  // pipe carries it in fewer round trips. Without the room (a lowered
  // pipe-max-size) the default size serves.
  (void)::fcntl(p.out[0], F_SETPIPE_SZ, 1 << 20);
  return p;
}

// The esbuild CLI turns its garbage collector off for a one-shot build;
// the service keeps Go's default, which made a first build about twice
// as slow as the CLI's. A child for one build therefore collects only near
// a memory limit. A long-lived child must not: its heap would climb to the
// limit and, for a large project, collect there on every rebuild (a save
// at 5,000 modules took 1.09 s against 0.66 s with GOGC=200). A GOGC or
// GOMEMLIMIT of the user's own is passed on untouched instead.
std::vector<std::string> childEnvironment(bool longLived) {
  std::vector<std::string> env = proc::Environ();
  for (const std::string& e : env)
    if (e.starts_with("GOGC=") || e.starts_with("GOMEMLIMIT=")) return env;
  if (longLived) {
    env.push_back("GOGC=200");
  } else {
    env.push_back("GOGC=off");
    env.push_back("GOMEMLIMIT=512MiB");
  }
  return env;
}

// `binary --service=<version>` on the pipes, not started yet.
proc::Cmd serviceCommand(const std::string& binary, const std::string& version, const Pipes& p, bool longLived) {
  // No --ping: its once-a-second round trip would keep an idle watcher
  // waking up. The service still sees vorn go: its stdin reaches end of input
  // the moment vorn exits, since no other process holds the pipe.
  proc::Cmd child;
  child.Path = binary;
  child.Args = {binary, "--service=" + version};
  child.Opts.Stdin = p.in[0];
  child.Opts.Stdout = p.out[1];
  child.Opts.Stderr = p.err[1];
  // Its own process group, so the terminal's Ctrl-C reaches vorn only and
  // vorn decides when the service ends.
  child.Opts.NewGroup = true;
  child.Opts.Env = childEnvironment(longLived);
  // The end of input above needs vorn's own end to reach the service; a
  // SIGKILL of vorn must not leave it running either (nor a child that
  // shares the pipe, should one ever hold it).
  child.Opts.DeathSignal = SIGTERM;
  return child;
}

}  // namespace

Result<std::shared_ptr<Service>> Service::Spawn(const std::string& binary, const std::string& version,
                                                RequestHandler handler, bool longLived) {
  if (Error e = fspath::CheckExecutable(binary)) return Fail(Errorf("cannot start esbuild: %s", e.Text().c_str()));
  auto pipes = openPipes();
  if (!pipes) return Fail(pipes.error());
  const Pipes& p = *pipes;
  proc::Cmd child = serviceCommand(binary, version, p, longLived);
  Error started = child.Start();
  closeAll({p.in[0], p.out[1], p.err[1]});
  if (started) {
    closeAll({p.in[1], p.out[0], p.err[0]});
    Error why = started.Errno() ? platform::errors::SystemError("spawn", binary, started.Errno()) : started;
    return Fail(Errorf("cannot start esbuild: %s", why.Text().c_str()));
  }

  std::shared_ptr<Service> s(new Service);
  s->binary_ = binary;
  s->version_ = version;
  s->handler_ = std::move(handler);
  s->child_ = std::move(child);
  s->in_ = p.in[1];
  s->out_ = p.out[0];
  s->err_ = p.err[0];
  s->reader_ = std::thread([raw = s.get()] { raw->readLoop(); });
  return s;
}

Error Service::AwaitVersion() {
  std::unique_lock lock(mu_);
  bool answered = cv_.wait_for(lock, kHandshakeLimit, [&] { return versionSeen_ || dead_; });
  if (versionSeen_ && versionError_.empty()) return {};
  std::string why;
  if (!answered) {
    why = Sprintf("esbuild %s did not send its version within %lld s", binary_.c_str(),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kHandshakeLimit).count()));
  } else if (!versionError_.empty()) {
    why = versionError_ + " (" + binary_ + ")";
  } else {
    why = "cannot start esbuild " + binary_ + ": " + deathReason_;
  }
  lock.unlock();
  Stop(0ms);
  return Error(why);
}

Service::~Service() {
  Stop(1s);
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

bool Service::Alive() const {
  {
    std::lock_guard lock(mu_);
    if (dead_) return false;
  }
  // A child that just died may not have been noticed by the reader yet; a
  // build sent to it would fail for nothing.
  return !child_.Done();
}

bool Service::send(const std::string& bytes) {
  std::lock_guard lock(writeMu_);
  if (in_ < 0) return false;
  return writeAll(in_, bytes);
}

Result<Value> Service::Call(const Value& request, std::optional<std::chrono::milliseconds> limit, Expect expect) {
  auto w = std::make_shared<Waiter>();
  uint32_t id;
  bool handshaken, wasDead;
  {
    std::lock_guard lock(mu_);
    handshaken = versionSeen_ && versionError_.empty();
    wasDead = dead_;
    if (wasDead && handshaken) return Fail(Error("The service is no longer running: " + deathReason_));
    id = nextID_;
    nextID_ = (nextID_ + 1) & 0x7fffffff;  // ids are shifted left once on the wire
    pending_[id] = w;
  }
  bool sent = !wasDead && send(packet::Encode(id, true, request));
  // A fresh buffer of megabytes takes its pages one fault at a time while
  // the pipe fills it, which doubles the time to read a rebuild's outputs;
  // its pages are touched here instead, while the child is still building.
  // Dropped again when the call ends, so an idle vorn does not keep it.
  struct Spare {
    Service& s;
    bool made = false;
    ~Spare() {
      if (!made) return;
      std::lock_guard lock(s.mu_);
      s.spare_.reset();
    }
  } spare{*this};
  if (sent && expect == Expect::Outputs) {
    size_t want;
    {
      std::lock_guard lock(mu_);
      want = spare_ ? 0 : lastLarge_ + lastLarge_ / 8;
    }
    if (want > 0) {
      auto buf = std::make_shared<std::string>(want, '\0');
      std::lock_guard lock(mu_);
      spare_ = std::move(buf);
      spare.made = true;
    }
  }
  // A child spawned without waiting gets its first request at once, in the
  // pipe before its version arrives; the version is still checked before
  // any answer is taken.
  if (!handshaken) {
    if (Error e = AwaitVersion()) {
      std::lock_guard l(mu_);
      pending_.erase(id);
      return Fail(e);
    }
  }
  // A failed write means the child is going away; its reader fails the
  // waiter with the reason shortly, so wait a little for that text.
  std::optional<std::chrono::milliseconds> wait = limit;
  if (!sent && (!wait || *wait > 5000ms)) wait = 5000ms;
  std::unique_lock lock(w->mu);
  bool done =
      wait ? w->cv.wait_for(lock, *wait, [&] { return w->done; }) : (w->cv.wait(lock, [&] { return w->done; }), true);
  if (done) return std::move(w->result);
  lock.unlock();
  {
    std::lock_guard l(mu_);
    pending_.erase(id);
  }
  if (!sent) return Fail(Error("The service was stopped: cannot write to esbuild"));
  return Fail(Error("esbuild did not answer in time"));
}

// Packets are read through a staging buffer of this size; a body that does
// not fit is read straight into a buffer of its announced length instead, so
// a rebuild's outputs are copied once, from the pipe into that buffer.
constexpr size_t kStage = 64 * 1024;

// A string of n bytes whose contents are about to be overwritten: the spare
// when it is large enough, else a new one.
std::shared_ptr<std::string> Service::largeBuffer(size_t n) {
  std::shared_ptr<std::string> s;
  {
    std::lock_guard lock(mu_);
    lastLarge_ = n;
    if (spare_ && spare_->size() >= n) s = std::move(spare_);
    spare_.reset();
  }
  if (s) {
    s->resize(n);  // shorter: its pages stay
    return s;
  }
  s = std::make_shared<std::string>();
  s->resize_and_overwrite(n, [](char*, size_t k) { return k; });
  return s;
}

void Service::readLoop() {
  std::string stage;
  stage.reserve(kStage);
  std::shared_ptr<std::string> big;  // a large body being filled, or null
  size_t bigHave = 0;
  bool outOpen = true, errOpen = true, broken = false;
  std::string brokenReason;
  auto stderrDeadline = std::chrono::steady_clock::time_point::max();
  char chunk[65536];
  auto fail = [&](std::string why) {
    broken = true;
    brokenReason = std::move(why);
    signalChild(SIGKILL);
    stage.clear();
    big.reset();
  };
  while (outOpen || errOpen) {
    pollfd fds[2];
    int n = 0;
    int outIdx = -1, errIdx = -1;
    if (outOpen) fds[outIdx = n++] = {out_, POLLIN, 0};
    if (errOpen) fds[errIdx = n++] = {err_, POLLIN, 0};
    int timeout = -1;
    if (!outOpen) {
      // stdout is gone: the child is ending; take what stderr still says,
      // but never wait long for it.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(stderrDeadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      timeout = static_cast<int>(left.count());
    }
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) continue;
    if (outIdx >= 0 && fds[outIdx].revents) {
      ssize_t got;
      if (big) {
        got = ::read(out_, big->data() + bigHave, big->size() - bigHave);
      } else {
        size_t at = stage.size();
        got = ::read(out_, chunk, kStage - at);
        if (got > 0 && !broken) stage.append(chunk, static_cast<size_t>(got));
      }
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        outOpen = false;
        stderrDeadline = std::chrono::steady_clock::now() + 1s;
      } else if (!broken && big) {
        bigHave += static_cast<size_t>(got);
        if (bigHave == big->size()) {
          std::string bad;
          handlePacket(std::move(big), bad);
          big.reset();
          if (!bad.empty()) fail(bad);
        }
      } else if (!broken) {
        size_t used = 0;
        while (stage.size() - used >= 4) {
          uint32_t len = packet::ReadU32(stage.data() + used);
          if (len > kMaxPacket) {
            fail(Sprintf("malformed packet from esbuild (length %u)", len));
            break;
          }
          size_t have = stage.size() - used - 4;
          if (have < len) {
            if (used + 4 + len > kStage) {
              // Too large for the stage: the rest goes straight into its own
              // buffer.
              big = largeBuffer(len);
              std::memcpy(big->data(), stage.data() + used + 4, have);
              bigHave = have;
              used = stage.size();
            }
            break;
          }
          auto body = std::make_shared<std::string>(stage.data() + used + 4, len);
          used += 4 + static_cast<size_t>(len);
          std::string bad;
          handlePacket(std::move(body), bad);
          if (!bad.empty()) {
            fail(bad);
            break;
          }
        }
        if (!broken && used > 0) stage.erase(0, used);
      }
    }
    if (errIdx >= 0 && fds[errIdx].revents) {
      ssize_t got = ::read(err_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        errOpen = false;
      } else {
        std::lock_guard lock(mu_);
        if (stderr_.size() < kStderrKeep)
          stderr_.append(chunk, std::min(static_cast<size_t>(got), kStderrKeep - stderr_.size()));
      }
    }
  }
  proc::ExitStatus status = reap();
  std::string reason;
  {
    std::lock_guard lock(mu_);
    reason = broken ? brokenReason : describeStatus(status);
    reason += stderrHead(stderr_);
  }
  die(reason);
}

void Service::handlePacket(std::shared_ptr<const std::string> buffer, std::string& bad) {
  std::string_view body = *buffer;
  bool first;
  {
    std::lock_guard lock(mu_);
    first = !versionSeen_;
  }
  if (first) {
    // The one packet without header or value: the binary's version.
    std::string got(body.substr(0, 64));
    std::lock_guard lock(mu_);
    versionSeen_ = true;
    if (got != version_)
      versionError_ = Sprintf("Cannot start service: Host version \"%s\" does not match binary version \"%s\"",
                              version_.c_str(), got.c_str());
    cv_.notify_all();
    return;
  }
  auto p = packet::Decode(std::move(buffer));
  if (!p) {
    bad = p.error().Text();
    return;
  }
  if (p->isRequest) {
    Value response = Value::Map();
    if (p->value.GetString("command") != "ping" && handler_) response = handler_(p->value);
    send(packet::Encode(p->id, false, response));
    return;
  }
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(p->id);
    if (it == pending_.end()) return;  // a request we stopped waiting for
    w = std::move(it->second);
    pending_.erase(it);
  }
  w->Fulfil(std::move(p->value));
}

proc::ExitStatus Service::reap() {
  // The child is tearing down its heap; one that does not leave within a
  // second after closing its output is ended.
  if (!child_.WaitFor(1s)) signalChild(SIGKILL);
  return child_.Wait();
}

void Service::die(const std::string& reason) {
  std::map<uint32_t, std::shared_ptr<Waiter>> pending;
  {
    std::lock_guard lock(mu_);
    dead_ = true;
    deathReason_ = reason;
    pending.swap(pending_);
    cv_.notify_all();
  }
  for (auto& [id, w] : pending) w->Fulfil(Fail(Error("The service was stopped: " + reason)));
}

// The whole group the child leads: nothing it started may keep our pipes
// open.
void Service::signalChild(int sig) { child_.SignalGroup(sig); }

void Service::CloseInput() {
  std::lock_guard lock(writeMu_);
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Service::Stop(std::chrono::milliseconds grace) {
  std::lock_guard stop(stopMu_);
  CloseInput();
  {
    std::unique_lock lock(mu_);
    // With stdin closed an idle service leaves at once; a busy one (a live
    // context, a build waiting on a callback) is ended by signal.
    if (!cv_.wait_for(lock, grace, [&] { return dead_; })) {
      lock.unlock();
      signalChild(SIGTERM);
      lock.lock();
      if (!cv_.wait_for(lock, 1s, [&] { return dead_; })) {
        lock.unlock();
        signalChild(SIGKILL);
      }
    }
  }
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

}  // namespace vorn::platform::esbuild
