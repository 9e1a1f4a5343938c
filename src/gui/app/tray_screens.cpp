// The screens the tray's start-up builds: the setup dialog, the main window and its tabs' part of
// the periodic tick, with the sampler and the GNOME extension. The History tab's live refresh joins the
// tick here once it exists.
#include <QApplication>
#include <QTabWidget>

#include "gui/app/tick_steps.h"
#include "gui/app/tray_main.h"
#include "gui/dialogs/setup_dialog.h"
#include "gui/style/style.h"
#include "gui/tabs/history_tab.h"
#include "gui/tabs/settings_tab.h"
#include "gui/tabs/status_tab.h"
#include "gui/window/main_window.h"
#include "foundation/platform.h"
#include "history/status.h"
#include "sampler/probes.h"
#include "sampler/sampler.h"

namespace hw::gui {

namespace {

constexpr int SETTINGS_TAB_INDEX = 1;

MainWindow* main_window(QWidget* w) { return qobject_cast<MainWindow*>(w); }

// Read at every sample, so that the Settings tab's switch takes effect at the next tick.
bool track_window_titles() {
  const history::Json cfg = history::load_config_raw();
  auto it = cfg.find("TRACK_WINDOW_TITLES");
  return it != cfg.end() && it->is_boolean() && it->get<bool>();
}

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
    steps.add("service state", [w] {
      if (MainWindow* m = main_window(w)) m->show_service_state(query_service().state);
    });
    steps.add("settings tab", [w] {
      if (MainWindow* m = main_window(w); m && m->settings_tab()) m->settings_tab()->refresh_controls();
    });
    // 10. The GNOME Shell extension, once per start (a no-op outside GNOME on Wayland).
    if (current_platform() == Platform::Linux) sampler::enable_gnome_extension();
    // 11. The sampler over the window's application store, which outlives every tab rebuild.
    MainWindow* m = main_window(w);
    if (m && m->app_usage_db()) {
      auto s = std::make_shared<sampler::Sampler>(*m->app_usage_db(), track_window_titles);
      steps.add("sampler", [s] { s->tick(); });
    }
    steps.add("history tab", [w] {
      if (MainWindow* m = main_window(w); m && m->history_tab()) m->history_tab()->refresh_live();
    });
  };
  s.open_settings = [](QWidget* w) {
    if (MainWindow* m = main_window(w); m && m->tabs()) m->tabs()->setCurrentIndex(SETTINGS_TAB_INDEX);
  };
  return s;
}

}  // namespace hw::gui
