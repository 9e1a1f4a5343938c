// The main window: tab order and titles, the version label, the language rebuild (right-to-left
// included), and closing into the tray.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>

#include "foundation/i18n.h"
#include "foundation/version.h"
#include "gui/tabs/settings_tab.h"
#include "gui/tabs/status_tab.h"
#include "gui/widgets/text.h"
#include "gui/window/main_window.h"
#include "gui_support.h"
#include "history/usage_db.h"

namespace hw::gui {
namespace {

class MainWindowTest : public hw::test::GuiServerTest {
 protected:
  void SetUp() override {
    GuiServerTest::SetUp();
    i18n::set_lang("en");
    QApplication::setLayoutDirection(Qt::LeftToRight);
    db_ = std::make_unique<history::UsageDB>(dir() / "usage_history.db");
    window_ = std::make_unique<MainWindow>(db_.get(), nullptr);
  }
  void TearDown() override {
    window_.reset();
    i18n::set_lang("en");
    QApplication::setLayoutDirection(Qt::LeftToRight);
    GuiServerTest::TearDown();
  }
  // Asks for a rebuild and lets the event loop run it.
  void rebuild_in(const char* lang) {
    i18n::set_lang(lang);
    QTabWidget* before = window_->tabs();
    window_->retranslate();
    ASSERT_TRUE(hw::test::wait_until([&] { return window_->tabs() != before; }));
    QTest::qWait(20);
  }
  QStringList titles() const {
    QStringList out;
    for (int i = 0; i < window_->tabs()->count(); ++i) out << window_->tabs()->tabText(i);
    return out;
  }
  QStringList expected_titles() const {
    QStringList out;
    for (const char* k : {"tab_status", "tab_settings", "tab_dns", "tab_history", "tab_cloud"}) out << tr_key(k);
    return out;
  }

  std::unique_ptr<history::UsageDB> db_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowTest, TabsInOrderAndOneVersionLabel) {
  EXPECT_EQ(window_->size(), QSize(820, 640));
  EXPECT_EQ(window_->windowTitle(), tr_key("window_title"));
  EXPECT_EQ(titles(), expected_titles());
  EXPECT_EQ(window_->tabs()->currentIndex(), 0);
  EXPECT_TRUE(window_->tabs()->documentMode());
  EXPECT_EQ(window_->tabs()->objectName(), "tabs");
  // Each tab sits in a scroll wrapper, the Status tab first.
  EXPECT_TRUE(window_->tabs()->widget(0)->isAncestorOf(window_->status_tab()));
  EXPECT_TRUE(window_->tabs()->widget(2)->isAncestorOf(window_->dns_tab()));
  EXPECT_TRUE(window_->tabs()->widget(3)->isAncestorOf(window_->history_tab()));
  EXPECT_TRUE(window_->tabs()->widget(4)->isAncestorOf(window_->cloud_tab()));
  EXPECT_EQ(window_->history_tab()->objectName(), "historyTab");
  EXPECT_EQ(window_->cloud_tab()->objectName(), "cloudTab");
  EXPECT_EQ(window_->dns_tab()->objectName(), "dnsTab");

  auto labels = window_->statusBar()->findChildren<QLabel*>("appVersion");
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels[0]->text(), QString("v%1").arg(APP_VERSION));
  EXPECT_TRUE(labels[0]->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_FALSE(window_->statusBar()->isSizeGripEnabled());
}

TEST_F(MainWindowTest, RetranslateReplacesEveryTabAndKeepsStoresAndPlace) {
  window_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  window_->tabs()->setCurrentIndex(1);
  QPointer<QTabWidget> old_tabs = window_->tabs();
  QPointer<StatusTab> old_status = window_->status_tab();
  QPointer<CloudTab> old_cloud = window_->cloud_tab();

  rebuild_in("de");
  EXPECT_EQ(titles(), expected_titles());
  EXPECT_NE(titles()[1], "Settings");  // really German now
  EXPECT_EQ(window_->tabs()->currentIndex(), 1);
  EXPECT_TRUE(old_tabs.isNull());
  EXPECT_TRUE(old_status.isNull());
  EXPECT_TRUE(old_cloud.isNull());
  EXPECT_EQ(window_->usage_db(), db_.get());

  // A second change rebuilds again; still one version label.
  QPointer<StatusTab> second = window_->status_tab();
  rebuild_in("fr");
  EXPECT_TRUE(second.isNull());
  EXPECT_EQ(titles(), expected_titles());
  EXPECT_EQ(window_->statusBar()->findChildren<QLabel*>("appVersion").size(), 1);
  EXPECT_EQ(window_->tabs()->currentIndex(), 1);
  EXPECT_EQ(QApplication::layoutDirection(), Qt::LeftToRight);
}

TEST_F(MainWindowTest, LanguagePickOnTheSettingsTabRebuildsTheWindow) {
  window_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  window_->tabs()->setCurrentIndex(1);
  QPointer<SettingsTab> old_settings = window_->settings_tab();
  QTabWidget* before = window_->tabs();
  QComboBox* box = window_->settings_tab()->lang_box;
  const int ar = box->findData("ar");
  ASSERT_GE(ar, 0);
  box->setCurrentIndex(ar);
  ASSERT_TRUE(hw::test::wait_until([&] { return window_->tabs() != before; }));
  QTest::qWait(20);
  EXPECT_EQ(i18n::get_lang(), "ar");
  EXPECT_TRUE(old_settings.isNull());
  EXPECT_EQ(window_->tabs()->currentIndex(), 1);
  EXPECT_EQ(titles(), expected_titles());
  EXPECT_EQ(QApplication::layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(window_->statusBar()->findChildren<QLabel*>("appVersion").size(), 1);
  EXPECT_EQ(window_->settings_tab()->lang_box->currentData().toString(), "ar");
}

TEST_F(MainWindowTest, ArabicMirrorsTheWindow) {
  window_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  auto refresh_x = [&] {
    auto* b = window_->status_tab()->findChild<QPushButton*>("refreshButton");
    EXPECT_NE(b, nullptr);
    return std::pair{b->mapTo(window_.get(), QPoint(0, 0)).x(), b->width()};
  };
  QTest::qWait(20);
  const auto [ltr_x, w] = refresh_x();
  EXPECT_GT(ltr_x, window_->width() / 2);  // after a stretch: the trailing (right) edge

  rebuild_in("ar");
  EXPECT_EQ(QApplication::layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(window_->layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(titles(), expected_titles());
  const auto [rtl_x, w2] = refresh_x();
  EXPECT_EQ(w2, w);
  EXPECT_NEAR(rtl_x, window_->width() - ltr_x - w, 2);

  rebuild_in("en");
  EXPECT_EQ(QApplication::layoutDirection(), Qt::LeftToRight);
  EXPECT_NEAR(refresh_x().first, ltr_x, 2);
}

TEST_F(MainWindowTest, CloseHidesIntoTheTrayUnlessForced) {
  struct Case {
    const char* name;
    bool tray;
    bool force;
    bool accepted;
  };
  const Case cases[] = {
      {"tray present: hides", true, false, false},
      {"tray present, Quit: closes", true, true, true},
      {"no tray: closes", false, false, true},
  };
  for (const auto& c : cases) {
    window_ = std::make_unique<MainWindow>(db_.get(), nullptr);
    window_->set_tray_probe([&] { return c.tray; });
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    bool closed = false;
    if (c.force) {
      closed = window_->force_quit();
      EXPECT_TRUE(window_->force_quit_requested());
    } else {
      closed = window_->close();
    }
    EXPECT_EQ(closed, c.accepted) << c.name;
    EXPECT_FALSE(window_->isVisible()) << c.name;  // hidden either way
    // A hidden window keeps its tabs alive for the tray's tick.
    EXPECT_NE(window_->status_tab(), nullptr) << c.name;
  }
}

TEST_F(MainWindowTest, EveryTabSaysWhenTheServiceIsNotRunning) {
  struct TabCase {
    const char* name;
    std::function<QWidget*()> tab;
    std::vector<const char*> greyed;  // buttons that need the service
  };
  const std::vector<TabCase> tabs = {
      {"status", [&] { return window_->status_tab(); }, {"startButton"}},
      {"settings", [&] { return window_->settings_tab(); }, {"btn_save", "btn_svc_start", "btn_svc_stop", "btn_pw"}},
      {"dns", [&] { return window_->dns_tab(); }, {"dnsEnable", "dnsDisable"}},
      {"history", [&] { return window_->history_tab(); }, {}},
      {"cloud", [&] { return window_->cloud_tab(); }, {"cloudLinkButton", "cloudUnlinkButton"}},
  };
  const auto notice_of = [](QWidget* tab) { return tab->findChild<QLabel*>("serviceNotice"); };
  window_->show();
  for (const auto& t : tabs) {
    QLabel* n = notice_of(t.tab());
    ASSERT_NE(n, nullptr) << t.name;
    EXPECT_TRUE(n->isHidden()) << t.name << ": the service answers";
  }

  stop_server();
  window_->show_service_state(query_service().state);
  for (const auto& t : tabs) {
    QLabel* n = notice_of(t.tab());
    EXPECT_FALSE(n->isHidden()) << t.name;
    EXPECT_EQ(n->text(), "The Hourwarden service is not running; rules are not enforced") << t.name;
    for (const char* b : t.greyed) {
      auto* button = t.tab()->findChild<QPushButton*>(b);
      ASSERT_NE(button, nullptr) << t.name << " " << b;
      EXPECT_FALSE(button->isEnabled()) << t.name << " " << b;
    }
  }
  // A rebuild (a language change) built with the service still down says it at once, in the new
  // language.
  rebuild_in("de");
  for (const auto& t : tabs) {
    QLabel* n = notice_of(t.tab());
    EXPECT_FALSE(n->isHidden()) << t.name;
    EXPECT_EQ(n->text().toStdString(), i18n::t("service_not_running")) << t.name;
  }
  EXPECT_EQ(window_->cloud_tab()->status_label->text().toStdString(), i18n::t("status_service_down"));
}


}  // namespace
}  // namespace hw::gui
