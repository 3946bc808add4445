/*
 * Runs a server over a small temporary tree and compares whole responses: status, headers and
 * body. Requests are written out as raw HTTP text and go through a handler that picks ServeFile or
 * ServeContent by the test parameter. a.txt, the alphabet with a fixed modification time, serves
 * most cases, so that ranges can be read off as letters and dates compared with constants. The
 * remaining files cover sniffing, redirects, empty content and large content.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "internal/platform/http/testing/testing.h"

namespace vorn::platform::http {
namespace {

using testing::Serving;

constexpr time_t kMtime = 1600000000;  // Sun, 13 Sep 2020 12:26:40 GMT
const char* kLastModified = "Sun, 13 Sep 2020 12:26:40 GMT";
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";

// Every case runs twice: against the file on disk (ServeFile) and against
// the same bytes and time held in memory (ServeContent), which must answer
// alike. (What is not a regular file goes to ServeFile in both.)
enum class From { Disk, Memory };

struct FileServer : ::testing::TestWithParam<From> {
  FileServer() : dir(testing::TempDir()) {
    put("a.txt", kAlphabet);
    put("empty.vornx", "");
    put("index.html", "<html>template</html>");
    put("sub/index.html", "x");
    // The type table has no entry for ".vornx", so the type of these files has to come from their
    // bytes.
    put("page.vornx", "<!DOCTYPE html><p>sniffed</p>");
    // The length is given because the literal starts with a zero byte and would otherwise make an
    // empty string.
    put("blob.vornx", std::string("\x00\x01\x02\x03", 4));
    // Later than the second of kMtime by 0.7 s: dates compare by the second.
    struct timespec ts[2] = {{kMtime, 700000000}, {kMtime, 700000000}};
    ::utimensat(AT_FDCWD, (dir + "/a.txt").c_str(), ts, 0);
  }
  // Makes one level of directory at most; that it may exist already does not matter, so the result
  // of mkdir is ignored.
  void put(const std::string& name, const std::string& text) {
    auto slash = name.rfind('/');
    if (slash != std::string::npos) ::mkdir((dir + "/" + name.substr(0, slash)).c_str(), 0755);
    testing::WriteFileText(dir + "/" + name, text);
  }
  // `extra` holds complete header lines, each with its own line end; the last "\r\n" here is the
  // blank line that closes the head.
  ClientResponse req(const std::string& method, const std::string& target, const std::string& extra = "") {
    return s.Do(method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n");
  }
  void serve(ResponseWriter& w, const Request& r) {
    std::string path = dir + CleanPath(r.Path);
    struct stat st {};
    // Missing files, directories and pipes have no bytes to hold in memory, so ServeFile answers
    // for them under both parameters.
    if (GetParam() == From::Disk || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return ServeFile(w, r, path);
    auto bytes = std::make_shared<const std::string>(testing::ReadFileText(path));
    ServeContent(w, r, path, bytes, *bytes, st.st_mtim.tv_sec);
  }
  // Must stay declared before `s`: members are built in order and destroyed in reverse, so the
  // path the handler reads is there for as long as the server is.
  std::string dir;
  Serving s{[this](ResponseWriter& w, const Request& r) { serve(w, r); }};
};

INSTANTIATE_TEST_SUITE_P(Sources, FileServer, ::testing::Values(From::Disk, From::Memory),
                         [](const auto& info) { return info.param == From::Disk ? "Disk" : "Memory"; });

// POST is answered like GET. HEAD announces the full 26 bytes but sends none of them.
TEST_P(FileServer, WholeFileAndHead) {
  for (const char* method : {"GET", "HEAD", "POST"}) {
    auto r = req(method, "/a.txt");
    EXPECT_EQ(r.Status, 200) << method;
    EXPECT_EQ(r.Header.Get("Content-Length"), "26");
    EXPECT_EQ(r.Header.Get("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.Header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header.Get("Last-Modified"), kLastModified);
    EXPECT_EQ(r.Body, std::string(method) == "HEAD" ? "" : kAlphabet);
  }
  auto empty = req("GET", "/empty.vornx");
  EXPECT_EQ(empty.Status, 200);
  EXPECT_EQ(empty.Header.Get("Content-Length"), "0");
  // With no bytes to judge by, sniffing settles on plain text.
  EXPECT_EQ(empty.Header.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_P(FileServer, IndexHTMLRedirectsToItsDirectory) {
  struct {
    // The location is relative, so it is "./" at the root and in "/sub" alike.
    const char *target, *location;
  } cases[] = {{"/index.html", "./"}, {"/index.html?x=1", "./?x=1"}, {"/sub/index.html", "./"}};
  for (const auto& c : cases) {
    auto r = req("GET", c.target);
    EXPECT_EQ(r.Status, 301) << c.target;
    EXPECT_EQ(r.Header.Get("Location"), c.location);
    EXPECT_EQ(r.Body, "");
    // The redirect is sent before a type is worked out.
    EXPECT_FALSE(r.Header.Has("Content-Type"));
  }
}

TEST_P(FileServer, SniffsUnknownExtensions) {
  EXPECT_EQ(req("GET", "/page.vornx").Header.Get("Content-Type"), "text/html; charset=utf-8");
  auto blob = req("GET", "/blob.vornx");
  EXPECT_EQ(blob.Header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(blob.Body, std::string("\x00\x01\x02\x03", 4));
  // HEAD still sniffs.
  EXPECT_EQ(req("HEAD", "/page.vornx").Header.Get("Content-Type"), "text/html; charset=utf-8");
}

TEST_P(FileServer, Conditionals) {
  // One second either side of the file's time. The file itself is 0.7 s past `same`, so the cases
  // with `same` also show that the fraction is ignored. If-Range with `later` gives 200, because
  // there the date has to match exactly and being newer is not enough.
  const std::string same = kLastModified, earlier = "Sun, 13 Sep 2020 12:26:39 GMT",
                    later = "Sun, 13 Sep 2020 12:26:41 GMT";
  struct {
    std::string method, headers;
    int status;
  } cases[] = {
      {"GET", "If-Modified-Since: " + same, 304},
      {"HEAD", "If-Modified-Since: " + same, 304},
      {"GET", "If-Modified-Since: Sunday, 13-Sep-20 12:26:40 GMT", 304},
      {"GET", "If-Modified-Since: Sun Sep 13 12:26:40 2020", 304},
      {"GET", "If-Modified-Since: " + earlier, 200},
      {"GET", "If-Modified-Since: not a date", 200},
      {"POST", "If-Modified-Since: " + same, 200},
      {"GET", "If-Unmodified-Since: " + earlier, 412},
      {"GET", "If-Unmodified-Since: " + same, 200},
      {"GET", "If-Match: *", 200},
      {"GET", "If-Match: \"abc\"", 412},
      {"GET", "If-Match: *\r\nIf-Unmodified-Since: " + earlier, 200},  // If-Match wins
      {"GET", "If-None-Match: *", 304},
      {"POST", "If-None-Match: *", 412},
      {"GET", "If-None-Match: \"abc\"\r\nIf-Modified-Since: " + same, 200},
      {"GET", "Range: bytes=0-1\r\nIf-Range: " + same, 206},
      {"GET", "Range: bytes=0-1\r\nIf-Range: " + later, 200},
      {"GET", "Range: bytes=0-1\r\nIf-Range: \"etag\"", 200},
      {"GET", "Range: bytes=0-1\r\nIf-Range: garbage", 200},
      {"GET", "Range: bytes=9-1\r\nIf-Modified-Since: " + same, 304},  // 304 wins over a bad range
  };
  for (const auto& c : cases) {
    auto r = req(c.method, "/a.txt", c.headers + "\r\n");
    EXPECT_EQ(r.Status, c.status) << c.method << " " << c.headers;
    // Set before the conditions are judged, so 304 and 412 carry it too.
    EXPECT_EQ(r.Header.Get("Last-Modified"), kLastModified);
    if (c.status == 304 || c.status == 412) {
      // Both statuses are sent before the type and Accept-Ranges are set.
      EXPECT_FALSE(r.Header.Has("Content-Type")) << c.headers;
      EXPECT_FALSE(r.Header.Has("Accept-Ranges")) << c.headers;
      EXPECT_EQ(r.Body, "");
    }
    if (c.status == 304) {
      EXPECT_FALSE(r.Header.Has("Content-Length"));
    }
  }
}

// An unsatisfiable range names the size in Content-Range, a malformed one has no such header. "-0"
// asks for the last zero bytes and counts as unsatisfiable. In "0-1,100-200" the second range is
// dropped, which leaves an ordinary single-range answer.
TEST_P(FileServer, SingleRangesAndErrors) {
  struct {
    std::string range;
    int status;
    std::string contentRange, body;
  } cases[] = {
      {"bytes=0-1", 206, "bytes 0-1/26", "ab"},
      {"bytes=24-", 206, "bytes 24-25/26", "yz"},
      {"bytes=-3", 206, "bytes 23-25/26", "xyz"},
      {"bytes=20-1000", 206, "bytes 20-25/26", "uvwxyz"},
      {"bytes=0-1,100-200", 206, "bytes 0-1/26", "ab"},
      {"bytes=0-,0-", 200, "", kAlphabet},  // more than the file: ignored
      {"items=0-1", 200, "", kAlphabet},
      {"bytes=26-", 416, "bytes */26", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */26", "invalid range: failed to overlap\n"},
      {"bytes=5-2", 416, "", "invalid range\n"},
      {"bytes=x", 416, "", "invalid range\n"},
  };
  for (const auto& c : cases) {
    auto r = req("GET", "/a.txt", "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.Status, c.status) << c.range;
    // Get gives an empty string for a missing header, which is what the empty contentRange entries
    // stand for.
    EXPECT_EQ(r.Header.Get("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(r.Body, c.body) << c.range;
    EXPECT_EQ(r.Header.Get("Content-Length"), std::to_string(c.body.size())) << c.range;
    if (c.status == 416) {
      // The type of the error text, which happens to equal that of a.txt.
      EXPECT_EQ(r.Header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(r.Header.Has("Accept-Ranges"));
      EXPECT_EQ(r.Header.Get("Last-Modified"), kLastModified);
    } else {
      EXPECT_EQ(r.Header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header.Get("Accept-Ranges"), "bytes");
    }
  }
  // An empty file is sent whole for a range it cannot satisfy.
  for (const char* range : {"bytes=0-", "bytes=-5"}) {
    auto r = req("GET", "/empty.vornx", std::string("Range: ") + range + "\r\n");
    EXPECT_EQ(r.Status, 200) << range;
    EXPECT_EQ(r.Header.Get("Content-Length"), "0");
  }
  // HEAD gets the 206 headers without the bytes.
  auto head = req("HEAD", "/a.txt", "Range: bytes=0-1\r\n");
  EXPECT_EQ(head.Status, 206);
  EXPECT_EQ(head.Header.Get("Content-Length"), "2");
  EXPECT_EQ(head.Body, "");
}

TEST_P(FileServer, SeveralRangesAreMultipart) {
  auto r = req("GET", "/a.txt", "Range: bytes=0-1,5-6\r\n");
  EXPECT_EQ(r.Status, 206);
  std::string type = r.Header.Get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  std::string b = type.substr(type.find('=') + 1);
  // The boundary is 60 hex digits long, which the total length below depends on.
  EXPECT_EQ(b.size(), 60u);
  EXPECT_FALSE(r.Header.Has("Content-Range"));
  EXPECT_EQ(r.Header.Get("Content-Length"), "346");
  std::string want =
      "--" + b + "\r\nContent-Range: bytes 0-1/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nab" + "\r\n--" + b +
      "\r\nContent-Range: bytes 5-6/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nfg" + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(r.Body, want);
  // Parts keep the request's order.
  auto rev = req("GET", "/a.txt", "Range: bytes=-1,0-0\r\n");
  // "-1" is the last byte, 25, and comes first because it was asked for first; parts are not
  // sorted by offset.
  EXPECT_LT(rev.Body.find("bytes 25-25/26"), rev.Body.find("bytes 0-0/26"));
}

TEST_P(FileServer, LargeFilesStreamIntact) {
  // The odd 17 bytes make the size no multiple of a usual block, so the last piece is a short one.
  std::string big(5 * 1024 * 1024 + 17, '\0');
  // The i / 4096 term shifts the pattern from block to block, so a 4096-byte block sent twice or
  // swapped with its neighbour would not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  put("big.txt", big);
  auto r = req("GET", "/big.txt");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body.size(), big.size());
  // A plain truth test, so a failure does not print megabytes of text.
  EXPECT_TRUE(r.Body == big);
  auto tail = req("GET", "/big.txt", "Range: bytes=-100000\r\n");
  EXPECT_EQ(tail.Status, 206);
  EXPECT_TRUE(tail.Body == big.substr(big.size() - 100000));
}

TEST_P(FileServer, OpenFailures) {
  auto missing = req("GET", "/nope.txt");
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, "404 page not found\n");
  EXPECT_EQ(missing.Header.Get("X-Content-Type-Options"), "nosniff");
  // a.txt is a file, so the path cannot be walked through it. The error is neither "missing" nor
  // "denied" and falls to the 500.
  auto notDir = req("GET", "/a.txt/x");
  EXPECT_EQ(notDir.Status, 500);
  EXPECT_EQ(notDir.Body, "500 Internal Server Error\n");
  // Nothing has the pipe open for writing, so a blocking open would wait here for good.
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0644), 0);
  EXPECT_EQ(req("GET", "/pipe").Status, 403);  // never blocks on a pipe
  if (::geteuid() != 0) {                      // root reads anything
    put("secret.txt", "s");
    ::chmod((dir + "/secret.txt").c_str(), 0);
    auto r = req("GET", "/secret.txt");
    EXPECT_EQ(r.Status, 403);
    EXPECT_EQ(r.Body, "403 Forbidden\n");
  }
}

}  // namespace
}  // namespace vorn::platform::http
