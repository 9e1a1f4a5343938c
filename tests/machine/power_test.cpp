#include "enforcement/machine/power.h"
#include "foundation/atomic_file.h"
#include "foundation/paths.h"
#include "foundation/state.h"
#include "machine_test_env.h"

namespace hw::test {
namespace {

using Lines = std::vector<std::string>;
using Argvs = std::vector<proc::Argv>;

class Power : public MachineTest {};

TEST_F(Power, CommandsAndLogLinesPerPlatform) {
  struct Case {
    Platform p;
    void (machine::PowerActions::*op)();
    Argvs cmds;
    Lines log;
  } cases[] = {
      {Platform::Linux, &machine::PowerActions::shutdown_all, {{"systemctl", "poweroff", "-i"}}, {"Linux shutdown"}},
      {Platform::Darwin, &machine::PowerActions::shutdown_all, {{"shutdown", "-h", "now"}}, {"macOS shutdown"}},
      {Platform::Windows, &machine::PowerActions::shutdown_all, {{"shutdown", "/s", "/t", "0"}}, {}},
      {Platform::Linux, &machine::PowerActions::suspend_all, {{"systemctl", "suspend", "-i"}}, {"Linux suspend"}},
      {Platform::Darwin, &machine::PowerActions::suspend_all, {{"pmset", "sleepnow"}}, {"macOS suspend"}},
      {Platform::Windows,
       &machine::PowerActions::suspend_all,
       {{"powercfg", "/h", "on"}, {"rundll32.exe", "powrprof.dll,SetSuspendState", "1,1,0"}},
       {"Windows suspend"}},
      {Platform::Linux, &machine::PowerActions::cancel_shutdown, {{"shutdown", "-c"}}, {"Pending shutdowns cancelled."}},
      {Platform::Darwin, &machine::PowerActions::cancel_shutdown, {{"pkill", "-x", "shutdown"}},
       {"Pending shutdowns cancelled."}},
      {Platform::Windows, &machine::PowerActions::cancel_shutdown, {{"shutdown", "/a"}},
       {"Pending shutdowns cancelled."}},
  };
  for (const auto& c : cases) {
    clear_log();
    FakeRunner r;
    machine::SystemPower power(c.p, &r);
    (power.*c.op)();
    EXPECT_EQ(r.argvs(), c.cmds);
    EXPECT_EQ(log_lines(), c.log);
    // A hung power command must not stall the loop: each one runs with a time-out.
    for (const auto& call : r.calls()) EXPECT_EQ(call.opts.timeout, proc::DEFAULT_COMMAND_TIMEOUT) << call.argv[0];
  }
}

TEST_F(Power, AHungCommandIsLoggedAsAFailure) {
  proc::RunResult hung;
  hung.started = true;
  hung.timed_out = true;
  hung.exit_code = -9;
  hung.error = "Command 'systemctl suspend -i' timed out after 10 seconds";
  FakeRunner r;
  r.on({"systemctl"}, hung);
  machine::SystemPower(Platform::Linux, &r).suspend_all();
  EXPECT_EQ(log_lines(), (Lines{"Linux suspend", "Suspend failed: Command 'systemctl suspend -i' timed out after 10 seconds"}));
}

TEST_F(Power, FailuresAreLoggedAndSwallowed) {
  FakeRunner r;
  r.on({"systemctl"}, FakeRunner::not_found());
  machine::SystemPower(Platform::Linux, &r).shutdown_all();
  Lines log = log_lines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "Linux shutdown");
  EXPECT_EQ(log[1].rfind("Failed shutdown_all: [Errno 2] No such file or directory", 0), 0u);

  FakeRunner w;
  w.on({"powercfg"}, FakeRunner::fail(1));
  machine::SystemPower(Platform::Windows, &w).suspend_all();
  EXPECT_EQ(w.argvs().size(), 1u);  // the suspend itself is not attempted
  EXPECT_EQ(log_lines().back(), "Suspend failed: Command 'powercfg /h on' returned non-zero exit status 1.");
}

TEST_F(Power, CancelIgnoresTheToolsComplaintButNotAMissingTool) {
  FakeRunner r;
  r.on({"shutdown"}, FakeRunner::fail(1, "No scheduled shutdown"));
  machine::SystemPower(Platform::Linux, &r).cancel_shutdown();
  EXPECT_EQ(log_lines(), Lines{"Pending shutdowns cancelled."});
  FakeRunner missing;
  missing.on({"shutdown"}, FakeRunner::not_found());
  machine::SystemPower(Platform::Linux, &missing).cancel_shutdown();
  EXPECT_EQ(log_lines().size(), 2u);
  EXPECT_EQ(log_lines().back().rfind("Failed to cancel shutdown: ", 0), 0u);
}

// The usage count is written in place and flushed only now and then: a power action puts what
// was written on the disk first, before its command runs.
TEST_F(Power, ShutdownAndSuspendFlushTheUsageCountBeforeTheCommand) {
  paths::set_base_dir_for_tests(dir_.path());
  for (auto op : {&machine::PowerActions::shutdown_all, &machine::PowerActions::suspend_all}) {
    state::update_usage_file({"2026-12-15", 100});
    state::update_usage_file({"2026-12-15", 105});  // in place, not yet flushed
    FakeRunner r;
    std::vector<std::pair<std::string, size_t>> flushes;  // step, commands run before it
    set_file_step_hook([&](FileStep s, const std::filesystem::path&) {
      flushes.emplace_back(file_step_name(s), r.calls().size());
      return 0;
    });
    machine::SystemPower power(Platform::Linux, &r);
    (power.*op)();
    set_file_step_hook({});
    EXPECT_EQ(flushes, (std::vector<std::pair<std::string, size_t>>{{"flush-record", 0}}));
    EXPECT_EQ(r.argvs().size(), 1u);
  }
}

}  // namespace
}  // namespace hw::test
