// Renders every window and tab of the tray into PNG files: the setup dialog of a fresh install, the
// main window on each of its tabs, and the tray menu, in English and Arabic or in the languages
// HW_SHOT_LANGS names ("en de ja", or "all"). The service's part is played by a real control server
// on a free loopback port over a temporary install.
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
#include <optional>
#include <string>
#include <vector>

#include "control/client.h"
#include "control/server.h"
#include "foundation/config.h"
#include "foundation/i18n.h"
#include "foundation/paths.h"
#include "gui/app/tray.h"
#include "gui/app/tray_main.h"
#include "gui/dialogs/setup_dialog.h"
#include "gui/style/style.h"
#include "gui/widgets/widgets.h"
#include "gui/window/main_window.h"
#include "foundation/json_text.h"
#include "history/app_usage_db.h"
#include "history/status.h"
#include "gui/tabs/status_tab.h"
#include "support/fake_clock.h"
#include "history/usage_db.h"
#include "support/temp_dir.h"
#include "tray_scene.h"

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

// The languages to render: HW_SHOT_LANGS split at spaces or commas, "all" for every supported one;
// English and Arabic (what the README shows) when unset. An unknown code is an error, not a skip.
std::optional<std::vector<std::string>> shot_langs() {
  const char* env = std::getenv("HW_SHOT_LANGS");
  std::vector<std::string> out;
  if (!env || !*env) return std::vector<std::string>{"en", "ar"};
  std::string word;
  auto flush = [&]() -> bool {
    if (word.empty()) return true;
    if (word == "all") {
      for (const auto& [code, name] : hw::i18n::SUPPORTED_LANGS()) out.push_back(code);
    } else {
      bool known = false;
      for (const auto& [code, name] : hw::i18n::SUPPORTED_LANGS()) known |= code == word;
      if (!known) {
        std::fprintf(stderr, "HW_SHOT_LANGS: unknown language '%s'\n", word.c_str());
        return false;
      }
      out.push_back(word);
    }
    word.clear();
    return true;
  };
  for (const char* c = env;; ++c) {
    if (*c == '\0' || *c == ' ' || *c == ',' || *c == '\t') {
      if (!flush()) return std::nullopt;
      if (*c == '\0') break;
    } else {
      word += *c;
    }
  }
  return out;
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

  const std::optional<std::vector<std::string>> langs = shot_langs();
  if (!langs) return 2;
  bool ok = true;
  // The fresh install first: no password yet, as the setup dialog meets it.
  for (const std::string& lang : *langs) {
    hw::i18n::set_lang(lang);
    hw::gui::apply_layout_direction(app);
    hw::gui::SetupDialog dialog(nullptr, false);
    dialog.show();
    ok &= save(&dialog, out / ("setup_" + lang + ".png"));
    dialog.reject();
    // The tray's boxes: a refusal from the service and a question with two answers.
    const auto failed = hw::gui::build_message_box(nullptr, QMessageBox::Warning, hw::gui::tr_key("msg_title_failed"),
                                                   hw::gui::service_error_text("invalid password"));
    failed->show();
    ok &= save(failed.get(), out / ("message_failed_" + lang + ".png"));
    const auto question =
        hw::gui::build_message_box(nullptr, QMessageBox::Question, hw::gui::tr_key("tab_dns"),
                                   hw::gui::tr_key("dns_disable_confirm"), QMessageBox::Yes | QMessageBox::No,
                                   QMessageBox::No);
    question->show();
    ok &= save(question.get(), out / ("message_question_" + lang + ".png"));
  }

  // Then a machine in use: password set, enforcement started, a little of the day spent.
  hw::control::send_command("set_password", "", Json{{"new_password", "screenshots"}});
  hw::control::send_command("start_enforcement", "screenshots");
  hw::history::UsageDB usage(root / "install" / "usage_history.db");
  hw::history::AppUsageDB apps(root / "data" / "app_usage.db");
  {
    const Json cfg = hw::test::scene::used_config(hw::history::load_config_raw());
    hw::control::send_command("save_config", "screenshots", Json{{"config", cfg}});
  }
  hw::test::scene::seed_history(root / "install", usage, apps);
  const char* tab_names[] = {"status", "settings", "dns", "history", "cloud"};
  for (const std::string& lang : *langs) {
    hw::i18n::set_lang(lang);
    hw::gui::apply_layout_direction(app);
    hw::gui::MainWindow window(&usage, &apps);
    window.show();
    for (int i = 0; i < window.tabs()->count() && i < 5; ++i) {
      window.tabs()->setCurrentIndex(i);
      ok &= save(&window, out / ("window_" + lang + "_" + tab_names[i] + ".png"));
      // A tab taller than the window also once scrolled to its end (the DNS tab's domain counts,
      // the History tab's buttons).
      if (auto* area = qobject_cast<QScrollArea*>(window.tabs()->currentWidget());
          area && area->verticalScrollBar()->maximum() > 0) {
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        ok &= save(&window, out / ("window_" + lang + "_" + tab_names[i] + "_end.png"));
        area->verticalScrollBar()->setValue(0);
      }
    }
    hw::gui::Tray tray(icon, &window, [] {});
    tray.menu()->popup(QPoint(40, 40));
    ok &= save(tray.menu(), out / ("tray_menu_" + lang + ".png"));
    tray.menu()->hide();
    window.force_quit();
  }
  // Inside the block window on a fixed evening, as the Status tab shows it then.
  for (const std::string& lang : *langs) {
    hw::i18n::set_lang(lang);
    hw::gui::apply_layout_direction(app);
    hw::test::FakeClock evening(hw::test::local_time(2026, 12, 16, 21, 10));
    hw::gui::StatusTab tab(&usage, &evening);
    tab.resize(820, 600);
    tab.show();
    ok &= save(&tab, out / ("status_block_" + lang + ".png"));
  }
  // And with the service stopped: every tab says nothing is enforced.
  server.stop();
  for (const std::string& lang : *langs) {
    hw::i18n::set_lang(lang);
    hw::gui::apply_layout_direction(app);
    hw::gui::MainWindow window(&usage, &apps);
    window.show();
    ok &= save(&window, out / ("window_" + lang + "_status_stopped.png"));
    window.tabs()->setCurrentIndex(4);
    ok &= save(&window, out / ("window_" + lang + "_cloud_stopped.png"));
    window.force_quit();
  }
  return ok ? 0 : 1;
}
