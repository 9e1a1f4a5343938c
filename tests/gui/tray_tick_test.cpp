// The periodic tick: the tool tip from the status figures, the notifier fed with today's date, and
// every step run even when an earlier one failed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStyle>
#include <QWidget>

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/i18n.h"
#include "foundation/config.h"
#include "gui/app/tray.h"
#include "gui/widgets/locale_format.h"
#include "support/fake_clock.h"

namespace hw::gui {
namespace {

history::Status status_of(long long remaining, const char* profile, const char* mode) {
  history::Status s;
  s.remaining_min = remaining;
  s.profile_name = profile;
  s.mode = mode;
  return s;
}

struct TickTest : ::testing::Test {
  void SetUp() override {
    i18n::set_lang("en");
    // Noon on a Wednesday, the service up, enforcement started, a block window at 20:00 and no break.
    tray.set_now([] { return hw::test::local_time(2026, 12, 16, 12, 0); });
    tray.set_service_source([this] { return ServiceStatus{service, hw::json::Json::object()}; });
    tray.set_config_source([] {
      hw::json::Json cfg = config::defaults();
      cfg["weekday"] = {{"DAILY_LIMIT_HOURS", 9}, {"POMODORO_START", nullptr}, {"BLOCK_START", "20:00"}, {"BLOCK_END", "07:00"}};
      cfg[config::ENFORCEMENT_STARTED] = true;
      return cfg;
    });
  }
  ServiceState service = ServiceState::running;
  QWidget window;
  Tray tray{QApplication::style()->standardIcon(QStyle::SP_ComputerIcon), &window, [] {}};
};

TEST_F(TickTest, TheToolTipCarriesTheFiguresAndSurvivesAFailure) {
  const auto head = [](const char* effect) {
    return i18n::t("window_title") + "\n" + "Block window from " + format_clock(20, 0).toStdString() + " \u2014 " +
           effect + "\n" + i18n::t("lbl_remaining") + " ";
  };
  struct Case {
    history::Status st;
    std::string tip;
  } cases[] = {{status_of(125, "weekday", "normal"), head("the computer shuts down") + "2 h 5 min (" + i18n::t("weekday") +
                                                       ", " + i18n::t("mode_normal") + ")"},
               {status_of(0, "weekend", "fullscreen"), head("a warning covers the screen") + "0 min (" +
                                                           i18n::t("weekend") + ", " + i18n::t("mode_fullscreen") + ")"}};
  for (const auto& c : cases) {
    tray.set_status_source([&] { return c.st; });
    tray.update_tray();
    EXPECT_EQ(tray.icon()->toolTip().toStdString(), c.tip);
  }
  tray.set_status_source([]() -> history::Status { throw std::runtime_error("config unreadable"); });
  tray.update_tray();
  EXPECT_EQ(tray.icon()->toolTip().toStdString(), cases[1].tip);
}

// The tooltip in another language: its units, its words for the profile and the mode.
TEST_F(TickTest, TheToolTipSpeaksTheLanguage) {
  i18n::set_lang("de");
  tray.set_status_source([] { return status_of(327, "weekday", "fullscreen"); });
  tray.update_tray();
  const std::string tip = tray.icon()->toolTip().toStdString();
  EXPECT_EQ(tip.substr(tip.rfind('\n') + 1), i18n::t("lbl_remaining") + " 5 Std. 27 Min. (" + i18n::t("weekday") + ", " +
                                                 i18n::t("mode_fullscreen") + ")");
  EXPECT_EQ(tip.find("weekday"), std::string::npos);
  EXPECT_EQ(tip.find("fullscreen"), std::string::npos);
  i18n::set_lang("en");
}

TEST_F(TickTest, TheToolTipAndIconSayWhenTheServiceIsNotRunning) {
  tray.set_status_source([] { return status_of(125, "weekday", "normal"); });
  const QImage normal = tray.icon()->icon().pixmap(32, 32).toImage();
  struct Case {
    ServiceState state;
    std::string line;
    bool greyed;
  } cases[] = {{ServiceState::not_running, "The Hourwarden service is not running; rules are not enforced", true},
               {ServiceState::starting, i18n::t("service_starting"), true},
               {ServiceState::running, "Block window from " + format_clock(20, 0).toStdString() + " \u2014 the computer shuts down", false}};
  for (const auto& c : cases) {
    service = c.state;
    tray.update_tray();
    const std::string tip = tray.icon()->toolTip().toStdString();
    EXPECT_EQ(tip.substr(0, tip.find('\n', i18n::t("window_title").size() + 1)), i18n::t("window_title") + "\n" + c.line);
    EXPECT_EQ(tray.icon()->icon().pixmap(32, 32).toImage() != normal, c.greyed);
  }
}

TEST_F(TickTest, NoWarningWhileNothingIsEnforced) {
  std::vector<std::string> shown;
  tray.set_notifier(std::make_unique<RemainingNotifier>(
      [&](const QString&, const QString& body) { shown.push_back(body.toStdString()); }));
  tray.set_today([] { return std::string("2026-12-16"); });
  struct Case {
    const char* name;
    ServiceState state;
    bool paused;
    size_t warned;
  } cases[] = {{"service down", ServiceState::not_running, false, 0},
               {"paused", ServiceState::running, true, 0},
               {"running", ServiceState::running, false, 1}};
  for (const auto& c : cases) {
    service = c.state;
    tray.set_status_source([&] {
      history::Status s = status_of(8, "weekday", "normal");
      s.paused = c.paused;
      return s;
    });
    tray.update_tray();
    EXPECT_EQ(shown.size(), c.warned) << c.name;
  }
}

TEST_F(TickTest, EveryStepRunsInOrderWhateverFailedBefore) {
  std::vector<std::string> ran, shown;
  tray.set_notifier(std::make_unique<RemainingNotifier>(
      [&](const QString&, const QString& body) { shown.push_back(body.toStdString()); }));
  tray.set_today([] { return std::string("2024-05-20"); });
  bool status_fails = true;
  tray.set_status_source([&]() -> history::Status {
    ran.push_back("status");
    if (status_fails) throw std::runtime_error("no config");
    return status_of(8, "weekday", "normal");
  });
  tray.steps().add("status tab", [&] {
    ran.push_back("status tab");
    throw std::runtime_error("boom");
  });
  tray.steps().add("settings tab", [&] { ran.push_back("settings tab"); });
  tray.steps().add("sampler", [&] {
    ran.push_back("sampler");
    throw 42;  // not even an exception type
  });
  tray.steps().add("history", [&] { ran.push_back("history"); });

  tray.tick();
  EXPECT_EQ(ran, (std::vector<std::string>{"status", "status tab", "settings tab", "sampler", "history"}));
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(tray.steps().run(), (std::vector<std::string>{"status tab", "sampler"}));

  status_fails = false;
  ran.clear();
  tray.tick();
  EXPECT_EQ(ran.front(), "status");
  EXPECT_EQ(shown, (std::vector<std::string>{i18n::t("notify_remaining", {{"minutes", "8"}})}));
}

TEST_F(TickTest, OnlyAPlainClickOnTheIconShowsTheWindow) {
  struct Case {
    QSystemTrayIcon::ActivationReason reason;
    bool shown;
  } cases[] = {{QSystemTrayIcon::Context, false}, {QSystemTrayIcon::DoubleClick, false},
               {QSystemTrayIcon::MiddleClick, false}, {QSystemTrayIcon::Trigger, true}};
  for (auto c : cases) {
    window.hide();
    emit tray.icon()->activated(c.reason);
    EXPECT_EQ(window.isVisible(), c.shown) << c.reason;
  }
}

}  // namespace
}  // namespace hw::gui
