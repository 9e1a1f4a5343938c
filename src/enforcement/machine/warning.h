#pragma once
// Puts the fullscreen warning in front of the logged-in user. The service has no display of its
// own, so it starts the program's hidden `warning` subcommand as that user inside that user's
// desktop, and keeps the started process so that at most one warning is up at a time.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/platform.h"
#include "foundation/process.h"

namespace hw::machine {

namespace fs = std::filesystem;

inline constexpr const char* REASON_LIMIT = "Usage limit reached / Night block active";
inline constexpr const char* REASON_BREAK = "Break time (Pomodoro)";

class ConsoleSessionLauncher;  // warning_windows.h

// The active graphical desktop on Linux.
struct ActiveSession {
  std::string user;
  int uid = 0;
  std::string type;        // "x11" or "wayland"
  std::string display;     // ":0"
  std::string xauthority;  // empty when none was found
  proc::Env env;           // the service's environment with the desktop's variables set
};

// What launching needs from the machine; every member has a real default (default_warning_env).
struct WarningEnv {
  Platform platform = current_platform();
  proc::Runner* runner = nullptr;  // null: the system runner
  bool is_root = false;            // effective user id 0
  fs::path exe;                    // the program's own executable
  fs::path x11_socket_dir = "/tmp/.X11-unix";
  fs::path run_user_dir = "/run/user";
  std::function<std::optional<std::string>(const std::string&)> home_of;  // account database
  std::function<std::optional<int>(const std::string&)> uid_of;           // account database
  std::function<void(const std::string&)> print;                          // standard output, not the log
  ConsoleSessionLauncher* console = nullptr;                              // Windows; null: the native one
  std::optional<proc::Env> base_env;                                      // null: this process's
};
WarningEnv default_warning_env();

// The warning command: our executable, "warning", "--reason", reason.
proc::Argv _cli_argv(const WarningEnv& env, const std::string& reason);

// Linux: the first active x11/wayland session from loginctl, or none (failures are printed).
std::optional<ActiveSession> _get_active_session(const WarningEnv& env);
// ":N" of the first X socket by name, ":0" when there is none.
std::string _find_xwayland_display(const fs::path& socket_dir);
// The first authority file of the known places, or "".
std::string _find_xwayland_auth(const WarningEnv& env, const std::string& user, int uid);

// Starts the warning as the logged-in user without waiting; null when nothing was started.
// Never fails.
std::shared_ptr<proc::Child> launch_warning_screen(const std::string& reason, const WarningEnv& env);

// What the enforcement loop asks of the warning.
class WarningShower {
 public:
  virtual ~WarningShower() = default;
  // Shows the warning unless one is already up.
  virtual void _ensure_warning_shown(const std::string& reason) = 0;
  // Called on every tick: collects a warning process that has ended, so that it does not stay
  // behind as a zombie until the next warning state, which may be days away.
  virtual void _reap_finished_warning() {}
};

class WarningLauncher : public WarningShower {
 public:
  explicit WarningLauncher(WarningEnv env = default_warning_env());
  void _ensure_warning_shown(const std::string& reason) override;
  void _reap_finished_warning() override;
  // The warning process started last, or null. Only the loop's thread touches it.
  std::shared_ptr<proc::Child> _warning_process;

 private:
  WarningEnv env_;
};

}  // namespace hw::machine
