// The build's metafile (JSON) read into the parts vorn uses: the files each
// build read, and every output with its entry point, size and the bytes
// each input puts in it. Other fields (imports, exports) are skipped
// without being kept.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "internal/platform/esbuild/esbuild.h"

namespace vorn::platform::esbuild {
namespace {

// A forward-only JSON reader: i_ is the cursor, and each reading method starts there and leaves it
// just behind what it consumed. It works on a view, so the JSON text must outlive the reader.
// After an error the cursor stays near the fault, which is where fail takes its offset from;
// parsing is not resumed from there.
class reader {
 public:
  explicit reader(std::string_view s) : s_(s) {}

  Error fail(const char* what) const { return Errorf("metafile: %s at offset %zu", what, i_); }

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) i_++;
  }
  // Whitespace is consumed even when the character does not match, so a failed take can be
  // followed by another one or by a direct look at s_[i_].
  bool take(char c) {
    space();
    if (i_ < s_.size() && s_[i_] == c) {
      i_++;
      return true;
    }
    return false;
  }
  bool atEnd() {
    space();
    return i_ == s_.size();
  }

  // Decodes into out, replacing what it held, so a repeated field ends with its last value. Raw
  // bytes are copied unchanged; escapes become UTF-8.
  Error string(std::string& out) {
    out.clear();
    if (!take('"')) return fail("string expected");
    while (i_ < s_.size()) {
      // Runs of plain characters at once: a metafile is mostly paths.
      size_t end = quoteOrEscape(i_);
      if (end == std::string_view::npos) break;
      out.append(s_.data() + i_, end - i_);
      i_ = end;
      // Either a quote or a backslash, since quoteOrEscape stops at nothing else.
      char c = s_[i_++];
      if (c == '"') return {};
      if (i_ >= s_.size()) break;
      char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (Error err = hex4(cp)) return err;
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            size_t back = i_;
            i_ += 2;
            uint32_t low = 0;
            if (Error err = hex4(low)) return err;
            if (low >= 0xDC00 && low < 0xE000)
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            else
              i_ = back;  // not a pair: the next escape stands alone
          }
          // Surrogates have no valid UTF-8 form, so the replacement character takes their place
          // and out stays well-formed here.
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // a lone surrogate
          utf8(out, cp);
          break;
        }
        default:
          return fail("bad escape");
      }
    }
    return fail("unterminated string");
  }

  Error number(double& out) {
    space();
    const char* start = s_.data() + i_;
    char* end = nullptr;
    // strtod needs a terminating NUL, which a string_view does not promise. The cap of 64 bytes
    // avoids copying the rest of the document for each number.
    std::string copy(start, std::min<size_t>(s_.size() - i_, 64));
    out = std::strtod(copy.c_str(), &end);
    size_t used = static_cast<size_t>(end - copy.c_str());
    if (used == 0) return fail("number expected");
    i_ += used;
    return {};
  }

  // Any value, not kept. Depth-limited: a metafile nests a few levels.
  Error skip(int depth = 0) {
    if (depth > 64) return fail("nested too deeply");
    space();
    if (i_ >= s_.size()) return fail("value expected");
    char c = s_[i_];
    if (c == '"') return skipString();
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      i_++;
      // An empty container has to be caught before the loop, which demands a value after the
      // bracket and after each comma. That is also why a trailing comma is an error.
      if (take(close)) return {};
      do {
        if (c == '{') {
          space();
          if (i_ >= s_.size() || s_[i_] != '"') return fail("string expected");
          if (Error e = skipString()) return e;
          if (!take(':')) return fail("':' expected");
        }
        if (Error e = skip(depth + 1)) return e;
      } while (take(','));
      if (!take(close)) return fail("',' or closing bracket expected");
      return {};
    }
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return {};
      }
    }
    size_t start = i_;
    // The value is dropped, so this takes the whole run of number characters without checking its
    // grammar: 1e-5 goes as one run of four.
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' || s_[i_] == '+' ||
                              s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E'))
      i_++;
    if (i_ == start) return fail("value expected");
    return {};
  }

  // A string, not kept: escapes are checked, not decoded.
  Error skipString() {
    // Callers have already seen the quote at i_; it is not tested again.
    i_++;  // the opening quote
    for (;;) {
      size_t end = quoteOrEscape(i_);
      if (end == std::string_view::npos) return fail("unterminated string");
      i_ = end + 1;
      if (s_[end] == '"') return {};
      if (i_ >= s_.size()) return fail("unterminated string");
      char e = s_[i_++];
      // strchr also finds the terminating NUL of its set, so a zero byte after the backslash needs
      // the separate test to be refused.
      if (e == 'u') {
        uint32_t cp = 0;
        if (Error err = hex4(cp)) return err;
      } else if (e == 0 || !std::strchr("\"\\/bfnrt", e)) {
        return fail("bad escape");
      }
    }
  }

  // An object whose members are handed to `member(key)`, which reads the value.
  template <class F>
  Error object(F member) {
    if (!take('{')) return fail("object expected");
    if (take('}')) return {};
    do {
      // The callback must consume exactly one value, or the comma or closing brace is not found
      // afterwards. Duplicate keys are not merged: the callback runs for each.
      std::string key;
      if (Error e = string(key)) return e;
      if (!take(':')) return fail("':' expected");
      if (Error e = member(key)) return e;
    } while (take(','));
    if (!take('}')) return fail("',' or '}' expected");
    return {};
  }

 private:
  // The next '"' or '\\' from `from` (find_first_of tests each character
  // against the set with a call; this is the hot loop of a large metafile).
  size_t quoteOrEscape(size_t from) const {
    for (size_t k = from; k < s_.size(); k++)
      if (s_[k] == '"' || s_[k] == '\\') return k;
    return std::string_view::npos;
  }

  // Takes exactly four digits of either case, with the cursor already behind the u. Each digit
  // shifts the earlier ones up four bits, so 00e9 grows from 0 to 0xe to 0xe9.
  Error hex4(uint32_t& cp) {
    if (i_ + 4 > s_.size()) return fail("bad \\u escape");
    cp = 0;
    for (int k = 0; k < 4; k++) {
      char h = s_[i_++];
      cp <<= 4;
      if (h >= '0' && h <= '9')
        cp |= h - '0';
      else if (h >= 'a' && h <= 'f')
        cp |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F')
        cp |= h - 'A' + 10;
      else
        return fail("bad \\u escape");
    }
    return {};
  }
  // The lead byte carries the top bits and each following byte six more. U+00E9 takes two: 0xC0 |
  // 3 is 0xC3, and 0x80 | 0x29 is 0xA9.
  static void utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// Nested callbacks follow the shape of the document, all moving the same reader, so fields may
// come in any order. Each callback must read or skip its value. On an error the partly filled
// Metafile is dropped and the caller gets just the error.
Result<Metafile> ParseMetafile(std::string_view json) {
  Metafile m;
  reader r(json);
  Error err = r.object([&](const std::string& key) -> Error {
    if (key == "inputs") {
      return r.object([&](const std::string& path) {
        m.Inputs.push_back(path);
        return r.skip();
      });
    }
    if (key == "outputs") {
      return r.object([&](const std::string& path) {
        MetafileOutput out;
        out.Path = path;
        Error e = r.object([&](const std::string& field) -> Error {
          if (field == "entryPoint") return r.string(out.EntryPoint);
          if (field == "cssBundle") return r.string(out.CssBundle);
          if (field == "bytes") {
            double n;
            if (Error e = r.number(n)) return e;
            // Converting a negative double to an unsigned type is undefined in general, so
            // anything not above zero is stored as 0. A fraction is cut off.
            out.Bytes = n > 0 ? static_cast<uint64_t>(n) : 0;
            return {};
          }
          if (field == "inputs") {
            return r.object([&](const std::string& input) {
              out.Inputs.push_back(input);
              // Keeps InputBytes parallel to Inputs: index k in both means the same file. The zero
              // stands when the input has no bytesInOutput, and back() below relies on this entry.
              out.InputBytes.push_back(0);
              return r.object([&](const std::string& f) -> Error {
                if (f != "bytesInOutput") return r.skip();
                double n;
                if (Error e = r.number(n)) return e;
                out.InputBytes.back() = n > 0 ? static_cast<uint64_t>(n) : 0;
                return {};
              });
            });
          }
          return r.skip();
        });
        // Stored before e is returned, which does no harm: an error makes ParseMetafile discard m
        // as a whole.
        m.Outputs.push_back(std::move(out));
        return e;
      });
    }
    return r.skip();
  });
  if (err) return Fail(err);
  if (!r.atEnd()) return Fail(r.fail("trailing data"));
  return m;
}

}  // namespace vorn::platform::esbuild
