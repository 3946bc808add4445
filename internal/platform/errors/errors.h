// Failures as values. An Error carries a text, which is what users read, and
// a kind, which is what code looks at: callers branch on the kind (Is), never on the
// wording. Wrapping an error under a context gives "context: cause" and keeps
// the kind. A default-constructed Error means success.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vorn::platform::errors {

// What went wrong, as far as a caller may want to react to it. Most errors
// are Other: only the kinds some caller tells apart are named.
enum class Kind {
  Other,
  NotFound,    // the file or directory does not exist (ENOENT, ENOTDIR)
  Exists,      // it exists already (EEXIST)
  Permission,  // refused by permissions or a read-only file system (EACCES, EPERM, EROFS)
  WatchLimit,  // the system's limit on file watches is reached
  Timeout,     // an operation with a bound did not finish within it
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text, Kind kind = Kind::Other) : failed_(true), kind_(kind), text_(std::move(text)) {}

  // True when this value holds a failure.
  explicit operator bool() const { return failed_; }
  const std::string& Text() const { return text_; }
  Kind GetKind() const { return kind_; }
  bool Is(Kind k) const { return failed_ && kind_ == k; }
  // The errno of the failed system call behind this error, 0 when none.
  int Errno() const { return errno_; }

  // "context: <this text>", of the same kind and errno.
  Error Wrap(std::string_view context) const;

 private:
  friend Error SystemError(std::string_view op, std::string_view path, int err);
  bool failed_ = false;
  Kind kind_ = Kind::Other;
  int errno_ = 0;
  std::string text_;
};

// printf-style construction of an error text.
Error Errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text of a failed system call in the form users of Go tools know:
// "<op> <path>: <reason>", the reason being strerror with a lower-case first
// letter ("open /a/b: no such file or directory"). An empty path gives
// "<op>: <reason>". The kind follows from the errno.
Error SystemError(std::string_view op, std::string_view path, int err);

// The kind of a failed system call's errno.
Kind KindOf(int err);

// strerror(err) with its first letter in lower case.
std::string ErrnoText(int err);

// A value or the Error why there is none. A class rather than an alias of
// std::expected so that a dropped result is a warning, as for Error.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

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
