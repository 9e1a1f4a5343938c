// `hourwarden status` from an installed build: exact lines on standard output, log lines only on
// standard error, the clock check faked through timedatectl, and no Qt in the process.
#include <gtest/gtest.h>

#include <unistd.h>

#include "foundation/clock.h"
#include "foundation/process.h"
#include "foundation/json_text.h"
#include "support/free_port.h"
#include "support/install_fixture.h"

namespace hw::test {
namespace {

namespace fs = std::filesystem;

std::string today() { return local_date(std::chrono::system_clock::now()); }

// Both profiles get the same limit so the answer does not depend on the day of the week.
void rules(const Installation& inst, int hours, const std::string& extra = "") {
  write_text(inst.dir() / "config.json",
             "{" + extra + "\"weekday\": {\"DAILY_LIMIT_HOURS\": " + std::to_string(hours) +
                 "}, \"weekend\": {\"DAILY_LIMIT_HOURS\": " + std::to_string(hours) + "}}");
}

void usage(const Installation& inst, long long seconds) {
  write_text(inst.dir() / "usage_file.json", "{\"date\": \"" + today() + "\", \"seconds\": " + std::to_string(seconds) + "}");
}

// A control port nothing listens on: no service answers, whatever runs on this machine.
std::map<std::string, std::string> no_service() {
  return {{"HOURWARDEN_CONTROL_PORT", std::to_string(free_loopback_port())}};
}

struct StatusCase {
  const char* name;
  const char* clock;  // what the fake timedatectl does
  long long seconds;  // < 0: an unreadable usage file
  const char* extra_config;
  std::string text;
  std::string json;
};

class StatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusTest, PrintsExactlyTheDescribedLines) {
  const StatusCase& c = GetParam();
  Installation inst;
  rules(inst, 6, c.extra_config);
  if (c.seconds < 0) write_text(inst.dir() / "usage_file.json", "{\"date\": \"20");
  else usage(inst, c.seconds);
  inst.fake("timedatectl", c.clock);

  CmdResult text = inst.run({"status"}, "", no_service());
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, c.text);
  // The log's console copies went to standard error.
  EXPECT_NE(text.err.find("Config file is read from " + (inst.dir() / "config.json").string()), std::string::npos)
      << text.err;

  CmdResult json = inst.run({"status", "--json"}, "", no_service());
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, c.json + "\n");
}

const std::string kHeader = "--- Usage Status ---\nDaily Limit: 6h\n";
const std::string kNtp = "[!] Clock not verified against NTP; this reading may be off.\n";
const std::string kDnsUnknown = "DNS filtering: unknown (the service is not answering)\n";

INSTANTIATE_TEST_SUITE_P(
    Status, StatusTest,
    ::testing::Values(
        StatusCase{"ReadableVerified", "echo yes", 3600, "", kHeader + "Remaining:   300 minutes\n" + kDnsUnknown,
                   R"({"limit_hours": 6, "used_seconds": 3600, "remaining_minutes": 300, "usage_readable": true, "ntp_verified": true, "dns_armed": null})"},
        StatusCase{"ReadableUnverified", "echo no", 3659, "", kHeader + "Remaining:   299 minutes\n" + kNtp + kDnsUnknown,
                   R"({"limit_hours": 6, "used_seconds": 3659, "remaining_minutes": 299, "usage_readable": true, "ntp_verified": false, "dns_armed": null})"},
        StatusCase{"ClockToolFails", "exit 1", 0, "", kHeader + "Remaining:   360 minutes\n" + kNtp + kDnsUnknown,
                   R"({"limit_hours": 6, "used_seconds": 0, "remaining_minutes": 360, "usage_readable": true, "ntp_verified": false, "dns_armed": null})"},
        StatusCase{"Unreadable", "echo yes", -1, "", kHeader + "Remaining:   unknown (usage file not readable)\n" + kDnsUnknown,
                   R"({"limit_hours": 6, "used_seconds": null, "remaining_minutes": null, "usage_readable": false, "ntp_verified": true, "dns_armed": null})"},
        StatusCase{"Exceeded", "echo yes", 7 * 3600, "", kHeader + "Remaining:   0 minutes\n" + kDnsUnknown,
                   R"({"limit_hours": 6, "used_seconds": 25200, "remaining_minutes": 0, "usage_readable": true, "ntp_verified": true, "dns_armed": null})"},
        StatusCase{"SetupUnfinished", "echo no", 60, "\"ENFORCEMENT_STARTED\": false, ",
                   kHeader + "Remaining:   359 minutes\n" + kNtp +
                       "[!] Not enforcing yet: setup is not finished.\n"
                       "    Open Hourwarden, or run: sudo hourwarden config\n" + kDnsUnknown,
                   R"({"limit_hours": 6, "used_seconds": 60, "remaining_minutes": 359, "usage_readable": true, "ntp_verified": false, "dns_armed": null})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every line in the user's language, from the installed table, the numbers filled in.
TEST(StatusCommand, EveryLineIsInTheUsersLanguage) {
  for (const char* lang : {"de", "ja", "ar"}) {
    SCOPED_TRACE(lang);
    Installation inst;
    rules(inst, 6, "\"ENFORCEMENT_STARTED\": false, ");
    usage(inst, 60);
    inst.fake("timedatectl", "echo no");
    auto env = no_service();
    const std::string locale = std::string(lang) + (std::string(lang) == "ar" ? "_EG" : std::string(lang) == "ja" ? "_JP" : "_DE") + ".UTF-8";
    env["LANG"] = env["LC_ALL"] = locale;
    env["LANGUAGE"] = "";
    CmdResult r = inst.run({"status"}, "", env);
    ASSERT_EQ(r.status, 0) << r.err;
    const hw::json::Json t =
        hw::json::parse(read_text(inst.dir() / "data" / "shared" / "i18n" / "strings" / (std::string(lang) + ".json")));
    auto line = [&](const char* key, const std::string& name = "", const std::string& value = "") {
      std::string text = t[key].get<std::string>();
      if (!name.empty()) text.replace(text.find("{" + name + "}"), name.size() + 2, value);
      return text + "\n";
    };
    EXPECT_EQ(r.out, line("cli_status_header") + line("cli_status_limit", "hours", "6") +
                         line("cli_status_remaining", "minutes", "359") + line("cli_status_ntp_warning") +
                         line("cli_status_not_enforcing") + line("cli_status_not_enforcing_hint") +
                         line("cli_status_dns_unknown"));
    EXPECT_EQ(r.out.find("(#"), std::string::npos);
  }
}

TEST(StatusCommand, AnUnverifiedClockIsCheckedOnceAndReportedOnce) {
  Installation inst;
  inst.fake("timedatectl", "echo no");
  CmdResult r = inst.run({"status"});
  EXPECT_EQ(r.status, 0);
  size_t first = r.err.find("NTP not confirmed (unsynced); using the local clock unverified.");
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("NTP not confirmed", first + 1), std::string::npos);
  int checks = 0;
  for (const auto& call : inst.calls())
    if (call.rfind("timedatectl", 0) == 0) ++checks;
  EXPECT_EQ(checks, 1);
}

TEST(StatusCommand, TheProcessMapsNoQtLibrary) {
  Installation inst;
  // The clock check runs while the status process is alive: its memory map is read then.
  auto maps = inst.dir() / "status.maps";
  inst.fake("timedatectl", "cat /proc/$PPID/maps > '" + maps.string() + "'; echo yes");
  CmdResult r = inst.run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string m = read_text(maps);
  ASSERT_NE(m.find((inst.dir() / "hourwarden").string()), std::string::npos) << "not the status process";
  EXPECT_EQ(m.find("libQt6"), std::string::npos);
  EXPECT_EQ(m.find("libhourwarden_gui"), std::string::npos);

  // Nor does the executable itself need Qt: only the GUI module links it.
  proc::RunResult elf = proc::system_runner().run({"readelf", "-d", inst.exe().string()});
  ASSERT_TRUE(elf.ok()) << elf.error;
  EXPECT_NE(elf.out.find("(NEEDED)"), std::string::npos);
  EXPECT_EQ(elf.out.find("Qt"), std::string::npos) << elf.out;
}

TEST(StatusCommand, WorksForAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  Installation inst;
  rules(inst, 6);
  usage(inst, 120);
  TempDir home;
  fs::permissions(home.path(), fs::perms::all);
  inst.fake("timedatectl", "id -u > '" + (home.path() / "uid").string() + "'; echo yes");
  // The install tree readable by everyone, written by root only, as the service keeps it.
  for (fs::path p = inst.dir(); p != p.root_path() && p.filename().string().rfind("hw-test-", 0) != 0; p = p.parent_path())
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  fs::path root = inst.dir().parent_path().parent_path().parent_path();
  fs::permissions(root, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                            fs::perms::group_exec);
  fs::permissions(inst.fake_bin(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

  auto env = proc::current_environ();
  env["HOME"] = home.path().string();
  env["PATH"] = inst.fake_bin().string();  // the fakes and the allowed tools, nothing else
  for (const auto& [k, v] : no_service()) env[k] = v;
  env.erase("DISPLAY");
  proc::RunOptions o;
  o.env = env;
  o.timeout = std::chrono::seconds(30);
  proc::RunResult r = proc::system_runner().run(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", inst.exe().string(), "status", "--json"}, o);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"limit_hours": 6, "used_seconds": 120, "remaining_minutes": 358, "usage_readable": true, "ntp_verified": true, "dns_armed": null})"
                   "\n");
  EXPECT_EQ(read_text(home.path() / "uid"), "65534\n");
  // Nothing was changed in the install directory.
  EXPECT_EQ(read_text(inst.dir() / "usage_file.json"), "{\"date\": \"" + today() + "\", \"seconds\": 120}");
}

}  // namespace
}  // namespace hw::test
