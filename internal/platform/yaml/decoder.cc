#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "internal/platform/yaml/resolve.h"
#include "internal/platform/yaml/yaml.h"

namespace vorn::platform::yaml {
namespace {

constexpr int kMaxMergeDepth = 1000;

// The share of visits that may come through aliases: nearly all of a small
// document, a tenth of a very large one. Past the limit a document is an
// alias bomb ("billion laughs") rather than a configuration.
double allowedAliasRatio(uint64_t visits) {
  constexpr double low = 400000, high = 4000000;
  if (visits <= low) return 0.99;
  if (visits >= high) return 0.10;
  return 0.99 - 0.89 * ((static_cast<double>(visits) - low) / (high - low));
}

uint64_t add(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  return s < a ? std::numeric_limits<uint64_t>::max() : s;
}

bool isMergeKey(const Node* key) {
  if (key->Kind != NodeKind::Scalar || key->Value != "<<") return false;
  return (key->Tag.empty() && key->Style == ScalarStyle::Plain) || key->Tag == std::string(kTagPrefix) + "merge";
}

// The tag a collection shows in a mismatch entry.
std::string collectionTag(const Node* n) {
  if (!n->Tag.empty() && n->Tag != "!") return ShortTag(n->Tag);
  return n->Kind == NodeKind::Sequence ? "!!seq" : "!!map";
}

// The first 7 characters and "..." when the text is longer than 10; counted
// in UTF-8 characters so that a cut never splits one.
std::string cutValue(const std::string& v) {
  size_t chars = 0, cut = v.size();
  for (size_t i = 0; i < v.size(); i++) {
    if ((static_cast<unsigned char>(v[i]) & 0xC0) == 0x80) continue;
    if (chars == 7) cut = i;
    chars++;
  }
  if (chars <= 10) return v;
  return v.substr(0, cut) + "...";
}

}  // namespace

// Enters a node for decoding: counts the visit and follows an alias, the
// alias's target counting as reached through an alias. The alias depth is
// restored when the visit ends.
class Decoder::Visit {
 public:
  Visit(Decoder& d, const Node* n) : d_(d), saved_(d.aliasDepth_) {
    if (!n || d.Failed()) return;
    d.count(1, d.aliasDepth_ > 0 ? 1 : 0);
    if (n->Kind == NodeKind::Alias) {
      if (n->SelfReference) {
        d.fail(Errorf("yaml: anchor '%s' value contains itself", n->Value.c_str()));
        return;
      }
      d.aliasDepth_++;
      n = n->Target;
      d.count(1, 1);
    }
    if (!d.Failed()) node_ = n;
  }
  ~Visit() { d_.aliasDepth_ = saved_; }
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;
  const Node* node() const { return node_; }

 private:
  Decoder& d_;
  int saved_;
  const Node* node_ = nullptr;
};

void Decoder::fail(Error e) {
  if (!fatal_) fatal_ = std::move(e);
}

void Decoder::count(uint64_t visits, uint64_t aliasVisits) {
  visits_ = add(visits_, visits);
  aliasVisits_ = add(aliasVisits_, aliasVisits);
  if (aliasVisits_ > 100 && visits_ > 1000 &&
      static_cast<double>(aliasVisits_) / static_cast<double>(visits_) > allowedAliasRatio(visits_))
    fail(Error("yaml: document contains excessive aliasing"));
}

// A value that no field takes still counts what a full decode would visit,
// so an alias bomb under an unknown key is caught without expanding it.
void Decoder::skip(const Node* n) {
  if (Failed()) return;
  count(n->Visits, aliasDepth_ > 0 ? n->Visits : n->AliasVisits);
}

void Decoder::mismatch(const Node* n, std::string_view tag, std::string_view type) {
  std::string value;
  if (n->Kind == NodeKind::Scalar) value = " `" + cutValue(n->Value) + "`";
  mismatches_.emplace_back(
      n->Line, Sprintf("line %d: cannot unmarshal %.*s%s into %.*s", n->Line, static_cast<int>(tag.size()), tag.data(),
                       value.c_str(), static_cast<int>(type.size()), type.data()));
}

Error Decoder::Finish() const {
  if (fatal_) return fatal_;
  if (mismatches_.empty()) return Error();
  // Merged values are decoded before the keys beside them; report by line.
  auto sorted = mismatches_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text = "yaml: unmarshal errors:";
  for (const auto& m : sorted) text += "\n  " + m.second;
  return Error(std::move(text));
}

bool Decoder::IsNull(const Node* n) {
  if (!n) return false;
  if (n->Kind == NodeKind::Alias) {
    if (n->SelfReference) return false;
    n = n->Target;
  }
  if (n->Kind != NodeKind::Scalar) return false;
  auto r = ResolveScalar(*n);
  return r && r->Kind == ScalarKind::Null;
}

bool Decoder::Bool(const Node* n, bool& out, std::string_view type) {
  Visit v(*this, n);
  const Node* t = v.node();
  if (!t) return false;
  if (t->Kind != NodeKind::Scalar) {
    mismatch(t, collectionTag(t), type);
    return false;
  }
  auto r = ResolveScalar(*t);
  if (!r) return fail(r.error()), false;
  if (r->Kind == ScalarKind::Null || r->Kind == ScalarKind::Bool) {
    out = r->BoolValue;
    return true;
  }
  mismatch(t, r->Tag, type);
  return false;
}

bool Decoder::Int64(const Node* n, int64_t& out) {
  Visit v(*this, n);
  const Node* t = v.node();
  if (!t) return false;
  if (t->Kind != NodeKind::Scalar) {
    mismatch(t, collectionTag(t), "int64");
    return false;
  }
  auto r = ResolveScalar(*t);
  if (!r) return fail(r.error()), false;
  switch (r->Kind) {
    case ScalarKind::Null:
      out = 0;
      return true;
    case ScalarKind::Int:
      if (!r->IntFits) break;
      out = r->IntValue;
      return true;
    case ScalarKind::Float: {
      // Cut toward zero; 2^63 itself is one past the largest int64.
      double cut = std::trunc(r->FloatValue);
      if (!(cut >= -9223372036854775808.0 && cut < 9223372036854775808.0)) break;
      out = static_cast<int64_t>(cut);
      return true;
    }
    default:
      break;
  }
  mismatch(t, r->Tag, "int64");
  return false;
}

bool Decoder::String(const Node* n, std::string& out) {
  Visit v(*this, n);
  const Node* t = v.node();
  if (!t) return false;
  if (t->Kind != NodeKind::Scalar) {
    mismatch(t, collectionTag(t), "string");
    return false;
  }
  auto r = ResolveScalar(*t);
  if (!r) return fail(r.error()), false;
  // The text as written, whatever it resolves to; only null empties it.
  out = r->Kind == ScalarKind::Null ? std::string() : t->Value;
  return true;
}

bool Decoder::StringList(const Node* n, std::vector<std::string>& out, std::string_view type) {
  Visit v(*this, n);
  const Node* t = v.node();
  if (!t) return false;
  if (t->Kind == NodeKind::Scalar) {
    auto r = ResolveScalar(*t);
    if (!r) return fail(r.error()), false;
    if (r->Kind == ScalarKind::Null) {
      out.clear();
      return true;
    }
    mismatch(t, r->Tag, type);
    return false;
  }
  if (t->Kind != NodeKind::Sequence) {
    mismatch(t, collectionTag(t), type);
    return false;
  }
  std::vector<std::string> items;
  items.reserve(t->Children.size());
  for (const Node* child : t->Children) {
    std::string item;
    if (String(child, item)) items.push_back(std::move(item));
    if (Failed()) return false;
  }
  out = std::move(items);
  return true;
}

// A mapping key is read like a text field: its text as written, and a
// collection used as a key is a mismatch.
bool Decoder::keyText(const Node* key, std::string& out) { return String(key, out); }

// The mappings named by the value of a merge key: a mapping, or a sequence
// of mappings, aliases followed.
bool Decoder::mergeSources(const Node* value, std::vector<std::pair<const Node*, int>>& out) {
  Visit v(*this, value);
  const Node* t = v.node();
  if (!t) return false;
  auto wrong = [&] {
    fail(Error("yaml: map merge requires map or sequence of maps as the value"));
    return false;
  };
  if (t->Kind == NodeKind::Mapping) {
    out.emplace_back(t, aliasDepth_);
    return true;
  }
  if (t->Kind != NodeKind::Sequence) return wrong();
  for (const Node* item : t->Children) {
    Visit vi(*this, item);
    const Node* ti = vi.node();
    if (!ti) return false;
    if (ti->Kind != NodeKind::Mapping) return wrong();
    out.emplace_back(ti, aliasDepth_);
  }
  return true;
}

// The entries of a mapping with its merge keys resolved as YAML 1.1 has it:
// the mapping's own keys win over merged ones, and of several merged
// mappings the earlier wins. Merged entries come first, so that the
// mapping's own entries, applied after them, keep document order among
// themselves (a repeated key: the last one counts).
bool Decoder::entries(const Node* map, std::vector<Entry>& out) {
  if (mergeDepth_ >= kMaxMergeDepth) {
    fail(Errorf("yaml: line %d: merge keys nested more than %d deep", map->Line, kMaxMergeDepth));
    return false;
  }
  std::vector<Entry> own;
  // Merged mappings with the alias depth at which each was reached.
  std::vector<std::pair<const Node*, int>> sources;
  for (size_t i = 0; i + 1 < map->Children.size(); i += 2) {
    const Node* key = map->Children[i];
    const Node* value = map->Children[i + 1];
    if (isMergeKey(key)) {
      count(1, aliasDepth_ > 0 ? 1 : 0);
      if (!mergeSources(value, sources)) return false;
      continue;
    }
    std::string text;
    if (!keyText(key, text)) {
      if (Failed()) return false;
      skip(value);
      continue;
    }
    own.push_back({key, std::move(text), value, aliasDepth_});
  }
  if (Failed()) return false;
  if (sources.empty()) {
    out = std::move(own);
    return true;
  }
  std::set<std::string> taken;
  for (const auto& e : own) taken.insert(e.KeyText);
  std::vector<Entry> merged;
  for (const auto& [src, srcDepth] : sources) {
    std::vector<Entry> srcEntries;
    int saved = aliasDepth_;
    aliasDepth_ = srcDepth;
    mergeDepth_++;
    bool ok = entries(src, srcEntries);
    mergeDepth_--;
    aliasDepth_ = saved;
    if (!ok) return false;
    std::set<std::string> added;
    for (auto& e : srcEntries) {
      if (taken.contains(e.KeyText)) {
        aliasDepth_ = e.AliasDepth;
        skip(e.Value);
        aliasDepth_ = saved;
        continue;
      }
      added.insert(e.KeyText);
      merged.push_back(std::move(e));
    }
    taken.insert(added.begin(), added.end());
  }
  if (Failed()) return false;
  out = std::move(merged);
  for (auto& e : own) out.push_back(std::move(e));
  return true;
}

bool Decoder::Map(const Node* n, std::shared_ptr<StringMap>& out) {
  Visit v(*this, n);
  const Node* t = v.node();
  if (!t) return false;
  if (t->Kind == NodeKind::Scalar) {
    auto r = ResolveScalar(*t);
    if (!r) return fail(r.error()), false;
    if (r->Kind == ScalarKind::Null) {
      out.reset();
      return true;
    }
    mismatch(t, r->Tag, "map[string]string");
    return false;
  }
  if (t->Kind != NodeKind::Mapping) {
    mismatch(t, collectionTag(t), "map[string]string");
    return false;
  }
  std::vector<Entry> es;
  if (!entries(t, es)) return false;
  if (!out) out = std::make_shared<StringMap>();
  int saved = aliasDepth_;
  for (const auto& e : es) {
    aliasDepth_ = e.AliasDepth;
    std::string value;
    if (String(e.Value, value)) (*out)[e.KeyText] = std::move(value);
    if (Failed()) break;
  }
  aliasDepth_ = saved;
  return !Failed();
}

bool Decoder::Record(const Node* n, std::string_view typeName, const FieldFunc& field) {
  Visit v(*this, n);
  const Node* t = v.node();
  if (!t) return false;
  if (t->Kind == NodeKind::Scalar) {
    auto r = ResolveScalar(*t);
    if (!r) return fail(r.error()), false;
    if (r->Kind != ScalarKind::Null) mismatch(t, r->Tag, typeName);
    return false;
  }
  if (t->Kind != NodeKind::Mapping) {
    mismatch(t, collectionTag(t), typeName);
    return false;
  }
  std::vector<Entry> es;
  if (!entries(t, es)) return false;
  int saved = aliasDepth_;
  for (const auto& e : es) {
    aliasDepth_ = e.AliasDepth;
    if (!field(e.KeyText, e.Value)) skip(e.Value);
    if (Failed()) break;
  }
  aliasDepth_ = saved;
  return !Failed();
}

}  // namespace vorn::platform::yaml
