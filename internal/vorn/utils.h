// The command line's small helpers: dying with a message, the help text and
// the version lines. (The terminal's screens are platform::log's.)
#pragma once

namespace vorn {

// Writes the formatted message and a line feed to standard error and exits 1.
[[noreturn]] void Die(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ShowHelpMessage();

// `vorn --version`: vorn's version and the bundler's, one line each. Returns
// the exit status: 1 when the bundler is missing or of another version.
int ShowVersion();

}  // namespace vorn
