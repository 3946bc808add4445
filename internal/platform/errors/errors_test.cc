#include "internal/platform/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vorn::platform::errors {
namespace {

// Callers branch on the kind; the text stays what users read, and wrapping
// keeps both the kind and the errno.
TEST(Errors, KindsFollowTheErrnoAndSurviveWrapping) {
  struct Case {
    int err;
    Kind kind;
  } cases[] = {{ENOENT, Kind::NotFound},   {ENOTDIR, Kind::NotFound}, {EEXIST, Kind::Exists},
               {EACCES, Kind::Permission}, {EROFS, Kind::Permission}, {EIO, Kind::Other}};
  for (const Case& c : cases) {
    Error e = SystemError("open", "/a/b", c.err).Wrap("failed to read");
    EXPECT_TRUE(e.Is(c.kind)) << c.err;
    EXPECT_EQ(e.Errno(), c.err);
  }
  Error e = SystemError("open", "/a/b", ENOENT).Wrap("vorn");
  EXPECT_EQ(e.Text(), "vorn: open /a/b: no such file or directory");
  EXPECT_FALSE(Error().Is(Kind::Other));  // success is of no kind
  EXPECT_TRUE(Error("limit", Kind::WatchLimit).Wrap("x").Is(Kind::WatchLimit));
  EXPECT_EQ(Errorf("n=%d", 3).Errno(), 0);
}

}  // namespace
}  // namespace vorn::platform::errors
