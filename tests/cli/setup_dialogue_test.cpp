// The terminal setup dialogue, typed line by line: profiles, blocklist, first setup, save, restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "setup_test_support.h"

namespace hw::cli::setup::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kStarted = R"({
  "mode": "fullscreen",
  "ENFORCEMENT_STARTED": true,
  "custom_key": {"kept": [1, 2]},
  "DNS_BLOCKLIST": ["b.example.com", "a.example.com", "b.example.com"],
  "weekday": {"DAILY_LIMIT_HOURS": 3, "POMODORO_START": 50, "BLOCK_START": "21:00", "BLOCK_END": "06:30"},
  "weekend": {"DAILY_LIMIT_HOURS": 5, "POMODORO_START": null, "BLOCK_START": "23:00", "BLOCK_END": "08:00"}
})";

// Enter at the eight profile questions (the weekend's break stays off).
const std::string kKeepProfiles = "\n\n\n\n" "\n\n\n\n";

TEST(SetupDialogue, EnterEverywhereKeepsProfilesAndSortsTheBlocklist) {
  Dialogue d;
  d.write_config(kStarted);
  d.run(kKeepProfiles + "\n" "n\n");
  const Json w = d.written();
  EXPECT_EQ(w["weekday"], (Json{{"DAILY_LIMIT_HOURS", 3}, {"POMODORO_START", 50}, {"BLOCK_START", "21:00"},
                                {"BLOCK_END", "06:30"}}));
  // A profile without an hourly break keeps having none.
  EXPECT_EQ(w["weekend"], (Json{{"DAILY_LIMIT_HOURS", 5}, {"POMODORO_START", nullptr}, {"BLOCK_START", "23:00"},
                                {"BLOCK_END", "08:00"}}));
  EXPECT_EQ(w["DNS_BLOCKLIST"], (Json{"a.example.com", "b.example.com"}));
  EXPECT_EQ(w["mode"], "fullscreen");
  EXPECT_EQ(w["custom_key"], (Json{{"kept", {1, 2}}}));
  EXPECT_EQ(w["ENFORCEMENT_STARTED"], true);
  EXPECT_THAT(d.output, Not(HasSubstr("Start enforcement now?")));
  EXPECT_TRUE(d.runner.calls().empty());
}

TEST(SetupDialogue, PromptsShowTheCurrentValues) {
  Dialogue d;
  d.write_config(kStarted);
  d.run(kKeepProfiles + "\n" "n\n");
  EXPECT_THAT(d.output, HasSubstr("Hourwarden setup\n\n--- Weekdays ---\n  Daily limit (hours) [current: 3]: "));
  EXPECT_THAT(d.output, HasSubstr("  Hourly break from minute (0-59, or off for no break) [current: 50]: "));
  EXPECT_THAT(d.output, HasSubstr("  Block ends (HH:MM) [current: 06:30]: "));
  EXPECT_THAT(d.output, HasSubstr("\n--- Weekend ---\n"));
  EXPECT_THAT(d.output, HasSubstr("  Hourly break from minute (0-59, or off for no break) [current: Off]: "));
  EXPECT_THAT(d.output, HasSubstr("  current: b.example.com, a.example.com, b.example.com\n  > "));
  EXPECT_THAT(d.output, HasSubstr("\nSaved to " + std::filesystem::absolute(d.config).string() + "\n"));
  EXPECT_THAT(d.output, HasSubstr("Restart the service now so it uses the new rules? [y/N]: "));
}

TEST(SetupDialogue, BlockTimesMustBeTypedAsHHMM) {
  Dialogue d;
  d.write_config(kStarted);
  d.run("\n\n7:00\n24:00\n07:00\n\n" "\n\n\n\n" "\n" "n\n");
  EXPECT_EQ(d.written()["weekday"]["BLOCK_START"], "07:00");
  const std::string refusal = "  Please use the HH:MM format, for example 07:00.\n";
  size_t first = d.output.find(refusal);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(d.output.find(refusal, first + 1), std::string::npos) << "both 7:00 and 24:00 are refused";
}

// What is typed at the weekday's limit and break questions, and what is stored or said.
TEST(SetupDialogue, NumbersAreWholeAndWithinTheirRanges) {
  const std::string whole = "  Please enter a whole number.\n";
  struct Case {
    const char* name;
    std::string limit_answers, break_answers;
    Json limit, brk;
    std::vector<std::string> said;  // refusals, in order
  } cases[] = {
      {"limit: words and fractions refused", "abc\n9.5\n+4\n", "\n", 4, 50, {whole, whole}},
      {"limit: below 0 and above 24 refused", "-2\n25\n24\n", "\n", 24, 50,
       {"  Please enter a whole number from 0 to 24.\n", "  Please enter a whole number from 0 to 24.\n"}},
      {"limit: 0 allowed", "0\n", "\n", 0, 50, {}},
      {"break: 60 and -1 refused, 59 kept", "\n", "60\n-1\n59\n", 3, 59,
       {"  Please enter a whole number from 0 to 59.\n", "  Please enter a whole number from 0 to 59.\n"}},
      {"break: 0 allowed", "\n", "0\n", 3, 0, {}},
      {"break: the off word sets no break", "\n", "OFF\n", 3, nullptr, {}},
      {"break: the word shown for an off break too", "\n", " Off \n", 3, nullptr, {}},
      {"break: fifty refused", "\n", "fifty\n45\n", 3, 45, {whole}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dialogue d;
    d.write_config(kStarted);
    d.run(c.limit_answers + c.break_answers + "\n\n" "\n\n\n\n" "\n" "n\n");
    const Json w = d.written();
    EXPECT_EQ(w["weekday"]["DAILY_LIMIT_HOURS"], c.limit);
    EXPECT_EQ(w["weekday"]["POMODORO_START"], c.brk);
    std::string refusals;
    for (size_t p = d.output.find("  Please enter"); p != std::string::npos; p = d.output.find("  Please enter", p + 1))
      refusals += d.output.substr(p, d.output.find('\n', p) - p + 1);
    std::string expected;
    for (const auto& r : c.said) expected += r;
    EXPECT_EQ(refusals, expected);
  }
}

TEST(SetupDialogue, StoredValuesOutOfRangeAreNotWrittenBackOnEnter) {
  Dialogue d;
  d.write_config(R"({"ENFORCEMENT_STARTED": true,
    "weekday": {"DAILY_LIMIT_HOURS": -2, "POMODORO_START": 75, "BLOCK_START": "21:00", "BLOCK_END": "06:30"},
    "weekend": {"DAILY_LIMIT_HOURS": 2.5, "POMODORO_START": null, "BLOCK_START": "23:00", "BLOCK_END": "08:00"}})");
  d.run("\n9\n" "\n10\n\n\n" "\n\n\n\n" "\n" "n\n");
  const Json w = d.written();
  EXPECT_EQ(w["weekday"]["DAILY_LIMIT_HOURS"], 9);
  EXPECT_EQ(w["weekday"]["POMODORO_START"], 10);
  EXPECT_EQ(w["weekend"]["DAILY_LIMIT_HOURS"], 2.5);  // in range: kept as stored, fraction and all
  EXPECT_THAT(d.output, HasSubstr("[current: -2]:   Please enter a whole number from 0 to 24.\n"));
  EXPECT_THAT(d.output, HasSubstr("[current: 75]:   Please enter a whole number from 0 to 59.\n"));
}

TEST(SetupDialogue, TheOffWordIsTheActiveLanguages) {
  Dialogue d;
  use_shipped_tables(d.dir.path(), "de_DE.UTF-8");
  d.write_config(kStarted);
  d.run("\n" "aus\n" "\n\n" "\n\n\n\n" "\n" "n\n");
  EXPECT_EQ(d.written()["weekday"]["POMODORO_START"], nullptr);
  EXPECT_THAT(d.output, HasSubstr("(0-59 oder „aus“ für keine Pause)"));
}

TEST(SetupDialogue, NoConfigFileAtAllIsNotAFirstSetup) {
  Dialogue d;
  d.run("\n\n\n\n\n\n\n\n" "\n" "n\n");
  const Json w = d.written();
  EXPECT_EQ(w["weekday"], config::default_profile());
  EXPECT_EQ(w["weekend"]["DAILY_LIMIT_HOURS"], 4);
  EXPECT_EQ(w["DNS_BLOCKLIST"], Json::array());
  EXPECT_FALSE(w.contains("ENFORCEMENT_STARTED"));
  EXPECT_FALSE(w.contains("mode")) << "only the asked keys are written";
}

TEST(SetupDialogue, FirstSetupExplainsTheRulesAndAsksToStart) {
  const std::pair<const char*, bool> answers[] = {{"y", true}, {" Y ", true}, {"n", false}, {"yes", false}};
  for (const auto& [answer, started] : answers) {
    SCOPED_TRACE(answer);
    Dialogue d;
    d.write_config(R"({"ENFORCEMENT_STARTED": false, "mode": "normal"})");
    d.run(std::string("\n\n\n\n\n\n\n\n" "\n") + answer + "\n" + "n\n");
    EXPECT_EQ(d.written()["ENFORCEMENT_STARTED"], started);
    EXPECT_THAT(d.output, HasSubstr("Hourwarden setup\nFirst setup: "));
    EXPECT_THAT(d.output, HasSubstr("  > \nHourwarden keeps three rules on this computer (in fullscreen mode, a warning covers "
                                    "the screen instead of a shutdown or sleep):\n  - A daily limit: "));
    EXPECT_THAT(d.output, HasSubstr("  Weekdays\n    Daily limit: 9 h   Shutdown: 20:00 to 07:00 (overnight)"
                                    "   Sleep: from :55 every hour\n"));
    EXPECT_THAT(d.output, HasSubstr("  Weekend\n    Daily limit: 4 h   "));
    EXPECT_THAT(d.output, HasSubstr("\n\n  [If you start now] Nothing happens right away. Next break at 14:55. The "
                                    "block window starts at 20:00; the daily limit can end the day earlier."
                                    "\nStart enforcement now? [y/N]: "));
    EXPECT_THAT(d.output, HasSubstr(started ? "Enforcement started.\n" : "Enforcement not started."));
  }
}

TEST(SetupDialogue, TheNowLineUsesTheNewRules) {
  Dialogue d;
  d.write_config(R"({"ENFORCEMENT_STARTED": false})");
  // New weekday window 14:00-15:00 covers the fixed 14:30.
  d.run("\n\n14:00\n15:00\n\n\n\n\n" "\n" "n\n" "n\n");
  EXPECT_THAT(d.output, HasSubstr("  [If you start now] The block window is open: "));
}

TEST(SetupDialogue, SecondRunLeavesTheStartFlagAlone) {
  Dialogue d;
  d.write_config(R"({"ENFORCEMENT_STARTED": false})");
  d.run(kKeepProfiles.substr(0, 4) + "\n\n\n\n" "\n" "y\n" "n\n");
  ASSERT_EQ(d.written()["ENFORCEMENT_STARTED"], true);
  d.run("\n\n\n\n\n\n\n\n" "\n" "n\n");
  EXPECT_EQ(d.written()["ENFORCEMENT_STARTED"], true);
  EXPECT_THAT(d.output, Not(HasSubstr("Start enforcement now?")));
  EXPECT_THAT(d.output, Not(HasSubstr("First setup")));
}

TEST(SetupDialogue, FailedSaveIsReportedWithoutARestartQuestion) {
  Dialogue d;
  std::filesystem::create_directories(d.config);  // a folder where the file should be
  d.run("\n\n\n\n\n\n\n\n" "\n" "n\n" "y\n");
  EXPECT_THAT(d.output, HasSubstr("\n[!] Save failed: "));
  EXPECT_THAT(d.output, Not(HasSubstr("Restart the service")));
  EXPECT_THAT(d.output, Not(HasSubstr("Saved to")));
  EXPECT_TRUE(d.runner.calls().empty());
}

TEST(SetupDialogue, InputEndingEarlyWritesNothing) {
  Dialogue d;
  d.write_config(kStarted);
  EXPECT_THROW(d.run("\n\n\n"), InputEnded);
  EXPECT_EQ(hw::test::read_text(d.config), kStarted);
  // A time asked again and again must not spin once the input is gone.
  EXPECT_THROW(d.run("\n\nbad\nworse\n"), InputEnded);
}

TEST(SetupDialogue, RestartOnlyOnAPlainY) {
  struct Case {
    const char* answer;
    bool restarts;
  } cases[] = {{"y", true}, {"Y", true}, {" y", false}, {"y ", false}, {"yes", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("answer '") + c.answer + "'");
    Dialogue d;
    d.write_config(kStarted);
    d.run(kKeepProfiles + "\n" + std::string(c.answer) + "\n");
    if (c.restarts) {
      ASSERT_EQ(d.runner.argvs(), (std::vector<proc::Argv>{{"systemctl", "restart", "hourwarden"}}));
      EXPECT_THAT(d.output, HasSubstr("[y/N]: Restarting the service...\nThe service was restarted.\n"));
    } else {
      EXPECT_TRUE(d.runner.calls().empty());
      EXPECT_THAT(d.output, Not(HasSubstr("Restarting")));
    }
  }
}

TEST(SetupDialogue, FailedRestartSaysSo) {
  Dialogue d;
  d.write_config(kStarted);
  d.runner.on({"systemctl"}, hw::test::FakeRunner::fail(5));
  d.run(kKeepProfiles + "\n" "y\n");
  EXPECT_THAT(d.output, HasSubstr("The service could not be restarted."));
  EXPECT_EQ(d.written()["weekday"]["DAILY_LIMIT_HOURS"], 3) << "the saved file stays";
}

TEST(SetupDialogue, SpeaksTheActiveLanguage) {
  Dialogue d;
  use_shipped_tables(d.dir.path(), "de_DE.UTF-8");
  d.write_config(kStarted);
  d.run("\n\n7:00\n07:00\n" "\n" "\n\n\n\n" "\n" "n\n");
  EXPECT_THAT(d.output, HasSubstr("--- Montag–Freitag ---\n  Tageslimit (Stunden) [aktuell: 3]: "));
  EXPECT_THAT(d.output, HasSubstr("  Bitte im Format HH:MM eingeben, zum Beispiel 07:00.\n"));
}

}  // namespace
}  // namespace hw::cli::setup::testing
