// The command-line flag parser: one or two dashes, values attached with "="
// (or, for text options, the next argument), parsing stops at the first
// non-option, "--" or a lone "-".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vorn::platform::flag {

class FlagSet {
 public:
  void String(std::string* target, const std::string& name, const std::string& def, const std::string& usage);
  void Bool(bool* target, const std::string& name, bool def, const std::string& usage);
  // A decimal integer option, which takes its value like a text option.
  void Int(int64_t* target, const std::string& name, int64_t def, const std::string& usage);

  // Prints the usage text; called after an error line and for -h/-help.
  std::function<void()> Usage;

  enum class Outcome { Parsed, Help, Error };
  // Parses the arguments that follow the program name. On an error the
  // error line has been written to standard error and Usage has run.
  Outcome Parse(const std::vector<std::string>& args);

  // The positional arguments left after parsing.
  const std::vector<std::string>& Args() const { return rest_; }

  // Whether the last Parse met the option, so that a default can be told
  // from the same value given.
  bool IsSet(const std::string& name) const { return set_.contains(name); }

 private:
  struct Flag {
    bool* boolTarget = nullptr;
    std::string* textTarget = nullptr;
    int64_t* intTarget = nullptr;
  };
  // Stores a value given to a text or an integer option; false after the
  // error line for a bad integer.
  bool assign(const std::string& name, Flag& f, const std::string& value);
  Outcome fail(const std::string& line);

  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::set<std::string> set_;
};

// Go-style double-quoted rendering of a text (%q): backslash escapes for
// quotes, backslashes, control characters and invalid UTF-8.
std::string Quote(const std::string& s);

}  // namespace vorn::platform::flag
