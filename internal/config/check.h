// What the typed decode leaves unchecked: keys that no record knows (kept
// as warnings) and words that a key does not take (an error). Private to
// this folder.
#pragma once

#include <vector>

#include "internal/config/config.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/yaml/yaml.h"

namespace vorn::config {

// Walks the document as the layering reads it: the top-level mapping, each
// section's mapping, and the mappings merged into them. Returns the words
// error, if any; appends the warnings, sorted by line, to warnings (which
// may be null).
Error CheckDocument(const platform::yaml::Node* root, std::vector<Warning>* warnings);

}  // namespace vorn::config
