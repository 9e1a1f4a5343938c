// Renders every window and tab of the tray, in English and in Arabic, into PNG files: the setup
// dialog of a fresh install, the main window on each of its tabs, and the tray menu. The service's
// part is played by a real control server on a free loopback port over a temporary install.
// Usage: hw_gui_screenshots OUT_DIR (run on an X server; scripts/screenshots.sh starts Xvfb).
//        hw_gui_screenshots --serve INSTALL_DIR PORT_FILE: only the control server over INSTALL_DIR,
//        with a password set and enforcement started, until ended (bench/tray_idle.sh).
#include <QApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTabWidget>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "control/client.h"
#include "control/server.h"
#include "foundation/config.h"
#include "foundation/i18n.h"
#include "foundation/paths.h"
#include "gui/app/tray.h"
#include "gui/app/tray_main.h"
#include "gui/dialogs/setup_dialog.h"
#include "gui/style/style.h"
#include "gui/window/main_window.h"
#include "cloud/device.h"
#include "foundation/json_text.h"
#include "history/app_usage_db.h"
#include "history/dns_stats_db.h"
#include "history/status.h"
#include "history/usage_db.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using hw::json::Json;

void settle(int ms = 400) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool save(QWidget* w, const fs::path& file) {
  settle();
  bool ok = w->grab().save(QString::fromStdString(file.string()), "PNG");
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", file.c_str());
  return ok;
}

std::string day_iso(int days_ago) {
  QDate d = QDate::currentDate().addDays(-days_ago);
  return d.toString(Qt::ISODate).toStdString();
}

// Two weeks of a machine in use: daily totals with their limits, today's applications and window
// titles, the day's domain counts, a blocklist with the redirect on record, and a linked account.
void seed_history(const fs::path& install, hw::history::UsageDB& usage, hw::history::AppUsageDB& apps) {
  const int minutes[14] = {212, 95, 180, 240, 130, 300, 205, 160, 175, 270, 60, 190, 225, 150};
  for (int ago = 13; ago >= 0; --ago) {
    QDate d = QDate::currentDate().addDays(-ago);
    bool weekend = d.dayOfWeek() >= 6;
    long long limit = weekend ? 300 * 60 : 240 * 60;
    usage.record(day_iso(ago), minutes[ago] * 60LL + 17, limit, weekend ? "weekend" : "weekday");
  }
  struct App {
    const char* name;
    const char* exe;
    double seconds;
  };
  const App today[] = {{"firefox-esr", "/usr/lib/firefox-esr/firefox-esr", 4260},
                       {"code", "/usr/share/code/code", 2710},
                       {"gnome-terminal-server", "/usr/libexec/gnome-terminal-server", 1385},
                       {"thunderbird", "/usr/lib/thunderbird/thunderbird", 640},
                       {"vlc", "/usr/bin/vlc", 355}};
  for (const App& a : today) apps.bump_app(day_iso(0), a.name, std::string(a.exe), a.seconds);
  apps.bump_window(day_iso(0), "firefox-esr", "Hourwarden: documentation", 1900);
  apps.bump_window(day_iso(0), "firefox-esr", "Inbox", 1300);
  apps.bump_window(day_iso(0), "firefox-esr", "Weather forecast", 1060);

  hw::history::DnsStatsDB stats(install / hw::history::DNS_STATS_DB_NAME);
  stats.bump(day_iso(0), {{{"wikipedia.org", false}, 412},
                          {{"example-news.com", false}, 268},
                          {{"doubleclick.net", true}, 231},
                          {{"videosite.example", true}, 120},
                          {{"videosite.example", false}, 14},
                          {{"debian.org", false}, 97},
                          {{"fonts.example.net", false}, 55}});
  // The redirect as the service records it on Linux with systemd-resolved.
  hw::json::Json state = {{"platform", "linux"}, {"primary", "127.0.0.1"}, {"links", {{"eth0", {"192.168.1.1"}}}}};
  std::FILE* f = std::fopen((install / "dns_state.json").c_str(), "w");
  if (f) {
    std::string text = state.dump(4);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  hw::cloud::save_device({{"token", "screenshot-token"},
                          {"base_url", "https://corvane.example"},
                          {"device_id", 41},
                          {"name", "study-laptop"},
                          {"accept_remote_unlock", true},
                          {"reporter_token", hw::cloud::new_reporter_token()}});
}

int serve(const fs::path& install, const fs::path& port_file) {
  hw::paths::set_base_dir_for_tests(install);
  hw::control::ControlServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  hw::control::ControlServer server({}, {}, o);
  server.start();
  if (!server.running()) return 1;
  hw::control::send_command("set_password", "", Json{{"new_password", "bench"}}, 15.0, server.port());
  hw::control::send_command("start_enforcement", "bench", std::nullopt, 15.0, server.port());
  {
    fs::path tmp = port_file.string() + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return 1;
    std::fprintf(f, "%d\n", server.port());
    std::fclose(f);
    fs::rename(tmp, port_file);
  }
  for (;;) ::pause();  // until a signal ends the process
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve") return serve(argv[2], argv[3]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  fs::path out = fs::absolute(argv[1]);
  fs::create_directories(out);

  hw::test::TempDir root;
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  fs::create_directories(root / "home");
  fs::create_directories(root / "install");
  hw::paths::set_base_dir_for_tests(root / "install");

  hw::control::ControlServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  hw::control::ControlServer server({}, {}, o);
  server.start();
  if (!server.running()) return 1;
  ::setenv("HOURWARDEN_CONTROL_PORT", std::to_string(server.port()).c_str(), 1);
  hw::config::init_constants();

  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  app.setStyleSheet(QString::fromStdString(hw::gui::APP_STYLE()));
  QIcon icon = hw::gui::_load_icon(app, hw::gui::ICON_PATH());
  app.setWindowIcon(icon);

  bool ok = true;
  const char* langs[] = {"en", "ar"};
  // The fresh install first: no password yet, as the setup dialog meets it.
  for (const char* lang : langs) {
    hw::i18n::set_lang(lang);
    hw::gui::apply_layout_direction(app);
    hw::gui::SetupDialog dialog(nullptr, false);
    dialog.show();
    ok &= save(&dialog, out / ("setup_" + std::string(lang) + ".png"));
    dialog.reject();
  }

  // Then a machine in use: password set, enforcement started, a little of the day spent.
  hw::control::send_command("set_password", "", Json{{"new_password", "screenshots"}});
  hw::control::send_command("start_enforcement", "screenshots");
  hw::history::UsageDB usage(root / "install" / "usage_history.db");
  hw::history::AppUsageDB apps(root / "data" / "app_usage.db");
  {
    hw::json::Json cfg = hw::history::load_config_raw();
    cfg["DNS_BLOCKLIST"] = {"*.doubleclick.net", "videosite.example", "re:^ads\\..*"};
    cfg["DNS_STATS"] = true;
    cfg["TRACK_WINDOW_TITLES"] = true;
    hw::control::send_command("save_config", "screenshots", Json{{"config", cfg}});
  }
  seed_history(root / "install", usage, apps);
  const char* tab_names[] = {"status", "settings", "dns", "history", "cloud"};
  for (const char* lang : langs) {
    hw::i18n::set_lang(lang);
    hw::gui::apply_layout_direction(app);
    hw::gui::MainWindow window(&usage, &apps);
    window.show();
    for (int i = 0; i < window.tabs()->count() && i < 5; ++i) {
      window.tabs()->setCurrentIndex(i);
      ok &= save(&window, out / ("window_" + std::string(lang) + "_" + tab_names[i] + ".png"));
      // A tab taller than the window also once scrolled to its end (the DNS tab's domain counts,
      // the History tab's buttons).
      if (auto* area = qobject_cast<QScrollArea*>(window.tabs()->currentWidget());
          area && area->verticalScrollBar()->maximum() > 0) {
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        ok &= save(&window, out / ("window_" + std::string(lang) + "_" + tab_names[i] + "_end.png"));
        area->verticalScrollBar()->setValue(0);
      }
    }
    hw::gui::Tray tray(icon, &window, [] {});
    tray.menu()->popup(QPoint(40, 40));
    ok &= save(tray.menu(), out / ("tray_menu_" + std::string(lang) + ".png"));
    tray.menu()->hide();
    window.force_quit();
  }
  server.stop();
  return ok ? 0 : 1;
}
