// The page template engine: text, actions that call registered functions
// (each returning markup that is inserted verbatim), comments and trim
// markers, with errors in the form "template: NAME:LINE: what".
//
//   {{ name }}        calls the function `name` without arguments
//   {{/* text */}}    a comment; no output
//   {{- ... -}}       a dash beside the delimiter (and a blank after or
//                     before it) trims the white space on that side
//
// Anything else inside an action is an error that names the template and
// the line. Function output is trusted markup and is never escaped, in
// whatever context of the page it lands.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace vorn::platform::tmpl {

using Func = std::function<std::string()>;

class Template {
 public:
  // A set whose main template is `name`; nothing is defined yet.
  explicit Template(std::string name) : name_(std::move(name)) {}

  Template& Funcs(std::map<std::string, Func> funcs);

  // Parses `text` as the template `name` of the set (replacing it). Every
  // action's function must be registered by now.
  Error Parse(const std::string& name, std::string_view text);

  // Reads the file and parses it under its base name.
  Error ParseFile(const std::string& path);

  // Executes the main template.
  Result<std::string> Execute() const;

 private:
  struct Node {
    std::string text;  // literal text, or the function's name
    bool call = false;
  };
  std::string name_;
  std::map<std::string, Func> funcs_;
  std::map<std::string, std::vector<Node>> trees_;
};

}  // namespace vorn::platform::tmpl
