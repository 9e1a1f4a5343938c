// `hourwarden config` used as a person uses it: the real binary in a temporary install, in a
// pseudo-terminal, with fake systemctl/launchctl recording what would have been run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/json_text.h"
#include "setup_pty.h"
#include "support/install_fixture.h"

namespace hw::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kStarted = R"({
  "mode": "fullscreen",
  "ENFORCEMENT_STARTED": true,
  "DNS_BLOCKLIST": ["b.example.com", "a.example.com", "b.example.com"],
  "weekday": {"DAILY_LIMIT_HOURS": 3, "POMODORO_START": 50, "BLOCK_START": "21:00", "BLOCK_END": "06:30"},
  "weekend": {"DAILY_LIMIT_HOURS": 5, "POMODORO_START": null, "BLOCK_START": "23:00", "BLOCK_END": "08:00"}
})";

constexpr const char* kRestartQuestion = "Restart the service now so it uses the new rules? [y/N]: ";

json::Json config_of(const Installation& inst) { return json::parse(read_text(inst.dir() / "config.json")); }

bool restarted(const Installation& inst) {
  const auto calls = inst.calls();
  return std::find(calls.begin(), calls.end(), "systemctl restart hourwarden") != calls.end();
}

// Enter at each of the eight profile questions.
void keep_profiles(PtySession& s) {
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(s.answer("]: ", "")) << s.screen();
}

TEST(SetupTerminal, EnterAtEveryPromptKeepsTheRules) {
  Installation inst;
  write_text(inst.dir() / "config.json", kStarted);
  PtySession s(inst, {"config"});
  ASSERT_TRUE(s.expect("Hourwarden setup\n\n--- Weekdays ---\n  Daily limit (hours) [current: 3]: "));
  s.type("");
  for (const char* q : {"Hourly break from minute (0-59, or off for no break) [current: 50]: ", "Block starts (HH:MM) [current: 21:00]: ",
                        "Block ends (HH:MM) [current: 06:30]: ", "Daily limit (hours) [current: 5]: ",
                        "Hourly break from minute (0-59, or off for no break) [current: Off]: ", "Block starts (HH:MM) [current: 23:00]: ",
                        "Block ends (HH:MM) [current: 08:00]: "})
    ASSERT_TRUE(s.answer(q, "")) << s.screen();
  ASSERT_TRUE(s.answer("current: b.example.com, a.example.com, b.example.com\n  > ", "")) << s.screen();
  ASSERT_TRUE(s.answer(kRestartQuestion, "")) << s.screen();
  EXPECT_EQ(s.finish(), 0) << s.screen();

  const auto cfg = config_of(inst);
  const auto expected = json::parse(kStarted);
  EXPECT_EQ(cfg["weekday"], expected["weekday"]);
  EXPECT_EQ(cfg["weekend"], expected["weekend"]);
  EXPECT_EQ(cfg["DNS_BLOCKLIST"], json::Json::array({"a.example.com", "b.example.com"}));
  EXPECT_EQ(cfg["mode"], "fullscreen");
  EXPECT_EQ(cfg["ENFORCEMENT_STARTED"], true);
  EXPECT_THAT(s.screen(), HasSubstr("\nSaved to " + (inst.dir() / "config.json").string() + "\n"));
  EXPECT_FALSE(restarted(inst));
}

TEST(SetupTerminal, TimeWithoutLeadingZeroIsAskedAgain) {
  Installation inst;
  write_text(inst.dir() / "config.json", kStarted);
  PtySession s(inst, {"config"});
  ASSERT_TRUE(s.answer("Daily limit (hours) [current: 3]: ", ""));
  ASSERT_TRUE(s.answer("Hourly break from minute (0-59, or off for no break) [current: 50]: ", ""));
  ASSERT_TRUE(s.answer("Block starts (HH:MM) [current: 21:00]: ", "7:00"));
  ASSERT_TRUE(s.expect("7:00\n  Please use the HH:MM format, for example 07:00.\n"
                       "  Block starts (HH:MM) [current: 21:00]: "))
      << s.screen();
  s.type("07:00");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.answer("]: ", ""));
  ASSERT_TRUE(s.answer("  > ", ""));
  ASSERT_TRUE(s.answer(kRestartQuestion, "n"));
  EXPECT_EQ(s.finish(), 0);
  EXPECT_EQ(config_of(inst)["weekday"]["BLOCK_START"], "07:00");
}

TEST(SetupTerminal, RefusedConsentLeavesTheBlocklist) {
  Installation inst;
  write_text(inst.dir() / "config.json", kStarted);
  PtySession s(inst, {"config"});
  keep_profiles(s);
  ASSERT_TRUE(s.answer("  > ", "x.example.com"));
  ASSERT_TRUE(s.answer("  > ", "y.example.com"));
  ASSERT_TRUE(s.answer("  > ", ""));
  ASSERT_TRUE(s.answer("this computer. [y/N]\n  > ", "n")) << s.screen();
  ASSERT_TRUE(s.expect("  DNS blocking needs your consent. The blocklist was not changed.\n"));
  ASSERT_TRUE(s.answer(kRestartQuestion, "n"));
  EXPECT_EQ(s.finish(), 0);
  EXPECT_EQ(config_of(inst)["DNS_BLOCKLIST"], json::Json::array({"a.example.com", "b.example.com"}));
}

TEST(SetupTerminal, InvalidPatternIsReportedAndInputGoesOn) {
  Installation inst;
  write_text(inst.dir() / "config.json", kStarted);
  PtySession s(inst, {"config"});
  keep_profiles(s);
  ASSERT_TRUE(s.answer("  > ", "*.com"));
  ASSERT_TRUE(s.expect("  Invalid pattern \"*.com\": domain after '*.' is not valid\n  > ")) << s.screen();
  s.type("Ok.Example.com");
  ASSERT_TRUE(s.answer("  > ", ""));
  ASSERT_TRUE(s.answer("[y/N]\n  > ", "y"));
  ASSERT_TRUE(s.answer(kRestartQuestion, "n"));
  EXPECT_EQ(s.finish(), 0);
  EXPECT_EQ(config_of(inst)["DNS_BLOCKLIST"], json::Json::array({"ok.example.com"}));
}

TEST(SetupTerminal, FirstRunAsksToStartAndTheSecondDoesNot) {
  Installation inst;
  write_text(inst.dir() / "config.json", R"({"ENFORCEMENT_STARTED": false})");
  {
    PtySession s(inst, {"config"});
    ASSERT_TRUE(s.expect("Hourwarden setup\nFirst setup: "));
    keep_profiles(s);
    ASSERT_TRUE(s.answer("  > ", ""));
    ASSERT_TRUE(s.expect("Hourwarden keeps three rules on this computer (in fullscreen mode, a warning covers the "
                         "screen instead of a shutdown or sleep):\n"));
    ASSERT_TRUE(s.expect("  Weekdays\n    Daily limit: 9 h   Shutdown: 20:00 to 07:00 (overnight)   "
                         "Sleep: from :55 every hour\n"))
        << s.screen();
    ASSERT_TRUE(s.expect("  [If you start now] "));
    ASSERT_TRUE(s.answer("Start enforcement now? [y/N]: ", "y"));
    ASSERT_TRUE(s.expect("Enforcement started.\n"));
    ASSERT_TRUE(s.answer(kRestartQuestion, "n"));
    EXPECT_EQ(s.finish(), 0);
  }
  EXPECT_EQ(config_of(inst)["ENFORCEMENT_STARTED"], true);

  PtySession again(inst, {"config"});
  keep_profiles(again);
  ASSERT_TRUE(again.answer("  > ", ""));
  ASSERT_TRUE(again.answer(kRestartQuestion, "n"));
  EXPECT_EQ(again.finish(), 0);
  EXPECT_THAT(again.screen(), Not(HasSubstr("Start enforcement now?")));
  EXPECT_THAT(again.screen(), Not(HasSubstr("First setup")));
  EXPECT_EQ(config_of(inst)["ENFORCEMENT_STARTED"], true);
}

TEST(SetupTerminal, CapitalYRestartsAndALeadingBlankDoesNot) {
  for (const auto& [typed, restarts] : {std::pair<std::string, bool>{"Y", true}, {" y", false}}) {
    SCOPED_TRACE("typed '" + typed + "'");
    Installation inst;
    write_text(inst.dir() / "config.json", kStarted);
    PtySession s(inst, {"config"});
    keep_profiles(s);
    ASSERT_TRUE(s.answer("  > ", ""));
    ASSERT_TRUE(s.answer(kRestartQuestion, typed));
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(restarted(inst), restarts) << s.screen();
    if (restarts) EXPECT_THAT(s.screen(), HasSubstr("Restarting the service...\nThe service was restarted.\n"));
    else EXPECT_THAT(s.screen(), Not(HasSubstr("Restarting")));
  }
}

TEST(SetupTerminal, FailedRestartIsReported) {
  Installation inst;
  write_text(inst.dir() / "config.json", kStarted);
  inst.fake("systemctl", "echo 'Failed to restart hourwarden.service: Unit not found.' >&2; exit 5");
  PtySession s(inst, {"config"});
  keep_profiles(s);
  ASSERT_TRUE(s.answer("  > ", ""));
  ASSERT_TRUE(s.answer(kRestartQuestion, "y"));
  ASSERT_TRUE(s.expect("The service could not be restarted. It will use the new rules at its next start.\n"));
  EXPECT_EQ(s.finish(), 0);
  EXPECT_THAT(s.screen(), Not(HasSubstr("Unit not found"))) << "the command's output is captured";
}

TEST(SetupTerminal, FailedSaveAsksNoRestartQuestion) {
  Installation inst;
  fs::create_directories(inst.dir() / "config.json");  // nothing can be written in its place
  PtySession s(inst, {"config"});
  keep_profiles(s);
  ASSERT_TRUE(s.answer("  > ", ""));
  ASSERT_TRUE(s.expect("\n[!] Save failed: ")) << s.screen();
  EXPECT_EQ(s.finish(), 0);
  EXPECT_THAT(s.screen(), Not(HasSubstr("Restart the service")));
  EXPECT_FALSE(restarted(inst));
}

TEST(SetupTerminal, SpeaksPortugueseWithABrazilianLocale) {
  Installation inst;
  write_text(inst.dir() / "config.json", kStarted);
  PtySession s(inst, {"config"}, {{"LC_ALL", "pt_BR.UTF-8"}, {"LANG", "pt_BR.UTF-8"}});
  ASSERT_TRUE(s.expect("Configuração do Hourwarden\n\n--- Segunda a sexta ---\n  Limite diário (horas) [atual: 3]: "))
      << s.screen();
  s.type("");
  ASSERT_TRUE(s.answer("]: ", ""));
  ASSERT_TRUE(s.answer("(HH:MM) [atual: 21:00]: ", "7:00"));
  ASSERT_TRUE(s.expect("  Use o formato HH:MM, por exemplo 07:00.\n"));
}

TEST(SetupTerminal, SavedUnsupportedLanguageGivesEnglish) {
  Installation inst;
  write_text(inst.dir() / "config.json", kStarted);
  write_text(inst.data_home() / "hourwarden" / "prefs.json", R"({"lang": "tlh"})");
  PtySession s(inst, {"config"}, {{"LC_ALL", "pt_BR.UTF-8"}, {"LANG", "pt_BR.UTF-8"}});
  ASSERT_TRUE(s.expect("Hourwarden setup\n\n--- Weekdays ---\n")) << s.screen();
}

TEST(SetupTerminal, WorksOnAPipeToo) {
  Installation inst;
  write_text(inst.dir() / "config.json", kStarted);
  CmdResult r = inst.run({"config"}, "\n\n\n\n\n\n\n\n" "x.example.com\n\nyes\n" "y\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(config_of(inst)["DNS_BLOCKLIST"], json::Json::array({"x.example.com"}));
  EXPECT_TRUE(restarted(inst));
  EXPECT_THAT(r.out, HasSubstr("The service was restarted.\n"));
}

TEST(SetupTerminal, InputEndingEarlyChangesNothing) {
  Installation inst;
  write_text(inst.dir() / "config.json", kStarted);
  CmdResult r = inst.run({"config"}, "\n\n7:00\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("standard input ended"));
  EXPECT_EQ(read_text(inst.dir() / "config.json"), kStarted);
  EXPECT_FALSE(restarted(inst));
}

TEST(SetupTerminal, MissingTableFallsBackToEnglishAndMissingRosterStopsTheStart) {
  Installation inst;
  write_text(inst.dir() / "config.json", kStarted);
  const fs::path strings = inst.dir() / "data" / "shared" / "i18n" / "strings";
  fs::remove(strings / "pt.json");
  CmdResult r = inst.run({"config"}, "\n\n\n\n\n\n\n\n\n\n", {{"LC_ALL", "pt_BR.UTF-8"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Hourwarden setup\n"));
  const std::string log = read_text(inst.home() / "notify.log");
  EXPECT_THAT(log, HasSubstr("] i18n: could not load pt: "));
  EXPECT_EQ(log.find("could not load pt"), log.rfind("could not load pt")) << "logged once";

  fs::remove(strings / "languages.json");
  const std::string before = read_text(inst.dir() / "config.json");
  r = inst.run({"config"}, "\n\n\n\n\n\n\n\n\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("languages.json"));
  EXPECT_EQ(read_text(inst.dir() / "config.json"), before);
}

}  // namespace
}  // namespace hw::test
