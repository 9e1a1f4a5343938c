#pragma once
// The tray application's start-up, in its fixed order: single instance, style and direction,
// the service's status (and the first-launch setup when it is unfinished), the stores and the
// main window, the tray icon, the second-launch handler and the pid file, the notifier, the
// periodic tick, and finally the window and the event loop.
#include <QIcon>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QApplication;
class QWidget;

namespace hw::history {
class UsageDB;
class AppUsageDB;
}  // namespace hw::history

namespace hw::gui {

class TickSteps;

// What start-up needs of the screens, which live in the window, dialog and tab folders. The real
// set comes from tray_screens(); the steps a later part of the tray adds (the sampler, the GNOME
// extension, the History tab's live refresh) join through add_steps and after_tray.
struct TrayScreens {
  // The first-launch setup, modal. None: not accepted. Otherwise true when the user chose to
  // review the settings first.
  std::function<std::optional<bool>(bool password_set, const QIcon& icon)> run_setup;
  // The main window over both stores (owned by the caller).
  std::function<std::unique_ptr<QWidget>(history::UsageDB&, history::AppUsageDB&)> make_window;
  // Sets the window's force-quit flag and closes it.
  std::function<void(QWidget*)> force_quit;
  // Appends the tick's screen steps; they must reach the tabs through the window at each call,
  // since a language change rebuilds the tabs.
  std::function<void(TickSteps&, QWidget*)> add_steps;
  // Makes the Settings tab current.
  std::function<void(QWidget*)> open_settings;
  // The stylesheet (APP_STYLE) and the icon file (ICON_PATH).
  std::function<std::string()> style;
  std::function<std::filesystem::path()> icon_path;
};

TrayScreens tray_screens();

// Set in the environment of the launch at login (the autostart entry).
inline constexpr const char* AUTOSTART_ENV = "HOURWARDEN_AUTOSTART";
// The file in the user's data directory that says the tray has been launched before.
inline constexpr const char* LAUNCHED_MARKER = "tray-launched";

// True on the first launch for this user (and marks it); false ever after.
bool _first_launch();
// Whether start-up shows the window: always when launched by hand; at login only on the first
// launch or while setup is unfinished.
bool _open_window_at_start(bool at_login, bool first_launch, bool setup_unfinished);

// `main` of the tray: returns the process exit status (0 when another tray runs or the setup was
// not accepted, else the event loop's).
int run_tray(int argc, char** argv, const TrayScreens& screens);

// The layout direction and Qt's own translations of the active language.
void apply_layout_direction(QApplication& app);

}  // namespace hw::gui
