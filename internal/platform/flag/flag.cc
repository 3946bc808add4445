/*
 * Matches arguments against a table of registered options and writes each value straight through
 * the pointer given at registration, so the targets must outlive Parse. Registering stores the
 * default in the target and records its pointer, and which of the three pointers is set later
 * tells Parse the kind of option. Parse handles booleans itself and hands text and integer values
 * to assign. Errors go through fail, which logs the line and runs Usage when it is set. An error
 * stops the parse at once, and options already handled keep their new values.
 */
#include "internal/platform/flag/flag.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"

namespace vorn::platform::flag {
namespace {

// Accepts only the listed spellings, so "yes", "tRUE" and the empty string fail. On failure *out
// is left as it was.
bool parseBool(const std::string& s, bool* out) {
  static const char* const trues[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const falses[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : trues)
    if (s == t) return *out = true, true;
  for (const char* f : falses)
    if (s == f) return *out = false, true;
  return false;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t utf8Len(const std::string& s, size_t i) {
  // The bytes are read as unsigned because char may be signed, and a negative value would break
  // the comparisons and shifts below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0)
    n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    n = 4, cp = c & 0x07;
  else
    return 0;
  // A sequence cut off by the end of the text is invalid. This test must come before the loop,
  // which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The smallest code point that needs n bytes, indexed by n. A smaller one is an overlong form:
  // C0 80 decodes to 0, below 0x80, and is refused.
  static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (cp >= 0x80 && cp < 0xA0) return 0;  // C1 controls are escaped like invalid bytes
  return n;
}

}  // namespace

// The loop header does not advance i, so each branch must do so itself.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        i++;
        continue;
      case '\\':
        out += "\\\\";
        i++;
        continue;
      case '\a':
        out += "\\a";
        i++;
        continue;
      case '\b':
        out += "\\b";
        i++;
        continue;
      case '\f':
        out += "\\f";
        i++;
        continue;
      case '\n':
        out += "\\n";
        i++;
        continue;
      case '\r':
        out += "\\r";
        i++;
        continue;
      case '\t':
        out += "\\t";
        i++;
        continue;
      case '\v':
        out += "\\v";
        i++;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += Sprintf("\\x%02x", c);
      i++;
      continue;
    }
    // An invalid byte is escaped alone and decoding resumes at the next one: C3 followed by "("
    // gives \xc3 and then a plain "(".
    size_t n = utf8Len(s, i);
    if (n == 0) {
      out += Sprintf("\\x%02x", c);
      i++;
      continue;
    }
    out.append(s, i, n);
    i += n;
  }
  return out + "\"";
}

void FlagSet::String(std::string* target, const std::string& name, const std::string& def, const std::string&) {
  *target = def;
  // Registering a name again replaces the earlier entry, and the former target is no longer
  // written by Parse.
  flags_[name] = Flag{.textTarget = target};
}

void FlagSet::Bool(bool* target, const std::string& name, bool def, const std::string&) {
  *target = def;
  flags_[name] = Flag{.boolTarget = target};
}

void FlagSet::Int(int64_t* target, const std::string& name, int64_t def, const std::string&) {
  *target = def;
  flags_[name] = Flag{.intTarget = target};
}

// Expects a text or an integer option: anything without a text target is written through
// intTarget, so booleans must not come here.
bool FlagSet::assign(const std::string& name, Flag& f, const std::string& value) {
  if (f.textTarget) {
    *f.textTarget = value;
    return true;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this value's.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(value.c_str(), &end, 10);
  const char* reason = nullptr;
  // strtoll skips leading white space and turns an empty text into 0, so both are refused by hand.
  // "50x" stops at the x and fails as well. Syntax is tested before range, so an oversized number
  // with trailing letters is a parse error.
  if (value.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(value[0])))
    reason = "parse error";
  else if (errno == ERANGE)
    reason = "value out of range";
  if (reason) {
    fail("invalid value " + Quote(value) + " for flag -" + name + ": " + reason);
    return false;
  }
  *f.intTarget = v;
  return true;
}

// Returns Error so that Parse can report and leave in one statement; assign ignores the result and
// returns false instead.
FlagSet::Outcome FlagSet::fail(const std::string& line) {
  log::Err(line + "\n");
  if (Usage) Usage();
  return Outcome::Error;
}

// Only the record of given options is reset here. Targets keep values from an earlier call, and
// rest_ is replaced only when the whole parse succeeds.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  set_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // a positional argument, or a lone "-"
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is dropped
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);

    bool hasValue = false;
    std::string value;
    // Splits at the first "=", so config=a=b gives the name config and the value a=b. The value is
    // copied before the name is cut short.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Tested only after the lookup fails, so a program may register its own "h" or "help".
      if (name == "help" || name == "h") {
        if (Usage) Usage();
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    set_.insert(name);
    if (f.boolTarget) {
      bool v = true;
      if (hasValue && !parseBool(value, &v))
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      *f.boolTarget = v;
      continue;
    }
    if (!hasValue) {
      // The next argument is taken whatever it looks like, even with a leading dash, and ++i keeps
      // the loop from reading it as an option.
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (!assign(name, f, value)) return Outcome::Error;
  }
  // Here i is the first argument not consumed: for --build -- x it is 2, which leaves only x.
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::Parsed;
}

}  // namespace vorn::platform::flag
