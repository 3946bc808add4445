// YAML 1.1 resolution of scalars: what a scalar means, given its style, its
// explicit tag and its text. Private to this folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/yaml/yaml.h"

namespace vorn::platform::yaml {

inline constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

enum class ScalarKind { Null, Bool, Int, Float, Timestamp, Str, Binary, Merge, Other };

struct Resolved {
  ScalarKind Kind = ScalarKind::Str;
  std::string Tag;  // short form, as mismatch entries show it
  bool BoolValue = false;
  // Int: IntFits is false when the value is beyond 64 signed bits.
  bool IntFits = false;
  int64_t IntValue = 0;
  double FloatValue = 0;
};

// Resolves a scalar node. Fails ("yaml: line N: cannot decode !!str `abc`
// as a !!int") when the text does not fit the node's explicit tag.
Result<Resolved> ResolveScalar(const Node& n);

// Resolves a plain, untagged text.
Resolved ResolvePlain(std::string_view text);

}  // namespace vorn::platform::yaml
