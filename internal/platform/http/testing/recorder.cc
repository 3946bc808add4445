// ResponseRecorder: a ResponseWriter that keeps everything, for handler tests.
#include <unistd.h>

#include <cerrno>

#include "internal/platform/http/testing/testing.h"

namespace vorn::platform::http {

void ResponseRecorder::WriteHeader(int status) {
  std::lock_guard lock(mu_);
  // The first status wins and later ones are ignored; 0 means that none has been set.
  if (status_ == 0) status_ = status;
}

Error ResponseRecorder::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (status_ == 0) status_ = 200;
  body_.append(data);
  return {};
}

Error ResponseRecorder::WriteFile(std::shared_ptr<File> file, uint64_t offset, uint64_t length) {
  // The buffer has the full requested length and is cut to what pread returned, so a range past
  // the end of the file records fewer bytes. mu_ is not held here because Write takes it, and it
  // is not recursive.
  std::string buf(length, '\0');
  ssize_t n = ::pread(file->Fd(), buf.data(), length, static_cast<off_t>(offset));
  if (n < 0) return errors::SystemError("read", "", errno);
  buf.resize(static_cast<size_t>(n));
  return Write(buf);
}

// The owner is not needed, as Write copies the bytes before it returns.
Error ResponseRecorder::WriteShared(std::shared_ptr<const std::string>, std::string_view data) { return Write(data); }

Error ResponseRecorder::Flush() {
  std::lock_guard lock(mu_);
  if (status_ == 0) status_ = 200;
  ++flushes_;
  return {};
}

std::shared_ptr<ResponseWriter> ResponseRecorder::Retain() {
  std::lock_guard lock(mu_);
  retained_ = true;
  // The recorder outlives the handler in tests; the handle does not own it.
  return std::shared_ptr<ResponseWriter>(std::shared_ptr<ResponseWriter>{}, this);
}

void ResponseRecorder::OnDone(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (done_) {
    // The callback runs without the lock, so it may call back into the recorder without deadlock.
    lock.unlock();
    fn();
    return;
  }
  onDone_.push_back(std::move(fn));
}

void ResponseRecorder::Close() { Hangup(); }

void ResponseRecorder::Hangup() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    // A second Hangup or Close stops here, so each callback runs once. The list is swapped out
    // under the lock and run after it is released; an OnDone that comes later sees done_ and runs
    // its callback itself.
    if (done_) return;
    done_ = true;
    fns.swap(onDone_);
  }
  for (auto& fn : fns) fn();
}

int ResponseRecorder::Status() const {
  std::lock_guard lock(mu_);
  // A handler that set no status and wrote nothing reads as 200, the same default that Write and
  // Flush store.
  return status_ == 0 ? 200 : status_;
}

std::string ResponseRecorder::Body() const {
  std::lock_guard lock(mu_);
  return body_;
}

Headers ResponseRecorder::HeaderSnapshot() const {
  std::lock_guard lock(mu_);
  return header_;
}

int ResponseRecorder::Flushes() const {
  std::lock_guard lock(mu_);
  return flushes_;
}

bool ResponseRecorder::Retained() const {
  std::lock_guard lock(mu_);
  return retained_;
}

}  // namespace vorn::platform::http
