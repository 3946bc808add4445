// Unbuffered output: every message leaves in one write(2), so lines from
// several threads never interleave mid-line.
#pragma once

#include <string>
#include <string_view>

namespace vorn::platform::log {

// Writes the whole text to standard output / standard error in one call
// (retrying only on a partial write or EINTR).
void Out(std::string_view text);
void Err(std::string_view text);

// The standard logger: "YYYY/MM/DD HH:MM:SS message" in local time on
// standard error, with a line feed added when the message lacks one.
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(std::string_view message);

// ---- the terminal (term.cc) -------------------------------------------------

// Whether standard output is a terminal.
bool StdoutIsTerminal();

// Switches standard output to the terminal's alternate screen and back;
// clears the screen with the cursor at the top.
void EnterAltScreen();
void ExitAltScreen();
void ClearScreen();

enum class Style { BoldRed, Dim };
// `text` in a style, as the control sequences of a terminal spell it.
std::string Styled(std::string_view text, Style style);

}  // namespace vorn::platform::log
