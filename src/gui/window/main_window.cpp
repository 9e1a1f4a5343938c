#include "gui/window/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QScrollArea>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>

#include "foundation/i18n.h"
#include "foundation/version.h"
#include "sampler/probes.h"
#include "gui/tabs/status_tab.h"
#include "gui/widgets/layout.h"
#include "gui/widgets/qt_translations.h"
#include "gui/widgets/text.h"

namespace hw::gui {

MainWindow::MainWindow(history::UsageDB* usage_db, history::AppUsageDB* app_usage_db, QWidget* parent)
    : QMainWindow(parent),
      usage_db_(usage_db),
      app_usage_db_(app_usage_db),
      tray_probe_([] { return QSystemTrayIcon::isSystemTrayAvailable(); }) {
  setObjectName("mainWindow");
  resize(820, 640);
  _build_tabs(0);
}

void MainWindow::_build_tabs(int index) {
  setWindowTitle(tr_key("window_title"));
  auto* tabs = new QTabWidget;
  tabs->setObjectName("tabs");
  tabs->setDocumentMode(true);

  // Every text and value is read while a tab is built, which is why a language change rebuilds.
  auto* status = new StatusTab;
  // The callbacks reach the tabs through the window at the time of the call: a rebuild replaces them.
  auto* settings = new SettingsTab(
      [this] {
        if (status_tab_) status_tab_->refresh();
      },
      [this] { retranslate(); });
  // The sampler's probes say why per-application time cannot be seen on this desktop, if so.
  auto* history = new HistoryTab(usage_db_, app_usage_db_, [] { return sampler::unavailable_reason(); });
  auto* dns = new DnsTab;
  auto* cloud = new CloudTab;

  tabs->addTab(_scrollable(status), tr_key("tab_status"));
  tabs->addTab(_scrollable(settings), tr_key("tab_settings"));
  tabs->addTab(_scrollable(dns), tr_key("tab_dns"));
  tabs->addTab(_scrollable(history), tr_key("tab_history"));
  tabs->addTab(_scrollable(cloud), tr_key("tab_cloud"));

  status_tab_ = status;
  settings_tab_ = settings;
  dns_tab_ = dns;
  history_tab_ = history;
  cloud_tab_ = cloud;
  // The Status and Cloud tabs asked the service themselves while they were built.
  show_service_state(query_service().state);

  // The previous tab widget goes once control returns to the event loop.
  if (QWidget* old = takeCentralWidget()) {
    old->hide();
    old->deleteLater();
  }
  tabs_ = tabs;
  setCentralWidget(tabs);

  if (!version_label_) {
    version_label_ = new QLabel(QString("v%1").arg(APP_VERSION));
    version_label_->setObjectName("appVersion");
    version_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusBar()->setSizeGripEnabled(false);
    statusBar()->addPermanentWidget(version_label_);
  }
  tabs->setCurrentIndex(index);
}

void MainWindow::retranslate() { QTimer::singleShot(0, this, [this] { _rebuild(); }); }

void MainWindow::_rebuild() {
  const int index = tabs_ ? tabs_->currentIndex() : 0;
  QApplication::setLayoutDirection(i18n::is_rtl() ? Qt::RightToLeft : Qt::LeftToRight);
  install_qt_translations(i18n::get_lang());
  _build_tabs(std::max(0, index));
}

bool MainWindow::force_quit() {
  force_quit_ = true;
  return close();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (force_quit_ || !tray_probe_ || !tray_probe_()) {
    event->accept();
    return;
  }
  // Enforcement, the tick and the sampling go on from the tray.
  event->ignore();
  hide();
}

void MainWindow::show_service_state(ServiceState state) {
  if (status_tab_) status_tab_->set_service_state(state);
  if (settings_tab_) settings_tab_->set_service_state(state);
  if (dns_tab_) dns_tab_->set_service_state(state);
  if (history_tab_) history_tab_->set_service_state(state);
  if (cloud_tab_) cloud_tab_->set_service_state(state);
}

}  // namespace hw::gui
