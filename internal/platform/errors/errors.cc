/*
 * Builds error values and printf-style strings. Errorf and Sprintf share one formatter, while
 * SystemError joins operation, path and the lower-cased strerror text and derives the kind from
 * the errno. Wrap puts a context in front of the text and carries kind and errno over.
 */
#include "internal/platform/errors/errors.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vorn::platform::errors {
namespace {

// Formats into a stack buffer and runs a second, exactly sized pass only when the text does not
// fit: 255 characters fit, 256 do not. The first pass works on a copy because vsnprintf consumes
// its va_list.
std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

}  // namespace

// Meant for failures: the result is marked failed even when this value is a success.
Error Error::Wrap(std::string_view context) const {
  std::string t(context);
  t += ": ";
  t += text_;
  Error e(std::move(t), kind_);
  e.errno_ = errno_;
  return e;
}

Kind KindOf(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return Kind::NotFound;
    case EEXIST:
      return Kind::Exists;
    case EACCES:
    case EPERM:
    case EROFS:
      return Kind::Permission;
    case ETIMEDOUT:
      return Kind::Timeout;
    default:
      return Kind::Other;
  }
}

Error Errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string t = vformat(format, args);
  va_end(args);
  return Error(std::move(t));
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string t = vformat(format, args);
  va_end(args);
  return t;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string t = strerror_r(err, buf, sizeof buf);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

Error SystemError(std::string_view op, std::string_view path, int err) {
  std::string t(op);
  if (!path.empty()) {
    t += ' ';
    t += path;
  }
  t += ": ";
  t += ErrnoText(err);
  Error e(std::move(t), KindOf(err));
  e.errno_ = err;
  return e;
}

}  // namespace vorn::platform::errors
