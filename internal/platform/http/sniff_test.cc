/*
 * Table-driven checks of the helpers behind response headers and range requests: content sniffing,
 * types by file extension, HTTP dates and Range parsing. Each table row holds an input and its
 * exact expected result, and a failing row prints its input. The extension test also loads a
 * mime.types file into the table that TypeByExtension reads, so its order matters: built-in and
 * unknown extensions come first, the loaded ones after.
 */
#include "internal/platform/http/internal.h"
#include "internal/platform/http/testing/testing.h"

namespace vorn::platform::http {
namespace {

TEST(DetectContentType, Table) {
  using namespace std::string_literals;
  // Data with a NUL inside uses the s suffix, since a std::string made from a plain literal would
  // end at the first NUL. "<!---->" stays text because the byte after "<!--" is '-', neither a
  // space nor '>'.
  struct {
    std::string data;
    const char* type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"just text\n", "text/plain; charset=utf-8"},
      {"\xc3\xa9t\xc3\xa9 \x1b[31mred\x1b[0m", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // no terminating byte
      {"<!-- x", "text/html; charset=utf-8"},
      {"<!---->", "text/plain; charset=utf-8"},
      {"\n<p>hi", "text/html; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"
       "h\x00"s,
       "text/plain; charset=utf-16le"},
      {"\xFE\xFF", "text/plain; charset=utf-8"},  // pattern longer than the data
      {"\xEF\xBB\xBFx", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"s, "image/x-icon"},
      {"BMxx", "image/bmp"},
      {"GIF89a...", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00isommp42"s,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3\x01", "video/webm"},
      {"wOF2....", "font/woff2"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"\x00\x01\x02 binary"s, "application/octet-stream"},
      {std::string(600, 'a') + '\x00', "text/plain; charset=utf-8"},  // only 512 bytes are looked at
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << ::testing::PrintToString(c.data);
}

TEST(TypeByExtension, TableIgnoresCaseAndSystemFileMerges) {
  EXPECT_EQ(TypeByExtension("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension("/x/APP.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension("a.Css"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension("a.wasm"), "application/wasm");
  EXPECT_EQ(TypeByExtension("noext"), "");
  EXPECT_EQ(TypeByExtension("a.vorn-unknown-ext"), "");

  // In the file a type comes first and its extensions follow, split by tabs or spaces, and '#'
  // starts a comment even after an entry. The upper-case VTX must be found as .vtx, and the text
  // type gains a charset while the application type does not.
  auto dir = testing::TempDir();
  testing::WriteFileText(dir + "/mime.types",
                         "# comment\ntext/x-vorn-test\tvorntest VTX\napplication/x-vorn-bin vornbin # trailing\n");
  internal::LoadMimeTypes(dir + "/mime.types");
  EXPECT_EQ(TypeByExtension("a.vorntest"), "text/x-vorn-test; charset=utf-8");
  EXPECT_EQ(TypeByExtension("a.vtx"), "text/x-vorn-test; charset=utf-8");
  EXPECT_EQ(TypeByExtension("a.vornbin"), "application/x-vorn-bin");
}

TEST(HTTPDate, FormatsAndParsesTheThreeForms) {
  time_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* s :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    // Starting from zero in each round keeps an earlier result from passing for this one.
    time_t got = 0;
    EXPECT_TRUE(ParseHTTPDate(s, &got)) << s;
    EXPECT_EQ(got, t) << s;
  }
  // Near misses: a one-digit day, a zone other than GMT, a day February lacks, hour 25 and a
  // trailing letter must each fail, not be corrected.
  for (const char* s :
       {"", "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 25:49:37 GMT", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMTx"}) {
    time_t got;
    EXPECT_FALSE(ParseHTTPDate(s, &got)) << s;
  }
}

TEST(ParseRange, Table) {
  using internal::RangeResult;
  // Expected ranges are pairs of start and length, while the header gives inclusive ends, so "0-1"
  // becomes {0, 2}. With size 10, "-3" means the last three bytes, {7, 3}, and "5-100" is cut to
  // {5, 5}. One range that overlaps is enough for Ok, and the others are dropped. Numbers too big
  // for 64 bits count as past the end: as a start they give NoOverlap, as an end they are cut to
  // the size.
  struct {
    const char* header;
    uint64_t size;
    RangeResult result;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
  } cases[] = {
      {"", 10, RangeResult::None, {}},
      {"bytes=", 10, RangeResult::None, {}},
      {"items=0-1", 10, RangeResult::None, {}},
      {"bytes=0-1", 10, RangeResult::Ok, {{0, 2}}},
      {"Bytes=0-1", 10, RangeResult::Ok, {{0, 2}}},
      {"bytes= 0-1 , ,\t3-4", 10, RangeResult::Ok, {{0, 2}, {3, 2}}},
      {"bytes=5-", 10, RangeResult::Ok, {{5, 5}}},
      {"bytes=5-100", 10, RangeResult::Ok, {{5, 5}}},
      {"bytes=-3", 10, RangeResult::Ok, {{7, 3}}},
      {"bytes=-30", 10, RangeResult::Ok, {{0, 10}}},
      {"bytes=-0", 10, RangeResult::NoOverlap, {}},
      {"bytes=10-", 10, RangeResult::NoOverlap, {}},
      {"bytes=0-1,100-200", 10, RangeResult::Ok, {{0, 2}}},
      {"bytes=99999999999999999999999-", 10, RangeResult::NoOverlap, {}},
      {"bytes=0-99999999999999999999999", 10, RangeResult::Ok, {{0, 10}}},
      {"bytes=5-2", 10, RangeResult::Malformed, {}},
      {"bytes=5", 10, RangeResult::Malformed, {}},
      {"bytes=--5", 10, RangeResult::Malformed, {}},
      {"bytes=+1-2", 10, RangeResult::Malformed, {}},
      {"bytes=a-b", 10, RangeResult::Malformed, {}},
      {"bytes", 10, RangeResult::Malformed, {}},
      {"bytes=0-", 0, RangeResult::NoOverlap, {}},
      {"bytes=-5", 0, RangeResult::NoOverlap, {}},
  };
  for (const auto& c : cases) {
    std::vector<internal::ByteRange> got;
    EXPECT_EQ(internal::ParseRange(c.header, c.size, &got), c.result) << c.header;
    // Pairs can be compared and printed by EXPECT_EQ directly. The comparison runs for every
    // result, so None, NoOverlap and Malformed must leave the output empty.
    std::vector<std::pair<uint64_t, uint64_t>> flat;
    for (auto& g : got) flat.emplace_back(g.Start, g.Length);
    EXPECT_EQ(flat, c.ranges) << c.header;
  }
}

}  // namespace
}  // namespace vorn::platform::http
