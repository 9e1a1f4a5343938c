#include "enforcement/machine/power.h"

#include <fmt/format.h>

#include "enforcement/machine/power_texts.h"
#include "foundation/log.h"
#include "foundation/state.h"

namespace hw::machine {

namespace {

// A power command that hangs (a stuck D-Bus call behind systemctl, say) must not stall the
// loop: the next tick tries again anyway.
proc::RunResult run_power(proc::Runner& runner, const proc::Argv& argv) {
  return runner.run(argv, proc::with_timeout(proc::DEFAULT_COMMAND_TIMEOUT));
}

// Runs one power command; an empty result means success, otherwise the failure text.
std::string run_checked(proc::Runner& runner, const proc::Argv& argv) {
  proc::RunResult r = run_power(runner, argv);
  if (!r.started) return r.error;
  if (r.timed_out) return r.error;
  if (r.exit_code != 0) return fmt::format(power_text::NON_ZERO_EXIT, proc::join_argv(argv), r.exit_code);
  return {};
}

}  // namespace

SystemPower::SystemPower(Platform p, proc::Runner* runner)
    : platform_(p), runner_(runner ? *runner : proc::system_runner()) {}

void SystemPower::shutdown_all() {
  // The counts written since the last flush reach the disk before the power goes.
  state::flush_usage_file();
  try {
    proc::Argv cmd;
    switch (platform_) {
      case Platform::Windows: cmd = {"shutdown", "/s", "/t", "0"}; break;
      case Platform::Darwin: notify(power_text::MACOS_SHUTDOWN); cmd = {"shutdown", "-h", "now"}; break;
      case Platform::Linux: notify(power_text::LINUX_SHUTDOWN); cmd = {"systemctl", "poweroff", "-i"}; break;
    }
    if (std::string err = run_checked(runner_, cmd); !err.empty()) notify(fmt::format(power_text::SHUTDOWN_FAILED, err));
  } catch (const std::exception& e) {
    notify(fmt::format(power_text::SHUTDOWN_FAILED, e.what()));
  }
}

void SystemPower::suspend_all() {
  state::flush_usage_file();
  try {
    std::vector<proc::Argv> cmds;
    switch (platform_) {
      case Platform::Windows:
        notify(power_text::WINDOWS_SUSPEND);
        cmds = {{"powercfg", "/h", "on"}, {"rundll32.exe", "powrprof.dll,SetSuspendState", "1,1,0"}};
        break;
      case Platform::Darwin: notify(power_text::MACOS_SUSPEND); cmds = {{"pmset", "sleepnow"}}; break;
      case Platform::Linux: notify(power_text::LINUX_SUSPEND); cmds = {{"systemctl", "suspend", "-i"}}; break;
    }
    for (const auto& c : cmds) {
      if (std::string err = run_checked(runner_, c); !err.empty()) {
        notify(fmt::format(power_text::SUSPEND_FAILED, err));
        return;
      }
    }
  } catch (const std::exception& e) {
    notify(fmt::format(power_text::SUSPEND_FAILED, e.what()));
  }
}

void SystemPower::cancel_shutdown() {
  try {
    proc::Argv cmd;
    switch (platform_) {
      case Platform::Windows: cmd = {"shutdown", "/a"}; break;
      case Platform::Darwin: cmd = {"pkill", "-x", "shutdown"}; break;
      case Platform::Linux: cmd = {"shutdown", "-c"}; break;
    }
    proc::RunResult r = run_power(runner_, cmd);
    if (!r.started) {
      notify(fmt::format(power_text::CANCEL_FAILED, r.error));
      return;
    }
    notify(power_text::CANCELLED);
  } catch (const std::exception& e) {
    notify(fmt::format(power_text::CANCEL_FAILED, e.what()));
  }
}

void shutdown_all() { SystemPower().shutdown_all(); }
void suspend_all() { SystemPower().suspend_all(); }
void cancel_shutdown() { SystemPower().cancel_shutdown(); }

}  // namespace hw::machine
