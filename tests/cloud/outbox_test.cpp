#include <gtest/gtest.h>

#include <sqlite3.h>

#include <thread>

#include "cloud/outbox.h"
#include "cloud/outbox_sink.h"
#include "control/control_env.h"
#include "support/fake_clock.h"

namespace hw::cloud {
namespace {

using test::FakeClock;

SysTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
#ifdef _WIN32
  return std::chrono::system_clock::from_time_t(::_mkgmtime(&tm));
#else
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
#endif
}

class OutboxTest : public test::InstallTest {
 protected:
  FakeClock clock{utc(2024, 3, 10, 10, 15, 0)};
  Outbox make(long long cap = MAX_QUEUED_EVENTS) {
    OutboxOptions o;
    o.clock = &clock;
    o.max_queued_events = cap;
    return Outbox(std::nullopt, o);
  }
  std::vector<std::string> kinds(Outbox& box) {
    std::vector<std::string> out;
    for (const auto& e : box.take_events(100000)) out.push_back(e.kind);
    return out;
  }
};

TEST_F(OutboxTest, EventsAreKeyedByKindAndSecond) {
  Outbox box = make();
  EXPECT_EQ(box.db_path(), dir() / "cloud_outbox.db");
  box.add_event("limit_reached");
  box.add_event("limit_reached");  // same second: one row
  clock.set(utc(2024, 3, 10, 10, 15, 1));
  box.add_event("limit_reached");
  box.add_event("paused", Json{{"by", "remote unlock"}, {"who", "caf\xc3\xa9"}});
  auto events = box.take_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].client_event_id, "limit_reached-2024-03-10T10:15:00+00:00");
  EXPECT_EQ(events[0].occurred_at, "2024-03-10T10:15:00+00:00");
  EXPECT_EQ(events[0].detail, Json::object());
  EXPECT_EQ(events[2].kind, "paused");
  EXPECT_EQ(events[2].detail, (Json{{"by", "remote unlock"}, {"who", "caf\xc3\xa9"}}));

  // take_events(2) gives the two oldest; drop_events([]) changes nothing.
  auto two = box.take_events(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].client_event_id, "limit_reached-2024-03-10T10:15:01+00:00");
  box.drop_events({});
  EXPECT_EQ(box.take_events().size(), 3u);
  box.drop_events({two[0].client_event_id, two[1].client_event_id});
  EXPECT_EQ(kinds(box), std::vector<std::string>{"paused"});
}

TEST_F(OutboxTest, UnknownKindIsRefusedAndLogged) {
  Outbox box = make();
  box.add_event("shutdown");
  EXPECT_TRUE(box.take_events().empty());
  EXPECT_EQ(log_count("Refusing to queue unknown event kind: shutdown"), 1);
}

TEST_F(OutboxTest, AppDaysAreReplacedWholeOrNotAtAll) {
  Outbox box = make();
  Json five = Json::array();
  for (int i = 0; i < 5; ++i) five.push_back({{"app", "a" + std::to_string(i)}, {"exe_path", "/x"}, {"seconds", i}});
  EXPECT_EQ(box.replace_app_day("2024-03-10", five), 5);
  Json three = Json::parse(R"([{"app": "b", "seconds": 30}, {"app": "c", "exe_path": "", "seconds": "7"},
                              {"exe_path": "/bin/z"}])");
  EXPECT_EQ(box.replace_app_day("2024-03-10", three), 3);
  EXPECT_EQ(box.take_app_days(),
            (std::vector<AppDayRow>{{"2024-03-10", "b", "", 30}, {"2024-03-10", "c", "", 7}, {"2024-03-10", "", "/bin/z", 0}}));

  // A row that is not a record, or seconds that are not a number: nothing changes.
  EXPECT_EQ(box.replace_app_day("2024-03-10", Json::parse(R"([{"app": "d"}, 5])")), 0);
  EXPECT_EQ(box.replace_app_day("2024-03-10", Json::parse(R"([{"app": "d", "seconds": "lots"}])")), 0);
  EXPECT_EQ(box.take_app_days().size(), 3u);
  EXPECT_EQ(log_->count_prefix("Failed to store reported app usage: "), 2);

  // A later row with the same app and path replaces the earlier one.
  EXPECT_EQ(box.replace_app_day("2024-03-09", Json::parse(R"([{"app": "d", "seconds": 1}, {"app": "d", "seconds": 2}])")), 2);
  auto rows = box.take_app_days();
  EXPECT_EQ(rows.back(), (AppDayRow{"2024-03-09", "d", "", 2}));
  EXPECT_EQ(box.take_app_days(1).size(), 1u);
}

TEST_F(OutboxTest, PruneKeepsTheLastSevenUtcDays) {
  Outbox box = make();
  for (const char* d : {"2024-03-01", "2024-03-02", "2024-03-03", "2024-03-10"})
    box.replace_app_day(d, Json::parse(R"([{"app": "x", "seconds": 1}])"));
  box.prune_app_days();
  std::vector<std::string> dates;
  for (const auto& r : box.take_app_days()) dates.push_back(r.date);
  EXPECT_EQ(dates, (std::vector<std::string>{"2024-03-10", "2024-03-03"}));
}

TEST_F(OutboxTest, NonceIsRememberedUntilItExpires) {
  Outbox box = make();
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  EXPECT_TRUE(box.remember_nonce("n1", now + 60));
  EXPECT_FALSE(box.remember_nonce("n1", now + 60));
  clock.set(clock.now() + std::chrono::seconds(61));
  EXPECT_TRUE(box.remember_nonce("n1", now + 200));
  // Already expired: forgotten again at the next call.
  EXPECT_TRUE(box.remember_nonce("old", now - 10));
  EXPECT_TRUE(box.remember_nonce("old", now - 10));
}

TEST_F(OutboxTest, FailuresAreLoggedAndNeutral) {
  OutboxOptions o;
  o.clock = &clock;
  Outbox box(dir() / "missing-dir" / "cloud_outbox.db", o);
  EXPECT_EQ(log_->count_prefix("Failed to init cloud outbox: "), 1);
  box.add_event("paused");
  EXPECT_TRUE(box.take_events().empty());
  box.drop_events({"x"});
  EXPECT_EQ(box.replace_app_day("2024-03-10", Json::array()), 0);
  EXPECT_TRUE(box.take_app_days().empty());
  box.prune_app_days();
  EXPECT_FALSE(box.remember_nonce("n", 1));
  for (const char* prefix : {"Failed to queue cloud event: ", "Failed to read cloud outbox: ",
                             "Failed to clear cloud outbox: ", "Failed to store reported app usage: ",
                             "Failed to read reported app usage: ", "Failed to prune reported app usage: ",
                             "Failed to record command nonce: "})
    EXPECT_EQ(log_->count_prefix(prefix), 1) << prefix;
}

TEST_F(OutboxTest, ALockHeldByAnotherConnectionIsWaitedFor) {
  Outbox box = make();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir() / "cloud_outbox.db").string().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  box.add_event("resumed");  // waits past the 1.5 s hold instead of failing
  release.join();
  sqlite3_close(other);
  EXPECT_EQ(kinds(box), std::vector<std::string>{"resumed"});
  EXPECT_EQ(log_->count_prefix("Failed"), 0);
}

// While nothing is sent the queue is capped: the repeating enforcement kinds go first, oldest
// first; the link events are never dropped.
TEST_F(OutboxTest, CapDropsOldestRepeatingKindsFirstAndNeverLinkEvents) {
  Outbox box = make(5);
  auto tick = [&] { clock.set(clock.now() + std::chrono::seconds(1)); };
  box.add_event("agent_unlinked");
  tick();
  box.add_event("paused");
  tick();
  for (int i = 0; i < 3; ++i, tick()) box.add_event("limit_reached");
  EXPECT_EQ(kinds(box), (std::vector<std::string>{"agent_unlinked", "paused", "limit_reached", "limit_reached",
                                                  "limit_reached"}));
  box.add_event("night_block");
  tick();
  box.add_event("agent_linked");
  tick();
  EXPECT_EQ(kinds(box),
            (std::vector<std::string>{"agent_unlinked", "paused", "limit_reached", "night_block", "agent_linked"}));
  // No repeating kind left to drop: the oldest other event goes, the link events stay.
  box.add_event("agent_unlinked");
  tick();
  box.add_event("resumed");
  tick();
  box.add_event("agent_linked");
  tick();
  EXPECT_EQ(kinds(box), (std::vector<std::string>{"agent_unlinked", "agent_linked", "agent_unlinked", "resumed",
                                                  "agent_linked"}));
  box.add_event("agent_unlinked");
  EXPECT_EQ(kinds(box), (std::vector<std::string>{"agent_unlinked", "agent_linked", "agent_unlinked", "agent_linked",
                                                  "agent_unlinked"}));
  tick();
  box.add_event("agent_linked");  // only link events left: kept past the cap
  EXPECT_EQ(box.take_events(100).size(), 6u);
}

TEST_F(OutboxTest, EnforcementLoopSinkQueuesOnDisk) {
  Outbox box = make();
  OutboxEventSink sink(box);
  enforcement::EventSink& as_loop_sees_it = sink;
  as_loop_sees_it.enqueue(enforcement::EVENT_NIGHT_BLOCK);
  as_loop_sees_it.enqueue("bogus");
  EXPECT_EQ(kinds(box), std::vector<std::string>{"night_block"});
}

}  // namespace
}  // namespace hw::cloud
