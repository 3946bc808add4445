// Content sniffing after the MIME Sniffing standard ("identifying a resource
// with an unknown MIME type"), on at most the first 512 bytes, with the
// charset parameters and the font and archive rows that Go's responder adds.
#include <cstring>

#include "internal/platform/http/http.h"

namespace vorn::platform::http {
namespace {

constexpr size_t kSniffLen = 512;

// Vertical tab, 0x0B, is not a blank here; isBinaryByte counts it as binary.
bool isWS(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }
bool isTT(unsigned char c) { return c == 0x20 || c == 0x3E; }

// One signature row. The mask must be at least as long as the pattern, and the pattern must be
// zero wherever the mask is, because only the data is masked before comparing. The views own
// nothing, so their bytes must outlive the row.
struct Masked {
  std::string_view pattern, mask;
  bool skipWS;
  const char* type;
};

// A view built from a plain literal ends at the first NUL, so patterns with a NUL inside pass
// their length.
std::string_view bytes(const char* s, size_t n) { return {s, n}; }

bool matchMasked(std::string_view data, const Masked& m) {
  size_t i = 0;
  if (m.skipWS)
    while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
  // i never exceeds data.size(), so the subtraction cannot wrap. Data shorter than the pattern
  // fails even if the missing bytes would be masked out.
  if (data.size() - i < m.pattern.size()) return false;
  for (size_t k = 0; k < m.pattern.size(); ++k) {
    unsigned char d = static_cast<unsigned char>(data[i + k]) & static_cast<unsigned char>(m.mask[k]);
    if (d != static_cast<unsigned char>(m.pattern[k])) return false;
  }
  return true;
}

// "<TAG" followed by a tag-terminating byte, case-insensitive, after blanks.
bool matchHTML(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
  // The extra byte is the terminator: "<html" has 5 bytes, 6 are needed, so it does not match.
  if (data.size() - i < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    unsigned char d = static_cast<unsigned char>(data[i + k]);
    unsigned char t = static_cast<unsigned char>(tag[k]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only against letters, since
    // '<' (0x3C) would become 0x1C and never match.
    if (t >= 'A' && t <= 'Z') d &= 0xDF;
    if (d != t) return false;
  }
  return isTT(static_cast<unsigned char>(data[i + tag.size()]));
}

// Reads a big-endian box size, then "ftyp", then four-byte brands. With size 24 the brands at 8,
// 16 and 20 are tried, and a first three bytes of "mp4" is enough.
bool matchMP4(std::string_view d) {
  if (d.size() < 12) return false;
  auto u = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  uint32_t boxSize = (uint32_t(u(0)) << 24) | (uint32_t(u(1)) << 16) | (uint32_t(u(2)) << 8) | u(3);
  // The whole box must lie within the data given, so after the cut in DetectContentType a box
  // above 512 bytes is not recognised.
  if (boxSize % 4 != 0 || d.size() < boxSize || boxSize < 12) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (st + 3 <= d.size() && d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape are left out, so text with terminal
// colours stays text. Bytes from 0x7F up do not count either, which lets UTF-8 through.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

// The first match wins, and the scan for binary bytes comes last because signatures such as PNG
// contain such bytes themselves. Empty input matches nothing and ends as plain text.
std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  // The terminator check keeps short tags from matching longer ones: "<B" fails on "<BODY" because
  // 'O' ends no tag.
  static const char* const kTags[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (const char* tag : kTags)
    if (matchHTML(data, tag)) return "text/html; charset=utf-8";

  // Some literals are split after \x00 because a hex escape takes in every hex digit that follows,
  // and would swallow the 'A' of "AIFF". The byte order mark rows need four bytes of data, though
  // their zero mask bytes accept any value there.
  static const Masked kRows[] = {
      {"<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"},
      {"%PDF-", "\xFF\xFF\xFF\xFF\xFF", false, "application/pdf"},
      {"%!PS-Adobe-", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false, "application/postscript"},
      {bytes("\xFE\xFF\x00\x00", 4), bytes("\xFF\xFF\x00\x00", 4), false, "text/plain; charset=utf-16be"},
      {bytes("\xFF\xFE\x00\x00", 4), bytes("\xFF\xFF\x00\x00", 4), false, "text/plain; charset=utf-16le"},
      {bytes("\xEF\xBB\xBF\x00", 4), bytes("\xFF\xFF\xFF\x00", 4), false, "text/plain; charset=utf-8"},
      {bytes("\x00\x00\x01\x00", 4), "\xFF\xFF\xFF\xFF", false, "image/x-icon"},
      {bytes("\x00\x00\x02\x00", 4), "\xFF\xFF\xFF\xFF", false, "image/x-icon"},
      {"BM", "\xFF\xFF", false, "image/bmp"},
      {"GIF87a", "\xFF\xFF\xFF\xFF\xFF\xFF", false, "image/gif"},
      {"GIF89a", "\xFF\xFF\xFF\xFF\xFF\xFF", false, "image/gif"},
      {bytes("RIFF\x00\x00\x00\x00WEBPVP", 14), bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14),
       false, "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false, "image/png"},
      {"\xFF\xD8\xFF", "\xFF\xFF\xFF", false, "image/jpeg"},
      {bytes("FORM\x00\x00\x00\x00"
             "AIFF",
             12),
       bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), false, "audio/aiff"},
      {"ID3", "\xFF\xFF\xFF", false, "audio/mpeg"},
      {bytes("OggS\x00", 5), "\xFF\xFF\xFF\xFF\xFF", false, "application/ogg"},
      {bytes("MThd\x00\x00\x00\x06", 8), "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false, "audio/midi"},
      {bytes("RIFF\x00\x00\x00\x00"
             "AVI ",
             12),
       bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), false, "video/avi"},
      {bytes("RIFF\x00\x00\x00\x00WAVE", 12), bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), false,
       "audio/wave"},
  };
  for (const auto& row : kRows)
    if (matchMasked(data, row)) return row.type;

  if (matchMP4(data)) return "video/mp4";
  if (data.substr(0, 4) == "\x1A\x45\xDF\xA3") return "video/webm";

  // Only "LP" at offset 34 is compared, so at least 36 bytes are needed. Both strings are static
  // because the row in kLate keeps views into them.
  static const std::string kEOT = std::string(34, '\0') + "LP";
  static const std::string kEOTMask = std::string(34, '\0') + "\xFF\xFF";
  static const Masked kLate[] = {
      {kEOT, kEOTMask, false, "application/vnd.ms-fontobject"},
      {bytes("\x00\x01\x00\x00", 4), "\xFF\xFF\xFF\xFF", false, "font/ttf"},
      {"OTTO", "\xFF\xFF\xFF\xFF", false, "font/otf"},
      {"ttcf", "\xFF\xFF\xFF\xFF", false, "font/collection"},
      {"wOFF", "\xFF\xFF\xFF\xFF", false, "font/woff"},
      {"wOF2", "\xFF\xFF\xFF\xFF", false, "font/woff2"},
      {"\x1F\x8B\x08", "\xFF\xFF\xFF", false, "application/x-gzip"},
      {"PK\x03\x04", "\xFF\xFF\xFF\xFF", false, "application/zip"},
      {bytes("Rar!\x1A\x07\x00", 7), "\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false, "application/x-rar-compressed"},
      {bytes("Rar!\x1A\x07\x01\x00", 8), "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false, "application/x-rar-compressed"},
      {bytes("\x00"
             "asm",
             4),
       "\xFF\xFF\xFF\xFF", false, "application/wasm"},
  };
  for (const auto& row : kLate)
    if (matchMasked(data, row)) return row.type;

  for (unsigned char c : data)
    if (isBinaryByte(c)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace vorn::platform::http
