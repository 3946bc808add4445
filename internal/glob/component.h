// One path component compiled into a small automaton. Private to
// internal/glob.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace vorn::glob {

// Code points of a name: valid UTF-8 sequences decode to their code point,
// every other byte to a value above the Unicode range, so that `?` still
// takes it as one character and a literal byte still equals itself.
std::vector<uint32_t> DecodeUTF8(const std::string& s);

// A Thompson automaton: matching is linear in the name for every pattern,
// so no pattern (`*a*a*a*…`, deep alternatives) can make matching explode.
class Component {
 public:
  static Result<Component> Compile(const std::string& text);
  bool Match(const std::string& name) const;

 private:
  enum Kind : uint8_t { Final, Lit, Any, Class, Fork };
  struct State {
    Kind kind = Final;
    uint32_t cp = 0;        // Lit
    int cls = -1;           // Class
    int out = -1;           // Lit, Any, Class
    std::vector<int> next;  // Fork
    explicit State(Kind k, uint32_t c = 0, int cl = -1, int o = -1) : kind(k), cp(c), cls(cl), out(o) {}
  };
  struct CharClass {
    bool negated = false;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
  };
  friend class componentParser;

  bool classHas(int cls, uint32_t cp) const;
  void addState(std::vector<int>& set, std::vector<uint32_t>& mark, uint32_t gen, int s) const;

  std::vector<State> states_;
  std::vector<CharClass> classes_;
  int start_ = 0;
};

}  // namespace vorn::glob
