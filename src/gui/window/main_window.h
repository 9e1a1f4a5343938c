#pragma once
// The tray's one window: five tabs in a fixed order, the version in the status bar, a complete
// rebuild on a language change, and a close button that hides into the tray.
#include <QMainWindow>
#include <QPointer>
#include <functional>

#include "gui/tabs/cloud_tab.h"
#include "gui/tabs/dns_tab.h"
#include "gui/tabs/history_tab.h"
#include "gui/tabs/settings_tab.h"
#include "gui/tabs/status_tab.h"

class QCloseEvent;
class QLabel;
class QTabWidget;

namespace hw::history {
class UsageDB;
class AppUsageDB;
}  // namespace hw::history

namespace hw::gui {

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // The stores are not owned; they outlive the window and survive every rebuild.
  MainWindow(history::UsageDB* usage_db, history::AppUsageDB* app_usage_db, QWidget* parent = nullptr);

  // Rebuilds the tabs in the active language, on the next turn of the event loop: the request
  // comes from a language box that the rebuild destroys.
  void retranslate();
  // Closes for good (the tray menu's Quit); returns whether the window closed.
  bool force_quit();
  bool force_quit_requested() const { return force_quit_; }

  // The current tabs. A rebuild replaces them all: callers fetch them at the time of each use.
  QTabWidget* tabs() const { return tabs_; }
  StatusTab* status_tab() const { return status_tab_; }
  SettingsTab* settings_tab() const { return settings_tab_; }
  DnsTab* dns_tab() const { return dns_tab_; }
  HistoryTab* history_tab() const { return history_tab_; }
  CloudTab* cloud_tab() const { return cloud_tab_; }

  // Tells every tab whether the service answers (the tray's tick asks it each time).
  void show_service_state(ServiceState state);

  history::UsageDB* usage_db() const { return usage_db_; }
  history::AppUsageDB* app_usage_db() const { return app_usage_db_; }

  // Whether the desktop offers a system tray to hide into (the real probe by default).
  void set_tray_probe(std::function<bool()> probe) { tray_probe_ = std::move(probe); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _build_tabs(int index = 0);
  void _rebuild();

  history::UsageDB* usage_db_;
  history::AppUsageDB* app_usage_db_;
  bool force_quit_ = false;
  std::function<bool()> tray_probe_;

  QTabWidget* tabs_ = nullptr;
  QPointer<StatusTab> status_tab_;
  QPointer<SettingsTab> settings_tab_;
  QPointer<DnsTab> dns_tab_;
  QPointer<HistoryTab> history_tab_;
  QPointer<CloudTab> cloud_tab_;
  QLabel* version_label_ = nullptr;
};

}  // namespace hw::gui
