// Status figures and the prediction of what starting enforcement would do at a given moment.
#include <gtest/gtest.h>

#include <ctime>

#include "foundation/config.h"
#include "foundation/i18n.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "history/status.h"
#include "history/usage_db.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hw::history {
namespace {

using hw::test::TempDir;
using hw::test::write_text;

using hw::test::local_time;

// 2024-03-05 is a Tuesday, 2024-03-09 a Saturday.
SysTime tue(int h, int mi, int s = 0, int ms = 0) { return local_time(2024, 3, 5, h, mi, s, ms); }
SysTime sat(int h, int mi) { return local_time(2024, 3, 9, h, mi); }

Json profile(Json limit, Json pomo, Json start, Json end) {
  return Json{{"DAILY_LIMIT_HOURS", limit}, {"POMODORO_START", pomo}, {"BLOCK_START", start}, {"BLOCK_END", end}};
}
Json cfg_with(const Json& weekday, const Json& weekend = config::default_profile()) {
  Json c = config::defaults();
  c["weekday"] = weekday;
  c["weekend"] = weekend;
  return c;
}

TEST(WhatStartingDoesNow, AZeroHourLimitOrAUsedUpDayBitesAtOnce) {
  struct Case {
    const char* name;
    Json cfg;
    SysTime now;
    long long used_s;
    const char* expected;
  } cases[] = {
      {"0 hours with nothing used", cfg_with(profile(0, nullptr, "22:00", "06:00")), tue(14, 0), 0, "limit"},
      {"used up to the second", cfg_with(profile(2, nullptr, "22:00", "06:00")), tue(14, 0), 7200, "limit"},
      {"one second left", cfg_with(profile(2, nullptr, "22:00", "06:00")), tue(14, 0), 7199, ""},
      {"the block window wins over the limit", cfg_with(profile(0, nullptr, "22:00", "06:00")), tue(23, 0), 0, "block"},
      {"the limit wins over the break", cfg_with(profile(0, 30, "22:00", "06:00")), tue(14, 40), 0, "limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(what_starting_does_now(c.cfg, c.now, c.used_s), c.expected) << c.name;
  // The two-argument form knows no count: only a 0-hour limit bites.
  EXPECT_EQ(what_starting_does_now(cfg_with(profile(0, nullptr, "22:00", "06:00")), tue(14, 0)), "limit");
}

TEST(UpcomingInterruptions, NextBlockStartAndBreakStartAsTheServiceWouldApplyThem) {
  struct Want {
    const char* kind;
    long long seconds_until;
    TimeOfDay starts;
    int length_min;
  };
  struct Case {
    const char* name;
    Json cfg;
    SysTime now;
    std::vector<Want> want;
  } cases[] = {
      {"ten minutes before the window, the break first", cfg_with(profile(9, 55, "20:00", "07:00")), tue(19, 50),
       {{"pomodoro", 300, {19, 55}, 5}, {"block", 600, {20, 0}, 0}}},
      {"break this hour before the window", cfg_with(profile(9, 55, "20:00", "07:00")), tue(18, 50, 30),
       {{"pomodoro", 270, {18, 55}, 5}, {"block", 4170, {20, 0}, 0}}},
      {"inside the break: the next hour's break", cfg_with(profile(9, 50, "23:00", "07:00")), tue(14, 52),
       {{"pomodoro", 3480, {15, 50}, 10}, {"block", 29280, {23, 0}, 0}}},
      {"inside the window: no block, and breaks inside it are left out", cfg_with(profile(9, 55, "20:00", "07:00")),
       tue(21, 0), {{"pomodoro", 39300, {7, 55}, 5}}},
      {"no break configured", cfg_with(profile(9, nullptr, "20:00", "07:00")), tue(8, 0), {{"block", 43200, {20, 0}, 0}}},
      {"window after midnight comes from tomorrow's profile", cfg_with(profile(9, nullptr, "01:00", "05:00")),
       tue(7, 30), {{"block", 63000, {1, 0}, 0}}},
  };
  for (const auto& c : cases) {
    const auto got = upcoming_interruptions(c.cfg, c.now);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.want[i].kind) << c.name << " #" << i;
      EXPECT_FALSE(got[i].active) << c.name;
      EXPECT_EQ(got[i].seconds_until, c.want[i].seconds_until) << c.name << " #" << i;
      EXPECT_EQ(got[i].starts, c.want[i].starts) << c.name << " #" << i;
      EXPECT_EQ(got[i].length_min, c.want[i].length_min) << c.name << " #" << i;
      EXPECT_EQ(got[i].at, c.now + std::chrono::seconds(c.want[i].seconds_until)) << c.name << " #" << i;
    }
  }
}

TEST(ActiveInterruption, TheLoopsOrderWithTheEndsToShow) {
  const Json cfg = cfg_with(profile(2, 50, "20:00", "07:00"));
  struct Case {
    const char* name;
    SysTime now;
    long long used_s;
    const char* kind;
    TimeOfDay ends;
    int length_min;
  } cases[] = {
      {"block window until its end", tue(21, 0), 0, "block", {7, 0}, 0},
      {"break until the full hour", tue(14, 51), 0, "pomodoro", {15, 0}, 10},
      {"limit before break", tue(14, 51), 7200, "limit", {0, 0}, 0},
      {"nothing", tue(14, 10), 60, "", {0, 0}, 0},
  };
  for (const auto& c : cases) {
    const Interruption i = active_interruption(cfg, c.now, c.used_s);
    EXPECT_EQ(i.kind, c.kind) << c.name;
    EXPECT_EQ(i.active, *c.kind != 0) << c.name;
    EXPECT_EQ(i.ends, c.ends) << c.name;
    EXPECT_EQ(i.length_min, c.length_min) << c.name;
  }
}

TEST(WhatStartingDoesNow, FollowsTheBlockWindowThenTheBreak) {
  struct Case {
    const char* name;
    Json cfg;
    SysTime now;
    const char* expected;
  } cases[] = {
      {"default profile mid-afternoon", config::defaults(), tue(14, 30), ""},
      {"default profile in the break", config::defaults(), tue(14, 55), "pomodoro"},
      {"break outside the window at 23:58", cfg_with(profile(9, 55, "01:00", "05:00")), tue(23, 58), "pomodoro"},
      {"overnight window at 21:00", cfg_with(profile(9, 55, "20:00", "07:00")), tue(21, 0), "block"},
      {"overnight window after midnight", cfg_with(profile(9, nullptr, "22:00", "06:00")), tue(0, 0), "block"},
      {"end minute itself is inside", cfg_with(profile(9, nullptr, "20:00", "07:00")), tue(7, 0, 0), "block"},
      {"a moment after the end", cfg_with(profile(9, nullptr, "20:00", "07:00")), tue(7, 0, 0, 500), ""},
      {"day window, before", cfg_with(profile(9, nullptr, "09:00", "17:00")), tue(8, 59, 59), ""},
      {"day window, start", cfg_with(profile(9, nullptr, "09:00", "17:00")), tue(9, 0), "block"},
      {"equal ends block all day", cfg_with(profile(9, nullptr, "08:00", "08:00")), tue(13, 0), "block"},
      {"lenient time like the service", cfg_with(profile(9, nullptr, "20:00", "7:00")), tue(6, 30), "block"},
      {"unparsable start is not blocked", cfg_with(profile(9, nullptr, "25:00", "07:00")), tue(6, 30), ""},
      {"missing end is not blocked", cfg_with(Json{{"BLOCK_START", "00:00"}}), tue(6, 30), ""},
      {"break minute 0 holds all hour", cfg_with(profile(9, 0, "22:00", "06:00")), tue(12, 0), "pomodoro"},
      {"no break at minute 59", cfg_with(profile(9, nullptr, "22:00", "06:00")), tue(12, 59), ""},
      {"Saturday uses the weekend profile", cfg_with(config::default_profile(), profile(4, nullptr, "12:00", "13:00")),
       sat(12, 30), "block"},
      {"weekday profile is not an object", cfg_with(Json("broken")), tue(21, 0), "block"},
  };
  for (const auto& c : cases) EXPECT_EQ(what_starting_does_now(c.cfg, c.now), c.expected) << c.name;
}

TEST(NextInterruptions, NextBreakAndTheWindowStart) {
  auto n = next_interruptions(config::defaults(), tue(14, 30));
  EXPECT_EQ(n.sleep, "14:55");
  EXPECT_EQ(n.shutdown, "20:00");

  EXPECT_EQ(next_interruptions(config::defaults(), tue(14, 55)).sleep, "15:55");
  EXPECT_EQ(next_interruptions(cfg_with(profile(9, 55, "01:00", "05:00")), tue(23, 58)).sleep, "00:55");
  EXPECT_EQ(next_interruptions(cfg_with(profile(9, 5, "01:00", "05:00")), tue(9, 4)).sleep, "09:05");

  auto none = next_interruptions(cfg_with(Json{{"POMODORO_START", nullptr}}), tue(10, 0));
  EXPECT_EQ(none.sleep, "");
  EXPECT_EQ(none.shutdown, "");
}

TEST(VersionTuple, ComparesDottedNumbers) {
  EXPECT_GT(_version_tuple("v1.4.10"), _version_tuple("1.4.9"));
  EXPECT_GT(_version_tuple("1.10.0"), _version_tuple("1.9.0"));
  EXPECT_EQ(_version_tuple("v1.4.1"), _version_tuple("1.4.1"));
  EXPECT_EQ(_version_tuple("  vv2.0 "), (std::vector<unsigned long long>{2, 0}));
  EXPECT_EQ(_version_tuple("2rc1.x"), (std::vector<unsigned long long>{21, 0}));
  EXPECT_LT(_version_tuple("1.4"), _version_tuple("1.4.0"));
  EXPECT_EQ(_version_tuple(""), (std::vector<unsigned long long>{0}));
}

TEST(StatusFrom, UsedAndRemainingMinutes) {
  const Json usage_today{{"date", local_date(tue(10, 0))}, {"seconds", 1800}};
  const Json usage_yesterday{{"date", "2024-03-04"}, {"seconds", 1800}};
  struct Case {
    const char* name;
    Json cfg;
    std::optional<long long> history;
    Json usage;
    long long used_min, remaining_min, limit_h;
  } cases[] = {
      {"history row wins", config::defaults(), 600, usage_today, 10, 530, 9},
      {"history row of 0 falls back to the usage file", config::defaults(), 0, usage_today, 30, 510, 9},
      {"no history row, usage file", config::defaults(), std::nullopt, usage_today, 30, 510, 9},
      {"usage file of another day counts nothing", config::defaults(), std::nullopt, usage_yesterday, 0, 540, 9},
      {"unreadable usage file counts nothing", config::defaults(), std::nullopt, Json(), 0, 540, 9},
      {"usage file that is not an object", config::defaults(), std::nullopt, Json::array({1, 2}), 0, 540, 9},
      {"over the limit never goes below 0", cfg_with(profile(2, 55, "20:00", "07:00")), 150 * 60, Json(), 150, 0, 2},
      // The counter enforces 2.7 h to the second; the screen must not promise less (or more).
      {"fractional limit counts as the counter counts it", cfg_with(profile(2.7, 55, "20:00", "07:00")), 59, Json(), 0, 161, 2},
      {"absent limit is 0", cfg_with(Json::object()), std::nullopt, Json(), 0, 0, 0},
  };
  for (const auto& c : cases) {
    const Status s = _status_from(c.cfg, tue(10, 0), c.history, c.usage, "normal", false);
    EXPECT_EQ(s.used_min, c.used_min) << c.name;
    EXPECT_EQ(s.remaining_min, c.remaining_min) << c.name;
    EXPECT_EQ(s.limit_h, c.limit_h) << c.name;
  }
}

TEST(StatusFrom, ProfileFieldsAsStored) {
  const Json cfg = cfg_with(profile(3, nullptr, "21:30", "06:15"), profile(5, 40, "23:00", "08:00"));
  Status s = _status_from(cfg, tue(10, 0), std::nullopt, Json(), "fullscreen", true);
  EXPECT_EQ(s.profile_name, "weekday");
  EXPECT_TRUE(s.pomodoro.is_null());
  EXPECT_EQ(s.block_start, "21:30");
  EXPECT_EQ(s.block_end, "06:15");
  EXPECT_EQ(s.mode, "fullscreen");
  EXPECT_TRUE(s.paused);
  s = _status_from(cfg, sat(10, 0), std::nullopt, Json(), "normal", false);
  EXPECT_EQ(s.profile_name, "weekend");
  EXPECT_EQ(s.limit_h, 5);
  EXPECT_EQ(s.pomodoro, 40);
}

// compute_status against real files in a temporary install directory.
class ComputeStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_base_ = paths::get_base_dir();
    paths::set_base_dir_for_tests(dir_.path());
  }
  void TearDown() override { paths::set_base_dir_for_tests(saved_base_); }
  TempDir dir_;
  test::LogCapture log_;
  std::filesystem::path saved_base_;
};

TEST_F(ComputeStatus, ReadsConfigModeAndUsageFileOfTheInstall) {
  const SysTime now = system_clock().now();
  write_text(dir_ / "config.json", R"({"mode": "fullscreen", "paused": true,
      "weekday": {"DAILY_LIMIT_HOURS": 2}, "weekend": {"DAILY_LIMIT_HOURS": 2}})");
  write_text(dir_ / "usage_file.json", "{\"date\": \"" + local_date(now) + "\", \"seconds\": 3000}");

  Status s = compute_status(now, [](const std::string&) { return std::optional<UsageRow>(); });
  EXPECT_EQ(s.limit_h, 2);
  EXPECT_EQ(s.used_min, 50);
  EXPECT_EQ(s.remaining_min, 70);
  EXPECT_EQ(s.mode, "fullscreen");
  EXPECT_TRUE(s.paused);
  EXPECT_EQ(s.pomodoro, 55);  // merged over the defaults

  // A failing store is ignored: the usage file answers.
  s = compute_status(now, [](const std::string&) -> std::optional<UsageRow> { throw std::runtime_error("db"); });
  EXPECT_EQ(s.used_min, 50);
}

TEST_F(ComputeStatus, TakesTodaysRowFromTheDailyHistory) {
  const SysTime now = system_clock().now();
  UsageDB db(dir_ / "usage_history.db");
  db.record(local_date(now), 4200, 7200, "weekday");
  db.record("2000-01-01", 60, 7200, "weekday");
  write_text(dir_ / "usage_file.json", "{\"date\": \"" + local_date(now) + "\", \"seconds\": 3000}");
  EXPECT_EQ(compute_status(db, now).used_min, 70);

  db.record(local_date(now), 0, 7200, "weekday");
  EXPECT_EQ(compute_status(db, now).used_min, 50);
}

}  // namespace
}  // namespace hw::history
