/*
 * Compares the keys and words of a parsed configuration with the key tables in config.h.
 * CheckDocument runs a Checker over the node tree: Top descends from the root into sections and
 * merged mappings, filing unknown keys as warnings and unaccepted words as problems, and Finish
 * sorts both lists, hands over the warnings and folds the problems into one Error. The scopes
 * compared against are built from those tables, so a key added to an existing table is known here
 * too. Values must already have decoded, because kinds that cannot hold a word are passed over in
 * silence.
 */
#include "internal/config/check.h"

#include <algorithm>
#include <set>
#include <string>

#include "internal/config/suggest.h"

namespace vorn::config {
namespace {

using platform::yaml::Decoder;
using platform::yaml::Node;
using platform::yaml::NodeKind;

// A Key<R> without its record type, so that keys of different records fit in one list. The views
// point into the constexpr tables and stay valid for the whole run.
struct Known {
  std::string_view Name;
  std::span<const std::string_view> Words;
};

// The keys one mapping of the file may hold.
struct Scope {
  std::string_view Name;  // empty for the top level
  std::vector<Known> Keys;
  std::vector<std::string_view> Sections;  // the top level's section names

  const Known* find(std::string_view name) const {
    for (const Known& k : Keys)
      if (k.Name == name) return &k;
    return nullptr;
  }
  // Candidates for a suggestion. Section names are among them only at the top level, since
  // Sections is empty in the other scopes.
  std::vector<std::string_view> names() const {
    std::vector<std::string_view> out;
    for (const Known& k : Keys) out.push_back(k.Name);
    out.insert(out.end(), Sections.begin(), Sections.end());
    return out;
  }
};

// A template because each table has its own Key<R> type. The first entry for a name wins: a later
// table's words for the same name are dropped.
template <class Keys>
void add(Scope& s, const Keys& keys) {
  for (const auto& k : keys)
    if (!s.find(k.Name)) s.Keys.push_back({k.Name, k.Words});
}

// The four sections, from the key tables beside the records.
const std::vector<Scope>& sections() {
  static const std::vector<Scope> all = [] {
    std::vector<Scope> s(4);
    s[0].Name = "serve", add(s[0], kServeKeys), add(s[0], kCommonKeys);
    s[1].Name = "build", add(s[1], kBuildKeys), add(s[1], kCommonKeys);
    s[2].Name = "run", add(s[2], kRunKeys), add(s[2], kCommonKeys);
    // No common keys here, as WatchConfig has no Common record: `minify` under watch draws a
    // warning.
    s[3].Name = "watch", add(s[3], kWatchKeys);
    return s;
  }();
  return all;
}

// The top level takes the common keys and every section's own keys (a
// section record reads them there too).
const Scope& topLevel() {
  static const Scope top = [] {
    Scope t;
    add(t, kCommonKeys), add(t, kServeKeys), add(t, kBuildKeys), add(t, kRunKeys), add(t, kWatchKeys);
    for (const Scope& s : sections()) t.Sections.push_back(s.Name);
    return t;
  }();
  return top;
}

// Null for an alias that refers to itself, which would otherwise be walked without end, so callers
// must test the result.
const Node* follow(const Node* n) {
  if (n && n->Kind == NodeKind::Alias) return n->SelfReference ? nullptr : n->Target;
  return n;
}

// A plain `<<` merges; a quoted "<<" is an ordinary key unless it carries the merge tag.
bool isMergeKey(const Node* key) {
  if (key->Kind != NodeKind::Scalar || key->Value != "<<") return false;
  return (key->Tag.empty() && key->Style == platform::yaml::ScalarStyle::Plain) ||
         key->Tag == "tag:yaml.org,2002:merge";
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string listOf(std::span<const std::string_view> words) {
  std::string out;
  for (size_t i = 0; i < words.size(); i++) out += (i ? ", " : "") + std::string(words[i]);
  return out;
}

class Checker {
 public:
  void Top(const Node* root) {
    std::set<const Node*> seen;
    mapping(root, topLevel(), seen);
  }

  Error Finish(std::vector<Warning>* warnings) {
    sortUnique(warnings_);
    sortUnique(problems_);
    // Warnings are handed over even when an error is returned; File stays empty for ReadConfig to
    // fill in.
    if (warnings)
      for (auto& [line, text] : warnings_) warnings->push_back({"", line, text});
    if (problems_.empty()) return Error();
    std::string text;
    for (const auto& [line, p] : problems_) text += (text.empty() ? "" : "\n  ") + Sprintf("line %d: ", line) + p;
    if (problems_.size() > 1) text = "unknown words:\n  " + text;
    return Error(text);
  }

 private:
  using Lines = std::vector<std::pair<int, std::string>>;

  // A mapping merged into several sections is walked once for each, so one bad word can be filed
  // repeatedly with the same line and text; it is reported once.
  static void sortUnique(Lines& l) {
    std::stable_sort(l.begin(), l.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    l.erase(std::unique(l.begin(), l.end()), l.end());
  }

  // seen: the merged mappings already walked for this scope, so that a
  // mapping merged many times is looked at once.
  void mapping(const Node* n, const Scope& scope, std::set<const Node*>& seen) {
    n = follow(n);
    if (!n || n->Kind != NodeKind::Mapping) return;
    for (size_t i = 0; i + 1 < n->Children.size(); i += 2) {
      const Node* key = n->Children[i];
      const Node* value = n->Children[i + 1];
      if (isMergeKey(key)) {
        merged(value, scope, seen);
      } else if (key->Kind == NodeKind::Scalar) {
        entry(key, value, scope);
      }
    }
  }

  // The value of a merge key is one mapping or a sequence of them; mapping() ignores sources of
  // another kind.
  void merged(const Node* value, const Scope& scope, std::set<const Node*>& seen) {
    const Node* v = follow(value);
    if (!v) return;
    std::vector<const Node*> sources{v};
    if (v->Kind == NodeKind::Sequence) {
      sources.clear();
      for (const Node* item : v->Children) sources.push_back(follow(item));
    }
    // Inserted before the descent, so mappings that merge each other cannot recurse forever.
    for (const Node* s : sources)
      if (s && seen.insert(s).second) mapping(s, scope, seen);
  }

  void entry(const Node* key, const Node* value, const Scope& scope) {
    const std::string& name = key->Value;
    if (scope.Name.empty()) {
      for (const Scope& s : sections()) {
        if (s.Name != name) continue;
        // A fresh set, because a mapping already merged at the top level must be checked again
        // against this section's keys.
        std::set<const Node*> seen;
        mapping(value, s, seen);
        return;
      }
    }
    if (const Known* k = scope.find(name)) {
      words(*k, value);
      return;
    }
    unknown(key, value, scope);
  }

  void unknown(const Node* key, const Node* value, const Scope& scope) {
    const std::string& name = key->Value;
    auto names = scope.names();
    auto near = Nearest(name, names);
    // A mapping under a name close to a section's is a misspelt section.
    const Node* v = follow(value);
    // With "build" as the nearest name, `biuld: {minify: true}` is called an unknown section and
    // `biuld: 3` an unknown key.
    bool section = near && v && v->Kind == NodeKind::Mapping &&
                   std::find(scope.Sections.begin(), scope.Sections.end(), *near) != scope.Sections.end();
    std::string text = Sprintf("unknown %s %s", section ? "section" : "key", quoted(name).c_str());
    if (!scope.Name.empty()) text += " in section " + quoted(scope.Name);
    if (near) {
      text += " (did you mean " + quoted(*near) + "?)";
    } else if (auto home = belongsIn(name); !home.empty()) {
      text += " (it belongs in " + home + ")";
    }
    warnings_.emplace_back(key->Line, std::move(text));
  }

  // The sections that know the key, for one written in the wrong one.
  static std::string belongsIn(std::string_view name) {
    std::vector<std::string> homes;
    for (const Scope& s : sections())
      if (s.find(name)) homes.push_back(quoted(s.Name));
    std::string out;
    // `minify` under watch gives "serve", "build" or "run"; a single home stands alone.
    for (size_t i = 0; i < homes.size(); i++) out += (i == 0 ? "" : i + 1 == homes.size() ? " or " : ", ") + homes[i];
    return out;
  }

  void words(const Known& k, const Node* value) {
    if (k.Words.empty()) return;
    const Node* v = follow(value);
    if (!v) return;
    if (v->Kind == NodeKind::Scalar) {
      word(k, v, "");
      return;
    }
    if (v->Kind != NodeKind::Mapping) return;
    // A map of words (the loader): its values are checked, its keys named.
    for (size_t i = 0; i + 1 < v->Children.size(); i += 2) {
      const Node* key = v->Children[i];
      const Node* item = follow(v->Children[i + 1]);
      if (key->Kind == NodeKind::Scalar && !isMergeKey(key) && item && item->Kind == NodeKind::Scalar)
        word(k, item, " for " + quoted(key->Value));
    }
  }

  void word(const Known& k, const Node* v, const std::string& context) {
    // Null resets the value; the decode has already refused anything that
    // is not text.
    if (Decoder::IsNull(v) || v->Value.empty()) return;
    // The match is exact, case included: `ESM` is refused for format.
    if (std::find(k.Words.begin(), k.Words.end(), v->Value) != k.Words.end()) return;
    std::string text = Sprintf("unknown %s %s%s: expected one of %s", std::string(k.Name).c_str(),
                               quoted(v->Value).c_str(), context.c_str(), listOf(k.Words).c_str());
    if (auto near = Nearest(v->Value, k.Words)) text += " (did you mean " + quoted(*near) + "?)";
    // The line is that of the node holding the text, so a word reached through an alias is
    // reported where it is written.
    problems_.emplace_back(v->Line, std::move(text));
  }

  // Line and message pairs, held until Finish because merges take the walk out of line order.
  Lines warnings_, problems_;
};

}  // namespace

Error CheckDocument(const Node* root, std::vector<Warning>* warnings) {
  Checker c;
  c.Top(root);
  return c.Finish(warnings);
}

}  // namespace vorn::config
