#include "enforcement/machine/power.h"

#include <fmt/format.h>

#include "foundation/log.h"

namespace hw::machine {

namespace {
// Runs one power command; an empty result means success, otherwise the failure text.
std::string run_checked(proc::Runner& runner, const proc::Argv& argv) {
  proc::RunResult r = runner.run(argv);
  if (!r.started) return r.error;
  if (r.timed_out) return r.error;
  if (r.exit_code != 0)
    return fmt::format("Command '{}' returned non-zero exit status {}.", proc::join_argv(argv), r.exit_code);
  return {};
}
}  // namespace

SystemPower::SystemPower(Platform p, proc::Runner* runner)
    : platform_(p), runner_(runner ? *runner : proc::system_runner()) {}

void SystemPower::shutdown_all() {
  try {
    proc::Argv cmd;
    switch (platform_) {
      case Platform::Windows: cmd = {"shutdown", "/s", "/t", "0"}; break;
      case Platform::Darwin: notify("macOS shutdown"); cmd = {"shutdown", "-h", "now"}; break;
      case Platform::Linux: notify("Linux shutdown"); cmd = {"systemctl", "poweroff", "-i"}; break;
    }
    if (std::string err = run_checked(runner_, cmd); !err.empty()) notify("Failed shutdown_all: " + err);
  } catch (const std::exception& e) {
    notify(std::string("Failed shutdown_all: ") + e.what());
  }
}

void SystemPower::suspend_all() {
  try {
    std::vector<proc::Argv> cmds;
    switch (platform_) {
      case Platform::Windows:
        notify("Windows suspend");
        cmds = {{"powercfg", "/h", "on"}, {"rundll32.exe", "powrprof.dll,SetSuspendState", "1,1,0"}};
        break;
      case Platform::Darwin: notify("macOS suspend"); cmds = {{"pmset", "sleepnow"}}; break;
      case Platform::Linux: notify("Linux suspend"); cmds = {{"systemctl", "suspend", "-i"}}; break;
    }
    for (const auto& c : cmds) {
      if (std::string err = run_checked(runner_, c); !err.empty()) {
        notify("Suspend failed: " + err);
        return;
      }
    }
  } catch (const std::exception& e) {
    notify(std::string("Suspend failed: ") + e.what());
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
    proc::RunResult r = runner_.run(cmd);
    if (!r.started) {
      notify("Failed to cancel shutdown: " + r.error);
      return;
    }
    notify("Pending shutdowns cancelled.");
  } catch (const std::exception& e) {
    notify(std::string("Failed to cancel shutdown: ") + e.what());
  }
}

void shutdown_all() { SystemPower().shutdown_all(); }
void suspend_all() { SystemPower().suspend_all(); }
void cancel_shutdown() { SystemPower().cancel_shutdown(); }

}  // namespace hw::machine
