#include "enforcement/machine/warning_windows.h"

namespace hw::machine {

std::string windows_command_line(const proc::Argv& argv) { return proc::windows_command_line(argv); }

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
