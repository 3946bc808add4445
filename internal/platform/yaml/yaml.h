// A YAML 1.1 reader over libyaml: Parse composes the first document of a
// text into a node tree, and a Decoder stores nodes into existing values with
// the loose rules of the configuration file (unknown keys skipped, type
// mismatches collected and reported together, nulls reset values).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace vorn::platform::yaml {

enum class NodeKind { Scalar, Sequence, Mapping, Alias };

// How a scalar was written; only plain scalars are resolved by their text.
enum class ScalarStyle { Plain, Quoted, Block };

struct Node {
  NodeKind Kind = NodeKind::Scalar;
  ScalarStyle Style = ScalarStyle::Plain;
  // The explicit tag in full ("tag:yaml.org,2002:int", "!foo"), empty when
  // the node has none.
  std::string Tag;
  // A scalar's text; for an alias, the anchor it names.
  std::string Value;
  // The anchor defined on this node, if any.
  std::string Anchor;
  int Line = 0;  // 1-based
  // Sequence items, or mapping keys and values alternating.
  std::vector<const Node*> Children;
  // For an alias: the node it refers to, and whether the alias sits inside
  // that node (a cycle).
  const Node* Target = nullptr;
  bool SelfReference = false;
  // The nodes a full decode of this node visits, and how many of them are
  // reached through aliases; saturating. Lets a decoder account for values
  // it skips without walking them.
  uint64_t Visits = 1;
  uint64_t AliasVisits = 0;
};

// The first document of a stream. Nodes live in one arena, so a deeply
// nested document is freed without recursion.
class Document {
 public:
  // Null for a stream without a document (empty, or only comments).
  const Node* Root() const { return root_; }

 private:
  friend Result<Document> Parse(std::string_view text);
  std::deque<Node> nodes_;
  const Node* root_ = nullptr;
};

// Parses the first document of text; of later documents no more than the
// first two tokens are scanned (a syntax error there is reported). Errors:
// "yaml: line N: <problem>" for syntax errors, "yaml: unknown anchor '%s'
// referenced".
Result<Document> Parse(std::string_view text);

// "tag:yaml.org,2002:int" -> "!!int"; other tags unchanged.
std::string ShortTag(std::string_view tag);

using StringMap = std::map<std::string, std::string>;

// Decodes nodes into existing values. Mismatches are collected; fatal errors
// (excessive aliasing, self-containing anchors, bad merges, a value that
// does not fit its explicit tag) stop all further decoding. Every method
// returns whether it stored something.
class Decoder {
 public:
  // type names the target in mismatch entries, for a field that takes more
  // than one kind of value.
  bool Bool(const Node* n, bool& out, std::string_view type = "bool");
  bool Int64(const Node* n, int64_t& out);
  bool String(const Node* n, std::string& out);
  bool StringList(const Node* n, std::vector<std::string>& out, std::string_view type = "[]string");
  // Adds the entries to the map held by out, making one when it holds none.
  bool Map(const Node* n, std::shared_ptr<StringMap>& out);

  // Called for each entry of a mapping decoded into a record, merge keys
  // resolved; returns false for a key the record does not know.
  using FieldFunc = std::function<bool(const std::string& key, const Node* value)>;
  // Decodes a mapping into a record named typeName (used in mismatch
  // entries). A null node or null n leaves the record alone and gives false.
  bool Record(const Node* n, std::string_view typeName, const FieldFunc& field);

  // Whether n (after following an alias) is null; visits nothing.
  static bool IsNull(const Node* n);

  bool Failed() const { return static_cast<bool>(fatal_); }
  // The outcome: the fatal error, or "yaml: unmarshal errors:" with every
  // mismatch in document order, or no error.
  Error Finish() const;

 private:
  struct Entry {
    const Node* Key;
    std::string KeyText;
    const Node* Value;
    int AliasDepth;
  };
  class Visit;

  void fail(Error e);
  void mismatch(const Node* n, std::string_view tag, std::string_view type);
  void count(uint64_t visits, uint64_t aliasVisits);
  void skip(const Node* n);
  bool entries(const Node* map, std::vector<Entry>& out);
  bool mergeSources(const Node* value, std::vector<std::pair<const Node*, int>>& out);
  bool keyText(const Node* key, std::string& out);

  Error fatal_;
  std::vector<std::pair<int, std::string>> mismatches_;
  uint64_t visits_ = 0;
  uint64_t aliasVisits_ = 0;
  int aliasDepth_ = 0;
  int mergeDepth_ = 0;
};

}  // namespace vorn::platform::yaml
