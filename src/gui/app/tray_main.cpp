#include "gui/app/tray_main.h"

#include <fmt/format.h>

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>

#include "control/client.h"
#include "foundation/i18n.h"
#include "foundation/log.h"
#include "foundation/atomic_file.h"
#include "foundation/paths.h"
#include "foundation/platform.h"
#include "gui/app/desktop_notice.h"
#include "gui/app/pid_file.h"
#include "gui/app/single_instance.h"
#include "gui/app/tray.h"
#include "gui/widgets/qt_translations.h"
#include "history/app_usage_db.h"
#include "history/usage_db.h"

namespace hw::gui {

namespace {

// Step 5: whether setup must run, from the service's `status` reply. Unreachable service or an
// error reply: no setup, start-up goes on and each tab shows what it can.
std::optional<bool> setup_needed(const control::Json& reply, bool& password_set) {
  if (!reply.is_object() || !reply.value("ok", false)) return std::nullopt;
  const control::Json data = reply.contains("data") && reply["data"].is_object() ? reply["data"] : control::Json::object();
  password_set = data.contains("password_set") && data["password_set"].is_boolean() && data["password_set"].get<bool>();
  bool started = true;  // an absent value counts as started
  if (data.contains("enforcement_started") && data["enforcement_started"].is_boolean())
    started = data["enforcement_started"].get<bool>();
  return !password_set || !started;
}

// Every connection to the local server means: show the window. What it carries is not read.
void on_second_launch(QLocalServer* server, QWidget* window) {
  if (QLocalSocket* c = server->nextPendingConnection())
    QObject::connect(c, &QLocalSocket::disconnected, c, &QObject::deleteLater);
  show_window(window);
}

}  // namespace

bool _first_launch() {
  std::error_code ec;
  const std::filesystem::path marker = paths::get_user_data_dir() / LAUNCHED_MARKER;
  if (std::filesystem::exists(marker, ec)) return false;
  try {
    write_file_atomic(marker, "1", false);
  } catch (const std::exception& e) {
    // Not kept: the window opens again next time, which is the safe way to be wrong.
    notify(fmt::format("Cannot write {}: {}", marker.string(), e.what()));
  }
  return true;
}

bool _open_window_at_start(bool at_login, bool first_launch, bool setup_unfinished) {
  return !at_login || first_launch || setup_unfinished;
}

void apply_layout_direction(QApplication& app) {
  app.setLayoutDirection(i18n::is_rtl() ? Qt::RightToLeft : Qt::LeftToRight);
  install_qt_translations(i18n::get_lang());  // Qt's own dialog texts follow the same language
}

int run_tray(int argc, char** argv, const TrayScreens& screens) {
  // 1.
  QApplication app(argc, argv);

  // 2.
  auto [already_running, server] = claim_single_instance();
  if (already_running) return 0;

  // 3.
  app.setQuitOnLastWindowClosed(false);
  app.setStyleSheet(QString::fromStdString(screens.style()));
  apply_layout_direction(app);

  // 4.
  QIcon icon = _load_icon(app, screens.icon_path());
  app.setWindowIcon(icon);

  // 5.
  bool review = false;
  bool password_set = false;
  const std::optional<bool> unfinished = setup_needed(control::send_command("status"), password_set);
  if (unfinished.value_or(false)) {
    std::optional<bool> choice = screens.run_setup(password_set, icon);
    if (!choice) return 0;
    review = *choice;
    apply_layout_direction(app);  // the dialog may have switched the language
  }

  // 6.
  history::UsageDB usage_db;
  history::AppUsageDB app_db;
  std::unique_ptr<QWidget> window = screens.make_window(usage_db, app_db);
  QWidget* w = window.get();

  // 7.
  Tray tray(icon, w, [&screens, w] { screens.force_quit(w); });
  tray.icon()->show();

  // 8.
  if (server) {
    QLocalServer* s = server.get();
    QObject::connect(s, &QLocalServer::newConnection, &app, [s, w] { on_second_launch(s, w); });
    _write_pid_file();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [s] {
      s->close();
      _remove_pid_file();
    });
  }

  // 9. The notifier lives in the tray (built with it). 10 and 11 join through add_steps.
  // 12.
  screens.add_steps(tray.steps(), w);
  tray.start();

  // 13.
  tray.update_tray();

  // 14. At login the tray starts quietly once it has been set up: a window popping up at every
  // login is noise. A launch by hand, the first launch and an unfinished setup open it.
  const bool at_login = qEnvironmentVariableIsSet(AUTOSTART_ENV);
  const bool first = _first_launch();
  if (_open_window_at_start(at_login, first, unfinished.value_or(false))) {
    show_window(w);
    if (review) screens.open_settings(w);
  } else if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // No tray to sit in: say that it runs and how to reach it, or the user never learns.
    desktop_delivery(nullptr)(QString::fromStdString(i18n::t("window_title")),
                              QString::fromStdString(i18n::t("tray_running_no_tray")));
  }

  // 15.
  int rc = app.exec();
  tray.timer().stop();
  return rc;
}

}  // namespace hw::gui
