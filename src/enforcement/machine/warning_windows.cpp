#include "enforcement/machine/warning_windows.h"

namespace hw::machine {

std::string windows_command_line(const proc::Argv& argv) {
  // The C runtime splits at blanks and tabs outside quotes; backslashes are literal except
  // when they precede a double quote, where 2n backslashes give n and an escaped quote follows.
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i) out += ' ';
    bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) out += '"';
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        out.append(backslashes * 2 + 1, '\\');
        out += '"';
      } else {
        out.append(backslashes, '\\');
        out += c;
      }
      backslashes = 0;
    }
    // Before the closing quote the trailing backslashes must be doubled.
    out.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) out += '"';
  }
  return out;
}

#ifndef _WIN32
namespace {
class UnavailableConsoleLauncher : public ConsoleSessionLauncher {
 public:
  ConsoleLaunch launch_in_console_session(const std::string&) override {
    return {nullptr, 50 /* ERROR_NOT_SUPPORTED */, "console sessions exist only on Windows"};
  }
};
}  // namespace

ConsoleSessionLauncher& native_console_launcher() {
  static UnavailableConsoleLauncher l;
  return l;
}
#endif

}  // namespace hw::machine
