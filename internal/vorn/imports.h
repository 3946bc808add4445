// What in a source file can change the import graph: its import, require,
// `@import` and `url()` specifiers. A save that leaves them as they were
// reads the same files as the build before, so the watcher needs no new
// list of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// Every place where a specifier can stand, in order: the words `import`,
// `require`, `from` and `url` (and `@jsx…` pragmas, which name the JSX
// runtime's package) wherever they stand as a word, each with the string
// literal or parenthesised group that follows it, past blanks and comments.
// Words in comments and strings count too, which only errs on the side of
// a changed graph. Two versions of a file with the same result import the
// same specifiers (for every loader vorn uses: scripts, style sheets,
// and files with no imports at all).
std::string ImportSpecifiers(std::string_view text);

// The same for a file on disk; nullopt when it cannot be read (removed,
// a directory) or is too large to be a source (a change then counts as one
// of the graph).
std::optional<std::string> FileImportSpecifiers(const std::string& path);

}  // namespace vorn
