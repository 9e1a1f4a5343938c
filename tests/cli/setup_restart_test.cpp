// Restarting the service on each platform, through a scripted runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "setup_test_support.h"

namespace hw::cli::setup::testing {
namespace {

using hw::test::FakeRunner;
using Argvs = std::vector<proc::Argv>;

class Restart : public ::testing::Test {
 protected:
  void SetUp() override { use_shipped_tables(home_.path()); }
  void TearDown() override { i18n::_reset_for_tests(std::nullopt); }
  hw::test::TempDir home_;
  FakeRunner runner_;
};

TEST_F(Restart, LinuxRestartsTheSystemdUnit) {
  EXPECT_EQ(do_restart_service(Platform::Linux, runner_), (std::pair<bool, std::string>{true, "The service was restarted."}));
  EXPECT_EQ(runner_.argvs(), (Argvs{{"systemctl", "restart", "hourwarden"}}));
  EXPECT_TRUE(runner_.calls()[0].opts.capture);

  FakeRunner failing;
  failing.on({"systemctl"}, FakeRunner::fail(1));
  EXPECT_FALSE(do_restart_service(Platform::Linux, failing).first);
  FakeRunner missing;
  missing.on({"systemctl"}, FakeRunner::not_found());
  EXPECT_EQ(do_restart_service(Platform::Linux, missing).second,
            "The service could not be restarted. It will use the new rules at its next start.");
}

TEST_F(Restart, MacOS11AndLaterBootsOutThenBootstraps) {
  runner_.on({"sw_vers"}, FakeRunner::ok("14.2.1\n"));
  runner_.on({"launchctl", "bootout"}, FakeRunner::fail(3));  // not loaded: ignored
  EXPECT_TRUE(do_restart_service(Platform::Darwin, runner_).first);
  EXPECT_EQ(runner_.argvs(), (Argvs{{"sw_vers", "-productVersion"},
                                    {"launchctl", "bootout", "system/com.hourwarden.service"},
                                    {"launchctl", "bootstrap", "system",
                                     "/Library/LaunchDaemons/com.hourwarden.service.plist"}}));

  runner_.on({"launchctl", "bootstrap"}, FakeRunner::fail(5));
  EXPECT_FALSE(do_restart_service(Platform::Darwin, runner_).first);
}

TEST_F(Restart, OlderMacOSUnloadsThenLoads) {
  for (const char* version : {"10.15.7\n", "", "garbage"}) {
    SCOPED_TRACE(version);
    FakeRunner r;
    r.on({"sw_vers"}, FakeRunner::ok(version));
    r.on({"launchctl", "unload"}, FakeRunner::fail(1));
    EXPECT_TRUE(do_restart_service(Platform::Darwin, r).first);
    const Argvs calls = r.argvs();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], (proc::Argv{"launchctl", "unload", "-w", LAUNCHD_PLIST}));
    EXPECT_EQ(calls[2], (proc::Argv{"launchctl", "load", "-w", LAUNCHD_PLIST}));
  }
  FakeRunner no_sw_vers;
  no_sw_vers.on({"sw_vers"}, FakeRunner::not_found());
  EXPECT_EQ(_macos_major(no_sw_vers), 0);
  no_sw_vers.on({"launchctl", "load"}, FakeRunner::fail(1));
  EXPECT_FALSE(do_restart_service(Platform::Darwin, no_sw_vers).first);
}

TEST_F(Restart, WindowsUsesTheServiceWrapper) {
  hw::test::TempDir bin;
  hw::test::write_text(bin / "winsw.exe", "");
  EXPECT_EQ(_find_winsw(Platform::Windows, "C:\\nothing;" + bin.path().string()), (bin / "winsw.exe").string());
  EXPECT_EQ(_find_winsw(Platform::Windows, ""), (std::filesystem::path("..") / "winsw.exe").string());
  EXPECT_EQ(_find_winsw(Platform::Windows, "/no/such/dir"), (std::filesystem::path("..") / "winsw.exe").string());

  {
    hw::test::ScopedEnv path("PATH", bin.path().string().c_str());
    EXPECT_TRUE(do_restart_service(Platform::Windows, runner_).first);
  }
  EXPECT_EQ(runner_.argvs(), (Argvs{{(bin / "winsw.exe").string(), "restart"}}));

  FakeRunner failing;
  failing.on({}, FakeRunner::fail(1));
  EXPECT_FALSE(do_restart_service(Platform::Windows, failing).first);
}

}  // namespace
}  // namespace hw::cli::setup::testing
