#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "enforcement/rig.h"
#include "foundation/counting.h"
#include "support/log_capture.h"

namespace hw::enforcement {
namespace {

using namespace std::chrono_literals;
using test::CounterRig;
using test::local_time;
using test::LogCapture;

constexpr const char* kMonday = "2024-03-04";

struct UsageTest : ::testing::Test {
  LogCapture log;
  CounterRig rig{local_time(2024, 3, 4, 12, 0, 0)};
  std::unique_ptr<UsageManager> make(bool wait = true) { return std::make_unique<UsageManager>(wait, rig.deps()); }
};

TEST_F(UsageTest, WaitsForTheClockOnceAMinuteThenNeverChecksAgain) {
  rig.ntp_answers = {"unsynced", "unknown", "unsynced"};
  auto u = make(true);
  EXPECT_EQ(log.count("Waiting NTP.."), 3);
  EXPECT_EQ(rig.clock.slept, 180s);
  EXPECT_TRUE(u->is_ntp_synced_cache);
  int calls = rig.ntp_calls;
  u->_get_now();
  u->is_limit_exceeded();
  EXPECT_EQ(rig.ntp_calls, calls);
}

TEST_F(UsageTest, WithoutWaitingAFailedCheckIsBypassedOnceWithItsMessage) {
  rig.ntp_answers = {"unknown"};
  auto u = make(false);
  u->_get_now();
  u->is_night_block_time();
  EXPECT_EQ(rig.ntp_calls, 1);
  EXPECT_EQ(rig.clock.slept, 0ms);
  EXPECT_TRUE(u->ntp_bypassed);
  EXPECT_FALSE(u->is_ntp_synced_cache);
  EXPECT_EQ(log.count("NTP not confirmed (unknown); using the local clock unverified."), 1);
}

TEST_F(UsageTest, ConstructionLoadsTheConfigAndProtectsTheUsageFileUnderToday) {
  auto u = make();
  EXPECT_EQ(log.count_prefix("Config file is read from "), 1);
  EXPECT_EQ(rig.state.protects, std::vector<std::string>{kMonday});
  EXPECT_EQ(u->profile()->name, "weekday");
}

TEST_F(UsageTest, BlockTimesFallBackToTheDefaultsWithAMessage) {
  struct Case {
    Json start, end;
    TimeOfDay want_start, want_end;
    std::vector<std::string> lines;
  } cases[] = {
      {"7:5", " 7:00", {7, 5}, {7, 0}, {}},
      {"25:00", "07:00:00", {20, 0}, {7, 0},
       {"config weekday.BLOCK_START='25:00' is not HH:MM; using 20:00.",
        "config weekday.BLOCK_END='07:00:00' is not HH:MM; using 07:00."}},
      {7, nullptr, {20, 0}, {7, 0},
       {"config weekday.BLOCK_START=7 is not HH:MM; using 20:00.",
        "config weekday.BLOCK_END=None is not HH:MM; using 07:00."}},
  };
  for (const auto& c : cases) {
    LogCapture l;
    CounterRig r(local_time(2024, 3, 4, 12, 0, 0));
    r.state.profile("weekday", {{"BLOCK_START", c.start}, {"BLOCK_END", c.end}});
    UsageManager u(true, r.deps());
    auto [s, e] = u._night_block_time();
    EXPECT_EQ(s, c.want_start) << c.start.dump();
    EXPECT_EQ(e, c.want_end) << c.end.dump();
    std::vector<std::string> got;
    for (auto& line : l.lines())
      if (line.rfind("config ", 0) == 0) got.push_back(line);
    EXPECT_EQ(got, c.lines);
  }
}

TEST_F(UsageTest, AProfileThatIsNotAnObjectIsItsOwnDefault) {
  rig.clock.set(local_time(2024, 3, 9, 12, 0, 0));  // Saturday
  rig.state.raw["weekend"] = "off";
  auto u = make();
  EXPECT_EQ(u->_daily_limit_sec(), 4 * 3600);  // the weekend's default, not the weekday's
  EXPECT_EQ(log.count("config weekend is not an object: 'off'; using the default profile."), 1);
}

TEST_F(UsageTest, LoadReadsTodaysCountAndTreatsEverythingElseAsZero) {
  auto u = make();
  rig.state.protects.clear();

  // Unreadable before any good count today: 0, marked unknown.
  rig.state.usage = nullptr;
  EXPECT_EQ(u->_load(), 0);
  EXPECT_FALSE(u->usage_readable);
  EXPECT_EQ(log.count("Usage file is unreadable; treating usage as unknown."), 1);

  rig.state.set_usage(kMonday, 1234);
  EXPECT_EQ(u->_load(), 1234);
  EXPECT_TRUE(u->usage_readable);

  // Yesterday's count: 0, and the file stays as it is until the next count.
  rig.state.set_usage("2024-03-03", 999);
  EXPECT_EQ(u->_load(), 0);
  EXPECT_EQ(rig.state.usage, (Json{{"date", "2024-03-03"}, {"seconds", 999}}));
  EXPECT_TRUE(rig.state.writes.empty());
  EXPECT_EQ(rig.state.protects, std::vector<std::string>{kMonday});

  // A count without a date is adopted as today's and written back.
  rig.state.usage = Json{{"seconds", 300}};
  EXPECT_EQ(u->_load(), 300);
  EXPECT_TRUE(u->usage_readable);
  EXPECT_EQ(rig.state.usage, (Json{{"date", kMonday}, {"seconds", 300}}));

  // Not an object at all: reset message and protected.
  rig.state.usage = Json::array({1, 2});
  rig.state.protects.clear();
  u->_load();
  EXPECT_EQ(log.count_prefix("Because of an error, usage file is reset: "), 1);
  EXPECT_EQ(rig.state.protects, std::vector<std::string>{kMonday});
}

TEST_F(UsageTest, AddMinutesCountsFiveSecondsAndSleepsFive) {
  auto u = make();
  rig.state.set_usage(kMonday, 100);
  u->add_minutes();
  EXPECT_EQ(rig.state.usage, (Json{{"date", kMonday}, {"seconds", 105}}));
  EXPECT_EQ(rig.clock.slept, 5s);
}

// A usage file that turns unreadable (or garbled) in the middle of the day must not hand out a
// fresh budget: the counter goes on from the last count it read or wrote today, and the next
// count repairs the file with that count plus one tick.
TEST_F(UsageTest, AFileThatBreaksMidDayIsRepairedFromTheLastCountSeenToday) {
  struct Case {
    const char* what;
    Json broken;
  } cases[] = {{"unreadable", Json()}, {"not an object", Json::array({1, 2})}, {"no number", Json{{"date", kMonday}, {"seconds", "x"}}}};
  for (const auto& c : cases) {
    CounterRig r(local_time(2024, 3, 4, 12, 0, 0));
    r.state.profile("weekday", {{"DAILY_LIMIT_HOURS", 1}});
    r.state.set_usage(kMonday, 3590);
    UsageManager u(true, r.deps());
    u.add_minutes();  // reads 3590, writes 3595
    r.state.usage = c.broken;
    EXPECT_EQ(u._load(), 3595) << c.what;
    EXPECT_FALSE(u.is_limit_exceeded()) << c.what;
    r.state.usage = c.broken;
    u.add_minutes();
    EXPECT_EQ(r.state.usage, (Json{{"date", kMonday}, {"seconds", 3600}})) << c.what;
    // The limit still holds while the file is broken.
    r.state.usage = c.broken;
    EXPECT_TRUE(u.is_limit_exceeded()) << c.what;
  }
  // The usual messages still say what happened, on every read of the broken file.
  EXPECT_EQ(log.count("Usage file is unreadable; treating usage as unknown."), 4);
  EXPECT_EQ(log.count_prefix("Because of an error, usage file is reset: "), 8);
}

TEST_F(UsageTest, OnlyACounterThatSawNoGoodCountTodayStartsFromZero) {
  // A count remembered from yesterday is worth nothing today.
  rig.clock.set(local_time(2024, 3, 3, 23, 0, 0));
  rig.state.set_usage("2024-03-03", 7000);
  auto u = make();
  EXPECT_EQ(u->_load(), 7000);
  rig.clock.set(local_time(2024, 3, 4, 12, 0, 0));  // the file breaks before it was read today
  rig.state.usage = nullptr;
  u->add_minutes();
  EXPECT_EQ(rig.state.usage, (Json{{"date", kMonday}, {"seconds", 5}}));

  // A fresh service whose first read fails has nothing to go on.
  CounterRig fresh(local_time(2024, 3, 4, 12, 0, 0));
  UsageManager v(true, fresh.deps());
  fresh.state.usage = nullptr;
  v.add_minutes();
  EXPECT_EQ(fresh.state.usage, (Json{{"date", kMonday}, {"seconds", 5}}));
}

TEST_F(UsageTest, LimitIsExceededAtExactlyTheLimitAndAtZeroHours) {
  struct Case {
    int hours;
    long long used;
    bool exceeded;
  } cases[] = {{9, 9 * 3600, true}, {9, 9 * 3600 - 5, false}, {9, 9 * 3600 + 100, true}, {0, 0, true}};
  for (auto c : cases) {
    CounterRig r(local_time(2024, 3, 4, 12, 0, 0));
    r.state.profile("weekday", {{"DAILY_LIMIT_HOURS", c.hours}});
    r.state.set_usage(kMonday, c.used);
    UsageManager u(true, r.deps());
    EXPECT_EQ(u.is_limit_exceeded(), c.exceeded) << c.hours << "h " << c.used;
  }
}

TEST_F(UsageTest, AnUnusableProfileOrFieldIsReplacedByItsDefaultWithOneLine) {
  // Monday noon, 12 hours used: the weekday profile is the one in force.
  struct Case {
    std::string what;
    std::string file;            // config.json as written by hand
    long long limit_seconds;     // what the counter enforces
    std::optional<int> break_minute;
    bool exceeded;
    std::vector<std::string> lines;  // besides "Config file is read from ..."
  };
  const std::vector<Case> cases = {
      {"a profile that is a number", R"({"weekday": 5})", 9 * 3600, 55, true,
       {"config weekday is not an object: 5; using the default profile."}},
      {"a profile that is a list", R"({"weekday": [], "weekend": "x"})", 9 * 3600, 55, true,
       {"config weekday is not an object: []; using the default profile.",
        "config weekend is not an object: 'x'; using the default profile."}},
      {"a limit that is text", R"({"weekday": {"DAILY_LIMIT_HOURS": "nine", "POMODORO_START": 10}})", 9 * 3600, 10, true,
       {"config weekday.DAILY_LIMIT_HOURS='nine' is not a number; using 9."}},
      {"a limit that is a boolean", R"({"weekday": {"DAILY_LIMIT_HOURS": true}})", 9 * 3600, 55, true,
       {"config weekday.DAILY_LIMIT_HOURS=True is not a number; using 9."}},
      {"a limit of 2^64 - 1, never -1", R"({"weekday": {"DAILY_LIMIT_HOURS": 18446744073709551615}})",
       counting::LIMIT_NEVER_REACHED_SECONDS, 55, false,
       {"config weekday.DAILY_LIMIT_HOURS=18446744073709551615 is beyond any day; the limit is never reached."}},
      {"a limit of 1e300", R"({"weekday": {"DAILY_LIMIT_HOURS": 1e300}})", counting::LIMIT_NEVER_REACHED_SECONDS, 55,
       false, {"config weekday.DAILY_LIMIT_HOURS=1e+300 is beyond any day; the limit is never reached."}},
      {"a limit of 30 hours is usable and never reached", R"({"weekday": {"DAILY_LIMIT_HOURS": 30}})", 30 * 3600, 55,
       false, {}},
      {"a break minute that is text", R"({"weekday": {"POMODORO_START": "55"}})", 9 * 3600, 55, true,
       {"config weekday.POMODORO_START='55' is not a number; using 55."}},
      {"a break minute past any int", R"({"weekday": {"POMODORO_START": 18446744073709551615}})", 9 * 3600, 55, true,
       {"config weekday.POMODORO_START=18446744073709551615 is not a number; using 55."}},
      {"no break", R"({"weekday": {"POMODORO_START": null, "DAILY_LIMIT_HOURS": 12}})", 12 * 3600, std::nullopt, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    CounterRig r(local_time(2024, 3, 4, 12, 0, 0));
    r.state.raw = json::parse(c.file);
    r.state.set_usage(kMonday, 12 * 3600);
    std::unique_ptr<UsageManager> u;
    ASSERT_NO_THROW(u = std::make_unique<UsageManager>(true, r.deps()));
    EXPECT_EQ(u->_daily_limit_sec(), c.limit_seconds);
    EXPECT_EQ(u->_pomodoro_start(), c.break_minute);
    EXPECT_EQ(u->is_limit_exceeded(), c.exceeded);
    std::vector<std::string> lines;
    for (const auto& l : log.lines())
      if (!l.starts_with("Config file is read from ")) lines.push_back(l);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(UsageTest, ALimitOfADayOrMoreIsNeverReachedWithinTheDay) {
  for (long long hours : {24LL, 25LL, 1000LL}) {
    CounterRig r(local_time(2024, 3, 4, 23, 59, 55));
    r.state.profile("weekday", {{"DAILY_LIMIT_HOURS", hours}});
    r.state.set_usage(kMonday, 86400);  // every second of the day counted, and more
    UsageManager u(true, r.deps());
    EXPECT_FALSE(u.is_limit_exceeded()) << hours;
  }
}

TEST_F(UsageTest, TheBreakHoldsFromItsMinuteToTheEndOfTheHour) {
  struct Case {
    Json start;
    int minute;
    bool on;
  } cases[] = {{55, 54, false}, {55, 55, true}, {55, 59, true}, {nullptr, 59, false}, {0, 0, true}, {0, 30, true}};
  for (const auto& c : cases) {
    CounterRig r(local_time(2024, 3, 4, 12, c.minute, 30));
    r.state.profile("weekday", {{"POMODORO_START", c.start}});
    UsageManager u(true, r.deps());
    EXPECT_EQ(u.is_pomodoro_block_time(), c.on) << c.start.dump() << " at minute " << c.minute;
  }
}

TEST_F(UsageTest, TheBlockWindowIsInclusiveAndMayCrossMidnight) {
  struct Case {
    const char* start;
    const char* end;
    int h, m, s, ms;
    bool blocked;
  } cases[] = {
      {"22:00", "06:00", 23, 30, 0, 0, true},   {"22:00", "06:00", 0, 0, 0, 0, true},
      {"22:00", "06:00", 5, 59, 59, 0, true},   {"22:00", "06:00", 21, 59, 59, 0, false},
      {"22:00", "06:00", 6, 0, 1, 0, false},    {"22:00", "06:00", 6, 0, 0, 0, true},
      {"22:00", "06:00", 6, 0, 0, 1, false},    {"09:00", "17:00", 9, 0, 0, 0, true},
      {"09:00", "17:00", 17, 0, 0, 0, true},    {"09:00", "17:00", 8, 59, 59, 999, false},
      {"00:00", "00:00", 13, 13, 13, 0, true},  {"00:00", "00:00", 0, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    CounterRig r(local_time(2024, 3, 4, c.h, c.m, c.s) + std::chrono::milliseconds(c.ms));
    r.state.profile("weekday", {{"BLOCK_START", c.start}, {"BLOCK_END", c.end}});
    UsageManager u(true, r.deps());
    EXPECT_EQ(u.is_night_block_time(), c.blocked)
        << c.start << "-" << c.end << " at " << c.h << ":" << c.m << ":" << c.s << "." << c.ms;
  }
}

TEST_F(UsageTest, WeekendDaysUseTheWeekendProfile) {
  CounterRig r(local_time(2024, 3, 9, 12, 0, 0));  // Saturday
  UsageManager u(true, r.deps());
  EXPECT_EQ(u.profile()->name, "weekend");
  EXPECT_EQ(u._daily_limit_sec(), 4 * 3600);
}

TEST_F(UsageTest, RemainingTimeIsNeverNegative) {
  rig.state.set_usage(kMonday, 9 * 3600 + 600);
  auto u = make();
  u->notify_remaining_time();
  rig.state.set_usage(kMonday, 3600 + 59);
  u->notify_remaining_time();
  EXPECT_EQ(log.count("Remaining: 0 minutes"), 1);
  EXPECT_EQ(log.count("Remaining: 479 minutes"), 1);
}

TEST_F(UsageTest, TheStatusRecordCoversReadableUnreadableAndExceededUsage) {
  rig.ntp_answers = {"unsynced"};
  rig.state.set_usage(kMonday, 3600);
  UsageManagerExtended u(false, rig.deps());
  UsageStatus s = u.current_usage_status();
  EXPECT_EQ(json::dump(to_json(s)),
            R"({"limit_hours": 9, "used_seconds": 3600, "remaining_minutes": 480, "usage_readable": true, "ntp_verified": false})");

  rig.state.set_usage(kMonday, 10 * 3600);
  EXPECT_EQ(u.current_usage_status().remaining_minutes, 0);

  rig.state.usage = nullptr;
  EXPECT_EQ(json::dump(to_json(u.current_usage_status())),
            R"({"limit_hours": 9, "used_seconds": null, "remaining_minutes": null, "usage_readable": false, "ntp_verified": false})");
}

TEST_F(UsageTest, AReloadReplacesConfigAndProfile) {
  auto u = make();
  EXPECT_EQ(u->_daily_limit_sec(), 9 * 3600);
  rig.state.profile("weekday", {{"DAILY_LIMIT_HOURS", 1}});
  u->reload_config();
  EXPECT_EQ(u->_daily_limit_sec(), 3600);
}


// config.json in memory behind a lock, so one thread can edit it while a reload reads it.
struct LockedState : test::MemState {
  std::mutex m;
  Json read_config(const std::filesystem::path& p) override {
    std::lock_guard<std::mutex> lk(m);
    return MemState::read_config(p);
  }
  void weekday_limit(int hours) {
    std::lock_guard<std::mutex> lk(m);
    profile("weekday", {{"DAILY_LIMIT_HOURS", hours}});
  }
};

TEST(UsageSnapshotTest, ReadersOnOtherThreadsNeverPairAConfigurationWithAnotherOnesProfile) {
  LogCapture log;
  test::FakeClock clock(local_time(2024, 3, 4, 12, 0, 0));  // a Monday: the weekday profile
  LockedState state;
  state.weekday_limit(1);
  UsageDeps deps;
  deps.clock = &clock;
  deps.state = &state;
  deps.ntp_state = [] { return std::string("synced"); };
  UsageManager u(true, deps);

  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0}, reads{0};
  auto reader = [&] {
    while (!done) {
      auto s = u.snapshot();
      if (!s->config || !s->profile || s->profile->rules != s->config->weekday.rules) ++mismatches;
      // The rule predicates read one snapshot too: the limit is always one the file held.
      long long limit = u._daily_limit_sec();
      if (limit < 3600 || limit > 5 * 3600) ++mismatches;
      ++reads;
    }
  };
  std::thread r1(reader), r2(reader);
  for (int i = 0; i < 400; ++i) {
    state.weekday_limit(1 + i % 5);
    if (i % 7 == 0) u.refresh_profile();  // the loop's day change, racing the reloads
    u.reload_config();
  }
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // The last reload wins whatever ran beside it.
  EXPECT_EQ(u._daily_limit_sec(), (1 + 399 % 5) * 3600);
  EXPECT_EQ(u.profile()->rules, u.config()->weekday.rules);
}

}  // namespace
}  // namespace hw::enforcement
