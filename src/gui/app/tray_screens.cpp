// The screens the tray's start-up builds: the setup dialog, the main window and its tabs' part of
// the periodic tick. The sampler, the GNOME extension and the History tab's live refresh join the
// tick here once they exist.
#include <QApplication>
#include <QTabWidget>

#include "gui/app/tick_steps.h"
#include "gui/app/tray_main.h"
#include "gui/dialogs/setup_dialog.h"
#include "gui/style/style.h"
#include "gui/tabs/settings_tab.h"
#include "gui/tabs/status_tab.h"
#include "gui/window/main_window.h"

namespace hw::gui {

namespace {

constexpr int SETTINGS_TAB_INDEX = 1;

MainWindow* main_window(QWidget* w) { return qobject_cast<MainWindow*>(w); }

}  // namespace

TrayScreens tray_screens() {
  TrayScreens s;
  s.style = [] { return APP_STYLE(); };
  s.icon_path = [] { return ICON_PATH(); };
  s.run_setup = [](bool password_set, const QIcon& icon) -> std::optional<bool> {
    SetupDialog dialog(nullptr, password_set);
    dialog.setWindowIcon(icon);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.choice() == SetupDialog::REVIEW;
  };
  s.make_window = [](history::UsageDB& usage, history::AppUsageDB& apps) -> std::unique_ptr<QWidget> {
    return std::make_unique<MainWindow>(&usage, &apps);
  };
  s.force_quit = [](QWidget* w) {
    if (MainWindow* m = main_window(w)) m->force_quit();
  };
  // Through the window at every tick: a language change replaces the tabs.
  s.add_steps = [](TickSteps& steps, QWidget* w) {
    steps.add("status tab", [w] {
      if (MainWindow* m = main_window(w); m && m->status_tab()) m->status_tab()->refresh();
    });
    steps.add("settings tab", [w] {
      if (MainWindow* m = main_window(w); m && m->settings_tab()) m->settings_tab()->refresh_controls();
    });
  };
  s.open_settings = [](QWidget* w) {
    if (MainWindow* m = main_window(w); m && m->tabs()) m->tabs()->setCurrentIndex(SETTINGS_TAB_INDEX);
  };
  return s;
}

}  // namespace hw::gui
