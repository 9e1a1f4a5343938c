// The Status tab's figures from a temporary install's files, and its Start button against a real
// control server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "foundation/config.h"
#include "foundation/i18n.h"
#include "gui/style/palette.h"
#include "gui/tabs/status_tab.h"
#include "gui/widgets/locale_format.h"
#include "gui/widgets/text.h"
#include "gui_support.h"
#include "history/usage_db.h"
#include "support/fake_clock.h"

namespace hw::gui {
namespace {

using hw::json::Json;
using hw::test::ModalAnswerer;

QColor token(const char* hex) { return QColor(QString::fromLatin1(hex)); }

// Whether any pixel of the widget's rendering has exactly this colour.
bool shows_colour(QWidget* w, const char* hex) {
  const QImage img = w->grab().toImage();
  const QColor c = token(hex);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (img.pixelColor(x, y) == c) return true;
  return false;
}

class StatusTabTest : public hw::test::GuiServerTest {
 protected:
  void SetUp() override {
    GuiServerTest::SetUp();
    db_ = std::make_unique<history::UsageDB>(dir() / "usage_history.db");
  }
  void TearDown() override {
    tab_.reset();
    GuiServerTest::TearDown();
  }
  // A Wednesday: the weekday profile applies.
  void at(int hour, int minute) { clock_.set(hw::test::local_time(2026, 12, 16, hour, minute)); }
  void write_rules(Json weekday, bool started, bool paused = false, std::string mode = "normal") {
    Json cfg = config::defaults();
    cfg["weekday"] = std::move(weekday);
    cfg["mode"] = mode;
    cfg["paused"] = paused;
    cfg[config::ENFORCEMENT_STARTED] = started;
    write_config_file(cfg);
  }
  void used_today(long long minutes) { db_->record(local_date(clock_.now()), minutes * 60, std::nullopt, "weekday"); }
  StatusTab& tab() {
    if (!tab_) {
      tab_ = std::make_unique<StatusTab>(db_.get(), &clock_);
      tab_->resize(700, 600);
      tab_->show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(tab_.get()));
    }
    return *tab_;
  }
  template <class W>
  W* find(const char* name) {
    W* w = tab().findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QString text(const char* name) { return find<QLabel>(name)->text(); }
  bool not_started_row_shown() { return find<QWidget>("notStartedRow")->isVisible(); }

  hw::test::FakeClock clock_{hw::test::local_time(2026, 12, 16, 10, 0)};
  std::unique_ptr<history::UsageDB> db_;
  std::unique_ptr<StatusTab> tab_;
};

Json profile(Json limit_h, Json pomodoro = 55, std::string start = "22:00", std::string end = "06:00") {
  return Json{{"DAILY_LIMIT_HOURS", std::move(limit_h)},
              {"POMODORO_START", std::move(pomodoro)},
              {"BLOCK_START", start},
              {"BLOCK_END", end}};
}

TEST_F(StatusTabTest, UsageFiguresAndBarColours) {
  struct Case {
    const char* name;
    int limit_h;
    long long used_min;
    QString remaining;
    int percent;
    QString line;
    const char* chunk;  // nullptr: the brand blend
  };
  const Case cases[] = {
      {"under half", 2, 59, "1 h 1 min", 49, "59 min used of 2 h", nullptr},
      {"exactly half", 2, 60, "1 h", 50, "1 h used of 2 h", palette::WARNING},
      {"eighty percent", 2, 96, "24 min", 80, "1 h 36 min used of 2 h", palette::DANGER},
      {"over the limit", 2, 150, "0 min", 100, "2 h 30 min used of 2 h", palette::DANGER},
  };
  for (const auto& c : cases) {
    tab_.reset();
    write_rules(profile(c.limit_h), true);
    used_today(c.used_min);
    const history::Status s = tab().refresh();
    EXPECT_EQ(s.used_min, c.used_min) << c.name;
    EXPECT_EQ(text("remainingLabel"), c.remaining) << c.name;
    auto* bar = find<QProgressBar>("usageBar");
    EXPECT_EQ(bar->value(), c.percent) << c.name;
    EXPECT_EQ(text("usageLine"), c.line) << c.name;
    // The chunk's middle shows its colour; the groove's far end shows BORDER.
    const QImage img = bar->grab().toImage();
    const int chunk_x = bar->width() * c.percent / 200;
    const QColor chunk = img.pixelColor(chunk_x, bar->height() / 2);
    if (c.chunk) {
      EXPECT_EQ(chunk, token(c.chunk)) << c.name;
    } else {
      EXPECT_NE(chunk, token(palette::WARNING)) << c.name;
      EXPECT_NE(chunk, token(palette::DANGER)) << c.name;
      EXPECT_GT(chunk.blue(), chunk.green()) << c.name << ": the brand blend is blue to violet";
    }
    if (c.percent < 100) EXPECT_EQ(img.pixelColor(bar->width() - 3, bar->height() / 2), token(palette::BORDER)) << c.name;
  }
}

// The figures in the user's language: its units, word order and digits.
TEST_F(StatusTabTest, FiguresInTheLanguage) {
  struct Case {
    const char* lang;
    const char* remaining;
    const char* line;
  };
  const Case cases[] = {
      {"de", "1 Std. 1 Min.", "59 Min. von 2 Std. genutzt"},
      {"ja", "1 \u6642\u9593 1 \u5206", "2 \u6642\u9593 \u4e2d 59 \u5206 \u4f7f\u7528"},
      {"ar", "\u2066\u0661\u2069 \u0633 \u2066\u0661\u2069 \u062f",
       "\u0627\u0633\u062a\u064f\u062e\u062f\u0645 \u2066\u0665\u0669\u2069 \u062f\u0642\u064a\u0642\u0629 "
       "\u0645\u0646 \u2066\u0662\u2069 \u0633"},
  };
  write_rules(profile(2), true, false, "fullscreen");
  used_today(59);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    i18n::set_lang(c.lang);
    tab_.reset();
    tab().refresh();
    EXPECT_EQ(text("remainingLabel"), QString::fromUtf8(c.remaining));
    EXPECT_EQ(text("usageLine"), QString::fromUtf8(c.line));
    EXPECT_EQ(text("modeValue"), tr_key("mode_fullscreen"));
    EXPECT_EQ(text("profileValue"), tr_key("weekday"));
  }
  i18n::set_lang("en");
}

TEST_F(StatusTabTest, ZeroLimitShowsNoFigures) {
  write_rules(profile(0), true);
  used_today(30);
  tab().refresh();
  EXPECT_EQ(text("remainingLabel"), "0 min");
  EXPECT_EQ(find<QProgressBar>("usageBar")->value(), 0);
  EXPECT_EQ(text("usageLine"), "-");
}

TEST_F(StatusTabTest, PillFollowsStartedAndPaused) {
  struct Case {
    const char* name;
    bool started;
    bool paused;
    const char* key;
    const char* colour;
  };
  const Case cases[] = {
      {"running", true, false, "status_running", palette::SUCCESS},
      {"paused", true, true, "status_paused", palette::DANGER},
      {"not started wins over paused", false, true, "status_not_started", palette::WARNING},
      {"not started", false, false, "status_not_started", palette::WARNING},
  };
  for (const auto& c : cases) {
    write_rules(profile(2), c.started, c.paused);
    tab().refresh();
    QLabel* pill = find<QLabel>("statusPill");
    EXPECT_EQ(pill->text(), "  " + tr_key(c.key) + "  ") << c.name;
    EXPECT_EQ(not_started_row_shown(), !c.started) << c.name;
    EXPECT_TRUE(shows_colour(pill, c.colour)) << c.name;
    EXPECT_TRUE(shows_colour(pill, palette::SURFACE_HOVER)) << c.name;
    for (const char* other : {palette::SUCCESS, palette::DANGER, palette::WARNING}) {
      if (other != c.colour) EXPECT_FALSE(shows_colour(pill, other)) << c.name << " shows " << other;
    }
  }
}

TEST_F(StatusTabTest, RulesCardShowsTodaysProfile) {
  struct Case {
    Json pomodoro;
    std::string mode;
    QString pomo_text;
  };
  const Case cases[] = {
      {55, "fullscreen", "from :55 every hour"},
      {5, "fullscreen", "from :05 every hour"},
      {0, "normal", "from :00 every hour"},
      {nullptr, "normal", tr_key("pomo_off")},
  };
  for (const auto& c : cases) {
    write_rules(profile(3, c.pomodoro, "21:30", "06:45"), true, false, c.mode);
    tab().refresh();
    EXPECT_EQ(text("profileValue"), tr_key("weekday"));
    EXPECT_EQ(text("pomoValue"), c.pomo_text);
    // The clock times as the language writes them (9:30 PM in American English).
    EXPECT_EQ(text("blockValue"), format_clock(21, 30) + QString::fromUtf8("  \u2013  ") + format_clock(6, 45));
    EXPECT_THAT(text("blockValue").toStdString(), ::testing::HasSubstr("9:30"));
    EXPECT_EQ(text("modeValue"), tr_key(c.mode == "normal" ? "mode_normal" : "mode_fullscreen"));
  }
  clock_.set(hw::test::local_time(2026, 12, 19, 10, 0));  // a Saturday
  EXPECT_EQ(tab().refresh().profile_name, "weekend");
  EXPECT_EQ(text("profileValue"), tr_key("weekend"));
}

TEST_F(StatusTabTest, StartButtonStartsWithTheRightPassword) {
  set_password("open sesame");
  write_rules(profile(2), false);
  at(10, 0);  // nothing stops at once: no second question
  ASSERT_TRUE(not_started_row_shown());
  ModalAnswerer answers;
  answers.then(hw::test::type_and_accept("open sesame"));
  QTest::mouseClick(find<QPushButton>("startButton"), Qt::LeftButton);
  EXPECT_EQ(answers.seen.size(), 1u);
  EXPECT_TRUE(answers.unexpected.empty());
  EXPECT_EQ(config_file()[config::ENFORCEMENT_STARTED], true);
  EXPECT_FALSE(not_started_row_shown());
  EXPECT_EQ(text("statusPill"), "  " + tr_key("status_running") + "  ");
}

TEST_F(StatusTabTest, StartButtonRefusalsAndFailures) {
  set_password("open sesame");
  struct Case {
    const char* name;
    int hour;  // the block window is 22:00-06:00
    std::vector<ModalAnswerer::Handler> answers;
    std::vector<QString> titles;  // the dialogs expected, in order
    QString failed_text;  // a text the last box shows
    bool stop_server = false;
  };
  const std::vector<Case> cases = {
      {"cancelled prompt", 10, {hw::test::reject_dialog()}, {tr_key("dlg_auth")}, ""},
      {"wrong password", 10,
       {hw::test::type_and_accept("guess"), hw::test::press(QMessageBox::Ok)},
       {tr_key("dlg_auth"), tr_key("msg_title_failed")}, tr_key("error_invalid_password")},
      {"declined inside the block window", 23,
       {hw::test::type_and_accept("open sesame"), hw::test::press(QMessageBox::No)},
       {tr_key("dlg_auth"), tr_key("setup_title")}, ""},
      {"service down", 10,
       {hw::test::type_and_accept("open sesame"), hw::test::press(QMessageBox::Ok)},
       {tr_key("dlg_auth"), tr_key("msg_title_failed")}, tr_key("setup_svc_unreachable"), true},
  };
  for (const auto& c : cases) {
    write_rules(profile(2, 55, "22:00", "06:00"), false);
    at(c.hour, 0);
    tab().refresh();
    if (c.stop_server) stop_server();
    ModalAnswerer answers;
    for (const auto& h : c.answers) answers.then(h);
    QTest::mouseClick(find<QPushButton>("startButton"), Qt::LeftButton);
    ASSERT_EQ(answers.seen.size(), c.titles.size()) << c.name;
    for (size_t i = 0; i < c.titles.size(); ++i) EXPECT_EQ(answers.seen[i].title, c.titles[i]) << c.name;
    if (!c.failed_text.isEmpty()) {
      EXPECT_THAT(answers.seen.back().text.toStdString(), ::testing::HasSubstr(c.failed_text.toStdString())) << c.name;
    }
    EXPECT_TRUE(answers.unexpected.empty()) << c.name;
    EXPECT_EQ(config_file()[config::ENFORCEMENT_STARTED], false) << c.name;
    EXPECT_TRUE(not_started_row_shown()) << c.name;
  }
}

TEST_F(StatusTabTest, WhatIsInForceAndWhatComesNext) {
  i18n::set_lang("en");
  struct Case {
    const char* name;
    Json rules;
    int hour, minute;
    long long used_min;
    QString pill;
    QString next;
    const char* colour;
  };
  const Case cases[] = {
      {"inside the block window", profile(2, 55, "20:00", "07:00"), 21, 0, 0, "Block window until " + format_clock(7, 0),
       QString::fromUtf8("Break at :55 \u2014 sleeps for 5 min"), palette::DANGER},
      {"before the window, no break", profile(2, nullptr, "20:00", "07:00"), 19, 50, 0, "Running",
       "Block window from " + format_clock(20, 0) + QString::fromUtf8(" \u2014 the computer shuts down"), palette::SUCCESS},
      {"the break comes before the window", profile(2, 55, "20:00", "07:00"), 19, 50, 0, "Running",
       QString::fromUtf8("Break at :55 \u2014 sleeps for 5 min"), palette::SUCCESS},
      {"inside the break", profile(2, 50, "22:00", "06:00"), 14, 52, 0, "Break until " + format_clock(15, 0),
       QString::fromUtf8("Break at :50 \u2014 sleeps for 10 min"), palette::WARNING},
      {"a 0-hour limit", profile(0, 55, "22:00", "06:00"), 10, 0, 0, "Limit reached", "Limit reached", palette::DANGER},
      {"budget used up", profile(2, 55, "22:00", "06:00"), 10, 0, 120, "Limit reached", "Limit reached", palette::DANGER},
  };
  for (const auto& c : cases) {
    tab_.reset();
    write_rules(c.rules, true);
    at(c.hour, c.minute);
    used_today(c.used_min);
    tab().refresh();
    EXPECT_EQ(text("statusPill"), "  " + c.pill + "  ") << c.name;
    EXPECT_EQ(text("nextValue"), c.next) << c.name;
    EXPECT_TRUE(shows_colour(find<QLabel>("statusPill"), c.colour)) << c.name;
    EXPECT_FALSE(find<QWidget>("serviceNotice")->isVisible()) << c.name;
  }
  // Fullscreen mode covers the screen instead of shutting down, and says so.
  tab_.reset();
  write_rules(profile(9, nullptr, "20:00", "07:00"), true, false, "fullscreen");  // 2 h are used up by now
  at(19, 50);
  tab().refresh();
  EXPECT_EQ(text("nextValue"), "Block window from " + format_clock(20, 0) + QString::fromUtf8(" \u2014 a warning covers the screen"));
}

TEST_F(StatusTabTest, AStoppedServiceIsSaidPlainlyAndItsButtonGreyed) {
  i18n::set_lang("en");
  write_rules(profile(2), false);
  tab().refresh();
  EXPECT_FALSE(find<QWidget>("serviceNotice")->isVisible());
  EXPECT_TRUE(find<QPushButton>("startButton")->isEnabled());

  stop_server();
  tab().refresh();
  auto* notice = find<QLabel>("serviceNotice");
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->text(), "The Hourwarden service is not running; rules are not enforced");
  EXPECT_EQ(text("statusPill"), "  Service not running  ");
  EXPECT_TRUE(shows_colour(find<QLabel>("statusPill"), palette::DANGER));
  EXPECT_FALSE(find<QPushButton>("startButton")->isEnabled());
}

TEST(ServiceState, RepliesClassified) {
  struct Case {
    const char* name;
    Json reply;
    ServiceState state;
  } cases[] = {
      {"answered", Json{{"ok", true}, {"data", {{"paused", false}}}}, ServiceState::running},
      {"starting", Json{{"ok", true}, {"data", {{"starting", true}}}}, ServiceState::starting},
      {"starting false", Json{{"ok", true}, {"data", {{"starting", false}}}}, ServiceState::running},
      {"client error", Json{{"ok", false}, {"error", "service not reachable"}}, ServiceState::not_running},
      {"refused while starting", Json{{"ok", false}, {"error", "service is starting"}}, ServiceState::starting},
      {"another refusal", Json{{"ok", false}, {"error", "invalid password"}}, ServiceState::not_running},
      {"not an object", Json::array(), ServiceState::not_running},
      {"ok is not a boolean", Json{{"ok", "yes"}}, ServiceState::not_running},
  };
  for (const auto& c : cases) EXPECT_EQ(service_status_from(c.reply).state, c.state) << c.name;
}

}  // namespace
}  // namespace hw::gui
