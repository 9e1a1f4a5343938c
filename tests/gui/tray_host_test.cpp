// The tray icon in a real system tray host (trayer, an XEmbed tray) on the test's X server: the
// icon is really embedded, its menu is opened and an entry clicked with real pointer events.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QWidget>

#include <functional>
#include <stdexcept>
#include <string>

#include "foundation/i18n.h"
#include "gui/app/tray.h"

namespace hw::gui {
namespace {

bool pump_until(const std::function<bool()>& done, int ms = 8000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// trayer on this test's display, ended by its PID.
class TrayHost {
 public:
  TrayHost() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "160",
               "--height", "32", "--transparent", "false", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~TrayHost() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

int xdotool(const QStringList& args) { return QProcess::execute("xdotool", args); }

void click_at(QPoint global, int button) {
  ASSERT_EQ(xdotool({"mousemove", "--sync", QString::number(global.x()), QString::number(global.y())}), 0);
  ASSERT_EQ(xdotool({"click", QString::number(button)}), 0);
}

QString run_tool(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  p.waitForFinished(15000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

// Where the embedded icon really is on the screen: the innermost window of a real size inside
// trayer's panel, with the absolute position the X server reports. (An embedded icon's own idea of
// its geometry is not reliable.)
QRect embedded_icon_rect() {
  QRect found;
  static const QRegularExpression child(R"(^\s+0x[0-9a-f]+ .*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$)",
                                        QRegularExpression::MultilineOption);
  for (const QString& top : run_tool("xdotool", {"search", "--class", "trayer"}).split('\n', Qt::SkipEmptyParts)) {
    QString tree = run_tool("xwininfo", {"-id", top, "-tree"});
    for (auto it = child.globalMatch(tree); it.hasNext();) {
      auto m = it.next();
      int w = m.captured(1).toInt(), h = m.captured(2).toInt();
      if (w >= 8 && h >= 8) found = QRect(m.captured(3).toInt(), m.captured(4).toInt(), w, h);
    }
  }
  return found;
}

bool has_tools() {
  return QGuiApplication::platformName() == "xcb" && !QStandardPaths::findExecutable("trayer").isEmpty() &&
         !QStandardPaths::findExecutable("xdotool").isEmpty();
}

TEST(TrayHost, TheIconIsEmbeddedAndItsMenuAndClickShowTheWindow) {
  if (!has_tools()) GTEST_SKIP() << "needs X11, trayer and xdotool";
  i18n::set_lang("en");
  TrayHost host;

  QWidget window;
  window.setObjectName("testWindow");
  window.resize(300, 200);
  int force_quits = 0;
  Tray tray(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon), &window, [&] { ++force_quits; });
  tray.icon()->show();
  // Embedded: the host gave the icon a place of its own on the screen.
  ASSERT_TRUE(pump_until([&] { return tray.icon()->geometry().isValid() && tray.icon()->geometry().width() > 0; }))
      << "the icon was not embedded in the tray host";
  EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  QRect icon_rect;
  ASSERT_TRUE(pump_until([&] {
    icon_rect = embedded_icon_rect();
    return icon_rect.isValid() && icon_rect.x() > 0;
  })) << "no window inside the tray host";

  // Right button: the context menu, with its entries in order. The host may map the icon a moment
  // after placing it, so a click that came too early is repeated.
  for (int attempt = 0; attempt < 5 && !tray.menu()->isVisible(); ++attempt) {
    click_at(icon_rect.center(), 3);
    pump_until([&] { return tray.menu()->isVisible(); }, 1500);
  }
  ASSERT_TRUE(tray.menu()->isVisible())
      << "the context menu did not open; icon at " << icon_rect.x() << "," << icon_rect.y();
  QList<QAction*> actions = tray.menu()->actions();
  ASSERT_EQ(actions.size(), 4);
  EXPECT_EQ(actions[0]->text(), QString::fromStdString(i18n::t("tray_open")));
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text(), QString::fromStdString(i18n::t("tray_limiter_note")));
  EXPECT_FALSE(actions[2]->isEnabled());
  EXPECT_EQ(actions[3]->text(), QString::fromStdString(i18n::t("tray_quit")));

  // The disabled note does nothing; Open shows the window.
  QPoint note = tray.menu()->mapToGlobal(tray.menu()->actionGeometry(tray.note_action()).center());
  click_at(note, 1);
  pump_until([] { return false; }, 300);
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(tray.menu()->isVisible());
  QPoint open = tray.menu()->mapToGlobal(tray.menu()->actionGeometry(tray.open_action()).center());
  click_at(open, 1);
  EXPECT_TRUE(pump_until([&] { return window.isVisible(); })) << "Open did not show the window";
  EXPECT_TRUE(pump_until([&] { return !tray.menu()->isVisible(); }));

  // A plain click on the icon shows a hidden window again.
  window.hide();
  ASSERT_TRUE(pump_until([&] { return !window.isVisible(); }));
  click_at(icon_rect.center(), 1);
  EXPECT_TRUE(pump_until([&] { return window.isVisible(); })) << "a click on the icon did not show the window";
  EXPECT_FALSE(window.isMinimized());
  EXPECT_EQ(force_quits, 0);
}

}  // namespace
}  // namespace hw::gui
