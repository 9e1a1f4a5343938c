#pragma once
// Starting the warning in the Windows console user's session. The command line is built here so
// it is tested everywhere; the token work lives in warning_native_windows.cpp.
#include <memory>
#include <string>

#include "foundation/process.h"

namespace hw::machine {

// ERROR_PRIVILEGE_NOT_HELD: the service does not run as SYSTEM (started by hand, say).
inline constexpr unsigned long WIN_ERROR_PRIVILEGE_NOT_HELD = 1314;

struct ConsoleLaunch {
  std::shared_ptr<proc::Child> child;  // set on success
  unsigned long error = 0;             // the Windows error code otherwise
  std::string message;                 // its text
};

// Starts a command line in the session of the physical console as that session's user.
class ConsoleSessionLauncher {
 public:
  virtual ~ConsoleSessionLauncher() = default;
  virtual ConsoleLaunch launch_in_console_session(const std::string& command_line_utf8) = 0;
};

// WTSQueryUserToken + CreateProcessAsUserW on Windows; elsewhere it reports that it cannot.
ConsoleSessionLauncher& native_console_launcher();

// Joins an argument vector into one command line by the quoting rules of the Windows C runtime.
std::string windows_command_line(const proc::Argv& argv);

}  // namespace hw::machine
