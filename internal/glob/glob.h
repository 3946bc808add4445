// Pattern expansion for watch lists: `*`, `**`, `?`, classes, `{a,b}`
// alternatives (which may span "/") and `\` escapes, matched against the
// real file system. docs/watching.md describes the syntax and its choices.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace vorn::glob {

// Expands `pattern` below the process's working directory. The pattern is
// joined to the working directory and cleaned first, so a leading "/" still
// means "below the working directory". Matches inside the working directory
// come back relative to it (the directory itself as "."); matches outside it
// (a pattern climbing out with "..") come back as absolute paths, so every
// entry names the file that matched. The list is sorted and has no
// duplicates. The only failure besides an unknown working directory is
// "failed to match pattern: syntax error in pattern", raised when a malformed
// component is compared with an entry of an existing directory.
Result<std::vector<std::string>> GlobFiles(const std::string& pattern);

// Expands an absolute, cleaned pattern; returns absolute paths. Fails only
// with "syntax error in pattern".
Result<std::vector<std::string>> Expand(const std::string& absPattern);

// True when `absPath` (absolute, cleaned) is a path that Expand(absPattern)
// returns once it exists. No file system access.
bool MatchPath(const std::string& absPattern, const std::string& absPath);

// Where new matches of an absolute, cleaned pattern can appear: the
// directory of its fixed leading components, and whether they can appear in
// directories below it too (a special character before the last component).
struct Base {
  std::string Dir;
  bool Recursive = false;
};
Base BaseOf(const std::string& absPattern);

// The working directory as pattern text (its special characters escaped),
// for joining patterns to it.
Result<std::string> EscapedWorkingDir();

// True when `name` matches the single path component `component` (no "/").
// Fails with "syntax error in pattern" for malformed syntax.
Result<bool> MatchComponent(const std::string& component, const std::string& name);

}  // namespace vorn::glob
