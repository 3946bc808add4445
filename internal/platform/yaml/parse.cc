// Composes libyaml's events into a node tree, iteratively, so nesting depth
// costs heap, not stack.
#include <yaml.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "internal/platform/yaml/yaml.h"

namespace vorn::platform::yaml {
namespace {

// libyaml rechecks every open flow level on each token, so deep nesting
// costs time quadratic in the depth (40,000 levels take seconds). The limit
// is Go's YAML reader's, deep enough for any configuration and cheap enough
// at that depth; the scanner runs at most a line (1024 characters in flow
// context) ahead of the events that reveal the depth.
constexpr size_t kMaxDepth = 10000;

uint64_t add(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  return s < a ? std::numeric_limits<uint64_t>::max() : s;
}

// The 1-based line holding byte offset, counting \n, \r\n and a lone \r as
// one break each, as libyaml does.
int lineAt(std::string_view text, size_t offset) {
  int line = 1;
  if (offset > text.size()) offset = text.size();
  for (size_t i = 0; i < offset; i++) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) line++;
  }
  return line;
}

// The last line that holds a character (1 for an empty text).
int lastLine(std::string_view text) {
  int line = lineAt(text, text.size());
  if (line > 1 && (text.back() == '\n' || text.back() == '\r')) line--;
  return line;
}

// The line of a syntax error. libyaml's problem mark is where it noticed the
// problem and its context mark where the construct it was reading began. The
// problem mark is the useful one, except for a stale simple key (a key left
// without its ':', which the scanner notices only on a later line) and for a
// problem found at the end of the input (an unclosed quote or bracket):
// there the construct's start is what needs fixing. No line is past the last
// line of the text. Reader errors (bad
// encoding) carry a byte offset instead of marks.
int errorLine(const yaml_parser_t& p, std::string_view text) {
  switch (p.error) {
    case YAML_READER_ERROR: {
      bool utf16 =
          text.size() >= 2 && ((text[0] == '\xff' && text[1] == '\xfe') || (text[0] == '\xfe' && text[1] == '\xff'));
      return utf16 ? 0 : lineAt(text, p.problem_offset);
    }
    case YAML_SCANNER_ERROR:
    case YAML_PARSER_ERROR: {
      bool atEnd = p.problem_mark.index >= text.size();
      bool staleKey = p.context && std::string_view(p.context) == "while scanning a simple key";
      const yaml_mark_t& mark = p.context && (atEnd || staleKey) ? p.context_mark : p.problem_mark;
      // Marks at the end of the input may sit on the line after the last.
      return std::min(static_cast<int>(mark.line) + 1, lastLine(text));
    }
    default:
      return 0;
  }
}

Error syntaxError(const yaml_parser_t& p, std::string_view text) {
  const char* problem = p.problem ? p.problem : "unknown problem parsing YAML content";
  int line = errorLine(p, text);
  if (line > 0) return Errorf("yaml: line %d: %s", line, problem);
  return Errorf("yaml: %s", problem);
}

struct Event {
  yaml_event_t e;
  ~Event() { yaml_event_delete(&e); }
};

struct Parser {
  yaml_parser_t p;
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
};

std::string text(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

// Go's reader, whose behaviour the configuration follows, reads a comment
// on the stream's first line after blanks of either kind; libyaml refuses a
// tab there. The tabs become spaces, which moves no line or column.
std::string_view acceptFirstLineComment(std::string_view input, std::string& copy) {
  size_t i = input.starts_with("\xef\xbb\xbf") ? 3 : 0;
  size_t start = i;
  while (i < input.size() && (input[i] == ' ' || input[i] == '\t')) i++;
  if (i >= input.size() || input[i] != '#' || input.substr(start, i - start).find('\t') == std::string_view::npos)
    return input;
  copy.assign(input);
  for (size_t j = start; j < i; j++) copy[j] = ' ';
  return copy;
}

// Go's reader scans two tokens past the end of the first document before it
// stops, so a syntax error right at the start of the next document is
// reported, and anything later is not. This repeats that look-ahead with
// libyaml's scanner.
Error lookAhead(std::string_view input) {
  Parser parser;
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  bool begun = false;  // the first document has started
  int after = -1;      // tokens scanned since it ended
  while (after < 2) {
    yaml_token_t tok;
    if (!yaml_parser_scan(&parser.p, &tok)) return syntaxError(parser.p, input);
    yaml_token_type_t type = tok.type;
    yaml_token_delete(&tok);
    if (type == YAML_STREAM_END_TOKEN || type == YAML_NO_TOKEN) break;
    if (after >= 0) {
      after++;
    } else if (type == YAML_DOCUMENT_END_TOKEN || (type == YAML_DOCUMENT_START_TOKEN && begun)) {
      after = 0;
    } else if (type != YAML_STREAM_START_TOKEN && type != YAML_VERSION_DIRECTIVE_TOKEN &&
               type != YAML_TAG_DIRECTIVE_TOKEN) {
      begun = true;
    }
  }
  return {};
}

// Whether more than blanks, line breaks and comments follows offset.
bool anythingAfter(std::string_view input, size_t offset) {
  for (size_t i = offset; i < input.size(); i++) {
    char c = input[i];
    if (c == '#') {
      while (i < input.size() && input[i] != '\n' && input[i] != '\r') i++;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<Document> Parse(std::string_view source) {
  std::string copy;
  std::string_view input = acceptFirstLineComment(source, copy);
  Parser parser;
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  Document doc;
  std::unordered_map<std::string, Node*> anchors;
  std::unordered_set<const Node*> open;
  std::vector<Node*> stack;

  auto newNode = [&](NodeKind kind, const yaml_event_t& e, const yaml_char_t* anchor, const yaml_char_t* tag) {
    Node& n = doc.nodes_.emplace_back();
    n.Kind = kind;
    n.Line = static_cast<int>(e.start_mark.line) + 1;
    n.Tag = text(tag);
    n.Anchor = text(anchor);
    // A later anchor of the same name hides the earlier one from then on.
    if (!n.Anchor.empty()) anchors[n.Anchor] = &n;
    return &n;
  };
  // Hands a finished node to its parent, or makes it the root.
  auto finish = [&](Node* n) {
    if (stack.empty()) {
      doc.root_ = n;
      return;
    }
    Node* parent = stack.back();
    parent->Children.push_back(n);
    parent->Visits = add(parent->Visits, n->Visits);
    parent->AliasVisits = add(parent->AliasVisits, n->AliasVisits);
  };

  for (;;) {
    Event ev;
    if (!yaml_parser_parse(&parser.p, &ev.e)) return Fail(syntaxError(parser.p, input));
    const yaml_event_t& e = ev.e;
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        Node* n = newNode(NodeKind::Scalar, e, e.data.scalar.anchor, e.data.scalar.tag);
        n->Value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        switch (e.data.scalar.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE:
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            n->Style = ScalarStyle::Quoted;
            break;
          case YAML_LITERAL_SCALAR_STYLE:
          case YAML_FOLDED_SCALAR_STYLE:
            n->Style = ScalarStyle::Block;
            break;
          default:
            n->Style = ScalarStyle::Plain;
            break;
        }
        finish(n);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        Node* n = seq ? newNode(NodeKind::Sequence, e, e.data.sequence_start.anchor, e.data.sequence_start.tag)
                      : newNode(NodeKind::Mapping, e, e.data.mapping_start.anchor, e.data.mapping_start.tag);
        if (stack.size() >= kMaxDepth)
          return Fail(Errorf("yaml: line %d: exceeded max depth of %zu", n->Line, kMaxDepth));
        open.insert(n);
        stack.push_back(n);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Node* n = stack.back();
        stack.pop_back();
        open.erase(n);
        finish(n);
        break;
      }
      case YAML_ALIAS_EVENT: {
        std::string name = text(e.data.alias.anchor);
        auto it = anchors.find(name);
        if (it == anchors.end()) return Fail(Errorf("yaml: unknown anchor '%s' referenced", name.c_str()));
        Node& n = doc.nodes_.emplace_back();
        n.Kind = NodeKind::Alias;
        n.Line = static_cast<int>(e.start_mark.line) + 1;
        n.Value = name;
        n.Target = it->second;
        n.SelfReference = open.contains(n.Target);
        if (!n.SelfReference) {
          n.Visits = add(1, n.Target->Visits);
          n.AliasVisits = n.Target->Visits;
        }
        finish(&n);
        break;
      }
      case YAML_DOCUMENT_END_EVENT:
        // Only the first document counts; the rest of the stream is read
        // no further than the look-ahead.
        if (anythingAfter(input, e.start_mark.index))
          if (Error err = lookAhead(input)) return Fail(err);
        return doc;
      case YAML_STREAM_END_EVENT:
        return doc;
      default:
        break;
    }
  }
}

}  // namespace vorn::platform::yaml
