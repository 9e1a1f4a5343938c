#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "history/app_usage_db.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hw::history {
namespace {

using test::LogCapture;
using test::TempDir;

struct AppUsageTest : ::testing::Test {
  TempDir dir;
  LogCapture log;
  AppUsageDB db{dir / "app_usage.db"};
};

TEST_F(AppUsageTest, AdditionsLandOnTheRowOfTheirDayAppAndPath) {
  db.bump_app("2024-05-20", "firefox", "/usr/bin/firefox", 5);
  db.bump_app("2024-05-20", "firefox", "/usr/bin/firefox", 5);
  db.bump_app("2024-05-20", "firefox", "/opt/firefox/firefox", 5);  // same name elsewhere: its own row
  db.bump_app("2024-05-20", "term", std::nullopt, 5);
  db.bump_app("2024-05-20", "term", "", 5);  // the empty path is the missing path
  db.bump_app("2024-05-21", "firefox", "/usr/bin/firefox", 7);

  auto rows = db.fetch_apps("2024-05-20");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].seconds, 10);
  EXPECT_EQ(rows[1].seconds, 10);
  EXPECT_EQ(rows[2], (AppRow{"firefox", "/opt/firefox/firefox", 5}));
  std::vector<AppRow> top2(rows.begin(), rows.begin() + 2);
  EXPECT_NE(std::find(top2.begin(), top2.end(), AppRow{"firefox", "/usr/bin/firefox", 10}), top2.end());
  EXPECT_NE(std::find(top2.begin(), top2.end(), AppRow{"term", "", 10}), top2.end());

  EXPECT_EQ(db.fetch_apps("2024-05-21"), (std::vector<AppRow>{{"firefox", "/usr/bin/firefox", 7}}));
  EXPECT_TRUE(db.fetch_apps("2024-05-22").empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(AppUsageTest, WindowTitlesAreKeptPerAppAndDayMostSecondsFirst) {
  db.bump_window("2024-05-20", "firefox", "Mail", 5);
  db.bump_window("2024-05-20", "firefox", "News", 5);
  db.bump_window("2024-05-20", "firefox", "News", 10);
  db.bump_window("2024-05-20", "editor", "News", 30);  // same title, other application
  db.bump_window("2024-05-19", "firefox", "Mail", 60);

  EXPECT_EQ(db.fetch_windows("2024-05-20", "firefox"), (std::vector<WindowRow>{{"News", 15}, {"Mail", 5}}));
  EXPECT_EQ(db.fetch_windows("2024-05-20", "editor"), (std::vector<WindowRow>{{"News", 30}}));
  EXPECT_EQ(db.fetch_windows("2024-05-19", "firefox"), (std::vector<WindowRow>{{"Mail", 60}}));
  EXPECT_TRUE(db.fetch_windows("2024-05-20", "nobody").empty());
  // Titles never show up among the application rows.
  EXPECT_TRUE(db.fetch_apps("2024-05-20").empty());
}

TEST_F(AppUsageTest, SecondsAreStoredAsWholeNumbers) {
  struct Case {
    double add;
    long long total;
  } cases[] = {{5.9, 5}, {0.4, 5}, {4.0, 9}, {-2.5, 7}};
  for (const auto& c : cases) {
    db.bump_app("2024-05-20", "a", "", c.add);
    db.bump_window("2024-05-20", "a", "t", c.add);
    EXPECT_EQ(db.fetch_apps("2024-05-20").at(0).seconds, c.total) << c.add;
    EXPECT_EQ(db.fetch_windows("2024-05-20", "a").at(0).seconds, c.total) << c.add;
  }
  // A sample that is not a number is refused and logged, never stored as garbage.
  db.bump_app("2024-05-20", "a", "", std::nan(""));
  db.bump_app("2024-05-20", "a", "", std::nan(""));
  db.bump_app("2024-05-20", "a", "", std::numeric_limits<double>::infinity());
  EXPECT_EQ(db.fetch_apps("2024-05-20").at(0).seconds, 7);
  EXPECT_EQ(log.count("Failed to bump_app: seconds is not a finite number: nan"), 1);
  EXPECT_EQ(log.count("Failed to bump_app: seconds is not a finite number: inf"), 1);
}

TEST_F(AppUsageTest, NamesAndTitlesAreBoundNotSpliced) {
  const std::string evil = "x'); DROP TABLE app_usage; --";
  db.bump_app("2024-05-20", evil, evil, 5);
  db.bump_window("2024-05-20", evil, evil, 5);
  EXPECT_EQ(db.fetch_apps("2024-05-20"), (std::vector<AppRow>{{evil, evil, 5}}));
  EXPECT_EQ(db.fetch_windows("2024-05-20", evil), (std::vector<WindowRow>{{evil, 5}}));
}

// The transactions committed into the store's write-ahead log: the frames of the log's current
// generation (their salts match the log header's) that end a transaction (a non-zero database size).
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
int wal_commits(const std::filesystem::path& db_file) {
  std::ifstream in(db_file.string() + "-wal", std::ios::binary);
  std::vector<unsigned char> wal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (wal.size() < 32) return 0;
  const std::uint32_t page = be32(&wal[8]);
  int commits = 0;
  for (size_t at = 32; page > 0 && at + 24 + page <= wal.size(); at += 24 + page) {
    if (!std::equal(&wal[at + 8], &wal[at + 16], &wal[16])) break;  // an older generation's frames
    if (be32(&wal[at + 4]) != 0) ++commits;
  }
  return commits;
}

TEST_F(AppUsageTest, ASampleIsOneTransactionForItsApplicationAndTitle) {
  struct Case {
    const char* what;
    std::optional<std::string> exe;
    std::string title;
    std::vector<AppRow> apps;
    std::vector<WindowRow> windows;
  };
  const Case cases[] = {
      {"with a title", "/usr/bin/editor", "main.cpp", {{"editor", "/usr/bin/editor", 5}}, {{"main.cpp", 5}}},
      {"again", "/usr/bin/editor", "main.cpp", {{"editor", "/usr/bin/editor", 10}}, {{"main.cpp", 10}}},
      {"without a title: the application alone", "/usr/bin/editor", "", {{"editor", "/usr/bin/editor", 15}},
       {{"main.cpp", 10}}},
      {"no path is the empty path", std::nullopt, "notes", {{"editor", "/usr/bin/editor", 15}, {"editor", "", 5}},
       {{"main.cpp", 10}, {"notes", 5}}},
  };
  for (const Case& c : cases) {
    const int before = wal_commits(db.db_path());
    db.bump_sample("2024-05-20", "editor", c.exe, c.title, 5.7);
    EXPECT_EQ(wal_commits(db.db_path()), before + 1) << c.what;
    auto apps = db.fetch_apps("2024-05-20");
    std::sort(apps.begin(), apps.end(), [](const AppRow& a, const AppRow& b) { return a.exe_path > b.exe_path; });
    EXPECT_EQ(apps, c.apps) << c.what;
    auto windows = db.fetch_windows("2024-05-20", "editor");
    std::sort(windows.begin(), windows.end(), [](const WindowRow& a, const WindowRow& b) { return a.title < b.title; });
    EXPECT_EQ(windows, c.windows) << c.what;
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST(AppUsageFailures, ASampleWhoseTitleCannotBeWrittenKeepsItsApplicationSeconds) {
  TempDir dir;
  LogCapture log;
  AppUsageDB db(dir / "app_usage.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "app_usage.db").string().c_str(), &raw), SQLITE_OK);
  // A window table without its key: the title's upsert cannot run.
  ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE window_usage; CREATE TABLE window_usage (x TEXT);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  for (int i = 0; i < 3; ++i) db.bump_sample("2024-05-20", "a", std::nullopt, "t", 5);
  EXPECT_EQ(db.fetch_apps("2024-05-20"), (std::vector<AppRow>{{"a", "", 15}}));
  EXPECT_EQ(log.count_prefix("Failed to bump_window: "), 1);
  EXPECT_EQ(log.count_prefix("Failed to bump_app: "), 0);
  // A sample that is not a number writes nothing at all.
  db.bump_sample("2024-05-20", "a", std::nullopt, "", std::nan(""));
  EXPECT_EQ(db.fetch_apps("2024-05-20"), (std::vector<AppRow>{{"a", "", 15}}));
  EXPECT_EQ(log.count("Failed to bump_app: seconds is not a finite number: nan"), 1);
}

// A file made by an earlier release with the same layout keeps its rows, and new seconds add to them.
TEST(AppUsageFile, AnExistingFileIsAdoptedAndAddedTo) {
  TempDir dir;
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "app_usage.db").string().c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE app_usage (date TEXT NOT NULL, app TEXT NOT NULL, exe_path TEXT NOT NULL "
                         "DEFAULT '', seconds INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (date, app, exe_path));"
                         "INSERT INTO app_usage VALUES ('2024-05-20', 'code', '', 100);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  AppUsageDB db(dir / "app_usage.db");
  db.bump_app("2024-05-20", "code", std::nullopt, 5);
  db.bump_window("2024-05-20", "code", "main.cpp", 5);  // the missing table was created
  EXPECT_EQ(db.fetch_apps("2024-05-20"), (std::vector<AppRow>{{"code", "", 105}}));
  EXPECT_EQ(db.fetch_windows("2024-05-20", "code"), (std::vector<WindowRow>{{"main.cpp", 5}}));
}

TEST(AppUsageFailures, ARepeatedFailureIsLoggedOncePerChange) {
  TempDir dir;
  LogCapture log;
  std::filesystem::create_directories(dir / "app_usage.db");  // a directory where the file should be
  AppUsageDB db(dir / "app_usage.db");
  EXPECT_EQ(log.count_prefix("Failed to init app usage DB: "), 1);
  for (int i = 0; i < 5; ++i) db.bump_app("2024-05-20", "a", "", 5);
  EXPECT_EQ(log.count_prefix("Failed to bump_app: "), 1);
  EXPECT_TRUE(db.fetch_apps("2024-05-20").empty());
  EXPECT_TRUE(db.fetch_windows("2024-05-20", "a").empty());
  db.bump_window("2024-05-20", "a", "t", 5);
  // The same failure after a different one is logged again.
  db.bump_app("2024-05-20", "a", "", 5);
  EXPECT_EQ(log.count_prefix("Failed to fetch_apps: "), 1);
  EXPECT_EQ(log.count_prefix("Failed to fetch_windows: "), 1);
  EXPECT_EQ(log.count_prefix("Failed to bump_window: "), 1);
  EXPECT_EQ(log.count_prefix("Failed to bump_app: "), 2);
}

TEST(AppUsagePath, TheDefaultFileIsInTheUsersOwnDataDirectory) {
  TempDir home;
  // The per-user data folder: $XDG_DATA_HOME on Linux, %LOCALAPPDATA% on Windows.
  test::ScopedEnv h("HOME", home.path().string().c_str());
  test::ScopedEnv x("XDG_DATA_HOME", (home / "share").string().c_str());
  test::ScopedEnv l("LOCALAPPDATA", (home / "share").string().c_str());
  AppUsageDB db;
  EXPECT_EQ(db.db_path().filename(), "app_usage.db");
  EXPECT_EQ(db.db_path().parent_path().parent_path(), home / "share");
  db.bump_app("2024-05-20", "a", "", 5);
  EXPECT_EQ(db.fetch_apps("2024-05-20").size(), 1u);
}

}  // namespace
}  // namespace hw::history
