#include <gtest/gtest.h>

#include "history/dns_stats_db.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hw::history {
namespace {

using test::LogCapture;
using test::TempDir;

struct DnsStatsTest : ::testing::Test {
  TempDir dir;
  LogCapture log;
  test::FakeClock clock{test::local_time(2024, 5, 20, 12)};
  DnsStatsDB db{dir / "dns_stats.db", &clock};
};

TEST_F(DnsStatsTest, BumpMergesFlagsPerDomainAndDropsTheEmptyName) {
  db.bump("2024-05-20", {{{"example.com", false}, 3}, {{"example.com", true}, 2}, {{"", false}, 7}});
  EXPECT_EQ(db.top("2024-05-20"), (std::vector<DomainRow>{{"example.com", 5, 2}}));
}

TEST_F(DnsStatsTest, BumpAddsWithinADayAndStartsFreshOnTheNext) {
  db.bump("2024-05-19", {{{"a.org", true}, 4}});
  db.bump("2024-05-19", {{{"a.org", false}, 1}, {{"a.org", true}, 1}});
  db.bump("2024-05-20", {{{"a.org", false}, 2}});
  EXPECT_EQ(db.top("2024-05-19"), (std::vector<DomainRow>{{"a.org", 6, 5}}));
  EXPECT_EQ(db.top("2024-05-20"), (std::vector<DomainRow>{{"a.org", 2, 0}}));
}

TEST_F(DnsStatsTest, EmptyTalliesChangeNothing) {
  db.bump("2024-05-20", {});
  db.bump("2024-05-20", {{{"", true}, 9}});
  EXPECT_TRUE(db.top("2024-05-20").empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DnsStatsTest, TopOrdersByQueriesThenNameAndHonoursTheLimit) {
  db.bump("2024-05-20", {{{"zeta.com", false}, 10}, {{"alpha.com", false}, 10}, {{"mid.com", false}, 4}});
  EXPECT_EQ(db.top("2024-05-20", 2), (std::vector<DomainRow>{{"alpha.com", 10, 0}, {"zeta.com", 10, 0}}));
  EXPECT_EQ(db.top("2024-05-20").size(), 3u);
  EXPECT_TRUE(db.top("2024-05-21").empty());
}

TEST_F(DnsStatsTest, PruneKeepsTodayAndTheRetentionWindow) {
  for (const char* d : {"2024-05-05", "2024-05-06", "2024-05-19", "2024-05-20"}) db.bump(d, {{{"x.com", false}, 1}});
  db.prune();
  EXPECT_TRUE(db.top("2024-05-05").empty());
  EXPECT_EQ(db.top("2024-05-06").size(), 1u);
  db.prune(0);
  EXPECT_TRUE(db.top("2024-05-19").empty());
  EXPECT_EQ(db.top("2024-05-20").size(), 1u);
}

TEST_F(DnsStatsTest, ClearEmptiesEveryDay) {
  db.bump("2024-05-19", {{{"a.org", false}, 1}});
  db.bump("2024-05-20", {{{"b.org", false}, 1}});
  db.clear();
  EXPECT_TRUE(db.top("2024-05-19").empty());
  EXPECT_TRUE(db.top("2024-05-20").empty());
}

TEST_F(DnsStatsTest, DomainsAreBoundNotSpliced) {
  db.bump("2024-05-20", {{{"a'); DELETE FROM domain_usage; --", false}, 1}, {{"b.org", false}, 1}});
  EXPECT_EQ(db.top("2024-05-20").size(), 2u);
}

TEST(DnsStatsFailures, ARepeatedFailureIsLoggedOncePerChange) {
  TempDir dir;
  LogCapture log;
  std::filesystem::create_directories(dir / "dns_stats.db");  // a directory where the file should be
  DnsStatsDB db(dir / "dns_stats.db");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(db.top("2024-05-20").empty());
  EXPECT_EQ(log.count_prefix("Failed to init dns stats DB: "), 1);
  EXPECT_EQ(log.count_prefix("Failed to read dns stats: "), 1);
  db.bump("2024-05-20", {{{"a.org", false}, 1}});
  db.bump("2024-05-20", {{{"a.org", false}, 1}});
  EXPECT_EQ(log.count_prefix("Failed to bump dns stats: "), 1);
  // The same failure after a different one is logged again.
  db.top("2024-05-20");
  EXPECT_EQ(log.count_prefix("Failed to read dns stats: "), 2);
  db.prune();
  db.clear();
  EXPECT_EQ(log.count_prefix("Failed to prune dns stats: "), 1);
  EXPECT_EQ(log.count_prefix("Failed to clear dns stats: "), 1);
}

TEST(DnsStatsDates, DaysBeforeCrossMonthsYearsAndLeapDays) {
  struct Case {
    int y, m, d, back;
    const char* expected;
  } cases[] = {{2024, 5, 20, 14, "2024-05-06"}, {2024, 3, 1, 1, "2024-02-29"}, {2023, 3, 1, 1, "2023-02-28"},
               {2024, 1, 3, 14, "2023-12-20"},  {2024, 5, 20, 0, "2024-05-20"}};
  for (auto c : cases) EXPECT_EQ(_date_days_before(test::local_time(c.y, c.m, c.d, 12), c.back), c.expected);
}

}  // namespace
}  // namespace hw::history
