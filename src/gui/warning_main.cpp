// The `warning` process: one FullScreenWarning on every screen for 30 seconds, then exit.
#include <fmt/format.h>

#include <QApplication>
#include <QScreen>
#include <QTimer>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "gui/module.h"
#include "gui/warning_display.h"
#include "gui/warning_window.h"

namespace hw::gui {

namespace {
constexpr int kWarningMs = 30000;
// Undocumented, for the tests of the real window: a shorter showing. It can only shorten it, so
// it gives nobody a longer screen lock.
constexpr const char* kWarningMsOverride = "HOURWARDEN_WARNING_MS";

int warning_ms() {
  const char* v = std::getenv(kWarningMsOverride);
  if (v == nullptr || *v == '\0') return kWarningMs;
  char* end = nullptr;
  const long ms = std::strtol(v, &end, 10);
  return (*end == '\0' && ms > 0 && ms < kWarningMs) ? static_cast<int>(ms) : kWarningMs;
}
}  // namespace

const char* const MSG_WARNING_FAILED = "Warning screen failed: {}";

int show_fullscreen_warning(int argc, char** argv, const QString& reason) {
  // Without a reachable display Qt would abort the process; say why and leave instead.
  if (std::string why = _display_problem(); !why.empty()) throw std::runtime_error(why);
  static int app_argc;
  app_argc = argc;
  QApplication app(app_argc, argv);
  std::vector<std::unique_ptr<FullScreenWarning>> windows;
  for (QScreen* screen : QGuiApplication::screens()) {
    auto w = std::make_unique<FullScreenWarning>(reason);
    w->show_on_screen(screen);
    windows.push_back(std::move(w));
  }
  if (windows.empty()) throw std::runtime_error("no screen to show the warning on");
  // A precise timer: Qt's default coarse one may end the showing up to 5 % early.
  QTimer::singleShot(warning_ms(), Qt::PreciseTimer, &app, &QCoreApplication::quit);
  return app.exec();
}

}  // namespace hw::gui

extern "C" HW_GUI_EXPORT int hw_warning_main(int argc, char** argv, const char* reason) {
  try {
    return hw::gui::show_fullscreen_warning(argc, argv, QString::fromUtf8(reason ? reason : ""));
  } catch (const std::exception& e) {
    hw::notify(fmt::format(fmt::runtime(hw::gui::MSG_WARNING_FAILED), e.what()));
  }
  return 1;
}
