// The command-line flag parser: one or two dashes, values attached with "="
// (or, for text options, the next argument), parsing stops at the first
// non-option, "--" or a lone "-".
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vorn::platform::flag {

class FlagSet {
 public:
  void String(std::string* target, const std::string& name, const std::string& def, const std::string& usage);
  void Bool(bool* target, const std::string& name, bool def, const std::string& usage);

  // Prints the usage text; called after an error line and for -h/-help.
  std::function<void()> Usage;

  enum class Outcome { Parsed, Help, Error };
  // Parses the arguments that follow the program name. On an error the
  // error line has been written to standard error and Usage has run.
  Outcome Parse(const std::vector<std::string>& args);

  // The positional arguments left after parsing.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    bool isBool = false;
    bool* boolTarget = nullptr;
    std::string* textTarget = nullptr;
  };
  Outcome fail(const std::string& line);

  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

// Go-style double-quoted rendering of a text (%q): backslash escapes for
// quotes, backslashes, control characters and invalid UTF-8.
std::string Quote(const std::string& s);

}  // namespace vorn::platform::flag
