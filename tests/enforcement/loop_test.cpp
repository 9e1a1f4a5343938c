#include <gtest/gtest.h>

#include <utility>

#include "enforcement/rig.h"
#include "support/log_capture.h"

namespace hw::enforcement {
namespace {

using namespace std::chrono_literals;
using test::local_time;
using test::LogCapture;
using test::LoopRig;

// 2024-03-04 is a Monday; 2024-03-08 a Friday.
constexpr const char* kMonday = "2024-03-04";

struct LoopTest : ::testing::Test {
  LogCapture log;
};

TEST_F(LoopTest, APauseOverAnEveningReportsOnceEachWayAndCountsNothing) {
  LoopRig rig(local_time(2024, 3, 4, 18, 0, 0));
  rig.state.set_usage(kMonday, 1000);
  rig.state.raw["paused"] = true;
  rig.start();
  rig.run_until(local_time(2024, 3, 4, 22, 0, 0));
  EXPECT_EQ(rig.state.seconds(), 1000);
  EXPECT_TRUE(rig.hist.rows.empty());

  rig.state.raw["paused"] = false;
  rig.ticks(3);
  EXPECT_EQ(rig.sink.events, (std::vector<std::string>{"paused", "resumed"}));
  EXPECT_EQ(log.count("Enforcement paused: skipping limits/usage accumulation"), 1);
  EXPECT_EQ(rig.state.seconds(), 1015);
  EXPECT_EQ(rig.power.shutdowns + rig.power.suspends, 0);
}

TEST_F(LoopTest, BlockWindowTakesPrecedenceOverTheLimit) {
  LoopRig rig(local_time(2024, 3, 4, 23, 40, 0));
  rig.state.set_usage(kMonday, 9 * 3600);
  rig.start();
  rig.ticks(4);
  EXPECT_EQ(rig.sink.events, std::vector<std::string>(4, "night_block"));
  EXPECT_EQ(rig.power.shutdowns, 4);
  EXPECT_EQ(log.count("shutdown time"), 4);
  EXPECT_EQ(rig.state.seconds(), 9 * 3600);
  EXPECT_TRUE(rig.hist.rows.empty());
  EXPECT_EQ(rig.clock.now(), local_time(2024, 3, 4, 23, 40, 20));
}

TEST_F(LoopTest, TheLimitAloneShutsDownEveryTickWithoutCounting) {
  LoopRig rig(local_time(2024, 3, 4, 15, 0, 0));
  rig.state.set_usage(kMonday, 9 * 3600);
  rig.start();
  rig.ticks(3);
  EXPECT_EQ(rig.sink.events, std::vector<std::string>(3, "limit_reached"));
  EXPECT_EQ(rig.power.shutdowns, 3);
  EXPECT_EQ(rig.state.seconds(), 9 * 3600);
}

TEST_F(LoopTest, FullscreenModeWarnsInsteadOfShuttingDownAndAModeChangeAppliesOnTheNextTick) {
  LoopRig rig(local_time(2024, 3, 4, 15, 0, 0));
  rig.state.set_usage(kMonday, 9 * 3600);
  rig.start();
  rig.ticks(1);
  EXPECT_EQ(rig.power.shutdowns, 1);
  rig.state.raw["mode"] = "fullscreen";
  rig.ticks(2);
  EXPECT_EQ(rig.power.shutdowns, 1);
  EXPECT_EQ(rig.warning.reasons, std::vector<std::string>(2, "Usage limit reached / Night block active"));
  EXPECT_EQ(rig.state.seconds(), 9 * 3600);
  rig.state.raw["mode"] = "normal";
  rig.ticks(1);
  EXPECT_EQ(rig.power.shutdowns, 2);
}

TEST_F(LoopTest, TheBreakSuspendsEveryTickLogsOncePerHourAndStillCounts) {
  LoopRig rig(local_time(2024, 3, 4, 10, 50, 0));
  rig.state.profile("weekday", {{"POMODORO_START", 55}});
  rig.state.set_usage(kMonday, 0);
  rig.start();
  rig.run_until(local_time(2024, 3, 4, 12, 0, 0));
  // 5 break minutes in each of the hours 10 and 11, 12 ticks a minute.
  EXPECT_EQ(rig.power.suspends, 2 * 5 * 12);
  EXPECT_EQ(rig.sink.count("pomodoro_suspend"), 2 * 5 * 12);
  EXPECT_EQ(log.count("suspend time"), 2);
  EXPECT_EQ(rig.state.seconds(), 70 * 60);  // every tick of the 70 minutes counted
  EXPECT_EQ(rig.power.shutdowns, 0);
}

TEST_F(LoopTest, TheBreakInFullscreenModeWarnsAndCounts) {
  LoopRig rig(local_time(2024, 3, 4, 10, 55, 0));
  rig.state.profile("weekday", {{"POMODORO_START", 55}});
  rig.state.raw["mode"] = "fullscreen";
  rig.state.set_usage(kMonday, 0);
  rig.start();
  rig.ticks(6);
  EXPECT_EQ(rig.warning.reasons, std::vector<std::string>(6, "Break time (Pomodoro)"));
  EXPECT_EQ(rig.power.suspends, 0);
  EXPECT_EQ(log.count("suspend time"), 0);
  EXPECT_EQ(rig.state.seconds(), 30);
}

TEST_F(LoopTest, SetupFinishingLogsAndEnforcesOnTheSameTick) {
  LoopRig rig(local_time(2024, 3, 4, 15, 0, 0));
  rig.state.set_usage(kMonday, 9 * 3600);
  rig.state.raw["ENFORCEMENT_STARTED"] = false;
  rig.start();
  rig.ticks(20);
  EXPECT_EQ(log.count("Waiting for initial setup: nothing is enforced until Hourwarden is opened or 'hourwarden config' is run"), 1);
  EXPECT_EQ(rig.power.shutdowns, 0);
  EXPECT_TRUE(rig.sink.events.empty());

  rig.state.raw["ENFORCEMENT_STARTED"] = true;
  rig.ticks(1);
  EXPECT_EQ(log.count("Initial setup finished: enforcement starts"), 1);
  EXPECT_EQ(rig.power.shutdowns, 1);
  EXPECT_EQ(rig.sink.events, std::vector<std::string>{"limit_reached"});
}

TEST_F(LoopTest, OnlyTheLiteralFalseHoldsEnforcement) {
  for (Json v : {Json("false"), Json(0), Json(nullptr)}) {
    LoopRig rig(local_time(2024, 3, 4, 15, 0, 0));
    rig.state.set_usage(kMonday, 0);
    rig.state.raw["ENFORCEMENT_STARTED"] = v;
    rig.start();
    rig.ticks(1);
    EXPECT_EQ(rig.state.seconds(), 5) << v.dump();
  }
}

TEST_F(LoopTest, ATickStraddlingMidnightRecordsTheNewDayAndTheNextTickResets) {
  // Friday night into Saturday: the weekend profile takes over at the day change.
  LoopRig rig(local_time(2024, 3, 8, 23, 59, 50));
  rig.state.profile("weekday", {{"BLOCK_START", "03:00"}, {"BLOCK_END", "04:00"}});
  rig.state.profile("weekend", {{"BLOCK_START", "03:00"}, {"BLOCK_END", "04:00"}});
  rig.state.set_usage("2024-03-08", 600);
  rig.start();
  rig.ticks(2);  // 23:59:50 -> 23:59:55 -> 00:00:00
  ASSERT_EQ(rig.hist.rows.size(), 2u);
  EXPECT_EQ(rig.hist.rows[0].date, "2024-03-08");
  EXPECT_EQ(rig.hist.rows[0].seconds, 605);
  EXPECT_EQ(rig.hist.rows[1].date, "2024-03-09");
  EXPECT_EQ(rig.hist.rows[1].seconds, 0);
  EXPECT_EQ(rig.hist.rows[1].profile, "weekend");

  rig.ticks(1);
  EXPECT_EQ(log.count("Day changed 2024-03-08 -> 2024-03-09: resetting usage"), 1);
  EXPECT_EQ(rig.state.usage, (Json{{"date", "2024-03-09"}, {"seconds", 5}}));
  EXPECT_EQ(rig.usage->profile()->name, "weekend");
  EXPECT_EQ(rig.usage->_daily_limit_sec(), 4 * 3600);
}

TEST_F(LoopTest, TheDayChangesEvenWhilePaused) {
  LoopRig rig(local_time(2024, 3, 4, 23, 59, 55));
  rig.state.set_usage(kMonday, 500);
  rig.state.raw["paused"] = true;
  rig.start();
  rig.ticks(2);
  EXPECT_EQ(log.count("Day changed 2024-03-04 -> 2024-03-05: resetting usage"), 1);
  EXPECT_EQ(rig.state.usage, (Json{{"date", "2024-03-05"}, {"seconds", 0}}));
}

TEST_F(LoopTest, AServiceStartedOnANewDayCountsFromZeroWithoutADayChangeLine) {
  LoopRig rig(local_time(2024, 3, 4, 9, 0, 0));
  rig.state.set_usage("2024-03-03", 30000);
  rig.start();
  rig.ticks(1);
  EXPECT_EQ(log.count_prefix("Day changed"), 0);
  EXPECT_EQ(rig.state.usage, (Json{{"date", kMonday}, {"seconds", 5}}));
}

TEST_F(LoopTest, HistoryIsRecordedOnceAMinuteStartingWithTheFirstCountingTick) {
  LoopRig rig(local_time(2024, 3, 4, 9, 0, 30));
  rig.state.set_usage(kMonday, 0);
  rig.start();
  rig.ticks(1);
  ASSERT_EQ(rig.hist.rows.size(), 1u);
  EXPECT_EQ(rig.hist.rows[0].limit, 9 * 3600);
  EXPECT_EQ(rig.hist.rows[0].profile, "weekday");
  rig.run_until(local_time(2024, 3, 4, 9, 10, 30));
  EXPECT_EQ(rig.hist.rows.size(), 11u);
  EXPECT_EQ(rig.hist.rows.back().seconds, 570);  // 114 ticks up to the 09:10:00 record
}

TEST_F(LoopTest, TheRemainingTimeIsLoggedOnceInEachTenthMinute) {
  LoopRig rig(local_time(2024, 3, 4, 9, 9, 0));
  rig.state.set_usage(kMonday, 3600);
  rig.start();
  rig.run_until(local_time(2024, 3, 4, 9, 21, 0));
  auto lines = log.lines();
  std::vector<std::string> remaining;
  for (auto& l : lines)
    if (l.rfind("Remaining: ", 0) == 0) remaining.push_back(l);
  // 09:10: 8h - 1m of counting = 479 minutes; 09:20: 10 more minutes used.
  EXPECT_EQ(remaining, (std::vector<std::string>{"Remaining: 479 minutes", "Remaining: 469 minutes"}));
}

TEST_F(LoopTest, DomainCountsAreDrainedOnlyWithStatisticsOnAndAProxyUp) {
  // Statistics off: the source is never asked.
  LoopRig off(local_time(2024, 3, 4, 9, 0, 0));
  off.stats.next = history::DomainCounts{{{"a.org", false}, 3}};
  off.start();
  off.ticks(30);
  EXPECT_EQ(off.stats.drains, 0);
  EXPECT_TRUE(off.domains.bumps.empty());

  // On, but the resolver is not taken over: asked, nothing stored.
  LoopRig noproxy(local_time(2024, 3, 4, 9, 0, 0));
  noproxy.state.raw["DNS_STATS"] = true;
  noproxy.start();
  noproxy.ticks(30);
  EXPECT_EQ(noproxy.stats.drains, 3);
  EXPECT_TRUE(noproxy.domains.bumps.empty());

  // On with a proxy: one drain a minute, a non-empty batch is bumped under the tick's date and pruned.
  LoopRig on(local_time(2024, 3, 4, 9, 0, 0));
  on.state.raw["DNS_STATS"] = true;
  on.stats.next = history::DomainCounts{{{"a.org", true}, 3}};
  on.start();
  on.ticks(30);
  EXPECT_EQ(on.stats.drains, 3);
  ASSERT_EQ(on.domains.bumps.size(), 1u);
  EXPECT_EQ(on.domains.bumps[0].first, kMonday);
  EXPECT_EQ(on.domains.bumps[0].second, (history::DomainCounts{{{"a.org", true}, 3}}));
  EXPECT_EQ(on.domains.prunes, 1);
}

TEST_F(LoopTest, FailingCollaboratorsNeverStopEnforcementOrCounting) {
  LoopRig rig(local_time(2024, 3, 4, 10, 54, 0));
  rig.state.profile("weekday", {{"POMODORO_START", 55}});
  rig.state.raw["DNS_STATS"] = true;
  rig.stats.next = history::DomainCounts{{{"a.org", false}, 1}};
  rig.state.set_usage(kMonday, 0);
  rig.sink.fail = rig.hist.fail = rig.domains.fail = rig.power.fail = true;
  rig.start();
  rig.run_until(local_time(2024, 3, 4, 11, 0, 0));
  // Every break tick still suspended and counted although the outbox and the power action threw.
  EXPECT_EQ(rig.power.suspends, 5 * 12);
  EXPECT_EQ(rig.state.seconds(), 6 * 60);
  EXPECT_GT(log.count("Error happens: outbox is full"), 0);
  EXPECT_GT(log.count("Error happens: suspend refused"), 0);
  EXPECT_EQ(log.count("Error happens: history store is locked"), 7);  // minutes 54 to 59, and 11:00

  // At the limit a throwing shutdown is retried on every tick.
  rig.state.set_usage(kMonday, 9 * 3600);
  rig.ticks(5);
  EXPECT_EQ(rig.power.shutdowns, 5);
  EXPECT_EQ(log.count("Error happens: poweroff refused"), 5);
}

TEST_F(LoopTest, AFailedTickIsLoggedSleepsAndLeavesTheLoopStateIntact) {
  LoopRig rig(local_time(2024, 3, 4, 9, 0, 0));
  rig.state.set_usage(kMonday, 0);
  rig.state.raw["paused"] = true;
  rig.start();
  rig.ticks(1);
  rig.state.throw_on_mode = true;
  auto before = rig.clock.now();
  rig.ticks(3);
  EXPECT_EQ(log.count("Error happens: mode unreadable"), 3);
  EXPECT_EQ(rig.clock.now() - before, std::chrono::seconds(15));
  rig.state.throw_on_mode = false;
  rig.ticks(2);
  // Still the same pause: no second "paused".
  EXPECT_EQ(rig.sink.events, std::vector<std::string>{"paused"});
}

TEST_F(LoopTest, AMalformedLimitIsReadAsItsDefaultOnceAndEveryTickEnforces) {
  LoopRig rig(local_time(2024, 3, 4, 9, 0, 0));
  rig.state.profile("weekday", {{"DAILY_LIMIT_HOURS", "nine"}});
  rig.state.set_usage(kMonday, 9 * 3600 - 5);
  rig.start();
  rig.ticks(1);
  EXPECT_EQ(rig.state.seconds(), 9 * 3600);  // counted under the default 9 hours
  rig.ticks(2);
  EXPECT_EQ(rig.state.seconds(), 9 * 3600);  // and held to it: the limit is reached
  EXPECT_EQ(log.count("config weekday.DAILY_LIMIT_HOURS='nine' is not a number; using 9."), 1);
  EXPECT_EQ(log.count_prefix("Error happens: "), 0);
  rig.state.profile("weekday", {{"DAILY_LIMIT_HOURS", 10}});
  rig.usage->reload_config();
  rig.ticks(1);
  EXPECT_EQ(rig.state.seconds(), 9 * 3600 + 5);
}

// A warning launcher whose launch throws, and that counts the per-tick collection of ended ones.
struct ThrowingWarning : machine::WarningShower {
  int shown = 0, reaps = 0;
  void _ensure_warning_shown(const std::string&) override {
    ++shown;
    throw std::runtime_error("no display");
  }
  void _reap_finished_warning() override { ++reaps; }
};

TEST_F(LoopTest, AtTheLimitAThrowingPowerActionOrWarningIsLoggedAndTheTickGoesOn) {
  LoopRig rig(local_time(2024, 3, 4, 15, 0, 0));
  rig.state.set_usage(kMonday, 9 * 3600);
  rig.power.fail = true;
  rig.start();
  ThrowingWarning warning;
  EnforcementLoop loop(LoopDeps{*rig.usage, rig.sink, rig.stats, rig.hist, rig.domains, warning, rig.power});
  auto before = rig.clock.now();
  for (int i = 0; i < 3; ++i) loop.tick();
  EXPECT_EQ(rig.power.shutdowns, 3);
  EXPECT_EQ(log.count("shutdown time"), 3);
  EXPECT_EQ(log.count("Error happens: poweroff refused"), 3);
  EXPECT_EQ(rig.sink.events, std::vector<std::string>(3, "limit_reached"));
  EXPECT_EQ(rig.clock.now() - before, 15s);  // one 5-second sleep per tick, no more, no less

  rig.state.raw["mode"] = "fullscreen";
  for (int i = 0; i < 2; ++i) loop.tick();
  EXPECT_EQ(warning.shown, 2);
  EXPECT_EQ(log.count("Error happens: no display"), 2);
  EXPECT_EQ(rig.clock.now() - before, 25s);
  EXPECT_EQ(rig.state.seconds(), 9 * 3600);  // nothing counted at the limit
  EXPECT_EQ(warning.reaps, 5);                // an ended warning is collected on every tick
}

TEST_F(LoopTest, EndedWarningsAreCollectedInEveryStateEvenWhenThatThrows) {
  struct Reaper : machine::WarningShower {
    int reaps = 0;
    void _ensure_warning_shown(const std::string&) override {}
    void _reap_finished_warning() override {
      ++reaps;
      throw std::runtime_error("wait failed");
    }
  } warning;
  LoopRig rig(local_time(2024, 3, 4, 15, 0, 0));
  rig.state.set_usage(kMonday, 0);
  rig.state.raw["paused"] = true;
  rig.start();
  EnforcementLoop loop(LoopDeps{*rig.usage, rig.sink, rig.stats, rig.hist, rig.domains, warning, rig.power});
  loop.tick();
  rig.state.raw["paused"] = false;
  loop.tick();
  EXPECT_EQ(warning.reaps, 2);
  EXPECT_EQ(log.count("Error happens: wait failed"), 2);
  EXPECT_EQ(rig.state.seconds(), 5);  // the counting tick went on
}

}  // namespace
}  // namespace hw::enforcement

namespace hw::enforcement {
namespace {

// config.json behind its stamp: the loop may read mode, pause and setup state only when the stamp
// says the file changed, and every such change reaches it on the next tick.
struct StampedState : test::MemState {
  bool file_changed = true;  // what the next stamp check answers
  int reads = 0;
  bool config_changed() override { return std::exchange(file_changed, false); }
  std::string get_mode() override { return ++reads, MemState::get_mode(); }
  bool get_paused() override { return ++reads, MemState::get_paused(); }
  Json read_raw() override { return ++reads, MemState::read_raw(); }
};

TEST_F(LoopTest, ConfigKeysAreReadOnlyWhenTheFileChangedAndEveryChangeReachesTheNextTick) {
  LoopRig rig(local_time(2024, 3, 4, 15, 0, 0));
  rig.state.set_usage(kMonday, 0);
  rig.start();
  StampedState file;
  file.raw = rig.state.raw;
  file.raw["ENFORCEMENT_STARTED"] = true;
  int changes_seen = 0;
  EnforcementLoop loop(LoopDeps{.usage = *rig.usage, .events = rig.sink, .stats = rig.stats, .history = rig.hist,
                                .domains = rig.domains, .warning = rig.warning, .power = rig.power, .state = &file,
                                .on_config_changed = [&] { ++changes_seen; }});

  // An idle hour of ticks reads the three keys once, on the first tick.
  for (int i = 0; i < 720; ++i) loop.tick();
  EXPECT_EQ(file.reads, 3);
  EXPECT_EQ(changes_seen, 1);
  EXPECT_EQ(rig.state.seconds(), 720 * 5);

  // A pause written to the file: seen on the tick after the stamp changed, not before.
  file.raw["paused"] = true;
  file.file_changed = true;
  loop.tick();
  EXPECT_EQ(changes_seen, 2);
  EXPECT_EQ(log.count("Enforcement paused: skipping limits/usage accumulation"), 1);
  EXPECT_EQ(rig.state.seconds(), 720 * 5);
  EXPECT_EQ(rig.sink.events, std::vector<std::string>{"paused"});

  // Mode and setup state follow the same way: a resumed fullscreen machine over its limit warns.
  file.raw["paused"] = false;
  file.raw["mode"] = "fullscreen";
  rig.state.set_usage(kMonday, 9 * 3600);
  file.file_changed = true;
  loop.tick();
  EXPECT_EQ(rig.warning.reasons, std::vector<std::string>{"Usage limit reached / Night block active"});
  file.raw["ENFORCEMENT_STARTED"] = false;
  file.file_changed = true;
  loop.tick();
  EXPECT_EQ(log.count("Waiting for initial setup: nothing is enforced until Hourwarden is opened or 'hourwarden config' is run"), 1);
  EXPECT_EQ(rig.warning.reasons.size(), 1u);
  EXPECT_EQ(file.reads, 12);
  EXPECT_EQ(changes_seen, 4);
}

}  // namespace
}  // namespace hw::enforcement
