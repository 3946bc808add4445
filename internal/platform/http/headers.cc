#include <strings.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>

#include "internal/platform/http/http.h"

namespace vorn::platform::http {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (sameName(f.first, name)) return f.second;
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (sameName(f.first, name)) out.push_back(f.second);
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (sameName(f.first, name)) return true;
  return false;
}

std::string StatusText(int status) {
  auto s = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (s.empty() || s == "<unknown-status>") return "status code " + std::to_string(status);
  return std::string(s.data(), s.size());
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

// ---- ResponseRecorder ------------------------------------------------------

void ResponseRecorder::WriteHeader(int status) {
  std::lock_guard lock(mu_);
  if (status_ == 0) status_ = status;
}

Error ResponseRecorder::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (status_ == 0) status_ = 200;
  body_.append(data);
  return {};
}

Error ResponseRecorder::WriteFile(std::shared_ptr<File> file, uint64_t offset, uint64_t length) {
  std::string buf(length, '\0');
  ssize_t n = ::pread(file->Fd(), buf.data(), length, static_cast<off_t>(offset));
  if (n < 0) return errors::SystemError("read", "", errno);
  buf.resize(static_cast<size_t>(n));
  return Write(buf);
}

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
    if (done_) return;
    done_ = true;
    fns.swap(onDone_);
  }
  for (auto& fn : fns) fn();
}

int ResponseRecorder::Status() const {
  std::lock_guard lock(mu_);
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
