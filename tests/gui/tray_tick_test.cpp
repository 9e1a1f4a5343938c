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
#include "gui/app/tray.h"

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
  void SetUp() override { i18n::set_lang("en"); }
  QWidget window;
  Tray tray{QApplication::style()->standardIcon(QStyle::SP_ComputerIcon), &window, [] {}};
};

TEST_F(TickTest, TheToolTipCarriesTheFiguresAndSurvivesAFailure) {
  const std::string head = i18n::t("window_title") + "\n" + i18n::t("lbl_remaining") + " ";
  struct Case {
    history::Status st;
    std::string tip;
  } cases[] = {{status_of(125, "weekday", "normal"),
                head + "2 h 5 min (" + i18n::t("weekday") + ", " + i18n::t("mode_normal") + ")"},
               {status_of(0, "weekend", "fullscreen"),
                head + "0 min (" + i18n::t("weekend") + ", " + i18n::t("mode_fullscreen") + ")"}};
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
  EXPECT_EQ(tip, i18n::t("window_title") + "\n" + i18n::t("lbl_remaining") + " 5 Std. 27 Min. (" + i18n::t("weekday") +
                     ", " + i18n::t("mode_fullscreen") + ")");
  EXPECT_EQ(tip.find("weekday"), std::string::npos);
  EXPECT_EQ(tip.find("fullscreen"), std::string::npos);
  i18n::set_lang("en");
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
