#pragma once
#include <optional>
#include <string>

namespace hw::cli {

// The parsed command line handed to every subcommand handler.
struct Args {
  std::string command;                    // "config", "gui", ..., "service"
  bool json = false;                      // status --json
  std::optional<std::string> mode_value;  // mode [normal|fullscreen]
  std::string reason;                     // warning --reason
  int argc = 0;                           // the raw command line, for the GUI module
  char** argv = nullptr;
};

// Handlers return normally for exit status 0; an escaping exception becomes stderr + exit 1.
// A handler that needs another exit status throws ExitStatus.
struct ExitStatus {
  int code;
};

void cmd_config(const Args& a);
void cmd_gui(const Args& a);
void cmd_set_password(const Args& a);
void cmd_status(const Args& a);
void cmd_service(const Args& a);
void cmd_mode(const Args& a);
void cmd_warning(const Args& a);
void cmd_restore_dns(const Args& a);

}  // namespace hw::cli
