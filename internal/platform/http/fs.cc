// The static-file responder: the index.html redirect, content types,
// Last-Modified, the conditionals of RFC 9110 §13 on the modification time
// alone (no entity tag is produced), byte ranges and HEAD.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <random>

#include "internal/platform/http/http.h"
#include "internal/platform/http/internal.h"

namespace vorn::platform::http {
namespace {

// The outcome of one conditional header: None when it is absent or does not apply, otherwise
// whether its condition holds.
enum class Cond { None, True, False };

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Scans one entity-tag at the start of `s`; "" when there is none.
std::string_view scanETag(std::string_view s, std::string_view* rest) {
  s = trim(s);
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // A tag needs at least its two quotes after the optional "W/". `rest` is written only when a
  // whole tag was found.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      *rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    // Control characters, the space and DEL may not stand in a tag.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// A header sent twice counts as no date at all, and callers then treat the condition as absent.
bool singleDate(const Request& r, const char* name, time_t* t) {
  auto values = r.Header.Values(name);
  return values.size() == 1 && ParseHTTPDate(trim(values[0]), t);
}

// We send no ETag, so a list of tags never matches; only "*" does.
Cond ifMatch(const Request& r) {
  if (!r.Header.Has("If-Match")) return Cond::None;
  std::string value = r.Header.Get("If-Match");
  // The views below point into `value`, so it must outlive the loop.
  std::string_view im = value;
  for (;;) {
    im = trim(im);
    if (im.empty()) break;
    if (im.front() == ',') {
      im.remove_prefix(1);
      continue;
    }
    if (im.front() == '*') return Cond::True;
    std::string_view rest;
    // Something that is no tag ends the scan, and the answer is then False: the request gets 412.
    if (scanETag(im, &rest).empty()) break;
    im = rest;
  }
  return Cond::False;
}

// The mirror of ifMatch: "*" fails the condition because the file exists, while a list of tags,
// even a broken one, leaves it true and the file is served.
Cond ifNoneMatch(const Request& r) {
  if (!r.Header.Has("If-None-Match")) return Cond::None;
  std::string value = r.Header.Get("If-None-Match");
  std::string_view inm = value;
  for (;;) {
    inm = trim(inm);
    if (inm.empty()) break;
    if (inm.front() == ',') {
      inm.remove_prefix(1);
      continue;
    }
    if (inm.front() == '*') return Cond::False;
    std::string_view rest;
    if (scanETag(inm, &rest).empty()) break;
    inm = rest;
  }
  return Cond::True;
}

Cond ifUnmodifiedSince(const Request& r, time_t mtime) {
  time_t t;
  // An mtime of zero or less stands for an unknown time, against which no date can be judged.
  if (mtime <= 0 || !singleDate(r, "If-Unmodified-Since", &t)) return Cond::None;
  return mtime <= t ? Cond::True : Cond::False;
}

// False means "not modified since". The header's date equal to mtime counts as unmodified, so a
// client can send back the Last-Modified it was given.
Cond ifModifiedSince(const Request& r, time_t mtime) {
  if (r.Method != "GET" && r.Method != "HEAD") return Cond::None;
  time_t t;
  if (mtime <= 0 || !singleDate(r, "If-Modified-Since", &t)) return Cond::None;
  return mtime <= t ? Cond::False : Cond::True;
}

// False makes the caller drop the Range header and send the whole file. Unlike the other date
// conditions, the date must equal mtime exactly: a later one does not do, since the client's
// partial copy must be of this very version.
Cond ifRange(const Request& r, time_t mtime) {
  if (!r.Header.Has("If-Range")) return Cond::None;
  std::string v = r.Header.Get("If-Range");
  std::string_view rest;
  if (!scanETag(v, &rest).empty()) return Cond::False;
  time_t t;
  if (!ParseHTTPDate(trim(v), &t)) return Cond::False;
  return t == mtime ? Cond::True : Cond::False;
}

// A 304 carries no body, so headers describing one are removed, including any that were set before
// the responder was called.
void notModified(ResponseWriter& w) {
  w.Header().Del("Content-Type");
  w.Header().Del("Content-Length");
  w.Header().Del("Content-Encoding");
  w.WriteHeader(304);
}

std::string randomBoundary() {
  static const char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  // Each digit takes 4 random bits, 240 in all, so the boundary will hardly turn up inside the
  // file's bytes.
  for (int i = 0; i < 60; ++i) b += kHex[rd() & 15];
  return b;
}

// Digits only; a number too large for 64 bits saturates, which makes a
// first byte unsatisfiable and a last byte the end of the file.
bool parseNumber(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. Once v is at the maximum it stays
    // there, while the remaining characters are still checked to be digits.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      v = std::numeric_limits<uint64_t>::max();
    } else {
      v = v * 10 + d;
    }
  }
  *out = v;
  return true;
}

void openError(ResponseWriter& w, int err) {
  if (err == ENOENT) return WriteError(w, "404 page not found", 404);
  if (err == EACCES || err == EPERM) return WriteError(w, "403 Forbidden", 403);
  // Other failures end here, such as ENOTDIR for a path that goes through a regular file.
  WriteError(w, "500 Internal Server Error", 500);
}

}  // namespace

namespace internal {

// Turns a Range header into start and length pairs that lie within `size`, in the order asked.
// None means to send the whole file. One malformed item spoils the whole header, while an item
// beyond the end is merely dropped; NoOverlap is returned when nothing is left after that.
RangeResult ParseRange(std::string_view header, uint64_t size, std::vector<ByteRange>* out) {
  out->clear();
  if (header.empty()) return RangeResult::None;
  auto eq = header.find('=');
  if (eq == std::string_view::npos) return RangeResult::Malformed;
  std::string unit(trim(header.substr(0, eq)));
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit != "bytes") return RangeResult::None;  // an unknown unit is ignored
  bool any = false, dropped = false;
  std::string_view list = header.substr(eq + 1);
  while (true) {
    auto comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    // Empty list items, as in "0-1,,5-6", are skipped.
    if (!item.empty()) {
      any = true;
      auto dash = item.find('-');
      if (dash == std::string_view::npos) return RangeResult::Malformed;
      std::string_view first = trim(item.substr(0, dash)), last = trim(item.substr(dash + 1));
      if (first.empty()) {
        // A suffix range counts from the end: "-3" of 26 bytes gives start 23 and length 3. A
        // suffix longer than the file means all of it.
        uint64_t n;
        if (!parseNumber(last, &n)) return RangeResult::Malformed;
        if (n == 0 || size == 0) {
          dropped = true;
        } else {
          if (n > size) n = size;
          out->push_back({size - n, n});
        }
      } else {
        uint64_t i, j = 0;
        if (!parseNumber(first, &i)) return RangeResult::Malformed;
        bool open = last.empty();
        if (!open && !parseNumber(last, &j)) return RangeResult::Malformed;
        // Tested before the size, so "5-2" is malformed whatever the length of the file.
        if (!open && j < i) return RangeResult::Malformed;
        if (i >= size) {
          dropped = true;
        } else {
          // i < size holds here, so size is at least 1 and size - 1 cannot wrap. "20-1000" of 26
          // bytes ends at 25, which gives length 6.
          if (open || j >= size) j = size - 1;
          out->push_back({i, j - i + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (!any) return RangeResult::None;
  if (out->empty()) return dropped ? RangeResult::NoOverlap : RangeResult::None;
  return RangeResult::Ok;
}

}  // namespace internal

namespace {

// Where a response's bytes come from: an open file or bytes in memory.
struct Source {
  uint64_t size = 0;
  // Zero when unknown: no Last-Modified is sent and the date conditions are passed over.
  time_t mtime = 0;
  // Up to 512 bytes from the start, to sniff a type by; false on a failed read.
  std::function<bool(std::string*)> head;
  // Appends `length` bytes from `offset` to the body.
  std::function<void(ResponseWriter&, uint64_t offset, uint64_t length)> body;
};

// The page lives at its directory; the template is never sent as is.
bool redirectIndex(ResponseWriter& w, const Request& r) {
  // Decided on the request path alone, before a file is looked for. The relative "./" resolves to
  // the directory the client asked in: "/sub/index.html" leads to "/sub/". The query is carried
  // over.
  if (!r.Path.ends_with("/index.html")) return false;
  std::string location = "./";
  if (!r.RawQuery.empty()) location += "?" + r.RawQuery;
  w.Header().Set("Location", location);
  w.WriteHeader(301);
  return true;
}

// Everything after the bytes are found: Last-Modified, the conditionals,
// the type, the ranges and the body.
void serveSource(ResponseWriter& w, const Request& r, const std::string& path, const Source& src) {
  uint64_t size = src.size;
  time_t mtime = src.mtime;  // HTTP dates carry whole seconds

  if (mtime > 0) w.Header().Set("Last-Modified", FormatHTTPDate(mtime));

  // If-Match takes precedence: the date is consulted only when that header is absent.
  Cond c = ifMatch(r);
  if (c == Cond::None) c = ifUnmodifiedSince(r, mtime);
  if (c == Cond::False) return w.WriteHeader(412);
  // If-Modified-Since counts only without If-None-Match, so a tag list that does not match gets
  // the file even when the date is unchanged.
  switch (ifNoneMatch(r)) {
    case Cond::False:
      if (r.Method == "GET" || r.Method == "HEAD") return notModified(w);
      return w.WriteHeader(412);
    case Cond::None:
      if (ifModifiedSince(r, mtime) == Cond::False) return notModified(w);
      break;
    case Cond::True:
      break;
  }
  // Ranges come after the conditionals, so an unchanged file answers 304 even to a malformed
  // range.
  std::string rangeHeader = r.Header.Get("Range");
  if (!rangeHeader.empty() && ifRange(r, mtime) == Cond::False) rangeHeader.clear();

  // A type already set on the response is kept; then the extension decides, and the bytes are read
  // only as a last resort. This happens for HEAD too, so that it reports the same type as GET, and
  // before any status is sent, so that a failed read can still become a 500.
  std::string type = w.Header().Get("Content-Type");
  if (type.empty()) {
    type = TypeByExtension(path);
    if (type.empty()) {
      std::string head;
      if (!src.head(&head)) return WriteError(w, "500 Internal Server Error", 500);
      type = DetectContentType(head);
    }
    w.Header().Set("Content-Type", type);
  }

  std::vector<internal::ByteRange> ranges;
  switch (internal::ParseRange(rangeHeader, size, &ranges)) {
    case internal::RangeResult::None:
    case internal::RangeResult::Ok:
      break;
    case internal::RangeResult::NoOverlap:
      if (size == 0) break;  // some clients send Range always; an empty file goes whole
      // Tells the client the real size, so that it can ask again.
      w.Header().Set("Content-Range", Sprintf("bytes */%llu", static_cast<unsigned long long>(size)));
      return WriteError(w, "invalid range: failed to overlap", 416);
    case internal::RangeResult::Malformed:
      return WriteError(w, "invalid range", 416);
  }
  // Ranges that add up to more than the file are not worth honouring.
  uint64_t sum = 0;
  // "0-,0-" on 26 bytes adds up to 52, so the file is sent once, whole. A sum equal to the size is
  // still honoured.
  for (const auto& rg : ranges) sum += rg.Length;
  if (sum > size) ranges.clear();

  auto sizeText = static_cast<unsigned long long>(size);
  bool head = r.Method == "HEAD";
  w.Header().Set("Accept-Ranges", "bytes");
  if (ranges.size() == 1) {
    const auto& rg = ranges[0];
    w.Header().Set("Content-Range", Sprintf("bytes %llu-%llu/%llu", static_cast<unsigned long long>(rg.Start),
                                            static_cast<unsigned long long>(rg.Start + rg.Length - 1), sizeText));
    w.Header().Set("Content-Length", std::to_string(rg.Length));
    w.WriteHeader(206);
    if (!head) src.body(w, rg.Start, rg.Length);
    return;
  }
  if (ranges.size() > 1) {
    std::string boundary = randomBoundary();
    std::vector<std::string> heads;
    // Content-Length goes out ahead of the body, so the part headings are built first and their
    // sizes added to those of the ranges and the closing line.
    uint64_t total = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      const auto& rg = ranges[i];
      // The line break before a boundary belongs to the boundary and not to the data of the part
      // before it, so the first heading has none.
      heads.push_back(Sprintf("%s--%s\r\nContent-Range: bytes %llu-%llu/%llu\r\nContent-Type: %s\r\n\r\n",
                              i == 0 ? "" : "\r\n", boundary.c_str(), static_cast<unsigned long long>(rg.Start),
                              static_cast<unsigned long long>(rg.Start + rg.Length - 1), sizeText, type.c_str()));
      total += heads.back().size() + rg.Length;
    }
    std::string closing = "\r\n--" + boundary + "--\r\n";
    total += closing.size();
    // Replaces the file's own type, which each part heading now carries instead.
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    w.Header().Set("Content-Length", std::to_string(total));
    w.WriteHeader(206);
    if (head) return;
    for (size_t i = 0; i < ranges.size(); ++i) {
      (void)w.Write(heads[i]);
      src.body(w, ranges[i].Start, ranges[i].Length);
    }
    (void)w.Write(closing);
    return;
  }
  w.Header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (!head && size > 0) src.body(w, 0, size);
}

}  // namespace

void ServeFile(ResponseWriter& w, const Request& r, const std::string& path) {
  if (redirectIndex(w, r)) return;
  // Non-blocking, so that a named pipe cannot hold a pool thread.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return openError(w, errno);
  auto file = std::make_shared<File>(fd);
  struct stat st;
  // Asks the open descriptor rather than the path, so type, size, time and bytes all concern the
  // same file even if another is renamed over the path meanwhile.
  if (::fstat(fd, &st) != 0) return openError(w, errno);
  if (S_ISDIR(st.st_mode)) return WriteError(w, "404 page not found", 404);
  // Pipes, sockets and devices end here.
  if (!S_ISREG(st.st_mode)) return WriteError(w, "403 Forbidden", 403);
  Source src;
  src.size = static_cast<uint64_t>(st.st_size);
  // The fraction of a second is dropped, as a header date could never equal it.
  src.mtime = st.st_mtim.tv_sec;
  src.head = [&](std::string* out) {
    char buf[512];
    // pread leaves the descriptor's position alone.
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n < 0) return false;
    out->assign(buf, static_cast<size_t>(n));
    return true;
  };
  src.body = [&](ResponseWriter& rw, uint64_t offset, uint64_t length) { (void)rw.WriteFile(file, offset, length); };
  serveSource(w, r, path, src);
}

// Differs from ServeFile only in where size, time and bytes come from; from serveSource on, both
// take the same path. `data` should point into what `owner` holds, as the two are passed on
// together for the body.
void ServeContent(ResponseWriter& w, const Request& r, const std::string& path,
                  std::shared_ptr<const std::string> owner, std::string_view data, time_t mtime) {
  if (redirectIndex(w, r)) return;
  Source src;
  src.size = data.size();
  src.mtime = mtime;
  src.head = [&](std::string* out) {
    out->assign(data.substr(0, 512));
    return true;
  };
  src.body = [&](ResponseWriter& rw, uint64_t offset, uint64_t length) {
    (void)rw.WriteShared(owner, data.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
  };
  serveSource(w, r, path, src);
}

}  // namespace vorn::platform::http
