// Terminal control: ECMA-48 sequences, which every terminal emulator vorn
// runs in understands.
#include <unistd.h>

#include "internal/platform/log/log.h"

namespace vorn::platform::log {

bool StdoutIsTerminal() { return ::isatty(1) == 1; }

void EnterAltScreen() { Out("\033[?1049h"); }
void ExitAltScreen() { Out("\033[?1049l"); }
void ClearScreen() { Out("\033[H\033[2J"); }

std::string Styled(std::string_view text, Style style) {
  std::string out = style == Style::BoldRed ? "\033[1;31m" : "\033[2m";
  out += text;
  return out += "\033[0m";
}

}  // namespace vorn::platform::log
