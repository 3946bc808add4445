/*
 * Turns the text of one path component into an automaton and runs names through it. The text is
 * decoded to code points, parsed by recursive descent into a tree of nodes, and the tree is then
 * compiled into states that refer to each other by index. Parsing has to finish before compiling,
 * because it also fills the class table that class states point into. Matching decodes the name
 * the same way and moves a set of live states forward one code point at a time, so it never
 * backtracks.
 */
#include "internal/glob/component.h"

namespace vorn::glob {
namespace {

const char kSyntax[] = "syntax error in pattern";

struct Node {
  enum Kind { Lit, Any, Star, Class, Alt } kind;
  uint32_t cp = 0;
  int cls = -1;
  std::vector<std::vector<Node>> alts;
  explicit Node(Kind k, uint32_t c = 0) : kind(k), cp(c) {}
};
using Seq = std::vector<Node>;

}  // namespace

std::vector<uint32_t> DecodeUTF8(const std::string& s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // The whole sequence must fit in the string before its continuation bytes are read. For C3 BC
    // the lead gives 3, and (3 << 6) | 0x3C is U+00FC.
    bool ok = len > 0 && i + len <= n;
    for (int k = 1; ok && k < len; k++) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Reject overlong forms, surrogates and values past U+10FFFF.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
               (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
      ok = false;
    if (!ok) {
      // Only the one bad byte is consumed, so decoding resumes at the very next byte. 0xFF becomes
      // 0x1100FF, which no valid sequence can produce.
      out.push_back(0x110000 + c);
      i++;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

// Recursive descent over the code points of one component.
class componentParser {
 public:
  componentParser(const std::string& text, Component& c) : p_(DecodeUTF8(text)), c_(c) {}

  Error Parse(Seq& out) {
    if (Error e = seq(0, out)) return e;
    return {};
  }

 private:
  Error seq(int depth, Seq& out) {
    while (pos_ < p_.size()) {
      uint32_t ch = p_[pos_];
      // The separator is left for the enclosing group to consume. At depth 0 there is no group, so
      // "," and "}" are literals and "a}b,c" matches itself.
      if (depth > 0 && (ch == ',' || ch == '}')) return {};
      if (ch == '*') {
        while (pos_ < p_.size() && p_[pos_] == '*') pos_++;
        if (out.empty() || out.back().kind != Node::Star) out.push_back(Node(Node::Star));
      } else if (ch == '?') {
        pos_++;
        out.push_back(Node(Node::Any));
      } else if (ch == '[') {
        Node n(Node::Class);
        if (Error e = charClass(n)) return e;
        out.push_back(std::move(n));
      } else if (ch == '{') {
        pos_++;
        Node n(Node::Alt);
        for (;;) {
          Seq alt;
          if (Error e = seq(depth + 1, alt)) return e;
          n.alts.push_back(std::move(alt));
          if (pos_ >= p_.size()) return Error(kSyntax);  // unclosed "{"
          // Steps over either separator; after a "," the loop parses another alternative, which
          // may be empty, as the second one in "{a,}" is.
          if (p_[pos_++] == '}') break;
        }
        out.push_back(std::move(n));
      } else if (ch == '\\') {
        if (pos_ + 1 >= p_.size()) return Error(kSyntax);
        out.push_back(Node(Node::Lit, p_[pos_ + 1]));
        pos_ += 2;
      } else {
        out.push_back(Node(Node::Lit, ch));
        pos_++;
      }
    }
    return {};
  }

  // One element character: an escaped or a plain one.
  Error classChar(uint32_t& ch) {
    if (pos_ >= p_.size()) return Error(kSyntax);
    if (p_[pos_] == '\\') {
      pos_++;
      if (pos_ >= p_.size()) return Error(kSyntax);  // "\" ends the class
    }
    ch = p_[pos_++];
    return {};
  }

  Error charClass(Node& n) {
    pos_++;  // "["
    Component::CharClass cc;
    if (pos_ < p_.size() && (p_[pos_] == '^' || p_[pos_] == '!')) {
      cc.negated = true;
      pos_++;
    }
    for (;;) {
      if (pos_ >= p_.size()) return Error(kSyntax);  // unclosed "["
      uint32_t ch = p_[pos_];
      if (ch == ']') {
        if (cc.ranges.empty()) return Error(kSyntax);  // "[]"
        pos_++;
        break;
      }
      // This is checked for each new element, so "[a-c-]" fails after its range. A "-" as the end
      // of a range is read by classChar instead: "[+--]" runs from "+" to "-" and so contains ",".
      if (ch == '-') return Error(kSyntax);  // element begins with "-"
      uint32_t lo, hi;
      if (Error e = classChar(lo)) return e;
      hi = lo;
      if (pos_ < p_.size() && p_[pos_] == '-') {
        pos_++;
        if (pos_ >= p_.size() || p_[pos_] == ']') return Error(kSyntax);  // range lacks its end
        if (Error e = classChar(hi)) return e;
      }
      // A reversed range such as "[z-a]" is kept without an error; it simply contains nothing.
      cc.ranges.emplace_back(lo, hi);
    }
    n.cls = static_cast<int>(c_.classes_.size());
    c_.classes_.push_back(std::move(cc));
    return {};
  }

 public:
  // Builds the automaton back to front: each node is compiled with its
  // continuation already known, so nothing needs patching afterwards.
  int compile(const Seq& s, int cont) {
    // For "ab", "b" becomes state 1 leading to state 0, then "a" becomes state 2 leading to state
    // 1, and 2 is returned as the start. An empty sequence returns cont itself.
    for (auto it = s.rbegin(); it != s.rend(); ++it) cont = node(*it, cont);
    return cont;
  }

 private:
  int add(Component::State st) {
    c_.states_.push_back(std::move(st));
    return static_cast<int>(c_.states_.size()) - 1;
  }

  int node(const Node& n, int cont) {
    switch (n.kind) {
      case Node::Lit:
        return add(Component::State(Component::Lit, n.cp, -1, cont));
      case Node::Any:
        return add(Component::State(Component::Any, 0, -1, cont));
      case Node::Class:
        return add(Component::State(Component::Class, 0, n.cls, cont));
      case Node::Star: {
        // The fork is added first because the state for one more character has to lead back to it.
        // Its other branch is cont, so a star can also take no characters. It is reached by index,
        // since adding a state may move the vector's elements.
        int fork = add(Component::State(Component::Fork));
        int any = add(Component::State(Component::Any, 0, -1, fork));
        c_.states_[fork].next = {any, cont};
        return fork;
      }
      case Node::Alt: {
        std::vector<int> starts;
        // All alternatives share one continuation. An empty one yields cont directly, which lets
        // the group match nothing.
        for (const Seq& alt : n.alts) starts.push_back(compile(alt, cont));
        int fork = add(Component::State(Component::Fork));
        c_.states_[fork].next = std::move(starts);
        return fork;
      }
    }
    return cont;
  }

  std::vector<uint32_t> p_;
  size_t pos_ = 0;
  Component& c_;
};

Result<Component> Component::Compile(const std::string& text) {
  Component c;
  componentParser parser(text, c);
  Seq seq;
  if (Error e = parser.Parse(seq)) return Fail(e);
  // The accepting state must be added first: compile is given 0 as the continuation of the last
  // node.
  c.states_.push_back(State(Final));
  c.start_ = parser.compile(seq, 0);
  return c;
}

bool Component::classHas(int cls, uint32_t cp) const {
  const CharClass& cc = classes_[cls];
  bool in = false;
  for (auto [lo, hi] : cc.ranges)
    if (cp >= lo && cp <= hi) {
      in = true;
      break;
    }
  return in != cc.negated;
}

// Forks are followed at once, so the set holds only states that take a character or accept. The
// mark admits a state once per generation, which bounds the set by the number of states.
void Component::addState(std::vector<int>& set, std::vector<uint32_t>& mark, uint32_t gen, int s) const {
  if (mark[s] == gen) return;
  mark[s] = gen;
  if (states_[s].kind == Fork) {
    for (int t : states_[s].next) addState(set, mark, gen, t);
    return;
  }
  set.push_back(s);
}

bool Component::Match(const std::string& name) const {
  std::vector<uint32_t> mark(states_.size(), 0);
  // Marks begin at 0 and generations at 1, so no state counts as visited yet. Raising gen for each
  // character clears the marks without rewriting them.
  uint32_t gen = 1;
  std::vector<int> cur, next;
  addState(cur, mark, gen, start_);
  for (uint32_t cp : DecodeUTF8(name)) {
    next.clear();
    gen++;
    for (int s : cur) {
      const State& st = states_[s];
      bool ok = (st.kind == Lit && st.cp == cp) || st.kind == Any || (st.kind == Class && classHas(st.cls, cp));
      if (ok) addState(next, mark, gen, st.out);
    }
    cur.swap(next);
    if (cur.empty()) return false;
  }
  // An accepting state takes no character, so one reached earlier has dropped out of the set by
  // now. Only a match of the whole name counts.
  for (int s : cur)
    if (states_[s].kind == Final) return true;
  return false;
}

}  // namespace vorn::glob
