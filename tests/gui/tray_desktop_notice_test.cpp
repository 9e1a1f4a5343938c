// The tray's warnings as desktop notifications, against a real notification server (dunst) on a
// private session bus, watched with dbus-monitor: they arrive with no system tray on the desktop,
// and a warning due before the server is up is given once it is, not marked shown and lost.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStyle>
#include <QTest>
#include <QWidget>

#include <functional>
#include <set>
#include <string>

#include "foundation/config.h"
#include "foundation/i18n.h"
#include "gui/app/desktop_notice.h"
#include "gui/app/tray.h"
#include "gui/widgets/interruption_text.h"
#include "sampler_private_bus.h"
#include "support/fake_clock.h"

namespace hw::gui {
namespace {

using hw::json::Json;

// Runs the event loop until `done` or `ms` passed.
bool wait_until(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QTest::qWait(20);
  }
  return true;
}

// A session bus that starts no service on demand: the notification server is there only once the
// test starts it, as at a login where the tray comes up first.
QString bus_config() {
  static const QString path = [] {
    const QString p = QDir::temp().filePath(QString("hw-notice-bus-%1.conf").arg(QCoreApplication::applicationPid()));
    QFile f(p);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
      f.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n"
              "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    return p;
  }();
  return path;
}

class DesktopNoticeTest : public ::testing::Test {
 protected:
  DesktopNoticeTest() : bus_(bus_config()) {}
  void SetUp() override {
    i18n::set_lang("en");
    if (QStandardPaths::findExecutable("dunst").isEmpty() || QStandardPaths::findExecutable("dbus-monitor").isEmpty())
      GTEST_SKIP() << "dunst and dbus-monitor are needed (scripts/install-deps.sh installs them)";
    ASSERT_TRUE(bus_.ok());
    conn_ = std::make_unique<QDBusConnection>(bus_.connect("notice-test"));
    ASSERT_TRUE(conn_->isConnected());
    monitor_.setProgram("dbus-monitor");
    monitor_.setArguments({"--address", bus_.address(), "interface='org.freedesktop.Notifications',member='Notify'"});
    monitor_.start();
    ASSERT_TRUE(monitor_.waitForStarted(5000));
  }
  void TearDown() override {
    for (QProcess* p : {&dunst_, &monitor_}) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();  // the processes this test started, by their PID
        p->waitForFinished(5000);
      }
    }
  }
  void start_server() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    dunst_.setProcessEnvironment(env);
    dunst_.setProgram("dunst");
    dunst_.start();
    ASSERT_TRUE(dunst_.waitForStarted(5000));
    ASSERT_TRUE(wait_until(
        [&] { return conn_->interface()->isServiceRegistered(QString::fromLatin1(NOTIFY_SERVICE)).value(); }, 10000))
        << "dunst did not take the notification name";
  }
  // What dbus-monitor has printed so far.
  std::string seen() {
    monitor_.waitForReadyRead(200);
    out_ += monitor_.readAllStandardOutput().toStdString();
    return out_;
  }
  Deliver delivery(QSystemTrayIcon* icon) {
    QDBusConnection* c = conn_.get();
    return desktop_delivery(icon, [c] { return *c; });
  }

  hw::test::PrivateBus bus_;
  std::unique_ptr<QDBusConnection> conn_;
  QProcess dunst_, monitor_;
  std::string out_;
};

TEST_F(DesktopNoticeTest, ANotifyCallReachesTheServerAndReportsDelivery) {
  EXPECT_FALSE(send_desktop_notification(*conn_, "Hourwarden", "before the server", 1000))
      << "no server on the bus: nothing was delivered";
  start_server();
  EXPECT_TRUE(send_desktop_notification(*conn_, "Hourwarden", "Left today: 5 min", 1000));
  EXPECT_TRUE(wait_until([&] { return seen().find("Left today: 5 min") != std::string::npos; }, 5000)) << seen();
}

TEST_F(DesktopNoticeTest, TheTrayWarnsWithoutASystemTrayAndLosesNoStartUpWarning) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "this display must have no tray host";
  QWidget window;
  Tray tray(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon), &window, [] {});
  tray.set_delivery(delivery(tray.icon()));
  tray.set_service_source([] { return ServiceStatus{ServiceState::running, Json::object()}; });
  tray.set_today([] { return std::string("2026-12-16"); });
  const SysTime now = hw::test::local_time(2026, 12, 16, 19, 52);
  tray.set_now([now] { return now; });
  Json cfg = config::defaults();
  cfg["weekday"] = Json{{"DAILY_LIMIT_HOURS", 9}, {"POMODORO_START", nullptr}, {"BLOCK_START", "20:00"}, {"BLOCK_END", "07:00"}};
  cfg[config::ENFORCEMENT_STARTED] = true;
  tray.set_config_source([cfg] { return cfg; });
  tray.set_status_source([] {
    history::Status s;
    s.remaining_min = 8;
    s.used_s = 9 * 3600 - 8 * 60;
    s.limit_h = 9;
    s.mode = "normal";
    s.profile_name = "weekday";
    return s;
  });

  // Start-up at login: the notification server is not there yet.
  tray.update_tray();
  EXPECT_TRUE(tray.notifier().announced().empty()) << "a warning nobody took is not marked shown";
  EXPECT_TRUE(tray.interruptions().given().empty());

  start_server();
  tray.update_tray();
  const std::string remaining = i18n::t("notify_remaining", {{"minutes", "8"}});
  history::Interruption block;
  block.kind = history::INTERRUPT_BLOCK;
  block.starts = {20, 0};
  const std::string notice = interruption_notice_text(block, 8, "normal").toStdString();
  EXPECT_TRUE(wait_until(
      [&] { return seen().find(remaining) != std::string::npos && seen().find(notice) != std::string::npos; }, 5000))
      << seen();
  EXPECT_EQ(tray.notifier().announced(), (std::set<int>{60, 30, 10}));

  // Once delivered, the next tick says nothing again.
  const auto calls = [&] {
    const std::string text = seen();
    size_t n = 0;
    for (size_t at = text.find("member=Notify"); at != std::string::npos; at = text.find("member=Notify", at + 1)) ++n;
    return n;
  };
  const size_t before = calls();
  tray.update_tray();
  QTest::qWait(300);
  EXPECT_EQ(calls(), before);
}

}  // namespace
}  // namespace hw::gui
