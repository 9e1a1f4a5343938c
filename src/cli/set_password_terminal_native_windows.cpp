#include <conio.h>

#include <cstdio>

#include "cli/set_password_terminal.h"

namespace hw::cli {

std::optional<std::string> read_hidden_line(const char* prompt) {
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  std::string line;
  for (;;) {
    int c = _getch();
    if (c == '\r' || c == '\n') break;
    if (c == 3 || c == 26 || c == EOF) {  // Ctrl+C, Ctrl+Z
      std::fputs("\n", stdout);
      return line.empty() ? std::nullopt : std::optional<std::string>(line);
    }
    if (c == 8) {
      if (!line.empty()) line.pop_back();
      continue;
    }
    line += static_cast<char>(c);
  }
  std::fputs("\n", stdout);
  return line;
}

// An administrator's console is the only way to write the install directory there.
bool set_password_lacks_privilege() { return false; }

}  // namespace hw::cli
