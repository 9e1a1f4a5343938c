#include "enforcement/machine/warning.h"

#include <fmt/format.h>

#include <iostream>
#include <stdexcept>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "enforcement/machine/warning_windows.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace hw::machine {

namespace {

constexpr const char* kMsgShowing = "Showing fullscreen warning: {}";
constexpr const char* kMsgNoSession = "No active GUI session.";
constexpr const char* kMsgWindowsFailed = "Windows warning launch failed: {}";
constexpr const char* kMsgMacSessionError = "macOS session detection error: {}";
constexpr const char* kMsgStartFailed = "Warning launch failed: {}";

proc::Runner& runner_of(const WarningEnv& env) { return env.runner ? *env.runner : proc::system_runner(); }

using text::trim;

std::shared_ptr<proc::Child> spawn(const WarningEnv& env, const proc::Argv& argv,
                                   const std::optional<proc::Env>& child_env = std::nullopt) {
  std::string error;
  auto child = runner_of(env).spawn(argv, child_env, error);
  if (!child) throw std::runtime_error(error.empty() ? "cannot start " + argv.front() : error);
  return child;
}

std::shared_ptr<proc::Child> launch_windows(const std::string& reason, const WarningEnv& env) {
  try {
    proc::Argv argv = _cli_argv(env, reason);
    ConsoleSessionLauncher& console = env.console ? *env.console : native_console_launcher();
    ConsoleLaunch r = console.launch_in_console_session(windows_command_line(argv));
    if (r.child) return r.child;
    // Not SYSTEM (a service started by hand): the user's desktop is our own, start it directly.
    if (r.error == WIN_ERROR_PRIVILEGE_NOT_HELD) return spawn(env, argv);
    throw std::runtime_error(fmt::format("[WinError {}] {}", r.error, r.message));
  } catch (const std::exception& e) {
    notify(fmt::format(kMsgWindowsFailed, e.what()));
    return nullptr;
  }
}

std::shared_ptr<proc::Child> launch_macos(const std::string& reason, const WarningEnv& env) {
  proc::Argv argv = _cli_argv(env, reason);
  if (env.is_root) {
    try {
      proc::RunResult r =
          runner_of(env).run({"stat", "-f", "%Su", "/dev/console"}, proc::with_timeout(proc::DEFAULT_COMMAND_TIMEOUT));
      if (!r.started || r.timed_out) throw std::runtime_error(r.error);
      std::string user = trim(r.out);
      if (!user.empty() && user != "root") {
        std::optional<int> uid = env.uid_of ? env.uid_of(user) : std::nullopt;
        if (!uid) throw std::runtime_error(fmt::format("getpwnam(): name not found: '{}'", user));
        proc::Argv full = {"launchctl", "asuser", std::to_string(*uid), "sudo", "-u", user};
        full.insert(full.end(), argv.begin(), argv.end());
        return spawn(env, full);
      }
    } catch (const std::exception& e) {
      if (env.print) env.print(fmt::format(kMsgMacSessionError, e.what()));
    }
  }
  return spawn(env, argv);
}

std::shared_ptr<proc::Child> launch_linux(const std::string& reason, const WarningEnv& env) {
  auto session = _get_active_session(env);
  if (!session) {
    if (env.print) env.print(kMsgNoSession);
    return nullptr;
  }
  proc::Argv argv = _cli_argv(env, reason);
  if (!env.is_root) return spawn(env, argv, session->env);
  proc::Argv full = {"sudo",
                     "-u",
                     session->user,
                     "env",
                     "DISPLAY=" + session->display,
                     "XAUTHORITY=" + session->xauthority,
                     "XDG_RUNTIME_DIR=" + session->env.at("XDG_RUNTIME_DIR"),
                     "DBUS_SESSION_BUS_ADDRESS=" + session->env.at("DBUS_SESSION_BUS_ADDRESS"),
                     "QT_QPA_PLATFORM=wayland;xcb"};
  full.insert(full.end(), argv.begin(), argv.end());
  return spawn(env, full);
}

}  // namespace

WarningEnv default_warning_env() {
  WarningEnv env;
  try {
    env.exe = paths::executable_path();
  } catch (...) {
    env.exe = "hourwarden";
  }
#ifndef _WIN32
  env.is_root = ::geteuid() == 0;
  env.home_of = [](const std::string& user) -> std::optional<std::string> {
    if (passwd* pw = ::getpwnam(user.c_str()); pw && pw->pw_dir) return std::string(pw->pw_dir);
    return std::nullopt;
  };
  env.uid_of = [](const std::string& user) -> std::optional<int> {
    if (passwd* pw = ::getpwnam(user.c_str())) return static_cast<int>(pw->pw_uid);
    return std::nullopt;
  };
#endif
  env.print = [](const std::string& line) { std::cout << line << std::endl; };
  return env;
}

proc::Argv _cli_argv(const WarningEnv& env, const std::string& reason) {
  return {env.exe.string(), "warning", "--reason", reason};
}

std::shared_ptr<proc::Child> launch_warning_screen(const std::string& reason, const WarningEnv& env) {
  try {
    switch (env.platform) {
      case Platform::Windows:
        return launch_windows(reason, env);
      case Platform::Darwin:
        return launch_macos(reason, env);
      case Platform::Linux:
        return launch_linux(reason, env);
    }
  } catch (const std::exception& e) {
    // The loop tries again on its next tick.
    notify(fmt::format(kMsgStartFailed, e.what()));
  }
  return nullptr;
}

WarningLauncher::WarningLauncher(WarningEnv env) : env_(std::move(env)) {}

void WarningLauncher::_ensure_warning_shown(const std::string& reason) {
  if (_warning_process && _warning_process->running()) return;
  notify(fmt::format(kMsgShowing, reason));
  _warning_process = launch_warning_screen(reason, env_);
}

// A non-blocking check on the loop's own tick rather than a reaper thread: the loop already
// wakes every 5 seconds, the handle stays owned by the one thread that replaces it, and a pid
// is never signalled or waited on by two threads at once. A warning that ended is gone within
// one tick.
void WarningLauncher::_reap_finished_warning() {
  if (_warning_process) _warning_process->running();  // reaps it once it has ended
}

}  // namespace hw::machine
