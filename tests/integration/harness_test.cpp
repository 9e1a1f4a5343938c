// The harness itself: the binary under test finds nothing on its search path but the fakes and a
// few harmless tools, and a dangerous name fails the test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/install_fixture.h"

namespace hw::test {
namespace {

namespace fs = std::filesystem;

TEST(Harness, ACallToRebootFailsTheTest) {
  // The clock check's fake calls reboot, as a slip in a fake or in the binary would.
  EXPECT_NONFATAL_FAILURE(
      {
        Installation inst;
        inst.fake("timedatectl", "reboot now; echo yes");
        CmdResult r = inst.run({"status", "--json"});
        EXPECT_EQ(inst.tripwire_hits(), std::vector<std::string>{"reboot now"});
        EXPECT_NE(r.status, -1);
      },
      "TRIPWIRE: the binary under test (or a fake) ran the dangerous command 'reboot now'");
}

TEST(Harness, OnlyFakeBinIsOnThePathAndTheSessionBusIsGone) {
  Installation inst;
  const auto env = inst.base_env();
  EXPECT_EQ(env.at("PATH"), inst.fake_bin().string());
  EXPECT_EQ(env.count("DBUS_SESSION_BUS_ADDRESS"), 0u);
  EXPECT_EQ(env.count("XDG_RUNTIME_DIR"), 0u);

  // What the binary's children see: the fake's own environment and its view of the search path.
  const fs::path dump = inst.dir().parent_path() / "seen.txt";
  inst.fake("timedatectl", "{ echo \"PATH=$PATH\"; echo \"BUS=${DBUS_SESSION_BUS_ADDRESS-unset}\";"
                           " echo \"RUN=${XDG_RUNTIME_DIR-unset}\";"
                           " for t in reboot iptables nft nmcli resolvconf hwclock poweroff halt cat python3 curl; do"
                           " if command -v $t >/dev/null; then echo \"$t=$(command -v $t)\"; else echo \"$t=missing\"; fi;"
                           " done; } > '" + dump.string() + "'; echo yes");
  CmdResult r = inst.run({"status", "--json"}, "",
                         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}, {"XDG_RUNTIME_DIR", "/nonexistent"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string seen = read_text(dump);
  const std::string bin = inst.fake_bin().string();
  // Extra variables given to run() are the test's own choice; base_env() removed the session's.
  EXPECT_NE(seen.find("PATH=" + bin + "\n"), std::string::npos) << seen;
  for (const char* t : {"reboot", "iptables", "nft", "nmcli", "resolvconf", "hwclock", "poweroff", "halt", "cat"})
    EXPECT_NE(seen.find(std::string(t) + "=" + bin + "/" + t + "\n"), std::string::npos) << t << "\n" << seen;
  // Tools outside the allow-list are not there at all.
  EXPECT_NE(seen.find("python3=missing"), std::string::npos) << seen;
  EXPECT_NE(seen.find("curl=missing"), std::string::npos) << seen;
}

TEST(Harness, InstalledByTheInstallRulesAndFakesFromTextOrFile) {
  Installation inst;
  EXPECT_TRUE(fs::is_regular_file(inst.exe()));
  EXPECT_TRUE(fs::is_regular_file(inst.dir() / "data" / "shared" / "i18n" / "strings" / "languages.json"));
  EXPECT_FALSE(fs::exists(inst.dir() / "CMakeCache.txt"));  // not a copy of the build folder

  // A stateful fake from a file: it keeps a counter between calls and is still recorded.
  const fs::path state = inst.dir().parent_path() / "n";
  const fs::path src = inst.dir().parent_path() / "counter.sh";
  write_text(src, "#!/bin/sh\nn=$(cat '" + state.string() + "' 2>/dev/null || echo 0)\n"
                  "n=$((n + 1)); echo $n > '" + state.string() + "'\necho yes\n");
  inst.fake_file("timedatectl", src);
  ASSERT_EQ(inst.run({"status"}).status, 0);
  ASSERT_EQ(inst.run({"status"}).status, 0);
  EXPECT_EQ(read_text(state), "2\n");
  std::vector<std::string> clock_calls;
  for (const auto& c : inst.calls())
    if (c.rfind("timedatectl ", 0) == 0) clock_calls.push_back(c);
  EXPECT_EQ(clock_calls, (std::vector<std::string>{"timedatectl show --property=NTPSynchronized --value",
                                                   "timedatectl show --property=NTPSynchronized --value"}));
}

}  // namespace
}  // namespace hw::test
