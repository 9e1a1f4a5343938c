// POSIX only: an ended child stays a zombie until it is reaped, which is seen through /proc.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "enforcement/machine/warning.h"
#include "support/log_capture.h"

namespace hw::machine {
namespace {

using test::LogCapture;

constexpr const char* kReason = "Usage limit reached / Night block active";

// The process state letter of `pid` from /proc, or 0 when it no longer exists.
char proc_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

TEST(WarningLauncher, AWarningThatEndedIsReapedOnTheNextTickNotAtTheNextWarning) {
  // A real child through the real runner: "true warning --reason ..." ends at once.
  WarningEnv env;
  env.platform = Platform::Darwin;  // the direct start, as an unprivileged service would
  env.is_root = false;
  env.exe = "true";
  env.print = [](const std::string&) {};
  LogCapture log;
  WarningLauncher w(env);
  w._ensure_warning_shown(kReason);
  ASSERT_TRUE(w._warning_process);
  const int pid = w._warning_process->pid();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (proc_state(pid) != 'Z' && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(proc_state(pid), 'Z') << "the ended warning should wait for its reaping";
  w._reap_finished_warning();  // what the loop calls on every tick
  EXPECT_EQ(proc_state(pid), 0);
  // Reaped is still ended: the next warning state starts a new one.
  w._ensure_warning_shown(kReason);
  EXPECT_EQ(log.count("Showing fullscreen warning: " + std::string(kReason)), 2);
  auto second = w._warning_process;
  while (second && second->running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace
}  // namespace hw::machine
