// Failures as values. An Error carries a text; wrapping an error under a
// context gives "context: cause". A default-constructed Error means success.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vorn::platform::errors {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  // True when this value holds a failure.
  explicit operator bool() const { return failed_; }
  const std::string& Text() const { return text_; }

  // "context: <this text>".
  Error Wrap(std::string_view context) const;

 private:
  bool failed_ = false;
  std::string text_;
};

// printf-style construction of an error text.
Error Errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text of a failed system call in the form users of Go tools know:
// "<op> <path>: <reason>", the reason being strerror with a lower-case first
// letter ("open /a/b: no such file or directory"). An empty path gives
// "<op>: <reason>".
Error SystemError(std::string_view op, std::string_view path, int err);

// strerror(err) with its first letter in lower case.
std::string ErrnoText(int err);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// printf into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vorn::platform::errors

namespace vorn {
using platform::errors::Error;
using platform::errors::Errorf;
using platform::errors::Fail;
using platform::errors::Result;
using platform::errors::Sprintf;
}  // namespace vorn
