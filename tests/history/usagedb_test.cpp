#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "history/sqlite.h"
#include "history/usage_db.h"
#include "support/temp_dir.h"

namespace hw::history {
namespace {

using test::LogCapture;
using test::TempDir;
using test::FakeClock;
using test::local_time;

struct UsageDbTest : ::testing::Test {
  TempDir dir;
  LogCapture log;
  FakeClock clock{local_time(2024, 3, 1, 10, 15, 0)};
  UsageDB db{dir / "usage_history.db", &clock};
};

TEST_F(UsageDbTest, RecordUpsertsOneRowPerDayWithTheLatestValues) {
  db.record("2024-03-01", 60, 32400, "weekday");
  clock.sleep(std::chrono::minutes(1));
  db.record("2024-03-01", 120, 14400, "weekend");

  auto rows = db.fetch_all();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (UsageRow{"2024-03-01", 120, 14400, "weekend", "2024-03-01T10:16:00"}));
  EXPECT_EQ(db.fetch_day("2024-03-01"), rows[0]);
}

TEST_F(UsageDbTest, NullLimitAndProfileComeBackAsNull) {
  db.record("2024-03-02", 5, std::nullopt, std::nullopt);
  auto row = db.fetch_day("2024-03-02");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->limit_seconds);
  EXPECT_FALSE(row->profile);
  EXPECT_EQ(row->seconds, 5);
}

TEST_F(UsageDbTest, FetchAllIsNewestFirstAndHonoursOnlyPositiveLimits) {
  for (int d = 1; d <= 9; ++d) db.record("2024-03-0" + std::to_string(d), d, 100, "weekday");
  struct Case {
    std::optional<long long> limit;
    size_t expected;
  };
  for (auto c : {Case{std::nullopt, 9}, Case{0, 9}, Case{-3, 9}, Case{7, 7}, Case{50, 9}}) {
    auto rows = db.fetch_all(c.limit);
    ASSERT_EQ(rows.size(), c.expected);
    EXPECT_EQ(rows.front().date, "2024-03-09");
    EXPECT_EQ(rows.back().date, c.expected == 7 ? "2024-03-03" : "2024-03-01");
  }
}

TEST_F(UsageDbTest, FetchDayOfAMissingDateIsNull) { EXPECT_FALSE(db.fetch_day("2023-01-01")); }

TEST_F(UsageDbTest, DateIsBoundNotSpliced) {
  db.record("2024-03-01", 1, 1, "weekday");
  db.record("x'); DROP TABLE usage_history; --", 2, 2, "weekday");
  EXPECT_EQ(db.fetch_all().size(), 2u);
  EXPECT_TRUE(db.fetch_day("x'); DROP TABLE usage_history; --"));
}

TEST_F(UsageDbTest, ExportCsvIsByteExact) {
  db.record("2024-03-02", 150, std::nullopt, std::nullopt);
  db.record("2024-03-01", 86400, 32400, "weekday");
  db.record("2024-02-29", 0, 14400, "a,\"b\"");
  db.record("2024-03-03", 90, 3600, "line\nbreak");

  auto out = dir / "export.csv";
  EXPECT_EQ(db.export_csv(out), 4);
  EXPECT_EQ(test::read_text(out),
            "\xEF\xBB\xBF"
            "date,used_seconds,used_minutes,limit_seconds,profile,updated_at\r\n"
            "2024-02-29,0,0.0,14400,\"a,\"\"b\"\"\",2024-03-01T10:15:00\r\n"
            "2024-03-01,86400,1440.0,32400,weekday,2024-03-01T10:15:00\r\n"
            "2024-03-02,150,2.5,,,2024-03-01T10:15:00\r\n"
            "2024-03-03,90,1.5,3600,\"line\nbreak\",2024-03-01T10:15:00\r\n");
}

TEST_F(UsageDbTest, ExportOfAnEmptyHistoryIsTheHeaderAlone) {
  auto out = dir / "empty.csv";
  test::write_text(out, "old content that must go away");
  EXPECT_EQ(db.export_csv(out), 0);
  EXPECT_EQ(test::read_text(out), "\xEF\xBB\xBF" "date,used_seconds,used_minutes,limit_seconds,profile,updated_at\r\n");
}

TEST_F(UsageDbTest, ExportToAnUnwritablePathFails) {
  EXPECT_THROW(db.export_csv(dir / "no" / "such" / "dir.csv"), std::runtime_error);
}

TEST(UsageDbFailures, AMissingDatabaseLogsAndGivesNeutralResults) {
  TempDir dir;
  LogCapture log;
  // A directory in the way of the file: nothing can be created or opened there.
  std::filesystem::create_directories(dir / "usage_history.db");
  UsageDB db(dir / "usage_history.db");
  db.record("2024-03-01", 5, 10, "weekday");
  EXPECT_TRUE(db.fetch_all().empty());
  EXPECT_FALSE(db.fetch_day("2024-03-01"));
  auto out = dir / "out.csv";
  EXPECT_EQ(db.export_csv(out), 0);
  EXPECT_EQ(test::read_text(out), "\xEF\xBB\xBF" "date,used_seconds,used_minutes,limit_seconds,profile,updated_at\r\n");

  EXPECT_EQ(log.count_prefix("Failed to init usage DB: "), 1);
  EXPECT_EQ(log.count_prefix("Failed to record usage: "), 1);
  EXPECT_EQ(log.count_prefix("Failed to fetch usage: "), 2);  // fetch_all and the export's read
  EXPECT_EQ(log.count_prefix("Failed to fetch day: "), 1);
}

TEST(UsageDbFailures, ALockHeldByAnotherConnectionIsWaitedForThenReported) {
  TempDir dir;
  LogCapture log;
  // The real wait is 5 s; the behaviour is the same with a short one.
  sql::set_busy_timeout_for_tests(200);
  struct Restore {
    ~Restore() { sql::set_busy_timeout_for_tests(0); }
  } restore;
  UsageDB db(dir / "h.db");
  // Another connection holds the write lock for longer than the busy wait allows.
  sql::Db other(dir / "h.db");
  other.exec("BEGIN EXCLUSIVE");
  const auto before = std::chrono::steady_clock::now();
  db.record("2024-03-01", 5, 10, "weekday");
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));  // it did wait
  EXPECT_EQ(log.count_prefix("Failed to record usage: database is locked"), 1);
  other.exec("ROLLBACK");
  db.record("2024-03-01", 5, 10, "weekday");
  EXPECT_TRUE(db.fetch_day("2024-03-01"));
}

TEST(UsageDbText, MinutesAlwaysCarryOneDecimal) {
  struct Case {
    long long s;
    const char* text;
  } cases[] = {{0, "0.0"}, {90, "1.5"}, {150, "2.5"}, {3600, "60.0"}, {86400, "1440.0"}, {5, "0.1"}, {59, "1.0"}};
  for (auto c : cases) EXPECT_EQ(_minutes_text(c.s), c.text) << c.s;
}

}  // namespace
}  // namespace hw::history
