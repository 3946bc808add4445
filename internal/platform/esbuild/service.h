// One esbuild service child: spawning, the version handshake, the reader
// thread, request/response multiplexing and shutdown. Private to this folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/platform/errors/errors.h"
#include "internal/platform/esbuild/packet.h"
#include "internal/platform/proc/proc.h"

namespace vorn::platform::esbuild {

// Threads: Call from any thread (writeMu_ sends whole packets, mu_ guards
// the pending table and the child's state); the reader thread takes answers
// and runs the handler; Stop is serialised by stopMu_.
class Service {
 public:
  // Answers a request of the service (ping excluded); runs on the reader
  // thread and must be quick.
  // The handler may move large fields (output contents) out of the request.
  using RequestHandler = std::function<packet::Value(packet::Value& request)>;

  // Spawns `binary --service=<version>` and waits (bounded) for its
  // version packet: Spawn, then AwaitVersion.
  static Result<std::shared_ptr<Service>> Start(const std::string& binary, const std::string& version,
                                                RequestHandler handler, bool longLived = false);
  // Spawns without waiting, so that the child's start overlaps the caller's
  // work. The first Call sends its request at once and then awaits the
  // version (bounded) before it takes an answer.
  static Result<std::shared_ptr<Service>> Spawn(const std::string& binary, const std::string& version,
                                                RequestHandler handler, bool longLived = false);
  // Waits (bounded) for the version packet; on any failure the child has
  // been stopped and the error says why.
  Error AwaitVersion();
  ~Service();

  // Sends a request and waits for its response (at most `limit` when set).
  // Fails when the child dies or has died. A build's request says it
  // expects outputs: while the child builds, a buffer the size of the last
  // large packet is made ready for them (see readLoop).
  enum class Expect { Small, Outputs };
  Result<packet::Value> Call(const packet::Value& request,
                             std::optional<std::chrono::milliseconds> limit = std::nullopt,
                             Expect expect = Expect::Small);

  bool Alive() const;
  pid_t Pid() const { return child_.Pid(); }

  // Closes stdin, waits `grace` for the child to leave, then SIGTERM, then
  // SIGKILL; reaps it and joins the reader. Idempotent.
  void Stop(std::chrono::milliseconds grace);

  // Closes stdin and returns: an idle service leaves by itself on end of
  // input. For process exit, which then need not wait while the kernel tears
  // down the child's large heap.
  void CloseInput();

 private:
  Service() = default;
  struct Waiter;

  void readLoop();
  std::shared_ptr<std::string> largeBuffer(size_t n);
  void handlePacket(std::shared_ptr<const std::string> body, std::string& bad);
  proc::ExitStatus reap();
  void die(const std::string& reason);
  bool send(const std::string& bytes);
  void signalChild(int sig);

  std::string binary_, version_;
  RequestHandler handler_;
  proc::Cmd child_;
  int in_ = -1, out_ = -1, err_ = -1;
  std::thread reader_;

  std::mutex stopMu_;
  std::mutex writeMu_;  // one writer at a time, whole packets

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool versionSeen_ = false;
  std::string versionError_;
  bool dead_ = false;
  bool stopping_ = false;
  std::string deathReason_;
  uint32_t nextID_ = 0;
  std::map<uint32_t, std::shared_ptr<Waiter>> pending_;
  std::string stderr_;  // the head of the child's stderr, for death reports
  // The length of the last packet read into a buffer of its own, and a
  // buffer of about that size whose pages are already in memory, ready for
  // the next one (taken by the reader, dropped when the call ends unused).
  size_t lastLarge_ = 0;
  std::shared_ptr<std::string> spare_;
};

}  // namespace vorn::platform::esbuild
