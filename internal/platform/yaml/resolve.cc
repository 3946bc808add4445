#include "internal/platform/yaml/resolve.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace vorn::platform::yaml {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

Resolved make(ScalarKind kind, const char* tag) {
  Resolved r;
  r.Kind = kind;
  r.Tag = tag;
  return r;
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

// Integers: optional sign, then 0x hex, 0o or leading-0 octal, 0b binary or
// decimal; underscores are ignored. A value is an integer while it fits in
// 64 bits (unsigned; signed when negative); IntFits says whether it also
// fits in 64 signed bits. Beyond that a digit string is left to the float
// rule and a prefixed one is text, as Go's YAML reader has it.
bool parseInt(std::string_view text, Resolved& out) {
  if (text.empty() || !(isDigit(text[0]) || text[0] == '+' || text[0] == '-')) return false;
  bool negative = false;
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  std::string digits;
  for (; i < text.size(); i++)
    if (text[i] != '_') digits += text[i];
  if (digits.empty() || !isDigit(digits[0])) return false;
  int base = 10;
  size_t start = 0;
  if (digits.size() > 1 && digits[0] == '0') {
    char p = digits[1];
    if (p == 'x' || p == 'X')
      base = 16, start = 2;
    else if (p == 'o' || p == 'O')
      base = 8, start = 2;
    else if (p == 'b' || p == 'B')
      base = 2, start = 2;
    else
      base = 8, start = 1;
  }
  if (start >= digits.size()) return false;
  unsigned __int128 value = 0;
  bool overflow = false;
  for (size_t j = start; j < digits.size(); j++) {
    int d = digitValue(digits[j]);
    if (d >= base) return false;
    if (!overflow) {
      value = value * base + d;
      if (value > (static_cast<unsigned __int128>(1) << 64)) overflow = true;
    }
  }
  unsigned __int128 widest = negative ? static_cast<unsigned __int128>(1) << 63 : ~static_cast<uint64_t>(0);
  if (overflow || value > widest) return false;
  out = make(ScalarKind::Int, "!!int");
  unsigned __int128 limit = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  out.IntFits = value <= limit;
  if (out.IntFits)
    out.IntValue = negative ? static_cast<int64_t>(-static_cast<__int128>(value)) : static_cast<int64_t>(value);
  return true;
}

// Floats: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? after removing
// underscores. Reached only by what is no integer, so a bare digit string
// here is an ill-formed octal such as 09 or a number beyond 64 bits.
bool parseFloat(std::string_view text, Resolved& out) {
  if (text.empty() || !(isDigit(text[0]) || text[0] == '+' || text[0] == '-' || text[0] == '.')) return false;
  std::string s;
  for (char c : text)
    if (c != '_') s += c;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  size_t intDigits = 0, fracDigits = 0;
  bool dot = false;
  while (i < s.size() && isDigit(s[i])) i++, intDigits++;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    i++;
    while (i < s.size() && isDigit(s[i])) i++, fracDigits++;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (intDigits == 0 && !dot) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) i++, expDigits++;
    if (expDigits == 0) return false;
  }
  if (i != s.size()) return false;
  const char* begin = s.data();
  if (*begin == '+') begin++;
  double v = 0;
  auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Beyond double: strtod gives the infinity or the zero it rounds to.
    v = std::strtod(s.c_str(), nullptr);
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return false;
  }
  out = make(ScalarKind::Float, "!!float");
  out.FloatValue = v;
  return true;
}

bool digitsAt(std::string_view s, size_t& i, size_t min, size_t max, int& value) {
  size_t n = 0;
  value = 0;
  while (i < s.size() && n < max && isDigit(s[i])) value = value * 10 + (s[i++] - '0'), n++;
  return n >= min;
}

// YAML 1.1 timestamps: yyyy-m-d, optionally followed by [Tt ]h:mm:ss, a
// fraction and a zone (Z or +-h[:mm]).
bool isTimestamp(std::string_view s) {
  size_t i = 0;
  int year, month, day;
  if (!digitsAt(s, i, 4, 4, year) || i >= s.size() || s[i++] != '-') return false;
  if (!digitsAt(s, i, 1, 2, month) || i >= s.size() || s[i++] != '-') return false;
  if (!digitsAt(s, i, 1, 2, day)) return false;
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  if (i == s.size()) return true;
  if (s[i] == 'T' || s[i] == 't') {
    i++;
  } else if (s[i] == ' ' || s[i] == '\t') {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  } else {
    return false;
  }
  int h, m, sec;
  if (!digitsAt(s, i, 1, 2, h) || i >= s.size() || s[i++] != ':') return false;
  if (!digitsAt(s, i, 2, 2, m) || i >= s.size() || s[i++] != ':') return false;
  if (!digitsAt(s, i, 2, 2, sec)) return false;
  if (h > 23 || m > 59 || sec > 60) return false;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && isDigit(s[i])) i++;
  }
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  if (i == s.size()) return true;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  i++;
  int zh, zm;
  if (!digitsAt(s, i, 1, 2, zh)) return false;
  if (i < s.size() && s[i] == ':') {
    i++;
    if (!digitsAt(s, i, 2, 2, zm)) return false;
  }
  return i == s.size();
}

}  // namespace

Resolved ResolvePlain(std::string_view s) {
  if (oneOf(s, {"", "~", "null", "Null", "NULL"})) return make(ScalarKind::Null, "!!null");
  // The YAML 1.1 words beyond true and false are booleans to a boolean field
  // only; everywhere else they are text, and mismatches name them so.
  if (oneOf(s, {"true", "True", "TRUE"}) || oneOf(s, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})) {
    Resolved r = make(ScalarKind::Bool, s[0] == 't' || s[0] == 'T' ? "!!bool" : "!!str");
    r.BoolValue = true;
    return r;
  }
  if (oneOf(s, {"false", "False", "FALSE"})) return make(ScalarKind::Bool, "!!bool");
  if (oneOf(s, {"n", "N", "no", "No", "NO", "off", "Off", "OFF"})) return make(ScalarKind::Bool, "!!str");
  if (s == "<<") return make(ScalarKind::Merge, "!!merge");
  if (oneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    Resolved r = make(ScalarKind::Float, "!!float");
    r.FloatValue = HUGE_VAL;
    return r;
  }
  if (oneOf(s, {"-.inf", "-.Inf", "-.INF"})) {
    Resolved r = make(ScalarKind::Float, "!!float");
    r.FloatValue = -HUGE_VAL;
    return r;
  }
  if (oneOf(s, {".nan", ".NaN", ".NAN"})) {
    Resolved r = make(ScalarKind::Float, "!!float");
    r.FloatValue = std::numeric_limits<double>::quiet_NaN();
    return r;
  }
  Resolved r;
  if (isTimestamp(s)) return make(ScalarKind::Timestamp, "!!timestamp");
  if (parseInt(s, r)) return r;
  if (parseFloat(s, r)) return r;
  return make(ScalarKind::Str, "!!str");
}

Result<Resolved> ResolveScalar(const Node& n) {
  const std::string& tag = n.Tag;
  if (tag.empty() || tag == "!") {
    if (n.Style != ScalarStyle::Plain || tag == "!") return make(ScalarKind::Str, "!!str");
    return ResolvePlain(n.Value);
  }
  if (!tag.starts_with(kTagPrefix)) {
    Resolved r = make(ScalarKind::Other, "");
    r.Tag = tag;
    return r;
  }
  std::string_view name = std::string_view(tag).substr(kTagPrefix.size());
  if (name == "str") return make(ScalarKind::Str, "!!str");
  if (name == "binary") return make(ScalarKind::Binary, "!!binary");
  if (name == "null") return make(ScalarKind::Null, "!!null");
  ScalarKind want;
  if (name == "bool")
    want = ScalarKind::Bool;
  else if (name == "int")
    want = ScalarKind::Int;
  else if (name == "float")
    want = ScalarKind::Float;
  else if (name == "timestamp")
    want = ScalarKind::Timestamp;
  else if (name == "merge")
    want = ScalarKind::Merge;
  else {
    Resolved r = make(ScalarKind::Other, "");
    r.Tag = ShortTag(tag);
    return r;
  }
  Resolved r = ResolvePlain(n.Value);
  if (r.Kind == want) {
    r.Tag = ShortTag(tag);
    return r;
  }
  if (want == ScalarKind::Float && r.Kind == ScalarKind::Int) {
    // An integer under !!float is that number as a float.
    Resolved f = make(ScalarKind::Float, "!!float");
    // Beyond 64 bits it only needs to be too large for an integer field.
    f.FloatValue = r.IntFits ? static_cast<double>(r.IntValue) : (n.Value.find('-') == 0 ? -HUGE_VAL : HUGE_VAL);
    return f;
  }
  return Fail(Errorf("yaml: line %d: cannot decode %s `%s` as a %s", n.Line, r.Tag.c_str(), n.Value.c_str(),
                     ShortTag(tag).c_str()));
}

std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kTagPrefix)) return "!!" + std::string(tag.substr(kTagPrefix.size()));
  return std::string(tag);
}

}  // namespace vorn::platform::yaml
