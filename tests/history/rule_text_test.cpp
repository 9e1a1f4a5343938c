// The rules in words, as the setup screens show them.
#include <gtest/gtest.h>

#include <ctime>

#include "foundation/config.h"
#include "foundation/i18n.h"
#include "support/fake_clock.h"
#include "history/rule_text.h"
#include "support/temp_dir.h"

namespace hw::history {
namespace {

// The shipped tables, English by default, no saved choice.
class RuleText : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::Sources s;
    s.strings_dir = std::filesystem::path(HW_TEST_SOURCE_ROOT) / "data" / "shared" / "i18n" / "strings";
    s.user_prefs = [p = home_.path() / "prefs.json"] { return p; };
    s.system_locale = [] { return std::string("C"); };
    i18n::_reset_for_tests(s);
  }
  void TearDown() override { i18n::_reset_for_tests(std::nullopt); }
  hw::test::TempDir home_;
};

SysTime tue(int h, int mi) { return hw::test::local_time(2024, 3, 5, h, mi); }

Json cfg_with_weekday(Json pomo, const char* start, const char* end) {
  Json c = config::defaults();
  c["weekday"] = Json{{"DAILY_LIMIT_HOURS", 9}, {"POMODORO_START", pomo}, {"BLOCK_START", start}, {"BLOCK_END", end}};
  return c;
}

TEST_F(RuleText, WindowWording) {
  EXPECT_EQ(time_range("22:00", "06:00"), "22:00 to 06:00 (overnight)");
  EXPECT_EQ(time_range("09:00", "17:00"), "09:00 to 17:00");
  EXPECT_EQ(time_range("08:00", "08:00"), "08:00 to 08:00 (overnight)");
}

TEST_F(RuleText, BreakWording) {
  EXPECT_EQ(break_text(nullptr), "No break");
  EXPECT_EQ(break_text(5), "from :05 every hour");
  EXPECT_EQ(break_text(55), "from :55 every hour");
}

TEST_F(RuleText, CellsOfAProfile) {
  auto cells = rule_cells(config::default_profile());
  EXPECT_EQ(cells[0], "9 h");
  EXPECT_EQ(cells[1], "20:00 to 07:00 (overnight)");
  EXPECT_EQ(cells[2], "from :55 every hour");
  // Absent break minute means no break, not the default minute.
  cells = rule_cells(Json{{"DAILY_LIMIT_HOURS", 4}, {"BLOCK_START", "09:00"}, {"BLOCK_END", "17:00"}});
  EXPECT_EQ(cells[0], "4 h");
  EXPECT_EQ(cells[1], "09:00 to 17:00");
  EXPECT_EQ(cells[2], "No break");
}

TEST_F(RuleText, StartNowMessageBySeverity) {
  EXPECT_EQ(start_now_message(config::defaults(), tue(14, 30)),
            (std::pair<std::string, std::string>{"ok", "Nothing happens right away. Next break at 14:55. The block window starts at 20:00; "
                                                 "the daily limit can end the day earlier."}));
  EXPECT_EQ(start_now_message(config::defaults(), tue(21, 0)),
            (std::pair<std::string, std::string>{
                "block", "The block window is open: the computer shuts down as soon as you start (in fullscreen mode, a "
                         "warning covers the screen instead)."}));
  EXPECT_EQ(start_now_message(config::defaults(), tue(14, 57)).first, "pomodoro");
  EXPECT_EQ(start_now_message(cfg_with_weekday(nullptr, "20:00", "07:00"), tue(14, 30)),
            (std::pair<std::string, std::string>{"ok", "Nothing happens right away. The block window starts at 20:00; "
                                                 "the daily limit can end the day earlier."}));
}

TEST_F(RuleText, FollowsTheActiveLanguage) {
  i18n::set_lang("de");
  EXPECT_EQ(rule_cells(config::default_profile())[0], "9 Std.");
  EXPECT_EQ(time_range("09:00", "17:00"), "09:00 bis 17:00");
}

TEST_F(RuleText, ValidateTimeIsStrict) {
  for (const char* ok : {"07:00", "00:00", "23:59"}) EXPECT_TRUE(validate_time(ok)) << ok;
  for (const char* bad : {"7:00", "24:00", "07:00:00", "07:60", " 07:00", ""}) EXPECT_FALSE(validate_time(bad)) << bad;
}

}  // namespace
}  // namespace hw::history
