// The sampler over a fake monotonic clock, a fake wall clock and scripted probes: how many seconds
// a tick adds, the idle cut-off, titles, the day change, the report schedule, the token file, and
// the report itself against a real control server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloud/outbox.h"
#include "foundation/json_text.h"
#include "gui_support.h"
#include "history/app_usage_db.h"
#include "sampler/probes.h"
#include "sampler/sampler.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hw::sampler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = hw::json::Json;
using history::AppRow;
using history::WindowRow;

class FakeProbes : public Probes {
 public:
  double idle_seconds() override {
    ++idle_calls;
    return idle;
  }
  Foreground foreground() override {
    ++foreground_calls;
    return fg;
  }
  double idle = 0;
  Foreground fg{"firefox-esr", "/usr/lib/firefox-esr/firefox-esr", "(3) Inbox - Mail"};
  int idle_calls = 0;
  int foreground_calls = 0;
};

using FakeTick = test::FakeSteadyClock<TickClock>;

class SamplerTest : public ::testing::Test {
 protected:
  Sampler make(std::optional<std::string> token = std::nullopt) {
    SamplerOptions o;
    o.probes = &probes;
    o.tick_clock = &ticks;
    o.wall_clock = &wall;
    o.send_report = [this](const Json& payload) { reports.push_back(payload); };
    o.read_token = [token] { return token; };
    return Sampler(db, [this] { return titles; }, o);
  }
  std::vector<AppRow> apps(const std::string& day = "2026-03-10") { return db.fetch_apps(day); }
  std::vector<WindowRow> windows(const std::string& day = "2026-03-10") {
    return db.fetch_windows(day, probes.fg.app);
  }

  test::TempDir dir;
  history::AppUsageDB db{dir / "app_usage.db"};
  FakeProbes probes;
  FakeTick ticks;
  test::FakeClock wall{test::local_time(2026, 3, 10, 14, 30)};
  bool titles = true;
  std::vector<Json> reports;
};

TEST_F(SamplerTest, EachTickAddsTheWholeSecondsSinceTheLastCappedAtFifteen) {
  struct Case {
    std::vector<std::chrono::milliseconds> gaps;
    long long seconds;  // in the row after all gaps
  };
  const Case cases[] = {
      {{5200ms}, 5},
      {{5900ms}, 5},
      {{5900ms, 5900ms}, 10},  // the fraction is dropped, not carried
      {{40s}, 15},
      {{15s}, 15},
      {{16s}, 15},
      {{5s, 40s, 5s}, 25},
  };
  for (const Case& c : cases) {
    test::TempDir d;
    history::AppUsageDB store{d / "app_usage.db"};
    FakeTick clock;
    SamplerOptions o;
    o.probes = &probes;
    o.tick_clock = &clock;
    o.wall_clock = &wall;
    o.send_report = [](const Json&) {};
    Sampler s(store, [] { return false; }, o);
    for (auto gap : c.gaps) {
      clock.advance(gap);
      s.tick();
    }
    auto rows = store.fetch_apps("2026-03-10");
    ASSERT_EQ(rows.size(), 1u) << c.seconds;
    EXPECT_EQ(rows[0].seconds, c.seconds);
  }
}

TEST_F(SamplerTest, ALessThanOneSecondTickAsksNothingAndWritesNothing) {
  Sampler s = make(std::string("tok"));
  ticks.advance(999ms);
  s.tick();
  EXPECT_EQ(probes.idle_calls, 0);
  EXPECT_EQ(probes.foreground_calls, 0);
  EXPECT_TRUE(apps().empty());
  EXPECT_TRUE(reports.empty());
}

TEST_F(SamplerTest, AnIdleUserOverSixtySecondsCountsNothing) {
  const std::pair<double, long long> cases[] = {{0, 5}, {60, 5}, {60.001, 0}, {61, 0}, {3600, 0}};
  for (auto [idle, expected] : cases) {
    test::TempDir d;
    history::AppUsageDB store{d / "app_usage.db"};
    probes.idle = idle;
    SamplerOptions o;
    o.probes = &probes;
    o.tick_clock = &ticks;
    o.wall_clock = &wall;
    o.send_report = [](const Json&) {};
    Sampler s(store, [] { return true; }, o);
    ticks.advance(5s);
    s.tick();
    auto rows = store.fetch_apps("2026-03-10");
    EXPECT_EQ(rows.empty() ? 0 : rows[0].seconds, expected) << "idle " << idle;
    if (expected == 0) EXPECT_TRUE(store.fetch_windows("2026-03-10", probes.fg.app).empty());
  }
}

TEST_F(SamplerTest, NothingSeenInFrontWritesNoRowAndNoReport) {
  Sampler s = make(std::string("tok"));
  probes.fg = {"", "/usr/bin/x", "a title"};
  ticks.advance(5s);
  s.tick();
  EXPECT_TRUE(apps().empty());
  EXPECT_TRUE(db.fetch_windows("2026-03-10", "").empty());
  EXPECT_TRUE(reports.empty());
}

TEST_F(SamplerTest, TitlesAreRecordedNormalisedAndOnlyWhileTheSwitchIsOn) {
  Sampler s = make();
  ticks.advance(5s);
  s.tick();  // "(3) Inbox - Mail", titles on
  titles = false;
  probes.fg.title = "Other";
  ticks.advance(5s);
  s.tick();  // titles off: the app counts, the title does not
  titles = true;
  probes.fg.title = "";
  ticks.advance(5s);
  s.tick();  // no title: the app alone
  probes.fg.title = "(7)";
  ticks.advance(5s);
  s.tick();  // normalises to nothing: no title row
  probes.fg.title = "(12)   Inbox -   Mail ";
  ticks.advance(5s);
  s.tick();

  EXPECT_EQ(apps(), (std::vector<AppRow>{{"firefox-esr", "/usr/lib/firefox-esr/firefox-esr", 25}}));
  EXPECT_EQ(windows(), (std::vector<WindowRow>{{"Inbox - Mail", 10}}));
}

TEST_F(SamplerTest, ATickAfterMidnightCountsOnTheNewDay) {
  wall.set(test::local_time(2026, 3, 10, 23, 59, 58));
  Sampler s = make();
  ticks.advance(5s);
  s.tick();
  wall.set(test::local_time(2026, 3, 11, 0, 0, 3));
  ticks.advance(5s);
  s.tick();
  EXPECT_EQ(apps("2026-03-10").at(0).seconds, 5);
  EXPECT_EQ(apps("2026-03-11").at(0).seconds, 5);
  EXPECT_EQ(windows("2026-03-11"), (std::vector<WindowRow>{{"Inbox - Mail", 5}}));
}

TEST_F(SamplerTest, ReportsGoOutOnTheFirstRecordedTickThenAtMostOnceAMinute) {
  Sampler s = make(std::string("tok-1"));
  probes.idle = 120;  // an idle tick records nothing and reports nothing
  ticks.advance(5s);
  s.tick();
  EXPECT_TRUE(reports.empty());
  probes.idle = 0;
  ticks.advance(5s);
  s.tick();
  ASSERT_EQ(reports.size(), 1u);
  for (int i = 0; i < 11; ++i) {  // 55 seconds after the first report
    ticks.advance(5s);
    s.tick();
  }
  EXPECT_EQ(reports.size(), 1u);
  ticks.advance(5s);  // 60 seconds
  s.tick();
  ASSERT_EQ(reports.size(), 2u);

  // Every row of the day, most seconds first; titles never leave the machine.
  probes.fg = {"code", "", "main.cpp - project"};
  ticks.advance(5s);
  s.tick();
  const Json& last = reports.back();
  EXPECT_EQ(last["reporter_token"], "tok-1");
  EXPECT_EQ(last["date"], "2026-03-10");
  EXPECT_EQ(last["rows"].size(), 1u);  // sent before the code window came to the front
  EXPECT_EQ(last.dump().find("Inbox"), std::string::npos);
  for (int i = 0; i < 12; ++i) {
    ticks.advance(5s);
    s.tick();
  }
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports.back()["rows"], Json::parse(R"([
    {"app": "firefox-esr", "exe_path": "/usr/lib/firefox-esr/firefox-esr", "seconds": 65},
    {"app": "code", "exe_path": "", "seconds": 60}])"));
}

TEST_F(SamplerTest, WithoutATokenNoReportIsEverAttempted) {
  Sampler s = make(std::nullopt);
  for (int i = 0; i < 30; ++i) {
    ticks.advance(5s);
    s.tick();
  }
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(apps().at(0).seconds, 150);
}

TEST(NormalizeTitle, DropsDecorationAndKeepsTheText) {
  const std::string long_title(300, 'a');
  // Non-ASCII letters count as letters; the cut counts characters, not bytes.
  std::string long_arabic;
  for (int i = 0; i < 250; ++i) long_arabic += "\xD8\xB9";  // U+0639
  std::string cut_arabic;
  for (int i = 0; i < 200; ++i) cut_arabic += "\xD8\xB9";
  const std::pair<std::string, std::string> cases[] = {
      {"(3) Inbox", "Inbox"},
      {"[12] Chat", "Chat"},
      {"* Untitled", "Untitled"},
      {"\xE2\xA0\x8B Build", "Build"},  // a braille spinner
      {"  Report \t  2024   ", "Report 2024"},
      {"2024 Report", "2024 Report"},
      {"(3)", ""},
      {"(3)   ", ""},
      {"12)Done", "Done"},
      {"(3) (4) Inbox", "(4) Inbox"},  // one count is dropped, not every one
      {" ** -- ** ", "** -- **"},     // symbols only: kept, whitespace collapsed
      {"", ""},
      {"\xE2\x80\xA2 \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7"},
      {"\xF0\x9F\x94\xB4 \xF0\x9D\x90\x80" "bc", "\xF0\x9D\x90\x80" "bc"},  // a letter outside the basic plane
      {"\xD9\xA3) \xD8\xB1\xD8\xB3\xD8\xA7\xD9\x84\xD8\xA9", "\xD8\xB1\xD8\xB3\xD8\xA7\xD9\x84\xD8\xA9"},  // Arabic-Indic 3
      {long_title, std::string(200, 'a')},
      {long_arabic, cut_arabic},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_title(in), out) << in;
}

TEST(ReporterToken, SavedPrivateReadTrimmedAndCleared) {
  const fs::path p = reporter_token_path();
  EXPECT_EQ(p.filename(), "reporter_token");
  clear_reporter_token();
  EXPECT_EQ(read_reporter_token(), std::nullopt);

  save_reporter_token("f00dfeed");
  EXPECT_EQ(test::read_text(p), "f00dfeed");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_reporter_token(), "f00dfeed");

  const std::pair<std::string, std::optional<std::string>> contents[] = {
      {"f00dfeed\n", "f00dfeed"}, {"  f00dfeed \r\n", "f00dfeed"}, {"", std::nullopt}, {" \n\t", std::nullopt}};
  for (const auto& [text, expected] : contents) {
    test::write_text(p, text);
    EXPECT_EQ(read_reporter_token(), expected) << text;
  }

  // A save over a file that others could read leaves one that they cannot.
  ::chmod(p.c_str(), 0644);
  save_reporter_token("second");
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  test::LogCapture log;
  clear_reporter_token();
  EXPECT_FALSE(fs::exists(p));
  clear_reporter_token();  // already gone: done, and silent
  EXPECT_TRUE(log.lines().empty());
}

// The report through the real control client to a real control server over a temporary install.
class SamplerReportTest : public test::GuiServerTest {
 protected:
  void link(const std::string& token) {
    test::write_text(dir() / "device.json", Json{{"reporter_token", token}}.dump());
  }
  void SetUp() override {
    GuiServerTest::SetUp();
    log_->clear();  // the server's start-up line
  }
  Sampler make() {
    SamplerOptions o;
    o.probes = &probes;
    o.tick_clock = &ticks;
    return Sampler(db, [] { return false; }, o);  // the real token file and send_command
  }
  std::vector<cloud::AppDayRow> outbox() { return cloud::Outbox().take_app_days(); }

  test::TempDir user;
  history::AppUsageDB db{user / "app_usage.db"};
  FakeProbes probes;
  FakeTick ticks;
};

TEST_F(SamplerReportTest, TheServiceQueuesTheRowsOfARightTokenForTheCloud) {
  link("0123abcd");
  save_reporter_token("0123abcd\n");
  Sampler s = make();
  ticks.advance(5s);
  s.tick();
  const std::string today = local_date(system_clock().now());
  EXPECT_EQ(outbox(), (std::vector<cloud::AppDayRow>{{today, "firefox-esr", "/usr/lib/firefox-esr/firefox-esr", 5}}));
  clear_reporter_token();
}

TEST_F(SamplerReportTest, AWrongTokenIsRefusedAndTheSamplerLogsNothing) {
  link("0123abcd");
  save_reporter_token("99999999");
  Sampler s = make();
  ticks.advance(5s);
  s.tick();
  EXPECT_TRUE(outbox().empty());
  // The one line is the service's refusal; the sampler added none.
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("1 reports refused since ") && lines[0].ends_with(": invalid reporter token")) << lines[0];
  EXPECT_EQ(db.fetch_apps(local_date(system_clock().now())).at(0).seconds, 5);
  clear_reporter_token();
}

TEST_F(SamplerReportTest, AStoppedServiceIsSilentAndSamplingGoesOn) {
  link("0123abcd");
  save_reporter_token("0123abcd");
  stop_server();
  Sampler s = make();
  ticks.advance(5s);
  s.tick();
  ticks.advance(61s);
  s.tick();  // a second attempt, a minute later
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(db.fetch_apps(local_date(system_clock().now())).at(0).seconds, 20);
  clear_reporter_token();
}

}  // namespace
}  // namespace hw::sampler
