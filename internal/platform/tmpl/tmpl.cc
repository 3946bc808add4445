/*
 * Turns page text into a flat list of nodes, each a piece of literal text or the name of a
 * function to call, and later joins them into one string. Parse scans the text once, left to
 * right, and ParseFile feeds it the content of a file. Execute runs the list stored under the name
 * given to the constructor, so the order is Funcs, then a parse under that name, then Execute.
 */
#include "internal/platform/tmpl/tmpl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::platform::tmpl {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// ASCII only, and a digit may not come first, so "a1" passes while "-3" and ".Title" end up as
// unsupported actions in Parse.
bool isIdent(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

int countLines(std::string_view s) {
  int n = 0;
  for (char c : s)
    if (c == '\n') ++n;
  return n;
}

}  // namespace

// A name registered again takes the newer function. Nodes keep only the name, so this also changes
// templates parsed earlier.
Template& Template::Funcs(std::map<std::string, Func> funcs) {
  for (auto& [name, fn] : funcs) funcs_[name] = std::move(fn);
  return *this;
}

Error Template::Parse(const std::string& name, std::string_view text) {
  std::vector<Node> nodes;
  int line = 1;
  size_t pos = 0;
  bool trimNext = false;  // the previous action ended with " -}}"
  auto fail = [&](int at, const std::string& what) {
    return Errorf("template: %s:%d: %s", name.c_str(), at, what.c_str());
  };
  while (pos <= text.size()) {
    size_t open = text.find("{{", pos);
    std::string_view literal = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    if (trimNext)
      while (!literal.empty() && isSpace(literal.front())) literal.remove_prefix(1);
    trimNext = false;
    size_t at = open;
    if (open == std::string_view::npos) {
      if (!literal.empty()) nodes.push_back({std::string(literal), false});
      break;
    }
    int actionLine = line + countLines(text.substr(pos, open - pos));
    size_t inner = open + 2;
    // "{{- " trims the white space before the action.
    if (inner + 1 < text.size() && text[inner] == '-' && isSpace(text[inner + 1])) {
      while (!literal.empty() && isSpace(literal.back())) literal.remove_suffix(1);
      inner += 2;
    }
    if (!literal.empty()) nodes.push_back({std::string(literal), false});

    size_t close;
    std::string_view body;
    std::string_view afterOpen = text.substr(inner);
    std::string_view lead = afterOpen;
    while (!lead.empty() && isSpace(lead.front())) lead.remove_prefix(1);
    bool comment = lead.starts_with("/*");
    if (comment) {
      size_t start = text.size() - lead.size();
      size_t end = text.find("*/", start + 2);
      if (end == std::string_view::npos) return fail(actionLine, "unclosed comment");
      size_t after = end + 2;
      if (text.substr(after, 4) == " -}}") {
        trimNext = true;
        close = after + 4;
      } else if (text.substr(after, 2) == "}}") {
        close = after + 2;
      } else {
        return fail(actionLine, "comment ends before closing delimiter");
      }
    } else {
      size_t end = text.find("}}", inner);
      if (end == std::string_view::npos) return fail(actionLine, "unclosed action");
      body = text.substr(inner, end - inner);
      // " -}}" trims the white space after the action.
      if (body.size() >= 2 && body.back() == '-' && isSpace(body[body.size() - 2])) {
        // Only the dash goes here; trimSpace below drops the blank before it.
        body.remove_suffix(1);
        trimNext = true;
      }
      close = end + 2;
      std::string_view word = trimSpace(body);
      if (word.empty()) return fail(actionLine, "missing value for command");
      size_t sp = 0;
      while (sp < word.size() && !isSpace(word[sp])) ++sp;
      std::string_view first = word.substr(0, sp);
      static const char* const kKeywords[] = {"if",    "else",  "end",      "range", "with", "define", "template",
                                              "block", "break", "continue", "nil",   "true", "false"};
      // A keyword is refused even if a function is registered under that name.
      bool keyword = false;
      for (const char* k : kKeywords) keyword = keyword || first == k;
      if (isIdent(first) && !keyword) {
        if (!funcs_.count(std::string(first)))
          return fail(actionLine, Sprintf("function \"%.*s\" not defined", int(first.size()), first.data()));
        if (sp < word.size())
          return fail(actionLine, Sprintf("function \"%.*s\" takes no arguments", int(first.size()), first.data()));
        nodes.push_back({std::string(first), true});
      } else {
        return fail(actionLine, Sprintf("unsupported action \"%.*s\": only calls of functions without arguments "
                                        "and comments are allowed",
                                        int(word.size()), word.data()));
      }
    }
    line = actionLine + countLines(text.substr(open, close - open));
    pos = close;
    (void)at;
  }
  // Reached only when the whole text parsed, so a failed parse leaves an earlier template of this
  // name in place.
  trees_[name] = std::move(nodes);
  return {};
}

Error Template::ParseFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::SystemError("open", path, errno);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return errors::SystemError("read", path, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto slash = path.rfind('/');
  return Parse(slash == std::string::npos ? path : path.substr(slash + 1), text);
}

Result<std::string> Template::Execute() const {
  auto it = trees_.find(name_);
  // A template parsed from empty text has an entry and yields an empty string; only a name that
  // was never parsed fails here.
  if (it == trees_.end()) return Fail(Errorf("template: \"%s\" is an incomplete or empty template", name_.c_str()));
  std::string out;
  for (const auto& n : it->second) {
    if (n.call) {
      // The lookup cannot miss: Parse accepts registered names only, and no function is ever
      // removed.
      out += funcs_.at(n.text)();
    } else {
      out += n.text;
    }
  }
  return out;
}

}  // namespace vorn::platform::tmpl
