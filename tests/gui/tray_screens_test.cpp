// The screens as the tray's start-up wires them: the tick reaches the tabs the window holds at the
// moment of the tick, also after a language change has rebuilt them; Review opens on Settings;
// Quit closes the window for good.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QPushButton>
#include <QDate>
#include <QTabWidget>
#include <QTableWidget>

#include <functional>
#include <memory>

#include "foundation/config.h"
#include "foundation/i18n.h"
#include "foundation/paths.h"
#include "gui/app/tick_steps.h"
#include "gui/app/tray_main.h"
#include "gui/tabs/app_breakdown.h"
#include "gui/tabs/history_tab.h"
#include "gui/tabs/settings_tab.h"
#include "gui/tabs/status_tab.h"
#include "gui/window/main_window.h"
#include "history/app_usage_db.h"
#include "history/usage_db.h"
#include "support/temp_dir.h"

namespace hw::gui {
namespace {

bool pump_until(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

struct ScreensTest : ::testing::Test {
  void SetUp() override {
    paths::set_base_dir_for_tests(install.path());
    i18n::set_lang("en");
    QApplication::setLayoutDirection(Qt::LeftToRight);
    set_started(true);
    window = screens.make_window(usage, apps);
    main = qobject_cast<MainWindow*>(window.get());
    ASSERT_TRUE(main);
    screens.add_steps(steps, window.get());
  }
  void TearDown() override {
    i18n::set_lang("en");
    QApplication::setLayoutDirection(Qt::LeftToRight);
  }
  void set_started(bool started) {
    config::write_config(json::Json{{config::ENFORCEMENT_STARTED, started}}, config::config_path());
  }
  // Whether the settings tab shows Pause and Resume (enforcement started), as its tick leaves it.
  static bool shows_pause(SettingsTab* tab) { return !tab->findChild<QPushButton*>("btn_svc_stop")->isHidden(); }

  test::TempDir install;
  history::UsageDB usage{install / "usage_history.db"};
  history::AppUsageDB apps{install / "app_usage.db"};
  TrayScreens screens = tray_screens();
  TickSteps steps;
  std::unique_ptr<QWidget> window;
  MainWindow* main = nullptr;
};

TEST_F(ScreensTest, TheTickReachesTheTabsOfTheMomentAlsoAfterALanguageChange) {
  EXPECT_EQ(steps.names(), (std::vector<std::string>{"status tab", "service state", "settings tab", "sampler", "history tab"}));
  QPointer<SettingsTab> old_settings = main->settings_tab();
  QPointer<StatusTab> old_status = main->status_tab();
  ASSERT_TRUE(shows_pause(old_settings));
  set_started(false);
  EXPECT_TRUE(steps.run().empty());
  EXPECT_FALSE(shows_pause(old_settings));
  EXPECT_FALSE(old_status->findChild<QWidget*>("notStartedRow")->isHidden());

  // A language change rebuilds every tab; the old ones go away.
  i18n::set_lang("ar");
  main->retranslate();
  ASSERT_TRUE(pump_until([&] { return old_settings.isNull() && old_status.isNull(); }));
  EXPECT_EQ(QApplication::layoutDirection(), Qt::RightToLeft);

  set_started(true);
  EXPECT_TRUE(steps.run().empty());
  EXPECT_TRUE(shows_pause(main->settings_tab()));
  EXPECT_TRUE(main->status_tab()->findChild<QWidget*>("notStartedRow")->isHidden());
  set_started(false);
  steps.run();
  EXPECT_FALSE(shows_pause(main->settings_tab()));

  // The History tab of the moment shows what was sampled since the last tick.
  const std::string today = QDate::currentDate().toString(Qt::ISODate).toStdString();
  apps.bump_app(today, "editor", std::string("/usr/bin/editor"), 10);
  EXPECT_TRUE(steps.run().empty());
  QTableWidget* table = main->history_tab()->breakdown->apps_table;
  ASSERT_EQ(table->rowCount(), 1);
  EXPECT_EQ(table->item(0, 0)->text(), "editor");
}

TEST_F(ScreensTest, ReviewOpensOnSettingsAndQuitClosesForGood) {
  main->show();
  ASSERT_TRUE(pump_until([&] { return main->isVisible(); }));
  EXPECT_EQ(main->tabs()->currentIndex(), 0);
  screens.open_settings(window.get());
  EXPECT_EQ(main->tabs()->currentIndex(), 1);
  EXPECT_EQ(main->tabs()->currentWidget()->findChild<SettingsTab*>(), main->settings_tab());

  screens.force_quit(window.get());
  EXPECT_TRUE(main->force_quit_requested());
  EXPECT_TRUE(pump_until([&] { return !main->isVisible(); }));
}

}  // namespace
}  // namespace hw::gui
