#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "enforcement/machine/warning.h"
#include "enforcement/machine/warning_windows.h"
#include "support/log_capture.h"
#include "support/fake_runner.h"
#include "support/temp_dir.h"

namespace hw::machine {
namespace {

using test::FakeRunner;
using test::LogCapture;
using test::TempDir;

constexpr const char* kReason = "Usage limit reached / Night block active";

struct WarningRig {
  TempDir dir;
  FakeRunner runner;
  std::vector<std::string> printed;
  WarningEnv env;

  explicit WarningRig(Platform p, bool root) {
    env.platform = p;
    env.runner = &runner;
    env.is_root = root;
    env.exe = "/opt/hourwarden/dist/hourwarden";
    env.x11_socket_dir = dir / "x11";
    env.run_user_dir = dir / "run";
    env.home_of = [this](const std::string& u) -> std::optional<std::string> {
      if (u == "alice") return (dir / "home-alice").string();
      return std::nullopt;
    };
    env.uid_of = [](const std::string& u) -> std::optional<int> {
      if (u == "alice") return 501;
      return std::nullopt;
    };
    env.print = [this](const std::string& s) { printed.push_back(s); };
    env.base_env = proc::Env{{"PATH", "/usr/bin"}, {"XAUTHORITY", "/root/.Xauthority"}};
    std::filesystem::create_directories(dir / "x11");
    std::filesystem::create_directories(dir / "run" / "1000");
  }
  void touch(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    test::write_text(p, "");
  }
  // loginctl: a text console of bob, then alice's active desktop of the given type.
  void sessions(const std::string& alice_type = "wayland", const std::string& alice_active = "yes") {
    runner.on({"loginctl", "list-sessions"}, FakeRunner::ok("  3 1001 bob seat0 tty3\n  short\n c2 1000 alice seat0 tty2\n"));
    runner.on({"loginctl", "show-session", "3", "-p", "Type"}, FakeRunner::ok("tty\n"));
    runner.on({"loginctl", "show-session", "3", "-p", "Active"}, FakeRunner::ok("yes\n"));
    runner.on({"loginctl", "show-session", "c2", "-p", "Type"}, FakeRunner::ok(alice_type + "\n"));
    runner.on({"loginctl", "show-session", "c2", "-p", "Active"}, FakeRunner::ok(alice_active + "\n"));
  }
};

proc::Argv warning_cmd() { return {"/opt/hourwarden/dist/hourwarden", "warning", "--reason", kReason}; }

TEST(LinuxWarning, AsRootStartsItThroughSudoEnvInTheActiveDesktop) {
  WarningRig rig(Platform::Linux, true);
  rig.sessions();
  rig.touch(rig.dir / "x11" / "X1");
  rig.touch(rig.dir / "x11" / "X0");
  rig.touch(rig.dir / "run" / "1000" / "xauth_Zx81");
  rig.touch(rig.dir / "run" / "1000" / ".mutter-Xwaylandauth.B2");
  rig.touch(rig.dir / "run" / "1000" / ".mutter-Xwaylandauth.A1");

  auto child = launch_warning_screen(kReason, rig.env);
  ASSERT_TRUE(child);
  ASSERT_EQ(rig.runner.spawned().size(), 1u);
  proc::Argv want = {"sudo", "-u", "alice", "env", "DISPLAY=:0",
                     "XAUTHORITY=" + (rig.dir / "run" / "1000" / ".mutter-Xwaylandauth.A1").string(),
                     "XDG_RUNTIME_DIR=/run/user/1000", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
                     "QT_QPA_PLATFORM=wayland;xcb"};
  for (auto& a : warning_cmd()) want.push_back(a);
  EXPECT_EQ(rig.runner.spawned()[0].first, want);
  // The session queries are bounded.
  for (const auto& c : rig.runner.calls()) EXPECT_EQ(c.opts.timeout, std::chrono::milliseconds(5000));
}

TEST(LinuxWarning, WithoutRootItStartsDirectlyWithTheDesktopEnvironment) {
  WarningRig rig(Platform::Linux, false);
  rig.sessions("x11");
  auto child = launch_warning_screen(kReason, rig.env);
  ASSERT_TRUE(child);
  auto [argv, env] = rig.runner.spawned().at(0);
  EXPECT_EQ(argv, warning_cmd());
  ASSERT_TRUE(env);
  EXPECT_EQ(env->at("DISPLAY"), ":0");
  EXPECT_EQ(env->at("XDG_RUNTIME_DIR"), "/run/user/1000");
  EXPECT_EQ(env->at("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/run/user/1000/bus");
  EXPECT_EQ(env->at("QT_QPA_PLATFORM"), "wayland;xcb");
  EXPECT_EQ(env->at("PATH"), "/usr/bin");
  // No authority file found: the service's own is not passed on.
  EXPECT_EQ(env->count("XAUTHORITY"), 0u);
}

TEST(LinuxWarning, NoGraphicalSessionStartsNothingAndSaysSo) {
  WarningRig rig(Platform::Linux, true);
  rig.sessions("wayland", "no");
  EXPECT_FALSE(launch_warning_screen(kReason, rig.env));
  EXPECT_TRUE(rig.runner.spawned().empty());
  EXPECT_EQ(rig.printed, std::vector<std::string>{"No active GUI session."});
}

TEST(LinuxWarning, ASessionQueryThatCannotRunIsPrintedNotThrown) {
  WarningRig rig(Platform::Linux, true);
  rig.runner.on({"loginctl"}, FakeRunner::not_found());
  EXPECT_FALSE(launch_warning_screen(kReason, rig.env));
  ASSERT_EQ(rig.printed.size(), 2u);
  EXPECT_EQ(rig.printed[0].rfind("Session detection error: ", 0), 0u) << rig.printed[0];
  EXPECT_EQ(rig.printed[1], "No active GUI session.");
}

TEST(LinuxWarning, DisplayIsTheFirstSocketByName) {
  struct Case {
    std::vector<std::string> sockets;
    const char* display;
  } cases[] = {{{}, ":0"}, {{"X1", "X0"}, ":0"}, {{"X5"}, ":5"}, {{"X10", "X2"}, ":10"}};
  for (const auto& c : cases) {
    TempDir d;
    for (const auto& s : c.sockets) test::write_text(d / s, "");
    EXPECT_EQ(_find_xwayland_display(d.path()), c.display);
  }
}

TEST(LinuxWarning, AuthorityFileFollowsThePlacesInOrder) {
  WarningRig rig(Platform::Linux, true);
  auto run = rig.dir / "run" / "1000";
  EXPECT_EQ(_find_xwayland_auth(rig.env, "alice", 1000), "");
  rig.touch(rig.dir / "home-alice" / ".Xauthority");
  EXPECT_EQ(_find_xwayland_auth(rig.env, "alice", 1000), (rig.dir / "home-alice" / ".Xauthority").string());
  rig.touch(run / "xauth_b");
  rig.touch(run / "xauth_a");
  EXPECT_EQ(_find_xwayland_auth(rig.env, "alice", 1000), (run / "xauth_a").string());
  rig.touch(run / ".mutter-Xwaylandauth.Q");
  EXPECT_EQ(_find_xwayland_auth(rig.env, "alice", 1000), (run / ".mutter-Xwaylandauth.Q").string());
  rig.touch(run / "gdm" / "Xauthority");
  EXPECT_EQ(_find_xwayland_auth(rig.env, "alice", 1000), (run / "gdm" / "Xauthority").string());
}

TEST(MacWarning, AsRootItStartsInTheConsoleUsersSession) {
  WarningRig rig(Platform::Darwin, true);
  rig.runner.on({"stat", "-f", "%Su", "/dev/console"}, FakeRunner::ok("alice\n"));
  ASSERT_TRUE(launch_warning_screen(kReason, rig.env));
  proc::Argv want = {"launchctl", "asuser", "501", "sudo", "-u", "alice"};
  for (auto& a : warning_cmd()) want.push_back(a);
  EXPECT_EQ(rig.runner.spawned().at(0).first, want);
}

TEST(MacWarning, OtherwiseItStartsDirectly) {
  struct Case {
    bool root;
    FakeRunner::Handler stat;
    size_t printed;
  } cases[] = {
      {false, nullptr, 0},
      {true, [](const proc::Argv&) { return FakeRunner::ok("root\n"); }, 0},
      {true, [](const proc::Argv&) { return FakeRunner::ok(""); }, 0},
      {true, [](const proc::Argv&) { return FakeRunner::ok("mallory\n"); }, 1},  // unknown account
      {true, [](const proc::Argv&) { return FakeRunner::not_found(); }, 1},
  };
  for (const auto& c : cases) {
    WarningRig rig(Platform::Darwin, c.root);
    if (c.stat) rig.runner.on({"stat"}, c.stat);
    ASSERT_TRUE(launch_warning_screen(kReason, rig.env));
    EXPECT_EQ(rig.runner.spawned().at(0).first, warning_cmd());
    ASSERT_EQ(rig.printed.size(), c.printed);
    if (c.printed) {
      EXPECT_EQ(rig.printed[0].rfind("macOS session detection error: ", 0), 0u);
    }
    if (!c.root) {
      EXPECT_TRUE(rig.runner.calls().empty());
    }
  }
}

struct FakeConsole : ConsoleSessionLauncher {
  ConsoleLaunch answer;
  std::vector<std::string> lines;
  ConsoleLaunch launch_in_console_session(const std::string& cmd) override {
    lines.push_back(cmd);
    return answer;
  }
};

TEST(WindowsWarning, StartsInTheConsoleSessionWithAQuotedCommandLine) {
  WarningRig rig(Platform::Windows, true);
  rig.env.exe = "C:\\Program Files\\Hourwarden\\dist\\hourwarden.exe";
  FakeConsole console;
  FakeRunner other;
  std::string error;
  console.answer.child = other.spawn({"x"}, std::nullopt, error);
  rig.env.console = &console;
  EXPECT_EQ(launch_warning_screen(kReason, rig.env), console.answer.child);
  EXPECT_EQ(console.lines, std::vector<std::string>{"\"C:\\Program Files\\Hourwarden\\dist\\hourwarden.exe\" warning --reason "
                                                    "\"Usage limit reached / Night block active\""});
  EXPECT_TRUE(rig.runner.spawned().empty());
}

TEST(WindowsWarning, WithoutTheSystemPrivilegeItStartsAsOurOwnChild) {
  WarningRig rig(Platform::Windows, true);
  FakeConsole console;
  console.answer.error = WIN_ERROR_PRIVILEGE_NOT_HELD;
  rig.env.console = &console;
  LogCapture log;
  EXPECT_TRUE(launch_warning_screen(kReason, rig.env));
  EXPECT_EQ(rig.runner.spawned().at(0).first, warning_cmd());
  EXPECT_TRUE(log.lines().empty());
}

TEST(WindowsWarning, AnyOtherFailureIsLoggedAndStartsNothing) {
  WarningRig rig(Platform::Windows, true);
  FakeConsole console;
  console.answer.error = 5;
  console.answer.message = "Access is denied.";
  rig.env.console = &console;
  LogCapture log;
  EXPECT_FALSE(launch_warning_screen(kReason, rig.env));
  EXPECT_TRUE(rig.runner.spawned().empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Windows warning launch failed: [WinError 5] Access is denied."});
}

TEST(WindowsWarning, CommandLineQuotingFollowsTheCRuntime) {
  struct Case {
    proc::Argv argv;
    const char* line;
  } cases[] = {
      {{"a", "b c", ""}, "a \"b c\" \"\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"C:\\dir\\"}, "C:\\dir\\"},
      {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},
      {{"a\\\\\"b"}, "a\\\\\\\\\\\"b"},
      {{"tab\there"}, "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_command_line(c.argv), c.line);
}

TEST(WarningLauncher, KeepsOneWarningAtATimeAndReplacesItWhenItEnds) {
  WarningRig rig(Platform::Linux, true);
  rig.sessions();
  LogCapture log;
  WarningLauncher w(rig.env);
  w._ensure_warning_shown(kReason);
  w._ensure_warning_shown(kReason);
  w._ensure_warning_shown(kReason);
  EXPECT_EQ(rig.runner.spawned().size(), 1u);
  rig.runner.finish_spawned();
  w._ensure_warning_shown("Break time (Pomodoro)");
  EXPECT_EQ(rig.runner.spawned().size(), 2u);
  EXPECT_EQ(rig.runner.spawned()[1].first.back(), "Break time (Pomodoro)");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Showing fullscreen warning: " + std::string(kReason),
                                                   "Showing fullscreen warning: Break time (Pomodoro)"}));
}

TEST(WarningLauncher, ALaunchThatStartedNothingIsRetriedEveryTime) {
  WarningRig rig(Platform::Linux, true);
  rig.runner.on({"loginctl", "list-sessions"}, FakeRunner::ok(""));
  LogCapture log;
  WarningLauncher w(rig.env);
  for (int i = 0; i < 3; ++i) w._ensure_warning_shown(kReason);
  EXPECT_EQ(log.count("Showing fullscreen warning: " + std::string(kReason)), 3);
  EXPECT_EQ(rig.printed, std::vector<std::string>(3, "No active GUI session."));

  // A program that cannot be started is logged, not thrown at the loop.
  rig.sessions();
  rig.runner.fail_spawn = true;
  EXPECT_NO_THROW(w._ensure_warning_shown(kReason));
  EXPECT_FALSE(w._warning_process);
  EXPECT_EQ(log.count_prefix("Warning launch failed: "), 1);
}

}  // namespace
}  // namespace hw::machine
